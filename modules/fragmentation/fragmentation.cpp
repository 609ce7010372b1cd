// quorbel.accel.fragmentation: the class Fragmentation, built once per search context, turns
// peptides into tables of theoretical fragment ions (one record per ion, full or minimal).

#include "fragmentation.hpp"

#include "array.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "function.hpp"
#include "module.hpp"
#include "numpy_api.hpp"
#include "names.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace fragmentation {

namespace {

using namespace qb;

const Name s_const{"const"};
const Name s_dtypes{"dtypes"};
const Name s_aa_masses{"aa_masses"};
const Name s_ion_mass{"ion_mass"};
const Name s_fragments{"fragments"};
const Name s_basic_fragments{"basic_fragments"};
const Name s_PROTON_MASS{"PROTON_MASS"};
const Name s_H2O_MASS{"H2O_MASS"};
const Name s_H_MASS{"H_MASS"};
const Name s_config{"config"};
const Name s_modification{"modification"};
const Name s_modifications{"modifications"};
const Name s_mass{"mass"};
const Name s_fragmentation{"fragmentation"};
const Name s_nterm_ions{"nterm_ions"};
const Name s_cterm_ions{"cterm_ions"};
const Name s_add_precursor{"add_precursor"};
const Name s_set_aminoacid_masses{"set_aminoacid_masses"};
const Name s_peptide_db{"peptide_db"};
const Name s_unmod_pep_sequence{"unmod_pep_sequence"};
const Name s_peptide_mass{"peptide_mass"};
const Name s_peptides{"peptides"};

constexpr const char module_name[] = "quorbel.accel.fragmentation";

// Held for the life of the process (the module is never unloaded), so never released: a
// static destructor would run after the interpreter has finalised.
PyObject *the_type = nullptr;           // the class Fragmentation
PyObject *the_init_function = nullptr;  // binds the arguments of Fragmentation(context)

// ---- the arrays made through the module's `np` ----

// The result: np.empty(count, dtype=dtypes.fragments) or dtypes.basic_fragments.
constexpr const char result_length_error[] = "the result array has %zd records, %zd expected";
const ArraySpec fragments_spec{.function = NumpyFunction::empty,
                               .dtype = module_dtype(s_dtypes, &s_fragments),
                               .extent_error = result_length_error,
                               .require_ndarray = true};
const ArraySpec basic_fragments_spec{.function = NumpyFunction::empty,
                                     .dtype = module_dtype(s_dtypes, &s_basic_fragments),
                                     .extent_error = result_length_error,
                                     .require_ndarray = true};
// The modification table, np.empty(n + 1); the ion codes, np.array(codes, dtype=np.uint8); the
// ion masses, np.array(masses).
const ArraySpec modification_table_spec{
    .function = NumpyFunction::empty,
    .extent_error = "np.empty returned %zd entries for a modification table of %zd"};
const ArraySpec ion_names_spec{.function = NumpyFunction::array,
                               .dtype = numpy_dtype(NumpyType::uint8)};
const ArraySpec ion_masses_spec{.function = NumpyFunction::array};

// ---- small helpers ----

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

}  // namespace

// ---- Sequence ----

Sequence::Sequence(PyObject *object) {
    if (PyByteArray_Check(object)) {
        check(PyObject_GetBuffer(object, &buffer_, PyBUF_SIMPLE));
        locked_ = true;
        data_ = static_cast<const unsigned char *>(buffer_.buf);
        size_ = buffer_.len;
        return;
    }
    // Anything but a byte string fails here with the interpreter's TypeError.
    const char *bytes = PyBytes_AsString(object);
    if (!bytes) throw Raised{};
    data_ = reinterpret_cast<const unsigned char *>(bytes);
    size_ = PyBytes_GET_SIZE(object);
}

Sequence::~Sequence() {
    if (locked_) PyBuffer_Release(&buffer_);
}

PyTypeObject *fragmentation_type() noexcept {
    return reinterpret_cast<PyTypeObject *>(the_type);
}

