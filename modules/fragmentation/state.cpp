// The reduce format of Fragmentation objects: the sixteen fields as a state tuple (arrays as
// view objects that share memory), a checksum of the field list, and the module-level
// __pyx_unpickle_Fragmentation that builds an object from them.

#include "fragmentation.hpp"

#include "convert.hpp"
#include "error.hpp"
#include "function.hpp"
#include "module.hpp"
#include "names.hpp"

#include <cstdint>
#include <cstring>

namespace fragmentation {

namespace {

using namespace qb;

const Name s_dict{"__dict__"};
const Name s_update{"update"};
const Name s_new{"__new__"};
const Name s_unpickle{"__pyx_unpickle_Fragmentation"};

// The checksum written, and the ones accepted, for the state layout below.
constexpr int64_t checksum_written = 0xb39270a;
constexpr int64_t checksums_accepted[] = {0xb39270a, 0xaaad4ad, 0xc79c72d};

constexpr const char field_list[] =
    "H2O_mass, H_mass, OH_mass, amino_acids_masses, context, count_cterm_ions, count_ions, "
    "count_nterm_ions, cterm_ion_masses, cterm_ion_names, include_precursor, "
    "modification_masses, nterm_ion_masses, nterm_ion_names, proton_mass, single_ion_mode";

constexpr Py_ssize_t state_size = 16;  // 17 with a subclass's attribute dictionary

using CharNameView = ArrayView<elem::uchar, 1>;

Ref new_int(long value) { return check(PyLong_FromLong(value)); }
Ref new_float(double value) { return check(PyFloat_FromDouble(value)); }

// ---- reduce ----

Ref amino_acid_list(const FragmentationObject &f) {
    Ref list = check(PyList_New(amino_acid_count));
    for (int c = 0; c < amino_acid_count; ++c)
        PyList_SET_ITEM(list.get(), c, new_float(f.amino_acids_masses[c]).release());
    return list;
}

// The state tuple, in the field order of the checksum (names sorted, capitals first).
Ref state_of(const FragmentationObject &f) {
    Ref state = check(PyTuple_New(state_size));
    Py_ssize_t i = 0;
    auto put = [&](Ref item) { PyTuple_SET_ITEM(state.get(), i++, item.release()); };
    put(new_float(f.H2O_mass));
    put(new_float(f.H_mass));
    put(new_float(f.OH_mass));
    put(amino_acid_list(f));
    put(Ref::borrow(f.context));
    put(new_int(f.count_cterm_ions));
    put(new_int(f.count_ions));
    put(new_int(f.count_nterm_ions));
    put(f.cterm_ion_masses.to_object());
    put(f.cterm_ion_names.to_object());
    put(new_int(f.include_precursor));
    put(f.modification_masses.to_object());
    put(f.nterm_ion_masses.to_object());
    put(f.nterm_ion_names.to_object());
    put(new_float(f.proton_mass));
    put(new_int(f.single_ion_mode));
    return state;
}

// The instance's attribute dictionary, or None for an object without one.
Ref instance_dict(PyObject *self) {
    PyObject *dict = PyObject_GetAttr(self, s_dict);
    if (dict) return Ref::steal(dict);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Raised{};
    PyErr_Clear();
    return Ref::borrow(Py_None);
}

Ref reduce_accel(const Call &call) {
    PyObject *self = call.self;
    FragmentationObject &f = *as_fragmentation(self);
    Ref state = state_of(f);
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
        two_step = f.context != Py_None;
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

[[noreturn]] void raise_not_enough(Py_ssize_t found) {
    raise_format(PyExc_IndexError,
                 "not enough values found during array assignment, expected %zd, got %zd",
                 Py_ssize_t{amino_acid_count}, found);
}

[[noreturn]] void raise_too_many() {
    raise_format(PyExc_IndexError, "too many values found during array assignment, expected %zd",
                 Py_ssize_t{amino_acid_count});
}

// Exactly 90 numbers; the table changes only when all of them converted.
void assign_amino_acid_masses(FragmentationObject &f, PyObject *values) {
    Py_ssize_t length = PyObject_Length(values);
    if (length < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw Raised{};
        PyErr_Clear();  // no usable length: count while iterating
    } else if (length < amino_acid_count) {
        raise_not_enough(length);
    } else if (length > amino_acid_count) {
        raise_too_many();
    }
    double masses[amino_acid_count];
    Ref iterator = check(PyObject_GetIter(values));
    Py_ssize_t count = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator))) {
        if (count == amino_acid_count) raise_too_many();
        masses[count++] = to_double(item);
    }
    if (PyErr_Occurred()) throw Raised{};
    if (count < amino_acid_count) raise_not_enough(count);
    std::memcpy(f.amino_acids_masses, masses, sizeof masses);
}

// The update of item 16 into the instance's attribute dictionary.
void update_instance_dict(PyObject *self, PyObject *extra) {
    if (!check(PyObject_IsTrue(extra))) return;
    Ref dict = check(PyObject_GetAttr(self, s_dict));
    if (PyDict_CheckExact(dict.get())) {
        check(PyDict_Update(dict, extra));
    } else {
        Ref update = check(PyObject_GetAttr(dict, s_update));
        check(PyObject_CallOneArg(update, extra));
    }
}

