#include "function.hpp"

#include "error.hpp"
#include "module.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // member types and flags; 3.12 declares them in Python.h, Py_-prefixed
#endif

#include <cstddef>
#include <cstring>
#include <string>

namespace qb {

// The layout of every function object made by this frame, in every module of the process.
// The type is shared through the registry module, so the layout must not change without
// changing the registry name.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    const Function *decl;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *defaults;  // tuple, or null when every parameter is required
    PyObject *code;
    PyObject *signatures;        // fused functions: dict of type name -> specialisation
    PyObject *traceback_name;    // full dotted name, as str
    PyTypeObject *owner;         // class of a method, else null
    Py_ssize_t nrequired;
    PyObject *param_names[max_params];  // interned
};

namespace {

constexpr const char registry_name[] = "_quorbel_frame_1";
PyTypeObject *the_function_type = nullptr;

const char *bare_name(const FunctionObject *f) { return f->decl->name; }

// Count error: "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
void set_count_error(const FunctionObject *f, Py_ssize_t given, bool too_many) {
    Py_ssize_t min = f->nrequired;
    Py_ssize_t max = static_cast<Py_ssize_t>(f->decl->params.size());
    const char *more;
    Py_ssize_t number;
    if (min == max) {
        more = "exactly";
        number = min;
    } else if (too_many) {
        more = "at most";
        number = max;
    } else {
        more = "at least";
        number = min;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 bare_name(f), more, number, number == 1 ? "" : "s", given);
}

// Same length, same character width, same bytes.
bool same_text(PyObject *a, PyObject *b) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// Index of the parameter in [from, to) named `key`, -1 if none, -2 with an exception set.
Py_ssize_t find_param(const FunctionObject *f, PyObject *key, Py_ssize_t from, Py_ssize_t to) {
    for (Py_ssize_t i = from; i < to; ++i)
        if (f->param_names[i] == key) return i;
    bool exact = PyUnicode_CheckExact(key);
    for (Py_ssize_t i = from; i < to; ++i) {
        if (exact) {
            if (same_text(key, f->param_names[i])) return i;
        } else {
            int equal = PyObject_RichCompareBool(key, f->param_names[i], Py_EQ);
            if (equal < 0) return -2;
            if (equal) return i;
        }
    }
    return -1;
}

// Binds a call's arguments to the parameters. Returns false with an exception set.
bool bind_arguments(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **bound) {
    const Function &d = *f->decl;
    Py_ssize_t nparams = static_cast<Py_ssize_t>(d.params.size());
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (nparams == 0 && !d.method) {
        if (nkw > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s", bare_name(f), "takes no keyword arguments");
            return false;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", bare_name(f),
                         "takes no arguments", nargs);
            return false;
        }
        return true;
    }
    if (nargs > nparams) {
        set_count_error(f, nargs, true);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t i = nargs; i < nparams; ++i) bound[i] = nullptr;

    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", bare_name(f));
            return false;
        }
        Py_ssize_t index = find_param(f, key, nargs, nparams);
        if (index == -2) return false;
        if (index >= 0 && !bound[index]) {
            bound[index] = args[nargs + k];
            continue;
        }
        if (index < 0) index = find_param(f, key, 0, nargs);
        if (index == -2) return false;
        if (index >= 0) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         bare_name(f), key);
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         bare_name(f), key);
        }
        return false;
    }
    for (Py_ssize_t i = nargs; i < f->nrequired; ++i) {
        if (!bound[i]) {
            set_count_error(f, i, false);
            return false;
        }
    }
    for (Py_ssize_t i = f->nrequired; i < nparams; ++i)
        if (!bound[i]) bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
    return true;
}

