#include "module.hpp"

#include "class.hpp"
#include "error.hpp"
#include "numpy_api.hpp"
#include "view.hpp"

#include <string>

namespace qb {

namespace {

ModuleState the_state;

// Copies the import system's spec attributes into the new module's dictionary.
void copy_spec_attributes(PyObject *spec, PyObject *module) {
    struct Copy {
        const char *from;
        const char *to;
        bool copy_none;
    };
    static constexpr Copy copies[] = {
        {"loader", "__loader__", true},
        {"origin", "__file__", true},
        {"parent", "__package__", true},
        {"submodule_search_locations", "__path__", false},
    };
    PyObject *dict = PyModule_GetDict(module);
    for (const Copy &c : copies) {
        PyObject *value = PyObject_GetAttrString(spec, c.from);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
            PyErr_Clear();
            continue;
        }
        Ref owned = Ref::steal(value);
        if (value != Py_None || c.copy_none) check(PyDict_SetItemString(dict, c.to, value));
    }
}

// The module state is one per process: the first interpreter that imports the module owns it.
// From 3.12 on, the module's definition also tells the interpreter so (see module_init), and
// interpreters that check their extensions refuse it before this runs; legacy sub-interpreters
// do not check and are refused here.
PyObject *module_create(PyObject *spec, PyModuleDef *) {
    ModuleState &st = the_state;
    return at_boundary([&]() -> PyObject * {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1 && PyErr_Occurred()) throw Raised{};
        if (st.interpreter_id == -1) {
            st.interpreter_id = id;
        } else if (id != st.interpreter_id) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one "
                  "interpreter per process.");
        }
        if (st.module) return Py_NewRef(st.module);
        Ref name = check(PyObject_GetAttrString(spec, "name"));
        Ref module = check(PyModule_NewObject(name));
        copy_spec_attributes(spec, module);
        return module.release();
    }, nullptr);
}

// Compares the running interpreter (Py_Version) with the one whose headers the module was
// built with (PY_MAJOR_VERSION, PY_MINOR_VERSION).
void warn_on_version_mismatch(const ModuleState &st) {
    int major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    check(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                           "compile time Python version %d.%d of module '%.100s' %s runtime "
                           "version %d.%d",
                           PY_MAJOR_VERSION, PY_MINOR_VERSION, st.full_name, "does not match",
                           major, minor));
}

void register_in_module_table(const ModuleState &st, PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *existing = PyDict_GetItemString(modules, st.full_name);
    if (!existing) check(PyDict_SetItemString(modules, st.full_name, module));
}

// The module code, with what the declaration adds around it.
void run_module_code(const Module &m) {
    if (m.numpy == NumpyApi::after_import_np) {
        import_numpy_as_np();
        import_numpy_api();
    }
    if (m.code) m.code();
    add_functions(m.functions);
}

int module_exec(PyObject *module) {
    ModuleState &st = the_state;
    const Module &m = *st.declared;
    if (st.module) {
        if (st.module == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     st.name);
        return -1;
    }
    return at_boundary([&] {
        st.module = Py_NewRef(module);
        st.dict = PyModule_GetDict(module);
        if (!st.builtins) st.builtins = Py_XNewRef(PyImport_AddModule("builtins"));
        if (!st.builtins) throw Raised{};
        check(PyObject_SetAttrString(module, "__builtins__", st.builtins));
        warn_on_version_mismatch(st);
        if (!st.empty_tuple) st.empty_tuple = check(PyTuple_New(0)).release();
        if (!st.empty_bytes) st.empty_bytes = check(PyBytes_FromStringAndSize("", 0)).release();
        if (!st.empty_unicode) st.empty_unicode = check(PyUnicode_FromString("")).release();
        create_constants();
        if (m.numpy == NumpyApi::at_exec) detail::import_numpy_api_at_exec();
        prepare_function_type();
        register_in_module_table(st, module);
        if (m.numpy != NumpyApi::none) {
            prepare_views();
            detail::import_numpy_types();
        }
        if (m.prepare) m.prepare();
        for (const Class *c : m.classes) define_class(*c);
        run_module_code(m);
        Ref test = check(PyDict_New());
        check(PyObject_SetAttrString(module, "__test__", test));
        return 0;
    }, [&] {
        // A later import starts again from the beginning.
        std::string entry = std::string("init ") + st.full_name;
        if (st.dict) add_traceback({entry.c_str(), st.where.file_name(), 1});
        Py_CLEAR(st.module);
        st.dict = nullptr;
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, entry.c_str());
        return -1;
    });
}

}  // namespace

