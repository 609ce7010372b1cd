"""permute_rows: in-place reorder of axis 0, checked against NumPy's fancy indexing."""

import inspect
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import quorbel.accel.permute_rows as module
from quorbel.accel.permute_rows import permute_rows

INTP_MIN = np.iinfo(np.intp).min


def permuted(array, indices):
    """Runs permute_rows and checks it against array[indices]."""
    expected = array[indices].copy()
    idx = np.array(indices, dtype=np.intp)
    assert permute_rows(array, idx) is None
    np.testing.assert_array_equal(array, expected)
    np.testing.assert_array_equal(idx, np.arange(len(idx)))


def array_of(rng, length, dtype, row_shape=()):
    raw = rng.integers(0, 256, size=(length, *row_shape, np.dtype(dtype).itemsize), dtype=np.uint8)
    return raw.view(dtype).reshape(length, *row_shape)


# Element sizes: the fixed-size block copies (1 to 32 bytes), odd sizes, rows of one cache line
# (the most walkers) and of two, a size that gets only a few walkers (600 bytes: three), one
# too large for more than one (1,100 bytes), and empty elements.
ELEMENTS = [
    (np.uint8, ()), (np.int16, ()), (np.float32, ()), (np.int64, ()), (np.complex128, ()),
    (np.uint8, (32,)), (np.uint8, (3,)), ("V5", ()), (np.int64, (3,)), (np.float64, (13,)),
    (np.uint8, (600,)), (np.uint8, (1100,)), (np.int32, (2, 3)), (np.uint8, (0,)),
]


