// The shared function type: calls, attributes, introspection, and function objects made from
// their declarations (docstring, defaults, __code__).

#include "function.hpp"

#include "error.hpp"
#include "function_object.hpp"
#include "module.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // member types and flags; 3.12 declares them in Python.h, Py_-prefixed
#endif

#include <cstddef>
#include <cstring>
#include <string>

namespace qb {

namespace {

constexpr const char registry_name[] = "_quorbel_frame_2";
PyTypeObject *the_function_type = nullptr;

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    FunctionObject *f = as_function(callable);
    return at_boundary([&]() -> PyObject * {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (f->dispatch) [[unlikely]] {
            PyObject *chosen = f->dispatch(f->signatures, args, nargs, kwnames);
            return PyObject_Vectorcall(chosen, args, nargsf, kwnames);
        }
        PyObject *self = nullptr;
        if (f->method) {
            check_receiver(f, args, nargs);
            self = args[0];
            ++args;
            --nargs;
        }
        PyObject *bound_storage[max_params];
        PyObject *const *bound = args;
        const bool keywords = kwnames && PyTuple_GET_SIZE(kwnames) != 0;
        if (keywords || nargs != f->nparams) [[unlikely]] {
            if (!keywords && nargs >= f->nrequired && nargs < f->nparams)
                bind_positional_and_defaults(f, args, nargs, bound_storage);
            else
                bind_arguments(f, args, nargs, kwnames, bound_storage);
            bound = bound_storage;
        }
        return f->call(Call{self, bound, f}).release();
    }, &f->entry);
}

// Subscription of a fused function: key -> string -> specialisation.
Ref key_string(PyObject *key) {
    if (PyUnicode_Check(key)) return Ref::borrow(key);
    if (PyType_Check(key)) return check(PyObject_GetAttrString(key, "__name__"));
    return check(PyObject_Str(key));
}

PyObject *function_subscript(PyObject *self, PyObject *key) {
    FunctionObject *f = as_function(self);
    return at_boundary([&]() -> PyObject * {
        if (!f->signatures) raise(PyExc_TypeError, "Function is not fused");
        Ref text;
        if (PyTuple_Check(key)) {
            Py_ssize_t n = PyTuple_GET_SIZE(key);
            Ref parts = check(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i)
                PyList_SET_ITEM(parts.get(), i, key_string(PyTuple_GET_ITEM(key, i)).release());
            Ref separator = check(PyUnicode_FromString("|"));
            text = check(PyUnicode_Join(separator, parts));
        } else {
            text = key_string(key);
        }
        PyObject *found = PyDict_GetItemWithError(f->signatures, text);
        if (!found) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, text);
            throw Raised{};
        }
        return Py_NewRef(found);
    }, nullptr);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->globals);
    Py_VISIT(f->defaults);
    Py_VISIT(f->signatures);
    Py_VISIT(f->doc);
    Py_VISIT(reinterpret_cast<PyObject *>(f->owner));
    return 0;
}

int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->owner);
    return 0;
}

void function_dealloc(PyObject *self) {
    FunctionObject *f = as_function(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->code);
    Py_CLEAR(f->traceback_name);
    for (PyObject *&name : f->param_names) Py_CLEAR(name);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    FunctionObject *f = as_function(self);
    return PyUnicode_FromFormat("<accel function %U at %p>", f->qualname, self);
}

PyObject *function_reduce(PyObject *self, PyObject *) {
    // Pickled by reference: its qualified name within its module.
    return Py_NewRef(as_function(self)->qualname);
}

template <PyObject *FunctionObject::*field>
PyObject *get_field(PyObject *self, void *) {
    PyObject *value = as_function(self)->*field;
    return Py_NewRef(value ? value : Py_None);
}

PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_annotations(PyObject *, void *) { return PyDict_New(); }

PyObject *get_signatures(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    if (!f->signatures) Py_RETURN_NONE;
    return PyDictProxy_New(f->signatures);
}

