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
// the binding error set (binding.cpp).
void bind_arguments(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **bound);

// A method's object: present, and an instance of the method's class; else throws TypeError.
void check_receiver(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs);

}  // namespace qb
