"""quorbel.accel.span_dedup, and the stand-ins for the engine modules it binds."""

import ctypes
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorbel.accel import span_collate, span_dedup as module
from quorbel.accel.span_dedup import span_dedup
from quorbel.accel.span_ranking import span_ranking

from reference import check_span_dedup


def args_of(rows, spans):
    """A byte matrix from equal-length byte strings, and (row, start, end) spans."""
    src = np.array([list(r) for r in rows], dtype=np.uint8).reshape(len(rows), -1)
    idx, starts, ends = (np.array(column, dtype=np.intp).reshape(-1) for column in zip(*spans))
    return src, idx, starts, ends


def check_result(args, result):
    check_span_dedup(*args, result)


@pytest.fixture
def ranking(monkeypatch):
    """Replaces the module's span_ranking by a given function, recording its calls."""
    calls = []

    def install(function=span_ranking):
        def recorded(*args):
            calls.append(args)
            return function(*args)
        monkeypatch.setattr(module, "span_ranking", recorded)
        return calls
    return install


CASES = {
    "one sequence": (["PEPTIDE"], [(0, 1, 4)]),
    "all equal": (["AAAA"], [(0, 0, 2)] * 5),
    "all different": (["ABCDEF"], [(0, 0, 1), (0, 1, 2), (0, 2, 4), (0, 0, 6), (0, 5, 6)]),
    "equal from other rows and columns": (["XPEPX", "PEPYY", "YYPEP"],
                                          [(0, 1, 4), (1, 0, 3), (2, 2, 5), (1, 0, 2), (0, 1, 3)]),
    "empty ranges": (["AB", "CD"], [(0, 0, 0), (1, 2, 2), (0, 0, 1), (1, 1, 1)]),
    "full width": (["ABC", "ABC"], [(0, 0, 3), (1, 0, 3)]),
}


@pytest.mark.parametrize("rows, spans", CASES.values(), ids=CASES.keys())
def test_distinct_rows_and_inverse(rows, spans):
    args = args_of([r.encode("latin-1") for r in rows], spans)
    check_result(args, span_dedup(*args))


def test_zeros_after_a_sequence_make_a_different_sequence():
    args = args_of([b"AB\0\0"], [(0, 0, 2), (0, 0, 3)])
    unique, inverse = span_dedup(*args)
    assert inverse[0] != inverse[1]
    assert unique.tolist() == [[65, 66, 0, 0]] * 2


def test_rows_follow_the_ranking(ranking):
    args = args_of([b"ABCD"], [(0, 0, 1), (0, 1, 2), (0, 2, 3), (0, 1, 2)])
    ranking(lambda *_: np.array([2, 1, 3, 0], dtype=np.intp))
    unique, inverse = span_dedup(*args)
    assert unique.tolist() == [[67, 0, 0, 0], [66, 0, 0, 0], [65, 0, 0, 0]]
    assert inverse.tolist() == [2, 1, 0, 1]


def test_only_neighbours_in_the_ranking_are_compared(ranking):
    # An order that does not group equal sequences gives them separate rows.
    args = args_of([b"ABA"], [(0, 0, 1), (0, 1, 2), (0, 2, 3)])
    ranking(lambda *_: np.arange(3, dtype=np.intp))
    unique, inverse = span_dedup(*args)
    assert unique.tolist() == [[65, 0, 0], [66, 0, 0], [65, 0, 0]]
    assert inverse.tolist() == [0, 1, 2]


def test_ranking_receives_new_read_only_views_of_the_arguments(ranking):
    args = args_of([b"ABAB"], [(0, 0, 2), (0, 2, 4)])

    def check_views(*views):
        for view, arg in zip(views, args, strict=True):
            assert view is not arg
            seen = np.asarray(view)
            assert seen.dtype == arg.dtype and seen.shape == arg.shape
            assert seen.strides == arg.strides and (seen == arg).all()
            assert not seen.flags.writeable
        return span_ranking(*views)

    calls = ranking(check_views)
    check_result(args, span_dedup(*args))
    assert len(calls) == 1