ModuleState &state() noexcept { return the_state; }

Ref global(PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(the_state.dict, name);
    if (!value) {
        if (PyErr_Occurred()) throw Raised{};
        value = PyObject_GetAttr(the_state.builtins, name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
            PyErr_Clear();
            raise_format(PyExc_NameError, "name '%U' is not defined", name);
        }
        return Ref::steal(value);
    }
    return Ref::borrow(value);
}

Ref attr(PyObject *object, PyObject *name) { return check(PyObject_GetAttr(object, name)); }

namespace {

// The last results of global_attr. `value` and `owner` are borrowed: the unchanged dictionaries
// they were found in hold them.
struct GlobalCache {
    PyObject *name = nullptr;
    PyObject *attr = nullptr;
    uint64_t module_version = 0;
    PyObject *owner = nullptr;  // global(name), when `attr` is read from its dictionary
    uint64_t owner_version = 0;
    PyObject *value = nullptr;
};
constexpr int global_cache_size = 8;
GlobalCache global_cache[global_cache_size];
int global_cache_next = 0;

}  // namespace

Ref global_attr(PyObject *name, PyObject *attr_name) {
    const uint64_t module_version = dict_version(the_state.dict);
    GlobalCache *entry = nullptr;
    for (GlobalCache &c : global_cache) {
        if (c.name != name || c.attr != attr_name) continue;
        entry = &c;
        if (module_version != 0 && c.module_version == module_version &&
            (!attr_name || (Py_IS_TYPE(c.owner, &PyModule_Type) &&
                            dict_version(PyModule_GetDict(c.owner)) == c.owner_version)))
            return Ref::borrow(c.value);
        break;
    }
    Ref owner = global(name);
    if (!attr_name) {
        if (!entry) entry = &global_cache[global_cache_next++ % global_cache_size];
        // Only a value found in the module dictionary itself stays there while it is unchanged.
        bool in_dict = PyDict_GetItemWithError(the_state.dict, name) == owner.get();
        if (PyErr_Occurred()) PyErr_Clear();
        *entry = in_dict ? GlobalCache{name, nullptr, module_version, nullptr, 0, owner.get()}
                         : GlobalCache{};
        if (dict_version(the_state.dict) != module_version) *entry = GlobalCache{};
        return owner;
    }
    Ref value = attr(owner, attr_name);
    if (!entry) entry = &global_cache[global_cache_next++ % global_cache_size];
    *entry = GlobalCache{};
    // A plain module finds an ordinary attribute in its dictionary: the value stays valid while
    // that dictionary is unchanged. Anything else may compute its attributes: never cached.
    if (Py_IS_TYPE(owner.get(), &PyModule_Type) && module_version != 0 &&
        dict_version(the_state.dict) == module_version) {
        PyObject *dict = PyModule_GetDict(owner);
        PyObject *found = PyDict_GetItemWithError(dict, attr_name);
        if (PyErr_Occurred()) PyErr_Clear();
        bool in_dict = PyDict_GetItemWithError(the_state.dict, name) == owner.get();
        if (PyErr_Occurred()) PyErr_Clear();
        if (found == value.get() && in_dict)
            *entry = GlobalCache{name, attr_name, module_version, owner.get(),
                                 dict_version(dict), value.get()};
    }
    return value;
}

void set_attr(const char *name, PyObject *value) {
    check(PyObject_SetAttrString(the_state.module, name, value));
}

Ref add_function(const Function &decl) {
    Ref function = new_function(decl);
    set_attr(decl.name, function);
    return function;
}

void add_functions(std::span<const Function> decls) {
    for (const Function &decl : decls) add_function(decl);
}

void add_routine_traceback(const Routine &routine) noexcept {
    std::string name = std::string(the_state.full_name) + '.' + routine.name;
    add_traceback({name.c_str(), routine.where.file_name(), static_cast<int>(routine.where.line())});
}

Ref import_module(const char *name) { return check(PyImport_ImportModule(name)); }

namespace {
// dict[key] (borrowed) or null; a lookup that raises is cleared and counts as absent.
PyObject *find(PyObject *dict, PyObject *key) noexcept {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred()) PyErr_Clear();
    return value;
}
}  // namespace

