// NumPy's array interface and type objects, as the frame uses them, and the check that lets
// module code take a native path in place of a call through its `np` attribute.
#pragma once

#include "ref.hpp"

namespace qb::detail {

// Imports the array interface before any module code runs; a failure becomes an ImportError
// that replaces the underlying exception.
void import_numpy_api_at_exec();

// Looks up and checks NumPy's type objects and builtins.type.
void import_numpy_types();

// The memory of a NumPy array as the array object itself records it.
struct ArrayMemory {
    char *data;
    int ndim;
    const Py_ssize_t *shape;
    const Py_ssize_t *strides;
    PyObject *descr;  // borrowed
    bool writable;
    bool c_contiguous;
};

// numpy.empty as looked up at exec.
PyObject *numpy_empty() noexcept;

// True for a numpy.dtype instance.
bool is_dtype(PyObject *object) noexcept;

// What numpy.empty(length, dtype=descr) returns, created directly: a new C-ordered array of
// `length` elements of the dtype `descr`. Null with an exception set on failure.
PyObject *new_empty_1d(Py_ssize_t length, PyObject *descr) noexcept;

// Reads the memory of an exact numpy.ndarray without a buffer request. False for any other
// object, and when NumPy's arrays expect a release call for each buffer they export.
bool array_memory(PyObject *object, ArrayMemory &out) noexcept;

}  // namespace qb::detail

namespace qb {

// `import numpy as np` in module code: binds the module attribute `np` and remembers that module
// and the objects its attributes name now, for numpy_function_is_original.
void import_numpy_as_np();

// True while the module attribute `np` is still the NumPy module imported at exec and
// np.<name> is still the object NumPy had then. Module code takes a native path only when this
// holds. `name` is an interned qb::Name; the check is three dictionary lookups and never fails
// (a lookup that raises counts as "replaced", and the Python-level call then raises it).
bool numpy_function_is_original(PyObject *name);

// numpy.ndarray as looked up at exec.
PyTypeObject *ndarray_type() noexcept;

// Address of element 0 of a NumPy array (or subclass instance); null for any other object.
char *array_first_byte(PyObject *object) noexcept;

}  // namespace qb
