// Construction of a Fragmentation from the host's search context: the amino-acid table, the
// modification table, and the ion types with their mass offsets, read from the context's
// configuration, quorbel.const and quorbel.mass through the module's attributes.

#include "fragmentation.hpp"

#include "array.hpp"
#include "convert.hpp"
#include "module.hpp"
#include "names.hpp"

#include <algorithm>

namespace fragmentation {

namespace {

using namespace qb;

// The module attributes read here, and the attribute paths of the context's configuration.
const Name s_const{"const"}, s_aa_masses{"aa_masses"}, s_ion_mass{"ion_mass"};
const Name s_PROTON_MASS{"PROTON_MASS"}, s_H2O_MASS{"H2O_MASS"}, s_H_MASS{"H_MASS"};
const Name s_config{"config"}, s_modification{"modification"}, s_modifications{"modifications"},
    s_mass{"mass"};
const Name s_fragmentation{"fragmentation"}, s_nterm_ions{"nterm_ions"},
    s_cterm_ions{"cterm_ions"}, s_add_precursor{"add_precursor"};
const Name s_set_aminoacid_masses{"set_aminoacid_masses"};

// The modification table, np.empty(n + 1); the ion codes, np.array(codes, dtype=np.uint8); the
// ion masses, np.array(masses).
const ArraySpec modification_table_spec{
    .function = NumpyFunction::empty,
    .extent_error = "np.empty returned %zd entries for a modification table of %zd"};
const ArraySpec ion_names_spec{.function = NumpyFunction::array,
                               .dtype = numpy_dtype(NumpyType::uint8)};
const ArraySpec ion_masses_spec{.function = NumpyFunction::array};

// object.a.b.c, each attribute looked up afresh.
Ref attr_path(PyObject *object, std::initializer_list<PyObject *> names) {
    Ref value = Ref::borrow(object);
    for (PyObject *name : names) value = attr(value, name);
    return value;
}

Ref call_one(PyObject *callable, PyObject *arg) { return check(PyObject_CallOneArg(callable, arg)); }

Ref new_float(double value) { return check(PyFloat_FromDouble(value)); }

// The character code of an ion name: a one-character text, or a byte string or byte array of
// length 1.
long ion_code(PyObject *name) {
    if (PyUnicode_Check(name)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(name);
        if (length == 1) return static_cast<long>(PyUnicode_READ_CHAR(name, 0));
        raise_format(PyExc_ValueError,
                     "only single character unicode strings can be converted to Py_UCS4, got "
                     "length %zd",
                     length);
    }
    Py_ssize_t length = -1;
    const char *bytes = nullptr;
    if (PyBytes_Check(name)) {
        length = PyBytes_GET_SIZE(name);
        bytes = PyBytes_AS_STRING(name);
    } else if (PyByteArray_Check(name)) {
        length = PyByteArray_GET_SIZE(name);
        bytes = PyByteArray_AS_STRING(name);
    } else {
        raise_format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found",
                     Py_TYPE(name)->tp_name);
    }
    if (length != 1)
        raise_format(PyExc_TypeError, "ord() expected a character, but string of length %zd found",
                     length);
    return static_cast<unsigned char>(bytes[0]);
}

// Fills the modification table: entry 0 is "no modification", entry k the k-th configured one.
void set_modification_masses(Fragmentation &self, PyObject *context) {
    Ref listed = attr_path(context, {s_config, s_modification, s_modifications});
    Py_ssize_t n = PyObject_Length(listed);
    if (n < 0) throw Raised{};
    MassView table = new_array<MassView>(modification_table_spec, n + 1).view;
    table(0) = 0.0;

    Ref modifications = attr_path(context, {s_config, s_modification, s_modifications});
    Ref iterator = check(PyObject_GetIter(modifications));
    Py_ssize_t k = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator))) {
        // Only as many entries as the length reported: never write past the table.
        if (k + 1 >= table.size())
            raise_format(PyExc_ValueError,
                         "the modification list yields more items than its length (%zd)", n);
        table(k + 1) = to_double(attr(item, s_mass));
        ++k;
    }
    if (PyErr_Occurred()) throw Raised{};
    if (k + 1 != table.size())
        raise_format(PyExc_ValueError,
                     "the modification list yields %zd items but its length is %zd", k, n);
    self.modification_masses = std::move(table);
}

