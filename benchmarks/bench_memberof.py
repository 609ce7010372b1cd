"""memberof against numpy.isin and pandas.Series.isin, measured in the same run.

Large vectors: 10 million elements probed against 1 million test elements, half of the
elements present. Small vectors: 8 elements against 8, where the cost of one call dominates.
"""

import numpy as np
import pandas as pd

from common import Result, best_time, main

from quorbel.accel import memberof as m


def _half_present(rng, test, n, draw):
    """n elements, each either a random test element or a fresh draw, with equal chance."""
    present = rng.random(n) < 0.5
    return np.where(present, rng.choice(test, n), draw(n))


def _agree(ours, reference, label):
    if not np.array_equal(ours, reference):
        raise AssertionError(f"{label}: result differs from numpy.isin")


def _large(quick):
    n, n_test = (100_000, 10_000) if quick else (10_000_000, 1_000_000)
    repeat = 3
    rng = np.random.default_rng(20240601)
    rows = []

    test = rng.integers(0, 2**40, n_test)
    elements = _half_present(rng, test, n, lambda k: rng.integers(0, 2**40, k))
    _agree(m.memberof_long(elements, test), np.isin(elements, test), "memberof_long")
    ours = best_time(lambda: m.memberof_long(elements, test), repeat)
    label = f"memberof_long {n:,} in {n_test:,}"
    rows.append(Result(label, ours, "pandas.Series.isin",
                       best_time(lambda: pd.Series(elements).isin(test), repeat), ">= 3x faster"))
    rows.append(Result(label, ours, "numpy.isin",
                       best_time(lambda: np.isin(elements, test), 1 if not quick else repeat),
                       ">= 10x faster"))

    for name, dtype in (("memberof_ushort", np.uint16), ("memberof_schar", np.int8)):
        info = np.iinfo(dtype)
        draw = lambda k, info=info, dtype=dtype: rng.integers(  # noqa: E731
            info.min, info.max, k, endpoint=True).astype(dtype)
        # test elements from half the value range, so that about half the elements are present
        test = rng.integers(info.min, (info.min + info.max) // 2, n_test).astype(dtype)
        elements = draw(n)
        fn = getattr(m, name)
        _agree(fn(elements, test), np.isin(elements, test), name)
        rows.append(Result(f"{name} {n:,} in {n_test:,}", best_time(lambda: fn(elements, test), repeat),
                           'numpy.isin(kind="table")',
                           best_time(lambda: np.isin(elements, test, kind="table"), repeat),
                           ">= 1x (as fast)"))

    test = rng.random(n_test) * 1e4
    elements = _half_present(rng, test, n, lambda k: rng.random(k) * 1e4)
    _agree(m.memberof_double(elements, test), np.isin(elements, test), "memberof_double")
    rows.append(Result(f"memberof_double {n:,} in {n_test:,}",
                       best_time(lambda: m.memberof_double(elements, test), repeat), "numpy.isin",
                       best_time(lambda: np.isin(elements, test), 1 if not quick else repeat),
                       ">= 5x faster"))
    return rows


def _per_call(quick):
    """Time of 1,000 calls on 8-element vectors: the fixed cost of one call."""
    calls = 1_000
    repeat = 5 if quick else 30
    elements = np.arange(8, dtype=np.int64)
    test = np.arange(4, 12, dtype=np.int64)

    def loop(fn):
        def run():
            for _ in range(calls):
                fn(elements, test)
        return run

    typed = best_time(loop(m.memberof_long), repeat)
    generic = best_time(loop(m.memberof), repeat)
    isin = best_time(loop(np.isin), repeat)
    label = "8 in 8, 1,000 calls"
    return [
        Result(f"memberof_long {label}", typed, "numpy.isin", isin, ">= 10x faster"),
        Result(f"memberof {label}", generic, "numpy.isin", isin, ">= 10x faster"),
        Result(f"memberof {label}", generic, "memberof_long", typed, "within 1.5x (>= 0.67x)"),
    ]


def run(quick=False):
    return _large(quick) + _per_call(quick)


if __name__ == "__main__":
    main(run)
