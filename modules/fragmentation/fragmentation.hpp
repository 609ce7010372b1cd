// The Fragmentation class: the fields of an instance, its operation table, and what the
// module's source files share. Each file holds one concern:
//   configuration.cpp  construction from the host's search context, set_aminoacid_masses;
//   fragments.cpp      the checks and the kernel driver behind _fragment and _fragment_minimal;
//   fragmentation.cpp  the class and its peptide entry points, the module;
//   state.cpp          the reduce state and pickling.
#pragma once

#include "class.hpp"
#include "kernel.hpp"
#include "ref.hpp"

#include <cstdint>

namespace fragmentation {

struct Fragmentation;

// The bytes of a peptide sequence (a byte string or byte array), read in place. A byte array
// stays locked against resizing while it is held.
class Sequence {
public:
    static constexpr const char *annotation = "const unsigned char *";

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
using FragmentOperation = qb::Ref (*)(Fragmentation &self, const Sequence &base_sequence,
                                      const ModificationsView &modifications, int peptide_length,
                                      int include_precursor, double peptide_mass);
struct Operations {
    void (*_fill_fragment_row)(const FragmentsView &frags, Py_ssize_t row, int idx,
                               double single_charge_mz, char term, char iontype, uint8_t r_from,
                               uint8_t r_to);
    FragmentOperation _fragment;
    FragmentOperation _fragment_minimal;
    FragmentOperation fragment;
    void (*_fill_fragment_row_minimal)(const MinimalFragmentsView &frags, Py_ssize_t row, int idx,
                                       double single_charge_mz, char term, char iontype,
                                       uint8_t r_from, uint8_t r_to);
};

extern const Operations operations;  // fragments.cpp

// What an instance holds. A new object has every mass 0.0, its views unbound (not None), its
// counts and flags 0 and `context` None.
struct Fragmentation : qb::Fields {
    const Operations *ops = &operations;
    double amino_acids_masses[amino_acid_count] = {};
    MassView modification_masses;
    NameView nterm_ion_names;
    NameView cterm_ion_names;
    MassView nterm_ion_masses;
    MassView cterm_ion_masses;
    int32_t include_precursor = 0;
    int32_t count_ions = 0;
    int32_t count_nterm_ions = 0;
    int32_t count_cterm_ions = 0;
    qb::Object context;
    double proton_mass = 0.0;
    double H2O_mass = 0.0;
    double OH_mass = 0.0;  // kept and pickled; no calculation uses it
    double H_mass = 0.0;   // kept and pickled; no calculation uses it
    int32_t single_ion_mode = 0;
};

// __init__: every field from the configuration of `context` (configuration.cpp).
void construct(Fragmentation &self, PyObject *context);
// Fragmentation.set_aminoacid_masses (configuration.cpp).
void set_aminoacid_masses(Fragmentation &self, const MassView &aa_masses);

// The class (fragmentation.cpp) and the fields of its reduce state, in the state's order
// (state.cpp).
extern const qb::Class fragmentation_class;
inline constexpr int state_size = 16;
extern const qb::FieldDecl state_fields[state_size];

// Installs __reduce_accel__ and __setstate_accel__ on the class, also as __reduce__ and
// __setstate__. RuntimeError "Unable to initialize pickling for ..." on failure (state.cpp).
void install_pickling();

// The module-level __pyx_unpickle_Fragmentation (state.cpp).
extern const qb::Function unpickle_function;

}  // namespace fragmentation
