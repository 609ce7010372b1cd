// Raising Python exceptions from C++, translating native exceptions, traceback entries.
#pragma once

#include "ref.hpp"

#include <exception>
#include <utility>

namespace qb {

[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise_format(PyObject *type, const char *format, ...);

// Sets the Python exception that matches a native exception. A Python exception that is
// already pending stays as it is.
void set_error_from(std::exception_ptr error) noexcept;
inline void set_error_from_current_exception() noexcept { set_error_from(std::current_exception()); }

// Adds one traceback entry for the routine `name` (a full dotted name) to the pending exception.
void add_traceback(const char *name, const char *file, int line) noexcept;

// The pending exception, taken out of the interpreter (nothing if none is pending) so that code
// which must not run with an exception set can run, or so that a new exception can take its
// place with it as context.
class SavedError {
public:
    SavedError() noexcept;
    SavedError(const SavedError &) = delete;
    SavedError &operator=(const SavedError &) = delete;
    ~SavedError();

    // Makes it the pending exception again.
    void restore() noexcept;
    // Makes it the context (__context__) of the exception now pending; with none pending, makes
    // it the pending exception again.
    void chain() noexcept;

private:
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exception_;
#else
    PyObject *type_, *value_, *traceback_;
#endif
};

// Runs `body`, the code of a routine that adds its own traceback entry when a Python exception
// passes through it; costs nothing while none does.
//     return traced("quorbel.accel.fragmentation.Fragmentation._fragment", __FILE__, __LINE__,
//                   [&] { ... });
template <class Body>
decltype(auto) traced(const char *name, const char *file, int line, Body &&body) {
    try {
        return body();
    } catch (...) {
        if (PyErr_Occurred()) add_traceback(name, file, line);
        throw;
    }
}

}  // namespace qb