namespace {

// ---- checks before fragmenting ----

// The object's tables, as the kernels use them: every view bound, counts within the arrays,
// contiguous ion masses, and the single-ion flag that matches the counts. A state assigned
// from outside may break any of these.
void check_ion_series(int32_t count, const NameView &names, const MassView &masses,
                      const char *count_name, const char *names_name, const char *masses_name) {
    if (count < 0) raise_format(PyExc_ValueError, "%s is negative (%d)", count_name, count);
    if (count > names.size())
        raise_format(PyExc_ValueError, "%s (%d) exceeds the %zd entries of %s", count_name, count,
                     names.size(), names_name);
    if (count > masses.size())
        raise_format(PyExc_ValueError, "%s (%d) exceeds the %zd entries of %s", count_name, count,
                     masses.size(), masses_name);
    if (masses.size() > 1 && masses.stride(0) != static_cast<Py_ssize_t>(sizeof(double)))
        raise_format(PyExc_ValueError, "%s is not contiguous", masses_name);
}

void check_tables(const FragmentationObject &f) {
    f.modification_masses.require_initialized();
    f.nterm_ion_names.require_initialized();
    f.cterm_ion_names.require_initialized();
    f.nterm_ion_masses.require_initialized();
    f.cterm_ion_masses.require_initialized();
    check_ion_series(f.count_nterm_ions, f.nterm_ion_names, f.nterm_ion_masses,
                     "count_nterm_ions", "nterm_ion_names", "nterm_ion_masses");
    check_ion_series(f.count_cterm_ions, f.cterm_ion_names, f.cterm_ion_masses,
                     "count_cterm_ions", "cterm_ion_names", "cterm_ion_masses");
    if (int64_t{f.count_ions} != int64_t{f.count_nterm_ions} + f.count_cterm_ions)
        raise_format(PyExc_ValueError,
                     "count_ions (%d) is not count_nterm_ions + count_cterm_ions (%d + %d)",
                     f.count_ions, f.count_nterm_ions, f.count_cterm_ions);
    bool single = f.count_nterm_ions == 1 && f.count_cterm_ions == 1;
    if ((f.single_ion_mode != 0) != single)
        raise_format(PyExc_ValueError,
                     "single_ion_mode (%d) does not match the ion counts (%d N-terminal, %d "
                     "C-terminal)",
                     f.single_ion_mode, f.count_nterm_ions, f.count_cterm_ions);
}

// The sizes of one peptide's data.
void check_peptide(const Sequence &sequence, const ModificationsView &modifications,
                   int peptide_length) {
    if (peptide_length < 1)
        raise_format(PyExc_ValueError, "peptide_length must be at least 1, got %d",
                     peptide_length);
    if (sequence.size() < peptide_length)
        raise_format(PyExc_ValueError,
                     "base_sequence has %zd residues, fewer than peptide_length (%d)",
                     sequence.size(), peptide_length);
    if (modifications.is_none()) raise(PyExc_ValueError, "modifications must not be None");
    if (modifications.size() < int64_t{peptide_length} + 2)
        raise_format(PyExc_ValueError,
                     "modifications has %zd entries, fewer than peptide_length + 2 (%lld)",
                     modifications.size(), static_cast<long long>(peptide_length) + 2);
}

// Every residue code and modification index that the kernel reads is inside its table.
void check_peptide_codes(const FragmentationObject &f, const Sequence &sequence,
                         const ModificationsView &modifications, int peptide_length) {
    const unsigned char *s = sequence.data();
    for (int i = 0; i < peptide_length; ++i)
        if (s[i] >= amino_acid_count)
            raise_format(PyExc_ValueError,
                         "residue code %d at position %d is outside the amino acid table (codes "
                         "0 to %d)",
                         static_cast<int>(s[i]), i, amino_acid_count - 1);
    const Py_ssize_t table_size = f.modification_masses.size();
    for (Py_ssize_t i = 0; i < Py_ssize_t{peptide_length} + 2; ++i)
        if (modifications(i) >= table_size)
            raise_format(PyExc_ValueError,
                         "modification index %d at position %zd is not below the size of the "
                         "modification table (%zd)",
                         static_cast<int>(modifications(i)), i, table_size);
}

// Scratch memory of one call: on the stack for usual peptides, else on the heap.
class Scratch {
public:
    explicit Scratch(size_t count) {
        if (count > std::size(local_)) {
            heap_.reset(new double[count]);
            data_ = heap_.get();
        }
    }
    double *data() noexcept { return data_; }

private:
    double local_[512];
    std::unique_ptr<double[]> heap_;
    double *data_ = local_;
};

// _fragment and _fragment_minimal: the same nine steps, with their own record.
template <class Frags>
Ref fragment_peptide_data(FragmentationObject *self, const Sequence &base_sequence,
                          const ModificationsView &modifications, int peptide_length,
                          int include_precursor, double peptide_mass, const ArraySpec &result) {
    // Any non-zero value asks for the precursor: row count and rows written must agree.
    const bool precursor = include_precursor != 0;
    auto row_count = [&] {
        return static_cast<long long>(peptide_length - 1) * self->count_ions + (precursor ? 1 : 0);
    };
    check_tables(*self);
    check_peptide(base_sequence, modifications, peptide_length);

    const long long rows = row_count();
    auto [array, frags] = new_array<Frags>(result, static_cast<Py_ssize_t>(rows));
    // Creating the array may have run Python code (a replaced np.empty, dtypes), which may have
    // reconfigured the object: check again against the fields the loops will use.
    check_tables(*self);
    if (row_count() != rows)
        raise_format(PyExc_ValueError, result_length_error, frags.size(),
                     static_cast<Py_ssize_t>(row_count()));
    check_peptide_codes(*self, base_sequence, modifications, peptide_length);

    // From here on no Python code runs; only the scratch allocation can fail (MemoryError).
    const int nn = self->count_nterm_ions;
    const int nc = self->count_cterm_ions;
    Scratch scratch(static_cast<size_t>(peptide_length) + nn + nc);
    double *residue_mass = scratch.data();
    double *nmasses = residue_mass + peptide_length;
    double *cmasses = nmasses + nn;
    const double *nterm_offsets = self->nterm_ion_masses.elements();
    const double *cterm_offsets = self->cterm_ion_masses.elements();
    for (int k = 0; k < nn; ++k) nmasses[k] = nterm_offsets[k] + self->proton_mass;
    for (int k = 0; k < nc; ++k) cmasses[k] = cterm_offsets[k] + self->proton_mass;

    const double *A = self->amino_acids_masses;
    const MassView &M = self->modification_masses;
    const unsigned char *s = base_sequence.data();
    const ModificationsView &m = modifications;
    for (int i = 0; i < peptide_length; ++i) residue_mass[i] = A[s[i]] + M(m(i + 2));
    const int lastidx = peptide_length - 1;
    if (m(0) != 0) residue_mass[0] = residue_mass[0] + M(m(0));
    if (m(1) != 0) residue_mass[lastidx] = residue_mass[lastidx] + M(m(1));

    fill_fragment_rows(frags, residue_mass, peptide_length,
                       IonSeries{nmasses, &self->nterm_ion_names, nn},
                       IonSeries{cmasses, &self->cterm_ion_names, nc},
                       self->single_ion_mode != 0, precursor, peptide_mass);
    return array;
}

// ---- the operation table ----

Ref op_fragment_full(FragmentationObject *self, const Sequence &base_sequence,
                     const ModificationsView &modifications, int peptide_length,
                     int include_precursor, double peptide_mass) {
    return traced("quorbel.accel.fragmentation.Fragmentation._fragment", __FILE__, __LINE__, [&] {
        return fragment_peptide_data<FragmentsView>(self, base_sequence, modifications,
                                                    peptide_length, include_precursor,
                                                    peptide_mass, fragments_spec);
    });
}

Ref op_fragment_minimal(FragmentationObject *self, const Sequence &base_sequence,
                        const ModificationsView &modifications, int peptide_length,
                        int include_precursor, double peptide_mass) {
    return traced("quorbel.accel.fragmentation.Fragmentation._fragment_minimal", __FILE__,
                  __LINE__, [&] {
                      return fragment_peptide_data<MinimalFragmentsView>(
                          self, base_sequence, modifications, peptide_length, include_precursor,
                          peptide_mass, basic_fragments_spec);
                  });
}

Ref op_fragment(FragmentationObject *self, const Sequence &base_sequence,
                const ModificationsView &modifications, int peptide_length,
                int include_precursor, double peptide_mass) {
    return self->ops->_fragment(self, base_sequence, modifications, peptide_length,
                                include_precursor, peptide_mass);
}

const Operations operations{
    ._fill_fragment_row = fill_fragment_row,
    ._fragment = op_fragment_full,
    ._fragment_minimal = op_fragment_minimal,
    .fragment = op_fragment,
    ._fill_fragment_row_minimal = fill_fragment_row_minimal,
};

// ---- construction ----

// Fills the modification table: entry 0 is "no modification", entry k the k-th configured one.
void set_modification_masses(FragmentationObject *self, PyObject *context) {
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
    self->modification_masses = std::move(table);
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
MassView ion_masses(FragmentationObject *self, PyObject *context, PyObject *ions_name) {
    return array_from<MassView>(ion_masses_spec, [&] {
        Ref values = check(PyList_New(0));
        Ref ions = attr_path(context, {s_config, s_fragmentation, ions_name});
        Ref iterator = check(PyObject_GetIter(ions));
        while (Ref ion = Ref::steal(PyIter_Next(iterator))) {
            Ref water = new_float(self->H2O_mass);
            Ref offset = call_one(global(s_ion_mass), ion);
            check(PyList_Append(values, check(PyNumber_Add(water, offset))));
        }
        if (PyErr_Occurred()) throw Raised{};
        return values;
    }).view;
}

void construct(FragmentationObject *self, PyObject *context) {
    Py_XSETREF(self->context, Py_NewRef(context));

    Ref set_masses = attr(reinterpret_cast<PyObject *>(self), s_set_aminoacid_masses);
    call_one(set_masses, global(s_aa_masses));

    set_modification_masses(self, context);

    self->proton_mass = to_double(attr(global(s_const), s_PROTON_MASS));
    self->H2O_mass = to_double(attr(global(s_const), s_H2O_MASS));
    self->H_mass = to_double(attr(global(s_const), s_H_MASS));
    Ref water = attr(global(s_const), s_H2O_MASS);
    Ref hydrogen = attr(global(s_const), s_H_MASS);
    self->OH_mass = to_double(check(PyNumber_Subtract(water, hydrogen)));

    self->nterm_ion_names = ion_names(context, s_nterm_ions);
    self->nterm_ion_masses = ion_masses(self, context, s_nterm_ions);
    self->cterm_ion_names = ion_names(context, s_cterm_ions);
    self->cterm_ion_masses = ion_masses(self, context, s_cterm_ions);

    self->count_nterm_ions = static_cast<int32_t>(self->nterm_ion_masses.size());
    self->count_cterm_ions = static_cast<int32_t>(self->cterm_ion_masses.size());
    self->count_ions = self->count_nterm_ions + self->count_cterm_ions;
    self->single_ion_mode = self->count_nterm_ions == 1 && self->count_cterm_ions == 1;
    self->include_precursor =
        to_bool(attr_path(context, {s_config, s_fragmentation, s_add_precursor}));
}

// ---- methods ----

Ref set_aminoacid_masses(const Call &call) {
    FragmentationObject *self = as_fragmentation(call.self);
    auto masses = bind<MassView>(call[0]);
    if (masses.is_none()) raise(PyExc_ValueError, "aa_masses must not be None");
    if (masses.size() < amino_acid_count)
        raise_format(PyExc_ValueError, "aa_masses has %zd entries, at least %d are needed",
                     masses.size(), amino_acid_count);
    for (int c = 0; c < 65; ++c) self->amino_acids_masses[c] = 0.0;
    for (int c = 65; c < amino_acid_count; ++c) self->amino_acids_masses[c] = masses(c);
    return Ref::borrow(Py_None);
}

Ref fragment(const Call &call) {
    FragmentationObject *self = as_fragmentation(call.self);
    Sequence base_sequence(call[0]);
    auto modifications = bind<ModificationsView>(call[1]);
    int peptide_length = to_int(call[2]);
    int include_precursor = to_int(call[3]);
    double peptide_mass = to_double(call[4]);
    return self->ops->fragment(self, base_sequence, modifications, peptide_length,
                               include_precursor != 0, peptide_mass);
}

// The database of the object's context, looked up afresh at each use.
Ref peptide_db(FragmentationObject *self) {
    Ref context = Ref::borrow(self->context);
    return attr(context, s_peptide_db);
}

// peptide_db.<method>(peptide_index), looked up as a method call is (no bound method made)
Ref ask_db(FragmentationObject *self, PyObject *method, PyObject *peptide_index) {
    Ref db = peptide_db(self);
    PyObject *args[] = {nullptr, db, peptide_index};  // args[0]: free for the callee's use
    return check(PyObject_VectorcallMethod(method, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           nullptr));
}

// peptide_db.peptides[peptide_index]["modifications"]
Ref modification_array(FragmentationObject *self, PyObject *peptide_index) {
    Ref mod_pep = check(PyObject_GetItem(attr(peptide_db(self), s_peptides), peptide_index));
    if (!PyDict_CheckExact(mod_pep.get())) return check(PyObject_GetItem(mod_pep, s_modifications));
    PyObject *found = PyDict_GetItemWithError(mod_pep, s_modifications);
    if (!found) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, s_modifications);
        throw Raised{};
    }
    return Ref::borrow(found);
}

