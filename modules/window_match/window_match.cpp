// Mass-window lookup: for N search masses with M alternative windows each, the reference
// masses of an ascending list that fall inside each window (lower limit inclusive, upper limit
// exclusive). NumPy's searchsorted finds the window bounds; a counting pass sizes every output
// exactly and an emitting pass fills it, both without the interpreter lock.

#include "array.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "lock.hpp"
#include "module.hpp"
#include "numpy_api.hpp"
#include "view.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using namespace qb;

const Name s_searchsorted{"searchsorted"};
const Name s_empty{"empty"};
const Name s_dtype{"dtype"};
const Name s_intp{"intp"};
const Name s_result_dtype{"result_dtype"};
const Name s_mass_index{"mass_index"};
const Name s_id{"id"};
const Int c_0{0};
const Int c_1{1};

// The kernels never read `masses` and `limits` (NumPy's searchsorted does), and read `ids`
// byte-wise, so all three bind at any alignment: a column of a packed record array will do.
using Masses = ArrayView<elem::byte_wise<elem::float_t>, 1, Layout::strided, Access::readonly>;
using Limits = ArrayView<elem::byte_wise<elem::float_t>, 3>;
using WindowBounds = ArrayView<elem::intp, 2, Layout::contiguous>;  // start or end positions
using RecordField = ArrayView<elem::intp, 1>;                        // a field of `results`
using IndexArray = ArrayView<elem::intp, 1, Layout::contiguous>;
using Ids = ArrayView<elem::byte_wise<elem::intp>, 1, Layout::strided, Access::readonly>;

// ---- kernels: native integers and views only, run without the interpreter lock ----

// What the counting pass finds.
struct Tally {
    int64_t total_matches = 0;
    int64_t num_matching_masses = 0;
    int64_t lowest_position = 0;   // smallest and largest window bound seen (0 if none),
    int64_t highest_position = 0;  // so that the caller can check them against `masses`
    bool overflow = false;         // total_matches does not fit in 64 bits
};

// Counts the matches of every window and the search masses with at least one match.
Tally count_matches(const WindowBounds &start_indices, const WindowBounds &end_indices) noexcept {
    const Py_ssize_t imax = start_indices.extent(0), jmax = start_indices.extent(1);
    // Both bound arrays are C-contiguous and of one shape: window (i, j) is element i * jmax + j.
    const int64_t *starts = reinterpret_cast<const int64_t *>(start_indices.data());
    const int64_t *ends = reinterpret_cast<const int64_t *>(end_indices.data());
    int64_t lowest = 0, highest = 0, total = 0, num_matching_masses = 0;
    bool overflow = false;
    Py_ssize_t w = 0;
    for (Py_ssize_t i = 0; i < imax; ++i) {
        int64_t mass_total = 0;
        for (Py_ssize_t j = 0; j < jmax; ++j, ++w) {
            const int64_t start = starts[w], end = ends[w];
            lowest = std::min(lowest, std::min(start, end));
            highest = std::max(highest, std::max(start, end));
            // Unsigned: the bounds are checked only after the pass and must not overflow here.
            const uint64_t count = end > start ? uint64_t(end) - uint64_t(start) : 0;
            overflow |= __builtin_add_overflow(mass_total, count, &mass_total);
        }
        overflow |= __builtin_add_overflow(total, mass_total, &total);
        num_matching_masses += mass_total > 0;
    }
    return Tally{.total_matches = total,
                 .num_matching_masses = num_matching_masses,
                 .lowest_position = lowest,
                 .highest_position = highest,
                 .overflow = overflow};
}

// The outputs that a call asked for, bound as views; an output not asked for is unbound.
struct Outputs {
    RecordField result_mass_indices;
    RecordField result_ids;
    IndexArray unique_indices_view;
    IndexArray unique_counts_view;
};

