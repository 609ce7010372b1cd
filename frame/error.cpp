#include "error.hpp"

#include <cstdarg>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace qb {

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw Raised{};
}

void raise_format(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw Raised{};
}

void set_error_from(std::exception_ptr error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const Raised &) {
        return;
    } catch (...) {
        if (PyErr_Occurred()) return;
    }
    // The order of the handlers decides which Python exception a native one becomes.
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc &e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure &e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error &e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

void add_traceback(const char *name, const char *file, int line) noexcept {
    _PyTraceback_Add(name, file, line);
}

}  // namespace qb
