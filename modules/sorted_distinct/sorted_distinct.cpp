// The distinct axis-0 elements of an array whose equal elements are adjacent (presorted, or in
// the order of a given permutation), compared byte for byte: numpy.unique(axis=0) without the
// sort, in two linear scans.

#include "array.hpp"
#include "byte_image.hpp"
#include "convert.hpp"
#include "lock.hpp"
#include "module.hpp"
#include "numpy_api.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

using namespace qb;

using IndexView = ArrayView<elem::intp, 1, Layout::contiguous>;

// np.<function>(size, np.<type>): `np` is read at call time and a caller may replace it, so
// the scans never write past what np.empty or np.zeros returned.
const ArraySpec diff_spec{.function = NumpyFunction::empty,
                          .dtype = numpy_dtype(NumpyType::bool_),
                          .dtype_arg = DtypeArg::positional,
                          .extent_error = "np.empty returned %zd entries for %zd"};
const ArraySpec index_spec{.function = NumpyFunction::empty,
                           .dtype = numpy_dtype(NumpyType::intp),
                           .dtype_arg = DtypeArg::positional,
                           .extent_error = "np.empty returned %zd entries for %zd"};
const ArraySpec counts_spec{.function = NumpyFunction::zeros,
                            .dtype = numpy_dtype(NumpyType::intp),
                            .dtype_arg = DtypeArg::positional,
                            .extent_error = "np.zeros returned %zd entries for %zd"};

// ---- kernels: no Python objects, run without the interpreter lock ----

// Byte equality of two elements, by a load of a size known at compile time where possible.
template <class Word>
struct WordEqual {
    static constexpr size_t size = sizeof(Word);
    bool operator()(const char *a, const char *b) const noexcept {
        Word x, y;
        std::memcpy(&x, a, sizeof x);
        std::memcpy(&y, b, sizeof y);
        return x == y;
    }
};

