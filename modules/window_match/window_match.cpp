// Mass-window lookup: for N search masses with M alternative windows each, the reference
// masses of an ascending list that fall inside each window (lower limit inclusive, upper limit
// exclusive). The window bounds are what np.searchsorted(masses, limits) returns: found by the
// native search of mass_search.hpp while `np` and its searchsorted are NumPy's own and the
// masses ascending, else by calling it. A counting pass sizes every output exactly and an
// emitting pass fills it (matches.hpp), both (like the native search) without the interpreter
// lock.

#include "array.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "lock.hpp"
#include "module.hpp"
#include "numpy_api.hpp"
#include "scratch.hpp"
#include "view.hpp"

#include "mass_search.hpp"
#include "matches.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>

namespace {

using namespace qb;
using namespace window_match;

const Name s_result_dtype{"result_dtype"}, s_mass_index{"mass_index"}, s_id{"id"};
const Int c_0{0}, c_1{1};

// np.searchsorted(masses, limits): the first position in `masses` not below each limit.
Ref search(const Masses &masses, const Limits &limits) {
    Ref searchsorted = numpy_attr(names::searchsorted);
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

// np.empty(total_matches, dtype=result_dtype) and np.empty(num_matching_masses, dtype=np.intp)
const ArraySpec results_spec{.function = NumpyFunction::empty,
                             .dtype = module_dtype(s_result_dtype),
                             .extent_error = "np.empty returned an array of the wrong length"};
const ArraySpec unique_spec{.function = NumpyFunction::empty,
                            .dtype = numpy_dtype(NumpyType::intp),
                            .extent_error = "np.empty returned an array of the wrong length"};

// The native search applies when it gives exactly what np.searchsorted(masses, limits) would:
// `np` and np.searchsorted are NumPy's own, and `limits` has the two planes that the bounds
// are taken from (NumPy's IndexError otherwise). NumPy would see the same values: it is handed
// the bound views, whatever object exported them. The native search also checks the order of
// every mass, so it is taken only when the limits are not too few to pay for that pass: a
// handful of keys against millions of masses is NumPy's binary search's job.
bool native_search_applies(const Masses &masses, const Limits &limits) {
    if (masses.is_none() || limits.is_none() || limits.extent(0) < 2) return false;
    const Py_ssize_t mass_count = masses.extent(0);
    const Py_ssize_t keys = 2 * limits.extent(1) * limits.extent(2);
    if (mass_count > MassIndex::max_masses || (mass_count - 4096) / 64 > keys) return false;
    return numpy_function_is_original(names::searchsorted);
}

Ref window_match(const Masses &masses, PyObject *ids, const Limits &limits, bool return_matches,
                 bool return_unique, bool return_counts, Index max_count) {
    const bool have_ids = ids != Py_None;
    const bool any_output = return_matches || return_unique || return_counts;

    Tally tally;
    Bounds bounds;
    Ref matches;  // the bounds as NumPy's search returned them
    std::optional<NativeBounds> native;
    ZeroedArray<int64_t> counted;  // a copy of those bounds, the ones both passes read
    bool searched = false;
    if (native_search_applies(masses, limits)) {
        const Py_ssize_t imax = limits.extent(1), jmax = limits.extent(2);
        const Py_ssize_t n = masses.extent(0), stride = masses.stride(0);
        try {
            native.emplace(imax, jmax, n);
        } catch (const std::bad_alloc &) {
            // NumPy's search then tries with the memory there is.
        }
        if (native) {
            MassIndex index(n, native->index_table);
            const KeyPlane lower{limits.data(), imax, jmax, limits.stride(1), limits.stride(2)};
            const Py_ssize_t upper = limits.stride(0);  // bytes from a lower to its upper limit
            without_lock([&] {
                searched = stride == 8
                    ? search_windows(index, Doubles<true>{masses.data(), 8, n}, lower, upper,
                                     max_count, *native, tally)
                    : search_windows(index, Doubles<false>{masses.data(), stride, n}, lower,
                                     upper, max_count, *native, tally);
            });
            bounds = native->bounds();
        }
    }
    if (!searched) {
        native.reset();
        matches = search(masses, limits);
        if (max_count > 0) discard_crowded_windows(matches, max_count);
        auto start_indices = bind<WindowBounds>(check(PyObject_GetItem(matches, c_0)));
        auto end_indices = bind<WindowBounds>(check(PyObject_GetItem(matches, c_1)));
        require_same_shape(start_indices, end_indices);
        // Python code runs between the two passes (np.empty through the reassignable `np`,
        // whose searchsorted may keep the array it returned and change it there, or from
        // another thread during the emitting pass): both passes read a copy of the bounds in
        // memory of the call's own, so that the emitting pass writes exactly what was counted.
        const Py_ssize_t imax = start_indices.extent(0), jmax = start_indices.extent(1);
        const size_t windows = static_cast<size_t>(imax * jmax);
        counted = ZeroedArray<int64_t>(2 * windows, Clear::no);
        bounds = {counted.get(), counted.get() + windows, imax, jmax};
        without_lock([&] {
            if (windows > 0) {
                std::memcpy(counted.get(), start_indices.data(), windows * sizeof(int64_t));
                std::memcpy(counted.get() + windows, end_indices.data(), windows * sizeof(int64_t));
            }
            if (any_output) tally = count_matches(bounds);
        });
    }
    if (any_output) require_within_masses(tally, masses.extent(0));

    Outputs out;
    Ref results, unique_indices_ndarray, unique_counts_ndarray;
    if (return_matches) results = new_array_object(results_spec, tally.total_matches);
    if (return_unique) {
        auto made = new_array<IndexArray>(unique_spec, tally.num_matching_masses);
        unique_indices_ndarray = std::move(made.array);
        out.unique_indices_view = std::move(made.view);
    }
    if (return_counts) {
        auto made = new_array<IndexArray>(unique_spec, tally.num_matching_masses);
        unique_counts_ndarray = std::move(made.array);
        out.unique_counts_view = std::move(made.view);
    }
    if (return_matches) {
        out.result_mass_indices = bind<RecordField>(check(PyObject_GetItem(results, s_mass_index)));
        out.result_ids = bind<RecordField>(check(PyObject_GetItem(results, s_id)));
        require_extent(results_spec, out.result_mass_indices, tally.total_matches);
        require_extent(results_spec, out.result_ids, tally.total_matches);
    }

    Ids ids_view;
    if (have_ids) {
        ids_view = bind<Ids>(ids);
        // Every match reads ids_view[index] with index < len(masses).
        if (ids_view.size() < masses.size())
            raise(PyExc_ValueError, "ids has fewer elements than masses");
    }

    if (any_output)
        without_lock([&] {
            emit(return_matches, have_ids, bounds, ids_view, out, tally.total_matches);
        });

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

// result_dtype = np.dtype([("mass_index", np.intp), ("id", np.intp)])
Ref make_result_dtype() {
    Ref intp = numpy_attr(names::intp);
    Ref fields = check(Py_BuildValue("[(OO)(OO)]", s_mass_index.get(), intp.get(), s_id.get(),
                                     intp.get()));
    return check(PyObject_CallOneArg(numpy_attr(names::dtype), fields));
}

void module_code() {
    set_attr("get_chunk_indices", import_from("quorbel.utils", "get_chunk_indices"));
    import_numpy_as_np();
    set_attr("result_dtype", make_result_dtype());
}

constexpr Function functions[] = {{
    .name = "window_match",
    .params = {"masses", "ids", "limits", "return_matches", "return_unique", "return_counts",
               {"max_count", 0}},
    .doc =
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
    .impl = typed<window_match>,
    .locals = {"have_ids", "matches", "too_many", "start_indices", "end_indices",
               "total_matches", "num_matching_masses", "last_matching_mass_index", "i", "imax",
               "j", "jmax", "count", "result", "unique_indices_view", "unique_counts_view",
               "unique_indices_ndarray", "unique_counts_ndarray", "result_mass_indices",
               "result_ids", "ids_view", "row", "index", "unique_entry", "results"},
}};

}  // namespace

QUORBEL_MODULE(window_match, {.code = module_code, .functions = functions})