// Writes one record per (window, reference position) in the order i, j, position, and one
// unique entry (index and count) per search mass with at least one match. `ids_view` is at
// least as long as `masses`. Python code has run since the counting pass (np.empty through the
// reassignable `np`, whose searchsorted may have kept the bounds it returned): each window is
// checked again against `masses` and against the room left in the outputs, and a change stops
// the pass with false before anything is written outside them (or when fewer matches are
// found than counted, which would leave records unwritten).
template <bool ReturnMatches, bool HaveIds>
bool emit_matches(const WindowBounds &start_indices, const WindowBounds &end_indices,
                  const Ids &ids_view, const Outputs &out, const Tally &tally,
                  Py_ssize_t mass_count) noexcept {
    const Py_ssize_t imax = start_indices.extent(0), jmax = start_indices.extent(1);
    const int64_t *starts = reinterpret_cast<const int64_t *>(start_indices.data());
    const int64_t *ends = reinterpret_cast<const int64_t *>(end_indices.data());
    const Py_ssize_t windows = imax * jmax;
    char *mass_index_at = out.result_mass_indices.data();
    char *id_at = out.result_ids.data();
    const Py_ssize_t mass_index_stride = out.result_mass_indices.stride(0);
    const Py_ssize_t id_stride = out.result_ids.stride(0);
    const char *ids = ids_view.data();
    const Py_ssize_t ids_stride = ids_view.stride(0);
    int64_t *unique_indices = reinterpret_cast<int64_t *>(out.unique_indices_view.data());
    int64_t *unique_counts = reinterpret_cast<int64_t *>(out.unique_counts_view.data());
    const bool per_mass = unique_indices || unique_counts;
    int64_t unique_entry = 0;
    int64_t room = tally.total_matches;  // records not yet written

    Py_ssize_t w = 0;
    for (Py_ssize_t i = 0; i < imax; ++i) {
        int64_t mass_total = 0;
        for (Py_ssize_t j = 0; j < jmax; ++j, ++w) {
            const int64_t start = starts[w], end = ends[w];
            if (start < 0 || start > mass_count || end < 0 || end > mass_count) return false;
            if constexpr (ReturnMatches && HaveIds) {
                // The ids of a window lie anywhere in `ids`: fetch them a few windows early
                // (a prefetch never faults, so an empty window's bound is harmless).
                constexpr Py_ssize_t lookahead = 8;
                if (w + lookahead < windows)
                    __builtin_prefetch(ids + starts[w + lookahead] * ids_stride);
            }
            if (end <= start) continue;
            mass_total += end - start;
            if constexpr (ReturnMatches) {
                if (end - start > room) return false;
                room -= end - start;
                for (int64_t index = start; index < end; ++index) {
                    *reinterpret_cast<int64_t *>(mass_index_at) = i;
                    if constexpr (HaveIds)
                        std::memcpy(id_at, ids + index * ids_stride, sizeof(int64_t));
                    else
                        *reinterpret_cast<int64_t *>(id_at) = index;
                    mass_index_at += mass_index_stride;
                    id_at += id_stride;
                }
            }
        }
        if (per_mass && mass_total > 0) {
            if (unique_entry == tally.num_matching_masses) return false;
            if (unique_indices) unique_indices[unique_entry] = i;
            if (unique_counts) unique_counts[unique_entry] = mass_total;
            ++unique_entry;
        }
    }
    // As many records and entries as counted, or some of the outputs were never written.
    return (!ReturnMatches || room == 0) &&
           (!per_mass || unique_entry == tally.num_matching_masses);
}

bool emit(bool return_matches, bool have_ids, const WindowBounds &start_indices,
          const WindowBounds &end_indices, const Ids &ids_view, const Outputs &out,
          const Tally &tally, Py_ssize_t mass_count) noexcept {
    if (!return_matches)
        return emit_matches<false, false>(start_indices, end_indices, ids_view, out, tally,
                                          mass_count);
    if (have_ids)
        return emit_matches<true, true>(start_indices, end_indices, ids_view, out, tally,
                                        mass_count);
    return emit_matches<true, false>(start_indices, end_indices, ids_view, out, tally,
                                     mass_count);
}

// ---- module code ----

// np.searchsorted(masses, limits): the first position in `masses` not below each limit.
Ref search(const Masses &masses, const Limits &limits) {
    Ref searchsorted = numpy_attr(s_searchsorted);
    Ref masses_object = masses.to_object();
    Ref limits_object = limits.to_object();
    return check(PyObject_CallFunctionObjArgs(searchsorted, masses_object.get(),
                                              limits_object.get(), nullptr));
}

