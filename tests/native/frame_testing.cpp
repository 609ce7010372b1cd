// quorbel.accel._frame_testing: a private module that exposes frame features no shipped
// module uses yet, so that the tests can reach them. Not part of the public interface.

#include "array.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "lock.hpp"
#include "module.hpp"
#include "numpy_api.hpp"
#include "format.hpp"
#include "view.hpp"

#include "../../modules/fragmentation/records.hpp"

#include <ios>
#include <new>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

namespace {

using namespace qb;

// Returns its bound arguments as a tuple.
Ref echo(PyObject *a, PyObject *b, PyObject *c, PyObject *d) {
    return check(PyTuple_Pack(4, a, b, c, d));
}

Ref pair(PyObject *x, PyObject *y) { return check(PyTuple_Pack(2, x, y)); }

// Does nothing: what remains is the frame's own cost of a call (benchmarks/bench_frame.py).
void nothing(PyObject *, PyObject *) {}

// Scalar conversion: by the kind of the parameter, or by the conversion functions themselves
// for the kinds that no parameter has.
Ref as_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref as_int(int32_t value) { return check(PyLong_FromLong(value)); }
Ref as_int64(int64_t value) { return check(PyLong_FromLongLong(value)); }
Ref as_intp(Index value) { return check(PyLong_FromSsize_t(value)); }
Ref as_size_t(PyObject *value) { return check(PyLong_FromSize_t(to_size_t(value))); }
Ref as_uint32(PyObject *value) { return check(PyLong_FromUnsignedLong(to_uint32(value))); }
Ref as_uint64(PyObject *value) { return check(PyLong_FromUnsignedLongLong(to_uint64(value))); }
Ref as_double(double value) { return check(PyFloat_FromDouble(value)); }

[[noreturn]] void throw_native(std::string_view kind) {
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "bad_cast") throw std::bad_cast();
    if (kind == "bad_typeid") throw std::bad_typeid();
    if (kind == "domain_error") throw std::domain_error("domain");
    if (kind == "invalid_argument") throw std::invalid_argument("invalid");
    if (kind == "ios_failure") throw std::ios_base::failure("stream");
    if (kind == "out_of_range") throw std::out_of_range("range");
    if (kind == "overflow_error") throw std::overflow_error("overflow");
    if (kind == "range_error") throw std::range_error("range error");
    if (kind == "underflow_error") throw std::underflow_error("underflow");
    if (kind == "runtime_error") throw std::runtime_error("runtime");
    throw 42;
}

std::string_view kind_of(PyObject *o) {
    Py_ssize_t size;
    const char *text = PyUnicode_AsUTF8AndSize(o, &size);
    if (!text) throw Raised{};
    return {text, static_cast<size_t>(size)};
}

// The kind named by `o`; "pending:<kind>" sets a Python error first, which must survive the
// translation of the native exception.
std::string_view kind_with_pending_error(PyObject *o) {
    std::string_view kind = kind_of(o);
    if (kind.starts_with("pending:")) {
        PyErr_SetString(PyExc_KeyError, "already pending");
        kind.remove_prefix(8);
    }
    return kind;
}

// Throws the named native exception.
void raise_native(PyObject *kind) { throw_native(kind_with_pending_error(kind)); }

// The same, thrown inside a section that runs without the interpreter lock.
void raise_native_unlocked(PyObject *kind_name) {
    std::string_view kind = kind_with_pending_error(kind_name);
    without_lock([&] { throw_native(kind); });
}

// Reads a module-level name the way module code does at call time.
Ref lookup(PyObject *name) { return global(name); }

// numpy_function_is_original(name), for a name interned here as module code's names are.
Ref numpy_function_is_original_probe(PyObject *text) {
    if (!PyUnicode_CheckExact(text)) raise(PyExc_TypeError, "name must be a str");
    PyObject *name = Py_NewRef(text);
    PyUnicode_InternInPlace(&name);
    Ref interned = Ref::steal(name);
    return Ref::borrow(numpy_function_is_original(interned) ? Py_True : Py_False);
}

