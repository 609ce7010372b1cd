"""Typed array views: binding, buffer format matching, record layouts and view objects.

Exercised through the private module quorbel.accel._frame_testing, whose probes bind any
object as a view of a named element type (the names binding messages quote).
"""

import copy
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorbel.accel import _frame_testing as probe


def bind(obj, type_name, ndim=1, contiguous=False, readonly=False):
    return probe.bind_view(obj, type_name, ndim, contiguous, readonly)


def readonly(a):
    a = a.copy()
    a.flags.writeable = False
    return a


FRAGMENTS = np.dtype([
    ("mz", "<f8"), ("charge", "u1"), ("LN", "u1"), ("loss", "S25"), ("nlosses", "u1"),
    ("stub", "S1"), ("ion_type", "S1"), ("term", "S1"), ("idx", "u1"), ("pep_id", "u1"),
    ("ranges", "u1", (2, 2)),
])
BASIC_FRAGMENTS = np.dtype([
    ("mz", "<f8"), ("ion_type", "S1"), ("term", "S1"), ("idx", "u1"), ("start", "u1"),
    ("end", "u1"),
])


def fields_at(fields, offsets, itemsize):
    names, formats = zip(*fields)
    return np.dtype({"names": names, "formats": formats, "offsets": offsets,
                     "itemsize": itemsize})


# ---- element types and dimensions ----

@pytest.mark.parametrize("array, type_name", [
    (np.arange(4, dtype=np.int64), "intp_t"),        # format "l"
    (np.arange(4, dtype=np.longlong), "intp_t"),     # format "q"
    (np.arange(4, dtype=np.int64), "int64_t"),
    (np.zeros(4, dtype=bool), "uint8_t"),
    (np.zeros(4, dtype=np.uint8), "npy_bool"),
    (np.zeros(4, dtype=np.float64), "float_t"),
    (np.zeros(4, dtype=np.float32), "float"),
    (np.zeros(4, dtype=np.uint16), "unsigned short"),
    (np.zeros(4, dtype=np.uint64), "unsigned long long"),
    # "char" accepts every one-byte item, whatever its group
    (np.zeros(4, dtype=np.int8), "char"),
    (np.zeros(4, dtype=np.uint8), "char"),
    (np.zeros(4, dtype=bool), "char"),
    (np.zeros(4, dtype="S1"), "char"),
])
def test_matching_element_types_bind(array, type_name):
    assert bind(array, type_name) == ((4,), (array.itemsize,))