// Keyword dictionary path of bind_classic: returns false with an exception set.
bool bind_keyword_dict(const FunctionObject *f, Py_ssize_t nargs, PyObject *kwargs,
                       PyObject **bound) {
    Py_ssize_t nparams = static_cast<Py_ssize_t>(f->decl->params.size());
    Py_ssize_t found = 0;
    for (Py_ssize_t i = nargs; i < nparams; ++i) {
        PyObject *value = PyDict_GetItemWithError(kwargs, f->param_names[i]);
        if (value) {
            bound[i] = value;
            ++found;
        } else if (PyErr_Occurred()) {
            return false;
        }
    }
    if (found == PyDict_GET_SIZE(kwargs)) return true;
    // Some key names no free parameter: find the first one in the dictionary's order.
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", bare_name(f));
            return false;
        }
        Py_ssize_t index = find_param(f, key, nargs, nparams);
        if (index == -2) return false;
        if (index >= 0) continue;
        index = find_param(f, key, 0, nargs);
        if (index == -2) return false;
        if (index >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         bare_name(f), key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         bare_name(f), key);
        return false;
    }
    return true;
}

// A method's object: present, and an instance of the method's class.
bool check_receiver(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
        return false;
    }
    if (f->owner && !PyObject_TypeCheck(args[0], f->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' requires a '%.100s' object but received a '%.100s'",
                     f->qualname, f->owner->tp_name, Py_TYPE(args[0])->tp_name);
        return false;
    }
    return true;
}

PyObject *fail_with_traceback(const FunctionObject *f) {
    add_traceback(PyUnicode_AsUTF8(f->traceback_name), f->decl->file, f->decl->line);
    return nullptr;
}

PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(callable);
    const Function &d = *f->decl;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);

    if (d.dispatch) {
        PyObject *chosen;
        try {
            chosen = d.dispatch(f->signatures, args, nargs, kwnames);
        } catch (...) {
            set_error_from_current_exception();
            return fail_with_traceback(f);
        }
        return PyObject_Vectorcall(chosen, args, nargsf, kwnames);
    }

    PyObject *self = nullptr;
    if (d.method) {
        if (!check_receiver(f, args, nargs)) return fail_with_traceback(f);
        self = args[0];
        ++args;
        --nargs;
    }
    PyObject *bound_storage[max_params];
    PyObject *const *bound = args;
    bool positional_only_call = (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) &&
                                nargs == static_cast<Py_ssize_t>(d.params.size());
    if (!positional_only_call) {
        if (!bind_arguments(f, args, nargs, kwnames, bound_storage)) return fail_with_traceback(f);
        bound = bound_storage;
    }
    try {
        return d.impl(Call{self, bound, f}).release();
    } catch (...) {
        set_error_from_current_exception();
    }
    return fail_with_traceback(f);
}

// Subscription of a fused function: key -> string -> specialisation.
Ref key_string(PyObject *key) {
    if (PyUnicode_Check(key)) return Ref::borrow(key);
    if (PyType_Check(key)) return check(PyObject_GetAttrString(key, "__name__"));
    return check(PyObject_Str(key));
}

PyObject *function_subscript(PyObject *self, PyObject *key) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signatures) {
        PyErr_SetString(PyExc_TypeError, "Function is not fused");
        return nullptr;
    }
    try {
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
            return nullptr;
        }
        return Py_NewRef(found);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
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
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->signatures);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->owner);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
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
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<accel function %U at %p>", f->qualname, self);
}