// Empties every window with more than max_count matches:
//     too_many = (matches[1] - matches[0]) > max_count
//     matches[1][too_many] = matches[0][too_many]
void discard_crowded_windows(PyObject *matches, Py_ssize_t max_count) {
    Ref upper = check(PyObject_GetItem(matches, c_1));
    Ref lower = check(PyObject_GetItem(matches, c_0));
    Ref difference = check(PyNumber_Subtract(upper, lower));
    Ref limit = check(PyLong_FromSsize_t(max_count));
    Ref too_many = check(PyObject_RichCompare(difference, limit, Py_GT));
    Ref kept = check(PyObject_GetItem(lower, too_many));
    check(PyObject_SetItem(upper, too_many, kept));
}

// The kernels trust the window bounds and the output sizes; NumPy guarantees both, but `np`
// is a module attribute that callers can replace, so a replacement that breaks them is
// refused here instead of letting the loops run outside the arrays.
void require_same_shape(const WindowBounds &start_indices, const WindowBounds &end_indices) {
    if (start_indices.extent(0) != end_indices.extent(0) ||
        start_indices.extent(1) != end_indices.extent(1))
        raise(PyExc_ValueError, "searchsorted returned lower and upper bounds of different shapes");
}

void require_within_masses(const Tally &tally, Py_ssize_t mass_count) {
    if (tally.lowest_position < 0 || tally.highest_position > mass_count)
        raise(PyExc_ValueError, "searchsorted returned positions outside masses");
    if (tally.overflow) raise(PyExc_OverflowError, "too many matches to count");
}

void require_length(const RawView &view, int64_t length) {
    if (view.extent(0) != length)
        raise(PyExc_ValueError, "np.empty returned an array of the wrong length");
}

Ref new_array(int64_t length, PyObject *dtype) {
    Ref n = check(PyLong_FromLongLong(length));
    return call_numpy(s_empty, {n.get()}, dtype);
}

Ref window_match(const Call &call) {
    PyObject *ids = call[1];
    Masses masses = bind<Masses>(call[0]);
    Limits limits = bind<Limits>(call[2]);
    const bool return_matches = to_bool(call[3]);
    const bool return_unique = to_bool(call[4]);
    const bool return_counts = to_bool(call[5]);
    const Py_ssize_t max_count = to_intp(call[6]);
    const bool have_ids = ids != Py_None;

    Ref matches = search(masses, limits);
    if (max_count > 0) discard_crowded_windows(matches, max_count);
    WindowBounds start_indices = bind<WindowBounds>(check(PyObject_GetItem(matches, c_0)));
    WindowBounds end_indices = bind<WindowBounds>(check(PyObject_GetItem(matches, c_1)));
    require_same_shape(start_indices, end_indices);

    Tally tally;
    if (return_matches || return_unique || return_counts) {
        without_lock([&] { tally = count_matches(start_indices, end_indices); });
        require_within_masses(tally, masses.extent(0));
    }

    Outputs out;
    Ref results, unique_indices_ndarray, unique_counts_ndarray;
    if (return_matches) results = new_array(tally.total_matches, global(s_result_dtype));
    if (return_unique) {
        unique_indices_ndarray = new_array(tally.num_matching_masses, numpy_attr(s_intp));
        out.unique_indices_view = bind<IndexArray>(unique_indices_ndarray);
        require_length(out.unique_indices_view, tally.num_matching_masses);
    }
    if (return_counts) {
        unique_counts_ndarray = new_array(tally.num_matching_masses, numpy_attr(s_intp));
        out.unique_counts_view = bind<IndexArray>(unique_counts_ndarray);
        require_length(out.unique_counts_view, tally.num_matching_masses);
    }
    if (return_matches) {
        out.result_mass_indices = bind<RecordField>(check(PyObject_GetItem(results, s_mass_index)));
        out.result_ids = bind<RecordField>(check(PyObject_GetItem(results, s_id)));
        require_length(out.result_mass_indices, tally.total_matches);
        require_length(out.result_ids, tally.total_matches);
    }

    Ids ids_view;
    if (have_ids) {
        ids_view = bind<Ids>(ids);
        // Every match reads ids_view[index] with index < len(masses).
        if (ids_view.size() < masses.size())
            raise(PyExc_ValueError, "ids has fewer elements than masses");
    }

    bool emitted = true;
    if (return_matches || return_unique || return_counts)
        without_lock([&] {
            emitted = emit(return_matches, have_ids, start_indices, end_indices, ids_view, out,
                           tally, masses.extent(0));
        });
    if (!emitted)
        raise(PyExc_ValueError, "the window bounds from searchsorted changed during the call");

    PyObject *outputs[3];
    Py_ssize_t n = 0;
    if (return_matches) outputs[n++] = results;
    if (return_unique) outputs[n++] = unique_indices_ndarray;
    if (return_counts) outputs[n++] = unique_counts_ndarray;
    if (n == 1) return Ref::borrow(outputs[0]);
    Ref result = check(PyTuple_New(n));
    for (Py_ssize_t k = 0; k < n; ++k) PyTuple_SET_ITEM(result.get(), k, Py_NewRef(outputs[k]));
    return result;
}