@pytest.mark.parametrize("array, type_name, ro, message", [
    (np.zeros(3, np.int32), "intp_t", False, "Buffer dtype mismatch, expected 'intp_t' but got 'int'"),
    (np.zeros(3, np.uint64), "intp_t", False,
     "Buffer dtype mismatch, expected 'intp_t' but got 'unsigned long'"),
    (np.zeros(3, np.float32), "float_t", False,
     "Buffer dtype mismatch, expected 'float_t' but got 'float'"),
    (np.zeros(3, np.int8), "uint8_t", False,
     "Buffer dtype mismatch, expected 'uint8_t' but got 'signed char'"),
    (np.zeros(3, np.int32), "intp_t", True,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'int'"),
    (np.zeros(3, np.complex128), "double", False,
     "Buffer dtype mismatch, expected 'double' but got 'complex double'"),
    (np.zeros(3, np.longdouble), "double", False,
     "Buffer dtype mismatch, expected 'double' but got 'long double'"),
    (np.zeros(3, object), "long", False, "Buffer dtype mismatch, expected 'long' but got Python object"),
    (np.zeros(3, np.float16), "short", False,
     "Does not understand character buffer dtype format string ('e')"),
    (np.zeros(3, "S2"), "char", False, "Expected a dimension of size 1, got 2"),
    (np.zeros(3, ">i8"), "intp_t", False, "Big-endian buffer not supported on little-endian compiler"),
    (np.zeros((2, 2)), "double", False, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.array(1.0), "double", False, "Buffer has wrong number of dimensions (expected 1, got 0)"),
    # the format matches (padding is skipped) but the item is larger than a double
    (np.zeros(3, fields_at([("a", "<f8")], [0], 16)), "double", False,
     "Item size of buffer (16 bytes) does not match size of 'double' (8 bytes)"),
])
def test_binding_errors(array, type_name, ro, message):
    with pytest.raises(ValueError) as info:
        bind(array, type_name, readonly=ro)
    assert str(info.value) == message


def test_exporter_refusals_are_the_exporters_own():
    with pytest.raises(ValueError, match="read-only"):
        bind(readonly(np.arange(3)), "intp_t")
    assert bind(readonly(np.arange(3)), "intp_t", readonly=True) == ((3,), (8,))
    # a byte string binds read-only only
    assert bind(b"abc", "uint8_t", readonly=True) == ((3,), (1,))
    with pytest.raises(BufferError):
        bind(b"abc", "uint8_t")
    with pytest.raises(TypeError, match="bytes-like object is required, not 'list'"):
        bind([1, 2, 3], "intp_t")


def test_layouts():
    a = np.arange(6)
    assert bind(a[::-1], "intp_t") == ((6,), (-8,))
    assert bind(a[::2], "intp_t") == ((3,), (16,))
    with pytest.raises(ValueError, match="not C-contiguous"):
        bind(a[::-1], "intp_t", contiguous=True)
    m = np.zeros((3, 4))
    assert bind(m, "double", 2, contiguous=True) == ((3, 4), (32, 8))
    assert bind(m[:, 1], "double") == ((3,), (32,))
    with pytest.raises(ValueError, match="not C-contiguous"):
        bind(np.asfortranarray(m), "double", 2, contiguous=True)
    # an empty array binds to a contiguous view whatever its strides
    assert bind(np.zeros((0, 4))[:, ::2], "double", 2, contiguous=True)[0] == (0, 2)


def test_none_binds_to_the_none_view_without_checks():
    assert bind(None, "intp_t") is None
    assert bind(None, "cfragment_dtype", 3, contiguous=True) is None
    assert probe.view_object(None, "intp_t", 1, False, False) is None


# ---- format strings ----

@pytest.mark.parametrize("fmt, type_name", [
    ("l", "intp_t"), ("@q", "intp_t"), ("^l", "long"), ("<q", "intp_t"), ("=q", "long long"),
    ("<l", "int"),                      # standard size of "l" is 4 bytes
    (" \n d\r", "double"), (":x:d", "double"), ("T{d:a:}", "double"),
    ("?", "npy_bool"), ("c", "uint8_t"), ("B", "char"), ("1s", "char"), ("1p", "char"),
    ("T{=d:mz:B:charge:B:LN:25s:loss:B:nlosses:1s:stub:1s:ion_type:1s:term:B:idx:B:pep_id:"
     "(2,2)B:ranges:}", "cfragment_dtype"),
    ("T{=d:mz:c:ion_type:c:term:3B:idx:}", "cfragment_minimal_dtype"),  # repeat count
    ("^d2cBBB", "cfragment_minimal_dtype"),
    ("T{B:tag:xxxxxxxT{i:a:xxxxd:b:}:inner:}", "outer_t"),               # nested, aligned
    ("T{B:tag:7xT{i:a:4xd:b:}:inner:}", "outer_t"),
    ("BT{xxxxid}", "outer_t"),
])
def test_formats_that_match(fmt, type_name):
    assert probe.match_format(fmt, type_name, False) is None


@pytest.mark.parametrize("fmt, type_name, message", [
    (">q", "intp_t", "Big-endian buffer not supported on little-endian compiler"),
    ("!q", "intp_t", "Big-endian buffer not supported on little-endian compiler"),
    ("=l", "intp_t", "Buffer dtype mismatch, expected 'intp_t' but got 'long'"),
    ("2d", "double", "Buffer dtype mismatch, expected end but got 'double'"),
    ("", "double", "Buffer dtype mismatch, expected 'double' but got end"),
    ("", "uint8_t", "Buffer dtype mismatch, expected 'uint8_t' but got end"),
    ("Zq", "double", "Unexpected format string character: 'Z'"),
    ("Zf", "double", "Buffer dtype mismatch, expected 'double' but got 'complex float'"),
    ("Zg", "double", "Buffer dtype mismatch, expected 'double' but got 'complex long double'"),
    ("=g", "double", "Python does not define a standard format string size for long double ('g').."),
    ("k", "double", "Does not understand character buffer dtype format string ('k')"),
    ("Tx", "double", "Buffer acquisition: Expected '{' after 'T'"),
    ("P", "intp_t", "Buffer dtype mismatch, expected 'intp_t' but got a pointer"),
    ("2s", "char", "Expected a dimension of size 1, got 2"),
    ("(2;2)B", "cfragment_dtype", "Expected a comma in format string, got ';'"),
    ("(2,2", "cfragment_dtype", "Unexpected end of format string, expected ')'"),
    ("2(2)B", "cfragment_dtype", "Cannot handle repeated arrays in format string"),
])
def test_format_errors(fmt, type_name, message):
    with pytest.raises(ValueError) as info:
        probe.match_format(fmt, type_name, False)
    assert str(info.value) == message


def test_const_views_quote_const_in_messages():
    with pytest.raises(ValueError) as info:
        probe.match_format("i", "intp_t", True)
    assert str(info.value) == "Buffer dtype mismatch, expected 'const intp_t' but got 'int'"


# ---- record types ----

def test_fragment_records_bind_to_their_layouts():
    assert bind(np.zeros(3, FRAGMENTS), "cfragment_dtype") == ((3,), (45,))
    assert bind(np.zeros(3, BASIC_FRAGMENTS), "cfragment_minimal_dtype") == ((3,), (13,))
    # a strided column of records
    assert bind(np.zeros(6, FRAGMENTS)[::2], "cfragment_dtype") == ((3,), (90,))


def _replace(dtype_fields, name, new):
    return [(n, *new) if n == name else (n, *rest) for n, *rest in dtype_fields]


FRAGMENT_FIELDS = [(name, FRAGMENTS.fields[name][0].base.str if FRAGMENTS.fields[name][0].shape
                    else FRAGMENTS.fields[name][0].str,
                    *([FRAGMENTS.fields[name][0].shape] if FRAGMENTS.fields[name][0].shape else []))
                   for name in FRAGMENTS.names]


@pytest.mark.parametrize("array, type_name, message", [
    (np.zeros(2, BASIC_FRAGMENTS), "cfragment_dtype",
     "Buffer dtype mismatch, expected 'uint8_t' but got a string in 'cfragment_dtype.charge'"),
    (np.zeros(2, FRAGMENTS), "cfragment_minimal_dtype",
     "Buffer dtype mismatch, expected 'uint8_t' but got a string in 'cfragment_minimal_dtype.idx'"),
    (np.zeros(2, np.dtype(_replace(FRAGMENT_FIELDS, "loss", ("S24",)))), "cfragment_dtype",
     "Expected a dimension of size 25, got 24"),
    (np.zeros(2, np.dtype(_replace(FRAGMENT_FIELDS, "ranges", ("u1", (4,))))), "cfragment_dtype",
     "Expected a dimension of size 2, got 4"),
    (np.zeros(2, np.dtype(_replace(FRAGMENT_FIELDS, "ranges", ("u1", (2,))))), "cfragment_dtype",
     "Expected 2 dimension(s), got 1"),
    (np.zeros(2, np.dtype(_replace(FRAGMENT_FIELDS, "ranges", ("u1", (2, 2, 1))))),
     "cfragment_dtype", "Expected 2 dimension(s), got 3"),
    (np.zeros(2, np.dtype(_replace(FRAGMENT_FIELDS, "nlosses", ("<u2",)))), "cfragment_dtype",
     "Buffer dtype mismatch, expected 'uint8_t' but got 'unsigned short' in 'cfragment_dtype.nlosses'"),
    (np.zeros(2, np.dtype(_replace(FRAGMENT_FIELDS, "mz", ("<f4",)))), "cfragment_dtype",
     "Buffer dtype mismatch, expected 'double' but got 'float' in 'cfragment_dtype.mz'"),
    (np.zeros(2, np.dtype(FRAGMENT_FIELDS[:-1])), "cfragment_dtype",
     "Buffer dtype mismatch, expected 'uint8_t' but got end in 'cfragment_dtype.ranges'"),
    (np.zeros(2, np.dtype(FRAGMENT_FIELDS + [("extra", "u1")])), "cfragment_dtype",
     "Buffer dtype mismatch, expected end but got 'unsigned char'"),
    (np.zeros(2, fields_at([("mz", "<f8"), ("ion_type", "S1"), ("term", "S1"), ("idx", "u1"),
                            ("start", "u1"), ("end", "u1")], [0, 8, 9, 11, 12, 13], 14)),
     "cfragment_minimal_dtype", "Buffer dtype mismatch; next field is at offset 11 but 10 expected"),
    (np.zeros(2, np.dtype([("tag", "u1"), ("inner", [("a", "<i4"), ("b", "<f8")])])), "outer_t",
     "Buffer dtype mismatch; next field is at offset 1 but 8 expected"),
])
def test_record_mismatches(array, type_name, message):
    with pytest.raises(ValueError) as info:
        bind(array, type_name)
    assert str(info.value) == message


def test_aligned_nested_record_binds():
    outer = np.dtype([("tag", "u1"), ("inner", [("a", "<i4"), ("b", "<f8")])], align=True)
    assert bind(np.zeros(5, outer), "outer_t") == ((5,), (24,))


# ---- view objects ----

def test_view_object_exports_the_viewed_memory():
    a = np.arange(10, dtype=np.int64)
    column = a[::3]
    view = probe.view_object(column, "intp_t", 1, False, False)
    assert view.base is column
    assert (view.ndim, view.shape) == (1, (4,))
    exported = memoryview(view)
    assert (exported.format, exported.itemsize, exported.strides) == ("l", 8, (24,))
    assert not exported.readonly
    b = np.asarray(view)
    assert b.tolist() == [0, 3, 6, 9] and np.shares_memory(a, b)
    b[1] = -1
    assert a[3] == -1


# ---- arrays bound again ----

# Once a NumPy array of a dtype object has bound as an element type, later arrays of that dtype
# object (and alignment) bind from the array itself, without a buffer request: what the view
# holds and exports must be exactly what the buffer request gives, and every refusal the same.

def _misaligned(dtype, n):
    raw = np.zeros(n * np.dtype(dtype).itemsize + 1, np.uint8)
    return raw[1:].view(dtype)


BOUND_AGAIN = [
    (lambda: np.arange(6, dtype=np.int64), "intp_t", 1, False),
    (lambda: np.arange(6, dtype=np.longlong), "intp_t", 1, False),
    (lambda: np.arange(6, dtype=np.int64)[::-1], "intp_t", 1, False),
    (lambda: np.arange(6, dtype=np.int64)[::-1][:1], "intp_t", 1, True),  # strides of a lone element
    (lambda: np.zeros((4, 3))[::4], "double", 2, True),   # C-contiguous, odd strides of extent 1
    (lambda: np.zeros((3, 1)), "double", 2, True),
    (lambda: np.zeros((3, 0)), "double", 2, True),
    (lambda: np.empty(0), "double", 1, True),
    (lambda: np.zeros(5, FRAGMENTS), "cfragment_dtype", 1, False),
    (lambda: np.zeros(5, FRAGMENTS)[::2], "cfragment_dtype", 1, False),
    (lambda: np.zeros(1, FRAGMENTS), "cfragment_dtype", 1, True),
    (lambda: _misaligned(FRAGMENTS, 3), "cfragment_dtype", 1, True),
    (lambda: _misaligned(np.uint8, 3), "uint8_t", 1, True),
]


@pytest.mark.parametrize("make, type_name, ndim, contiguous", BOUND_AGAIN)
@pytest.mark.parametrize("ro", [False, True])
def test_arrays_bound_again_bind_as_the_buffer_request_binds(make, type_name, ndim, contiguous,
                                                            ro):
    for _ in range(3):  # the first array is bound by the request, the others from the array
        array = make()
        exported = memoryview(array)
        assert bind(array, type_name, ndim, contiguous, ro) == (exported.shape, exported.strides)
        view = memoryview(probe.view_object(array, type_name, ndim, contiguous, ro))
        assert (view.format, view.shape, view.strides, view.readonly) == \
            (exported.format, exported.shape, exported.strides, ro)


def test_an_aligned_and_a_misaligned_array_of_one_dtype_export_their_own_formats():
    # NumPy describes the fields of a misaligned record in standard sizes ("=i"): the format
    # kept for a dtype is kept per alignment of the memory.
    outer = np.dtype([("tag", "u1"), ("inner", [("a", "<i4"), ("b", "<f8")])], align=True)
    arrays = [np.zeros(3, outer), _misaligned(outer, 3)]
    assert memoryview(arrays[0]).format != memoryview(arrays[1]).format
    for _ in range(3):
        for array in arrays:
            view = memoryview(probe.view_object(array, "outer_t", 1, False, False))
            assert view.format == memoryview(array).format


def test_a_record_dtype_renamed_after_binding_exports_its_new_field_names():
    fragments = np.dtype(FRAGMENTS.descr)  # a dtype object of this test's own
    array = np.zeros(3, fragments)
    for _ in range(2):
        bind(array, "cfragment_dtype")
    fragments.names = tuple(f"renamed_{name}" for name in fragments.names)
    view = memoryview(probe.view_object(array, "cfragment_dtype", 1, False, False))
    assert view.format == memoryview(array).format and ":renamed_mz:" in view.format


@pytest.mark.parametrize("good, bad, kwargs, error, message", [
    (np.arange(3), readonly(np.arange(3)), {}, ValueError, "read-only"),
    (np.arange(6), np.arange(6)[::-1], {"contiguous": True}, ValueError, "not C-contiguous"),
    (np.zeros((3, 4)), np.asfortranarray(np.zeros((3, 4))), {"ndim": 2, "contiguous": True},
     ValueError, "not C-contiguous"),
    (np.arange(3), np.zeros((3, 1), np.int64), {}, ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
])
def test_refusals_of_arrays_of_a_known_dtype_are_as_before(good, bad, kwargs, error, message):
    bind(good, "intp_t" if good.dtype == np.int64 else "double", **kwargs)
    with pytest.raises(error) as info:
        bind(bad, "intp_t" if bad.dtype == np.int64 else "double", **kwargs)
    assert message in str(info.value)


def test_view_object_keeps_its_exporter_alive_and_acquired():
    data = bytearray(b"abcdef")
    view = probe.view_object(data, "uint8_t", 1, True, True)
    refs = sys.getrefcount(data)
    with pytest.raises(BufferError):
        data.extend(b"g")           # the buffer is still acquired
    del data
    assert bytes(memoryview(view)) == b"abcdef"
    data = view.base
    del view
    data.extend(b"g")               # released with the last view
    assert sys.getrefcount(data) <= refs


def test_view_object_binds_again_as_its_own_type_only():
    a = np.arange(4)
    view = probe.view_object(a, "intp_t", 1, False, False)
    assert bind(view, "intp_t") == ((4,), (8,))
    # another element type asks for a buffer, whose format is the array's own
    with pytest.raises(ValueError) as info:
        bind(view, "double")
    assert str(info.value) == "Buffer dtype mismatch, expected 'double' but got 'long'"
    with pytest.raises(ValueError) as info:
        bind(view, "intp_t", ndim=2)
    assert str(info.value) == "Buffer has wrong number of dimensions (expected 2, got 1)"
    # a read-only view object never becomes writable
    const = probe.view_object(a, "intp_t", 1, False, True)
    assert not np.asarray(const).flags.writeable
    with pytest.raises(BufferError):
        bind(const, "intp_t")
    assert bind(const, "intp_t", readonly=True) == ((4,), (8,))


@pytest.mark.parametrize("operation", [pickle.dumps, copy.copy, copy.deepcopy])
def test_view_object_refuses_to_be_pickled(operation):
    view = probe.view_object(np.arange(3), "intp_t", 1, False, False)
    with pytest.raises(TypeError) as info:
        operation(view)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def test_binding_does_not_leak_the_exporter():
    a = np.arange(5)
    before = sys.getrefcount(a)
    for _ in range(100):
        bind(a, "intp_t")
        with pytest.raises(ValueError):
            bind(a, "double")
        probe.view_object(a, "intp_t", 1, False, False)
    assert sys.getrefcount(a) == before


# ---- NumPy's array interface at import ----

# Where NumPy's array interface cannot be loaded, fragmentation and permute_rows chain an
# ImportError to the underlying failure; the other modules replace it.
@pytest.mark.parametrize("module, chained", [
    ("fragmentation", True), ("permute_rows", True), ("memberof", False),
    ("window_match", False), ("sorted_distinct", False), ("span_dedup", False),
    ("_frame_testing", False),
])
def test_failed_array_interface_import(module, chained):
    code = textwrap.dedent(f"""
        import sys, numpy
        sys.modules["numpy._core._multiarray_umath"] = None
        sys.modules["numpy.core._multiarray_umath"] = None
        try:
            import quorbel.accel.{module}
        except ImportError as e:
            print(type(e).__name__, str(e), type(e.__context__).__name__, sep="\\n")
        print("quorbel.accel.{module}" in sys.modules)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    kind, message, context, registered = out.stdout.splitlines()
    assert kind == "ImportError" and registered == "False"
    if chained:
        assert (message, context) == ("numpy._core.multiarray failed to import",
                                      "ModuleNotFoundError")
    else:
        assert message.startswith("numpy.core.multiarray failed to import (")
        assert context == "NoneType"


def test_array_modules_import_without_size_warnings():
    # builtins.type has a non-zero item size; only a grown fixed part may warn.
    modules = ", ".join(f"quorbel.accel.{m}" for m in (
        "fragmentation", "memberof", "permute_rows", "sorted_distinct", "span_dedup",
        "window_match"))
    subprocess.run([sys.executable, "-W", "error", "-c", f"import {modules}"], check=True)
