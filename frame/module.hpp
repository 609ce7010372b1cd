// Module state, multi-phase initialisation and the helpers that module code runs at exec.
#pragma once

#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>

namespace qb {

// When a module imports NumPy's array interface, and how a failure is reported.
enum class NumpyApi {
    none,             // the module uses no arrays
    at_exec,          // before the module code runs; failure replaced by an ImportError
    after_import_np,  // module code begins with `import numpy as np` and the interface, chained
    in_module_code,   // where the module code calls import_numpy_api(); failure chained
};

struct Class;

// What a module declares about itself; its names come from QUORBEL_MODULE.
struct Module {
    const char *doc = nullptr;  // module docstring, or none
    NumpyApi numpy = NumpyApi::at_exec;
    // Bound before the module code runs: outside types and functions that it needs, then the
    // classes, each as soon as it is ready.
    void (*prepare)() = nullptr;
    std::span<const Class *const> classes = {};
    void (*code)() = nullptr;  // the module code: imports, constants, functions, classes
    std::span<const Function> functions = {};  // added after the module code
};

// The one state record of a module for the whole process.
struct ModuleState {
    const Module *declared = nullptr;
    const char *name = nullptr;       // short name, for example "tail_key"
    const char *full_name = nullptr;  // for example "quorbel.accel.tail_key"
    std::source_location where;       // of the module's declaration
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

// object.<name>: the attribute lookup's own error (AttributeError) on failure.
Ref attr(PyObject *object, PyObject *name);

// global(name), or global(name).<attr> when `attr` is given, as module code reads them at call
// time. While the module dictionary and (for an attribute of a plain module) that module's
// dictionary are unchanged, the last result is used again without the lookups.
Ref global_attr(PyObject *name, PyObject *attr = nullptr);

// The version of a dictionary, which every change to it changes; 0 where the interpreter keeps
// none (CPython 3.12 deprecates the tag), so that nothing is cached there.
inline uint64_t dict_version(PyObject *dict) noexcept {
#if PY_VERSION_HEX < 0x030C0000
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
    (void)dict;
    return 0;
#endif
}

// Module attributes, set by the module code in the order in which it runs.
void set_attr(const char *name, PyObject *value);
Ref add_function(const Function &decl);  // returns the function object too
void add_functions(std::span<const Function> decls);

// `import name` (absolute).
Ref import_module(const char *name);

// A module that module code imports at exec and later calls into through a module attribute
// (`np`, `secrets`, `uuid`), remembered with the objects its attributes named then, so that
// module code can do the same work natively while nothing has been replaced:
//     const ImportedModule the_secrets{&s_secrets};   // namespace scope
//     the_secrets.import("secrets");                  // module code, binds `secrets`
//     if (PyObject *randbits = the_secrets.original(s_randbits)) ...   // at call time
class ImportedModule {
public:
    // `attribute`: the module-level name module code reads the module by, or null for a module
    // imported only to be checked, not bound.
    explicit ImportedModule(const Name *attribute) noexcept : attribute_(attribute) {}
    ImportedModule(const ImportedModule &) = delete;
    ImportedModule &operator=(const ImportedModule &) = delete;

    // `import name` (binding the attribute, if any); remembers the module and a copy of its
    // attribute dictionary. Whatever the import gives is bound, but only a module is checked.
    void import(const char *name);

    // module.<name> (borrowed) while the module attribute is still the module imported at exec
    // (found in the module dictionary, with its class then) and module.<name> is still the
    // object it named then; else null. Never fails: a lookup that raises counts as a change.
    // While the dictionaries involved are unchanged, the answer of the last check is reused.
    PyObject *original(PyObject *name) noexcept;

    PyObject *module() const noexcept { return module_; }

private:
    struct Answer {
        PyObject *name = nullptr;
        uint64_t bound_version = 0;   // the version of the dictionary of the module code
        uint64_t module_version = 0;  // the version of the imported module's dictionary
        PyObject *value = nullptr;    // borrowed from the imported module's dictionary
    };
    static constexpr int answers_size = 4;

    PyObject *check_now(PyObject *name) noexcept;

    const Name *attribute_;
    PyObject *module_ = nullptr;  // held for the life of the process
    PyTypeObject *module_type_ = nullptr;
    PyObject *originals_ = nullptr;
    Answer answers_[answers_size];
    int next_answer_ = 0;
};
// `from module import name` with the given relative level; an absent name fails with
// ImportError "cannot import name ...".
Ref import_from(const char *module, const char *name, int level = 0);

// How an imported type object's size is checked against the size the module was built for.
enum class SizeCheck { warn_if_larger, accept_larger };
// Imports `module.name`, checks that it is a type object of at least `expected_size` bytes.
Ref import_type(const char *module, const char *name, Py_ssize_t expected_size, SizeCheck check);

// The NumPy array interface, imported where the module code says so (chained ImportError).
void import_numpy_api();

PyObject *module_init(const char *name, const char *full_name, const Module &declared,
                      std::source_location where) noexcept;

}  // namespace qb

// The entry point of module `short_name` ("tail_key" is quorbel.accel.tail_key), declared by a
// braced Module: QUORBEL_MODULE(tail_key, {.numpy = NumpyApi::none, .code = module_code})
#define QUORBEL_MODULE(short_name, ...)                                                     \
    extern "C" PyMODINIT_FUNC PyInit_##short_name(void) {                                   \
        using namespace ::qb;                                                               \
        static constexpr Module declared __VA_ARGS__;                                       \
        return ::qb::module_init(#short_name, "quorbel.accel." #short_name, declared,       \
                                 std::source_location::current());                          \
    }
