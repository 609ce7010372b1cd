// The fragment kernels: residue masses, then one addition per ion row, written as full or
// minimal records. Plain C++ over views and native values; the caller has validated every
// size and index that the loops use.
#pragma once

#include "records.hpp"
#include "view.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fragmentation {

// Size of the amino-acid table: character codes 0 to 89 ("A" to "Y" are 65 to 89).
inline constexpr int amino_acid_count = 90;

using MassView = qb::ArrayView<qb::elem::double_, 1>;
using NameView = qb::ArrayView<qb::elem::uint8, 1>;
using ModificationsView =
    qb::ArrayView<qb::elem::uint8, 1, qb::Layout::strided, qb::Access::readonly>;
using FragmentsView = qb::ArrayView<cfragment, 1>;
using MinimalFragmentsView = qb::ArrayView<cfragment_minimal, 1>;

// Terminus codes of the records.
inline constexpr char term_n = 'n';
inline constexpr char term_c = 'c';
inline constexpr char precursor_code = 'P';

// Writes one full record; every field is written. The record is stored as five words (the
// packed layout puts most fields at odd offsets): mz; charge, LN and loss[0..5]; loss[6..21];
// loss[19..24], nlosses and stub; ion_type, term, idx, pep_id and ranges.
inline void fill_fragment_row(const FragmentsView &frags, Py_ssize_t row, int idx,
                              double single_charge_mz, char term, char iontype, uint8_t r_from,
                              uint8_t r_to) noexcept {
    static_assert(offsetof(CFragment, charge) == 8 && offsetof(CFragment, LN) == 9 &&
                  offsetof(CFragment, loss) == 10 && offsetof(CFragment, nlosses) == 35 &&
                  offsetof(CFragment, stub) == 36 && offsetof(CFragment, ion_type) == 37 &&
                  offsetof(CFragment, term) == 38 && offsetof(CFragment, idx) == 39 &&
                  offsetof(CFragment, pep_id) == 40 && offsetof(CFragment, ranges) == 41);
    char *f = reinterpret_cast<char *>(&frags(row));
    const uint64_t charge_ln = 0x0101;  // little-endian: byte 8 charge, byte 9 LN
    const uint64_t zero = 0;
    const uint64_t tail = uint64_t(uint8_t(iontype)) | uint64_t(uint8_t(term)) << 8 |
                          uint64_t(uint8_t(idx)) << 16 | uint64_t(1) << 24 |  // pep_id
                          uint64_t(r_from) << 32 | uint64_t(r_to) << 40;      // ranges[1] = 0
    std::memcpy(f, &single_charge_mz, 8);
    std::memcpy(f + 8, &charge_ln, 8);
    std::memcpy(f + 16, &zero, 8);
    std::memcpy(f + 24, &zero, 8);
    std::memcpy(f + 29, &zero, 8);  // loss[19..24], nlosses, stub
    std::memcpy(f + 37, &tail, 8);
}

// Writes one minimal record.
inline void fill_fragment_row_minimal(const MinimalFragmentsView &frags, Py_ssize_t row, int idx,
                                      double single_charge_mz, char term, char iontype,
                                      uint8_t r_from, uint8_t r_to) noexcept {
    CFragmentMinimal &f = frags(row);
    f.mz = single_charge_mz;
    f.ion_type = iontype;
    f.term = term;
    f.idx = static_cast<uint8_t>(idx);
    f.start = r_from;
    f.end = r_to;
}

inline void write_row(const FragmentsView &frags, Py_ssize_t row, int idx, double mz, char term,
                      char iontype, uint8_t r_from, uint8_t r_to) noexcept {
    fill_fragment_row(frags, row, idx, mz, term, iontype, r_from, r_to);
}

inline void write_row(const MinimalFragmentsView &frags, Py_ssize_t row, int idx, double mz,
                      char term, char iontype, uint8_t r_from, uint8_t r_to) noexcept {
    fill_fragment_row_minimal(frags, row, idx, mz, term, iontype, r_from, r_to);
}

// One terminus's ion types: offsets (ion mass + proton, already summed) and names.
struct IonSeries {
    double *masses;  // running masses, one per type (scratch)
    const NameView *names;
    int count;
};

// Fills the fragment rows of a peptide whose residue masses are known, in the fixed row order:
// for every cleavage i, the N-terminal ions of i + 1 residues (one per type), then the
// C-terminal ions of i + 1 residues; the precursor last. Each mass is the previous mass of its
// type plus one residue, so every row costs one addition.
template <class Frags>
void fill_fragment_rows(const Frags &frags, const double *residue_mass, int peptide_length,
                        IonSeries nterm, IonSeries cterm, bool single_ion_mode,
                        bool include_precursor, double peptide_mass) noexcept {
    const int lastidx = peptide_length - 1;
    const uint8_t length_code = static_cast<uint8_t>(peptide_length);
    Py_ssize_t row = 0;
    if (single_ion_mode) {
        double nmass = nterm.masses[0];
        double cmass = cterm.masses[0];
        const char nname = static_cast<char>((*nterm.names)(0));
        const char cname = static_cast<char>((*cterm.names)(0));
        for (int i = 0; i < lastidx; ++i) {
            const int cres = lastidx - i;
            nmass += residue_mass[i];
            write_row(frags, row++, i + 1, nmass, term_n, nname, 0, static_cast<uint8_t>(i + 1));
            cmass += residue_mass[cres];
            write_row(frags, row++, i + 1, cmass, term_c, cname, static_cast<uint8_t>(cres),
                      length_code);
        }
    } else {
        for (int i = 0; i < lastidx; ++i) {
            const int cres = lastidx - i;
            for (int k = 0; k < nterm.count; ++k) {
                nterm.masses[k] += residue_mass[i];
                write_row(frags, row++, i + 1, nterm.masses[k], term_n,
                          static_cast<char>((*nterm.names)(k)), 0, static_cast<uint8_t>(i + 1));
            }
            for (int k = 0; k < cterm.count; ++k) {
                cterm.masses[k] += residue_mass[cres];
                write_row(frags, row++, i + 1, cterm.masses[k], term_c,
                          static_cast<char>((*cterm.names)(k)), static_cast<uint8_t>(cres),
                          length_code);
            }
        }
    }
    if (include_precursor)
        write_row(frags, row, peptide_length, peptide_mass, precursor_code, precursor_code, 0,
                  length_code);
}

}  // namespace fragmentation
