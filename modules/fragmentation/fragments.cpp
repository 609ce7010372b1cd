// The kernel driver behind Fragmentation._fragment and _fragment_minimal: the checks that let
// the kernels trust their inputs, the result array made through the module's `np`, and the
// residue masses the kernels add up (kernel.hpp); and the operation table that calls them.

#include "fragmentation.hpp"

#include "array.hpp"
#include "module.hpp"
#include "names.hpp"

#include <memory>

namespace fragmentation {

namespace {

using namespace qb;

const Name s_dtypes{"dtypes"}, s_fragments{"fragments"}, s_basic_fragments{"basic_fragments"};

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

void check_tables(const Fragmentation &f) {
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
void check_peptide_codes(const Fragmentation &f, const Sequence &sequence,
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
Ref fragment_peptide_data(Fragmentation &self, const Sequence &base_sequence,
                          const ModificationsView &modifications, int peptide_length,
                          int include_precursor, double peptide_mass, const ArraySpec &result) {
    // Any non-zero value asks for the precursor: row count and rows written must agree.
    const bool precursor = include_precursor != 0;
    auto row_count = [&] {
        return static_cast<long long>(peptide_length - 1) * self.count_ions + (precursor ? 1 : 0);
    };
    check_tables(self);
    check_peptide(base_sequence, modifications, peptide_length);

    const long long rows = row_count();
    auto [array, frags] = new_array<Frags>(result, static_cast<Py_ssize_t>(rows));
    // Creating the array may have run Python code (a replaced np.empty, dtypes), which may have
    // reconfigured the object: check again against the fields the loops will use.
    check_tables(self);
    if (row_count() != rows)
        raise_format(PyExc_ValueError, result_length_error, frags.size(),
                     static_cast<Py_ssize_t>(row_count()));
    check_peptide_codes(self, base_sequence, modifications, peptide_length);

    // From here on no Python code runs; only the scratch allocation can fail (MemoryError).
    const int nn = self.count_nterm_ions;
    const int nc = self.count_cterm_ions;
    Scratch scratch(static_cast<size_t>(peptide_length) + nn + nc);
    double *residue_mass = scratch.data();
    double *nmasses = residue_mass + peptide_length;
    double *cmasses = nmasses + nn;
    const double *nterm_offsets = self.nterm_ion_masses.elements();
    const double *cterm_offsets = self.cterm_ion_masses.elements();
    for (int k = 0; k < nn; ++k) nmasses[k] = nterm_offsets[k] + self.proton_mass;
    for (int k = 0; k < nc; ++k) cmasses[k] = cterm_offsets[k] + self.proton_mass;

    const double *A = self.amino_acids_masses;
    const MassView &M = self.modification_masses;
    const unsigned char *s = base_sequence.data();
    const ModificationsView &m = modifications;
    for (int i = 0; i < peptide_length; ++i) residue_mass[i] = A[s[i]] + M(m(i + 2));
    const int lastidx = peptide_length - 1;
    if (m(0) != 0) residue_mass[0] = residue_mass[0] + M(m(0));
    if (m(1) != 0) residue_mass[lastidx] = residue_mass[lastidx] + M(m(1));

    fill_fragment_rows(frags, residue_mass, peptide_length,
                       IonSeries{nmasses, &self.nterm_ion_names, nn},
                       IonSeries{cmasses, &self.cterm_ion_names, nc},
                       self.single_ion_mode != 0, precursor, peptide_mass);
    return array;
}

// ---- the operation table ----

constexpr Routine fragment_routine{"Fragmentation._fragment"};
constexpr Routine fragment_minimal_routine{"Fragmentation._fragment_minimal"};

Ref op_fragment_full(Fragmentation &self, const Sequence &base_sequence,
                     const ModificationsView &modifications, int peptide_length,
                     int include_precursor, double peptide_mass) {
    return traced(fragment_routine, [&] {
        return fragment_peptide_data<FragmentsView>(self, base_sequence, modifications,
                                                    peptide_length, include_precursor,
                                                    peptide_mass, fragments_spec);
    });
}

Ref op_fragment_minimal(Fragmentation &self, const Sequence &base_sequence,
                        const ModificationsView &modifications, int peptide_length,
                        int include_precursor, double peptide_mass) {
    return traced(fragment_minimal_routine, [&] {
        return fragment_peptide_data<MinimalFragmentsView>(self, base_sequence, modifications,
                                                           peptide_length, include_precursor,
                                                           peptide_mass, basic_fragments_spec);
    });
}

Ref op_fragment(Fragmentation &self, const Sequence &base_sequence,
                const ModificationsView &modifications, int peptide_length,
                int include_precursor, double peptide_mass) {
    return self.ops->_fragment(self, base_sequence, modifications, peptide_length,
                               include_precursor, peptide_mass);
}

}  // namespace

const Operations operations{
    ._fill_fragment_row = fill_fragment_row,
    ._fragment = op_fragment_full,
    ._fragment_minimal = op_fragment_minimal,
    .fragment = op_fragment,
    ._fill_fragment_row_minimal = fill_fragment_row_minimal,
};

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

}  // namespace fragmentation