// np.array([character codes], dtype=np.uint8)
NameView ion_names(PyObject *context, PyObject *ions_name) {
    long widest = 0;
    NameView names = array_from<NameView>(ion_names_spec, [&] {
        Ref codes = check(PyList_New(0));
        Ref ions = attr_path(context, {s_config, s_fragmentation, ions_name});
        Ref iterator = check(PyObject_GetIter(ions));
        while (Ref ion = Ref::steal(PyIter_Next(iterator))) {
            long code = ion_code(ion);
            widest = std::max(widest, code);
            check(PyList_Append(codes, check(PyLong_FromLong(code))));
        }
        if (PyErr_Occurred()) throw Raised{};
        return codes;
    }).view;
    // NumPy 2 refuses a code above 255 itself; NumPy 1.x would store it modulo 256, which
    // names another ion type. Refuse it the way NumPy 2 does.
    if (widest > 255)
        raise_format(PyExc_OverflowError, "Python integer %ld out of bounds for uint8", widest);
    return names;
}

// np.array([H2O_mass + ion_mass(name) for each name])
MassView ion_masses(Fragmentation &self, PyObject *context, PyObject *ions_name) {
    return array_from<MassView>(ion_masses_spec, [&] {
        Ref values = check(PyList_New(0));
        Ref ions = attr_path(context, {s_config, s_fragmentation, ions_name});
        Ref iterator = check(PyObject_GetIter(ions));
        while (Ref ion = Ref::steal(PyIter_Next(iterator))) {
            Ref water = new_float(self.H2O_mass);
            Ref offset = call_one(global(s_ion_mass), ion);
            check(PyList_Append(values, check(PyNumber_Add(water, offset))));
        }
        if (PyErr_Occurred()) throw Raised{};
        return values;
    }).view;
}

}  // namespace

void construct(Fragmentation &self, PyObject *context) {
    self.context = context;

    Ref set_masses = attr(qb::object_of(self), s_set_aminoacid_masses);
    call_one(set_masses, global(s_aa_masses));

    set_modification_masses(self, context);

    self.proton_mass = to_double(attr(global(s_const), s_PROTON_MASS));
    self.H2O_mass = to_double(attr(global(s_const), s_H2O_MASS));
    self.H_mass = to_double(attr(global(s_const), s_H_MASS));
    Ref water = attr(global(s_const), s_H2O_MASS);
    Ref hydrogen = attr(global(s_const), s_H_MASS);
    self.OH_mass = to_double(check(PyNumber_Subtract(water, hydrogen)));

    self.nterm_ion_names = ion_names(context, s_nterm_ions);
    self.nterm_ion_masses = ion_masses(self, context, s_nterm_ions);
    self.cterm_ion_names = ion_names(context, s_cterm_ions);
    self.cterm_ion_masses = ion_masses(self, context, s_cterm_ions);

    self.count_nterm_ions = static_cast<int32_t>(self.nterm_ion_masses.size());
    self.count_cterm_ions = static_cast<int32_t>(self.cterm_ion_masses.size());
    self.count_ions = self.count_nterm_ions + self.count_cterm_ions;
    self.single_ion_mode = self.count_nterm_ions == 1 && self.count_cterm_ions == 1;
    self.include_precursor =
        to_bool(attr_path(context, {s_config, s_fragmentation, s_add_precursor}));
}

void set_aminoacid_masses(Fragmentation &self, const MassView &masses) {
    if (masses.is_none()) raise(PyExc_ValueError, "aa_masses must not be None");
    if (masses.size() < amino_acid_count)
        raise_format(PyExc_ValueError, "aa_masses has %zd entries, at least %d are needed",
                     masses.size(), amino_acid_count);
    for (int c = 0; c < 65; ++c) self.amino_acids_masses[c] = 0.0;
    for (int c = 65; c < amino_acid_count; ++c) self.amino_acids_masses[c] = masses(c);
}

}  // namespace fragmentation
