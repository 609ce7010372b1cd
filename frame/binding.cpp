// Binding the positional and keyword arguments of a call to a function's parameters, with the
// interpreter's messages for every way a call can fail to bind.

#include "error.hpp"
#include "function_object.hpp"

#include <cstring>

namespace qb {

namespace {

// Count error: "%.200s() takes %.8s %zd positional argument%.1s (%zd given)".
[[noreturn]] void raise_count_error(const FunctionObject *f, Py_ssize_t given, bool too_many) {
    Py_ssize_t min = f->nrequired;
    Py_ssize_t max = f->nparams;
    const char *more;
    Py_ssize_t number;
    if (min == max) {
        more = "exactly";
        number = min;
    } else if (too_many) {
        more = "at most";
        number = max;
    } else {
        more = "at least";
        number = min;
    }
    raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->bare_name, more, number, number == 1 ? "" : "s", given);
}

[[noreturn]] void raise_keyword_error(const FunctionObject *f, PyObject *key, bool repeated) {
    if (repeated)
        raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     f->bare_name, key);
    raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", f->bare_name,
                 key);
}

void require_string_key(const FunctionObject *f, PyObject *key) {
    if (!PyUnicode_Check(key))
        raise_format(PyExc_TypeError, "%.200s() keywords must be strings", f->bare_name);
}

// Same length, same character width, same bytes.
bool same_text(PyObject *a, PyObject *b) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (length != PyUnicode_GET_LENGTH(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// Index of the parameter in [from, to) named `key`, or -1.
Py_ssize_t find_param(const FunctionObject *f, PyObject *key, Py_ssize_t from, Py_ssize_t to) {
    for (Py_ssize_t i = from; i < to; ++i)
        if (f->param_names[i] == key) return i;
    bool exact = PyUnicode_CheckExact(key);
    for (Py_ssize_t i = from; i < to; ++i) {
        if (exact ? same_text(key, f->param_names[i])
                  : check(PyObject_RichCompareBool(key, f->param_names[i], Py_EQ)) != 0)
            return i;
    }
    return -1;
}

// A keyword that names no parameter still free: the error names it as repeated when it names a
// parameter bound by position.
[[noreturn]] void raise_unbindable_keyword(const FunctionObject *f, PyObject *key,
                                           Py_ssize_t nargs) {
    raise_keyword_error(f, key, find_param(f, key, 0, nargs) >= 0);
}

// Required parameters still unbound fail with the count error; optional ones get their default.
void fill_defaults(const FunctionObject *f, Py_ssize_t nargs, PyObject **bound) {
    for (Py_ssize_t i = nargs; i < f->nrequired; ++i)
        if (!bound[i]) raise_count_error(f, i, false);
    for (Py_ssize_t i = f->nrequired; i < f->nparams; ++i)
        if (!bound[i]) bound[i] = PyTuple_GET_ITEM(f->defaults, i - f->nrequired);
}

// The positional arguments, and null for every other parameter.
void bind_positional(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                     PyObject **bound) {
    if (nargs > f->nparams) raise_count_error(f, nargs, true);
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    for (Py_ssize_t i = nargs; i < f->nparams; ++i) bound[i] = nullptr;
}

// Keyword dictionary path of bind_classic.
void bind_keyword_dict(const FunctionObject *f, Py_ssize_t nargs, PyObject *kwargs,
                       PyObject **bound) {
    Py_ssize_t found = 0;
    for (Py_ssize_t i = nargs; i < f->nparams; ++i) {
        PyObject *value = PyDict_GetItemWithError(kwargs, f->param_names[i]);
        if (value) {
            bound[i] = value;
            ++found;
        } else if (PyErr_Occurred()) {
            throw Raised{};
        }
    }
    if (found == PyDict_GET_SIZE(kwargs)) return;
    // Some key names no free parameter: find the first one in the dictionary's order.
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &position, &key, &value)) {
        require_string_key(f, key);
        if (find_param(f, key, nargs, f->nparams) < 0) raise_unbindable_keyword(f, key, nargs);
    }
}

}  // namespace

void bind_arguments(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs,
                    PyObject *kwnames, PyObject **bound) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (f->nparams == 0 && !f->method) {
        if (nkw > 0)
            raise_format(PyExc_TypeError, "%.200s() %s", f->bare_name,
                         "takes no keyword arguments");
        if (nargs > 0)
            raise_format(PyExc_TypeError, "%.200s() %s (%zd given)", f->bare_name,
                         "takes no arguments", nargs);
        return;
    }
    bind_positional(f, args, nargs, bound);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        require_string_key(f, key);
        Py_ssize_t index = find_param(f, key, nargs, f->nparams);
        if (index >= 0 && !bound[index]) {
            bound[index] = args[nargs + k];
            continue;
        }
        raise_keyword_error(f, key, index >= 0 || find_param(f, key, 0, nargs) >= 0);
    }
    fill_defaults(f, nargs, bound);
}

void raise_receiver_error(const FunctionObject *f, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1)
        raise_format(PyExc_TypeError, "unbound method %U() needs an argument", f->qualname);
    raise_format(PyExc_TypeError,
                 "descriptor '%U' requires a '%.100s' object but received a '%.100s'",
                 f->qualname, f->owner->tp_name, Py_TYPE(args[0])->tp_name);
}

void bind_classic(PyObject *function, PyObject *args, PyObject *kwargs, PyObject **bound) {
    const FunctionObject *f = as_function(function);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    bind_positional(f, PySequence_Fast_ITEMS(args), nargs, bound);
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) bind_keyword_dict(f, nargs, kwargs, bound);
    fill_defaults(f, nargs, bound);
}

}  // namespace qb
