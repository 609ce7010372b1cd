"""sorted_distinct: distinct axis-0 elements of presorted arrays, checked against numpy.unique."""

import inspect
import itertools
import traceback

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import quorbel.accel.sorted_distinct as module
from quorbel.accel.sorted_distinct import sorted_distinct

ALL = dict(return_index=True, return_inverse=True, return_counts=True)


def byte_keys(array):
    """One key per axis-0 element, equal exactly when the element's bytes are equal."""
    return [np.ascontiguousarray(element).tobytes() for element in array]


def expected(array, order=None):
    """numpy.unique over the elements' bytes, reordered to what sorted_distinct returns: runs in
    walking order, and the index of the last element of each run rather than the first.
    Needs equal elements to be adjacent in walking order."""
    n = len(array)
    walk = np.arange(n) if order is None else np.asarray(order[:n])
    keys = np.array(byte_keys(array), dtype=object)[walk]
    _, first, inverse, counts = np.unique(keys, return_index=True, return_inverse=True,
                                          return_counts=True)
    runs = np.argsort(first)  # unique keys in walking order
    run_number = np.empty_like(runs)
    run_number[runs] = np.arange(len(runs))
    index = walk[first[runs] + counts[runs] - 1]
    inverse_by_position = np.empty(n, np.intp)
    inverse_by_position[walk] = run_number[inverse.ravel()]
    return array[index], index, inverse_by_position, counts[runs]


def check(array, order=None):
    got = sorted_distinct(array, order=order, presorted=order is None, **ALL)
    want = expected(array, order)
    assert len(got) == 4
    assert got[0].dtype == array.dtype and got[0].shape == want[0].shape
    assert byte_keys(got[0]) == byte_keys(want[0])
    for g, w in zip(got[1:], want[1:]):
        assert g.dtype == np.intp
        np.testing.assert_array_equal(g, w)
    # The inverse rebuilds the array.
    assert byte_keys(got[0][got[2]]) == byte_keys(array)


# Element sizes: the fixed-size comparisons (1, 2, 4, 8, 16 bytes), odd ones and empty ones.
ELEMENTS = [
    (np.uint8, ()), (np.int16, ()), (np.float32, ()), (np.int64, ()), (np.complex128, ()),
    (np.uint8, (16,)), (np.float64, (2,)), (np.uint8, (3,)), ("V5", ()), (np.int32, (2, 3)),
    (np.uint8, (0,)),
]


@st.composite
def runs(draw):
    """An array of runs of equal elements, in walking order, from a few distinct patterns."""
    dtype, row_shape = draw(st.sampled_from(ELEMENTS))
    seed = draw(st.integers(0, 2**32))
    rng = np.random.default_rng(seed)
    itemsize = np.dtype(dtype).itemsize * int(np.prod(row_shape))
    # Few distinct byte patterns, so that different runs repeat a pattern seen earlier.
    patterns = rng.integers(0, 256, size=(draw(st.integers(1, 6)), itemsize), dtype=np.uint8)
    lengths = draw(st.lists(st.integers(1, 5), min_size=1, max_size=40))
    choice = [rng.integers(0, len(patterns))]
    for _ in lengths[1:]:
        choice.append((choice[-1] + rng.integers(1, len(patterns) + 1)) % len(patterns)
                      if len(patterns) > 1 else 0)
    rows = np.repeat(patterns[choice], lengths, axis=0)
    return np.ascontiguousarray(rows).view(dtype).reshape(len(rows), *row_shape)


def is_presorted(array):
    """Equal elements adjacent: every byte pattern forms a single run."""
    keys = byte_keys(array)
    starts = [k for i, k in enumerate(keys) if i == 0 or keys[i - 1] != k]
    return len(starts) == len(set(starts))


@settings(max_examples=80, deadline=None)
@given(runs(), st.integers(0, 2**32))
def test_matches_numpy_unique(walked, seed):
    if is_presorted(walked):
        check(walked)
    # The same elements scattered, with the walking order as `order`.
    order = np.random.default_rng(seed).permutation(len(walked))
    scattered = np.empty_like(walked)
    scattered[order] = walked
    got = sorted_distinct(scattered, order=order, **ALL)
    direct = sorted_distinct(walked, presorted=True, **ALL)
    assert byte_keys(got[0]) == byte_keys(direct[0])
    np.testing.assert_array_equal(got[1], order[direct[1]])
    np.testing.assert_array_equal(got[2][order], direct[2])
    np.testing.assert_array_equal(got[3], direct[3])
    if is_presorted(walked):
        check(scattered, order)


