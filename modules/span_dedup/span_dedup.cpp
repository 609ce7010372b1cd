// Distinct byte sequences among column ranges of the rows of a byte matrix. The engine's
// span_ranking puts equal sequences next to each other, its span_collate comparison tells
// where a new one begins, and each distinct sequence is copied into a zero-padded row.

#include "array.hpp"
#include "error.hpp"
#include "lock.hpp"
#include "module.hpp"
#include "numpy_api.hpp"
#include "view.hpp"

#include "byte_ranges.hpp"

#include <cstdint>
#include <cstring>

namespace {

using namespace qb;
using span_dedup::ByteRanges;
using span_dedup::ByteRangesContext;
using span_dedup::Bytes2D;
using span_dedup::Indices;

using Positions = ArrayView<elem::intp, 1, Layout::contiguous>;  // order, inverse
using Flags = ArrayView<elem::uint8, 1, Layout::contiguous>;
using Rows = ArrayView<elem::uint8, 2, Layout::contiguous>;

// np.empty(n, dtype=np.bool_), np.empty(n, dtype=np.intp), np.zeros((rows, columns),
// dtype=np.uint8): `np` may have been replaced, so what it returned is checked before use.
const ArraySpec diff_spec{.function = NumpyFunction::empty,
                          .dtype = numpy_dtype(NumpyType::bool_),
                          .extent_error = "np.empty result has length %zd, shorter than "
                                          "src_indices (%zd)",
                          .extent_check = ExtentCheck::at_least};
const ArraySpec inverse_spec{.function = NumpyFunction::empty,
                             .dtype = numpy_dtype(NumpyType::intp),
                             .extent_error = "np.empty result has length %zd, shorter than "
                                             "src_indices (%zd)",
                             .extent_check = ExtentCheck::at_least};
const ArraySpec unique_spec{.function = NumpyFunction::zeros,
                            .dtype = numpy_dtype(NumpyType::uint8),
                            .extent_error = "np.zeros result has shape (%zd, %zd), not (%zd, %zd)"};

// ---- the outside components, bound at import ----

const Name s_span_ranking{"span_ranking"};  // the module attribute, read at call time

constexpr char span_collate_module[] = "quorbel.accel.span_collate";
constexpr char span_collate_name[] = "span_collate";
constexpr char span_collate_signature[] = "int (void const *, void const *, void *)";

// 0 when the sequences whose numbers a and b point to are equal; cannot fail.
using Collate = int (*)(const void *a, const void *b, void *context);

Collate span_collate = nullptr;
PyObject *byte_ranges_context = nullptr;  // the context type, kept for the life of the process

// The comparison function from the module's __pyx_capi__ mapping, checked by capsule name.
Collate import_collate() {
    Ref module = import_module(span_collate_module);
    Ref capi = check(PyObject_GetAttrString(module, "__pyx_capi__"));
    Ref key = check(PyUnicode_FromString(span_collate_name));
    PyObject *entry = PyObject_GetItem(capi, key);
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw Raised{};
        PyErr_Clear();
        raise_format(PyExc_ImportError, "%.200s does not export expected C %.8s %.200s",
                     span_collate_module, "function", span_collate_name);
    }
    Ref capsule = Ref::steal(entry);
    // The capsule's name is the function's C signature. An entry that is not a capsule, or a
    // capsule without a name, is reported by its type name or as "no name".
    bool is_capsule = PyCapsule_CheckExact(entry);
    const char *name = is_capsule ? PyCapsule_GetName(entry) : nullptr;
    if (!name || std::strcmp(name, span_collate_signature) != 0) {
        const char *got = name ? name : is_capsule ? "no name" : Py_TYPE(entry)->tp_name;
        raise_format(PyExc_TypeError,
                     "C %.8s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     "function", span_collate_module, span_collate_name, span_collate_signature,
                     got);
    }
    return reinterpret_cast<Collate>(PyCapsule_GetPointer(entry, name));
}

void bind_outside_components() {
    Ref type = import_type(span_collate_module, "byte_ranges_context", sizeof(ByteRangesContext),
                           SizeCheck::warn_if_larger);
    Collate collate = import_collate();
    Py_XSETREF(byte_ranges_context, type.release());
    span_collate = collate;
}

// ---- kernels ----

// The sequences: ByteRanges (byte_ranges.hpp).
using Sequences = ByteRanges;

// The first of the `length` sequences that is not a column range of a row of src, else -1.
Py_ssize_t find_invalid_sequence(const Sequences &s, Py_ssize_t length) noexcept {
    for (Py_ssize_t k = 0; k < length; ++k)
        if (!s.in_bounds(s.src_indices(k), s.starts(k), s.ends(k))) return k;
    return -1;
}

// True when order[0 .. length) is a permutation of 0 .. length-1; `seen` is scratch.
bool is_permutation(const Positions &order, const Positions &seen,
                    Py_ssize_t length) noexcept {
    for (Py_ssize_t k = 0; k < length; ++k) seen(k) = -1;
    for (Py_ssize_t i = 0; i < length; ++i) {
        int64_t k = order(i);
        if (static_cast<uint64_t>(k) >= static_cast<uint64_t>(length) || seen(k) >= 0) return false;
        seen(k) = i;
    }
    return true;
}