int set_doc(PyObject *self, PyObject *value, void *) {
    FunctionObject *f = as_function(self);
    Py_XSETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

int set_module(PyObject *self, PyObject *value, void *) {
    FunctionObject *f = as_function(self);
    Py_XSETREF(f->module, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_field<&FunctionObject::qualname>, nullptr, nullptr, nullptr},
    {"__module__", get_field<&FunctionObject::module>, set_module, nullptr, nullptr},
    {"__doc__", get_field<&FunctionObject::doc>, set_doc, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<&FunctionObject::defaults>, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__code__", get_field<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__signatures__", get_signatures, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

#if PY_VERSION_HEX >= 0x030C0000
constexpr int ssize_member = Py_T_PYSSIZET, readonly = Py_READONLY;
#else
constexpr int ssize_member = T_PYSSIZET, readonly = READONLY;
#endif

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", ssize_member, offsetof(FunctionObject, vectorcall), readonly, nullptr},
    {"__dictoffset__", ssize_member, offsetof(FunctionObject, dict), readonly, nullptr},
    {"__weaklistoffset__", ssize_member, offsetof(FunctionObject, weakrefs), readonly, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_mp_subscript, reinterpret_cast<void *>(function_subscript)},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "_quorbel_frame_1.accel_function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR,
    function_slots,
};

Ref make_default(Default kind) {
    switch (kind) {
    case Default::none: return Ref::borrow(Py_None);
    case Default::false_: return Ref::borrow(Py_False);
    case Default::zero: return check(PyLong_FromLong(0));
    case Default::empty_dict: return check(PyDict_New());
    case Default::required: break;
    }
    raise(PyExc_SystemError, "required parameter after an optional one");
}

// The annotation of parameter `i` in a signature line: "bool", "const float_t[:]", or nothing.
std::string annotation(const Function &d, int i) {
    if (!d.impl.kinds) return {};
    const ArgumentKind &kind = d.impl.kinds[i];
    if (kind.annotation) return kind.annotation;
    if (!kind.view) return {};
    const ViewDecl &v = *kind.view;
    std::string text = v.access == Access::readonly ? "const " : "";
    text += v.type->name;
    text += '[';
    for (int k = 0; k < v.ndim; ++k) {
        if (k > 0) text += ", ";
        text += k == v.ndim - 1 && v.layout == Layout::contiguous ? "::1" : ":";
    }
    return text + ']';
}

const char *default_text(Default value) {
    switch (value) {
    case Default::none: return "=None";
    case Default::false_: return "=False";
    case Default::zero: return "=0";
    case Default::empty_dict: return "={}";
    case Default::required: break;
    }
    return "";
}

}  // namespace

std::string signature_line(const Function &d, const std::string &qualname, bool with_self) {
    std::string line = qualname + '(';
    const char *separator = "";
    if (d.impl.method && with_self) {
        line += "self";
        separator = ", ";
    }
    for (int i = 0; i < d.params.size(); ++i) {
        line += separator;
        separator = ", ";
        std::string type = annotation(d, i);
        if (!type.empty()) {
            line += type;
            if (type.back() != '*') line += ' ';
        }
        line += d.params[i].name;
        line += default_text(d.params[i].default_value);
    }
    line += ')';
    if (d.returns) {
        line += " -> ";
        line += d.returns;
    }
    return line;
}

namespace {

// The signature line, an empty line and the declared text; a specialisation has the docstring
// of its fused function.
Ref make_doc(const Function &d, const std::string &qualname) {
    if (d.specialises) return make_doc(*d.specialises, d.specialises->name);
    if (d.doc == no_docstring) return Ref::borrow(Py_None);
    std::string text = signature_line(d, qualname);
    if (*d.doc) {
        text += "\n\n";
        text += d.doc;
    }
    return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The name of a method is qualified by its class, that of a specialisation by its parameter
// types: "Fragmentation.fragment", "memberof[char[:],char[:]]".
std::string qualified_name(const Function &d, PyTypeObject *owner) {
    if (owner) {
        const char *dot = std::strrchr(owner->tp_name, '.');
        return std::string(dot ? dot + 1 : owner->tp_name) + '.' + d.name;
    }
    if (!d.specialises) return d.name;
    std::string name = std::string(d.specialises->name) + '[';
    for (int i = 0; i < d.params.size(); ++i) {
        if (i > 0) name += ',';
        name += annotation(d, i);
    }
    return name + ']';
}

// A code object carrying the parameter and local names, for introspection.
Ref make_code(const Function &d, PyObject *name) {
    Ref empty = check(reinterpret_cast<PyObject *>(PyCode_NewEmpty(
        d.where.file_name(), PyUnicode_AsUTF8(name), static_cast<int>(d.where.line()))));
    Py_ssize_t nself = d.impl.method ? 1 : 0;
    Py_ssize_t nargs = nself + d.params.size();
    Py_ssize_t nlocals = nargs + d.locals.size();
    Ref varnames = check(PyTuple_New(nlocals));
    Py_ssize_t i = 0;
    auto put = [&](const char *text) {
        PyTuple_SET_ITEM(varnames.get(), i++, check(PyUnicode_InternFromString(text)).release());
    };
    if (d.impl.method) put("self");
    for (const Param &p : d.params) put(p.name);
    for (const char *local : d.locals) put(local);
    Ref replace = check(PyObject_GetAttrString(empty, "replace"));
    Ref kwargs = check(Py_BuildValue("{s:n,s:n,s:O,s:O}", "co_argcount", nargs, "co_nlocals",
                                     nlocals, "co_varnames", varnames.get(), "co_name", name));
    return check(PyObject_Call(replace, state().empty_tuple, kwargs));
}

}  // namespace

void prepare_function_type() {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *registry = PyDict_GetItemString(modules, registry_name);
    Ref owned_registry;
    if (!registry) {
        owned_registry = check(PyModule_New(registry_name));
        check(PyDict_SetItemString(modules, registry_name, owned_registry));
        registry = owned_registry;
    }
    PyObject *type = PyObject_GetAttrString(registry, "accel_function");
    if (!type) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
        PyErr_Clear();
        type = check(PyType_FromSpec(&function_spec)).release();
        if (PyObject_SetAttrString(registry, "accel_function", type) < 0) {
            Py_DECREF(type);
            throw Raised{};
        }
    }
    Ref owned_type = Ref::steal(type);
    if (!PyType_Check(type))
        raise_format(PyExc_TypeError, "Shared type %.200s is not a type object",
                     function_spec.name);
    if (reinterpret_cast<PyTypeObject *>(type)->tp_basicsize !=
        static_cast<Py_ssize_t>(sizeof(FunctionObject)))
        raise_format(PyExc_TypeError, "Shared type %.200s has the wrong size, try recompiling",
                     function_spec.name);
    Py_XSETREF(the_function_type, reinterpret_cast<PyTypeObject *>(owned_type.release()));
}

Ref new_function(const Function &d, PyTypeObject *owner) {
    ModuleState &st = state();
    const char *bare_name = d.specialises ? d.specialises->name : d.name;
    if (!bare_name) raise(PyExc_SystemError, "a function declared without a name");
    if (d.impl.call && d.impl.arity != d.params.size())
        raise_format(PyExc_SystemError, "%s declares %d parameters, its module code takes %d",
                     bare_name, d.params.size(), d.impl.arity);
    if (!d.impl.call && !d.dispatch)
        raise_format(PyExc_SystemError, "%s has no module code", bare_name);
    if (d.impl.method && !owner)
        raise_format(PyExc_SystemError, "%s is a method without a class", bare_name);
    PyTypeObject *type = the_function_type;
    Ref object = check(type->tp_alloc(type, 0));
    FunctionObject *f = as_function(object.get());
    f->vectorcall = function_vectorcall;
    f->decl = &d;
    f->call = d.impl.call;
    f->dispatch = d.dispatch;
    f->method = d.impl.method;
    f->bare_name = bare_name;
    const std::string qualname = qualified_name(d, owner);
    f->name = check(PyUnicode_InternFromString(f->bare_name)).release();
    f->qualname = check(PyUnicode_InternFromString(qualname.c_str())).release();
    f->module = check(PyUnicode_FromString(st.full_name)).release();
    f->doc = make_doc(d, qualname).release();
    f->globals = Py_NewRef(st.dict);
    f->owner = owner ? reinterpret_cast<PyTypeObject *>(Py_NewRef(owner)) : nullptr;
    f->traceback_name =
        check(PyUnicode_FromFormat("%s.%s", st.full_name, qualname.c_str())).release();
    const char *entry_name = PyUnicode_AsUTF8(f->traceback_name);
    if (!entry_name) throw Raised{};
    f->entry = {entry_name, d.where.file_name(), static_cast<int>(d.where.line())};

    f->nparams = d.params.size();
    Py_ssize_t nrequired = 0;
    while (nrequired < f->nparams && d.params[nrequired].default_value == Default::required)
        ++nrequired;
    f->nrequired = nrequired;
    for (Py_ssize_t i = 0; i < f->nparams; ++i)
        f->param_names[i] = check(PyUnicode_InternFromString(d.params[i].name)).release();
    if (nrequired < f->nparams) {
        Ref defaults = check(PyTuple_New(f->nparams - nrequired));
        for (Py_ssize_t i = nrequired; i < f->nparams; ++i)
            PyTuple_SET_ITEM(defaults.get(), i - nrequired,
                             make_default(d.params[i].default_value).release());
        f->defaults = defaults.release();
    }
    f->code = make_code(d, f->name).release();
    return object;
}

Ref call_bound(PyObject *function, PyObject *self, PyObject *const *bound) {
    FunctionObject *f = as_function(function);
    return f->call(Call{self, bound, f});
}

const TracebackEntry *function_traceback(PyObject *function) noexcept {
    return &as_function(function)->entry;
}

const char *parameter_name(const FunctionObject *function, size_t index) noexcept {
    return function->decl->params[static_cast<int>(index)].name;
}

OptionalTuple::OptionalTuple(PyObject *o, const char *parameter) : object(o) {
    if (o != Py_None && !PyTuple_CheckExact(o))
        raise_format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                     parameter, "tuple", Py_TYPE(o)->tp_name, "", state().empty_unicode);
}

void set_signatures(PyObject *function, PyObject *signatures) {
    Py_XSETREF(as_function(function)->signatures, Py_NewRef(signatures));
}

PyObject *signatures_of(PyObject *function) noexcept {
    if (!the_function_type || !PyObject_TypeCheck(function, the_function_type)) return nullptr;
    return as_function(function)->signatures;
}

}  // namespace qb
