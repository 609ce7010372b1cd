// The NumPy arrays that module code makes, results and scratch alike: created through the
// module attribute `np`, bound straight away as a typed view and checked.
//
//     const ArraySpec diff_spec{.function = NumpyFunction::empty,
//                               .dtype = numpy_dtype(NumpyType::bool_),
//                               .dtype_arg = DtypeArg::positional,
//                               .extent_error = "np.empty returned %zd entries for %zd"};
//     auto [diff_ndarray, diff_view] = new_array<ByteView>(diff_spec, length);
//
// new_array makes np.<function>(shape, dtype) as the Python-level call would: `np`, then
// np.<function>, then the dtype are read at call time, and the dtype is passed by keyword or by
// position as declared. The array is bound as the view (the binding messages apply to whatever
// a replaced `np` returned) and its extents are compared with those asked for.
//
// Native path: while `np` and np.empty (np.zeros) are still NumPy's own and the dtype is a dtype
// instance of plain memory (np.intp and the like are while they too are NumPy's own), the array
// is made with NumPy's C API instead. It is what the call returns: the same dtype object, shape,
// strides and flags, memory from NumPy's current handler, no base. Anything else takes the call.
#pragma once

#include "names.hpp"
#include "ref.hpp"
#include "view.hpp"

#include <cstdint>
#include <type_traits>
#include <utility>

namespace qb {

// The NumPy function that makes the array.
enum class NumpyFunction : unsigned char { empty, zeros, array, frombuffer };

// NumPy's scalar types that module code passes as a dtype (np.intp, ...).
enum class NumpyType : unsigned char { intp, uint8, bool_ };

// Where the dtype argument comes from; it is read at call time, after np.<function>.
struct DtypeSource {
    enum class From : unsigned char { none, numpy, module };
    From from = From::none;       // none: no dtype argument (np.empty(n) makes float64)
    NumpyType type = NumpyType::intp;  // numpy: np.<type>
    const Name *name = nullptr;   // module: the module-level name,
    const Name *attr = nullptr;   //         and its attribute (or the name's object itself)
};

constexpr DtypeSource numpy_dtype(NumpyType type) {
    return {DtypeSource::From::numpy, type, nullptr, nullptr};
}
constexpr DtypeSource module_dtype(const Name &name, const Name *attr = nullptr) {
    return {DtypeSource::From::module, NumpyType::intp, &name, attr};
}

enum class DtypeArg : unsigned char { keyword, positional };  // dtype=... or second argument

// A shaped array must have exactly the extents asked for, or at least them.
enum class ExtentCheck : unsigned char { exact, at_least };

// How module code makes one of its arrays; declared once, at namespace scope.
struct ArraySpec {
    NumpyFunction function;
    DtypeSource dtype = {};
    DtypeArg dtype_arg = DtypeArg::keyword;
    // Shaped arrays: the ValueError when the extents differ, a format given the extents found,
    // then those asked for (%zd each).
    const char *extent_error = nullptr;
    ExtentCheck extent_check = ExtentCheck::exact;
    // TypeError "Cannot convert X to numpy.ndarray" for anything else, before binding.
    bool require_ndarray = false;
};

// An array made by module code and its view.
template <class View>
struct NewArray {
    Ref array;
    View view;
};

namespace detail {
// The array as new_array makes it, before binding (the probe module of the tests uses it).
Ref make_shaped(const ArraySpec &spec, int ndim, const Py_ssize_t *extents);
// How many arrays this module has made natively (for the tests).
uint64_t native_arrays_made() noexcept;
Ref numpy_function(const ArraySpec &spec);
Ref call_with_source(const ArraySpec &spec, PyObject *function, PyObject *source);
void check_made(const ArraySpec &spec, PyObject *array);
void check_extents(const ArraySpec &spec, const RawView &view, int ndim,
                   const Py_ssize_t *extents);
}  // namespace detail

// np.<function>(length, dtype), a one-dimensional array.
template <class View>
NewArray<View> new_array(const ArraySpec &spec, Py_ssize_t length) {
    static_assert(View::decl.ndim == 1);
    NewArray<View> made;  // returned in place: a view is not moved
    made.array = detail::make_shaped(spec, 1, &length);
    detail::check_made(spec, made.array);
    RawView::bind(made.view, made.array, View::decl);
    detail::check_extents(spec, made.view, 1, &length);
    return made;
}

// np.<function>((rows, columns), dtype), a two-dimensional array.
template <class View>
NewArray<View> new_array(const ArraySpec &spec, Py_ssize_t rows, Py_ssize_t columns) {
    static_assert(View::decl.ndim == 2);
    const Py_ssize_t extents[2] = {rows, columns};
    NewArray<View> made;
    made.array = detail::make_shaped(spec, 2, extents);
    detail::check_made(spec, made.array);
    RawView::bind(made.view, made.array, View::decl);
    detail::check_extents(spec, made.view, 2, extents);
    return made;
}

// np.<function>(length, dtype) made as new_array makes it, for module code that binds parts of
// it (the fields of a record array) rather than the array itself; it checks their extents with
// require_extent.
inline Ref new_array_object(const ArraySpec &spec, Py_ssize_t length) {
    Ref array = detail::make_shaped(spec, 1, &length);
    detail::check_made(spec, array);
    return array;
}

// The extent check of new_array, for a view of a part of an array made by new_array_object.
inline void require_extent(const ArraySpec &spec, const RawView &view, Py_ssize_t length) {
    detail::check_extents(spec, view, 1, &length);
}

// np.<function>(source, dtype) for np.array and np.frombuffer, always the Python-level call.
// `source` is the object, or a function that makes it (a Ref), called where Python evaluates
// the argument: after np.<function> and before the dtype.
template <class View, class Source>
NewArray<View> array_from(const ArraySpec &spec, Source &&source) {
    Ref function = detail::numpy_function(spec);
    NewArray<View> made;
    if constexpr (std::is_invocable_v<Source>) {
        Ref object = source();
        made.array = detail::call_with_source(spec, function, object);
    } else {
        made.array = detail::call_with_source(spec, function, source);
    }
    detail::check_made(spec, made.array);
    RawView::bind(made.view, made.array, View::decl);
    return made;
}

// np.<name>, with `np` read from the module at call time.
Ref numpy_attr(PyObject *name);

}  // namespace qb
