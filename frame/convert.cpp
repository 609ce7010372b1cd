#include "convert.hpp"

#include "error.hpp"

#include <climits>

namespace qb {

namespace {

// An int object for `o`: `o` itself when it is an int, else the result of its type's __int__.
Ref as_int_object(PyObject *o) {
    if (PyLong_Check(o)) return Ref::borrow(o);
    PyNumberMethods *number = Py_TYPE(o)->tp_as_number;
    if (!number || !number->nb_int) raise(PyExc_TypeError, "an integer is required");
    Ref result = check(number->nb_int(o));
    if (PyLong_CheckExact(result)) return result;
    if (PyLong_Check(result)) {
        check(PyErr_WarnFormat(
            PyExc_DeprecationWarning, 1,
            "__int__ returned non-int (type %.200s).  The ability to return an instance of a "
            "strict subclass of int is deprecated, and may be removed in a future version of "
            "Python.",
            Py_TYPE(result.get())->tp_name));
        return result;
    }
    raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
}

[[noreturn]] void raise_negative(const char *kind) {
    raise_format(PyExc_OverflowError, "can't convert negative value to %.200s", kind);
}

// The sign of an int object, read without running Python code. The interpreter's own sign
// reader (_PyLong_Sign) is private; its public successor PyLong_GetSign comes only in 3.14.
bool is_negative(PyObject *integer) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow) return overflow < 0;  // the value is then -1
    if (value == -1 && PyErr_Occurred()) throw Raised{};
    return value < 0;
}

}  // namespace

bool to_bool(PyObject *o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    return check(PyObject_IsTrue(o)) != 0;
}

int32_t to_int(PyObject *o) {
    Ref integer = as_int_object(o);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (value == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow || value < INT_MIN || value > INT_MAX)
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int32_t>(value);
}

int64_t to_int64(PyObject *o) {
    Ref integer = as_int_object(o);
    long value = PyLong_AsLong(integer);
    if (value == -1 && PyErr_Occurred()) throw Raised{};
    return value;
}

Py_ssize_t to_intp(PyObject *o) {
    static_assert(sizeof(Py_ssize_t) == sizeof(long));
    return to_int64(o);
}

size_t to_size_t(PyObject *o) {
    Ref integer = as_int_object(o);
    if (is_negative(integer)) raise_negative("size_t");
    unsigned long value = PyLong_AsUnsignedLong(integer);
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw Raised{};
    return value;
}

uint32_t to_uint32(PyObject *o) {
    Ref integer = as_int_object(o);
    if (is_negative(integer)) raise_negative("unsigned int");
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (value == -1 && PyErr_Occurred()) throw Raised{};
    if (overflow || value > static_cast<long long>(UINT_MAX))
        raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "unsigned int");
    return static_cast<uint32_t>(value);
}

uint64_t to_uint64(PyObject *o) {
    Ref integer = as_int_object(o);
    if (is_negative(integer)) raise_negative("unsigned PY_LONG_LONG");
    unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Raised{};
    return value;
}

double to_double(PyObject *o) {
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    double value = PyFloat_AsDouble(o);
    if (value == -1.0 && PyErr_Occurred()) throw Raised{};
    return value;
}

}  // namespace qb