constexpr Param window_match_params[] = {
    {"masses"},         {"ids"},           {"limits"},
    {"return_matches"}, {"return_unique"}, {"return_counts"},
    {"max_count", Default::zero},
};

constexpr const char *window_match_locals[] = {
    "have_ids",      "matches",           "too_many",
    "start_indices", "end_indices",       "total_matches",
    "num_matching_masses",                "last_matching_mass_index",
    "i",             "imax",              "j",
    "jmax",          "count",             "result",
    "unique_indices_view",                "unique_counts_view",
    "unique_indices_ndarray",             "unique_counts_ndarray",
    "result_mass_indices",                "result_ids",
    "ids_view",      "row",               "index",
    "unique_entry",  "results",
};

const Function window_match_function{
    .name = "window_match",
    .params = window_match_params,
    .doc =
        "window_match(const float_t[:] masses, ids, float_t[:, :, :] limits, bool "
        "return_matches, bool return_unique, bool return_counts, intp_t max_count=0)\n"
        "\n"
        "Look up matching IDs for given masses.\n"
        "\n"
        ":param masses: Reference masses to search within, in ascending order.\n"
        ":param ids: Array of IDs for the molecules corresponding to the reference masses.\n"
        "            If given, the 'id' field in the result will refer to the IDs from\n"
        "            this array.\n"
        ":param limits: Array of lower and upper limits for each search mass. The shape\n"
        "               is (2, N, M), where N is the number of search masses and M is\n"
        "               the number of alternative values for each (e.g. delta masses).\n"
        "               The first dimension contains the lower and upper limits in that\n"
        "               order.\n"
        ":param return_matches: If True, returns a structured array with 'mass_index' and\n"
        "                      'id' fields, The 'mass_index' field will contain the indices\n"
        "                      from the N dimension of 'limits' for each match.\n"
        "                      If the 'ids' array is provided, the 'id' field will contain\n"
        "                      the IDs of the molecules corresponding to the reference mass\n"
        "                      for each match. Otherwise, the 'id' field will simply contain\n"
        "                      the matching indices of the reference masses.\n"
        ":param return_unique: If True, also return an array with the unique indices of\n"
        "                      the search masses that matched.\n"
        ":param return_counts: If True, also return an array with the number of matches\n"
        "                      for each unique index of the search masses that matched.\n"
        ":param max_count: If > 0, mass ranges matching more than max_count reference masses\n"
        "                  are treated as not matching anything (e.g. fragment masses shared "
        "by\n"
        "                  a large fraction of all peptides that carry no information).\n"
        ":return: As above, depending on parameters.",
    .impl = window_match,
    .file = __FILE__,
    .line = __LINE__,
    .locals = window_match_locals,
};

// result_dtype = np.dtype([("mass_index", np.intp), ("id", np.intp)])
Ref make_result_dtype() {
    Ref intp = numpy_attr(s_intp);
    Ref fields = check(Py_BuildValue("[(OO)(OO)]", s_mass_index.get(), intp.get(), s_id.get(),
                                     intp.get()));
    return check(PyObject_CallOneArg(numpy_attr(s_dtype), fields));
}

void module_code() {
    set_attr("get_chunk_indices", import_from("quorbel.utils", "get_chunk_indices"));
    import_numpy_as_np();
    set_attr("result_dtype", make_result_dtype());
    add_function(window_match_function);
}

const ModuleSpec spec{
    .name = "window_match",
    .full_name = "quorbel.accel.window_match",
    .doc = nullptr,
    .file = __FILE__,
    .numpy = NumpyApi::at_exec,
    .body = module_code,
};

}  // namespace

QUORBEL_MODULE(window_match, spec)
