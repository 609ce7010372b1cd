// NumPy's array interface and type objects, as the frame uses them (private to the frame).
#pragma once

#include "ref.hpp"

namespace qb::detail {

// Imports the array interface before any module code runs; a failure becomes an ImportError
// that replaces the underlying exception.
void import_numpy_api_at_exec();

// Looks up and checks NumPy's type objects and builtins.type.
void import_numpy_types();

}  // namespace qb::detail

namespace qb {

// numpy.ndarray as looked up at exec.
PyTypeObject *ndarray_type() noexcept;

// Address of element 0 of a NumPy array (or subclass instance); null for any other object.
char *array_first_byte(PyObject *object) noexcept;

}  // namespace qb
