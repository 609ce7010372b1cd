// Raising Python exceptions from C++, translating native exceptions, traceback entries.
#pragma once

#include "ref.hpp"

#include <exception>

namespace qb {

[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise_format(PyObject *type, const char *format, ...);

// Sets the Python exception that matches a native exception. A Python exception that is
// already pending stays as it is.
void set_error_from(std::exception_ptr error) noexcept;
inline void set_error_from_current_exception() noexcept { set_error_from(std::current_exception()); }

// Adds one traceback entry for the routine `name` (a full dotted name) to the pending exception.
void add_traceback(const char *name, const char *file, int line) noexcept;

// Marks a routine that adds its own traceback entry when a Python exception passes through it.
//     TraceScope scope{"quorbel.accel.fragmentation.Fragmentation._fragment", __FILE__, __LINE__};
class TraceScope {
public:
    TraceScope(const char *name, const char *file, int line) noexcept
        : name_(name), file_(file), line_(line), exceptions_(std::uncaught_exceptions()) {}
    TraceScope(const TraceScope &) = delete;
    TraceScope &operator=(const TraceScope &) = delete;
    ~TraceScope() {
        if (std::uncaught_exceptions() > exceptions_ && PyErr_Occurred())
            add_traceback(name_, file_, line_);
    }

private:
    const char *name_;
    const char *file_;
    int line_;
    int exceptions_;
};

}  // namespace qb
