// Raising Python exceptions from C++, translating native exceptions, traceback entries.
#pragma once

#include "ref.hpp"

#include <concepts>
#include <exception>
#include <source_location>
#include <type_traits>
#include <utility>

namespace qb {

[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise_format(PyObject *type, const char *format, ...);

// Sets the Python exception that matches a native exception. A Python exception that is
// already pending stays as it is.
void set_error_from(std::exception_ptr error) noexcept;
inline void set_error_from_current_exception() noexcept { set_error_from(std::current_exception()); }

// A traceback entry: the routine's full dotted name, and the source path and line it is
// reported at.
struct TracebackEntry {
    const char *name;
    const char *file;
    int line;
};

// Adds the entry to the pending exception.
void add_traceback(const TracebackEntry &entry) noexcept;

// An internal routine of module code that adds its own traceback entry: its name within the
// module (for example "Fragmentation._fragment") and where it is declared. Declared once, at
// namespace scope, next to the routine.
struct Routine {
    const char *name;
    std::source_location where = std::source_location::current();
};

// Adds the entry of `routine` of the module being run (module.cpp).
void add_routine_traceback(const Routine &routine) noexcept;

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

// The one boundary between the interpreter and C++. Runs `body` where the interpreter calls in
// and takes a failure value with its exception set (null, -1) instead of a C++ exception: any
// exception leaving `body` is translated (set_error_from), then `on_failure` runs, adds the
// traceback entry where the boundary has one, and gives the failure value.
template <class Body, std::invocable OnFailure>
auto at_boundary(Body &&body, OnFailure &&on_failure) noexcept -> decltype(body()) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_current_exception();
    }
    return std::forward<OnFailure>(on_failure)();
}

// The same for a boundary whose failure value is null or -1 and whose failure adds `entry`
// (none when it is null).
template <class Body>
auto at_boundary(Body &&body, const TracebackEntry *entry) noexcept -> decltype(body()) {
    using Result = decltype(body());
    return at_boundary(std::forward<Body>(body), [entry]() noexcept -> Result {
        if (entry) add_traceback(*entry);
        if constexpr (std::is_pointer_v<Result>)
            return nullptr;
        else
            return -1;
    });
}

// Runs `body`, the code of an internal routine that adds its own traceback entry when an error
// passes through it (a native exception translated first); costs nothing while none does.
//     constexpr Routine fragment_routine{"Fragmentation._fragment"};
//     return traced(fragment_routine, [&] { ... });
template <class Body>
decltype(auto) traced(const Routine &routine, Body &&body) {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_current_exception();
        add_routine_traceback(routine);
        throw Raised{};
    }
}

}  // namespace qb
