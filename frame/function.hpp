// Function objects: one declaration per exported function, from which the frame derives
// binding, messages, defaults, __code__ and introspection.
#pragma once

#include "ref.hpp"

#include <span>

namespace qb {

inline constexpr int max_params = 8;

// Default value of an optional parameter.
enum class Default : unsigned char { required, none, false_, zero, empty_dict };

struct Param {
    const char *name;
    Default default_value = Default::required;
};

struct FunctionObject;

// The arguments of one call after binding: one per parameter, in parameter order, borrowed.
struct Call {
    PyObject *self;  // the object of a method call, else null
    PyObject *const *args;
    FunctionObject *function;
    PyObject *operator[](size_t i) const { return args[i]; }
};

// Module code of a function: returns a new reference, or throws Raised with an exception set.
using Impl = Ref (*)(const Call &);

// Dispatch step of a fused function: returns the specialisation to call (borrowed) or throws.
using Dispatch = PyObject *(*)(PyObject *signatures, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

// The declaration of one function. Lives for the life of the process.
struct Function {
    const char *name;               // bare name, used in binding messages
    std::span<const Param> params;  // positional-or-keyword parameters; required ones first
    const char *doc;
    Impl impl;
    const char *file;  // source path and definition line, for __code__ and traceback entries
    int line;
    std::span<const char *const> locals = {};  // local names listed after the parameters
    const char *qualname = nullptr;            // defaults to name
    bool method = false;                       // called with its object as first argument
    Dispatch dispatch = nullptr;               // set for fused functions only
};

// Creates the shared function type or fetches it from the registry (module exec).
void prepare_function_type();

// A new function object for `decl`, with the module being executed as its globals. `owner`
// is the class of a method: calls check that their object is an instance of it.
Ref new_function(const Function &decl, PyTypeObject *owner = nullptr);

// Binds a classic call (argument tuple, keyword dictionary or null) to the parameters of the
// function object `function`, the way a type slot such as tp_init receives its arguments:
// parameters after the positional ones are looked up in the dictionary in parameter order, and
// the dictionary is walked only when it holds further keys. Fills `bound` (one borrowed
// reference per parameter). Throws Raised with the binding error set; the caller adds the
// traceback entry (add_function_traceback).
void bind_classic(PyObject *function, PyObject *args, PyObject *kwargs, PyObject **bound);

// Adds the traceback entry of `function` (its full dotted name) to the pending exception.
void add_function_traceback(PyObject *function) noexcept;

// Gives a fused function its signature mapping (type name -> specialisation), in order.
void set_signatures(PyObject *function, PyObject *signatures);

// The signature mapping of a fused function, else null.
PyObject *signatures_of(PyObject *function) noexcept;

}  // namespace qb
