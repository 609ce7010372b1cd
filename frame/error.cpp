#include "error.hpp"

#include <frameobject.h>  // PyFrame_New

#include <cstdarg>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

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

// 3.12 keeps the pending exception as one object; 3.11 as a (type, value, traceback) triple,
// which is kept as it was fetched (not normalised) until it has to be chained.
#if PY_VERSION_HEX >= 0x030C0000

SavedError::SavedError() noexcept : exception_(PyErr_GetRaisedException()) {}

SavedError::~SavedError() { Py_XDECREF(exception_); }

void SavedError::restore() noexcept {
    PyErr_SetRaisedException(std::exchange(exception_, nullptr));
}

void SavedError::chain() noexcept {
    PyObject *previous = std::exchange(exception_, nullptr);
    if (!previous) return;
    if (!PyErr_Occurred()) {
        PyErr_SetRaisedException(previous);
        return;
    }
    PyObject *current = PyErr_GetRaisedException();
    PyException_SetContext(current, previous);
    PyErr_SetRaisedException(current);
}

#else

SavedError::SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }

SavedError::~SavedError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
}

void SavedError::restore() noexcept {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
}

void SavedError::chain() noexcept {
    PyObject *type = std::exchange(type_, nullptr);
    PyObject *value = std::exchange(value_, nullptr);
    PyObject *traceback = std::exchange(traceback_, nullptr);
    if (!type) return;
    if (!PyErr_Occurred()) {
        PyErr_Restore(type, value, traceback);
        return;
    }
    PyObject *current_type, *current, *current_traceback;
    PyErr_Fetch(&current_type, &current, &current_traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    PyErr_NormalizeException(&current_type, &current, &current_traceback);
    PyException_SetContext(current, value);
    PyErr_Restore(current_type, current, current_traceback);
}

#endif

// An entry is a frame of our own, over an empty code object that carries the routine's name,
// source path and line, added to the exception's traceback: all public API, the way the
// interpreter's own private helper for this (_PyTraceback_Add, gone from the headers in 3.13)
// does it. Tracebacks show the entry like one of a Python function; its line is the code
// object's first line.
void add_traceback(const TracebackEntry &entry) noexcept {
    // Making the code object may run Python code (a file system encoding's codec), which must
    // not see the pending exception.
    SavedError pending;
    PyObject *globals = PyDict_New();
    PyCodeObject *code =
        globals ? PyCode_NewEmpty(entry.file, entry.name, entry.line) : nullptr;
    PyFrameObject *frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(code);
    Py_XDECREF(globals);
    if (!frame) {
        // No entry: the failure to make one is raised, with the exception as its context.
        pending.chain();
        return;
    }
    pending.restore();
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace qb
