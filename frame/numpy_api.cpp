// The only translation unit that includes NumPy's headers: the array-interface table of this
// module lives here.
#include "numpy_api.hpp"

#include "error.hpp"
#include "module.hpp"
#include "names.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <string>

namespace qb {

namespace {
PyTypeObject *the_ndarray_type = nullptr;
PyObject *the_numpy_empty = nullptr;

// What module code bound as `np` at exec, its type then, and a copy of its attribute
// dictionary as it was then. Held for the life of the process.
PyObject *the_numpy_module = nullptr;
PyTypeObject *the_numpy_module_type = nullptr;
PyObject *the_numpy_originals = nullptr;

const Name s_np{"np"};

// dict[key] (borrowed) or null; a lookup that raises is cleared and counts as absent.
PyObject *find(PyObject *dict, PyObject *key) noexcept {
    PyObject *value = PyDict_GetItemWithError(dict, key);
    if (!value && PyErr_Occurred()) PyErr_Clear();
    return value;
}
}  // namespace

void import_numpy_as_np() {
    Ref numpy = import_module("numpy");
    set_attr("np", numpy);
    Py_CLEAR(the_numpy_module);
    // Whatever sys.modules holds under "numpy" is bound; only a module can be checked later.
    if (!PyModule_Check(numpy.get())) return;
    Ref originals = check(PyDict_Copy(PyModule_GetDict(numpy)));
    Py_XSETREF(the_numpy_originals, originals.release());
    Py_XSETREF(the_numpy_module_type,
               reinterpret_cast<PyTypeObject *>(Py_NewRef(Py_TYPE(numpy.get()))));
    Py_XSETREF(the_numpy_module, numpy.release());
}

bool numpy_function_is_original(PyObject *name) {
    if (!the_numpy_module || !state().dict) return false;
    // As module code reads `np`: from the module dictionary (one that only the builtins supply
    // is not the attribute this module imported).
    PyObject *np = find(state().dict, s_np);
    if (np != the_numpy_module || Py_TYPE(np) != the_numpy_module_type) return false;
    // A module's attribute dictionary is fixed for its life; its entries are not.
    PyObject *now = find(PyModule_GetDict(np), name);
    return now && now == find(the_numpy_originals, name);
}

PyTypeObject *ndarray_type() noexcept { return the_ndarray_type; }

char *array_first_byte(PyObject *object) noexcept {
    if (!the_ndarray_type || !PyObject_TypeCheck(object, the_ndarray_type)) return nullptr;
    return PyArray_BYTES(reinterpret_cast<PyArrayObject *>(object));
}

void import_numpy_api() {
    if (_import_array() == 0) return;
    // Only ordinary exceptions are wrapped; KeyboardInterrupt and the like pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw Raised{};
    SavedError cause;
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    cause.chain();
    add_traceback("numpy.import_array", __FILE__, __LINE__);
    throw Raised{};
}

namespace detail {

void import_numpy_api_at_exec() {
    if (_import_array() == 0) return;
    PyErr_SetString(PyExc_ImportError,
                    "numpy.core.multiarray failed to import (the array interface of NumPy >= "
                    "1.23 is needed before this module can load)");
    throw Raised{};
}

void import_numpy_types() {
    // Sizes are those of the structures the module was built with, at the NumPy 1.23 level;
    // the running NumPy may have larger ones.
    struct TypeCheck {
        const char *name;
        Py_ssize_t size;
        SizeCheck check;
    };
    static constexpr TypeCheck numpy_types[] = {
        {"dtype", sizeof(PyArray_Descr), SizeCheck::accept_larger},
        {"flatiter", sizeof(PyArrayIterObject), SizeCheck::accept_larger},
        {"broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::accept_larger},
        {"ndarray", sizeof(PyArrayObject_fields), SizeCheck::accept_larger},
        {"generic", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"number", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"integer", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"signedinteger", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"unsignedinteger", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"inexact", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"floating", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"complexfloating", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"flexible", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"character", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"ufunc", sizeof(PyUFuncObject), SizeCheck::accept_larger},
    };
    for (const TypeCheck &t : numpy_types) {
        Ref type = import_type("numpy", t.name, t.size, t.check);
        if (t.name == std::string_view("ndarray") && !the_ndarray_type)
            the_ndarray_type = reinterpret_cast<PyTypeObject *>(type.release());
    }
    import_type("builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::warn_if_larger);
    if (!the_numpy_empty)
        the_numpy_empty = check(PyObject_GetAttrString(import_module("numpy"), "empty")).release();
}

PyObject *numpy_empty() noexcept { return the_numpy_empty; }

bool is_dtype(PyObject *object) noexcept { return PyArray_DescrCheck(object); }

PyObject *new_empty_1d(Py_ssize_t length, PyObject *descr) noexcept {
    npy_intp dims[1] = {length};
    Py_INCREF(descr);  // PyArray_Empty takes over a reference, also when it fails
    return PyArray_Empty(1, dims, reinterpret_cast<PyArray_Descr *>(descr), 0);
}

bool array_memory(PyObject *object, ArrayMemory &out) noexcept {
    if (!the_ndarray_type || Py_TYPE(object) != the_ndarray_type) return false;
    PyBufferProcs *buffer = the_ndarray_type->tp_as_buffer;
    if (!buffer || buffer->bf_releasebuffer) return false;
    auto *array = reinterpret_cast<PyArrayObject *>(object);
    out.data = PyArray_BYTES(array);
    out.ndim = PyArray_NDIM(array);
    out.shape = PyArray_DIMS(array);
    out.strides = PyArray_STRIDES(array);
    out.descr = reinterpret_cast<PyObject *>(PyArray_DESCR(array));
    out.writable = PyArray_ISWRITEABLE(array);
    out.c_contiguous = PyArray_IS_C_CONTIGUOUS(array);
    return true;
}

}  // namespace detail
}  // namespace qb