def test_examples():
    u, i, inv, c = sorted_distinct(np.array([1, 1, 2]), presorted=True, **ALL)
    assert (u.tolist(), i.tolist(), inv.tolist(), c.tolist()) == ([1, 2], [1, 2], [0, 0, 1], [2, 1])
    u, i, inv, c = sorted_distinct(np.array([2, 1, 1]), order=np.array([1, 2, 0]), **ALL)
    assert (u.tolist(), i.tolist(), inv.tolist(), c.tolist()) == ([1, 2], [2, 0], [1, 0, 0], [2, 1])
    u, i, inv, c = sorted_distinct(np.array([7]), presorted=True, **ALL)
    assert (u.tolist(), i.tolist(), inv.tolist(), c.tolist()) == ([7], [0], [0], [1])


def test_only_adjacent_elements_are_compared():
    u, c = sorted_distinct(np.array([1, 1, 2, 1]), presorted=True, return_counts=True)
    assert u.tolist() == [1, 2, 1] and c.tolist() == [2, 1, 1]


@pytest.mark.parametrize("flags", list(itertools.product([False, True], repeat=3)))
def test_return_forms(flags):
    return_index, return_inverse, return_counts = flags
    result = sorted_distinct(np.array([3, 3, 5]), return_index, return_inverse, return_counts,
                             None, True)
    assert isinstance(result, tuple)
    wanted = [[3, 5]] + [v for flag, v in zip(flags, ([1, 2], [0, 0, 1], [2, 1])) if flag]
    assert [r.tolist() for r in result] == wanted


@pytest.mark.parametrize("presorted", [False, True, None])
def test_order_makes_presorted_irrelevant(presorted):
    class Untestable:
        def __bool__(self):
            raise AssertionError("presorted must not be evaluated")
    u, = sorted_distinct(np.array([2, 1, 2]), order=np.array([1, 0, 2]), presorted=presorted)
    assert u.tolist() == [1, 2]
    u, = sorted_distinct(np.array([2, 1, 2]), order=np.array([1, 0, 2]), presorted=Untestable())
    assert u.tolist() == [1, 2]


def test_byte_equality():
    u, c = sorted_distinct(np.array([0.0, -0.0, -0.0]), presorted=True, return_counts=True)
    assert np.signbit(u).tolist() == [False, True] and c.tolist() == [1, 2]
    nan = np.array([np.nan, np.nan, 1.0])
    u, c = sorted_distinct(nan, presorted=True, return_counts=True)
    assert c.tolist() == [2, 1]
    rows = np.array([[1.0, 0.0], [1.0, -0.0], [1.0, -0.0]])
    u, c = sorted_distinct(rows, presorted=True, return_counts=True)
    assert u.shape == (2, 2) and c.tolist() == [1, 2]


@pytest.mark.parametrize("array", [
    np.empty(0), np.empty((0, 3), np.uint8), np.empty((0, 2), order="F"),
])
@pytest.mark.parametrize("order", [None, np.empty(0, np.intp), np.array([4, 4])])
def test_empty_array(array, order):
    u, i, inv, c = sorted_distinct(array, order=order, presorted=True, **ALL)
    assert u.dtype == array.dtype and u.shape == (0, *array.shape[1:])
    for out in (i, inv, c):
        assert out.dtype == np.intp and out.shape == (0,)


# Views: every element is addressed from the view's own first element.
VIEWS = {
    "every second row from the first": lambda m: m[::2],
    "rows from a later one": lambda m: m[3:],
    "every second row from the second": lambda m: m[1::2],
    "second column": lambda m: m[:, 1],
    "read-only view of a writable base": lambda m: readonly(m[1:]),
}


def readonly(view):
    view.flags.writeable = False
    return view


