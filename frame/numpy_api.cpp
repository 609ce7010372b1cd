// The only translation unit that includes NumPy's headers: the array-interface table of this
// module lives here.
#include "numpy_api.hpp"

#include "error.hpp"
#include "module.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <string>

namespace qb {

namespace {
PyTypeObject *the_ndarray_type = nullptr;
PyObject *the_numpy_empty = nullptr;
PyObject *the_numpy_module = nullptr;
PyObject *numpy_names_at_exec = nullptr;  // a copy of numpy.__dict__ as it was at exec
const Name s_np{"np"};
}

PyTypeObject *ndarray_type() noexcept { return the_ndarray_type; }

bool numpy_function_is_original(PyObject *name) {
    if (!the_numpy_module || !numpy_names_at_exec) return false;
    PyObject *np = PyDict_GetItemWithError(state().dict, s_np);
    if (np != the_numpy_module) {
        if (PyErr_Occurred()) throw Raised{};
        return false;
    }
    PyObject *now = PyDict_GetItemWithError(PyModule_GetDict(np), name);
    if (!now) {
        if (PyErr_Occurred()) throw Raised{};
        return false;
    }
    return now == PyDict_GetItemWithError(numpy_names_at_exec, name);
}

char *array_first_byte(PyObject *object) noexcept {
    if (!the_ndarray_type || !PyObject_TypeCheck(object, the_ndarray_type)) return nullptr;
    return PyArray_BYTES(reinterpret_cast<PyArrayObject *>(object));
}

void import_numpy_api() {
    if (_import_array() == 0) return;
    // Only ordinary exceptions are wrapped; KeyboardInterrupt and the like pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw Raised{};
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    _PyErr_ChainExceptions(type, value, traceback);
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
    Ref numpy = import_module("numpy");
    if (!the_numpy_empty) the_numpy_empty = check(PyObject_GetAttrString(numpy, "empty")).release();
    if (!the_numpy_module) {
        numpy_names_at_exec = check(PyDict_Copy(PyModule_GetDict(numpy))).release();
        the_numpy_module = numpy.release();
    }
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