def permutations(n):
    """Random permutations, and ones made of many short cycles and fixed points."""
    def few_swaps(seed):
        rng = np.random.default_rng(seed)
        p = np.arange(n)
        for _ in range(rng.integers(0, n // 2 + 1)):
            i, j = rng.integers(0, n, size=2)
            p[[i, j]] = p[[j, i]]
        return p
    return st.one_of(
        st.integers(0, 2**32).map(lambda seed: np.random.default_rng(seed).permutation(n)),
        st.integers(0, 2**32).map(few_swaps),
        st.just(np.arange(n)[::-1].copy()),
    )


@settings(max_examples=80, deadline=None)
@given(st.sampled_from(ELEMENTS), st.integers(0, 300).flatmap(
    lambda n: st.tuples(st.just(n), permutations(n))), st.integers(0, 2**32))
def test_matches_fancy_indexing(element, case, seed):
    dtype, row_shape = element
    n, perm = case
    permuted(array_of(np.random.default_rng(seed), n, dtype, row_shape), perm)


def test_examples():
    a = np.array([10, 20, 30, 40])
    idx = np.array([2, 0, 3, 1])
    permute_rows(a, idx)
    assert a.tolist() == [30, 10, 40, 20]
    assert idx.tolist() == [0, 1, 2, 3]

    m = np.arange(6).reshape(3, 2)
    permute_rows(m, np.array([1, 2, 0]))
    assert m.tolist() == [[2, 3], [4, 5], [0, 1]]


def test_identity_and_long_permutation():
    a = np.arange(5) * 7
    idx = np.arange(5)
    permute_rows(a, idx)
    assert a.tolist() == [0, 7, 14, 21, 28] and idx.tolist() == [0, 1, 2, 3, 4]
    rng = np.random.default_rng(5)
    permuted(rng.integers(0, 2**62, size=100_000), rng.permutation(100_000))


@pytest.mark.parametrize("indices", [None, np.empty(0, np.intp), np.array([-5, 99])])
def test_empty_array_moves_nothing(indices):
    before = None if indices is None else indices.copy()
    for array in (np.empty(0), np.empty((0, 3), order="F")):
        assert permute_rows(array, indices) is None
    if indices is not None:
        np.testing.assert_array_equal(indices, before)


def test_entries_beyond_length_are_untouched():
    a = np.array([1.0, 2.0, 3.0])
    idx = np.array([2, 1, 0, -7, 2])
    permute_rows(a, idx)
    assert a.tolist() == [3.0, 2.0, 1.0]
    assert idx.tolist() == [0, 1, 2, -7, 2]


# Views: every element is addressed from the view's own first element; bytes of the base
# outside the view stay as they were.
VIEWS = {
    "every second element": lambda b: b[::2],
    "slice skipping leading rows": lambda b: b[3:],
    "strided from a later row": lambda b: b[1::3],
    "second column": lambda b: b.reshape(-1, 4)[:, 1],
    "rows of a reshape": lambda b: b.reshape(-1, 4),
    "later rows of a matrix": lambda b: b.reshape(-1, 4)[2:],
    "read-only view of a writable base": lambda b: readonly(b[2:]),
}


def readonly(view):
    view.flags.writeable = False
    return view


@pytest.mark.parametrize("make_view", VIEWS.values(), ids=VIEWS.keys())
def test_views(make_view):
    base = np.arange(48) * 10
    view = make_view(base)
    perm = np.random.default_rng(1).permutation(len(view))
    positions = make_view(np.arange(48)).ravel()
    expected = base.copy()
    expected[positions] = view[perm].ravel()
    permute_rows(view, perm)
    np.testing.assert_array_equal(base, expected)



# Elements of at most 8 bytes move through the index array itself (each entry of `indices` holds
# the element it names, then the elements go back in order): every such size, in views whose
# stride leaves bytes between the elements, with `indices` longer than the array.
@settings(max_examples=60, deadline=None)
@given(st.integers(1, 8), st.integers(0, 3), st.integers(0, 200).flatmap(
    lambda n: st.tuples(st.just(n), permutations(n))), st.integers(0, 2**32))
def test_small_elements_in_strided_views(size, gap, case, seed):
    n, perm = case
    rng = np.random.default_rng(seed)
    base = rng.integers(0, 256, size=(n, size + gap), dtype=np.uint8)
    view = base[:, :size].view(f"V{size}")[:, 0] if gap else base.view(f"V{size}")[:, 0]
    expected = base.copy()
    expected[:, :size] = base[perm, :size]
    tail = rng.integers(-5, 5, size=3)
    indices = np.concatenate([perm, tail]).astype(np.intp)
    permute_rows(view, indices)
    np.testing.assert_array_equal(base, expected)
    np.testing.assert_array_equal(indices, np.concatenate([np.arange(n), tail]))


# Contiguous elements of 4 or 8 bytes filling 16 MB or more go back into the array with stores
# that bypass the caches; an array whose elements are not aligned to their size does not.
@pytest.mark.parametrize("dtype, length, offset", [
    (np.int64, 2_100_000, 0), (np.float32, 4_200_000, 0), (np.int64, 2_100_000, 3),
], ids=["int64", "float32", "int64-misaligned"])
def test_large_contiguous_small_elements(dtype, length, offset):
    rng = np.random.default_rng(11)
    itemsize = np.dtype(dtype).itemsize
    raw = np.zeros(length * itemsize + offset, np.uint8)
    array = raw[offset:].view(dtype)
    array[:] = rng.integers(-2**30, 2**30, length)
    perm = rng.permutation(length)
    expected = array[perm]
    indices = perm.copy()
    permute_rows(array, indices)
    assert np.array_equal(array, expected)
    assert np.array_equal(indices, np.arange(length))
    assert not raw[:offset].any()

def test_field_of_structured_array():
    records = np.zeros(6, dtype=[("a", "i4"), ("b", "f8"), ("c", "u1")])
    records["a"] = np.arange(6)
    records["b"] = np.arange(6) * 1.5
    records["c"] = 7
    perm = np.array([5, 3, 1, 0, 2, 4])
    field = records["b"]
    permute_rows(field, perm.copy())
    np.testing.assert_array_equal(records["b"], (np.arange(6) * 1.5)[perm])
    np.testing.assert_array_equal(records["a"], np.arange(6))
    assert (records["c"] == 7).all()


def outside_base(length, stride):
    """A NumPy array whose elements reach beyond the 80 bytes of its base."""
    class Source:
        __array_interface__ = {"data": bytearray(80), "shape": (length,),
                               "strides": (stride,), "typestr": "<i8", "version": 3}
    return np.asarray(Source())


class BufferDuck(bytearray):
    """An object with the array attributes the function reads and a buffer of its own."""
    ndim = 1
    itemsize = 8
    strides = (8,)
    base = None

    def __init__(self, size, length):
        super().__init__(size)
        self.shape = (length,)


@pytest.mark.parametrize("array", [
    outside_base(10, 16), outside_base(11, 8), BufferDuck(16, 10),
], ids=["strides beyond the base", "length beyond the base", "buffer shorter than its shape"])
def test_elements_outside_the_base_buffer(array):
    indices = np.arange(array.shape[0])[::-1].copy()
    with pytest.raises(ValueError) as info:
        permute_rows(array, indices)
    assert str(info.value) == "array lies outside the buffer of its base"
    np.testing.assert_array_equal(indices, np.arange(array.shape[0])[::-1])


def test_object_with_its_own_buffer():
    duck = BufferDuck(24, 3)
    duck[:] = bytes(range(24))
    permute_rows(duck, np.array([2, 0, 1]))
    assert bytes(duck) == bytes(range(16, 24)) + bytes(range(0, 16))


# ---- indices that are not a permutation: ValueError, nothing changed ----

NOT_PERMUTATION = "indices is not a permutation of 0..length-1"
SHORTER = "indices is shorter than axis 0 of array"


def corrupt(perm, how, rng):
    p = perm.copy()
    i = rng.integers(0, len(p))
    if how == "too large":
        p[i] = len(p) + rng.integers(0, 3)
    elif how == "negative":
        p[i] = -1 - rng.integers(0, 3)
    elif how == "near the smallest intp":
        p[i] = INTP_MIN + p[rng.integers(0, len(p))]
    elif how == "repeated":
        p[i] = p[(i + 1 + rng.integers(0, len(p) - 1)) % len(p)]
    elif how == "all negative":
        p = p - len(p)
    return p


@settings(max_examples=60, deadline=None)
@given(st.integers(2, 200), st.sampled_from(
    ["too large", "negative", "near the smallest intp", "repeated", "all negative"]),
    st.integers(0, 2**32), st.sampled_from([(np.int64, ()), (np.uint8, (3,)), (np.uint8, (600,))]))
def test_invalid_indices_change_nothing(n, how, seed, element):
    rng = np.random.default_rng(seed)
    array = array_of(rng, n, *element)
    indices = corrupt(rng.permutation(n), how, rng)
    array_before, indices_before = array.copy(), indices.copy()
    with pytest.raises(ValueError) as info:
        permute_rows(array, indices)
    assert str(info.value) == NOT_PERMUTATION
    np.testing.assert_array_equal(array, array_before)
    np.testing.assert_array_equal(indices, indices_before)


@pytest.mark.parametrize("indices, message", [
    (np.array([0, 1, 3]), NOT_PERMUTATION),
    (np.array([0, 0, 2]), NOT_PERMUTATION),
    (np.array([1, 0, INTP_MIN + 2]), NOT_PERMUTATION),
    (np.array([INTP_MIN, 1, 2]), NOT_PERMUTATION),
    (np.array([2, 0]), SHORTER),
    (None, SHORTER),
])
def test_invalid_indices_examples(indices, message):
    array = np.array([10, 20, 30])
    before = None if indices is None else indices.copy()
    with pytest.raises(ValueError) as info:
        permute_rows(array, indices)
    assert str(info.value) == message
    assert array.tolist() == [10, 20, 30]
    if indices is not None:
        np.testing.assert_array_equal(indices, before)


def test_indices_sharing_memory_with_array():
    a = np.array([1, 0, 3, 2])
    with pytest.raises(ValueError) as info:
        permute_rows(a, a)
    assert str(info.value) == "indices shares memory with array"
    assert a.tolist() == [1, 0, 3, 2]
    column = np.zeros((4, 3), np.intp)
    column[:, 1] = [2, 0, 3, 1]
    with pytest.raises(ValueError, match="indices shares memory with array"):
        permute_rows(column[:, 0], np.frombuffer(column, np.intp, count=4, offset=8 * 5))
    assert column[:, 1].tolist() == [2, 0, 3, 1]
    # Disjoint parts of one buffer are fine, also between the elements of a strided array.
    shared = np.array([10, 20, 30, 2, 0, 1])
    permute_rows(shared[:3], shared[3:])
    assert shared.tolist() == [30, 10, 20, 0, 1, 2]
    matrix = np.zeros((4, 64), np.uint8)
    matrix[:, 0] = [1, 2, 3, 4]
    between = np.frombuffer(matrix, np.intp, count=4, offset=8)
    between[:] = [3, 2, 1, 0]
    permute_rows(matrix[:, 0], between)
    assert matrix[:, 0].tolist() == [4, 3, 2, 1] and between.tolist() == [0, 1, 2, 3]


# ---- failures of the checks, in their order ----

def fortran(rows, cols):
    return np.zeros((rows, cols), order="F")


def big_endian(values):
    return np.array(values, dtype=">i8")


def read_only(values):
    a = np.array(values)
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("array, indices, error, message", [
    (fortran(3, 2), np.arange(3), ValueError, "Subarrays must be C-contiguous"),
    (np.zeros(4)[::-1], np.arange(4), OverflowError, "can't convert negative value to size_t"),
    (np.zeros(()), np.arange(1), IndexError, "tuple index out of range"),
    (np.frombuffer(bytes(16)), np.arange(2), ValueError, "buffer source array is read-only"),
    ([1, 2], np.arange(2), AttributeError, "'list' object has no attribute 'ndim'"),
    (np.zeros(3), np.arange(3, dtype=np.int32), ValueError,
     "Buffer dtype mismatch, expected 'intp_t' but got 'int'"),
    (np.zeros(3), np.arange(3, dtype=np.uint64), ValueError,
     "Buffer dtype mismatch, expected 'intp_t' but got 'unsigned long'"),
    (np.zeros(3), np.arange(3).reshape(3, 1), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.zeros(3), big_endian([0, 1, 2]), ValueError,
     "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros(3), read_only([0, 1, 2]), ValueError, "buffer source array is read-only"),
    (np.zeros(3), np.arange(6)[::2], ValueError, "ndarray is not C-contiguous"),
    (np.zeros(3), [0, 1, 2], TypeError, "a bytes-like object is required, not 'list'"),
], ids=["fortran", "reversed", "zero-dimensional", "read-only owner", "list", "int32 indices",
        "uint64 indices", "2-d indices", "big-endian indices", "read-only indices",
        "strided indices", "list indices"])
def test_failures(array, indices, error, message):
    before = None if isinstance(indices, list) else indices.copy()
    with pytest.raises(error) as info:
        permute_rows(array, indices)
    assert str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == "quorbel.accel.permute_rows.permute_rows"
    if before is not None:
        np.testing.assert_array_equal(indices, before)


def test_int64_and_longlong_indices_both_bind():
    for dtype in ("l", "q"):
        a = np.array([5, 6])
        permute_rows(a, np.array([1, 0], dtype=dtype))
        assert a.tolist() == [6, 5]


def test_first_check_wins():
    # Not C-contiguous elements and int32 indices: the element check comes first.
    with pytest.raises(ValueError, match="Subarrays must be C-contiguous"):
        permute_rows(fortran(2, 2), np.arange(2, dtype=np.int32))


COUNT = "permute_rows() takes exactly 2 positional arguments ({} given)"


@pytest.mark.parametrize("args, kwargs, message", [
    ((np.zeros(1),), {}, COUNT.format(1)),
    ((), {"indices": np.arange(1)}, COUNT.format(0)),
    ((1, 2, 3), {}, COUNT.format(3)),
    ((np.zeros(1),), {"array": 1},
     "permute_rows() got multiple values for keyword argument 'array'"),
    ((np.zeros(1), np.arange(1)), {"x": 1},
     "permute_rows() got an unexpected keyword argument 'x'"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        permute_rows(*args, **kwargs)
    assert str(info.value) == message


def test_keywords():
    a = np.array([1, 2, 3])
    permute_rows(indices=np.array([2, 1, 0]), array=a)
    assert a.tolist() == [3, 2, 1]


def test_function_and_module():
    assert module.np is np
    assert permute_rows.__module__ == "quorbel.accel.permute_rows"
    assert str(inspect.signature(permute_rows)) == "(array, indices)"
    assert permute_rows.__doc__ == (
        "permute_rows(array, indices)\n"
        "\n"
        "Reorder the first or only axis of 'array' into the order given by 'indices', without\n"
        "consuming additional input-sized memory. Both arrays are modified in the process: the\n"
        "indices cannot be reused afterwards!\n"
        "\n"
        ":param array: (ndarray) Array to be reordered, ndim=1 or more. The elements of axis 0\n"
        "                        must be either single values or C-contiguous arrays.\n"
        "\n"
        ":param indices: (ndarray, np.intp, ndim=1) Desired order. Must be C-contiguous.")


def test_np_is_read_at_call_time(monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(np, name)

    monkeypatch.setattr(module, "np", Recorder())
    a = np.arange(3.0).reshape(3, 1)
    permute_rows(a, np.array([1, 2, 0]))
    assert a.ravel().tolist() == [1.0, 2.0, 0.0]
    assert calls == ["frombuffer", "uint8", "prod", "empty", "uint8"]


def test_a_replaced_np_empty_shorter_than_one_element_is_refused(monkeypatch):
    # Elements of 1,000 bytes are moved through the element held aside: a replaced np.empty
    # that returned less room would have had them written past its end.
    class ShortNumpy:
        def __getattr__(self, name):
            return getattr(np, name)

        @staticmethod
        def empty(n, dtype):
            return np.empty(1, dtype)

    monkeypatch.setattr(module, "np", ShortNumpy())
    rows = np.arange(3000, dtype=np.uint64).astype(np.uint8).reshape(3, 1000)
    before = rows.copy()
    indices = np.array([2, 0, 1])
    with pytest.raises(ValueError) as info:
        permute_rows(rows, indices)
    assert str(info.value) == "np.empty returned 1 bytes for an element of 1000"
    np.testing.assert_array_equal(rows, before)
    np.testing.assert_array_equal(indices, [2, 0, 1])


def test_without_memory_for_the_bit_table_the_check_falls_back_to_sign_bits():
    # In a child process whose address space is capped just above what it already uses, so
    # that the check's table of one bit per row (1 MB here) cannot be allocated: permuting
    # still works, and a bad permutation is still refused with nothing changed.
    script = textwrap.dedent("""
        import hashlib
        import resource
        import numpy as np
        from quorbel.accel.permute_rows import permute_rows
        digest = lambda a: hashlib.sha1(a).digest()  # compares without allocating a copy
        n = 8_000_000
        rng = np.random.default_rng(5)
        perm = rng.permutation(n)
        array = (np.arange(n) % 251).astype(np.uint8)
        expected, identity = digest(array[perm]), digest(np.arange(n))
        bad = [perm.copy() for _ in range(4)]
        bad[0][7] = n
        bad[1][n - 1] = -1
        bad[2][3] = bad[2][n // 2]
        bad[3][0] = np.iinfo(np.intp).min + bad[3][0]
        indices = perm.copy()
        original = digest(array)
        saved = [digest(b) for b in bad]
        permute_rows(np.arange(3), np.array([2, 0, 1]))  # whatever a first call sets up
        def used():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()
        limit = used() + (256 << 10)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            np.empty(n // 8, np.uint8)
            print("the bit table would fit")
        except MemoryError:
            pass
        for b, before in zip(bad, saved):
            try:
                permute_rows(array, b)
            except ValueError as error:
                print(error, digest(b) == before, digest(array) == original)
        permute_rows(array, indices)
        print(digest(array) == expected, digest(indices) == identity)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == (
        ["indices is not a permutation of 0..length-1 True True"] * 4 + ["True True"])
