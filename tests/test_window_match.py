"""quorbel.accel.window_match: matches of mass windows against an ascending list of masses."""

import itertools
import subprocess
import sys
import threading
import types

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quorbel.accel import window_match as module
from quorbel.accel.window_match import window_match

from reference import window_matches as reference

FLAGS = list(itertools.product([False, True], repeat=3))


def outputs_of(result, flags):
    """The returned outputs as a tuple, checking the return form for the flags."""
    requested = sum(flags)
    if requested == 1:
        assert isinstance(result, np.ndarray)
        return (result,)
    assert isinstance(result, tuple) and len(result) == requested
    return result


def check_against_reference(masses, ids, limits, flags, max_count=0):
    result = window_match(masses, ids, limits, *flags, max_count)
    records, unique, counts = reference(masses, ids, limits, max_count)
    expected = [value for flag, value in zip(flags, (records, unique, counts)) if flag]
    for got, want, name in zip(outputs_of(result, flags), expected,
                               [n for f, n in zip(flags, ("matches", "unique", "counts")) if f]):
        if name == "matches":
            assert got.dtype == module.result_dtype
            assert list(zip(got["mass_index"].tolist(), got["id"].tolist())) == want
        else:
            assert got.dtype == np.intp and got.ndim == 1
            assert got.tolist() == want


def windows(pairs_per_mass):
    """limits of shape (2, N, M) from N lists of M (lower, upper) pairs."""
    return np.array(pairs_per_mass, dtype=np.float64).transpose(2, 0, 1).copy()


MASSES = np.array([1.0, 2.0, 3.0])


@pytest.mark.parametrize("lower, upper, expected_ids", [
    (2.0, 3.0, [1]),
    (2.0, 3.5, [1, 2]),
    (2.0, 2.0, []),
    (0.5, 1.0, []),
    (0.0, 10.0, [0, 1, 2]),
    (3.0, 2.0, []),  # inverted
])
def test_worked_examples(lower, upper, expected_ids):
    matches = window_match(MASSES, None, windows([[(lower, upper)]]), True, False, False)
    assert matches["id"].tolist() == expected_ids
    assert matches["mass_index"].tolist() == [0] * len(expected_ids)


# Search mass 0: overlapping windows (2.0 twice); 1: an inverted window and a 3-match window;
# 2: no match; 3: a 2-match window, and a window that matches the 2.0 duplicates.
MIXED_MASSES = np.array([0.5, 1.0, 2.0, 2.0, 3.0, 4.5])
MIXED_LIMITS = windows([
    [(1.0, 2.5), (2.0, 3.5)],
    [(4.0, 1.0), (0.0, 2.5)],
    [(5.0, 6.0), (1.5, 1.9)],
    [(2.5, 4.6), (2.0, 2.0 + 1e-9)],
])


@pytest.mark.parametrize("flags", FLAGS)
@pytest.mark.parametrize("max_count", [0, 2, 3])
@pytest.mark.parametrize("ids", [None, np.array([70, 71, 72, 73, 74, 75, 76])],
                         ids=["no-ids", "ids"])
def test_flag_combinations_against_reference(flags, max_count, ids):
    check_against_reference(MIXED_MASSES, ids, MIXED_LIMITS, flags, max_count)


def test_all_flags_false_returns_the_empty_tuple():
    assert window_match(MIXED_MASSES, None, MIXED_LIMITS, False, False, None) == ()


def test_overlapping_windows_yield_a_record_each():
    matches, unique, counts = window_match(
        MASSES, None, windows([[(1.5, 2.5), (2.0, 3.0)]]), True, True, True)
    assert matches.tolist() == [(0, 1), (0, 1)]
    assert unique.tolist() == [0] and counts.tolist() == [2]


@pytest.mark.parametrize("max_count, expected_unique, expected_counts", [
    (-1, [0, 1], [3, 2]),
    (0, [0, 1], [3, 2]),
    (2, [1], [2]),        # the 3-match window goes; the search mass it alone matched goes too
    (3, [0, 1], [3, 2]),
])
def test_max_count_empties_crowded_windows(max_count, expected_unique, expected_counts):
    limits = windows([[(0.0, 3.5)], [(1.5, 3.5)]])
    unique, counts = window_match(MASSES, None, limits, False, True, True, max_count)
    assert unique.tolist() == expected_unique and counts.tolist() == expected_counts


