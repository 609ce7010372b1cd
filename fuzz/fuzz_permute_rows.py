"""Fuzzes quorbel.accel.permute_rows.

A call that succeeds must leave `array` as `array[indices]` left it and the first len(array)
entries of `indices` holding the identity; a call that fails must leave both unchanged.
"""

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

import numpy as np

from quorbel.accel import permute_rows as module


def indices_for(draw, array):
    """A permutation of axis 0 of `array`, often spoilt, sometimes anything at all."""
    kind = draw.int(0, 9)
    try:
        n = len(array)
    except Exception:  # noqa: BLE001 - any object may come in
        n = draw.int(0, 5)
    if kind == 9:
        return draw.any_object()
    if kind == 8 and type(array) is np.ndarray and array.dtype == np.intp and array.ndim:
        return array.reshape(-1)[:] if array.flags.c_contiguous else array  # same memory
    order = list(range(n))
    for i in range(n - 1, 0, -1):  # Fisher-Yates with the fuzzer's choices
        j = draw.int(0, i)
        order[i], order[j] = order[j], order[i]
    order += [draw.int(-2, n + 2) for _ in range(draw.int(0, 2))]  # entries beyond length
    if kind >= 5 and order:
        # Spoil one entry: a repeat, an index out of range, a negative or extreme value.
        order[draw.int(0, len(order) - 1)] = draw.pick(
            [draw.int(-2, n + 2), -1, n, 2**63 - 1, -2**63, -2**62, 2**62, n + 2**62])
    indices = np.array(order, dtype=np.intp)
    if draw.chance(8):
        indices = indices.astype(draw.pick([np.int32, np.uint64, ">i8", np.float64]))
    if draw.chance(6):
        indices = draw.relayout(indices)
    return indices


def TestOneInput(data):
    draw = common.Draw(data)
    array = draw.any_object()
    indices = indices_for(draw, array)
    evil = draw.chance(10)
    if evil:
        module.np = common.EvilNumpy(draw)
    before = common.snapshot(array), common.snapshot(indices)
    try:
        if draw.chance(10):
            result, error = common.call(module.permute_rows,
                                        *[draw.any_object() for _ in range(draw.int(0, 3))])
            return
        if draw.chance(8):
            result, error = common.call(module.permute_rows, array=array, indices=indices)
        else:
            result, error = common.call(module.permute_rows, array, indices)
    finally:
        module.np = np
    old_array, old_indices = before
    if evil or old_array is None or old_indices is None or isinstance(array, common.Liar) \
            or np.shares_memory(array, indices):
        return
    if error is not None:
        assert common.same(old_array, array), ("array changed by a failed call", error)
        assert common.same(old_indices, indices), ("indices changed by a failed call", error)
        return
    n = len(array)
    taken = old_indices[:n]
    assert taken.dtype.kind == "i" and ((taken >= 0) & (taken < n)).all(), "not a permutation"
    assert np.array_equal(np.sort(taken), np.arange(n)), "not a permutation"
    assert result is None
    if not any(s == 0 for s in array.strides[:1]) and not array.dtype.hasobject:
        assert common.same(array, old_array[taken]), (old_array, taken, array)
    assert np.array_equal(indices[:n], np.arange(n)), indices
    assert common.same(indices[n:], old_indices[n:])


if __name__ == "__main__":
    common.main(TestOneInput)
