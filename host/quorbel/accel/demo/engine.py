"""The search engine's side of the demo: digestion, the peptide table, precursor matching,
fragmentation and scoring, each handing its hot loop to an accelerator."""

from types import SimpleNamespace

import numpy as np

from quorbel import const, dtypes, mass
from quorbel.accel.fragmentation import Fragmentation
from quorbel.accel.memberof import memberof_long
from quorbel.accel.permute_rows import permute_rows
from quorbel.accel.sorted_distinct import sorted_distinct
from quorbel.accel.span_dedup import span_dedup
from quorbel.accel.window_match import window_match

MISSED_CLEAVAGES = 1
MIN_LENGTH, MAX_LENGTH = 7, 30
#: Fixed modification of every cysteine (alkylated with iodoacetamide).
CARBAMIDOMETHYL = 57.021464
#: Mass difference between the 13C and the 12C isotope peak.
C13_SPACING = 1.00335
#: The precursor may have been picked one isotope peak too low or too high.
ISOTOPE_ERRORS = (-1, 0, 1)
PRECURSOR_TOLERANCE_PPM = 10.0
#: A precursor window holding more distinct masses than this is uninformative; dropping it
#: bounds the fragmentation work of a spectrum. Real windows hold a handful.
MAX_MASSES_PER_WINDOW = 200
#: Fragment matching: m/z bins of BIN_WIDTH; an ion matches a peak in its bin or a neighbour.
BIN_WIDTH = 0.02
#: Bits of a match key below the spectrum number: room for m/z up to 2**24 * BIN_WIDTH.
BIN_BITS = 24
#: A spectrum counts as identified when at least this many ions of its best peptide match.
MIN_MATCHED_IONS = 4

_K, _R, _P, _C = b"KRPC"
_I_AS_L = np.arange(256, dtype=np.uint8)
_I_AS_L[ord("I")] = ord("L")


def protein_matrix(sequences):
    """The proteins as the rows of a zero-padded uint8 matrix, and their lengths."""
    lengths = np.array([len(s) for s in sequences], dtype=np.intp)
    matrix = np.zeros((len(sequences), max(int(lengths.max(initial=0)), 1)), dtype=np.uint8)
    for row, sequence in enumerate(sequences):
        matrix[row, :len(sequence)] = np.frombuffer(sequence, dtype=np.uint8)
    return matrix, lengths


def digest(matrix, lengths):
    """The tryptic peptides of every protein, as byte ranges (rows, starts, ends) of `matrix`.

    Trypsin cleaves after K or R unless P follows; peptides span up to MISSED_CLEAVAGES missed
    sites, have MIN_LENGTH to MAX_LENGTH residues and only residues with a known mass.
    """
    known = np.zeros(256, dtype=bool)
    known[np.flatnonzero(mass.aa_masses[:256])] = True
    rows, starts, ends = [], [], []
    for row, length in enumerate(lengths):
        sequence = matrix[row, :length]
        cleaved = (sequence[:-1] == _K) | (sequence[:-1] == _R)
        sites = np.flatnonzero(cleaved & (sequence[1:] != _P)) + 1
        bounds = np.concatenate(([0], sites, [length]))
        unknown_before = np.concatenate(([0], np.cumsum(~known[sequence])))
        for missed in range(MISSED_CLEAVAGES + 1):
            begin, end = bounds[:-1 - missed], bounds[1 + missed:]
            keep = ((end - begin >= MIN_LENGTH) & (end - begin <= MAX_LENGTH)
                    & (unknown_before[end] == unknown_before[begin]))
            rows.append(np.full(np.count_nonzero(keep), row, dtype=np.intp))
            starts.append(begin[keep])
            ends.append(end[keep])
    return tuple(np.concatenate(part).astype(np.intp) if part else np.empty(0, np.intp)
                 for part in (rows, starts, ends))


