"""sorted_distinct against numpy.unique with the same outputs, on presorted input."""

import numpy as np

from common import Result, best_time, main

from quorbel.accel.sorted_distinct import sorted_distinct

OUTPUTS = dict(return_index=True, return_inverse=True, return_counts=True)


def case(name, array, goal, axis=None):
    def ours():
        return sorted_distinct(array, presorted=True, **OUTPUTS)

    def theirs():
        return np.unique(array, axis=axis, **OUTPUTS)

    # numpy.unique gives the first index of each run, sorted_distinct the last.
    (u, index, inverse, counts), (nu, _, ninverse, ncounts) = ours(), theirs()
    assert (np.array_equal(u, nu) and np.array_equal(inverse, ninverse.ravel())
            and np.array_equal(counts, ncounts) and np.array_equal(array[index], u)), \
        "sorted_distinct disagrees with numpy.unique"
    return Result(name, best_time(ours, 5), f"numpy.unique{'(axis=0)' if axis == 0 else ''}",
                  best_time(theirs, 3), goal)


def run(quick=False):
    rng = np.random.default_rng(7)
    n_values = 100_000 if quick else 10_000_000
    n_rows = 20_000 if quick else 2_000_000
    values = np.sort(rng.integers(0, n_values // 10, size=n_values))
    rows = rng.integers(0, 4, size=(n_rows, 16), dtype=np.uint8)
    rows = rows[np.lexsort(rows.T[::-1])]
    return [
        case(f"sorted_distinct {n_values:,} int64, all outputs", values, ">= 5x faster"),
        case(f"sorted_distinct ({n_rows:,}, 16) uint8, all outputs", rows, ">= 10x faster",
             axis=0),
    ]


if __name__ == "__main__":
    main(run)