// Asks for the memory of the sequences a few places ahead in `order` before the loops read
// it (through the comparison or the copy): first their indices, then, half way there, their
// bytes. The rows of src are scattered, and waiting for each one in turn would dominate.
// A prefetch never faults; only the entries of `order` need a check.
class Prefetch {
public:
    Prefetch(const Sequences &s, const Positions &order, Py_ssize_t length) noexcept
        : s_(s), order_(order), length_(length) {}

    // Always inlined: as a call of its own, GCC judges it free of effects and drops it.
    [[gnu::always_inline]] void operator()(Py_ssize_t i) const noexcept {
        if (i + ahead < length_) {
            int64_t k = order_(i + ahead);
            if (valid(k)) {
                __builtin_prefetch(&s_.src_indices(k));
                __builtin_prefetch(&s_.starts(k));
                __builtin_prefetch(&s_.ends(k));
            }
        }
        if (i + ahead / 2 < length_) {
            int64_t k = order_(i + ahead / 2);
            if (valid(k)) {
                // unsigned: the indices are not checked, and need not be for a prefetch
                uintptr_t at = reinterpret_cast<uintptr_t>(s_.src.data()) +
                               static_cast<uintptr_t>(s_.src_indices(k)) *
                                   static_cast<uintptr_t>(s_.src.stride(0)) +
                               static_cast<uintptr_t>(s_.starts(k)) *
                                   static_cast<uintptr_t>(s_.src.stride(1));
                __builtin_prefetch(reinterpret_cast<const void *>(at));
                __builtin_prefetch(reinterpret_cast<const void *>(at + 63));
            }
        }
    }

private:
    static constexpr Py_ssize_t ahead = 16;
    bool valid(int64_t k) const noexcept {
        return static_cast<uint64_t>(k) < static_cast<uint64_t>(length_);
    }
    const Sequences &s_;
    const Positions &order_;
    Py_ssize_t length_;
};

// Marks where a new sequence begins in `order` and gives every sequence its row; returns the
// number of distinct sequences, or -1 if an entry of `order` is no longer a sequence number.
// Each pair is checked right before the comparison sees it: writing `diff` and `inverse`
// could change `order` if a replaced `np` handed out arrays over the same memory.
Py_ssize_t compare_neighbours(const Sequences &s, const Positions &order, const Flags &diff,
                              const Positions &inverse, Py_ssize_t length, Collate collate,
                              void *ctx) noexcept {
    const uint64_t count = static_cast<uint64_t>(length);
    auto valid = [count](int64_t k) { return static_cast<uint64_t>(k) < count; };
    Prefetch prefetch(s, order, length);
    int64_t k = order(0);
    if (!valid(k)) return -1;
    diff(0) = 1;
    inverse(k) = 0;
    int64_t unique_index = 0;
    for (Py_ssize_t i = 1; i < length; ++i) {
        prefetch(i);
        k = order(i);
        if (!valid(k) || !valid(order(i - 1))) return -1;
        uint8_t d = collate(&order(i), &order(i - 1), ctx) != 0;
        diff(i) = d;
        unique_index += d;
        inverse(k) = unique_index;
    }
    return unique_index + 1;
}

// Copies every sequence, in ranking order, to the start of its row of `unique`. Python code
// has run since the inputs and the ranking were checked (the context type, np.empty and
// np.zeros through the reassignable `np`) and may have written to them, so every index is
// read once and checked before it is used; returns false if one is out of bounds.
template <bool unit_stride>
bool copy_sequences(const Sequences &s, const Positions &order, const Flags &diff,
                    const Rows &unique, Py_ssize_t length) noexcept {
    const uint8_t *src = reinterpret_cast<const uint8_t *>(s.src.data());
    const Py_ssize_t row_stride = s.src.stride(0), column_stride = s.src.stride(1);
    uint8_t *out = reinterpret_cast<uint8_t *>(unique.data());
    const Py_ssize_t out_stride = unique.stride(0);
    const uint64_t out_rows = static_cast<uint64_t>(unique.extent(0));
    const uint64_t count = static_cast<uint64_t>(length);
    Prefetch prefetch(s, order, length);
    int64_t unique_index = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        prefetch(i);
        if (i > 0) unique_index += diff(i);
        int64_t k = order(i);
        if (static_cast<uint64_t>(k) >= count) return false;
        int64_t row = s.src_indices(k), start = s.starts(k), end = s.ends(k);
        if (!s.in_bounds(row, start, end) || static_cast<uint64_t>(unique_index) >= out_rows)
            return false;
        const uint8_t *from = src + row * row_stride + start * column_stride;
        uint8_t *to = out + unique_index * out_stride;
        if constexpr (unit_stride) {
            std::memcpy(to, from, static_cast<size_t>(end - start));
        } else {
            for (int64_t j = start; j < end; ++j, from += column_stride) *to++ = *from;
        }
    }
    return true;
}

// ---- module code ----