struct Equal16 {
    static constexpr size_t size = 16;
    bool operator()(const char *a, const char *b) const noexcept {
        uint64_t x[2], y[2];
        std::memcpy(x, a, sizeof x);
        std::memcpy(y, b, sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }
};

struct AnyEqual {
    size_t bytes;
    bool operator()(const char *a, const char *b) const noexcept {
        return std::memcmp(a, b, bytes) == 0;
    }
};

// Calls `scan` with the equality that fits the element size.
template <class Scan>
decltype(auto) with_equal(size_t itemsize, Scan &&scan) {
    switch (itemsize) {
    case 1: return scan(WordEqual<uint8_t>{});
    case 2: return scan(WordEqual<uint16_t>{});
    case 4: return scan(WordEqual<uint32_t>{});
    case 8: return scan(WordEqual<uint64_t>{});
    case 16: return scan(Equal16{});
    default: return scan(AnyEqual{itemsize});
    }
}

// Calls `scan` with `flag` as a compile-time constant.
template <class Scan>
decltype(auto) with_flag(bool flag, Scan &&scan) {
    if (flag) return scan(std::true_type{});
    return scan(std::false_type{});
}

// The positions of `array` in walking order: order[k], or k itself for a presorted array.
template <bool Ordered>
struct Walk {
    const int64_t *order;
    Py_ssize_t operator()(Py_ssize_t k) const noexcept {
        if constexpr (Ordered) return order[k];
        else return k;
    }
};

// True when order[0, n) holds each of 0 .. n-1 once. `seen` is n bytes of scratch.
bool is_permutation(const int64_t *order, Py_ssize_t n, uint8_t *seen) noexcept {
    std::memset(seen, 0, static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k) {
        auto value = static_cast<uint64_t>(order[k]);
        if (value >= static_cast<uint64_t>(n) || seen[value]) return false;
        seen[value] = 1;
    }
    return true;
}

// Address of element p: from the array's stride, or, for elements packed one after the other,
// from their size known at compile time.
struct Strided {
    const char *first;
    size_t stride;
    const char *operator()(Py_ssize_t p) const noexcept { return first + p * stride; }
};

template <size_t Size>
struct Packed {
    const char *first;
    const char *operator()(Py_ssize_t p) const noexcept { return first + p * Size; }
};

// First scan: diff[k] = 1 where the k-th element in walking order starts a new run;
// inverse[pos(k)] = number of its run. Returns the number of the last run. Needs n >= 1.
template <bool Inverse, class Pos, class At, class Equal>
Py_ssize_t mark_runs(Py_ssize_t n, Pos pos, At at, uint8_t *diff, int64_t *inverse,
                     Equal equal) noexcept {
    diff[0] = 1;
    if constexpr (Inverse) inverse[pos(0)] = 0;
    Py_ssize_t unique_index = 0;
    const char *previous = at(pos(0));
    for (Py_ssize_t k = 1; k < n; ++k) {
        Py_ssize_t p = pos(k);
        const char *current = at(p);
        uint8_t starts = !equal(previous, current);
        diff[k] = starts;
        unique_index += starts;
        if constexpr (Inverse) inverse[p] = unique_index;
        previous = current;
    }
    return unique_index;
}

// The first scan with its element access chosen once: a presorted array of packed elements of
// a fixed size walks by a compile-time step.
template <bool Inverse, class Pos, class Equal>
Py_ssize_t mark_runs(const ByteImage &image, Pos pos, uint8_t *diff, int64_t *inverse,
                     Equal equal) noexcept {
    if constexpr (std::is_same_v<Pos, Walk<false>> && requires { Equal::size; }) {
        if (image.stride == Equal::size)
            return mark_runs<Inverse>(image.length, pos, Packed<Equal::size>{image.first}, diff,
                                      inverse, equal);
    }
    return mark_runs<Inverse>(image.length, pos, Strided{image.first, image.stride}, diff,
                              inverse, equal);
}

// Second scan: indices[j] = position of the last element of run j, counts[j] = its length.
// Runs are found from their boundaries in diff, eight flags per load, so the work is one test
// per eight elements and a constant per run.
//
// Python code has run since the first scan (np.empty and np.zeros through the reassignable
// `np`, which may keep the diff array it returned and change it): runs beyond the `runs` that
// the outputs hold are not written, and the result says whether diff still marks exactly
// `runs` runs.
template <bool Counts, class Pos>
bool place_runs(Py_ssize_t n, Pos pos, const uint8_t *diff, int64_t *indices, int64_t *counts,
                Py_ssize_t runs) noexcept {
    Py_ssize_t j = 0;
    Py_ssize_t start = 0;
    bool beyond = false;
    auto close_run = [&](Py_ssize_t next_start) {
        if (j == runs) {
            beyond = true;
            return;
        }
        indices[j] = pos(next_start - 1);
        if constexpr (Counts) counts[j] = next_start - start;
        ++j;
        start = next_start;
    };
    Py_ssize_t k = 1;
    for (; k + 8 <= n; k += 8) {
        uint64_t flags;  // one byte per element, 0 or 1; the first is the lowest (little-endian)
        std::memcpy(&flags, diff + k, sizeof flags);
        for (; flags; flags &= flags - 1) close_run(k + (__builtin_ctzll(flags) >> 3));
    }
    for (; k < n; ++k)
        if (diff[k]) close_run(k);
    close_run(n);
    return !beyond && j == runs;
}

// ---- module code ----

// The flags are read where the result needs them, not before: a flag whose truth test fails
// fails the call at that point.
Ref sorted_distinct(PyObject *array, PyObject *return_index, PyObject *return_inverse,
                    PyObject *return_counts, PyObject *order, PyObject *presorted) {

    if (order == Py_None && !to_bool(presorted))
        raise(PyExc_ValueError, "Input must either be presorted, or an order must be provided");
    ByteImage image = byte_image_of(array, FrombufferDtype::positional);
    const Py_ssize_t length = image.length;

    auto [diff_ndarray, diff_view] = new_array<ByteView>(diff_spec, length);
    IndexView order_view;
    if (order != Py_None) {
        order_view = bind<IndexView>(order);
        if (order_view.size() < length)
            raise(PyExc_ValueError, "order is shorter than axis 0 of array");
    }
    const bool ordered = order != Py_None;
    const int64_t *walk_order = ordered ? order_view.elements() : nullptr;
    const bool inverse = to_bool(return_inverse);
    NewArray<IndexView> inverse_made;
    if (inverse) inverse_made = new_array<IndexView>(index_spec, length);
    auto &[inverse_ndarray, inverse_view] = inverse_made;

    Py_ssize_t unique_index = 0;
    bool valid = true;
    if (length > 0) {
        uint8_t *diff = diff_view.elements();
        int64_t *inverse_out = inverse_view.elements();
        without_lock([&] {
            if (ordered) valid = is_permutation(walk_order, length, diff);
            if (!valid) return;
            unique_index = with_flag(ordered, [&](auto ordered_) {
                Walk<ordered_> pos{walk_order};
                return with_flag(inverse, [&](auto inverse_) {
                    return with_equal(image.itemsize, [&](auto equal) {
                        return mark_runs<inverse_>(image, pos, diff, inverse_out, equal);
                    });
                });
            });
        });
    }
    if (!valid) raise(PyExc_ValueError, "order is not a permutation of 0..length-1");
    const Py_ssize_t num_unique = length > 0 ? unique_index + 1 : 0;

    auto [indices_ndarray, indices_view] = new_array<IndexView>(index_spec, num_unique);
    const bool counts = to_bool(return_counts);
    NewArray<IndexView> counts_made;
    if (counts) counts_made = new_array<IndexView>(counts_spec, num_unique);
    auto &[counts_ndarray, counts_view] = counts_made;

    bool placed = true;
    if (length > 0) {
        without_lock([&] {
            with_flag(ordered, [&](auto ordered_) {
                Walk<ordered_> pos{walk_order};
                with_flag(counts, [&](auto counts_) {
                    placed = place_runs<counts_>(length, pos, diff_view.elements(),
                                                 indices_view.elements(),
                                                 counts_view.elements(), num_unique);
                });
            });
        });
    }
    if (!placed) raise(PyExc_ValueError, "the run boundaries changed during the call");

    Ref unique = check(PyObject_GetItem(array, indices_ndarray));
    PyObject *items[4] = {unique};
    Py_ssize_t size = 1;
    if (to_bool(return_index)) items[size++] = indices_ndarray;
    if (inverse) items[size++] = inverse_ndarray;
    if (counts) items[size++] = counts_ndarray;
    Ref ret = check(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(ret.get(), i, Py_NewRef(items[i]));
    return ret;
}

constexpr Function functions[] = {{
    .name = "sorted_distinct",
    .params = {"array", {"return_index", false}, {"return_inverse", false},
               {"return_counts", false}, {"order", none}, {"presorted", false}},
    .doc = "Optimised equivalent to numpy.unique(axis=0), for pre-sorted input.\n"
           "\n"
           ":param array: (ndarray) Array to search for unique elements, ndim=1 or more. The "
           "elements\n"
           "                        of axis 0 must be either single values or C-contiguous "
           "arrays.\n"
           ":param order: (ndarray, np.intp, ndim=1) Sort order of 'array'. If this is given, "
           "then\n"
           "                                         'array' itself does not need to be sorted.\n"
           ":param presorted: (bool) Whether 'array' is already sorted.\n"
           "\n"
           "The return_index, return_inverse and return_counts parameters behave the same as for\n"
           "numpy.unique.",
    .impl = typed<sorted_distinct>,
    .locals = {"base", "data", "length", "stride", "itemsize", "order_view", "diff_ndarray",
               "diff_view", "inverse_view", "unique_index", "i", "j", "diff", "inverse_ndarray",
               "num_unique", "indices_ndarray", "indices_view", "counts_view", "counts_ndarray",
               "ret"},
}};

}  // namespace

QUORBEL_MODULE(sorted_distinct, {.code = import_numpy_as_np, .functions = functions})
