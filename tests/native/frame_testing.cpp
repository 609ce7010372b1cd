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
Ref echo(const Call &call) {
    return check(PyTuple_Pack(4, call[0], call[1], call[2], call[3]));
}

constexpr Param echo_params[] = {
    {"a"}, {"b", Default::none}, {"c", Default::false_}, {"d", Default::zero}};

Ref pair(const Call &call) { return check(PyTuple_Pack(2, call[0], call[1])); }

constexpr Param pair_params[] = {{"x"}, {"y"}};

// Does nothing: what remains is the frame's own cost of a call (benchmarks/bench_frame.py).
Ref nothing(const Call &) { return Ref::borrow(Py_None); }


Ref as_bool(const Call &c) { return Ref::borrow(to_bool(c[0]) ? Py_True : Py_False); }
Ref as_int(const Call &c) { return check(PyLong_FromLong(to_int(c[0]))); }
Ref as_int64(const Call &c) { return check(PyLong_FromLongLong(to_int64(c[0]))); }
Ref as_intp(const Call &c) { return check(PyLong_FromSsize_t(to_intp(c[0]))); }
Ref as_size_t(const Call &c) { return check(PyLong_FromSize_t(to_size_t(c[0]))); }
Ref as_uint32(const Call &c) { return check(PyLong_FromUnsignedLong(to_uint32(c[0]))); }
Ref as_uint64(const Call &c) { return check(PyLong_FromUnsignedLongLong(to_uint64(c[0]))); }
Ref as_double(const Call &c) { return check(PyFloat_FromDouble(to_double(c[0]))); }

constexpr Param value_param[] = {{"value"}};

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
Ref raise_native(const Call &c) { throw_native(kind_with_pending_error(c[0])); }

// The same, thrown inside a section that runs without the interpreter lock.
Ref raise_native_unlocked(const Call &c) {
    std::string_view kind = kind_with_pending_error(c[0]);
    without_lock([&] { throw_native(kind); });
    return Ref::borrow(Py_None);
}

constexpr Param kind_param[] = {{"kind"}};

// Reads a module-level name the way module code does at call time.
Ref lookup(const Call &c) { return global(c[0]); }

constexpr Param name_param[] = {{"name"}};

