"""Fuzzes quorbel.accel.window_match.

With ascending masses and no NaN, a successful call is checked against a plain-Python scan of
every window.
"""

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

import numpy as np

from quorbel.accel import window_match as module
from reference import window_matches


def float_array(draw, shape):
    if draw.chance(5):
        return draw.any_object()
    dtype = np.float64 if not draw.chance(10) else draw.dtype()
    return draw.array(dtype=dtype, shape=shape, span=6)


def TestOneInput(data):
    draw = common.Draw(data)
    n_masses = draw.small_length() % 40
    masses = float_array(draw, (n_masses,))
    if isinstance(masses, np.ndarray) and masses.dtype == np.float64 and masses.ndim == 1 \
            and draw.bool() and masses.flags.writeable:
        masses.sort()
    ids_kind = draw.int(0, 5)
    if ids_kind <= 1:
        ids = None
    elif ids_kind <= 4:
        length = n_masses + draw.pick([0, 0, 0, -1, 1])
        ids = draw.array(dtype=np.intp if ids_kind < 4 else draw.dtype(), shape=(max(length, 0),))
    else:
        ids = draw.any_object()
    planes = draw.pick([2, 2, 2, 1, 3, 0])
    limits = float_array(draw, (planes, draw.int(0, 5), draw.int(0, 3)))
    flags = [draw.bool() for _ in range(3)]
    max_count = draw.pick([0, 0, 1, 2, 3, -1]) if not draw.chance(6) else draw.scalar()
    evil = draw.chance(12)
    if evil:
        module.np = common.EvilNumpy(draw)
    before = [common.snapshot(a) for a in (masses, ids, limits)]
    try:
        form = draw.int(0, 7)
        if form == 0:
            common.call(module.window_match, *[draw.any_object() for _ in range(draw.int(0, 8))])
            return
        if form == 1:
            result, error = common.call(module.window_match, masses, ids, limits, *flags,
                                        max_count=max_count)
        else:
            result, error = common.call(module.window_match, masses, ids, limits, *flags,
                                        max_count)
    finally:
        module.np = np
    if evil:
        return
    for old, new in zip(before, (masses, ids, limits)):
        if old is not None and not isinstance(new, common.Liar):
            assert common.same(old, new), "an input changed"
    if error is not None or not all(isinstance(a, np.ndarray) for a in (masses, limits)):
        return
    if masses.dtype != np.float64 or np.isnan(masses).any() or np.isnan(limits).any() \
            or (np.diff(masses) < 0).any() or type(max_count) not in (int, bool):
        return
    records, unique, counts = window_matches(masses, ids, limits, max_count)
    outputs = result if isinstance(result, tuple) else (result,)
    assert len(outputs) == sum(flags), result
    want = [w for w, f in zip(([tuple(r) for r in records], unique, counts), flags) if f]
    for got, expected in zip(outputs, want):
        if got.dtype.names:
            got = [tuple(int(x) for x in r) for r in got.tolist()]
            assert got == expected, (got, expected)
        else:
            assert got.tolist() == expected, (got, expected)


if __name__ == "__main__":
    common.main(TestOneInput)
