"""The search engine's side of the demo: digestion, the peptide table with its decoys,
precursor matching, fragmentation and scoring, each handing its hot loop to an accelerator.

Spectra are searched a chunk at a time (`search_chunk`): every step of a chunk is a handful of
array operations and module calls over all of its spectra and candidates at once, never Python
code per candidate or per ion (the one loop per peptide is `Fragmentation.fragment_peptide`,
which takes one peptide a call).
"""

from contextlib import nullcontext
from dataclasses import dataclass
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
#: Fragment ions match peaks within this many Da.
FRAGMENT_TOLERANCE = 0.02
#: Precursor charges tried for a spectrum whose file gives none (or several).
UNKNOWN_CHARGES = (2, 3)
#: A precursor window holding more distinct masses than this is uninformative; dropping it
#: bounds the fragmentation work of a spectrum. Real windows hold a handful.
MAX_MASSES_PER_WINDOW = 200
#: The most intense peaks of a spectrum that are searched; the rest are dropped.
MAX_PEAKS = 150
#: A peptide-spectrum match needs at least this many matched ions.
MIN_MATCHED_IONS = 3
#: Prefix of the protein names of decoy peptides.
DECOY_PREFIX = "rev_"

#: The prefilter of fragment matching: m/z bins of BIN_WIDTH, an ion can only match a peak in
#: its bin or a neighbour (BIN_WIDTH >= FRAGMENT_TOLERANCE).
BIN_WIDTH = 0.02
#: Bits of a bin key below the spectrum number: room for m/z up to 2**24 * BIN_WIDTH.
BIN_BITS = 24
#: Exact fragment matching places spectrum k's peaks at k * MZ_STRIDE + m/z on one axis.
MZ_STRIDE = 2.0 ** 16

_K, _R, _P, _C, _I, _L = b"KRPCIL"
_I_AS_L = np.arange(256, dtype=np.uint8)
_I_AS_L[_I] = _L
#: ln(n!) for n = 0, 1, 2, ...: enough for every ion a peptide of MAX_LENGTH can match.
_LN_FACTORIAL = np.concatenate(([0.0], np.cumsum(np.log(np.arange(1, 8 * MAX_LENGTH)))))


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


def reversed_peptides(sequences, lengths):
    """Decoy sequences: the residues of each peptide between its first and its last reversed,
    those two kept in place (a peptide of two residues or fewer stays as it is).

    A tryptic peptide keeps its C-terminal K or R and so looks tryptic still, and its decoy has
    the same composition and mass, and as many ions, as its target. Keeping the first residue
    too means that no b or y ion of a decoy but b1 and y1 is an ion of its target, nor an
    internal fragment of it (one that lacks both ends), so a decoy does not pick up its
    target's spectrum.
    """
    columns = np.arange(sequences.shape[1])
    last = lengths[:, None] - 1
    source = np.where((columns > 0) & (columns < last), last - columns, columns)
    reversed_ = np.take_along_axis(sequences, np.minimum(source, sequences.shape[1] - 1), axis=1)
    reversed_[columns > last] = 0
    return reversed_