@pytest.mark.parametrize("make_view", VIEWS.values(), ids=VIEWS.keys())
def test_views(make_view):
    # Columns with runs of different lengths: reading the wrong column or rows shows.
    matrix = np.stack([np.repeat(np.arange(10), 4), np.repeat(np.arange(20), 2),
                       np.repeat(np.arange(5), 8)], axis=1)
    check(make_view(matrix))


def test_field_of_structured_array():
    records = np.zeros(6, dtype=[("a", "i4"), ("b", "f8"), ("c", "u1")])
    records["a"] = np.arange(6)
    records["b"] = [1.5, 1.5, 2.5, 2.5, 2.5, 0.5]
    u, c = sorted_distinct(records["b"], presorted=True, return_counts=True)
    assert u.tolist() == [1.5, 2.5, 0.5] and c.tolist() == [2, 3, 1]


def outside_base(length, stride):
    """A NumPy array whose elements reach beyond the 80 bytes of its base."""
    class Source:
        __array_interface__ = {"data": bytearray(80), "shape": (length,),
                               "strides": (stride,), "typestr": "<i8", "version": 3}
    return np.asarray(Source())


@pytest.mark.parametrize("array", [outside_base(10, 16), outside_base(11, 8)])
def test_elements_outside_the_base_buffer(array):
    with pytest.raises(ValueError) as info:
        sorted_distinct(array, presorted=True)
    assert str(info.value) == "array lies outside the buffer of its base"


# ---- order that is not a permutation of 0 .. n-1 ----

@pytest.mark.parametrize("order, message", [
    (np.array([0, 1]), "order is shorter than axis 0 of array"),
    (np.array([0, 1, 3]), "order is not a permutation of 0..length-1"),
    (np.array([0, -1, 2]), "order is not a permutation of 0..length-1"),
    (np.array([2, 0, 2]), "order is not a permutation of 0..length-1"),
    (np.array([np.iinfo(np.intp).min + 1, 0, 2]), "order is not a permutation of 0..length-1"),
])
def test_invalid_order(order, message):
    array = np.array([5, 6, 7])
    before = order.copy()
    with pytest.raises(ValueError) as info:
        sorted_distinct(array, order=order, **ALL)
    assert str(info.value) == message
    assert array.tolist() == [5, 6, 7]
    np.testing.assert_array_equal(order, before)


def test_order_longer_than_array():
    u, i = sorted_distinct(np.array([4, 3, 4]), order=np.array([1, 0, 2, 99, -1]),
                           return_index=True)
    assert u.tolist() == [3, 4] and i.tolist() == [1, 2]


# ---- failures of the checks, in their order ----

def big_endian(values):
    return np.array(values, dtype=">i8")


def read_only(values):
    a = np.array(values)
    a.flags.writeable = False
    return a


NOT_PRESORTED = "Input must either be presorted, or an order must be provided"


