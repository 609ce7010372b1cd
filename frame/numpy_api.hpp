// NumPy's array interface and type objects, as the frame uses them, and the check that lets
// module code take a native path in place of a call through its `np` attribute.
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace qb {

// `import numpy as np` in module code: binds the module attribute `np` and remembers that module
// and the objects its attributes name now, for numpy_function_is_original.
void import_numpy_as_np();

// True while the module attribute `np` is still the NumPy module imported at exec and
// np.<name> is still the object NumPy had then. Module code takes a native path only when this
// holds. `name` is an interned qb::Name; the check is three dictionary lookups and never fails
// (a lookup that raises counts as "replaced", and the Python-level call then raises it).
bool numpy_function_is_original(PyObject *name);

// np.<name> itself (borrowed) while numpy_function_is_original(name) holds, else null.
PyObject *original_numpy_attr(PyObject *name) noexcept;

// numpy.ndarray as looked up at exec.
PyTypeObject *ndarray_type() noexcept;

// Address of element 0 of a NumPy array (or subclass instance); null for any other object.
char *array_first_byte(PyObject *object) noexcept;

}  // namespace qb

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
    bool has_fields;  // a record dtype, whose field names go into the format
    // What NumPy's buffer export of this array depends on besides the dtype: its aligned flag
    // and the largest power of two (up to 16) dividing the address and the strides that count.
    uint8_t alignment_class;
};

// Reads the memory of an exact numpy.ndarray without a buffer request. False for any other
// object, for arrays with flags that a buffer request would act on (NumPy's internal ones),
// and when NumPy's arrays expect a release call for each buffer they export.
bool array_memory(PyObject *object, ArrayMemory &out) noexcept;

// True for a numpy.dtype instance.
bool is_dtype(PyObject *object) noexcept;

// The dtype instance that NumPy makes of `type` (a scalar type such as numpy.intp) when it is
// passed as a dtype, or null with an exception set.
PyObject *dtype_of(PyObject *type) noexcept;

// The dtype of np.empty(n) without a dtype argument: float64 (borrowed).
PyObject *default_dtype() noexcept;

// What np.empty(extents, dtype) (or np.zeros when `zeroed`) returns, made without a Python
// call: a new C-ordered array of the dtype instance `descr`, owning memory from NumPy's current
// memory handler, with the flags and strides that NumPy gives its own. Null without an exception
// where this path does not make the array exactly as NumPy would (no bytes, a dtype that NumPy
// must initialise or reshape, sizes NumPy refuses, memory NumPy could not allocate either): the
// caller then makes the Python-level call, which gives NumPy's own result or error.
PyObject *new_numpy_array(int ndim, const Py_ssize_t *extents, PyObject *descr,
                          bool zeroed) noexcept;

}  // namespace qb::detail