def test_max_count_leaves_inputs_unchanged():
    masses, limits = MIXED_MASSES.copy(), MIXED_LIMITS.copy()
    window_match(masses, None, limits, True, True, True, 1)
    np.testing.assert_array_equal(masses, MIXED_MASSES)
    np.testing.assert_array_equal(limits, MIXED_LIMITS)


def test_counts_alone_stay_aligned_with_the_unrequested_unique():
    counts = window_match(MIXED_MASSES, None, MIXED_LIMITS, False, False, True)
    assert counts.tolist() == reference(MIXED_MASSES, None, MIXED_LIMITS)[2]


@pytest.mark.parametrize("masses, limits", [
    (MASSES, np.zeros((2, 0, 3))),                       # N = 0
    (MASSES, np.zeros((2, 4, 0))),                       # M = 0
    (np.zeros(0), windows([[(0.0, 10.0), (1.0, 2.0)]])),  # empty masses
    (MASSES, windows([[(5.0, 6.0)], [(1.1, 1.9)]])),      # nothing matches
], ids=["N=0", "M=0", "empty-masses", "no-match"])
@pytest.mark.parametrize("flags", [f for f in FLAGS if any(f)])
def test_empty_outputs(masses, limits, flags):
    for output, dtype in zip(outputs_of(window_match(masses, None, limits, *flags), flags),
                             [d for f, d in zip(flags, (module.result_dtype, np.intp, np.intp))
                              if f]):
        assert output.shape == (0,) and output.dtype == dtype


def test_a_third_plane_of_limits_is_ignored():
    limits = np.concatenate([windows([[(1.5, 3.5)]]), np.full((1, 1, 1), np.nan)])
    matches = window_match(MASSES, None, limits, True, False, False)
    assert matches["id"].tolist() == [1, 2]


def test_ids_replace_positions_and_may_be_strided_or_read_only():
    ids = np.arange(100, 112)[::-2]  # 111, 109, ..., strided backwards
    ids.flags.writeable = False
    matches = window_match(MASSES, ids, windows([[(1.5, 3.5)]]), True, False, False)
    assert matches.tolist() == [(0, 109), (0, 107)]


def test_strided_read_only_masses_bind():
    masses = np.array([1.0, 9.0, 2.0, 9.0, 3.0])[::2]
    masses.flags.writeable = False
    matches = window_match(masses, None, windows([[(1.5, 3.5)]]), True, False, False)
    assert matches["id"].tolist() == [1, 2]


def test_ids_shorter_than_masses_is_refused():
    limits = windows([[(1.5, 3.5)]])
    for flags in [(True, False, False), (False, True, True), (False, False, False)]:
        with pytest.raises(ValueError) as info:
            window_match(MASSES, np.arange(2), limits, *flags)
        assert str(info.value) == "ids has fewer elements than masses"
    # Longer ids are fine: only the first len(masses) entries can be matched.
    matches = window_match(MASSES, np.arange(10, 20), limits, True, False, False)
    assert matches["id"].tolist() == [11, 12]


def read_only(array):
    array = array.copy()
    array.flags.writeable = False
    return array


GOOD = dict(masses=MASSES, ids=None, limits=windows([[(1.5, 3.5)]]),
            return_matches=False, return_unique=False, return_counts=False)


