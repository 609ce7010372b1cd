// Conversion of scalar arguments and values to native numbers. Each throws Raised with the
// Python exception set when the object does not convert.
#pragma once

#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace qb {

bool to_bool(PyObject *o);          // True/False/None directly, anything else by its truth value
int32_t to_int(PyObject *o);        // "int"
int64_t to_int64(PyObject *o);      // signed 64-bit
Py_ssize_t to_intp(PyObject *o);    // pointer-sized signed index
size_t to_size_t(PyObject *o);      // "size_t"
uint32_t to_uint32(PyObject *o);    // "unsigned int"
uint64_t to_uint64(PyObject *o);    // "unsigned PY_LONG_LONG"
double to_double(PyObject *o);

// A pointer-sized signed index, NumPy's intp: a parameter of this type is converted by to_intp
// and shown as "intp_t" in signatures.
struct Index {
    Py_ssize_t value;
    operator Py_ssize_t() const noexcept { return value; }
};

}  // namespace qb
