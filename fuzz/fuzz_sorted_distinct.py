"""Fuzzes quorbel.accel.sorted_distinct.

Whenever a call succeeds, its outputs are checked against a walk of the elements in the order
given, comparing their bytes; an `order` that is not a permutation must not succeed.
"""

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

import numpy as np

from quorbel.accel import sorted_distinct as module


def order_for(draw, array):
    """Mostly an order that groups equal elements, sometimes spoilt, sometimes anything."""
    kind = draw.int(0, 9)
    if kind <= 1:
        return None
    if kind == 9:
        return draw.any_object()
    try:
        n = len(array)
        keys = [array[i:i + 1].tobytes() for i in range(n)]
        order = sorted(range(n), key=keys.__getitem__)
    except Exception:  # noqa: BLE001 - any object may come in
        n = draw.int(0, 5)
        order = list(range(n))
    if kind <= 4:  # a random permutation: runs split up
        for i in range(n - 1, 0, -1):
            j = draw.int(0, i)
            order[i], order[j] = order[j], order[i]
    order += [draw.int(-1, n + 1) for _ in range(draw.int(0, 2))]  # entries beyond length
    if kind >= 7 and order:
        order[draw.int(0, len(order) - 1)] = draw.pick(
            [draw.int(-2, n + 2), -1, n, 2**63 - 1, -2**63, 2**62])
    if kind == 8 and order:
        del order[draw.int(0, len(order) - 1):]
    order = np.array(order, dtype=np.intp)
    if draw.chance(8):
        order = draw.relayout(order)
    return order


def walk(array, order, flags):
    """What the call must return, from the elements' bytes."""
    n = len(array)
    positions = list(range(n)) if order is None else [int(p) for p in np.asarray(order)[:n]]
    runs = []  # [first key, last position, count]
    inverse = np.empty(n, np.intp)
    for p in positions:
        key = array[p:p + 1].tobytes()
        if not runs or runs[-1][0] != key:
            runs.append([key, p, 0])
        runs[-1][1] = p
        runs[-1][2] += 1
        inverse[p] = len(runs) - 1
    outputs = [b"".join(r[0] for r in runs), np.array([r[1] for r in runs], np.intp)]
    if flags[1]:
        outputs.append(inverse)
    if flags[2]:
        outputs.append(np.array([r[2] for r in runs], np.intp))
    if not flags[0]:
        del outputs[1]
    return outputs


def permutation(order, n):
    try:
        order = np.asarray(order)
    except Exception:  # noqa: BLE001 - any object may come in
        return False
    return order.dtype == np.intp and order.ndim == 1 and len(order) >= n \
        and np.array_equal(np.sort(order[:n]), np.arange(n))


def TestOneInput(data):
    draw = common.Draw(data)
    array = draw.any_object()
    order = order_for(draw, array)
    flags = [draw.bool() for _ in range(3)]
    presorted = draw.bool() if order is not None or draw.bool() else draw.scalar()
    evil = draw.chance(12)
    if evil:
        module.np = common.EvilNumpy(draw)
    before = common.snapshot(array), common.snapshot(order)
    try:
        form = draw.int(0, 7)
        if form == 0:
            result, error = common.call(module.sorted_distinct,
                                        *[draw.any_object() for _ in range(draw.int(0, 7))])
            return
        if form == 1:
            result, error = common.call(module.sorted_distinct, array, *flags, order, presorted)
        elif form == 2:
            scalar_flags = [draw.scalar() if draw.chance(3) else f for f in flags]
            result, error = common.call(module.sorted_distinct, array, *scalar_flags,
                                        order=order, presorted=presorted)
            if scalar_flags != flags:
                return
        else:
            result, error = common.call(module.sorted_distinct, array, return_index=flags[0],
                                        return_inverse=flags[1], return_counts=flags[2],
                                        order=order, presorted=presorted)
    finally:
        module.np = np
    if evil or before[0] is None or isinstance(array, common.Liar):
        return
    assert common.same(before[0], array), "array changed"
    if before[1] is not None:
        assert common.same(before[1], order), "order changed"
    if error is not None:
        return
    n = len(array)
    if order is not None:
        assert permutation(order, n), ("succeeded with an order that is no permutation", order)
    elif not presorted:
        raise AssertionError("succeeded without order or presorted")
    want = walk(array, order, flags)
    assert isinstance(result, tuple) and len(result) == len(want), result
    unique = result[0]
    assert isinstance(unique, np.ndarray) and unique.dtype == array.dtype
    assert unique.shape[1:] == array.shape[1:], (unique.shape, array.shape)
    assert np.ascontiguousarray(unique).tobytes() == want[0], (array, order, unique)
    for got, expected in zip(result[1:], want[1:]):
        assert got.dtype == np.intp and np.array_equal(got, expected), (got, expected)


if __name__ == "__main__":
    common.main(TestOneInput)
