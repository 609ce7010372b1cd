// The reduce format of Fragmentation objects: the sixteen fields as a state tuple (arrays as
// view objects that share memory), a checksum of the field list, and the module-level
// __pyx_unpickle_Fragmentation that builds an object from them.

#include "fragmentation.hpp"

#include "convert.hpp"
#include "error.hpp"
#include "module.hpp"
#include "names.hpp"

#include <cstdint>
#include <string>

namespace fragmentation {

using qb::ArrayView;
using CharNames = ArrayView<qb::elem::uchar, 1>;  // how the ion names of a state bind

// The fields in the state's order (names sorted by character code, capitals first).
#define FIELD(...) QUORBEL_FIELD(Fragmentation, __VA_ARGS__)
const qb::FieldDecl state_fields[state_size] = {
    FIELD(H2O_mass), FIELD(H_mass), FIELD(OH_mass), FIELD(amino_acids_masses), FIELD(context),
    FIELD(count_cterm_ions), FIELD(count_ions), FIELD(count_nterm_ions),
    FIELD(cterm_ion_masses), FIELD(cterm_ion_names, CharNames), FIELD(include_precursor),
    FIELD(modification_masses), FIELD(nterm_ion_masses), FIELD(nterm_ion_names, CharNames),
    FIELD(proton_mass), FIELD(single_ion_mode),
};
#undef FIELD

namespace {

using namespace qb;

const Name s_unpickle{"__pyx_unpickle_Fragmentation"};

// The checksum written, and the ones accepted, for the state layout above.
constexpr int64_t checksum_written = 0xb39270a;
constexpr int64_t checksums_accepted[] = {0xb39270a, 0xaaad4ad, 0xc79c72d};

// ---- reduce ----

// The instance's attribute dictionary, or None for an object without one.
Ref instance_dict(PyObject *self) {
    PyObject *dict = PyObject_GetAttr(self, names::dunder_dict);
    if (dict) return Ref::steal(dict);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

Ref reduce_accel(Fragmentation &f) {
    PyObject *self = object_of(f);
    Ref state = state_of(fragmentation_class, self);
    Ref dict = instance_dict(self);
    bool two_step;
    if (dict.get() != Py_None && check(PyObject_IsTrue(dict))) {
        Ref extended = check(PyTuple_New(state_size + 1));
        for (Py_ssize_t i = 0; i < state_size; ++i)
            PyTuple_SET_ITEM(extended.get(), i, Py_NewRef(PyTuple_GET_ITEM(state.get(), i)));
        PyTuple_SET_ITEM(extended.get(), state_size, dict.release());
        state = extended;
        two_step = true;
    } else {
        two_step = f.context.get() != Py_None;
    }
    Ref unpickle = global(s_unpickle);
    Ref checksum = check(PyLong_FromLongLong(checksum_written));
    PyObject *cls = reinterpret_cast<PyObject *>(Py_TYPE(self));
    if (two_step) {
        Ref args = check(PyTuple_Pack(3, cls, checksum.get(), Py_None));
        return check(PyTuple_Pack(3, unpickle.get(), args.get(), state.get()));
    }
    Ref args = check(PyTuple_Pack(3, cls, checksum.get(), state.get()));
    return check(PyTuple_Pack(2, unpickle.get(), args.get()));
}

// ---- assigning a state ----

// The update of item 16 into the instance's attribute dictionary.
void update_instance_dict(PyObject *self, PyObject *extra) {
    if (!check(PyObject_IsTrue(extra))) return;
    Ref dict = check(PyObject_GetAttr(self, names::dunder_dict));
    if (PyDict_CheckExact(dict.get())) {
        check(PyDict_Update(dict, extra));
    } else {
        Ref update = check(PyObject_GetAttr(dict, names::update));
        check(PyObject_CallOneArg(update, extra));
    }
}

constexpr Routine set_state_routine{"__pyx_unpickle_Fragmentation__set_state"};

// Item by item in index order; a failing item stops the assignment, the items before it
// keep their new values. The counts are stored as given: fragmenting checks them.
void assign(PyObject *self, PyObject *state) {
    traced(set_state_routine, [&] {
        Py_ssize_t size = PyTuple_GET_SIZE(state);
        if (size < state_size)
            raise_format(PyExc_ValueError, "a Fragmentation state has %zd items, %zd expected",
                         size, Py_ssize_t{state_size});
        assign_state(fragmentation_class, self, state);
        if (size > state_size) update_instance_dict(self, PyTuple_GET_ITEM(state, state_size));
    });
}

void setstate_accel(Fragmentation &f, PyObject *state) {
    if (state == Py_None)
        raise(PyExc_TypeError,
              "cannot pass None into a C function argument that is declared 'not None'");
    if (!PyTuple_CheckExact(state))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple",
                     Py_TYPE(state)->tp_name);
    assign(object_of(f), state);
}

// ---- unpickling ----

[[noreturn]] void raise_incompatible_checksum(int64_t checksum) {
    Ref pickle_error = import_from("pickle", "PickleError");
    Ref format = check(PyUnicode_FromString(
        "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))"));
    const std::string fields = state_field_names(fragmentation_class);
    Ref values = check(Py_BuildValue("(LLLLs)", static_cast<long long>(checksum),
                                     static_cast<long long>(checksums_accepted[0]),
                                     static_cast<long long>(checksums_accepted[1]),
                                     static_cast<long long>(checksums_accepted[2]),
                                     fields.c_str()));
    Ref message = check(PyUnicode_Format(format, values));
    PyErr_SetObject(pickle_error, message);
    throw Raised{};
}

Ref unpickle(PyObject *cls, int64_t checksum, OptionalTuple state) {
    bool accepted = false;
    for (int64_t value : checksums_accepted) accepted = accepted || checksum == value;
    if (!accepted) raise_incompatible_checksum(checksum);
    PyObject *type = reinterpret_cast<PyObject *>(fragmentation_class.type());
    Ref create = check(PyObject_GetAttr(type, names::dunder_new));
    Ref object = check(PyObject_CallOneArg(create, cls));
    if (state != Py_None) assign(object, state);
    return object;
}

// Installed by install_pickling under two names each.
constexpr Function reduce_function{.name = "__reduce_accel__", .impl = typed<reduce_accel>};
constexpr Function setstate_function{
    .name = "__setstate_accel__", .params = {"state"}, .impl = typed<setstate_accel>};

}  // namespace

const Function unpickle_function{
    .name = "__pyx_unpickle_Fragmentation",
    .params = {"cls", "checksum", "state"},
    .impl = typed<unpickle>,
    .locals = {"result"},
};

void install_pickling() {
    PyTypeObject *owner = fragmentation_class.type();
    PyObject *type = reinterpret_cast<PyObject *>(owner);
    try {
        Ref reduce = new_function(reduce_function, owner);
        Ref setstate = new_function(setstate_function, owner);
        check(PyObject_SetAttrString(type, "__reduce_accel__", reduce));
        check(PyObject_SetAttrString(type, "__setstate_accel__", setstate));
        // The interpreter's pickling and copying call __reduce__ and __setstate__.
        check(PyObject_SetAttrString(type, "__reduce__", reduce));
        check(PyObject_SetAttrString(type, "__setstate__", setstate));
    } catch (const Raised &) {
        SavedError cause;
        PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                     owner->tp_name);
        cause.chain();
        throw;
    }
}

}  // namespace fragmentation