// database mass + proton mass, as Python numbers
Ref precursor_mass(FragmentationObject *self, PyObject *peptide_index) {
    Ref mass = ask_db(self, s_peptide_mass, peptide_index);
    Ref proton = new_float(self->proton_mass);
    return check(PyNumber_Add(mass, proton));
}

int length_as_int(Py_ssize_t length) {
    if (length < 0) throw Raised{};
    if (length > INT_MAX) raise_format(PyExc_OverflowError, "value too large to convert to %.200s", "int");
    return static_cast<int>(length);
}

Ref fragment_peptide(const Call &call) {
    FragmentationObject *self = as_fragmentation(call.self);
    PyObject *peptide_index = call[0];
    bool add_precursor = to_bool(call[1]);
    Ref peptide = ask_db(self, s_unmod_pep_sequence, peptide_index);
    Ref mass = precursor_mass(self, peptide_index);
    Py_ssize_t length = PyObject_Length(peptide);
    if (length < 0) throw Raised{};
    Ref mod_arr = modification_array(self, peptide_index);

    Sequence sequence(peptide);
    auto modifications = bind<ModificationsView>(mod_arr);
    double peptide_mass = to_double(mass);
    return self->ops->_fragment(self, sequence, modifications, length_as_int(length),
                                add_precursor, peptide_mass);
}

