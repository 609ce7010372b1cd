// Owning references to Python objects, and the one error convention of the frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace qb {

// Thrown by frame and module code when a Python exception is already set. Whoever catches it
// at a boundary turns it into "return NULL with the exception set".
struct Raised {};

// An owning reference (a new reference); releases it on destruction.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref &operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject *o) noexcept {
        Ref r;
        r.p_ = o;
        return r;
    }
    // Adds a reference to a borrowed object (may be null).
    static Ref borrow(PyObject *o) noexcept {
        Py_XINCREF(o);
        return steal(o);
    }

    PyObject *get() const noexcept { return p_; }
    operator PyObject *() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject *release() noexcept { return std::exchange(p_, nullptr); }

private:
    PyObject *p_ = nullptr;
};

// Wraps the result of a C-API call that returns a new reference or null with an exception set.
inline Ref check(PyObject *o) {
    if (!o) throw Raised{};
    return Ref::steal(o);
}

// For C-API calls that return -1 with an exception set.
inline int check(int status) {
    if (status < 0) throw Raised{};
    return status;
}

}  // namespace qb
