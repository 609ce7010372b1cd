"""Fuzzes quorbel.accel.span_dedup, also with a ranking that returns anything or that rewrites
the inputs while the call runs.

A successful call on inputs it did not see change is checked: one zero-padded row per distinct
sequence, and every sequence's row holds its bytes.
"""

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

import numpy as np

from quorbel.accel import span_dedup as module
from reference import check_span_dedup

span_ranking = module.span_ranking


def index_array(draw, n, hi):
    if draw.chance(8):
        return draw.any_object()
    values = np.array([draw.int(-1, hi + 1) if draw.chance(12) else draw.int(0, max(hi, 0))
                       for _ in range(n)], dtype=np.intp)
    if draw.chance(5):
        return draw.relayout(values)
    return values


def TestOneInput(data):
    draw = common.Draw(data)
    rows, columns = draw.int(0, 5), draw.int(0, 9)
    if draw.chance(6):
        src = draw.any_object()
    else:
        src = draw.array(dtype=np.uint8 if not draw.chance(10) else draw.dtype(),
                         shape=(rows, columns), span=3)
    n = draw.small_length() % 50
    idx = index_array(draw, n, rows - 1)
    starts = index_array(draw, n, columns)
    ends = index_array(draw, n, columns)
    if type(starts) is np.ndarray and type(ends) is np.ndarray and draw.bool() \
            and starts.dtype == ends.dtype == np.intp and starts.shape == ends.shape \
            and starts.flags.writeable and ends.flags.writeable:
        low, high = np.minimum(starts, ends), np.maximum(starts, ends)
        starts[...], ends[...] = low, high  # mostly valid ranges
    ranking = draw.int(0, 9)
    arrays = [a for a in (src, idx, starts, ends) if isinstance(a, np.ndarray)]

    def evil_ranking(*args):
        kind = draw.int(0, 3)
        if kind == 0:
            return draw.any_object()
        order = span_ranking(*args)
        if kind == 1 and isinstance(order, np.ndarray) and order.size:
            order[draw.int(0, order.size - 1)] = draw.pick([-1, len(order), 2**62, 0])
        if kind == 2 and arrays:
            victim = draw.pick(arrays)  # rewritten after the bounds were checked
            if victim.flags.writeable and victim.size and not victim.dtype.hasobject:
                flat = victim.reshape(-1)
                flat[draw.int(0, flat.size - 1)] = draw.pick([-1, 2**40, 0, 1, 255])
        return order

    if ranking == 0:
        module.span_ranking = evil_ranking
    evil = ranking == 1
    if evil:
        module.np = common.EvilNumpy(draw)
    before = [common.snapshot(a) for a in (src, idx, starts, ends)]
    try:
        form = draw.int(0, 7)
        if form == 0:
            common.call(module.span_dedup, *[draw.any_object() for _ in range(draw.int(0, 5))])
            return
        if form == 1:
            result, error = common.call(module.span_dedup, src=src, src_indices=idx,
                                        starts=starts, ends=ends)
        else:
            result, error = common.call(module.span_dedup, src, idx, starts, ends)
    finally:
        module.np, module.span_ranking = np, span_ranking
    if error is not None or ranking <= 1:
        return
    for old, new in zip(before, (src, idx, starts, ends)):
        if old is None or isinstance(new, common.Liar):
            return
        assert common.same(old, new), "an input changed"
    check_span_dedup(src, idx, starts, ends, result)


if __name__ == "__main__":
    common.main(TestOneInput)