@pytest.mark.parametrize("layout", ["read-only", "index columns", "src columns every other byte",
                                    "src reversed columns", "src Fortran order"])
def test_input_layouts(layout):
    rng = np.random.default_rng(3)
    src = rng.integers(65, 68, (20, 12), dtype=np.uint8)
    spans = np.column_stack([rng.integers(0, 20, 40), rng.integers(0, 4, 40),
                             rng.integers(4, 9, 40)]).astype(np.intp)
    idx, starts, ends = spans[:, 0].copy(), spans[:, 1].copy(), spans[:, 2].copy()
    if layout == "read-only":
        for a in (src, idx, starts, ends):
            a.setflags(write=False)
    elif layout == "index columns":
        idx, starts, ends = spans[:, 0], spans[:, 1], spans[:, 2]
        assert idx.strides == (24,)
    elif layout == "src columns every other byte":
        src = np.repeat(src, 2, axis=1)[:, ::2]
    elif layout == "src reversed columns":
        src = src[:, ::-1]
    else:
        src = np.asfortranarray(src)
    args = (src, idx, starts, ends)
    check_result(args, span_dedup(*args))


@settings(max_examples=60, deadline=None)
@given(st.data())
def test_matches_the_reference(data):
    rows = data.draw(st.integers(1, 4))
    width = data.draw(st.integers(0, 6))
    src = np.array(data.draw(st.lists(st.integers(0, 2), min_size=rows * width,
                                      max_size=rows * width)), dtype=np.uint8).reshape(rows, width)
    spans = data.draw(st.lists(st.tuples(st.integers(0, rows - 1), st.integers(0, width),
                                         st.integers(0, width)), min_size=1, max_size=30))
    spans = [(r, min(a, b), max(a, b)) for r, a, b in spans]
    args = (src,) + tuple(np.array(c, dtype=np.intp) for c in zip(*spans))
    check_result(args, span_dedup(*args))


# ---- no sequences, and inputs that are not sequences of src ----

@pytest.mark.parametrize("src, idx, width", [
    (np.zeros((3, 5), np.uint8), np.zeros(0, np.intp), 5),
    (None, None, 0),
    (np.zeros((0, 7), np.uint8), np.zeros(0, np.intp), 7),
])
def test_no_sequences(ranking, src, idx, width):
    calls = ranking()
    unique, inverse = span_dedup(src, idx, None, None)
    assert unique.dtype == np.uint8 and unique.shape == (0, width)
    assert inverse.dtype == np.intp and inverse.shape == (0,)
    assert calls == []


SRC = np.frombuffer(b"ABCDEFGHIJKL", np.uint8).reshape(3, 4)
I2 = np.array([0, 1], np.intp)


@pytest.mark.parametrize("args, message", [
    ((None, I2, I2, I2), "src is None but there are 2 sequences"),
    ((SRC, I2, I2[:1], I2), "starts has length 1, shorter than src_indices (2)"),
    ((SRC, I2, I2, None), "ends has length 0, shorter than src_indices (2)"),
    ((SRC, np.array([0, 3]), I2, I2), "src_indices[1] is 3, outside the 3 rows of src"),
    ((SRC, np.array([-1, 0]), I2, I2), "src_indices[0] is -1, outside the 3 rows of src"),
    ((SRC, I2, np.array([0, -1]), I2),
     "sequence 1 has column range -1:1, outside 0 <= start <= end <= 4"),
    ((SRC, I2, np.array([3, 0]), np.array([2, 0])),
     "sequence 0 has column range 3:2, outside 0 <= start <= end <= 4"),
    ((SRC, I2, I2, np.array([1, 5])),
     "sequence 1 has column range 1:5, outside 0 <= start <= end <= 4"),
])
def test_invalid_sequences_fail_before_the_ranking(ranking, args, message):
    calls = ranking()
    with pytest.raises(ValueError) as error:
        span_dedup(*args)
    assert str(error.value) == message
    assert calls == []
    assert traceback.extract_tb(error.value.__traceback__)[-1].name == \
        "quorbel.accel.span_dedup.span_dedup"