Ref fragment_peptide_minimal(const Call &call) {
    FragmentationObject *self = as_fragmentation(call.self);
    PyObject *peptide_index = call[0];
    bool add_precursor = to_bool(call[1]);
    Ref peptide = ask_db(self, s_unmod_pep_sequence, peptide_index);
    Py_ssize_t length = PyObject_Length(peptide);
    if (length < 0) throw Raised{};
    Ref mod_arr = modification_array(self, peptide_index);
    Ref mass = precursor_mass(self, peptide_index);

    Sequence sequence(peptide);
    auto modifications = bind<ModificationsView>(mod_arr);
    double peptide_mass = to_double(mass);
    return self->ops->_fragment_minimal(self, sequence, modifications, length_as_int(length),
                                        add_precursor, peptide_mass);
}

Ref init_impl(const Call &call) {
    construct(as_fragmentation(call.self), call[0]);
    return Ref::borrow(Py_None);
}

// ---- declarations ----

constexpr Param context_param[] = {{"context"}};
constexpr Param aa_masses_param[] = {{"aa_masses"}};
constexpr Param fragment_params[] = {{"base_sequence"}, {"modifications"}, {"peptide_length"},
                                     {"include_precursor"}, {"peptide_mass"}};
constexpr Param peptide_params[] = {{"peptide_index"}, {"add_precursor", Default::false_}};