class PeptideDB:
    """The peptide table, one row per distinct peptide, in the shape the engine's database has.

    Arrays of equal length: `sequences` (zero-padded residue codes), `lengths`, `proteins`
    (the first protein that holds the peptide), `masses` (neutral, monoisotopic) and the record
    array `peptides`, whose field "modifications" holds the modification indexes of the
    N-terminus, the C-terminus and each residue (1: carbamidomethyl cysteine).
    """

    #: Configured modifications, indexed from 1 in the modification arrays.
    MODIFICATIONS = (SimpleNamespace(name="Carbamidomethyl", mass=CARBAMIDOMETHYL),)

    def __init__(self, matrix, rows, starts, ends):
        """De-duplicates the byte ranges of `matrix` into the table; masses come later."""
        unique, inverse = span_dedup(matrix, rows, starts, ends)
        count = len(unique)
        first = np.full(count, len(rows), dtype=np.intp)
        np.minimum.at(first, inverse, np.arange(len(rows), dtype=np.intp))
        self.sequences = np.zeros((count, MAX_LENGTH), dtype=np.uint8)
        self.sequences[:, :unique.shape[1]] = unique[:, :MAX_LENGTH]
        self.lengths = (ends - starts)[first]
        self.proteins = rows[first]
        self.peptides = np.zeros(count, dtype=[("modifications", np.uint8, (MAX_LENGTH + 2,))])
        self.peptides["modifications"][:, 2:][self.sequences == _C] = 1
        self.masses = None

    def compute_masses(self):
        """Sets `masses`. Residue masses are summed per distinct mass in one fixed order, so
        that peptides of the same composition (I and L count as one) get the same float64 mass,
        bit for bit."""
        residue_masses = mass.aa_masses[:256]
        values = np.unique(residue_masses[residue_masses > 0])
        group = np.searchsorted(values, residue_masses) + 1
        group[residue_masses == 0] = 0
        count = len(self.sequences)
        slots = np.arange(count)[:, None] * (len(values) + 1) + group[self.sequences]
        counts = np.bincount(slots.ravel(), minlength=count * (len(values) + 1))
        counts = counts.reshape(count, len(values) + 1)
        self.masses = np.full(count, const.H2O_MASS)
        for column, value in enumerate(values, 1):
            self.masses += counts[:, column] * value
        self.masses += np.count_nonzero(self.peptides["modifications"], axis=1) * CARBAMIDOMETHYL

    def __len__(self):
        return len(self.lengths)

    def sort_by_mass(self):
        """Sorts every array of the table by mass, in place."""
        order = np.argsort(self.masses, kind="stable")
        for array in (self.masses, self.sequences, self.lengths, self.proteins, self.peptides):
            permute_rows(array, order.copy())  # consumes its order

    def sequence(self, index):
        return self.sequences[index, :self.lengths[index]].tobytes()

    def same_sequence(self, a, b):
        """Whether peptides a[k] and b[k] have the same sequence up to I and L, which have the
        same mass and no fragment tells apart; False where either index is -1."""
        a, b = np.asarray(a), np.asarray(b)
        valid = (a >= 0) & (b >= 0)
        same = _I_AS_L[self.sequences[a]] == _I_AS_L[self.sequences[b]]
        return valid & same.all(axis=-1)

    # The three reads of Fragmentation.fragment_peptide.
    def unmod_pep_sequence(self, index):
        return self.sequence(index)

    def peptide_mass(self, index):
        return float(self.masses[index])


class DistinctMasses:
    """The distinct masses of a table sorted by mass, with the run of rows of each."""

    def __init__(self, sorted_masses):
        self.masses, last, self.counts = sorted_distinct(
            sorted_masses, return_index=True, return_counts=True, presorted=True)
        self.first = last - self.counts + 1

    def __len__(self):
        return len(self.masses)


def search_context(peptide_db):
    """A search context in the engine's shape: b and y ions, carbamidomethyl cysteine."""
    config = SimpleNamespace(
        modification=SimpleNamespace(modifications=list(PeptideDB.MODIFICATIONS)),
        fragmentation=SimpleNamespace(nterm_ions=["b"], cterm_ions=["y"], add_precursor=False))
    return SimpleNamespace(config=config, peptide_db=peptide_db)


def fragmentation(peptide_db):
    """The Fragmentation of the search context of `peptide_db`."""
    return Fragmentation(search_context(peptide_db))


def neutral_precursor_masses(precursor_mz, charges):
    return (precursor_mz - const.PROTON_MASS) * charges