@pytest.mark.parametrize("array, kwargs, error, message", [
    ("not an array", {}, ValueError, NOT_PRESORTED),
    (np.arange(3), {"presorted": 0}, ValueError, NOT_PRESORTED),
    (np.zeros((3, 2), order="F"), {"presorted": True}, ValueError,
     "Subarrays must be C-contiguous"),
    (read_only([1, 2]), {"presorted": True}, ValueError, "buffer source array is read-only"),
    (np.arange(4)[::-1], {"presorted": True}, OverflowError,
     "can't convert negative value to size_t"),
    (np.zeros(()), {"presorted": True}, IndexError, "tuple index out of range"),
    (np.arange(3), {"order": np.arange(3, dtype=np.int32)}, ValueError,
     "Buffer dtype mismatch, expected 'intp_t' but got 'int'"),
    (np.arange(3), {"order": np.arange(3).reshape(1, 3)}, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.arange(3), {"order": big_endian([0, 1, 2])}, ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    (np.arange(3), {"order": read_only([0, 1, 2])}, ValueError,
     "buffer source array is read-only"),
    (np.arange(3), {"order": np.arange(6)[::2]}, ValueError, "ndarray is not C-contiguous"),
], ids=["not presorted", "presorted false", "fortran", "read-only", "reversed",
        "zero-dimensional", "int32 order", "2-d order", "big-endian order", "read-only order",
        "strided order"])
def test_failures(array, kwargs, error, message):
    with pytest.raises(error) as info:
        sorted_distinct(array, **kwargs)
    assert str(info.value) == message
    name = traceback.extract_tb(info.tb)[-1].name
    assert name == "quorbel.accel.sorted_distinct.sorted_distinct"


def test_flag_whose_truth_test_raises():
    class Broken:
        def __bool__(self):
            raise ZeroDivisionError("no truth")
    for flag in ("return_index", "return_inverse", "return_counts"):
        with pytest.raises(ZeroDivisionError, match="no truth"):
            sorted_distinct(np.arange(3), presorted=True, **{flag: Broken()})


def test_flags_are_tested_once():
    class Flip:
        """True the first time, false afterwards."""
        def __init__(self):
            self.used = False

        def __bool__(self):
            first, self.used = not self.used, True
            return first
    result = sorted_distinct(np.array([1, 1, 2]), return_inverse=Flip(), return_counts=Flip(),
                             presorted=True)
    assert [r.tolist() for r in result] == [[1, 2], [0, 0, 1], [2, 1]]


@pytest.mark.parametrize("args, message", [
    ((), "sorted_distinct() takes at least 1 positional argument (0 given)"),
    ((1,) * 7, "sorted_distinct() takes at most 6 positional arguments (7 given)"),
])
def test_argument_count(args, message):
    with pytest.raises(TypeError) as info:
        sorted_distinct(*args)
    assert str(info.value) == message


def test_function_and_module():
    names = list(vars(module))
    assert names.index("np") < names.index("sorted_distinct")
    assert module.np is np
    assert str(inspect.signature(sorted_distinct)) == (
        "(array, return_index=False, return_inverse=False, return_counts=False, order=None, "
        "presorted=False)")
    assert sorted_distinct.__code__.co_varnames == (
        "array", "return_index", "return_inverse", "return_counts", "order", "presorted",
        "base", "data", "length", "stride", "itemsize", "order_view", "diff_ndarray",
        "diff_view", "inverse_view", "unique_index", "i", "j", "diff", "inverse_ndarray",
        "num_unique", "indices_ndarray", "indices_view", "counts_view", "counts_ndarray", "ret")
    assert sorted_distinct.__doc__ == (
        "sorted_distinct(array, return_index=False, return_inverse=False, return_counts=False, "
        "order=None, presorted=False)\n"
        "\n"
        "Optimised equivalent to numpy.unique(axis=0), for pre-sorted input.\n"
        "\n"
        ":param array: (ndarray) Array to search for unique elements, ndim=1 or more. "
        "The elements\n"
        "                        of axis 0 must be either single values or C-contiguous arrays.\n"
        ":param order: (ndarray, np.intp, ndim=1) Sort order of 'array'. If this is given, then\n"
        "                                         'array' itself does not need to be sorted.\n"
        ":param presorted: (bool) Whether 'array' is already sorted.\n"
        "\n"
        "The return_index, return_inverse and return_counts parameters behave the same as for\n"
        "numpy.unique.")


def test_np_is_read_at_call_time(monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(np, name)

    monkeypatch.setattr(module, "np", Recorder())
    sorted_distinct(np.array([[1], [1]]), presorted=True, **ALL)
    assert calls == ["frombuffer", "uint8", "prod", "empty", "bool_", "empty", "intp",
                     "empty", "intp", "zeros", "intp"]


@pytest.mark.parametrize("flag", [1, 0xFF], ids=["one-run-more", "eight-runs-more"])
def test_run_boundaries_changed_between_the_scans_are_refused(monkeypatch, flag):
    # A replaced np that keeps the array of run boundaries its np.empty returned and changes
    # it while the outputs are made, after the runs were counted: the second scan would write
    # more runs than the outputs hold (heap corruption).
    handed_out = []

    class Keeping:
        def __getattr__(self, name):
            return getattr(np, name)

        def empty(self, *args, **kwargs):
            if handed_out:
                handed_out[0][1:] = flag  # every element now starts a run
            handed_out.append(np.empty(*args, **kwargs))
            return handed_out[-1]

    monkeypatch.setattr(module, "np", Keeping())
    with pytest.raises(ValueError) as info:
        sorted_distinct(np.zeros(40, np.int8), presorted=True, **ALL)
    assert str(info.value) == "the run boundaries changed during the call"