@pytest.mark.parametrize("changes, error, message", [
    (dict(masses=MASSES.astype(np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'const float_t' but got 'float'"),
    (dict(masses=np.zeros((3, 1))), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (dict(limits=read_only(GOOD["limits"])), ValueError, "buffer source array is read-only"),
    (dict(limits=np.zeros((2, 3))), ValueError,
     "Buffer has wrong number of dimensions (expected 3, got 2)"),
    (dict(limits=np.zeros((2, 1, 1), np.float32)), ValueError,
     "Buffer dtype mismatch, expected 'float_t' but got 'float'"),
    (dict(ids=np.arange(3, dtype=np.int32)), ValueError,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'int'"),
    (dict(ids=np.arange(3, dtype=np.uint64)), ValueError,
     "Buffer dtype mismatch, expected 'const intp_t' but got 'unsigned long'"),
    (dict(ids=[0, 1, 2]), TypeError, "a bytes-like object is required, not 'list'"),
    (dict(max_count="3"), TypeError, "an integer is required"),
], ids=["masses-float32", "masses-2d", "limits-read-only", "limits-2d", "limits-float32",
        "ids-int32", "ids-uint64", "ids-list", "max_count-str"])
def test_binding_and_conversion_errors(changes, error, message):
    with pytest.raises(error) as info:
        window_match(**{**GOOD, **changes})
    assert str(info.value) == message


@pytest.mark.parametrize("changes, error", [
    (dict(masses=None), (TypeError, ValueError)),
    (dict(limits=None), (TypeError, ValueError)),
    (dict(limits=np.zeros((1, 2, 2))), IndexError),
])
def test_missing_inputs_fail_in_numpy(changes, error):
    with pytest.raises(error):
        window_match(**{**GOOD, **changes, "return_matches": True})


@pytest.mark.parametrize("args, kwargs, message", [
    ((MASSES, None, GOOD["limits"], True, True), {},
     "window_match() takes at least 6 positional arguments (5 given)"),
    ((MASSES, None, GOOD["limits"], True, True, True, 0, 1), {},
     "window_match() takes at most 7 positional arguments (8 given)"),
    ((MASSES, None, GOOD["limits"], True, True, True), {"masses": MASSES},
     "window_match() got multiple values for keyword argument 'masses'"),
    ((MASSES, None, GOOD["limits"], True, True, True), {"max_hits": 1},
     "window_match() got an unexpected keyword argument 'max_hits'"),
    ((), {"ids": None}, "window_match() takes at least 6 positional arguments (0 given)"),
])
def test_argument_count_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        window_match(*args, **kwargs)
    assert str(info.value) == message


def test_scalar_conversions():
    class Falsy:
        def __bool__(self):
            return False

    limits = windows([[(0.0, 3.5)]])
    # Flags by truth value, max_count truncated like int(): 2.9 -> 2 empties the 3-match window.
    assert window_match(MASSES, None, limits, Falsy(), [], 1, max_count=2.9).tolist() == []
    assert window_match(MASSES, None, limits, 0, [0], None, 3).tolist() == [0]

    class Broken:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        window_match(MASSES, None, limits, True, Broken(), True)


def test_module_attributes_and_result_dtype():
    public = [name for name in vars(module) if not name.startswith("__")]
    assert public == ["get_chunk_indices", "np", "result_dtype", "window_match"]
    assert module.np is np
    assert module.result_dtype == np.dtype([("mass_index", np.intp), ("id", np.intp)])
    assert module.result_dtype.itemsize == 16
    assert module.result_dtype.names == ("mass_index", "id")


def test_function_introspection():
    lines = window_match.__doc__.split("\n")
    assert lines[0] == ("window_match(const float_t[:] masses, ids, float_t[:, :, :] limits, "
                        "bool return_matches, bool return_unique, bool return_counts, "
                        "intp_t max_count=0)")
    assert lines[1:4] == ["", "Look up matching IDs for given masses.", ""]
    assert lines[6] == "            If given, the 'id' field in the result will refer to the IDs from"
    assert lines[-1] == ":return: As above, depending on parameters." and len(lines) == 28
    assert window_match.__defaults__ == (0,)
    assert window_match.__module__ == "quorbel.accel.window_match"
    code = window_match.__code__
    assert code.co_argcount == 7
    assert code.co_varnames == (
        "masses", "ids", "limits", "return_matches", "return_unique", "return_counts",
        "max_count", "have_ids", "matches", "too_many", "start_indices", "end_indices",
        "total_matches", "num_matching_masses", "last_matching_mass_index", "i", "imax", "j",
        "jmax", "count", "result", "unique_indices_view", "unique_counts_view",
        "unique_indices_ndarray", "unique_counts_ndarray", "result_mass_indices", "result_ids",
        "ids_view", "row", "index", "unique_entry", "results")


def test_errors_carry_the_traceback_entry():
    with pytest.raises(ValueError) as info:
        window_match(MASSES.astype(np.float32), None, GOOD["limits"], True, True, True)
    assert info.traceback[-1].name == "quorbel.accel.window_match.window_match"


def test_import_fails_without_get_chunk_indices():
    code = ("import quorbel.utils\n"
            "del quorbel.utils.get_chunk_indices\n"
            "try:\n"
            "    import quorbel.accel.window_match\n"
            "except ImportError as e:\n"
            "    print(type(e).__name__, e)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "ImportError cannot import name get_chunk_indices\n"


def test_result_dtype_and_np_are_read_at_call_time(monkeypatch):
    # A wider record: the fields are written through their own strides.
    wide = np.dtype([("score", np.float64), ("id", np.intp), ("mass_index", np.intp)])
    monkeypatch.setattr(module, "result_dtype", wide)
    matches = window_match(MIXED_MASSES, None, MIXED_LIMITS, True, False, False)
    records = reference(MIXED_MASSES, None, MIXED_LIMITS)[0]
    assert matches.dtype == wide
    assert list(zip(matches["mass_index"].tolist(), matches["id"].tolist())) == records

    monkeypatch.delattr(module, "np")
    with pytest.raises(NameError, match="name 'np' is not defined"):
        window_match(MASSES, None, GOOD["limits"], True, False, False)


def fake_numpy(**overrides):
    """A stand-in for the module's `np` that replaces some of NumPy's functions."""
    fake = types.SimpleNamespace(**{name: getattr(np, name) for name in dir(np)
                                    if not name.startswith("__")})
    vars(fake).update(overrides)
    return fake


@pytest.mark.parametrize("overrides, message", [
    (dict(searchsorted=lambda a, v: np.full(np.shape(v), -1, np.intp)),
     "searchsorted returned positions outside masses"),
    (dict(searchsorted=lambda a, v: np.stack([np.zeros(np.shape(v)[1:], np.intp),
                                              np.full(np.shape(v)[1:], 4, np.intp)])),
     "searchsorted returned positions outside masses"),
    (dict(searchsorted=lambda a, v: [np.zeros((1, 1), np.intp), np.zeros((1, 2), np.intp)]),
     "searchsorted returned lower and upper bounds of different shapes"),
    (dict(empty=lambda n, dtype: np.zeros(0, dtype)),
     "np.empty returned an array of the wrong length"),
], ids=["below", "beyond", "shapes", "short-empty"])
def test_a_replaced_np_cannot_make_the_loops_leave_their_arrays(monkeypatch, overrides, message):
    monkeypatch.setattr(module, "np", fake_numpy(**overrides))
    with pytest.raises(ValueError) as info:
        window_match(MASSES, np.arange(3), windows([[(1.5, 3.5)]]), True, True, True)
    assert str(info.value) == message


@pytest.mark.parametrize("upper", [3, 4, 99, 1], ids=["more-matches", "all-masses", "outside",
                                                     "fewer-matches"])
def test_bounds_changed_after_counting_change_nothing(monkeypatch, upper):
    # A replaced np that keeps what its searchsorted returned and changes it when np.empty is
    # called, after the matches were counted. The emitting pass read the changed bounds: it
    # wrote more records than the outputs hold (heap corruption), read ids outside `ids`, or
    # left records unwritten. Both passes now read the bounds as they were counted.
    masses, ids, limits = np.arange(4.0), np.arange(10, 14), windows([[(0.5, 1.5)]])
    expected = window_match(masses, ids, limits, True, True, True)
    kept = []

    def searchsorted(a, v):
        kept.append(np.searchsorted(a, v))
        return kept[-1]

    def empty(*args, **kwargs):
        kept[0][1] = upper
        return np.empty(*args, **kwargs)

    monkeypatch.setattr(module, "np", fake_numpy(searchsorted=searchsorted, empty=empty))
    got = window_match(masses, ids, limits, True, True, True)
    assert kept[0][1].tolist() == [[upper]]  # changed indeed
    for g, e in zip(got, expected):
        assert g.tolist() == e.tolist()


def test_concurrent_calls_agree():
    rng = np.random.default_rng(1)
    masses = np.sort(rng.uniform(0, 100, 20_000))
    centres = rng.uniform(0, 100, 2_000)[:, None] + np.array([0.0, 1.0, 2.0])
    limits = np.stack([centres - 0.05, centres + 0.05])
    expected = window_match(masses, None, limits, True, True, True)
    results = [None] * 4

    def work(k):
        results[k] = window_match(masses, None, limits, True, True, True)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result in results:
        for got, want in zip(result, expected):
            np.testing.assert_array_equal(got, want)


@st.composite
def lookups(draw):
    grid = st.integers(-2, 24).map(lambda k: k / 2)  # coarse values: ties and shared bounds
    masses = np.sort(np.array(draw(st.lists(grid, max_size=20)), dtype=np.float64))
    n, m = draw(st.integers(0, 5)), draw(st.integers(0, 3))
    limits = np.array(draw(st.lists(grid, min_size=2 * n * m, max_size=2 * n * m)),
                      dtype=np.float64).reshape(2, n, m)
    ids = draw(st.none() | st.just(np.arange(len(masses), dtype=np.intp) * 7 - 3))
    return masses, ids, limits


@settings(max_examples=150, deadline=None)
@given(lookups(), st.sampled_from(FLAGS[1:]), st.integers(-1, 4))
def test_matches_reference_on_random_lookups(lookup, flags, max_count):
    masses, ids, limits = lookup
    check_against_reference(masses, ids, limits, flags, max_count)


@pytest.mark.parametrize("length, chunk_size, starts, ends", [
    (10, 4, [0, 4, 8], [4, 8, 10]),
    (8, 4, [0, 4], [4, 8]),
    (3, 5, [0], [3]),
    (0, 3, [], []),
])
def test_get_chunk_indices_stand_in(length, chunk_size, starts, ends):
    from quorbel.utils import get_chunk_indices

    got_starts, got_ends = get_chunk_indices(length, chunk_size)
    assert got_starts.tolist() == starts and got_ends.tolist() == ends


# ---- the search: NumPy's own searchsorted, or the native search that gives the same ----

def limits_laid_out(limits, layout):
    """`limits` with the same values in C order, Fortran order, or as a misaligned field."""
    if layout == "fortran":
        return np.asfortranarray(limits)
    if layout == "packed":
        records = np.zeros(limits.shape, np.dtype([("tag", np.uint8), ("value", np.float64)]))
        records["value"] = limits
        return records["value"]
    return limits


def upper_positions(masses, keys, layout="contiguous"):
    """The positions window_match's search finds for `keys` as upper limits: with the lower
    limit -inf every window starts at 0, so the count of search mass k is its key's position."""
    keys = np.asarray(keys, dtype=np.float64)
    limits = np.stack([np.full(keys.shape, -np.inf), keys])[:, :, None]
    unique, counts = window_match(masses, None, limits_laid_out(limits, layout), False, True, True)
    positions = np.zeros(len(keys), np.intp)
    positions[unique] = counts
    return positions


def lower_positions(masses, keys, layout="contiguous"):
    """The same for `keys` as lower limits: with the upper limit NaN every window ends at the
    position of NaN (after the last non-NaN mass), so the count is that less the key's."""
    keys = np.asarray(keys, dtype=np.float64)
    non_nan = int(upper_positions(masses, [np.nan])[0])
    limits = np.stack([keys, np.full(keys.shape, np.nan)])[:, :, None]
    unique, counts = window_match(masses, None, limits_laid_out(limits, layout), False, True, True)
    positions = np.full(len(keys), non_nan, np.intp)
    positions[unique] -= counts
    return positions


def numpy_positions(masses, keys):
    return np.searchsorted(np.asarray(masses), np.asarray(keys, dtype=np.float64))


SPECIAL = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -5e-324, 1.7976931348623157e308,
           -1.7976931348623157e308, 1.0, 1.0 + 2**-52]


@st.composite
def searches(draw):
    """Masses ascending in NumPy's order (NaN last) and keys: ties, signed zeros, infinities,
    NaN, subnormals, extremes, clustered and spread values."""
    values = st.one_of(st.sampled_from(SPECIAL), st.floats(allow_nan=True),
                       st.integers(-40, 40).map(lambda k: k / 4))
    pool = draw(st.lists(values, min_size=1, max_size=8))
    masses = np.sort(np.array(draw(st.lists(st.one_of(values, st.sampled_from(pool)),
                                            max_size=300)), dtype=np.float64))
    keys = draw(st.lists(st.one_of(values, st.sampled_from(pool),
                                   st.sampled_from(masses.tolist() or [0.0])), max_size=60))
    return masses, np.array(keys, dtype=np.float64)


def laid_out(array, layout):
    """`array` in memory of the given layout, with the same values."""
    if layout == "strided":
        wide = np.zeros(2 * len(array))
        wide[::2] = array
        return wide[::2]
    if layout == "reversed":
        return array[::-1].copy()[::-1]
    if layout == "packed":  # misaligned: a column of a packed record array
        records = np.zeros(len(array), np.dtype([("tag", np.uint8), ("value", np.float64)]))
        records["value"] = array
        return records["value"]
    if layout == "offset":  # misaligned, but contiguous
        memory = bytearray(8 * len(array) + 1)
        shifted = np.frombuffer(memory, np.float64, len(array), offset=1)
        shifted[:] = array
        return shifted
    return array


@settings(max_examples=300, deadline=None)
@given(searches(), st.sampled_from(["contiguous", "strided", "reversed", "packed", "offset"]),
       st.sampled_from(["contiguous", "fortran", "packed"]))
def test_native_search_finds_numpys_positions(search, layout, limits_layout):
    masses, keys = search
    expected = numpy_positions(masses, keys)
    masses = laid_out(masses, layout)
    assert upper_positions(masses, keys, limits_layout).tolist() == expected.tolist()
    assert lower_positions(masses, keys, limits_layout).tolist() == expected.tolist()


@pytest.mark.parametrize("masses, keys", [
    ([], [0.0, np.nan, -np.inf]),
    ([0.0, -0.0, 0.0, -0.0], [-0.0, 0.0, -1e-300, 1e-300]),
    ([-np.inf, -np.inf, 1.0, np.inf, np.inf, np.nan, np.nan], [-np.inf, 1.0, np.inf, np.nan, 2.0]),
    ([np.nan] * 20, [np.nan, 0.0, np.inf]),
    ([2.5] * 100, [2.5, np.nextafter(2.5, 0), np.nextafter(2.5, 9)]),
    ([-1.7976931348623157e308, 1.7976931348623157e308], [0.0, np.inf, -np.inf]),
    ([5e-324, 1e-323, 1.5e-323], [0.0, 5e-324, 1e-323, 2e-323]),
    ([*np.arange(1000.0), 1e300], [0.5, 999.0, 999.5, 5e299, 1e300, 2e300]),  # one far outlier
])
def test_native_search_edge_cases(masses, keys):
    masses = np.array(masses, dtype=np.float64)
    expected = numpy_positions(masses, keys).tolist()
    assert upper_positions(masses, keys).tolist() == expected
    assert lower_positions(masses, keys).tolist() == expected


@pytest.mark.parametrize("limits_layout", ["contiguous", "fortran"])
@pytest.mark.parametrize("order", ["random", "sorted"])
def test_native_search_on_a_large_lookup(order, limits_layout):
    rng = np.random.default_rng(3)
    masses = np.sort(np.concatenate([rng.uniform(400, 6000, 200_000),
                                     rng.normal(1500, 3, 50_000)]))  # a dense cluster
    centres = rng.uniform(390, 6010, 30_000)
    if order == "sorted":
        centres.sort()
    centres = centres[:, None] + np.array([0.0, 1.00335, 2.00671])
    limits = limits_laid_out(np.stack([centres - 0.02, centres + 0.02]), limits_layout)
    bounds = np.searchsorted(masses, limits)
    result = window_match(masses, None, limits, True, True, True)
    expected = bench_like_expansion(bounds)
    for got, want in zip(result, expected):
        np.testing.assert_array_equal(got, want)


def bench_like_expansion(bounds):
    """matches, unique and counts from searchsorted bounds, in NumPy."""
    start, end = bounds[0], bounds[1]
    counts = np.maximum(end - start, 0)
    flat = counts.ravel()
    per_mass = counts.sum(axis=1)
    first_match = np.cumsum(flat) - flat
    positions = np.repeat(start.ravel() - first_match, flat) + np.arange(int(flat.sum()))
    results = np.empty(len(positions), module.result_dtype)
    results["mass_index"] = np.repeat(np.arange(len(per_mass)), per_mass)
    results["id"] = positions
    unique = np.flatnonzero(per_mass)
    return results, unique, per_mass[unique]


@pytest.mark.parametrize("width", [0.5, 2.0, 3.0, 6.0, 25.0], ids=lambda w: f"mean {w:g}")
@pytest.mark.parametrize("ids_kind", ["none", "contiguous", "strided"])
def test_records_of_windows_of_every_count(width, ids_kind):
    # Records are written a fixed number of groups of four at a time, the number chosen from
    # the mean count of a window: windows of counts from 0 to far above it, the last ones
    # reaching the last mass (and the last id) and the end of the records.
    rng = np.random.default_rng(int(width * 10))
    masses = np.arange(4000, dtype=np.float64)
    lower = rng.uniform(-5, 4000, (600, 3))
    upper = lower + rng.exponential(width, lower.shape) * rng.choice([1, 1, 1, 4], lower.shape)
    lower[-1], upper[-1] = [3990.0, 3999.5, 0.0], [4000.0, 4001.0, 4000.0]
    limits = np.stack([lower, upper])
    ids = {"none": None, "contiguous": rng.permutation(4000).astype(np.intp),
           "strided": rng.permutation(8000).astype(np.intp)[::2]}[ids_kind]
    expected = bench_like_expansion(np.searchsorted(masses, limits))
    if ids is not None:
        expected[0]["id"] = ids[expected[0]["id"]]
    for got, want in zip(window_match(masses, ids, limits, True, True, True), expected):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("masses", [
    [3.0, 1.0, 2.0],
    [1.0, np.nan, 2.0],
    [np.nan, 1.0],
    [1.0, 2.0, 3.0, 2.5, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0],
], ids=["shuffled", "nan-inside", "nan-first", "one-step-back"])
def test_masses_out_of_order_follow_numpys_search(masses):
    masses = np.array(masses)
    keys = np.array([0.0, 1.0, 1.5, 2.0, 2.75, 3.0, 8.5, np.nan, np.inf])
    limits = np.stack(np.meshgrid(keys, keys, indexing="ij"))  # every pair of keys
    result = window_match(masses, None, limits, True, True, True)
    for got, want in zip(result, bench_like_expansion(np.searchsorted(masses, limits))):
        np.testing.assert_array_equal(got, want)


def python_calls_during(fn, name):
    """Python-level functions called `name` that run while fn() runs."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == name:
            seen.append(frame.f_code.co_filename)

    sys.setprofile(profile)
    try:
        fn()
    finally:
        sys.setprofile(None)
    return seen


def test_ascending_masses_are_searched_without_numpys_search():
    limits = windows([[(1.5, 3.5)]])
    assert python_calls_during(lambda: window_match(MASSES, None, limits, True, True, True),
                               "searchsorted") == []
    unordered = np.array([3.0, 1.0, 2.0])
    assert python_calls_during(lambda: window_match(unordered, None, limits, True, True, True),
                               "searchsorted") != []


@pytest.mark.parametrize("where", ["module np", "numpy itself"])
def test_a_replaced_searchsorted_is_called(monkeypatch, where):
    calls = []

    def searchsorted(a, v):
        calls.append((np.asarray(a).copy(), np.asarray(v).copy()))
        return np.zeros(np.shape(v), np.intp) + [[[0]], [[2]]]  # every window: positions 0, 1

    if where == "module np":
        monkeypatch.setattr(module, "np", fake_numpy(searchsorted=searchsorted))
    else:
        monkeypatch.setattr(np, "searchsorted", searchsorted)
    limits = windows([[(1.5, 3.5)], [(0.0, 0.5)]])
    matches = window_match(MASSES, None, limits, True, False, False)
    assert len(calls) == 1
    np.testing.assert_array_equal(calls[0][0], MASSES)
    np.testing.assert_array_equal(calls[0][1], limits)
    assert matches.tolist() == [(0, 0), (0, 1), (1, 0), (1, 1)]


def test_few_limits_against_many_masses_get_the_same_windows():
    rng = np.random.default_rng(8)
    masses = np.sort(rng.uniform(0, 1000, 100_000))
    limits = windows([[(10.0, 10.5)], [(999.9, 2000.0)]])
    assert check_against_reference(masses[:5_000], None, limits, (True, True, True)) is None
    result = window_match(masses, None, limits, True, True, True)
    for got, want in zip(result, bench_like_expansion(np.searchsorted(masses, limits))):
        np.testing.assert_array_equal(got, want)