constexpr const char *fragment_peptide_locals[] = {"peptide", "peptide_mass", "peptide_length",
                                                   "mod_pep", "mod_arr"};

const Function init_function{
    .name = "__init__",
    .params = context_param,
    .doc = nullptr,
    .impl = init_impl,
    .file = __FILE__,
    .line = __LINE__,
    .qualname = "Fragmentation.__init__",
    .method = true,
};

const Function set_aminoacid_masses_function{
    .name = "set_aminoacid_masses",
    .params = aa_masses_param,
    .doc = "Fragmentation.set_aminoacid_masses(self, double[:] aa_masses)\n"
           "\n"
           "Define the amino acid masses used for fragmentation.\n"
           "\n"
           "Assumes that the amino acids are only defined for chars A-Z and the ASCII code for "
           "the\n"
           "character is the index  into the array.\n"
           "Currently only the entries for indices 65 to 89 are transferred.\n"
           ":param aa_masses: (double[:]) the array with amino acid masses",
    .impl = set_aminoacid_masses,
    .file = __FILE__,
    .line = __LINE__,
    .qualname = "Fragmentation.set_aminoacid_masses",
    .method = true,
};

const Function fragment_function{
    .name = "fragment",
    .params = fragment_params,
    .doc = "Fragmentation.fragment(self, const unsigned char *base_sequence, const uint8_t[:] "
           "modifications, int peptide_length, int include_precursor, double peptide_mass) -> "
           "ndarray\n"
           "\n"
           "Python callable wrapper for _fragment - mainly for testing.\n"
           "\n"
           ":param base_sequence - the unmodified peptide sequence\n"
           ":param modifications - modification indexes in format\n"
           "                    nterm,cterm,res0,res1,res2...\n"
           "                    0 means no modification\n"
           "                    1 first modification defined in the config\n"
           "                    2 second modification defined in the config\n"
           "                    ...\n"
           ":param peptide_length - number of residues in the peptide\n"
           ":param include_precursor - Whether to include the precursor or not\n"
           ":param peptide_mass - singly charged mass of the peptide to be fragmented\n"
           "                      only used for precursor ion generation\n"
           ":return: fragment array",
    .impl = fragment,
    .file = __FILE__,
    .line = __LINE__,
    .qualname = "Fragmentation.fragment",
    .method = true,
};

