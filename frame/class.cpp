// Class objects made from their declarations, their instances' life cycle, and the reduce state.

#include "class.hpp"

#include "module.hpp"

#include <iterator>
#include <vector>

namespace qb {

void define_class(const Class &c) {
    *c.instance.declared = &c;
    bool collected = false;  // instances hold objects that may form cycles
    for (const FieldDecl &f : c.state) collected = collected || f.object;
    std::string doc = signature_line(c.init, c.name, false);
    if (*c.doc) {
        doc += "\n\n";
        doc += c.doc;
    }
    // The type keeps pointing to this text: made once, the same for every exec.
    if (c.made.type_name.empty()) c.made.type_name = std::string(state().full_name) + '.' + c.name;

    std::vector<PyType_Slot> slots = {
        {Py_tp_doc, const_cast<char *>(doc.c_str())},
        {Py_tp_new, reinterpret_cast<void *>(c.instance.create)},
        {Py_tp_dealloc, reinterpret_cast<void *>(c.instance.dealloc)},
    };
    if (c.init.impl.call) slots.push_back({Py_tp_init, reinterpret_cast<void *>(c.instance.init)});
    if (collected) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void *>(c.instance.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void *>(c.instance.clear)});
    }
    slots.push_back({0, nullptr});
    PyType_Spec spec = {
        c.made.type_name.c_str(),
        static_cast<int>(c.instance.basicsize),
        0,
        static_cast<unsigned int>(Py_TPFLAGS_DEFAULT |
                                  (c.subclassable ? Py_TPFLAGS_BASETYPE : 0UL) |
                                  (collected ? Py_TPFLAGS_HAVE_GC : 0UL)),
        slots.data(),
    };
    auto *type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&spec)).release());
    Py_XSETREF(c.made.type, type);
    if (c.init.impl.call) Py_XSETREF(c.made.init_function, new_function(c.init, type).release());
    set_attr(c.name, reinterpret_cast<PyObject *>(type));
}

void add_methods(const Class &c) {
    for (const Function &method : c.methods) {
        Ref function = new_function(method, c.type());
        check(PyObject_SetAttrString(reinterpret_cast<PyObject *>(c.type()), method.name,
                                     function));
    }
}

Ref state_of(const Class &c, PyObject *self) {
    Ref state = check(PyTuple_New(static_cast<Py_ssize_t>(c.state.size())));
    Py_ssize_t i = 0;
    for (const FieldDecl &f : c.state) PyTuple_SET_ITEM(state.get(), i++, f.get(self).release());
    return state;
}

void assign_state(const Class &c, PyObject *self, PyObject *state) {
    Py_ssize_t i = 0;
    for (const FieldDecl &f : c.state) f.set(self, PyTuple_GET_ITEM(state, i++));
}

std::string state_field_names(const Class &c) {
    std::string names;
    for (const FieldDecl &f : c.state) {
        if (!names.empty()) names += ", ";
        names += f.name;
    }
    return names;
}

namespace detail {

int init_instance(const Class &c, PyObject *self, PyObject *args, PyObject *kwargs) {
    return at_boundary([&] {
        PyObject *bound[max_params];
        bind_classic(c.made.init_function, args, kwargs, bound);
        call_bound(c.made.init_function, self, bound);
        return 0;
    }, function_traceback(c.made.init_function));
}

int traverse_instance(const Class &c, PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type hold their type; apart from it only the object fields count.
    Py_VISIT(Py_TYPE(self));
    for (const FieldDecl &f : c.state)
        if (f.object) Py_VISIT(f.object(self)->get());
    return 0;
}

void clear_instance(const Class &c, PyObject *self) {
    for (const FieldDecl &f : c.state)
        if (f.object) *f.object(self) = Py_None;
}

[[noreturn]] void raise_not_enough(Py_ssize_t expected, Py_ssize_t found) {
    raise_format(PyExc_IndexError,
                 "not enough values found during array assignment, expected %zd, got %zd",
                 expected, found);
}

[[noreturn]] void raise_too_many(Py_ssize_t expected) {
    raise_format(PyExc_IndexError, "too many values found during array assignment, expected %zd",
                 expected);
}

// Exactly n numbers; the array changes only when all of them converted.
void assign_doubles(double *to, Py_ssize_t n, PyObject *values) {
    Py_ssize_t length = PyObject_Length(values);
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw Raised{};
        PyErr_Clear();  // no usable length: count while iterating
    } else if (length < n) {
        raise_not_enough(n, length);
    } else if (length > n) {
        raise_too_many(n);
    }
    double local[128];  // fixed arrays are short: no allocation
    std::vector<double> allocated(n > Py_ssize_t{std::size(local)} ? static_cast<size_t>(n) : 0);
    double *converted = allocated.empty() ? local : allocated.data();
    Ref iterator = check(PyObject_GetIter(values));
    Py_ssize_t count = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator))) {
        if (count == n) raise_too_many(n);
        converted[count++] = to_double(item);
    }
    if (PyErr_Occurred()) throw Raised{};
    if (count < n) raise_not_enough(n, count);
    std::memcpy(to, converted, static_cast<size_t>(n) * sizeof(double));
}

Ref list_of_doubles(const double *values, Py_ssize_t n) {
    Ref list = check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.get(), i, check(PyFloat_FromDouble(values[i])).release());
    return list;
}

}  // namespace detail

}  // namespace qb
