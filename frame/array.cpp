/*
 * Makes the NumPy arrays that array.hpp binds and checks. make_shaped takes NumPy's own empty or
 * zeros when it can resolve the dtype to a descriptor, builds the array through the C API and
 * counts it. Otherwise it makes the Python-level call, reading the function, shape and dtype in
 * Python's order. call_with_source always calls. check_made and check_extents then raise TypeError
 * or ValueError for a result of the wrong type or extents.
 */
#include "array.hpp"

#include "error.hpp"
#include "module.hpp"
#include "numpy_api.hpp"

namespace qb {

namespace {

const Keywords kw_dtype{"dtype"};

PyObject *function_name(NumpyFunction function) noexcept {
    switch (function) {
    case NumpyFunction::empty: return names::empty;
    case NumpyFunction::zeros: return names::zeros;
    case NumpyFunction::array: return names::array;
    case NumpyFunction::frombuffer: return names::frombuffer;
    }
    return nullptr;
}

PyObject *type_name(NumpyType type) noexcept {
    switch (type) {
    case NumpyType::intp: return names::intp;
    case NumpyType::uint8: return names::uint8;
    case NumpyType::bool_: return names::bool_;
    }
    return nullptr;
}

// The dtype instance of each of NumPy's scalar types as NumPy had it at exec, made at first use
// and kept for the life of the process.
PyObject *type_dtypes[3] = {};

// A failed dtype_of clears its error and leaves the slot null, so make_shaped gets no descriptor
// and takes the call; the lookup is tried again at the next use.
PyObject *original_type_dtype(NumpyType type, PyObject *original) noexcept {
    PyObject *&dtype = type_dtypes[static_cast<int>(type)];
    if (!dtype) {
        dtype = detail::dtype_of(original);
        if (!dtype) PyErr_Clear();
    }
    return dtype;
}

// function(first, dtype) as declared: dtype by keyword or by position, or no dtype at all.
Ref call_numpy_function(PyObject *function, PyObject *first, PyObject *dtype, DtypeArg how) {
    // With PY_VECTORCALL_ARGUMENTS_OFFSET the callee may overwrite args[0]. By keyword, nargs
    // stays 1 and dtype is the value for the one name in kwnames, since vectorcall puts keyword
    // values after the positional ones.
    PyObject *args[] = {nullptr, first, dtype};  // args[0]: free for the callee's use
    size_t nargs = 1;
    PyObject *kwnames = nullptr;
    if (dtype && how == DtypeArg::keyword) kwnames = kw_dtype;
    if (dtype && how == DtypeArg::positional) nargs = 2;
    return check(PyObject_Vectorcall(function, args + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames));
}

// The dtype argument, read as the Python-level call reads it: np.<type>, or a module-level
// name and its attribute. Null for none.
Ref read_dtype(const DtypeSource &source) {
    switch (source.from) {
    case DtypeSource::From::none: return Ref();
    case DtypeSource::From::numpy: return numpy_attr(type_name(source.type));
    case DtypeSource::From::module:
        return global_attr(*source.name, source.attr ? source.attr->get() : nullptr);
    }
    return Ref();
}

// A one-dimensional request passes a plain int, as in np.empty(5); otherwise a tuple such as (3,
// 4). PyTuple_SET_ITEM takes over each released reference.
Ref shape_object(int ndim, const Py_ssize_t *extents) {
    if (ndim == 1) return check(PyLong_FromSsize_t(extents[0]));
    Ref shape = check(PyTuple_New(ndim));
    for (int i = 0; i < ndim; ++i)
        PyTuple_SET_ITEM(shape.get(), i, check(PyLong_FromSsize_t(extents[i])).release());
    return shape;
}

}  // namespace

Ref numpy_attr(PyObject *name) { return attr(global(names::np), name); }

namespace detail {

uint64_t native_arrays = 0;

uint64_t native_arrays_made() noexcept { return native_arrays; }

Ref make_shaped(const ArraySpec &spec, int ndim, const Py_ssize_t *extents) {
    PyObject *name = function_name(spec.function);
    const bool shaping = spec.function == NumpyFunction::empty ||
                         spec.function == NumpyFunction::zeros;
    // array and frombuffer always get null here, as does a function original_numpy_attr does not
    // return, and take the Python-level lookups.
    PyObject *function = shaping ? original_numpy_attr(name) : nullptr;
    if (!function) {
        // In the order of Python's evaluation: the function, the shape, the dtype.
        Ref looked_up = numpy_attr(name);
        Ref shape = shape_object(ndim, extents);
        Ref dtype = read_dtype(spec.dtype);
        return call_numpy_function(looked_up, shape, dtype, spec.dtype_arg);
    }

    // NumPy's own function: the same reads in the same order, without the Python-level lookups.
    Ref dtype;
    PyObject *descr = nullptr;
    switch (spec.dtype.from) {
    case DtypeSource::From::none:
        // No dtype argument: the descriptor NumPy uses by default.
        descr = default_dtype();
        break;
    case DtypeSource::From::numpy: {
        PyObject *type = type_name(spec.dtype.type);
        // np.<type> still NumPy's own: the type object is the dtype argument and its cached
        // descriptor is used; otherwise the attribute is read and descr stays null.
        if (PyObject *original = original_numpy_attr(type)) {
            dtype = Ref::borrow(original);
            descr = original_type_dtype(spec.dtype.type, original);
        } else {
            dtype = numpy_attr(type);
        }
        break;
    }
    case DtypeSource::From::module:
        dtype = read_dtype(spec.dtype);
        // A module-level value serves as the descriptor only when it is a dtype instance itself.
        if (is_dtype(dtype)) descr = dtype;
        break;
    }
    // When new_numpy_array returns null, the call below reuses the dtype already read, so no read
    // is repeated. With no dtype, the dtype Ref stays null and the call passes no dtype argument.
    if (descr) {
        PyObject *made = new_numpy_array(ndim, extents, descr,
                                         spec.function == NumpyFunction::zeros);
        if (made) {
            ++native_arrays;
            return Ref::steal(made);
        }
    }
    Ref shape = shape_object(ndim, extents);
    return call_numpy_function(function, shape, dtype, spec.dtype_arg);
}

Ref numpy_function(const ArraySpec &spec) { return numpy_attr(function_name(spec.function)); }

Ref call_with_source(const ArraySpec &spec, PyObject *function, PyObject *source) {
    Ref dtype = read_dtype(spec.dtype);
    return call_numpy_function(function, source, dtype, spec.dtype_arg);
}

void check_made(const ArraySpec &spec, PyObject *array) {
    if (!spec.require_ndarray) return;
    // With no ndarray type known, the message names numpy.ndarray.
    PyTypeObject *ndarray = ndarray_type();
    if (ndarray && PyObject_TypeCheck(array, ndarray)) return;
    raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(array)->tp_name,
                 ndarray ? ndarray->tp_name : "numpy.ndarray");
}

void check_extents(const ArraySpec &spec, const RawView &view, int ndim,
                   const Py_ssize_t *extents) {
    bool fits = true;
    // Every dimension is tested before raising. For an asked extent of 5 and a found extent of 7,
    // at_least passes and exact fails.
    for (int i = 0; i < ndim; ++i) {
        Py_ssize_t found = view.extent(i);
        fits &= spec.extent_check == ExtentCheck::exact ? found == extents[i]
                                                        : found >= extents[i];
    }
    if (fits) return;
    const char *error = spec.extent_error ? spec.extent_error
                                          : "the array made has extent %zd, %zd expected";
    // The format gets the found extents first, then those asked for: one pair in 1-D, two of each
    // in 2-D.
    if (ndim == 1) raise_format(PyExc_ValueError, error, view.extent(0), extents[0]);
    raise_format(PyExc_ValueError, error, view.extent(0), view.extent(1), extents[0], extents[1]);
}

}  // namespace detail
}  // namespace qb
