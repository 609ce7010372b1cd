"""permute_rows against NumPy's `a[:] = a[idx]`: time, and peak extra memory of each; and
against `np.take(a, idx, axis=0)`, which only gathers into a new array (no copy back)."""

import tracemalloc

import numpy as np

from common import Result, best_times, main

from quorbel.accel.permute_rows import permute_rows


def peak_bytes(fn):
    """Peak of the memory allocated through the interpreter and NumPy while fn() runs."""
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def case(name, array, perm, take_goal=""):
    indices = perm.copy()

    def reset():
        indices[:] = perm  # permute_rows consumes its indices

    def ours():
        permute_rows(array, indices)

    def theirs():
        array[:] = array[perm]

    expected = array[perm]
    reset()
    ours()
    assert np.array_equal(array, expected), "permute_rows disagrees with NumPy"

    def take():
        np.take(array, perm, axis=0)

    t_ours, t_theirs, t_take = best_times(ours, theirs, take, repeat=7, setups=[reset])
    reset()
    extra = {"peak_ours_bytes": peak_bytes(ours), "peak_numpy_bytes": peak_bytes(theirs)}
    return [Result(name, t_ours, "a[:] = a[idx]", t_theirs, "<= 1.3x its time", extra),
            Result(name, t_ours, "np.take(a, idx, axis=0)", t_take, take_goal)]


def run(quick=False):
    rng = np.random.default_rng(42)
    n_values = 200_000 if quick else 20_000_000
    n_rows = 20_000 if quick else 2_000_000
    values = rng.integers(0, 2**62, size=n_values)
    rows = rng.integers(0, 256, size=(n_rows, 32), dtype=np.uint8)
    return [
        *case(f"permute_rows {n_values:,} int64", values, rng.permutation(n_values)),
        *case(f"permute_rows ({n_rows:,}, 32) uint8", rows, rng.permutation(n_rows),
              ">= 1x (as fast)"),
    ]


def run_and_report(quick=False):
    results = run(quick)
    for r in results:
        if not r.extra:
            continue
        print(f"{r.benchmark}: peak extra memory {r.extra['peak_ours_bytes']:,} bytes "
              f"(NumPy {r.extra['peak_numpy_bytes']:,} bytes)")
    return results


if __name__ == "__main__":
    main(run_and_report)