// ---- arrays made through the module's np ----

const Name s_probe_dtype{"probe_dtype"};

// make_array(function, shape, dtype, positional=False): the array new_array makes, and whether
// it was made natively. `function` is "empty" or "zeros"; `shape` an int or a pair; `dtype` one
// of None (no dtype argument), "intp", "uint8", "bool_" (np.<type>) or "module" (the module
// attribute probe_dtype).
Ref make_array(PyObject *function_name, PyObject *shape, PyObject *dtype_name, bool positional) {
    std::string_view function = kind_of(function_name);
    ArraySpec spec{.function = function == "zeros" ? NumpyFunction::zeros : NumpyFunction::empty};
    if (dtype_name != Py_None) {
        std::string_view dtype = kind_of(dtype_name);
        if (dtype == "intp") spec.dtype = numpy_dtype(NumpyType::intp);
        else if (dtype == "uint8") spec.dtype = numpy_dtype(NumpyType::uint8);
        else if (dtype == "bool_") spec.dtype = numpy_dtype(NumpyType::bool_);
        else if (dtype == "module") spec.dtype = module_dtype(s_probe_dtype);
        else raise(PyExc_KeyError, "no such dtype source");
    }
    spec.dtype_arg = positional ? DtypeArg::positional : DtypeArg::keyword;
    Py_ssize_t extents[2];
    int ndim = 1;
    if (PyTuple_Check(shape)) {
        ndim = static_cast<int>(PyTuple_GET_SIZE(shape));
        if (ndim != 2) raise(PyExc_ValueError, "shape must be an int or a pair");
        extents[0] = to_intp(PyTuple_GET_ITEM(shape, 0));
        extents[1] = to_intp(PyTuple_GET_ITEM(shape, 1));
    } else {
        extents[0] = to_intp(shape);
    }
    const uint64_t before = detail::native_arrays_made();
    Ref array = detail::make_shaped(spec, ndim, extents);
    PyObject *native = detail::native_arrays_made() != before ? Py_True : Py_False;
    return check(PyTuple_Pack(2, array.get(), native));
}

// ---- view binding ----

// A record holding a nested record, laid out as NumPy aligns it: tag at 0, inner.a at 8,
// inner.b at 16.
constexpr Field inner_fields[] = {{"a", &elem::int_::info, 0}, {"b", &elem::double_::info, 8}};
constexpr TypeInfo inner_record{"inner_t", 16, Group::record, inner_fields};
constexpr Field outer_fields[] = {{"tag", &elem::uint8::info, 0}, {"inner", &inner_record, 8}};
constexpr TypeInfo outer_record{"outer_t", 24, Group::record, outer_fields};

constexpr const TypeInfo *probe_types[] = {
    &elem::intp::info, &elem::uint8::info, &elem::float_t::info, &elem::double_::info,
    &elem::int64::info, &elem::npy_bool::info, &elem::char_::info, &elem::schar::info,
    &elem::short_::info, &elem::int_::info, &elem::long_::info, &elem::longlong::info,
    &elem::uchar::info, &elem::ushort::info, &elem::uint::info, &elem::ulong::info,
    &elem::ulonglong::info, &elem::float32::info, &fragmentation::cfragment::info,
    &fragmentation::cfragment_minimal::info, &outer_record,
};

// Declaration from (type name, ndim, contiguous, readonly) arguments.
ViewDecl probe_decl(PyObject *type, int ndim, bool contiguous, bool readonly) {
    std::string_view name = kind_of(type);
    for (const TypeInfo *t : probe_types) {
        if (name == t->name)
            return ViewDecl{t, ndim, contiguous ? Layout::contiguous : Layout::strided,
                            readonly ? Access::readonly : Access::writable};
    }
    raise(PyExc_KeyError, "no such element type");
}

