// Module state, multi-phase initialisation and the helpers that module code runs at exec.
#pragma once

#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstdint>
#include <initializer_list>

namespace qb {

// When a module imports NumPy's array interface, and how a failure is reported.
enum class NumpyApi {
    none,            // the module uses no arrays
    at_exec,         // before the module code runs; failure replaced by an ImportError
    in_module_code,  // where the module code calls import_numpy_api(); failure chained
};

// What a module is: its names, and the code that fills it at exec.
struct ModuleSpec {
    const char *name;       // short name, for example "tail_key"
    const char *full_name;  // for example "quorbel.accel.tail_key"
    const char *doc;        // module docstring, or null
    const char *file;       // source path, for traceback entries of a failed exec
    NumpyApi numpy;
    void (*body)();                // the module code: imports, constants, functions, classes
    void (*prepare)() = nullptr;   // outside types and classes, bound before the module code runs
};

// The one state record of a module for the whole process.
struct ModuleState {
    const ModuleSpec *spec = nullptr;
    PyObject *module = nullptr;  // null until executed, and again after a failed exec
    PyObject *dict = nullptr;
    PyObject *builtins = nullptr;
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyObject *empty_unicode = nullptr;
    int64_t interpreter_id = -1;
};

ModuleState &state() noexcept;

// Reads a module-level name at call time: the module dictionary, then the builtins, else
// NameError "name '...' is not defined".
Ref global(PyObject *name);

// Module attributes, set by the module code in the order in which it runs.
void set_attr(const char *name, PyObject *value);
void add_function(const Function &decl);

// `import name` (absolute).
Ref import_module(const char *name);
// `from module import name` with the given relative level; an absent name fails with
// ImportError "cannot import name ...".
Ref import_from(const char *module, const char *name, int level = 0);

// How an imported type object's size is checked against the size the module was built for.
enum class SizeCheck { warn_if_larger, accept_larger };
// Imports `module.name`, checks that it is a type object of at least `expected_size` bytes.
Ref import_type(const char *module, const char *name, Py_ssize_t expected_size, SizeCheck check);

// The NumPy array interface, imported where the module code says so (chained ImportError).
void import_numpy_api();

PyObject *module_init(const ModuleSpec &spec) noexcept;

}  // namespace qb

#define QUORBEL_MODULE(short_name, spec) \
    extern "C" PyMODINIT_FUNC PyInit_##short_name(void) { return ::qb::module_init(spec); }