// Item by item in index order; a failing item stops the assignment, the items before it
// keep their new values. The counts are stored as given: fragmenting checks them.
void assign_state_items(PyObject *self, PyObject *state) {
    Py_ssize_t size = PyTuple_GET_SIZE(state);
    if (size < state_size)
        raise_format(PyExc_ValueError, "a Fragmentation state has %zd items, %zd expected", size,
                     state_size);
    FragmentationObject &f = *as_fragmentation(self);
    auto item = [state](Py_ssize_t i) { return PyTuple_GET_ITEM(state, i); };
    f.H2O_mass = to_double(item(0));
    f.H_mass = to_double(item(1));
    f.OH_mass = to_double(item(2));
    assign_amino_acid_masses(f, item(3));
    Py_XSETREF(f.context, Py_NewRef(item(4)));
    f.count_cterm_ions = to_int(item(5));
    f.count_ions = to_int(item(6));
    f.count_nterm_ions = to_int(item(7));
    f.cterm_ion_masses = bind<MassView>(item(8));
    f.cterm_ion_names = NameView(bind<CharNameView>(item(9)));
    f.include_precursor = to_int(item(10));
    f.modification_masses = bind<MassView>(item(11));
    f.nterm_ion_masses = bind<MassView>(item(12));
    f.nterm_ion_names = NameView(bind<CharNameView>(item(13)));
    f.proton_mass = to_double(item(14));
    f.single_ion_mode = to_int(item(15));
    if (size > state_size) update_instance_dict(self, item(state_size));
}

void assign_state(PyObject *self, PyObject *state) {
    traced("quorbel.accel.fragmentation.__pyx_unpickle_Fragmentation__set_state", __FILE__,
           __LINE__, [&] { assign_state_items(self, state); });
}

Ref setstate_accel(const Call &call) {
    PyObject *state = call[0];
    if (state == Py_None)
        raise(PyExc_TypeError,
              "cannot pass None into a C function argument that is declared 'not None'");
    if (!PyTuple_CheckExact(state))
        raise_format(PyExc_TypeError, "Expected %.42s, got %.200s", "tuple",
                     Py_TYPE(state)->tp_name);
    assign_state(call.self, state);
    return Ref::borrow(Py_None);
}

// ---- unpickling ----

[[noreturn]] void raise_incompatible_checksum(int64_t checksum) {
    Ref pickle_error = import_from("pickle", "PickleError");
    Ref format = check(PyUnicode_FromString(
        "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))"));
    Ref values = check(Py_BuildValue("(LLLLs)", static_cast<long long>(checksum),
                                     static_cast<long long>(checksums_accepted[0]),
                                     static_cast<long long>(checksums_accepted[1]),
                                     static_cast<long long>(checksums_accepted[2]), field_list));
    Ref message = check(PyUnicode_Format(format, values));
    PyErr_SetObject(pickle_error, message);
    throw Raised{};
}

Ref unpickle(const Call &call) {
    PyObject *cls = call[0];
    int64_t checksum = to_int64(call[1]);
    PyObject *state = call[2];
    if (state != Py_None && !PyTuple_CheckExact(state))
        raise_format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
                     "state", "tuple", Py_TYPE(state)->tp_name, "", qb::state().empty_unicode);
    bool accepted = false;
    for (int64_t value : checksums_accepted) accepted = accepted || checksum == value;
    if (!accepted) raise_incompatible_checksum(checksum);
    Ref create = check(PyObject_GetAttr(reinterpret_cast<PyObject *>(fragmentation_type()), s_new));
    Ref object = check(PyObject_CallOneArg(create, cls));
    if (state != Py_None) assign_state(object, state);
    return object;
}

constexpr Param state_param[] = {{"state"}};
constexpr Param unpickle_params[] = {{"cls"}, {"checksum"}, {"state"}};
constexpr const char *unpickle_locals[] = {"result"};

const Function reduce_function{
    .name = "__reduce_accel__",
    .params = {},
    .doc = "Fragmentation.__reduce_accel__(self)",
    .impl = reduce_accel,
    .file = __FILE__,
    .line = __LINE__,
    .qualname = "Fragmentation.__reduce_accel__",
    .method = true,
};

const Function setstate_function{
    .name = "__setstate_accel__",
    .params = state_param,
    .doc = "Fragmentation.__setstate_accel__(self, state)",
    .impl = setstate_accel,
    .file = __FILE__,
    .line = __LINE__,
    .qualname = "Fragmentation.__setstate_accel__",
    .method = true,
};

const Function unpickle_function{
    .name = "__pyx_unpickle_Fragmentation",
    .params = unpickle_params,
    .doc = "__pyx_unpickle_Fragmentation(cls, long checksum, tuple state)",
    .impl = unpickle,
    .file = __FILE__,
    .line = __LINE__,
    .locals = unpickle_locals,
};

}  // namespace

void install_pickling(PyObject *type) {
    PyTypeObject *owner = reinterpret_cast<PyTypeObject *>(type);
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

void add_unpickle_function() { add_function(unpickle_function); }

}  // namespace fragmentation
