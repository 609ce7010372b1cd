// Strings and numbers that module code uses, created once when the module is executed.
#pragma once

#include "ref.hpp"

namespace qb {

// An interned string with its hash computed, created at module exec. Declared at namespace
// scope next to the code that uses it:
//     const qb::Name s_randbits{"randbits"};
class Name {
public:
    explicit Name(const char *text) noexcept;
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;

    PyObject *get() const noexcept { return object_; }
    operator PyObject *() const noexcept { return object_; }
    const char *text() const noexcept { return text_; }

private:
    friend void create_constants();
    const char *text_;
    PyObject *object_ = nullptr;
    Name *next_;
};

// An integer constant of the module code, created at module exec.
class Int {
public:
    explicit Int(long long value) noexcept;
    Int(const Int &) = delete;
    Int &operator=(const Int &) = delete;

    PyObject *get() const noexcept { return object_; }
    operator PyObject *() const noexcept { return object_; }

private:
    friend void create_constants();
    long long value_;
    PyObject *object_ = nullptr;
    Int *next_;
};

// The keyword names of a vector call, a tuple of interned strings created at module exec:
//     const qb::Keywords kw_dtype{"dtype"};
//     PyObject_Vectorcall(function, args, 1, kw_dtype);   // function(args[0], dtype=args[1])
class Keywords {
public:
    explicit Keywords(const char *name) noexcept;
    Keywords(const Keywords &) = delete;
    Keywords &operator=(const Keywords &) = delete;

    PyObject *get() const noexcept { return object_; }
    operator PyObject *() const noexcept { return object_; }

private:
    friend void create_constants();
    const char *name_;
    PyObject *object_ = nullptr;
    Keywords *next_;
};

// Creates (or, after a failed exec, re-creates) every Name, Int and Keywords of this module.
void create_constants();

// Names that the frame and several modules use: NumPy's functions and types, the attributes of
// arrays and dtypes, and the special names of objects. Hidden, as everything of a module is: so
// that code reads them directly, not through the table of global addresses.
#pragma GCC visibility push(hidden)
namespace names {
extern const Name np, numpy, dtype, ndarray, intp, uint8, bool_;
extern const Name empty, zeros, array, frombuffer, prod, searchsorted;
extern const Name ndim, shape, strides, itemsize, base, flags, c_contiguous, kind;
extern const Name dunder_dict, dunder_new, dunder_init, update;
}  // namespace names

// Small integers of module code.
namespace numbers {
extern const Int zero, one;
}  // namespace numbers
#pragma GCC visibility pop

}  // namespace qb