class PeptideDB:
    """The peptide table, target and decoy peptides, one row each, in the shape the engine's
    database has.

    Arrays of equal length: `sequences` (zero-padded residue codes), `lengths`, `decoy`,
    `masses` (neutral, monoisotopic), the record array `peptides`, whose field "modifications"
    holds the modification indexes of the N-terminus, the C-terminus and each residue
    (1: carbamidomethyl cysteine), and `protein_first`, `protein_count`: the proteins that hold
    a peptide (the target's, for a decoy) are `protein_ids[first:first + count]`.
    """

    #: Configured modifications, indexed from 1 in the modification arrays.
    MODIFICATIONS = (SimpleNamespace(name="Carbamidomethyl", mass=CARBAMIDOMETHYL),)

    def __init__(self, sequences, lengths, decoy, protein_first, protein_count, protein_ids):
        self.sequences, self.lengths, self.decoy = sequences, lengths, decoy
        self.protein_first, self.protein_count, self.protein_ids = (
            protein_first, protein_count, protein_ids)
        self.peptides = np.zeros(len(lengths),
                                 dtype=[("modifications", np.uint8, (MAX_LENGTH + 2,))])
        self.peptides["modifications"][:, 2:][sequences == _C] = 1
        self.masses = None

    @classmethod
    def from_digest(cls, matrix, rows, starts, ends):
        """The distinct peptides among the byte ranges of `matrix` (span_dedup), with the
        proteins (rows) that hold each; no decoys yet, masses later."""
        unique, inverse = span_dedup(matrix, rows, starts, ends)
        count = len(unique)
        sequences = np.zeros((count, MAX_LENGTH), dtype=np.uint8)
        sequences[:, :unique.shape[1]] = unique[:, :MAX_LENGTH]
        lengths = np.zeros(count, dtype=np.intp)
        lengths[inverse] = ends - starts
        # Each peptide's proteins, once each: the distinct (peptide, protein) keys, in order.
        keys = inverse.astype(np.int64) * len(matrix) + rows
        pairs, = sorted_distinct(keys, order=np.argsort(keys, kind="stable"))
        protein_count = np.bincount(pairs // len(matrix), minlength=count).astype(np.intp)
        protein_first = np.cumsum(protein_count) - protein_count
        return cls(sequences, lengths, np.zeros(count, dtype=bool), protein_first,
                   protein_count, (pairs % len(matrix)).astype(np.intp))

    def with_decoys(self):
        """This table of targets followed by one reversed decoy per target, less the decoys
        that equal a target (I and L counted as one): such a decoy would be a target peptide
        counted as false. Returns the new table and the number of decoys dropped."""
        decoys = reversed_peptides(self.sequences, self.lengths)
        count = len(self.lengths)
        both = _I_AS_L[np.concatenate([self.sequences, decoys])]
        rows = np.arange(2 * count, dtype=np.intp)
        _, inverse = span_dedup(both, rows, np.zeros(2 * count, dtype=np.intp),
                                np.concatenate([self.lengths, self.lengths]))
        keep = ~memberof_long(inverse[count:].astype(np.int64), inverse[:count].astype(np.int64))
        table = PeptideDB(
            np.concatenate([self.sequences, decoys[keep]]),
            np.concatenate([self.lengths, self.lengths[keep]]),
            np.concatenate([self.decoy, np.ones(np.count_nonzero(keep), dtype=bool)]),
            np.concatenate([self.protein_first, self.protein_first[keep]]),
            np.concatenate([self.protein_count, self.protein_count[keep]]),
            self.protein_ids)
        return table, count - int(np.count_nonzero(keep))

    def compute_masses(self):
        """Sets `masses`. Residue masses are summed per distinct mass in one fixed order, so
        that peptides of the same composition (a target and its decoy, or peptides differing
        by I and L) get the same float64 mass, bit for bit."""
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
        """Sorts every per-peptide array of the table by mass, in place."""
        order = np.argsort(self.masses, kind="stable")
        for array in (self.masses, self.sequences, self.lengths, self.decoy, self.peptides,
                      self.protein_first, self.protein_count):
            permute_rows(array, order.copy())  # consumes its order

    def sequence(self, index):
        return self.sequences[index, :self.lengths[index]].tobytes()

    def proteins(self, index):
        """The protein numbers (rows of the digested matrix) that hold peptide `index`."""
        first = self.protein_first[index]
        return self.protein_ids[first:first + self.protein_count[index]]

    # The three reads of Fragmentation.fragment_peptide.
    def unmod_pep_sequence(self, index):
        return self.sequence(index)

    def peptide_mass(self, index):
        return float(self.masses[index])


def same_sequence(a, b):
    """Whether peptide sequences (bytes) are equal up to I and L, which have the same mass and
    no fragment tells apart."""
    return a.replace(b"I", b"L") == b.replace(b"I", b"L")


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


@dataclass
class Peaks:
    """Peaks of spectrum k: mz[offsets[k]:offsets[k + 1]], ascending m/z, with intensities."""
    offsets: np.ndarray
    mz: np.ndarray
    intensity: np.ndarray

    def spectrum_of_peaks(self):
        return np.repeat(np.arange(len(self.offsets) - 1), np.diff(self.offsets))

    def peaks(self, k):
        part = slice(self.offsets[k], self.offsets[k + 1])
        return self.mz[part], self.intensity[part]


def prepare_peaks(offsets, mz, intensity):
    """The searched peaks of every spectrum (given in ascending m/z): the MAX_PEAKS most
    intense with an intensity above 0, intensities scaled so that each spectrum's highest is
    100."""
    count = len(offsets) - 1
    spectrum = np.repeat(np.arange(count), np.diff(offsets))
    by_intensity = np.lexsort((-intensity, spectrum))
    rank = np.empty(len(mz), dtype=np.intp)
    rank[by_intensity] = np.arange(len(mz)) - offsets[:-1][spectrum[by_intensity]]
    highest = np.ones(count)
    filled = offsets[:-1] < offsets[1:]
    highest[filled] = intensity[by_intensity[offsets[:-1][filled]]]
    kept = np.flatnonzero((rank < MAX_PEAKS) & (intensity > 0))
    new_offsets = np.zeros(len(offsets), dtype=np.intp)
    np.cumsum(np.bincount(spectrum[kept], minlength=count), out=new_offsets[1:])
    scaled = 100.0 * intensity[kept] / highest[spectrum[kept]]
    return Peaks(new_offsets, mz[kept].astype(np.float64), scaled.astype(np.float64))


def queries(charges):
    """The (spectrum, charge) pairs to search: one per spectrum with a charge, one per charge
    of UNKNOWN_CHARGES for a spectrum without (charge 0)."""
    known = charges > 0
    tries = np.where(known, 1, len(UNKNOWN_CHARGES))
    spectrum = np.repeat(np.arange(len(charges)), tries)
    charge = np.repeat(charges, tries)
    unknown = ~known[spectrum]
    charge[unknown] = np.resize(np.array(UNKNOWN_CHARGES), np.count_nonzero(unknown))
    return spectrum, charge


def precursor_candidates(distinct, observed):
    """Candidate peptides of every query: those whose mass lies within the precursor tolerance
    of the observed neutral mass, corrected by each isotope error.

    Returns (query, peptide) index pairs, grouped by query.
    """
    centres = observed[:, None] - np.array(ISOTOPE_ERRORS) * C13_SPACING
    tolerance = PRECURSOR_TOLERANCE_PPM * 1e-6
    limits = np.stack([centres * (1 - tolerance), centres * (1 + tolerance)])
    matches = window_match(distinct.masses, None, limits, True, False, False,
                           max_count=MAX_MASSES_PER_WINDOW)
    # Expand every matched distinct mass into its run of peptides.
    runs = distinct.counts[matches["id"]]
    query = np.repeat(matches["mass_index"], runs)
    peptides = _concatenated_ranges(distinct.first[matches["id"]], runs)
    return query, peptides


def _concatenated_ranges(starts, lengths):
    """range(starts[0], starts[0] + lengths[0]), range(starts[1], ...), ... as one array."""
    total = int(lengths.sum())
    offsets = np.repeat(np.cumsum(lengths) - lengths, lengths)
    return np.repeat(starts, lengths) + np.arange(total, dtype=np.intp) - offsets


class Fragments:
    """The b and y ions of the ascending peptide indexes `peptides`, from
    Fragmentation.fragment_peptide_minimal (the 13-byte records of m/z, ion type and number
    the search needs): those of peptides[k] are rows offsets[k] to offsets[k + 1] of `mz`,
    `ion_type` and `idx`."""

    def __init__(self, fragmentation, peptides):
        self.peptides = peptides
        arrays = list(map(fragmentation.fragment_peptide_minimal, peptides.tolist()))
        self.offsets = np.zeros(len(arrays) + 1, dtype=np.intp)
        np.cumsum(np.fromiter(map(len, arrays), np.intp, len(arrays)), out=self.offsets[1:])
        # Joined as bytes: NumPy concatenates many small record arrays slowly.
        ions = np.frombuffer(b"".join(map(memoryview, arrays)), dtypes.basic_fragments)
        self.mz, self.ion_type, self.idx = ions["mz"], ions["ion_type"], ions["idx"]

    def rows(self, peptides):
        """Start and number of the rows of each of `peptides`."""
        slots = np.searchsorted(self.peptides, peptides)
        return self.offsets[slots], self.offsets[slots + 1] - self.offsets[slots]


def bin_keys(spectra, mz):
    """Prefilter keys: the spectrum number above the m/z bin."""
    return (spectra.astype(np.int64) << BIN_BITS) + np.floor(mz / BIN_WIDTH).astype(np.int64)


@dataclass
class Scores:
    """Per candidate: theoretical ions, matched b and y ions (singly and doubly charged counted
    apart), the summed intensity of their peaks, and the score."""
    ions: np.ndarray
    b: np.ndarray
    y: np.ndarray
    intensity: np.ndarray
    score: np.ndarray

    @property
    def matched(self):
        return self.b + self.y


def candidate_ions(query_spectrum, query_charge, candidates, peptides, fragments):
    """The theoretical ions of every candidate: (candidate, m/z, is_b) arrays. Ions are singly
    charged, and also doubly charged for a precursor of charge 3 or more."""
    starts, counts = fragments.rows(peptides)
    ions = _concatenated_ranges(starts, counts)
    candidate = np.repeat(np.arange(len(peptides), dtype=np.intp), counts)
    mz = fragments.mz[ions]
    is_b = fragments.ion_type[ions] == b"b"
    doubly = query_charge[candidates[candidate]] >= 3
    return (np.concatenate([candidate, candidate[doubly]]),
            np.concatenate([mz, (mz[doubly] + const.PROTON_MASS) / 2]),
            np.concatenate([is_b, is_b[doubly]]))


def match_probability(peaks):
    """Per spectrum, the chance that an ion at a random m/z finds a peak within the fragment
    tolerance: the share of the spectrum's m/z range (at least 100) that its peaks' tolerance
    windows cover, at most 1/2."""
    counts = np.diff(peaks.offsets)
    low = peaks.mz[np.minimum(peaks.offsets[:-1], len(peaks.mz) - 1)] if len(peaks.mz) else 0.0
    high = peaks.mz[np.maximum(peaks.offsets[1:] - 1, 0)] if len(peaks.mz) else 0.0
    span = np.maximum(np.where(counts > 0, high - low, 0.0), 100.0)
    return np.clip(counts * 2 * FRAGMENT_TOLERANCE / span, 1e-6, 0.5)


def log_binomial_tail(k, n, p):
    """ln P(X >= k) for X ~ Binomial(n, p), elementwise (k <= n)."""
    if not len(k):
        return np.empty(0)
    j = np.arange(int(n.max()) + 1)[None, :]
    n, k, p = n[:, None], k[:, None], p[:, None]
    terms = (_LN_FACTORIAL[n] - _LN_FACTORIAL[np.minimum(j, n)]
             - _LN_FACTORIAL[np.maximum(n - j, 0)] + j * np.log(p) + (n - j) * np.log1p(-p))
    terms = np.where((j >= k) & (j <= n), terms, -np.inf)
    top = terms.max(axis=1)
    return top + np.log(np.exp(terms - top[:, None]).sum(axis=1))


def score_candidates(candidate_spectrum, candidate, ion_mz, ion_is_b, peaks, count):
    """Scores `count` candidates from their ions (candidate number, m/z, is_b), each ion
    matched against the peaks of its candidate's spectrum (`candidate_spectrum`).

    An ion matches the most intense peak within FRAGMENT_TOLERANCE. The score of a candidate
    with n ions of which k match is -ln P(X >= k), X ~ Binomial(n, p), the chance that peaks
    at random m/z would match as many (p from the spectrum's peak density,
    `match_probability`), plus ln(1 + the summed intensity of the matched peaks), intensities
    scaled to 100 for the spectrum's highest peak. Only candidates with at least
    MIN_MATCHED_IONS matched ions are scored; the others keep 0.
    """
    spectrum = candidate_spectrum[candidate]
    peak_spectrum = peaks.spectrum_of_peaks()
    # Prefilter (memberof): an ion can only match a peak in its m/z bin or a neighbour.
    keys = bin_keys(spectrum, ion_mz)
    peak_keys = bin_keys(peak_spectrum, peaks.mz)
    near = memberof_long(np.concatenate([keys - 1, keys, keys + 1]), peak_keys)
    near = near.reshape(3, -1).any(axis=0)
    ions = np.flatnonzero(near)
    # Exact matching (window_match): the peaks within the tolerance of each remaining ion, on
    # one m/z axis on which every spectrum has a stretch of its own.
    axis = peak_spectrum * MZ_STRIDE + peaks.mz
    centre = spectrum[ions] * MZ_STRIDE + ion_mz[ions]
    limits = np.stack([centre - FRAGMENT_TOLERANCE, centre + FRAGMENT_TOLERANCE])[:, :, None]
    matches = window_match(axis, None, limits, True, False, False)
    best = np.zeros(len(ions))
    np.maximum.at(best, matches["mass_index"], peaks.intensity[matches["id"]])
    matched = best > 0
    owner = candidate[ions[matched]]
    is_b = ion_is_b[ions[matched]]
    b = np.bincount(owner[is_b], minlength=count)
    y = np.bincount(owner[~is_b], minlength=count)
    intensity = np.bincount(owner, weights=best[matched], minlength=count)
    total = np.bincount(candidate, minlength=count)
    score = np.zeros(count)
    scored = np.flatnonzero(b + y >= MIN_MATCHED_IONS)
    chance = match_probability(peaks)[candidate_spectrum[scored]]
    score[scored] = (np.log1p(intensity[scored])
                     - log_binomial_tail((b + y)[scored], total[scored], chance))
    return Scores(total.astype(np.intp), b.astype(np.intp), y.astype(np.intp), intensity, score)


def precursor_errors(observed, peptide_masses):
    """The precursor mass error in ppm after the isotope correction that fits best, and that
    correction (the isotope error: -1, 0 or 1)."""
    delta = observed - peptide_masses
    isotope = np.round(delta / C13_SPACING)
    return (delta - isotope * C13_SPACING) / peptide_masses * 1e6, isotope.astype(np.int8)


#: Candidates of each spectrum kept for the final score (`PrecursorModel`): it can reorder
#: them, never bring back one dropped.
KEPT_CANDIDATES = 3


@dataclass
class Matches:
    """Scored candidates, at most KEPT_CANDIDATES per spectrum (a chunk's) or one (the best
    match of each spectrum), each with at least MIN_MATCHED_IONS matched ions: spectrum
    number, peptide, charge, precursor error (ppm) and isotope error, matched ions and score;
    and the number of candidates of every spectrum."""
    spectrum: np.ndarray
    peptide: np.ndarray
    charge: np.ndarray
    error_ppm: np.ndarray
    isotope: np.ndarray
    matched: np.ndarray
    score: np.ndarray
    candidates: np.ndarray

    PER_MATCH = ("spectrum", "peptide", "charge", "error_ppm", "isotope", "matched", "score")

    def take(self, rows):
        """These matches at `rows`."""
        return Matches(*(getattr(self, name)[rows] for name in self.PER_MATCH), self.candidates)

    @classmethod
    def concatenate(cls, parts, offsets):
        """The matches of consecutive chunks, spectrum numbers shifted by each chunk's first."""
        fields = {name: np.concatenate([getattr(p, name) for p in parts])
                  for name in cls.__dataclass_fields__}
        fields["spectrum"] = np.concatenate([p.spectrum + o for p, o in zip(parts, offsets)])
        return cls(**fields)


def ranked(spectrum, score, error_ppm, decoy, kept):
    """Indexes of the `kept` best of each spectrum's candidates, best first, grouped by
    spectrum: ties go to the smaller precursor error, then to a decoy (the cautious choice)."""
    order = np.lexsort((~decoy, np.abs(error_ppm), -score, spectrum))
    grouped = spectrum[order]
    starts = np.r_[True, grouped[1:] != grouped[:-1]] if len(order) else np.empty(0, bool)
    first = np.maximum.accumulate(np.where(starts, np.arange(len(order)), 0))
    return order[np.arange(len(order)) - first < kept]


def search_chunk(db, distinct, fragmentation, precursor_mz, charges, peaks, stage=None):
    """Searches the spectra of one chunk: precursor masses and charges (0: unknown) and their
    prepared Peaks. `stage(name)`, if given, is a context manager that times each step.
    Returns the chunk's Matches: the KEPT_CANDIDATES best candidates of each spectrum."""
    stage = stage or (lambda name: nullcontext())
    with stage("precursor match"):
        query_spectrum, query_charge = queries(charges)
        observed = neutral_precursor_masses(precursor_mz[query_spectrum], query_charge)
        candidate_query, peptides = precursor_candidates(distinct, observed)
    with stage("fragment"):
        fragments = Fragments(fragmentation, np.unique(peptides))
    with stage("score"):
        candidate, ion_mz, ion_is_b = candidate_ions(query_spectrum, query_charge,
                                                     candidate_query, peptides, fragments)
        spectrum = query_spectrum[candidate_query]
        scores = score_candidates(spectrum, candidate, ion_mz, ion_is_b, peaks, len(peptides))
        eligible = np.flatnonzero(scores.matched >= MIN_MATCHED_IONS)
        errors, isotopes = precursor_errors(observed[candidate_query[eligible]],
                                            db.masses[peptides[eligible]])
        best = ranked(spectrum[eligible], scores.score[eligible], errors,
                      db.decoy[peptides[eligible]], KEPT_CANDIDATES)
        rows = eligible[best]
    return Matches(spectrum[rows], peptides[rows], query_charge[candidate_query[rows]],
                   errors[best], isotopes[best], scores.matched[rows], scores.score[rows],
                   np.bincount(spectrum, minlength=len(charges)))


class PrecursorModel:
    """How far the precursor masses of true matches lie from their peptides' masses, learnt
    from the confident matches of a search, and the score it adds to a match.

    A true match's precursor error (ppm) follows a normal distribution of the `centre` and
    `spread` of the confident matches' errors (median, and 1.4826 times the median absolute
    deviation), with a share OUTLIERS of errors anywhere in the window; a random match's error
    is uniform over the window. Likewise the isotope errors -1, 0, 1: true matches have the
    confident matches' frequencies (each seen once more, so none is 0), random ones one third
    each. The added score is the log-likelihood ratio of the two, for the error and the
    isotope error. With fewer than MIN_MATCHES confident matches the model adds nothing.
    """

    MIN_MATCHES = 100
    OUTLIERS = 0.05
    LEAST_SPREAD = 0.1

    def __init__(self, errors_ppm=(), isotopes=()):
        errors_ppm, isotopes = np.asarray(errors_ppm, float), np.asarray(isotopes)
        self.matches = len(errors_ppm)
        self.fitted = self.matches >= self.MIN_MATCHES
        if self.fitted:
            self.centre = float(np.median(errors_ppm))
            self.spread = max(1.4826 * float(np.median(np.abs(errors_ppm - self.centre))),
                              self.LEAST_SPREAD)
            seen = np.array([np.count_nonzero(isotopes == k) + 1 for k in ISOTOPE_ERRORS])
            self.isotope_shares = seen / seen.sum()

    def log_ratio(self, errors_ppm, isotopes):
        if not self.fitted:
            return np.zeros(len(errors_ppm))
        width = 2 * PRECURSOR_TOLERANCE_PPM
        z = (errors_ppm - self.centre) / self.spread
        normal = np.exp(-0.5 * z * z) / (self.spread * np.sqrt(2 * np.pi))
        error_ratio = (1 - self.OUTLIERS) * normal * width + self.OUTLIERS
        shares = self.isotope_shares[isotopes.astype(np.intp) - ISOTOPE_ERRORS[0]]
        return np.log(error_ratio) + np.log(shares * len(ISOTOPE_ERRORS))


def best_matches(candidates, decoy):
    """The best of each spectrum's candidates (Matches) by score, as Matches."""
    return candidates.take(ranked(candidates.spectrum, candidates.score, candidates.error_ppm,
                                  decoy[candidates.peptide], 1))
