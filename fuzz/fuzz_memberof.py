"""Fuzzes quorbel.accel.memberof: the typed functions, the generic one and its subscription.

Checked against numpy.isin whenever both vectors are valid for the function called.
"""

import sys

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

import numpy as np

from quorbel.accel import memberof as module
from reference import MEMBEROF_TYPED, membership

TYPED = MEMBEROF_TYPED
GENERIC = {"char": np.int8, "short": np.int16, "int": np.int32, "long": np.int64,
           "long long": np.longlong, "unsigned char": np.uint8, "unsigned short": np.uint16,
           "unsigned int": np.uint32, "unsigned long": np.uint64,
           "unsigned long long": np.ulonglong, "float": np.float32, "double": np.float64}
KEYS = list(GENERIC) + [int, float, ("long",), ("long", "long"), "bogus", 3, None]


def vector(draw, dtype):
    """Mostly a vector of the wanted type (so that the kernel runs), sometimes anything."""
    if draw.chance(4):
        return draw.any_object()
    dtype = np.dtype(dtype)
    if draw.chance(8):
        dtype = dtype.newbyteorder()
    return draw.array(dtype=dtype, ndim=1, span=draw.pick([3, 20, 300]))


def valid(v, dtype):
    return v is None or (type(v) in (np.ndarray, common.Sub) and v.ndim == 1
                         and v.dtype == np.dtype(dtype) and v.dtype.isnative
                         and v.flags.writeable)


def TestOneInput(data):
    draw = common.Draw(data)
    how = draw.int(0, 3)
    if how <= 1:
        name = draw.pick(list(TYPED))
        function = getattr(module, name)
        types = TYPED[name]
    elif how == 2:
        key = draw.pick(KEYS)
        try:
            function = module.memberof[key]
        except (KeyError, TypeError):
            return
        if draw.chance(8):
            common.call(function.__getitem__, draw.pick(KEYS))
        t = GENERIC.get(key[0] if isinstance(key, tuple) else key,
                        {int: np.uint16, float: np.float32}.get(key))
        types = (t, t)
    else:
        function = module.memberof
        t = draw.pick(list(GENERIC.values()))
        types = (t, t)
    elements, tests = vector(draw, types[0]), vector(draw, types[1])
    before = common.snapshot(elements), common.snapshot(tests)
    form = draw.int(0, 5)
    if form == 0:
        result, error = common.call(function, elements, tests)
    elif form == 1:
        result, error = common.call(function, elements, test_elements=tests)
    elif form == 2:
        result, error = common.call(function, elements=elements, test_elements=tests)
    elif form == 3:
        result, error = common.call(function, *[draw.any_object() for _ in range(draw.int(0, 3))])
    elif form == 4:
        result, error = common.call(function, test_elements=tests)
    else:
        result, error = common.call(function, elements, tests, draw.scalar())
    for old, new in zip(before, (elements, tests)):
        if old is not None:
            assert common.same(old, np.asarray(new)), "an input vector was changed"
    if error is None and form <= 2 and how <= 2 and valid(elements, types[0]) \
            and valid(tests, types[1]):
        want = membership(elements, tests)
        assert isinstance(result, np.ndarray) and result.dtype == np.bool_, result
        assert np.array_equal(result, want), (elements, tests, result, want)


if __name__ == "__main__":
    common.main(TestOneInput)