// Binds `obj` and returns (shape, strides), or None for the None view.
Ref bind_view(PyObject *obj, PyObject *type, int32_t ndim, bool contiguous, bool readonly) {
    RawView v = RawView::bind(obj, probe_decl(type, ndim, contiguous, readonly));
    if (v.is_none()) return Ref::borrow(Py_None);
    Ref shape = check(PyTuple_New(v.ndim()));
    Ref strides = check(PyTuple_New(v.ndim()));
    for (int i = 0; i < v.ndim(); ++i) {
        PyTuple_SET_ITEM(shape.get(), i, check(PyLong_FromSsize_t(v.extent(i))).release());
        PyTuple_SET_ITEM(strides.get(), i, check(PyLong_FromSsize_t(v.stride(i))).release());
    }
    return check(PyTuple_Pack(2, shape.get(), strides.get()));
}

// Binds `obj` and hands the view back to Python as a view object.
Ref view_object(PyObject *obj, PyObject *type, int32_t ndim, bool contiguous, bool readonly) {
    return RawView::bind(obj, probe_decl(type, ndim, contiguous, readonly)).to_object();
}

// Matches a format string against a named element type; returns None or raises.
void match_format_probe(PyObject *format_text, PyObject *type, bool readonly) {
    ViewDecl decl = probe_decl(type, 1, false, readonly);
    const char *format = PyUnicode_AsUTF8(format_text);
    if (!format) throw Raised{};
    match_format(format, *decl.type, readonly);
}

constexpr Params value = {"value"}, kind = {"kind"}, name = {"name"};
constexpr Params bind_params = {"obj", "type", "ndim", "contiguous", "readonly"};

constexpr Function functions[] = {
    {.name = "echo",
     .params = {"a", {"b", none}, {"c", false}, {"d", 0}},
     .doc = "Returns the bound arguments.",
     .impl = typed<echo>},
    {.name = "pair", .params = {"x", "y"}, .impl = typed<pair>},
    {.name = "nothing", .params = {"x", "y"}, .doc = "Returns None.", .impl = typed<nothing>},
    {.name = "as_bool", .params = value, .doc = no_docstring, .impl = typed<as_bool>},
    {.name = "as_int", .params = value, .doc = no_docstring, .impl = typed<as_int>},
    {.name = "as_int64", .params = value, .doc = no_docstring, .impl = typed<as_int64>},
    {.name = "as_intp", .params = value, .doc = no_docstring, .impl = typed<as_intp>},
    {.name = "as_size_t", .params = value, .doc = no_docstring, .impl = typed<as_size_t>},
    {.name = "as_uint32", .params = value, .doc = no_docstring, .impl = typed<as_uint32>},
    {.name = "as_uint64", .params = value, .doc = no_docstring, .impl = typed<as_uint64>},
    {.name = "as_double", .params = value, .doc = no_docstring, .impl = typed<as_double>},
    {.name = "raise_native", .params = kind, .doc = no_docstring, .impl = typed<raise_native>},
    {.name = "raise_native_unlocked",
     .params = kind,
     .doc = no_docstring,
     .impl = typed<raise_native_unlocked>},
    {.name = "lookup", .params = name, .doc = no_docstring, .impl = typed<lookup>},
    {.name = "bind_view", .params = bind_params, .doc = no_docstring, .impl = typed<bind_view>},
    {.name = "view_object",
     .params = bind_params,
     .doc = no_docstring,
     .impl = typed<view_object>},
    {.name = "match_format",
     .params = {"format", "type", "readonly"},
     .doc = no_docstring,
     .impl = typed<match_format_probe>},
    {.name = "numpy_function_is_original",
     .params = name,
     .doc = no_docstring,
     .impl = typed<numpy_function_is_original_probe>},
    {.name = "make_array",
     .params = {"function", "shape", {"dtype", none}, {"positional", false}},
     .doc = no_docstring,
     .impl = typed<make_array>},
};

}  // namespace

QUORBEL_MODULE(_frame_testing, {
    .doc = "Private: exposes frame features to the test suite. Not a public interface.",
    .code = import_numpy_as_np,
    .functions = functions,
})
