// The Fragmentation object: its fields, its operation table and what the module's source files
// share.
#pragma once

#include "kernel.hpp"
#include "ref.hpp"

#include <cstdint>

namespace fragmentation {

struct FragmentationObject;

// The bytes of a peptide sequence (a byte string or byte array), read in place. A byte array
// stays locked against resizing while it is held.
class Sequence {
public:
    explicit Sequence(PyObject *object);
    Sequence(const Sequence &) = delete;
    Sequence &operator=(const Sequence &) = delete;
    ~Sequence();

    const unsigned char *data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return size_; }

private:
    const unsigned char *data_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_buffer buffer_{};
    bool locked_ = false;
};

// The internal operations of the class, in the order of their slots. Internal callers go
// through this table, so a Python subclass that overrides `fragment` changes only what Python
// callers of `fragment` get.
struct Operations {
    void (*_fill_fragment_row)(const FragmentsView &frags, Py_ssize_t row, int idx,
                               double single_charge_mz, char term, char iontype, uint8_t r_from,
                               uint8_t r_to);
    qb::Ref (*_fragment)(FragmentationObject *self, const Sequence &base_sequence,
                         const ModificationsView &modifications, int peptide_length,
                         int include_precursor, double peptide_mass);
    qb::Ref (*_fragment_minimal)(FragmentationObject *self, const Sequence &base_sequence,
                                 const ModificationsView &modifications, int peptide_length,
                                 int include_precursor, double peptide_mass);
    qb::Ref (*fragment)(FragmentationObject *self, const Sequence &base_sequence,
                        const ModificationsView &modifications, int peptide_length,
                        int include_precursor, double peptide_mass);
    void (*_fill_fragment_row_minimal)(const MinimalFragmentsView &frags, Py_ssize_t row, int idx,
                                       double single_charge_mz, char term, char iontype,
                                       uint8_t r_from, uint8_t r_to);
};

struct FragmentationObject {
    PyObject_HEAD
    const Operations *ops;
    double amino_acids_masses[amino_acid_count];
    MassView modification_masses;
    NameView nterm_ion_names;
    NameView cterm_ion_names;
    MassView nterm_ion_masses;
    MassView cterm_ion_masses;
    int32_t include_precursor;
    int32_t count_ions;
    int32_t count_nterm_ions;
    int32_t count_cterm_ions;
    PyObject *context;  // owned; None on a new object
    double proton_mass;
    double H2O_mass;
    double OH_mass;
    double H_mass;
    int32_t single_ion_mode;
};

inline FragmentationObject *as_fragmentation(PyObject *object) noexcept {
    return reinterpret_cast<FragmentationObject *>(object);
}

// The class object, created when the module is executed.
PyTypeObject *fragmentation_type() noexcept;

// Installs __reduce_accel__ and __setstate_accel__ on the class, also as __reduce__ and
// __setstate__ (state.cpp). RuntimeError "Unable to initialize pickling for ..." on failure.
void install_pickling(PyObject *type);

// Adds the module-level function __pyx_unpickle_Fragmentation (state.cpp).
void add_unpickle_function();

}  // namespace fragmentation