const Function fragment_peptide_function{
    .name = "fragment_peptide",
    .params = peptide_params,
    .doc = "Fragmentation.fragment_peptide(self, peptide_index, bool add_precursor=False)\n"
           "\n"
           "Generate the basic fragments of a peptide for multiple c- and n-ion types.\n"
           "This is the python callable wrapper for _fragment\n"
           "\n"
           ":param peptide_index - index into the modified peptide database\n"
           ":param add_precursor - Whether to include the precursor or not\n"
           ":return: fragment array",
    .impl = fragment_peptide,
    .file = __FILE__,
    .line = __LINE__,
    .locals = fragment_peptide_locals,
    .qualname = "Fragmentation.fragment_peptide",
    .method = true,
};

const Function fragment_peptide_minimal_function{
    .name = "fragment_peptide_minimal",
    .params = peptide_params,
    .doc = "Fragmentation.fragment_peptide_minimal(self, peptide_index, bool "
           "add_precursor=False)\n"
           "\n"
           "Generate the basic fragments of a peptide for multiple c- and n-ion types.\n"
           "This is the python callable wrapper for _fragment_minimal\n"
           "\n"
           ":param peptide_index - index into the modified peptide database\n"
           ":param add_precursor - Whether to include the precursor or not\n"
           ":return: fragment array",
    .impl = fragment_peptide_minimal,
    .file = __FILE__,
    .line = __LINE__,
    .locals = fragment_peptide_locals,
    .qualname = "Fragmentation.fragment_peptide_minimal",
    .method = true,
};

// ---- the class ----

