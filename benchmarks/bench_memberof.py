"""memberof against numpy.isin and pandas.Series.isin, measured in the same run.

Large vectors: 10 million elements probed against 1 million test elements, half of the
elements present, and again with about 5% present (most probes then find nothing). Small
vectors: 8 elements against 8, where the cost of one call dominates; there the anchors are
numpy.isin and the plain Python loop over a set.
"""

import inspect

import numpy as np
import pandas as pd

from common import Result, best_times, main

from quorbel.accel import memberof as m

# numpy.isin has a table method for small integer types from NumPy 1.24 on; older NumPy
# chooses its method itself.
if "kind" in inspect.signature(np.isin).parameters:
    TABLE, TABLE_ANCHOR = {"kind": "table"}, 'numpy.isin(kind="table")'
else:
    TABLE, TABLE_ANCHOR = {}, "numpy.isin"


def _half_present(rng, test, n, draw, share=0.5):
    """n elements, each a random test element with chance `share`, else a fresh draw."""
    present = rng.random(n) < share
    return np.where(present, rng.choice(test, n), draw(n))


def _agree(ours, reference, label):
    if not np.array_equal(ours, reference):
        raise AssertionError(f"{label}: result differs from numpy.isin")


def _large(quick):
    n, n_test = (10_000, 1_000) if quick else (10_000_000, 1_000_000)
    repeat = 3 if quick else 5
    slow_repeat = 3 if quick else 2  # numpy.isin sorts: seconds per call at full size
    rng = np.random.default_rng(20240601)
    rows = []

    test = rng.integers(0, 2**40, n_test)
    elements = _half_present(rng, test, n, lambda k: rng.integers(0, 2**40, k))
    _agree(m.memberof_long(elements, test), np.isin(elements, test), "memberof_long")
    label = f"memberof_long {n:,} in {n_test:,}"
    ours, pandas = best_times(lambda: m.memberof_long(elements, test),
                              lambda: pd.Series(elements).isin(test), repeat=repeat)
    rows.append(Result(label, ours, "pandas.Series.isin", pandas, ">= 3x faster"))
    ours, numpy = best_times(lambda: m.memberof_long(elements, test),
                             lambda: np.isin(elements, test), repeat=slow_repeat)
    rows.append(Result(label, ours, "numpy.isin", numpy, ">= 10x faster"))

    sparse = _half_present(rng, test, n, lambda k: rng.integers(0, 2**40, k), share=0.05)
    _agree(m.memberof_long(sparse, test), np.isin(sparse, test), "memberof_long")
    ours, pandas = best_times(lambda: m.memberof_long(sparse, test),
                              lambda: pd.Series(sparse).isin(test), repeat=repeat)
    rows.append(Result(f"{label}, 5% present", ours, "pandas.Series.isin", pandas,
                       ">= 3x faster"))

    for name, dtype in (("memberof_ushort", np.uint16), ("memberof_schar", np.int8)):
        info = np.iinfo(dtype)
        # test elements from half the value range, so that about half the elements are present
        test = rng.integers(info.min, (info.min + info.max) // 2, n_test).astype(dtype)
        elements = rng.integers(info.min, info.max, n, endpoint=True).astype(dtype)
        fn = getattr(m, name)
        _agree(fn(elements, test), np.isin(elements, test), name)
        ours, numpy = best_times(lambda: fn(elements, test),
                                 lambda: np.isin(elements, test, **TABLE), repeat=repeat)
        rows.append(Result(f"{name} {n:,} in {n_test:,}", ours, TABLE_ANCHOR, numpy,
                           ">= 1x (as fast)"))

    test = rng.random(n_test) * 1e4
    elements = _half_present(rng, test, n, lambda k: rng.random(k) * 1e4)
    _agree(m.memberof_double(elements, test), np.isin(elements, test), "memberof_double")
    ours, numpy = best_times(lambda: m.memberof_double(elements, test),
                             lambda: np.isin(elements, test), repeat=slow_repeat)
    rows.append(Result(f"memberof_double {n:,} in {n_test:,}", ours, "numpy.isin", numpy,
                       ">= 5x faster"))
    return rows


def _set_loop(elements, test_elements):
    """What a user writes for a handful of elements: a Python set and a list comprehension."""
    s = set(test_elements.tolist())
    return np.array([x in s for x in elements.tolist()])


def _per_call(quick):
    """Time of 1,000 calls (100 when quick) on 8-element vectors: the fixed cost of one call."""
    calls = 100 if quick else 1_000
    repeat = 3 if quick else 30
    elements = np.arange(8, dtype=np.int64)
    test = np.arange(4, 12, dtype=np.int64)
    _agree(_set_loop(elements, test), np.isin(elements, test), "set loop")

    def loop(fn):
        def run():
            for _ in range(calls):
                fn(elements, test)
        return run

    typed, generic, isin, set_loop = best_times(loop(m.memberof_long), loop(m.memberof),
                                                loop(np.isin), loop(_set_loop), repeat=repeat)
    label = f"8 in 8, {calls:,} calls"
    return [
        Result(f"memberof_long {label}", typed, "numpy.isin", isin, ">= 20x faster"),
        Result(f"memberof_long {label}", typed, "Python set loop", set_loop, ">= 2x faster"),
        Result(f"memberof {label}", generic, "numpy.isin", isin, ">= 10x faster"),
        Result(f"memberof {label}", generic, "memberof_long", typed, "within 1.5x (>= 0.67x)"),
    ]


def run(quick=False):
    return _large(quick) + _per_call(quick)


if __name__ == "__main__":
    main(run)