PyObject *function_reduce(PyObject *self, PyObject *) {
    // Pickled by reference: its qualified name within its module.
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

template <PyObject *FunctionObject::*field>
PyObject *get_field(PyObject *self, void *) {
    PyObject *value = reinterpret_cast<FunctionObject *>(self)->*field;
    return Py_NewRef(value ? value : Py_None);
}

PyObject *get_kwdefaults(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_annotations(PyObject *, void *) { return PyDict_New(); }

PyObject *get_signatures(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (!f->signatures) Py_RETURN_NONE;
    return PyDictProxy_New(f->signatures);
}

int set_doc(PyObject *self, PyObject *value, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_XSETREF(f->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

int set_module(PyObject *self, PyObject *value, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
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

// A code object carrying the parameter and local names, for introspection.
Ref make_code(const Function &d, PyObject *name) {
    Ref empty = check(reinterpret_cast<PyObject *>(PyCode_NewEmpty(d.file, d.name, d.line)));
    Py_ssize_t nself = d.method ? 1 : 0;
    Py_ssize_t nargs = nself + static_cast<Py_ssize_t>(d.params.size());
    Py_ssize_t nlocals = nargs + static_cast<Py_ssize_t>(d.locals.size());
    Ref varnames = check(PyTuple_New(nlocals));
    Py_ssize_t i = 0;
    auto put = [&](const char *text) {
        PyTuple_SET_ITEM(varnames.get(), i++, check(PyUnicode_InternFromString(text)).release());
    };
    if (d.method) put("self");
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
    PyTypeObject *type = the_function_type;
    Ref object = check(type->tp_alloc(type, 0));
    auto *f = reinterpret_cast<FunctionObject *>(object.get());
    f->vectorcall = function_vectorcall;
    f->decl = &d;
    const char *qualname = d.qualname ? d.qualname : d.name;
    f->name = check(PyUnicode_InternFromString(d.name)).release();
    f->qualname = check(PyUnicode_InternFromString(qualname)).release();
    f->module = check(PyUnicode_FromString(st.spec->full_name)).release();
    f->doc = d.doc ? check(PyUnicode_FromString(d.doc)).release() : Py_NewRef(Py_None);
    f->globals = Py_NewRef(st.dict);
    f->owner = owner ? reinterpret_cast<PyTypeObject *>(Py_NewRef(owner)) : nullptr;
    f->traceback_name =
        check(PyUnicode_FromFormat("%s.%s", st.spec->full_name, qualname)).release();

    Py_ssize_t nparams = static_cast<Py_ssize_t>(d.params.size());
    if (nparams > max_params) raise(PyExc_SystemError, "too many parameters");
    Py_ssize_t nrequired = 0;
    while (nrequired < nparams && d.params[nrequired].default_value == Default::required)
        ++nrequired;
    f->nrequired = nrequired;
    for (Py_ssize_t i = 0; i < nparams; ++i)
        f->param_names[i] = check(PyUnicode_InternFromString(d.params[i].name)).release();
    if (nrequired < nparams) {
        Ref defaults = check(PyTuple_New(nparams - nrequired));
        for (Py_ssize_t i = nrequired; i < nparams; ++i)
            PyTuple_SET_ITEM(defaults.get(), i - nrequired,
                             make_default(d.params[i].default_value).release());
        f->defaults = defaults.release();
    }
    f->code = make_code(d, f->name).release();
    return object;
}

void bind_classic(PyObject *function, PyObject *args, PyObject *kwargs, PyObject **bound) {
    auto *f = reinterpret_cast<FunctionObject *>(function);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nparams = static_cast<Py_ssize_t>(f->decl->params.size());
    if (nargs > nparams) {
        set_count_error(f, nargs, true);
        throw Raised{};
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = PyTuple_GET_ITEM(args, i);
    for (Py_ssize_t i = nargs; i < nparams; ++i) bound[i] = nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0 && !bind_keyword_dict(f, nargs, kwargs, bound))
        throw Raised{};
    for (Py_ssize_t i = nargs; i < f->nrequired; ++i) {
        if (!bound[i]) {
            set_count_error(f, i, false);
            throw Raised{};
        }
    }
    for (Py_ssize_t i = f->nrequired; i < nparams; ++i)
        if (!bound[i]) bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
}

void add_function_traceback(PyObject *function) noexcept {
    fail_with_traceback(reinterpret_cast<FunctionObject *>(function));
}

void set_signatures(PyObject *function, PyObject *signatures) {
    auto *f = reinterpret_cast<FunctionObject *>(function);
    Py_XSETREF(f->signatures, Py_NewRef(signatures));
}

PyObject *signatures_of(PyObject *function) noexcept {
    if (!the_function_type || !PyObject_TypeCheck(function, the_function_type)) return nullptr;
    return reinterpret_cast<FunctionObject *>(function)->signatures;
}

}  // namespace qb