void ImportedModule::import(const char *name) {
    Ref module = import_module(name);
    if (attribute_) check(PyDict_SetItem(the_state.dict, *attribute_, module));
    Py_CLEAR(module_);
    for (Answer &a : answers_) a = Answer{};
    if (!PyModule_Check(module.get())) return;
    Ref originals = check(PyDict_Copy(PyModule_GetDict(module)));
    Py_XSETREF(originals_, originals.release());
    Py_XSETREF(module_type_, reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(module.get()))));
    module_ = module.release();
}

PyObject *ImportedModule::check_now(PyObject *name) noexcept {
    // As module code reads the attribute: from the module dictionary (one that only the
    // builtins supply is not the module this module imported).
    if (attribute_ && find(the_state.dict, *attribute_) != module_) return nullptr;
    // A module's attribute dictionary is fixed for its life; its entries are not.
    PyObject *now = find(PyModule_GetDict(module_), name);
    return now && now == find(originals_, name) ? now : nullptr;
}

PyObject *ImportedModule::original(PyObject *name) noexcept {
    if (!module_ || !the_state.dict || Py_TYPE(module_) != module_type_) return nullptr;
    PyObject *module_dict = PyModule_GetDict(module_);
    const uint64_t bound_version = attribute_ ? dict_version(the_state.dict) : 0;
    const uint64_t module_version = dict_version(module_dict);
    Answer *entry = nullptr;
    for (Answer &a : answers_) {
        if (a.name != name) continue;
        if (module_version != 0 && a.bound_version == bound_version &&
            a.module_version == module_version)
            return a.value;
        entry = &a;
        break;
    }
    PyObject *value = check_now(name);
    if (!entry) entry = &answers_[next_answer_++ % answers_size];
    *entry = Answer{};
    // Lookups can run code (a key's __eq__): keep only what was read from unchanged dictionaries.
    if ((!attribute_ || dict_version(the_state.dict) == bound_version) &&
        dict_version(module_dict) == module_version)
        *entry = Answer{name, bound_version, module_version, value};
    return value;
}

Ref import_from(const char *module, const char *name, int level) {
    Ref name_object = check(PyUnicode_FromString(name));
    Ref fromlist = check(PyTuple_Pack(1, name_object.get()));
    Ref from = check(PyImport_ImportModuleLevel(module, the_state.dict, nullptr, fromlist, level));
    PyObject *value = PyObject_GetAttr(from, name_object);
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_format(PyExc_ImportError, "cannot import name %S", name_object.get());
        }
        throw Raised{};
    }
    return Ref::steal(value);
}

Ref import_type(const char *module, const char *name, Py_ssize_t expected_size,
                SizeCheck size_check) {
    Ref owner = import_module(module);
    Ref type = check(PyObject_GetAttrString(owner, name));
    if (!PyType_Check(type.get()))
        raise_format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, name);
    auto *t = reinterpret_cast<PyTypeObject *>(type.get());
    static const char size_message[] =
        "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
        "header, got %zd from PyObject";
    // The item size lets a variable-size type reach the recorded size; only a fixed part
    // that has grown is worth a warning (the item size of `type` itself is never 0).
    if (t->tp_basicsize + t->tp_itemsize < expected_size)
        raise_format(PyExc_ValueError, size_message, module, name, expected_size,
                     t->tp_basicsize + t->tp_itemsize);
    if (t->tp_basicsize > expected_size && size_check == SizeCheck::warn_if_larger)
        check(PyErr_WarnFormat(PyExc_RuntimeWarning, 0, size_message, module, name,
                               expected_size, t->tp_basicsize));
    return type;
}

PyObject *module_init(const char *name, const char *full_name, const Module &declared,
                      std::source_location where) noexcept {
    static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
    static PyModuleDef_Slot slots[] = {
        {Py_mod_create, reinterpret_cast<void *>(module_create)},
        {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#ifdef Py_mod_multiple_interpreters
        // 3.12 and later: one module state per process, so no module object in a second
        // interpreter; one that checks its extensions raises its own ImportError.
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_mod_gil
        // 3.13 and later: module code and the module state rely on the interpreter lock; a
        // free-threaded interpreter turns it back on when it imports the module.
        {Py_mod_gil, Py_MOD_GIL_USED},
#endif
        {0, nullptr},
    };
    static PyModuleDef definition = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, no_methods,
                                     slots, nullptr, nullptr, nullptr};
    definition.m_name = name;
    definition.m_doc = declared.doc;
    the_state.declared = &declared;
    the_state.name = name;
    the_state.full_name = full_name;
    the_state.where = where;
    return PyModuleDef_Init(&definition);
}

}  // namespace qb
