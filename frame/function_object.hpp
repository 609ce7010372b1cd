// The layout of the frame's function objects, shared by the files that make, bind and call
// them (not by module code).
#pragma once

#include "function.hpp"

namespace qb {

// The layout of every function object made by this frame, in every module of the process.
// The type is shared through the registry module (function.cpp), so the layout must not change
// without changing the registry name; slots of the shared type read only these fields, never
// the declaration, which belongs to the module that made the object.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *dict;
    PyObject *weakrefs;
    const Function *decl;
    Adapter call;       // the declaration's, copied to where a call reads
    Dispatch dispatch;  // (a fused function dispatches instead of calling)
    bool method;
    const char *bare_name;  // used in binding messages
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *globals;
    PyObject *defaults;  // tuple, or null when every parameter is required
    PyObject *code;
    PyObject *signatures;      // fused functions: dict of type name -> specialisation
    PyObject *traceback_name;  // full dotted name, as str
    TracebackEntry entry;      // its text, the source path and the line of the definition
    PyTypeObject *owner;       // class of a method, else null
    Py_ssize_t nparams;
    Py_ssize_t nrequired;
    PyObject *param_names[max_params];  // interned
};

inline FunctionObject *as_function(PyObject *object) noexcept {
    return reinterpret_cast<FunctionObject *>(object);
}

// Binds a vector call's arguments to the parameters of `f`, filling `bound`; throws Raised with
// the binding error set (binding.cpp). Positional arguments alone, fewer than the parameters but
// no fewer than the required ones, take the inline way of bind_positional_and_defaults.
void bind_arguments(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **bound);

// Positional arguments and the defaults of the parameters after them.
inline void bind_positional_and_defaults(const FunctionObject *f, PyObject *const *args,
                                         Py_ssize_t nargs, PyObject **bound) noexcept {
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t i = nargs; i < f->nparams; ++i)
        bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
}

// The TypeError of a method called without an object of its class (binding.cpp).
[[noreturn]] void raise_receiver_error(const FunctionObject *f, PyObject *const *args,
                                       Py_ssize_t nargs);

// A method's object: present, and an instance of the method's class.
inline void check_receiver(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || (f->owner && !PyObject_TypeCheck(args[0], f->owner))) [[unlikely]]
        raise_receiver_error(f, args, nargs);
}

}  // namespace qb
