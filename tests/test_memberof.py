"""quorbel.accel.memberof: typed and generic set membership, checked against numpy.isin."""

import array
import inspect
import subprocess
import sys
import textwrap
import traceback
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from quorbel.accel import memberof as m

from reference import MEMBEROF_TYPED, membership

TYPED = MEMBEROF_TYPED

# dtype of a NumPy vector -> the specialisation that the dispatch picks for it
DISPATCH = {
    np.int8: "char",
    np.int16: "short",
    np.int32: "int",
    np.int64: "long",
    np.uint8: "unsigned char",
    np.uint16: "unsigned short",
    np.uint32: "unsigned int",
    np.uint64: "unsigned long",
    np.float32: "float",
    np.float64: "double",
    np.bool_: "char",
}

SIGNATURE_KEYS = ["char", "int", "short", "long", "long long", "unsigned char", "unsigned int",
                  "unsigned short", "unsigned long", "unsigned long long", "float", "double"]

BODY = (
    "Check which elements in the first vector are found in the second vector.\n"
    "\n"
    "Internally the second vector is converted into an unordered set to speed up the process.\n"
    "\n"
)
PARAMS = (
    ":param elements - numbers to be checked igf they are in test_elements\n"
    ":param test_elements - numbers that the numbers elements are test against\n"
    ":return: (ndarray[bool]) - boolean array indicating which numbers in the elements array are\n"
    "also in the test_elements array (True: present; False: not present)"
)