// numpy_function_is_original(name), for a name interned here as module code's names are.
Ref numpy_function_is_original_probe(const Call &c) {
    if (!PyUnicode_CheckExact(c[0])) raise(PyExc_TypeError, "name must be a str");
    PyObject *name = Py_NewRef(c[0]);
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
Ref make_array(const Call &c) {
    std::string_view function = kind_of(c[0]);
    ArraySpec spec{.function = function == "zeros" ? NumpyFunction::zeros : NumpyFunction::empty};
    if (c[2] != Py_None) {
        std::string_view dtype = kind_of(c[2]);
        if (dtype == "intp") spec.dtype = numpy_dtype(NumpyType::intp);
        else if (dtype == "uint8") spec.dtype = numpy_dtype(NumpyType::uint8);
        else if (dtype == "bool_") spec.dtype = numpy_dtype(NumpyType::bool_);
        else if (dtype == "module") spec.dtype = module_dtype(s_probe_dtype);
        else raise(PyExc_KeyError, "no such dtype source");
    }
    spec.dtype_arg = to_bool(c[3]) ? DtypeArg::positional : DtypeArg::keyword;
    Py_ssize_t extents[2];
    int ndim = 1;
    if (PyTuple_Check(c[1])) {
        ndim = static_cast<int>(PyTuple_GET_SIZE(c[1]));
        if (ndim != 2) raise(PyExc_ValueError, "shape must be an int or a pair");
        extents[0] = to_intp(PyTuple_GET_ITEM(c[1], 0));
        extents[1] = to_intp(PyTuple_GET_ITEM(c[1], 1));
    } else {
        extents[0] = to_intp(c[1]);
    }
    const uint64_t before = detail::native_arrays_made();
    Ref array = detail::make_shaped(spec, ndim, extents);
    PyObject *native = detail::native_arrays_made() != before ? Py_True : Py_False;
    return check(PyTuple_Pack(2, array.get(), native));
}

constexpr Param make_array_params[] = {
    {"function"}, {"shape"}, {"dtype", Default::none}, {"positional", Default::false_}};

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
ViewDecl probe_decl(const Call &c) {
    std::string_view name = kind_of(c[1]);
    for (const TypeInfo *t : probe_types) {
        if (name == t->name)
            return ViewDecl{t, to_int(c[2]),
                            to_bool(c[3]) ? Layout::contiguous : Layout::strided,
                            to_bool(c[4]) ? Access::readonly : Access::writable};
    }
    raise(PyExc_KeyError, "no such element type");
}

// Binds `obj` and returns (shape, strides), or None for the None view.
Ref bind_view(const Call &c) {
    RawView v = RawView::bind(c[0], probe_decl(c));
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
Ref view_object(const Call &c) { return RawView::bind(c[0], probe_decl(c)).to_object(); }

// Matches a format string against a named element type; returns None or raises.
Ref match_format_probe(const Call &c) {
    PyObject *type_args[] = {nullptr, c[1], nullptr, Py_False, c[2]};
    Ref ndim = check(PyLong_FromLong(1));
    type_args[2] = ndim;
    ViewDecl decl = probe_decl(Call{nullptr, type_args, nullptr});
    const char *format = PyUnicode_AsUTF8(c[0]);
    if (!format) throw Raised{};
    match_format(format, *decl.type, decl.access == Access::readonly);
    return Ref::borrow(Py_None);
}

constexpr Param match_params[] = {{"format"}, {"type"}, {"readonly"}};

constexpr Param bind_params[] = {{"obj"}, {"type"}, {"ndim"}, {"contiguous"}, {"readonly"}};

#define PROBE(function_name, impl_, params_, doc_)                                       \
    const Function function_name##_function{.name = #function_name, .params = params_,   \
                                            .doc = doc_, .impl = impl_, .file = __FILE__, \
                                            .line = __LINE__}

PROBE(echo, echo, echo_params, "echo(a, b=None, c=False, d=0)\n\nReturns the bound arguments.");
PROBE(pair, pair, pair_params, "pair(x, y)");
PROBE(nothing, nothing, pair_params, "nothing(x, y)\n\nReturns None.");
PROBE(as_bool, as_bool, value_param, nullptr);
PROBE(as_int, as_int, value_param, nullptr);
PROBE(as_int64, as_int64, value_param, nullptr);
PROBE(as_intp, as_intp, value_param, nullptr);
PROBE(as_size_t, as_size_t, value_param, nullptr);
PROBE(as_uint32, as_uint32, value_param, nullptr);
PROBE(as_uint64, as_uint64, value_param, nullptr);
PROBE(as_double, as_double, value_param, nullptr);
PROBE(raise_native, raise_native, kind_param, nullptr);
PROBE(raise_native_unlocked, raise_native_unlocked, kind_param, nullptr);
PROBE(lookup, lookup, name_param, nullptr);
PROBE(numpy_function_is_original, numpy_function_is_original_probe, name_param, nullptr);
PROBE(make_array, make_array, make_array_params, nullptr);
PROBE(bind_view, bind_view, bind_params, nullptr);
PROBE(view_object, view_object, bind_params, nullptr);
PROBE(match_format, match_format_probe, match_params, nullptr);

void module_code() {
    import_numpy_as_np();
    for (const Function *f :
         {&echo_function, &pair_function, &nothing_function, &as_bool_function, &as_int_function,
          &as_int64_function, &as_intp_function, &as_size_t_function, &as_uint32_function,
          &as_uint64_function, &as_double_function, &raise_native_function,
          &raise_native_unlocked_function, &lookup_function, &bind_view_function,
          &view_object_function, &match_format_function, &numpy_function_is_original_function,
          &make_array_function})
        add_function(*f);
}

const ModuleSpec spec{
    .name = "_frame_testing",
    .full_name = "quorbel.accel._frame_testing",
    .doc = "Private: exposes frame features to the test suite. Not a public interface.",
    .file = __FILE__,
    .numpy = NumpyApi::at_exec,
    .body = module_code,
};

}  // namespace

QUORBEL_MODULE(_frame_testing, spec)