PyObject *fragmentation_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    FragmentationObject *self = as_fragmentation(object);
    self->ops = &operations;
    for (double &mass : self->amino_acids_masses) mass = 0.0;
    new (&self->modification_masses) MassView();
    new (&self->nterm_ion_names) NameView();
    new (&self->cterm_ion_names) NameView();
    new (&self->nterm_ion_masses) MassView();
    new (&self->cterm_ion_masses) MassView();
    self->include_precursor = 0;
    self->count_ions = 0;
    self->count_nterm_ions = 0;
    self->count_cterm_ions = 0;
    self->context = Py_NewRef(Py_None);
    self->proton_mass = 0.0;
    self->H2O_mass = 0.0;
    self->OH_mass = 0.0;
    self->H_mass = 0.0;
    self->single_ion_mode = 0;
    return object;
}

int fragmentation_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *bound[1];
    try {
        bind_classic(the_init_function, args, kwargs, bound);
        construct(as_fragmentation(self), bound[0]);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
    }
    add_function_traceback(the_init_function);
    return -1;
}

int fragmentation_traverse(PyObject *object, visitproc visit, void *arg) {
    // Instances of a heap type hold their type; apart from it only the context is reported.
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(as_fragmentation(object)->context);
    return 0;
}

int fragmentation_clear(PyObject *object) {
    Py_XSETREF(as_fragmentation(object)->context, Py_NewRef(Py_None));
    return 0;
}

void fragmentation_dealloc(PyObject *object) {
    PyTypeObject *type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    FragmentationObject *self = as_fragmentation(object);
    self->modification_masses.~MassView();
    self->nterm_ion_names.~NameView();
    self->cterm_ion_names.~NameView();
    self->nterm_ion_masses.~MassView();
    self->cterm_ion_masses.~MassView();
    Py_CLEAR(self->context);
    type->tp_free(object);
    Py_DECREF(type);
}

PyType_Slot fragmentation_slots[] = {
    {Py_tp_doc, const_cast<char *>("Fragmentation(context)\n"
                                   "\n"
                                   "Provides a compiled fragmentation of peptides.")},
    {Py_tp_new, reinterpret_cast<void *>(fragmentation_new)},
    {Py_tp_init, reinterpret_cast<void *>(fragmentation_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(fragmentation_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(fragmentation_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(fragmentation_clear)},
    {0, nullptr},
};

PyType_Spec fragmentation_spec = {
    "quorbel.accel.fragmentation.Fragmentation",
    sizeof(FragmentationObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    fragmentation_slots,
};

void install_method(const Function &decl) {
    Ref method = new_function(decl, fragmentation_type());
    check(PyObject_SetAttrString(the_type, decl.name, method));
}

// Before the module code: the class exists and is bound as soon as it is ready.
void prepare() {
    Py_XSETREF(the_type, check(PyType_FromSpec(&fragmentation_spec)).release());
    Py_XSETREF(the_init_function, new_function(init_function, fragmentation_type()).release());
    set_attr("Fragmentation", the_type);
}

void module_code() {
    import_numpy_as_np();
    set_attr("dtypes", import_from("quorbel", "dtypes"));
    set_attr("const", import_from("quorbel", "const"));
    set_attr("aa_masses", import_from("quorbel.mass", "aa_masses"));
    set_attr("ion_mass", import_from("quorbel.mass", "ion_mass"));
    import_numpy_api();

    install_method(set_aminoacid_masses_function);
    install_method(fragment_function);
    install_method(fragment_peptide_function);
    install_method(fragment_peptide_minimal_function);
    install_pickling(the_type);

    Ref exports = check(PyList_New(1));
    PyList_SET_ITEM(exports.get(), 0, Py_NewRef(the_type));
    set_attr("exports", exports);
    add_unpickle_function();
}

const ModuleSpec spec{
    .name = "fragmentation",
    .full_name = module_name,
    .doc = nullptr,
    .file = __FILE__,
    .numpy = NumpyApi::in_module_code,
    .body = module_code,
    .prepare = prepare,
};

}  // namespace
}  // namespace fragmentation

QUORBEL_MODULE(fragmentation, fragmentation::spec)