def random_vector(rng, dtype, n, spread=50):
    """n values of dtype from a narrow range (so that hits and duplicates occur), with the
    extremes of the type mixed in."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        values = rng.integers(-spread, spread, n).astype(dtype) / 4
        specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan], dtype)
    elif dtype.kind == "b":
        return rng.random(n) < 0.5
    else:
        info = np.iinfo(dtype)
        low = max(info.min, -spread)
        values = rng.integers(low, low + 2 * spread, n).astype(dtype)
        specials = np.array([info.min, info.max, 0], dtype)
    picks = rng.random(n) < 0.05
    values[picks] = rng.choice(specials, picks.sum())
    return values


def check_result(result, elements, test_elements):
    assert isinstance(result, np.ndarray) and result.dtype == np.bool_
    assert result.flags.c_contiguous and result.flags.owndata
    np.testing.assert_array_equal(result, membership(elements, test_elements))


def layouts(vector):
    """The same kind of values as a contiguous, a strided, a reversed and a column vector."""
    column = np.empty((len(vector), 3), vector.dtype)
    column[:, 1] = vector
    return {
        "contiguous": vector,
        "strided": np.repeat(vector, 2)[::2],
        "reversed": vector[::-1],
        "column": column[:, 1],
    }


# ---- results ----

@pytest.mark.parametrize("layout", ["contiguous", "strided", "reversed", "column"])
@pytest.mark.parametrize("name", TYPED)
def test_typed_functions_agree_with_isin(name, layout):
    rng = np.random.default_rng(abs(hash((name, layout))) % 2**32)
    element_type, test_type = TYPED[name]
    elements = layouts(random_vector(rng, element_type, 500))[layout]
    test_elements = layouts(random_vector(rng, test_type, 60))[layout]
    check_result(getattr(m, name)(elements, test_elements), elements, test_elements)


@pytest.mark.parametrize("dtype", list(DISPATCH))
def test_generic_agrees_with_isin(dtype):
    rng = np.random.default_rng(7)
    elements = random_vector(rng, dtype, 400)
    test_elements = random_vector(rng, dtype, 40)
    check_result(m.memberof(elements, test_elements), elements, test_elements)
    check_result(m.memberof(elements[::-3], test_elements[::2]), elements[::-3],
                 test_elements[::2])
    name = DISPATCH[dtype]
    check_result(m.memberof[name](elements, test_elements), elements, test_elements)


@pytest.mark.parametrize("key,dtype", [("long long", np.int64), ("unsigned long long", np.uint64)])
def test_specialisations_reached_only_by_subscription(key, dtype):
    rng = np.random.default_rng(3)
    elements, test_elements = random_vector(rng, dtype, 300), random_vector(rng, dtype, 30)
    check_result(m.memberof[key](elements, test_elements), elements, test_elements)


@pytest.mark.parametrize("n_test,dtype,function", [
    (150_000, np.int64, m.memberof_long),     # a table of several MB, fetched ahead
    (150_000, np.float64, m.memberof_double),
    (60_000, np.int32, m.memberof),            # four-byte keys
    (60_000, np.float32, m.memberof),
    (60_000, np.uint64, m.memberof),
])
def test_large_sets_that_grow_many_times(n_test, dtype, function):
    rng = np.random.default_rng(11)
    if np.dtype(dtype).kind == "f":
        test_elements = rng.standard_normal(n_test).astype(dtype)
        fresh = rng.standard_normal(n_test).astype(dtype)
    else:
        info = np.iinfo(dtype)
        test_elements = rng.integers(info.min, info.max, n_test, dtype=dtype, endpoint=True)
        fresh = rng.integers(info.min, info.max, n_test, dtype=dtype, endpoint=True)
    elements = np.concatenate([test_elements, fresh, np.zeros(3, dtype)])
    rng.shuffle(elements)
    check_result(function(elements, test_elements), elements, test_elements)


MASK64 = 2**64 - 1
GOLDEN = 0x9E3779B97F4A7C15  # the hash set's multiplier


def key_with_hash(h):
    """The 64-bit key whose hash in the set (the key times GOLDEN, modulo 2**64) is `h`."""
    return h * pow(GOLDEN, -1, 2**64) & MASK64


@pytest.mark.parametrize("background", [0, 40_000], ids=["small table", "large table"])
@pytest.mark.parametrize("pattern", [
    lambda j: j << 8,              # home slot 0
    lambda j: MASK64 - (j << 8),   # home in the last slot: runs wrap around
    lambda j: j << 49,             # in the small table one or two home slots
], ids=["first slot", "last slot", "two slots"])
def test_keys_that_share_their_home_slot(background, pattern):
    # A key's home slot comes from the top bits of its hash: keys made to share it give runs
    # far longer than the four slots compared at once, wrapping around the end of the table.
    # Absent values are made the same way.
    keys = np.array([key_with_hash(pattern(j)) for j in range(1, 161)], dtype=np.uint64)
    present = keys[::2]
    rng = np.random.default_rng(4)
    test = np.concatenate([present, rng.integers(0, 2**63, background, dtype=np.uint64)])
    elements = np.concatenate([keys, test[-50:], rng.integers(0, 2**63, 50, dtype=np.uint64)])
    for function, dtype in ((m.memberof_long, np.int64), (m.memberof, np.uint64)):
        found = function(elements.view(dtype), test.view(dtype))
        np.testing.assert_array_equal(found, np.isin(elements, test))
    assert found[:len(keys)].tolist() == [True, False] * (len(keys) // 2)


# Sets whose table is too large for the core's cache get a filter before their probes when few
# of the first 65,536 elements are members and enough elements follow; sets of that size of
# four- and eight-byte keys, with the probes that take each path.
BEYOND_CACHE = [
    (m.memberof_long, np.int64, 200_000),
    (m.memberof_double, np.float64, 200_000),
    (m.memberof, np.uint64, 200_000),
    (m.memberof, np.int32, 300_000),
    (m.memberof, np.float32, 300_000),
]


def fresh_values(rng, dtype, n):
    if np.dtype(dtype).kind == "f":
        return (rng.standard_normal(n) * 1e6).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)


@pytest.mark.parametrize("share", [0.03, 0.5], ids=["mostly absent", "half present"])
@pytest.mark.parametrize("function,dtype,n_test", BEYOND_CACHE)
def test_sets_beyond_the_cache(function, dtype, n_test, share):
    rng = np.random.default_rng(17)
    test_elements = fresh_values(rng, dtype, n_test)
    n = 400_000
    present = rng.random(n) < share
    elements = np.where(present, rng.choice(test_elements, n), fresh_values(rng, dtype, n))
    specials = [0, 1] if np.dtype(dtype).kind != "f" else [0.0, -0.0, np.nan, np.inf]
    elements[rng.choice(n, 1000)] = rng.choice(specials, 1000)
    for test in (test_elements, np.concatenate([test_elements, np.zeros(1, dtype)])):
        for vector in (elements, np.repeat(elements, 2)[::2]):
            check_result(function(vector, test), vector, test)


@pytest.mark.parametrize("members_first", [True, False])
def test_sets_beyond_the_cache_when_the_mix_changes_after_the_first_elements(members_first):
    # Whether the filter is built depends on the first 65,536 elements only; the answers
    # must not.
    rng = np.random.default_rng(18)
    test_elements = rng.integers(0, 2**40, 200_000)
    members = rng.choice(test_elements, 100_000)
    others = rng.integers(2**40, 2**41, 300_000)
    parts = [members, others] if members_first else [others, members]
    elements = np.concatenate(parts)
    check_result(m.memberof_long(elements, test_elements), elements, test_elements)


@pytest.mark.parametrize("pattern", [
    lambda j: j << 8,              # home in the first bucket
    lambda j: MASK64 - (j << 8),   # home in the last bucket: runs wrap around
], ids=["first bucket", "last bucket"])
def test_keys_that_share_their_home_slot_behind_a_filter(pattern):
    # The colliding keys of the test above in a set beyond the cache, probed after enough
    # absent elements that the filter is built.
    keys = np.array([key_with_hash(pattern(j)) for j in range(1, 161)], dtype=np.uint64)
    rng = np.random.default_rng(5)
    test = np.concatenate([keys[::2], rng.integers(0, 2**63, 200_000, dtype=np.uint64)])
    absent = rng.integers(2**63, 2**64 - 1, 300_000, dtype=np.uint64, endpoint=True)
    elements = np.concatenate([absent, np.tile(keys, 20), test[-1000:], np.zeros(5, np.uint64)])
    for function, dtype in ((m.memberof_long, np.int64), (m.memberof, np.uint64)):
        found = function(elements.view(dtype), test.view(dtype))
        np.testing.assert_array_equal(found, np.isin(elements, test))
    assert found[len(absent):len(absent) + len(keys)].tolist() == [True, False] * (len(keys) // 2)


@pytest.mark.parametrize("n_test", [2**k + d for k in (14, 15, 16, 17, 18) for d in (0, 1)])
def test_sets_at_the_sizes_where_the_table_grows(n_test):
    # A table doubles when it would become more than half full: sets of 2**k and 2**k + 1
    # distinct values sit on either side of a doubling, with the key 0 among them, on both
    # sides of the sizes where probes start fetching ahead and where the filter is used.
    rng = np.random.default_rng(n_test)
    test_elements = rng.permutation(np.arange(n_test, dtype=np.int64) * 7919)
    absent = rng.integers(2**40, 2**41, 200_000)
    elements = np.concatenate([absent, test_elements, test_elements + 1, -test_elements])
    check_result(m.memberof_long(elements, test_elements), elements, test_elements)


def test_a_large_set_probed_by_few_elements():
    # Probes of a large set fetch the slots of an element a few elements ahead; vectors
    # shorter than that distance take only the end of that loop.
    rng = np.random.default_rng(6)
    test = rng.integers(0, 2**40, 50_000)
    pool = np.concatenate([test[:100], rng.integers(0, 2**40, 100)])
    for n in [0, 1, 2, 15, 16, 17, 31, 32, 33, 64, 65]:
        elements = rng.choice(pool, n)
        np.testing.assert_array_equal(m.memberof_long(elements, test), np.isin(elements, test))


@pytest.mark.parametrize("function,dtype", [(m.memberof_long, np.int64),
                                            (m.memberof, np.float32)])
def test_table_memory_of_an_earlier_call_holds_no_members(function, dtype):
    # Sets of these sizes use tables large enough to be kept and reused between calls: the
    # keys of one call must be gone from the next call's set, also in another thread. The
    # second set is smaller, so that leftover keys would show as members, not fill a table.
    first = np.arange(1, 300_001).astype(dtype)
    second = -first[:140_000]
    assert function(first, first).all()
    assert not function(first, second).any()
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda test: function(first, test), [second, first, second]))
    assert not results[0].any() and results[1].all() and not results[2].any()


@settings(max_examples=60, deadline=None)
@given(data=st.data())
def test_property_every_typed_function_matches_isin(data):
    name = data.draw(st.sampled_from(sorted(TYPED)))
    element_type, test_type = TYPED[name]

    def vectors(dtype):
        dtype = np.dtype(dtype)
        if dtype.kind == "f":
            values = st.floats(allow_nan=True, allow_infinity=True, width=64) | st.sampled_from(
                [0.0, -0.0, 1.0, -1.0])
        else:
            info = np.iinfo(dtype)
            values = st.integers(info.min, info.max) | st.integers(-3, 3).filter(
                lambda v: info.min <= v <= info.max)
        return hnp.arrays(dtype, st.integers(0, 40), elements=values)

    elements, test_elements = data.draw(vectors(element_type)), data.draw(vectors(test_type))
    check_result(getattr(m, name)(elements, test_elements), elements, test_elements)


@pytest.mark.parametrize("name", TYPED)
def test_none_and_empty_vectors(name):
    element_type, test_type = TYPED[name]
    elements = np.array([0, 1, 2, 1], element_type)
    test_elements = np.array([1, 5], test_type)
    function = getattr(m, name)
    for result in (function(None, test_elements), function(None, None),
                   function(elements[:0], test_elements)):
        assert result.dtype == np.bool_ and result.shape == (0,)
    for empty in (None, test_elements[:0]):
        np.testing.assert_array_equal(function(elements, empty), [False] * 4)
    # duplicates on either side change nothing
    np.testing.assert_array_equal(function(elements, np.repeat(test_elements, 3)),
                                  [False, True, False, True])


def test_generic_with_none_runs_the_char_specialisation():
    result = m.memberof(None, None)
    assert result.dtype == np.bool_ and result.shape == (0,)
    np.testing.assert_array_equal(m.memberof(None, np.zeros(3, np.uint8)), [])
    with pytest.raises(ValueError, match=r"^Buffer dtype mismatch, expected 'char' but got"):
        m.memberof(None, np.zeros(3, np.int16))


@pytest.mark.parametrize("function", [m.memberof_double, m.memberof["double"],
                                      m.memberof["float"]])
def test_float_keys_zero_signs_are_one_member_and_nan_is_never_found(function):
    dtype = np.float32 if function is m.memberof["float"] else np.float64
    elements = np.array([-0.0, 0.0, np.nan, -np.nan, 1.5, np.inf], dtype)
    for test in ([0.0], [-0.0]):
        np.testing.assert_array_equal(function(elements, np.array(test, dtype)),
                                      [True, True, False, False, False, False])
    with_nan = np.array([np.nan, -np.nan, 1.5, np.inf, -np.inf], dtype)
    np.testing.assert_array_equal(function(elements, with_nan),
                                  [False, False, False, False, True, True])


def test_zero_is_an_ordinary_member_of_integer_sets():
    for function, dtype in [(m.memberof_long, np.int64), (m.memberof["int"], np.int32),
                            (m.memberof_schar, np.int8), (m.memberof_ushort, np.uint16)]:
        elements = np.array([0, 1, 0, 2], dtype)
        np.testing.assert_array_equal(function(elements, np.array([1, 2], dtype)),
                                      [False, True, False, True])
        np.testing.assert_array_equal(function(elements, np.array([0], dtype)),
                                      [True, False, True, False])


def test_long_in_ushort_widens_without_wrapping():
    result = m.memberof_long_in_ushort(np.array([-1, 65535, 65536, 0, -65536]),
                                       np.array([65535, 0], np.uint16))
    np.testing.assert_array_equal(result, [False, True, False, True, False])


def test_unaligned_vectors_are_read_correctly():
    raw = np.zeros(8 * 64 + 1, np.uint8)
    elements = raw[1:].view(np.int64)
    assert not elements.flags.aligned and elements.flags.writeable
    elements[:] = np.arange(64) * 3
    check_result(m.memberof_long(elements, np.arange(0, 100, 2)), elements, np.arange(0, 100, 2))


def test_concurrent_calls_from_several_threads():
    # the kernels run without the interpreter lock; each call must keep to its own set
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(5)
    jobs = []
    for function, dtype in [(m.memberof_long, np.int64), (m.memberof_double, np.float64),
                            (m.memberof_ushort, np.uint16), (m.memberof["int"], np.int32)] * 2:
        test_elements = random_vector(rng, dtype, 50_000, spread=100_000)
        elements = random_vector(rng, dtype, 200_000, spread=100_000)
        jobs.append((function, elements, test_elements))
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda job: job[0](job[1], job[2]), jobs))
    for (_, elements, test_elements), result in zip(jobs, results):
        check_result(result, elements, test_elements)


def test_result_is_a_new_array_and_inputs_are_unchanged():
    elements, test_elements = np.array([3, 1, 2]), np.array([2, 3])
    before = elements.copy(), test_elements.copy()
    first = m.memberof_long(elements, test_elements)
    second = m.memberof_long(elements, test_elements)
    assert first is not second and not np.shares_memory(first, second)
    np.testing.assert_array_equal(elements, before[0])
    np.testing.assert_array_equal(test_elements, before[1])


# ---- binding ----

I64 = np.arange(3, dtype=np.int64)


@pytest.mark.parametrize("function,elements,test_elements,message", [
    (m.memberof_long, np.zeros(3, np.int32), I64,
     "Buffer dtype mismatch, expected 'int64_t' but got 'int'"),
    (m.memberof_long, I64, np.zeros(3),
     "Buffer dtype mismatch, expected 'int64_t' but got 'double'"),
    (m.memberof_schar, np.zeros(3, np.uint8), None,
     "Buffer dtype mismatch, expected 'signed char' but got 'unsigned char'"),
    (m.memberof_ushort, np.zeros(3, np.int16), None,
     "Buffer dtype mismatch, expected 'unsigned short' but got 'short'"),
    (m.memberof_double, np.zeros(3, np.float32), None,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (m.memberof_long_in_ushort, I64, I64,
     "Buffer dtype mismatch, expected 'unsigned short' but got 'long'"),
    (m.memberof_long_in_ushort, np.zeros(3, np.uint16), np.zeros(3, np.uint16),
     "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned short'"),
    # elements is bound, and fails, before test_elements is looked at
    (m.memberof_long, np.zeros(3, np.uint64), np.zeros(3, np.int8),
     "Buffer dtype mismatch, expected 'int64_t' but got 'unsigned long'"),
    (m.memberof_long, np.zeros((2, 2), np.int64), None,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (m.memberof_double, np.zeros(()), None,
     "Buffer has wrong number of dimensions (expected 1, got 0)"),
    (m.memberof_long, np.zeros(3, ">i8"), None,
     "Big-endian buffer not supported on little-endian compiler"),
    (m.memberof["unsigned int"], np.zeros(3, np.uint32), np.zeros(3, np.int32),
     "Buffer dtype mismatch, expected 'unsigned int' but got 'int'"),
])
def test_binding_errors(function, elements, test_elements, message):
    with pytest.raises(ValueError) as raised:
        function(elements, test_elements)
    assert str(raised.value) == message


def test_read_only_and_non_buffer_arguments_are_rejected():
    frozen = np.arange(3)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        m.memberof_long(frozen, I64)
    with pytest.raises(ValueError, match="read-only"):
        m.memberof_long(I64, frozen)
    with pytest.raises(TypeError, match=r"^a bytes-like object is required, not 'list'$"):
        m.memberof_long([1, 2], I64)


@pytest.mark.parametrize("call,message", [
    (lambda f: f(I64), "{}() takes exactly 2 positional arguments (1 given)"),
    (lambda f: f(I64, I64, I64), "{}() takes exactly 2 positional arguments (3 given)"),
    (lambda f: f(test_elements=I64), "{}() takes exactly 2 positional arguments (0 given)"),
    (lambda f: f(I64, elements=I64), "{}() got multiple values for keyword argument 'elements'"),
    (lambda f: f(I64, I64, x=1), "{}() got an unexpected keyword argument 'x'"),
])
@pytest.mark.parametrize("function", [m.memberof_long, m.memberof["long"]])
def test_argument_count_and_keywords(function, call, message):
    with pytest.raises(TypeError) as raised:
        call(function)
    assert str(raised.value) == message.format(function.__name__)


def test_keyword_arguments_bind_by_name():
    np.testing.assert_array_equal(
        m.memberof_long(test_elements=np.array([2]), elements=np.array([1, 2])), [False, True])


def test_replaced_np_is_used_at_call_time(monkeypatch):
    class ShortNumpy:
        bool_ = np.bool_

        @staticmethod
        def empty(length, dtype):
            return np.empty(max(length - 3, 0), dtype)

    monkeypatch.setattr(m, "np", ShortNumpy)
    with pytest.raises(ValueError) as raised:
        m.memberof_long(np.arange(5), I64)
    assert str(raised.value) == "np.empty returned 2 entries for 5 elements"


def test_running_out_of_memory_while_building_the_set_is_a_memory_error():
    # In a child process whose address space is capped just above what it already uses, so
    # that growing the set fails part way.
    script = textwrap.dedent("""
        import resource
        import numpy as np
        from quorbel.accel import memberof as m
        test_elements = np.arange(1, 4_000_001, dtype=np.int64) * 7919
        elements = np.arange(10, dtype=np.int64)
        def used():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[0]) * resource.getpagesize()
        limit = used() + (24 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            m.memberof_long(elements, test_elements)
        except MemoryError as error:
            print("MemoryError", error)
        # the process carries on normally once the partial set is freed
        print(m.memberof_long(elements, np.array([3, 4])).tolist())
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "MemoryError std::bad_alloc"
    assert lines[1] == str([False, False, False, True, True] + [False] * 5)


# ---- dispatch ----

@pytest.mark.parametrize("dtype,name", list(DISPATCH.items()))
def test_dispatch_picks_the_specialisation_from_the_first_argument(dtype, name):
    # a complex test vector fits no specialisation; the binding error names the chosen one
    with pytest.raises(ValueError) as raised:
        m.memberof(np.zeros(4, dtype), np.zeros(4, np.complex128))
    assert str(raised.value) == f"Buffer dtype mismatch, expected '{name}' but got 'complex double'"


@pytest.mark.parametrize("make,name", [
    (lambda: array.array("h", [1, 2, 3]), "short"),
    (lambda: array.array("H", [1, 2, 3]), "unsigned short"),
    (lambda: array.array("q", [1, 2, 3]), "long"),
    (lambda: array.array("d", [1, 2, 3]), "double"),
    (lambda: array.array("f", [1, 2, 3]), "float"),
    (lambda: bytearray(b"abc"), "char"),
    (lambda: np.arange(6, dtype=np.int16).reshape(2, 3)[0], "short"),
])
def test_dispatch_of_buffers_without_a_dtype_tries_the_types_in_order(make, name):
    with pytest.raises(ValueError) as raised:
        m.memberof(make(), np.zeros(4, np.complex128))
    assert str(raised.value) == f"Buffer dtype mismatch, expected '{name}' but got 'complex double'"
    elements = make()
    test_elements = np.asarray(elements)[:2].copy()
    check_result(m.memberof(elements, test_elements), elements, test_elements)


def test_dispatch_reads_the_dtype_of_ndarray_subclasses():
    class Tagged(np.ndarray):
        pass

    elements = np.array([1, 2, 3], np.int32).view(Tagged)
    np.testing.assert_array_equal(m.memberof(elements, np.array([3], np.int32)),
                                  [False, False, True])
    with pytest.raises(ValueError) as raised:
        m.memberof(elements, np.zeros(4, np.complex128))
    assert str(raised.value) == "Buffer dtype mismatch, expected 'int' but got 'complex double'"


@pytest.mark.parametrize("first", [
    np.zeros(3, np.float16),
    np.zeros(3, np.complex64),
    np.zeros(3, np.complex128),
    np.zeros(3, "S2"),
    np.zeros((2, 2), np.int64),
    np.zeros((), np.int64),
    np.zeros(3, "M8[s]"),
    [1, 2, 3],
    3,
    "abc",
], ids=lambda v: getattr(v, "dtype", type(v).__name__).__str__())
def test_dispatch_without_a_matching_signature(first):
    with pytest.raises(TypeError) as raised:
        m.memberof(first, first)
    assert str(raised.value) == "No matching signature found"


def test_dispatch_argument_count_and_keywords():
    for call in (lambda: m.memberof(), lambda: m.memberof(test_elements=I64)):
        with pytest.raises(TypeError) as raised:
            call()
        assert str(raised.value) == "Expected at least 2 arguments, got 0"
    with pytest.raises(TypeError) as raised:
        m.memberof(I64)
    assert str(raised.value) == "memberof() takes exactly 2 positional arguments (1 given)"
    # both by keyword: `elements` decides, whatever the keyword order
    with pytest.raises(ValueError) as raised:
        m.memberof(test_elements=I64, elements=np.zeros(3, np.int32))
    assert str(raised.value) == "Buffer dtype mismatch, expected 'int' but got 'long'"
    np.testing.assert_array_equal(
        m.memberof(test_elements=np.array([2], np.uint8), elements=np.array([1, 2], np.uint8)),
        [False, True])


def test_dispatch_ignores_test_elements():
    with pytest.raises(ValueError) as raised:
        m.memberof(np.zeros(3, np.int32), I64)
    assert str(raised.value) == "Buffer dtype mismatch, expected 'int' but got 'long'"


def test_dispatch_failure_keeps_the_handled_exception_and_adds_a_traceback_entry():
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(TypeError) as raised:
            m.memberof([1], [1])
        assert sys.exc_info()[1] is outer
    entries = [frame.name for frame in traceback.extract_tb(raised.value.__traceback__)]
    assert entries[-1] == "quorbel.accel.memberof.memberof"


# ---- subscription and signatures ----

def test_subscription():
    signatures = m.memberof.__signatures__
    assert m.memberof["unsigned short"] is signatures["unsigned short"]
    assert m.memberof[("unsigned short",)] is signatures["unsigned short"]
    assert m.memberof[int] is signatures["int"]
    assert m.memberof[float] is signatures["float"]
    assert m.memberof[float].__qualname__ == "memberof[float[:],float[:]]"
    for key in (("long", "long"), "int64", np.int64):
        with pytest.raises(KeyError):
            m.memberof[key]
    for function in (m.memberof["long"], m.memberof_long):
        with pytest.raises(TypeError) as raised:
            function["long"]
        assert str(raised.value) == "Function is not fused"


def test_signatures_mapping():
    signatures = m.memberof.__signatures__
    assert list(signatures) == SIGNATURE_KEYS
    for key, specialisation in signatures.items():
        assert specialisation.__qualname__ == f"memberof[{key}[:],{key}[:]]"
        assert specialisation.__name__ == "memberof"
        assert specialisation.__signatures__ is None
        assert specialisation.__doc__ == m.memberof.__doc__
        assert str(inspect.signature(specialisation)) == "(elements, test_elements)"
    with pytest.raises(TypeError):
        signatures["long"] = None
    with pytest.raises(AttributeError):
        m.memberof.__signatures__ = {}
    assert m.memberof_long.__signatures__ is None


def test_generic_function_describes_its_dispatch_step():
    assert str(inspect.signature(m.memberof)) == (
        "(signatures, args, kwargs, defaults, _fused_sigindex={})")
    (sigindex,) = m.memberof.__defaults__
    assert sigindex == {} and m.memberof.__defaults__[0] is sigindex
    m.memberof(I64, I64)
    assert sigindex == {}


# ---- module ----

def test_module_attributes_in_order():
    names = list(vars(m))
    public = [name for name in names if not name.startswith("__")]
    assert public == ["np", "memberof_long", "memberof_schar", "memberof_ushort",
                      "memberof_double", "memberof", "memberof_long_in_ushort", "exports"]
    assert names[-1] == "__test__" and m.__test__ == {}
    assert m.np is np
    assert m.exports == [m.memberof_long, m.memberof_schar, m.memberof_double,
                         m.memberof_long_in_ushort, m.memberof_ushort, m.memberof]
    assert all(f.__module__ == "quorbel.accel.memberof" for f in m.exports)


SIGNATURE_LINES = {
    "memberof_long": "memberof_long(int64_t[:] elements, int64_t[:] test_elements)",
    "memberof_schar": "memberof_schar(signed char[:] elements, signed char[:] test_elements)",
    "memberof_ushort":
        "memberof_ushort(unsigned short[:] elements, unsigned short[:] test_elements)",
    "memberof_double": "memberof_double(double[:] elements, double[:] test_elements)",
    "memberof_long_in_ushort":
        "memberof_long_in_ushort(int64_t[:] elements, unsigned short[:] test_elements)",
}


@pytest.mark.parametrize("name", TYPED)
def test_typed_docstrings_and_signatures(name):
    function = getattr(m, name)
    assert function.__doc__ == SIGNATURE_LINES[name] + "\n\n" + BODY + PARAMS
    assert str(inspect.signature(function)) == "(elements, test_elements)"
    assert function.__defaults__ is None and function.__qualname__ == name


def test_generic_docstring():
    assert m.memberof.__doc__ == (
        "memberof(signatures, args, kwargs, defaults, _fused_sigindex={})\n\n" + BODY +
        "NOTE: using the fused datatype seems to introduce a bit of an overhead - as using "
        "statically\n"
        "type method seem to be faster then this one.\n"
        "\n" + PARAMS)


def test_module_docstring_explains_the_module():
    doc = m.__doc__
    for phrase in ("isin", "hash set", "same data type", "memberof_long_in_ushort", "memory"):
        assert phrase in doc