// A one-dimensional array with fewer than `length` entries fails: "<what> has length 1,
// shorter than src_indices (2)".
void require_length(const RawView &view, Py_ssize_t length, const char *what) {
    if (view.extent(0) < length)
        raise_format(PyExc_ValueError, "%s has length %zd, shorter than src_indices (%zd)", what,
                     view.extent(0), length);
}

void require_valid_sequences(const Sequences &s, Py_ssize_t length) {
    if (s.src.is_none())
        raise_format(PyExc_ValueError, "src is None but there are %zd sequences", length);
    require_length(s.starts, length, "starts");
    require_length(s.ends, length, "ends");
    Py_ssize_t k = find_invalid_sequence(s, length);
    if (k < 0) return;
    int64_t row = s.src_indices(k);
    if (static_cast<uint64_t>(row) >= static_cast<uint64_t>(s.rows()))
        raise_format(PyExc_ValueError, "src_indices[%zd] is %zd, outside the %zd rows of src", k,
                     static_cast<Py_ssize_t>(row), s.rows());
    raise_format(PyExc_ValueError,
                 "sequence %zd has column range %zd:%zd, outside 0 <= start <= end <= %zd", k,
                 static_cast<Py_ssize_t>(s.starts(k)), static_cast<Py_ssize_t>(s.ends(k)),
                 s.columns());
}

[[noreturn]] void raise_changed_during_call() {
    raise(PyExc_ValueError, "sequences or their ranking changed during the call");
}

// No sequences: no rows (as wide as src) and an empty index array.
Ref no_sequences(const Sequences &s) {
    auto unique = new_array<Rows>(unique_spec, 0, s.columns());
    auto inverse = new_array<Positions>(inverse_spec, 0);
    return check(PyTuple_Pack(2, unique.array.get(), inverse.array.get()));
}

Ref span_dedup(Bytes2D &&src, Indices &&src_indices, Indices &&starts, Indices &&ends) {
    const Sequences s{{}, std::move(src), std::move(src_indices), std::move(starts),
                      std::move(ends)};
    Py_ssize_t length = s.src_indices.size();
    if (length == 0) return no_sequences(s);
    require_valid_sequences(s, length);

    // The outside components see the bound arguments through new view objects.
    Ref views[] = {s.src.to_object(), s.src_indices.to_object(), s.starts.to_object(),
                   s.ends.to_object()};
    PyObject *args[] = {nullptr, views[0], views[1], views[2], views[3]};
    constexpr size_t nargs = 4 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    Ref ranking = global(s_span_ranking);
    Ref order = check(PyObject_Vectorcall(ranking, args + 1, nargs, nullptr));
    Ref ctx = check(PyObject_Vectorcall(byte_ranges_context, args + 1, nargs, nullptr));
    auto order_view = bind<Positions>(order);
    require_length(order_view, length, "span_ranking result");

    auto [diff_ndarray, diff_view] = new_array<Flags>(diff_spec, length);
    auto [inverse_ndarray, inverse_view] = new_array<Positions>(inverse_spec, length);

    if (!is_permutation(order_view, inverse_view, length))
        raise_format(PyExc_ValueError, "span_ranking result is not a permutation of range(%zd)",
                     length);
    Py_ssize_t num_unique = compare_neighbours(s, order_view, diff_view, inverse_view, length,
                                               span_collate, ctx.get());
    if (num_unique < 0) raise_changed_during_call();

    auto [unique_ndarray, unique_view] = new_array<Rows>(unique_spec, num_unique, s.columns());
    bool copied = false;
    without_lock([&] {
        copied = s.src.stride(1) == 1
                     ? copy_sequences<true>(s, order_view, diff_view, unique_view, length)
                     : copy_sequences<false>(s, order_view, diff_view, unique_view, length);
    });
    if (!copied) raise_changed_during_call();
    return check(PyTuple_Pack(2, unique_ndarray.get(), inverse_ndarray.get()));
}

void module_code() {
    import_numpy_as_np();
    set_attr("span_ranking", import_from("span_ranking", "span_ranking", 1));
}

constexpr Function functions[] = {{
    .name = "span_dedup",
    .params = {"src", "src_indices", "starts", "ends"},
    .doc = "Find unique sequences of bytes, given source ranges from a 2D byte array.\n"
           "\n"
           ":param src: Source array (uint8, ndim=2)\n"
           ":param src_indices: The row indices of 'src' from which to take each sequence.\n"
           ":param starts: Starting column indices of 'src' from which to take each sequence.\n"
           ":param ends: Ending column indices of 'src' from which to take each sequence.\n"
           "\n"
           ":return: Unique sequences, and indices into this array for each input sequence.",
    .impl = typed<span_dedup>,
    .locals = {"order", "order_view", "ctx", "length", "diff_ndarray", "diff_view",
               "inverse_ndarray", "inverse_view", "unique_index", "diff", "num_unique",
               "unique_ndarray", "unique_view", "i"},
}};

}  // namespace

QUORBEL_MODULE(span_dedup, {.prepare = bind_outside_components, .code = module_code,
                            .functions = functions})