@pytest.mark.parametrize("order, message", [
    ([0, 0, 1], "span_ranking result is not a permutation of range(3)"),
    ([0, 1, 3], "span_ranking result is not a permutation of range(3)"),
    ([-1, 0, 1], "span_ranking result is not a permutation of range(3)"),
    ([0, 1], "span_ranking result has length 2, shorter than src_indices (3)"),
])
def test_ranking_must_be_a_permutation(ranking, order, message):
    ranking(lambda *_: np.array(order, dtype=np.intp))
    with pytest.raises(ValueError) as error:
        span_dedup(SRC, np.array([0, 1, 2]), np.zeros(3, np.intp), np.ones(3, np.intp))
    assert str(error.value) == message


def test_ranking_may_be_longer_than_the_sequences(ranking):
    ranking(lambda *_: np.array([1, 0, 99, -5], dtype=np.intp))
    unique, inverse = span_dedup(SRC, I2, I2, I2 + 1)
    assert unique[:, 0].tolist() == [70, 65] and inverse.tolist() == [1, 0]


@pytest.mark.parametrize("result, error, message", [
    (np.zeros(2, np.int32), ValueError, "Buffer dtype mismatch, expected 'intp_t' but got 'int'"),
    (np.zeros((1, 2), np.intp), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (np.arange(4, dtype=np.intp)[::2], ValueError, "ndarray is not C-contiguous"),
    ([1, 0], TypeError, "a bytes-like object is required, not 'list'"),
    (None, ValueError, "span_ranking result has length 0, shorter than src_indices (2)"),
])
def test_ranking_result_binds_as_writable_contiguous_intp(ranking, result, error, message):
    ranking(lambda *_: result)
    with pytest.raises(error) as raised:
        span_dedup(SRC, I2, I2, I2)
    assert str(raised.value) == message


def test_read_only_ranking_result_fails_with_numpy_message(ranking):
    order = np.arange(2, dtype=np.intp)
    order.setflags(write=False)
    ranking(lambda *_: order)
    with pytest.raises(ValueError, match="read-only"):
        span_dedup(SRC, I2, I2, I2)


def test_exceptions_from_the_ranking_propagate(ranking):
    problem = KeyError("from the ranking")

    def fail(*_):
        raise problem
    ranking(fail)
    with pytest.raises(KeyError) as error:
        span_dedup(SRC, I2, I2, I2)
    assert error.value is problem


class ReplacedNumpy:
    """A module attribute `np` replaced by the caller, with its own empty or zeros."""

    def __init__(self, empty=np.empty, zeros=np.zeros):
        self.intp, self.uint8, self.bool_ = np.intp, np.uint8, np.bool_
        self.empty, self.zeros = empty, zeros


def test_inputs_changed_during_the_call_are_caught(monkeypatch):
    src, idx, starts, ends = args_of([b"ABCD", b"ABCD"], [(0, 0, 2), (1, 0, 2), (1, 2, 4)])

    def zeros_then_widen(*args, **kwargs):
        ends[2] = 1 << 40  # from Python code that runs between the checks and the copy
        return np.zeros(*args, **kwargs)

    monkeypatch.setattr(module, "np", ReplacedNumpy(zeros=zeros_then_widen))
    with pytest.raises(ValueError) as error:
        span_dedup(src, idx, starts, ends)
    assert str(error.value) == "sequences or their ranking changed during the call"


@pytest.mark.parametrize("numpy, message", [
    (ReplacedNumpy(empty=lambda n, dtype: np.empty(n - 1, dtype)),
     "np.empty result has length 2, shorter than src_indices (3)"),
    (ReplacedNumpy(zeros=lambda shape, dtype: np.zeros((1, 1), dtype)),
     "np.zeros result has shape (1, 1), not (2, 4)"),
])
def test_arrays_from_a_replaced_np_are_checked(monkeypatch, numpy, message):
    monkeypatch.setattr(module, "np", numpy)
    with pytest.raises(ValueError) as error:
        span_dedup(SRC, np.array([0, 1, 0]), np.zeros(3, np.intp), np.ones(3, np.intp))
    assert str(error.value) == message


# ---- interface ----

def test_module_attributes_and_docstring():
    assert module.np is np
    assert module.span_ranking is span_ranking
    assert span_dedup.__module__ == "quorbel.accel.span_dedup"
    assert span_dedup.__doc__ == (
        "span_dedup(const uint8_t[:, :] src, const intp_t[:] src_indices, "
        "const intp_t[:] starts, const intp_t[:] ends)\n"
        "\n"
        "Find unique sequences of bytes, given source ranges from a 2D byte array.\n"
        "\n"
        ":param src: Source array (uint8, ndim=2)\n"
        ":param src_indices: The row indices of 'src' from which to take each sequence.\n"
        ":param starts: Starting column indices of 'src' from which to take each sequence.\n"
        ":param ends: Ending column indices of 'src' from which to take each sequence.\n"
        "\n"
        ":return: Unique sequences, and indices into this array for each input sequence.")


def test_keywords_and_argument_count():
    unique, inverse = span_dedup(ends=I2 + 1, starts=I2, src_indices=I2, src=SRC)
    assert unique[:, 0].tolist() == [65, 70]
    with pytest.raises(TypeError) as error:
        span_dedup(SRC, I2, I2)
    assert str(error.value) == "span_dedup() takes exactly 4 positional arguments (3 given)"


@pytest.mark.parametrize("args, message", [
    ((SRC.astype(np.int8), I2, I2, I2),
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'signed char'"),
    ((SRC, I2.astype(np.int32), I2, I2),
     "Buffer dtype mismatch, expected 'const intp_t' but got 'int'"),
    ((SRC, I2, I2, I2.astype(np.uint64)),
     "Buffer dtype mismatch, expected 'const intp_t' but got 'unsigned long'"),
    ((SRC[0], I2, I2, I2), "Buffer has wrong number of dimensions (expected 2, got 1)"),
])
def test_binding_messages(args, message):
    with pytest.raises(ValueError) as error:
        span_dedup(*args)
    assert str(error.value) == message


# ---- binding of the outside modules at import ----

def import_with(setup):
    """Imports span_dedup in a new interpreter after `setup`; returns (stdout, stderr)."""
    code = "import sys, types, warnings\n" + textwrap.dedent(setup) + textwrap.dedent("""
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                import quorbel.accel.span_dedup
            print("imported", *[f"{w.category.__name__}: {w.message}" for w in caught], sep="\\n")
        except BaseException as e:
            print(f"{type(e).__name__}: {e}")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


# A module in place of span_collate, holding what the real one holds until a case changes it.
FAKE_COLLATE = textwrap.dedent("""
    import quorbel.accel.span_collate as real
    fake = types.ModuleType("quorbel.accel.span_collate")
    fake.byte_ranges_context = real.byte_ranges_context
    fake.__pyx_capi__ = dict(real.__pyx_capi__)
    sys.modules["quorbel.accel.span_collate"] = fake
""")

EXPECTED_SIZE = span_collate.byte_ranges_context.__basicsize__
SIZE_MESSAGE = ("quorbel.accel.span_collate.byte_ranges_context size changed, may indicate "
                "binary incompatibility. Expected {} from C header, got {} from PyObject")
WRONG_SIGNATURE = ("TypeError: C function quorbel.accel.span_collate.span_collate has wrong "
                   "signature (expected int (void const *, void const *, void *), got {})")


def sized_type(size):
    slots = (size - object.__basicsize__) // 8
    return f"fake.byte_ranges_context = type('ctx', (), {{'__slots__': {tuple(f's{i}' for i in range(slots))}}})\n"


@pytest.mark.parametrize("setup, outcome", [
    ("sys.modules['quorbel.accel.span_collate'] = None",
     "ModuleNotFoundError: import of quorbel.accel.span_collate halted; None in sys.modules"),
    (FAKE_COLLATE + "fake.byte_ranges_context = 1",
     "TypeError: quorbel.accel.span_collate.byte_ranges_context is not a type object"),
    (FAKE_COLLATE + "del fake.byte_ranges_context",
     "AttributeError: module 'quorbel.accel.span_collate' has no attribute "
     "'byte_ranges_context'"),
    (FAKE_COLLATE + sized_type(EXPECTED_SIZE - 8),
     "ValueError: " + SIZE_MESSAGE.format(EXPECTED_SIZE, EXPECTED_SIZE - 8)),
    (FAKE_COLLATE + sized_type(EXPECTED_SIZE + 8),
     "imported\nRuntimeWarning: " + SIZE_MESSAGE.format(EXPECTED_SIZE, EXPECTED_SIZE + 8)),
    (FAKE_COLLATE + "del fake.__pyx_capi__",
     "AttributeError: module 'quorbel.accel.span_collate' has no attribute '__pyx_capi__'"),
    (FAKE_COLLATE + "fake.__pyx_capi__ = {}",
     "ImportError: quorbel.accel.span_collate does not export expected C function "
     "span_collate"),
    (FAKE_COLLATE + "import _datetime\n"
                    "fake.__pyx_capi__ = {'span_collate': _datetime.datetime_CAPI}",
     WRONG_SIGNATURE.format("datetime.datetime_CAPI")),
    (FAKE_COLLATE + "fake.__pyx_capi__ = {'span_collate': 42}", WRONG_SIGNATURE.format("int")),
    ("fake = types.ModuleType('quorbel.accel.span_ranking')\n"
     "sys.modules['quorbel.accel.span_ranking'] = fake",
     "ImportError: cannot import name span_ranking"),
    (FAKE_COLLATE, "imported"),
], ids=["no module", "not a type", "no type", "smaller type", "larger type", "no __pyx_capi__",
        "no entry", "wrong capsule name", "not a capsule", "no span_ranking", "all present"])
def test_import_binds_the_outside_modules(setup, outcome):
    assert import_with(setup) == outcome


def test_failed_import_can_be_retried():
    out = import_with("""
        sys.modules['quorbel.accel.span_collate'] = None
        try:
            import quorbel.accel.span_dedup
        except ImportError:
            pass
        del sys.modules['quorbel.accel.span_collate']
    """)
    assert out == "imported"


# ---- the stand-ins ----

def test_collate_capsule_is_named_by_its_signature():
    capsule = span_collate.__pyx_capi__["span_collate"]
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    assert get_name(capsule) == b"int (void const *, void const *, void *)"


@settings(max_examples=40, deadline=None)
@given(st.lists(st.sampled_from([b"", b"A", b"AB", b"BA", b"A\0", b"ABAB"]), min_size=1,
                max_size=40),
       st.booleans())
def test_span_ranking_groups_equal_sequences(words, strided):
    # each word at the end of its own row
    width = 4
    src = np.zeros((len(words), width), np.uint8)
    for k, w in enumerate(words):
        src[k, width - len(w):] = list(w)
    if strided:
        wide = np.zeros((len(words), 2 * width), np.uint8)
        wide[:, ::2] = src
        src = wide[:, ::2]
    starts = np.array([width - len(w) for w in words], np.intp)
    args = (src, np.arange(len(words), dtype=np.intp), starts, np.full(len(words), width, np.intp))
    order = span_ranking(*args)
    assert order.dtype == np.intp and order.flags.writeable and order.flags.c_contiguous
    assert sorted(order.tolist()) == list(range(len(words)))
    ranked = [words[k] for k in order]
    runs = [w for i, w in enumerate(ranked) if i == 0 or ranked[i - 1] != w]
    assert len(runs) == len(set(words))


@pytest.mark.parametrize("function", [span_ranking, span_collate.byte_ranges_context])
@pytest.mark.parametrize("args, message", [
    ((None, I2, I2, I2), "src is None but there are 2 sequences"),
    ((SRC, I2, I2[:1], I2), "starts has length 1, shorter than src_indices (2)"),
    ((SRC, np.array([0, 5]), I2, I2), "sequence 1 is not a column range of a row of src"),
    ((SRC, I2, I2, np.array([0, 9])), "sequence 1 is not a column range of a row of src"),
])
def test_stand_ins_check_their_input(function, args, message):
    with pytest.raises(ValueError) as error:
        function(*args)
    assert str(error.value) == message