def precursor_candidates(distinct, precursor_mz, charges):
    """Candidate peptides of every spectrum: those whose mass lies within the precursor
    tolerance of the measured mass, corrected by each isotope error.

    Returns (spectrum, peptide) index pairs, grouped by spectrum.
    """
    observed = neutral_precursor_masses(precursor_mz, charges)
    centres = observed[:, None] - np.array(ISOTOPE_ERRORS) * C13_SPACING
    tolerance = PRECURSOR_TOLERANCE_PPM * 1e-6
    limits = np.stack([centres * (1 - tolerance), centres * (1 + tolerance)])
    matches = window_match(distinct.masses, None, limits, True, False, False,
                           max_count=MAX_MASSES_PER_WINDOW)
    # Expand every matched distinct mass into its run of peptides.
    runs = distinct.counts[matches["id"]]
    spectra = np.repeat(matches["mass_index"], runs)
    peptides = _concatenated_ranges(distinct.first[matches["id"]], runs)
    return spectra, peptides


def _concatenated_ranges(starts, lengths):
    """range(starts[0], starts[0] + lengths[0]), range(starts[1], ...), ... as one array."""
    total = int(lengths.sum())
    offsets = np.repeat(np.cumsum(lengths) - lengths, lengths)
    return np.repeat(starts, lengths) + np.arange(total, dtype=np.intp) - offsets


class Fragments:
    """The b and y ions of the ascending peptide indexes `peptides`, concatenated from
    Fragmentation.fragment_peptide: those of peptides[k] are rows offsets[k] to offsets[k + 1]
    of `mz`, `ion_type` and `idx`."""

    def __init__(self, fragmentation, peptides, advance=lambda: None):
        self.peptides = peptides
        arrays = [np.empty(0, dtypes.fragments)]
        for peptide in peptides:
            arrays.append(fragmentation.fragment_peptide(int(peptide)))
            advance()
        self.offsets = np.cumsum([len(a) for a in arrays], dtype=np.intp)
        # Field by field: NumPy concatenates many small record arrays slowly.
        self.mz, self.ion_type, self.idx = (np.concatenate([a[name] for a in arrays])
                                            for name in ("mz", "ion_type", "idx"))

    def rows(self, peptides):
        """Start and number of the rows of each of `peptides`."""
        slots = np.searchsorted(self.peptides, peptides)
        return self.offsets[slots], self.offsets[slots + 1] - self.offsets[slots]


def bin_keys(spectra, mz):
    """Match keys: the spectrum number above the m/z bin."""
    return (spectra.astype(np.int64) << BIN_BITS) + np.floor(mz / BIN_WIDTH).astype(np.int64)


def score_candidates(spectra, peptides, fragments, peak_keys, charges):
    """The number of theoretical ions of each candidate found among its spectrum's peaks.

    Ions are singly charged, and also doubly charged for precursors of charge 3 or more. An
    ion is found when a peak lies in its m/z bin or in either neighbouring bin.
    """
    starts, counts = fragments.rows(peptides)
    ions = _concatenated_ranges(starts, counts)
    candidate = np.repeat(np.arange(len(peptides), dtype=np.intp), counts)
    mz = fragments.mz[ions]
    doubly = charges[spectra[candidate]] >= 3
    candidate = np.concatenate([candidate, candidate[doubly]])
    mz = np.concatenate([mz, (mz[doubly] + const.PROTON_MASS) / 2])
    keys = bin_keys(spectra[candidate], mz)
    found = memberof_long(np.concatenate([keys - 1, keys, keys + 1]), peak_keys)
    found = found.reshape(3, -1).any(axis=0)
    return np.bincount(candidate, weights=found, minlength=len(peptides)).astype(np.intp)


def best_candidates(spectra, peptides, scores, errors_ppm, count):
    """Per spectrum: the candidate with the highest score, ties going to the smaller precursor
    error; -1 and score 0 for spectra without a candidate."""
    best = np.full(count, -1, dtype=np.intp)
    best_score = np.zeros(count, dtype=np.intp)
    order = np.lexsort((np.abs(errors_ppm), -scores, spectra))
    head = order[np.r_[True, spectra[order][1:] != spectra[order][:-1]]] if len(order) else order
    best[spectra[head]] = peptides[head]
    best_score[spectra[head]] = scores[head]
    return best, best_score


def precursor_errors_ppm(observed, peptide_masses):
    """The precursor mass error after the isotope correction that fits best."""
    delta = observed - peptide_masses
    isotope = np.round(delta / C13_SPACING)
    return (delta - isotope * C13_SPACING) / peptide_masses * 1e6
