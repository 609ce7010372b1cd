"""The search engine's side of the demo: digestion, the peptide table with its decoys,
precursor matching, fragmentation and scoring, each handing its hot loop to an accelerator.

Spectra are searched a chunk at a time (`search_chunk`): every step of a chunk is a handful of
array operations and module calls over all of its spectra and candidates at once, never Python
code per candidate or per ion (the one loop per peptide is `Fragmentation.fragment_peptide`,
which takes one peptide a call: the FragmentStore calls it once per peptide and run). Chunks
may be searched by several threads at once: the modules release the interpreter lock in their
loops, and so do NumPy's arithmetic, casts, indexing and sorting (its running sums, np.repeat
and np.bincount hold it), and the FragmentStore is the one state they share.
"""

import threading
from array import array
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
#: Bits that hold the count of one residue mass in a peptide (up to MAX_LENGTH).
COUNT_BITS = 5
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


def protein_residues(sequences):
    """The proteins' residues laid end to end, as uint8 codes, and their lengths."""
    lengths = np.fromiter(map(len, sequences), dtype=np.intp, count=len(sequences))
    return np.frombuffer(b"".join(sequences), dtype=np.uint8), lengths


def digest(matrix, lengths):
    """The tryptic peptides of the proteins in the rows of `matrix` (`lengths` residues each),
    as byte ranges (rows, starts, ends) of `matrix`; see digest_residues."""
    return digest_residues(matrix[np.arange(matrix.shape[1]) < lengths[:, None]], lengths)


def digest_residues(residues, lengths):
    """The tryptic peptides of every protein (`lengths` residues each, laid end to end in
    `residues`), as (protein, start, end) ranges, protein by protein, those without a missed
    cleavage first.

    Trypsin cleaves after K or R unless P follows; peptides span up to MISSED_CLEAVAGES missed
    sites, have MIN_LENGTH to MAX_LENGTH residues and only residues with a known mass. Every
    protein is cut at once.
    """
    known = np.zeros(256, dtype=bool)
    known[np.flatnonzero(mass.aa_masses[:256])] = True
    protein_start = np.cumsum(lengths) - lengths
    following = np.r_[residues[1:], 0]
    cleaved = ((residues == _K) | (residues == _R)) & (following != _P)
    cleaved[(protein_start + lengths - 1)[lengths > 0]] = False  # no site at a protein's end
    unknown_before = np.r_[0, np.cumsum(~known[residues])]
    # Every protein's bounds, protein by protein: its start, its cleavage sites, its end (as
    # positions in the residues laid end to end), each with its protein.
    sites = np.flatnonzero(cleaved) + 1
    site_counts = np.bincount(np.repeat(np.arange(len(lengths)), lengths)[sites - 1],
                              minlength=len(lengths))
    owner = np.repeat(np.arange(len(lengths)), site_counts + 2)
    bounds = np.empty(len(owner), dtype=np.intp)
    first = np.cumsum(site_counts + 2) - (site_counts + 2)
    bounds[first] = protein_start
    bounds[first + site_counts + 1] = protein_start + lengths
    inner = np.ones(len(owner), dtype=bool)
    inner[first] = inner[first + site_counts + 1] = False
    bounds[inner] = sites
    rows, begins, ends = [], [], []
    for missed in range(MISSED_CLEAVAGES + 1):
        begin, end = bounds[:-1 - missed], bounds[1 + missed:]
        size = end - begin
        keep = ((owner[:-1 - missed] == owner[1 + missed:])
                & (size >= MIN_LENGTH) & (size <= MAX_LENGTH)
                & (unknown_before[end] == unknown_before[begin]))
        rows.append(owner[:-1 - missed][keep])
        begins.append(begin[keep])
        ends.append(end[keep])
    rows, begins, ends = map(np.concatenate, (rows, begins, ends))
    order = np.argsort(rows, kind="stable")            # protein by protein, fewer missed first
    rows, begins, ends = rows[order], begins[order], ends[order]
    return (rows.astype(np.intp), (begins - protein_start[rows]).astype(np.intp),
            (ends - protein_start[rows]).astype(np.intp))


def peptide_matrix(residues, lengths, rows, starts, ends):
    """The peptides (protein, start, end) of the proteins laid end to end in `residues`
    (`lengths` residues each), each at most MAX_LENGTH long, as the rows of a zero-padded
    matrix MAX_LENGTH wide."""
    padded = np.zeros(len(residues) + MAX_LENGTH, dtype=np.uint8)
    padded[:len(residues)] = residues
    windows = np.lib.stride_tricks.sliding_window_view(padded, MAX_LENGTH)
    peptides = windows[(np.cumsum(lengths) - lengths)[rows] + starts]
    peptides[np.arange(MAX_LENGTH) >= (ends - starts)[:, None]] = 0
    return peptides


def reversed_peptides(sequences, lengths):
    """Decoy sequences: the residues of each peptide between its first and its last reversed,
    those two kept in place (a peptide of two residues or fewer stays as it is).

    A tryptic peptide keeps its C-terminal K or R and so looks tryptic still, and its decoy has
    the same composition and mass, and as many ions, as its target. Keeping the first residue
    too means that no b or y ion of a decoy but b1 and y1 is an ion of its target, nor an
    internal fragment of it (one that lacks both ends), so a decoy does not pick up its
    target's spectrum.
    """
    reversed_ = sequences.copy()
    for length in np.unique(lengths[lengths > 2]).tolist():  # one slice per peptide length
        rows = np.flatnonzero(lengths == length)
        reversed_[rows, 1:length - 1] = sequences[rows, length - 2:0:-1]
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
        lengths = np.full(len(matrix), matrix.shape[1], dtype=np.intp)
        return cls.from_peptides(peptide_matrix(matrix.ravel(), lengths, rows, starts, ends),
                                 ends - starts, rows, len(matrix))

    @classmethod
    def from_peptides(cls, peptides, lengths, rows, proteins):
        """The distinct peptides among the rows of the matrix `peptides` (`lengths` residues
        each, span_dedup), with the proteins (`rows`, numbers below `proteins`) that hold each;
        no decoys yet, masses later."""
        peptide_lengths = np.asarray(lengths, dtype=np.intp)
        unique, inverse = span_dedup(peptides, np.arange(len(rows), dtype=np.intp),
                                     np.zeros(len(rows), dtype=np.intp), peptide_lengths)
        count = len(unique)
        sequences = np.zeros((count, MAX_LENGTH), dtype=np.uint8)
        sequences[:, :unique.shape[1]] = unique
        lengths = np.zeros(count, dtype=np.intp)
        lengths[inverse] = peptide_lengths
        # Each peptide's proteins, once each: the distinct (peptide, protein) keys, in order.
        keys = inverse.astype(np.int64) * proteins + rows
        pairs, = sorted_distinct(keys, order=np.argsort(keys, kind="stable"))
        protein_count = np.bincount(pairs // proteins, minlength=count).astype(np.intp)
        protein_first = np.cumsum(protein_count) - protein_count
        return cls(sequences, lengths, np.zeros(count, dtype=bool), protein_first,
                   protein_count, (pairs % proteins).astype(np.intp))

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
        # Each row's count of every distinct mass, packed COUNT_BITS to a count into int64
        # words: the sum of a row's packed ones is its counts side by side.
        per_word = 63 // COUNT_BITS
        count = len(self.sequences)
        self.masses = np.full(count, const.H2O_MASS)
        block = 1 << 16  # rows at a time: the arrays of a block stay small
        for word in range(0, len(values), per_word):
            packed = np.zeros(len(group), dtype=np.int64)
            for slot in range(min(per_word, len(values) - word)):
                packed[group == word + slot + 1] = 1 << (COUNT_BITS * slot)
            for first in range(0, count, block):
                sums = packed[self.sequences[first:first + block]].sum(axis=1)
                masses = self.masses[first:first + block]
                for slot in range(min(per_word, len(values) - word)):
                    counts = (sums >> (COUNT_BITS * slot)) & ((1 << COUNT_BITS) - 1)
                    masses += counts * values[word + slot]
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

    def holds(self, sequences):
        """Whether each of `sequences` (bytes) is a target peptide of this table, I and L
        counting as one; the table must be sorted by mass. Only the rows of a sequence's mass
        are compared with it."""
        if not len(sequences):
            return np.zeros(0, dtype=bool)
        matrix, lengths = protein_matrix(list(sequences))
        query = PeptideDB(np.zeros((len(sequences), MAX_LENGTH), dtype=np.uint8), lengths,
                          np.zeros(len(sequences), dtype=bool), *[np.zeros(len(sequences))] * 2,
                          np.zeros(0))
        fits = lengths <= MAX_LENGTH
        query.sequences[fits, :matrix.shape[1]] = matrix[fits, :MAX_LENGTH]
        query.peptides["modifications"][:, 2:][query.sequences == _C] = 1
        query.compute_masses()
        low = np.searchsorted(self.masses, query.masses, side="left")
        high = np.searchsorted(self.masses, query.masses, side="right")
        rows = _concatenated_ranges(low, high - low)
        asked = np.repeat(np.arange(len(sequences)), high - low)
        same = ((_I_AS_L[self.sequences[rows]] == _I_AS_L[query.sequences[asked]]).all(axis=1)
                & ~self.decoy[rows] & fits[asked])
        return np.bincount(asked[same], minlength=len(sequences)) > 0

    def proteins(self, index):
        """The protein numbers (rows of the digested matrix) that hold peptide `index`."""
        first = self.protein_first[index]
        return self.protein_ids[first:first + self.protein_count[index]]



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


class PeptideReads:
    """A PeptideDB as Fragmentation.fragment_peptide reads it, once per peptide: the sequence
    (`unmod_pep_sequence`), the mass (`peptide_mass`) and the modification array
    (`peptides[index]["modifications"]`). Each read is a slice or an item of a bytes or an
    array object, a few times cheaper than reading the table's arrays; a peptide without
    modifications shares one item of zeros.

    A search fragments its candidates scattered over the table, so each read costs mostly its
    cache misses: the lengths and the modified flags take a byte per peptide (small enough to
    stay in the cache) and the masses eight bytes in one array (a list would add a pointer and
    a float object per peptide), leaving a miss or two per peptide for its residues and mass.
    """

    def __init__(self, db):
        width = db.sequences.shape[1]
        residues = db.sequences.tobytes()
        lengths = np.asarray(db.lengths, dtype=np.uint8).tobytes()  # at most MAX_LENGTH
        masses = array("d")
        masses.frombytes(np.ascontiguousarray(db.masses, dtype=np.float64).tobytes())

        def unmod_pep_sequence(index):
            start = index * width
            return residues[start:start + lengths[index]]

        def peptide_mass(index):
            return masses[index]

        self.unmod_pep_sequence = unmod_pep_sequence
        self.peptide_mass = peptide_mass
        self.peptides = _ModificationItems(db.peptides["modifications"])


class _ModificationItems:
    def __init__(self, modifications):
        self.modifications = modifications
        self.modified = modifications.any(axis=1).tobytes()
        self.unmodified = {"modifications": np.zeros(modifications.shape[1], dtype=np.uint8)}

    def __getitem__(self, index):
        if self.modified[index]:
            return {"modifications": self.modifications[index]}
        return self.unmodified


def search_context(peptide_db):
    """A search context in the engine's shape: b and y ions, carbamidomethyl cysteine, and the
    peptide database `peptide_db` (a PeptideDB, read through PeptideReads)."""
    config = SimpleNamespace(
        modification=SimpleNamespace(modifications=list(PeptideDB.MODIFICATIONS)),
        fragmentation=SimpleNamespace(nterm_ions=["b"], cterm_ions=["y"], add_precursor=False))
    return SimpleNamespace(config=config, peptide_db=PeptideReads(peptide_db))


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

    @classmethod
    def concatenate(cls, parts):
        """The peaks of consecutive chunks of spectra, one after the other."""
        offsets = [np.zeros(1, dtype=np.intp)]
        for part in parts:
            offsets.append(part.offsets[1:] + offsets[-1][-1])
        return cls(np.concatenate(offsets), np.concatenate([np.empty(0)] + [p.mz for p in parts]),
                   np.concatenate([np.empty(0)] + [p.intensity for p in parts]))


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
    """range(starts[0], starts[0] + lengths[0]), range(starts[1], ...), ... as one intp array:
    a running sum of steps of 1, with a jump at the start of every range (two passes over the
    result, where repeating the starts and offsets takes four)."""
    lengths = np.asarray(lengths, dtype=np.intp)
    filled = lengths > 0
    starts, lengths = np.asarray(starts, dtype=np.intp)[filled], lengths[filled]
    ends = np.cumsum(lengths)
    if not len(ends):
        return np.empty(0, dtype=np.intp)
    steps = np.ones(int(ends[-1]), dtype=np.intp)
    steps[0] = starts[0]
    steps[ends[:-1]] = starts[1:] - starts[:-1] - lengths[:-1] + 1
    return np.cumsum(steps, out=steps)


class FragmentStore:
    """The b and y ions of the peptides of a table, each peptide fragmented once, when a search
    first needs it, by Fragmentation.fragment_peptide_minimal (the 13-byte records of m/z, ion
    type and number the search needs).

    Peptide p's ions are rows starts[p] to starts[p] + counts[p] of `mz`, `bin` (the
    prefilter's m/z bin, floor(mz / BIN_WIDTH)) and `is_b`: its b and y ions of 1 to
    length - 1 residues, 2 * (length - 1) rows of 13 bytes. starts[p] is UNFILLED until p is
    fragmented, and PENDING while the fill that fragmented it writes its rows. The peptides
    fragmented together are stored one after the other, each batch in one copy; the arrays
    have room for every peptide of the table but take memory only as they fill.

    Several threads may fill the store at once. One lock lets one fragment at a time, which
    costs nothing, since fragmenting holds the interpreter lock anyway; it is held only while
    a fill claims the peptides nobody has claimed, fragments them and sets rows aside. The
    rest of a fill (finding the distinct peptides asked for, writing the rows, making them
    known) runs outside it, mostly without the interpreter lock, while another thread
    fragments; a fill that needs peptides another fill is still writing waits for them.
    """

    UNFILLED, PENDING = -1, -2

    def __init__(self, fragmentation, lengths):
        self.fragmentation = fragmentation
        self.counts = 2 * np.maximum(np.asarray(lengths, dtype=np.intp) - 1, 0)
        self.starts = np.full(len(self.counts), self.UNFILLED, dtype=np.intp)
        total = int(self.counts.sum())
        self.mz = np.empty(total)
        self.bin = np.empty(total, dtype=np.int32)
        self.is_b = np.empty(total, dtype=bool)
        self.used = 0          # rows set aside
        self.fragmented = 0    # peptides fragmented
        # Claiming (UNFILLED to PENDING) takes the first, making rows known (PENDING to a row)
        # the second, so that a fill never waits for another's fragmenting to publish its own.
        self._lock = threading.Lock()
        self._written = threading.Condition(threading.Lock())

    def fill(self, peptides):
        """Fragments the peptides among `peptides` (indexes) not fragmented yet; on return,
        the ions of all of `peptides` are in the store."""
        # The distinct peptides not in the store yet, as far as can be told without a lock
        # (starts only go from UNFILLED to PENDING to a row, or back to UNFILLED if a fill
        # fails): sorting holds no lock.
        wanted = np.sort(peptides[self.starts[peptides] < 0])
        if not len(wanted):
            return
        wanted = wanted[np.r_[True, wanted[1:] != wanted[:-1]]]
        while True:
            with self._lock:
                missing = wanted[self.starts[wanted] == self.UNFILLED]
                if len(missing):
                    first, joined, counts = self._fragment(missing)
            if len(missing):
                try:
                    self._write(first, joined)
                except BaseException:
                    with self._lock:  # a later fill fragments them again
                        self.starts[missing] = self.UNFILLED
                        if self.used == first + counts.sum():
                            self.used = first  # the rows set aside were the last ones
                    with self._written:
                        self._written.notify_all()
                    raise
                with self._written:
                    self.starts[missing] = first + np.cumsum(counts) - counts
                    self.fragmented += len(missing)
                    self._written.notify_all()
            with self._written:
                while (self.starts[wanted] == self.PENDING).any():
                    self._written.wait()
            # Peptides that another fill claimed and then failed to write are UNFILLED again.
            if (self.starts[wanted] >= 0).all():
                return

    def _fragment(self, missing):
        """Fragments `missing` (held by the lock) and sets rows aside for its ions: returns the
        first of those rows, the ions' records as bytes, and each peptide's ion count."""
        # Each array is copied out as bytes and dropped before the next is made, so that its
        # memory serves the next one. Joined as bytes: NumPy concatenates many small record
        # arrays slowly, and tobytes copies an array faster than its buffer (whose record
        # format is spelt out anew each time) can be read.
        joined = b"".join(map(np.ndarray.tobytes,
                              map(self.fragmentation.fragment_peptide_minimal, missing.tolist())))
        counts = self.counts[missing]
        ions = len(joined) // dtypes.basic_fragments.itemsize
        if ions != counts.sum():
            raise RuntimeError(f"fragmentation gave {ions:,} ions for {len(missing):,} "
                               f"peptides of {counts.sum():,} b and y ions")
        first = self.used
        self.used += ions
        self.starts[missing] = self.PENDING
        return first, joined, counts

    def _write(self, first, joined):
        """Writes the ions of records `joined` (bytes) to the rows from `first` on."""
        ions = np.frombuffer(joined, dtypes.basic_fragments)
        rows = slice(first, first + len(ions))
        mz = self.mz[rows]
        mz[:] = ions["mz"]
        np.floor(mz / BIN_WIDTH, out=self.bin[rows], casting="unsafe")
        np.equal(ions["ion_type"].view(np.uint8), ord("b"), out=self.is_b[rows])


def ion_mz(singly, charge):
    """The m/z of ions of `charge` from their singly charged m/z."""
    return singly if charge == 1 else (singly + (charge - 1) * const.PROTON_MASS) / charge


def bin_keys(spectra, bins):
    """Prefilter keys: the spectrum number above the m/z bin."""
    return (spectra.astype(np.int64) << BIN_BITS) + bins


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
    """ln P(X >= k) for X ~ Binomial(n, p), elementwise (k <= n): the log of the sum of the
    terms j = k ... n, each row's terms laid end to end."""
    if not len(k):
        return np.empty(0)
    terms_of = n - k + 1
    first = np.cumsum(terms_of) - terms_of
    row = np.repeat(np.arange(len(k)), terms_of)
    j = np.arange(len(row)) - first[row] + k[row]
    n_row = n[row]
    terms = (_LN_FACTORIAL[n_row] - _LN_FACTORIAL[j] - _LN_FACTORIAL[n_row - j]
             + j * np.log(p)[row] + (n_row - j) * np.log1p(-p)[row])
    top = np.maximum.reduceat(terms, first)
    return top + np.log(np.add.reduceat(np.exp(terms - top[row]), first))


def score_candidates(spectrum, peptides, doubly, store, peaks):
    """Scores candidates: peptides[c] (its ions in `store`, filled) against the peaks of
    spectrum[c], with doubly charged ions too where doubly[c] (a precursor of charge 3 or
    more).

    An ion matches the most intense peak within FRAGMENT_TOLERANCE. The score of a candidate
    with n ions of which k match is -ln P(X >= k), X ~ Binomial(n, p), the chance that peaks
    at random m/z would match as many (p from the spectrum's peak density,
    `match_probability`), plus ln(1 + the summed intensity of the matched peaks), intensities
    scaled to 100 for the spectrum's highest peak. Only candidates with at least
    MIN_MATCHED_IONS matched ions are scored; the others keep 0.

    Every step runs over all ions of all candidates at once: a prefilter (memberof) keeps the
    ions whose m/z bin or a neighbour holds a peak of their spectrum, a few in a hundred, and
    window_match finds the peaks within the tolerance of those.
    """
    count = len(peptides)
    peak_spectrum = peaks.spectrum_of_peaks()
    peak_keys = bin_keys(peak_spectrum, np.floor(peaks.mz / BIN_WIDTH).astype(np.int64))
    near_peak = np.concatenate([peak_keys - 1, peak_keys, peak_keys + 1])
    # Exact matching places every spectrum's peaks on one m/z axis, each in a stretch of its own.
    axis = peak_spectrum * MZ_STRIDE + peaks.mz
    b = np.zeros(count, dtype=np.intp)
    y = np.zeros(count, dtype=np.intp)
    intensity = np.zeros(count)
    ions = store.counts[peptides] * np.where(doubly, 2, 1)
    for charge in (1, 2):
        chosen = np.arange(count) if charge == 1 else np.flatnonzero(doubly)
        counts = store.counts[peptides[chosen]]
        rows = _concatenated_ranges(store.starts[peptides[chosen]], counts)
        keys = np.repeat(spectrum[chosen].astype(np.int64) << BIN_BITS, counts)
        if charge == 1:
            keys += store.bin[rows]
        else:
            keys += np.floor(ion_mz(store.mz[rows], 2) / BIN_WIDTH).astype(np.int64)
        near = np.flatnonzero(memberof_long(keys, near_peak))
        owner = chosen[np.searchsorted(np.cumsum(counts), near, side="right")]
        near_rows = rows[near]
        centre = spectrum[owner] * MZ_STRIDE + ion_mz(store.mz[near_rows], charge)
        limits = np.stack([centre - FRAGMENT_TOLERANCE, centre + FRAGMENT_TOLERANCE])[:, :, None]
        matches = window_match(axis, None, limits, True, False, False)
        best = np.zeros(len(near))
        np.maximum.at(best, matches["mass_index"], peaks.intensity[matches["id"]])
        matched = best > 0
        owner, is_b = owner[matched], store.is_b[near_rows[matched]]
        b += np.bincount(owner[is_b], minlength=count)
        y += np.bincount(owner[~is_b], minlength=count)
        intensity += np.bincount(owner, weights=best[matched], minlength=count)
    score = np.zeros(count)
    scored = np.flatnonzero(b + y >= MIN_MATCHED_IONS)
    chance = match_probability(peaks)[spectrum[scored]]
    score[scored] = (np.log1p(intensity[scored])
                     - log_binomial_tail((b + y)[scored], ions[scored], chance))
    return Scores(ions, b, y, intensity, score)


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
    def empty(cls):
        """No matches, of no spectra."""
        return cls(np.empty(0, np.intp), np.empty(0, np.intp), np.empty(0, np.intp),
                   np.empty(0), np.empty(0, np.int8), np.empty(0, np.intp), np.empty(0),
                   np.empty(0, np.intp))

    @classmethod
    def concatenate(cls, parts, offsets):
        """The matches of consecutive chunks, spectrum numbers shifted by each chunk's first."""
        if not parts:
            return cls.empty()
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


def search_chunk(db, distinct, store, precursor_mz, charges, peaks, stage=None):
    """Searches the spectra of one chunk: precursor masses and charges (0: unknown) and their
    prepared Peaks, the candidates' ions from `store` (a FragmentStore of `db`). `stage(name)`, if given, is a context manager that times each step.
    Returns the chunk's Matches: the KEPT_CANDIDATES best candidates of each spectrum."""
    stage = stage or (lambda name: nullcontext())
    with stage("precursor match"):
        query_spectrum, query_charge = queries(charges)
        observed = neutral_precursor_masses(precursor_mz[query_spectrum], query_charge)
        candidate_query, peptides = precursor_candidates(distinct, observed)
    with stage("fragment"):
        store.fill(peptides)
    with stage("score"):
        spectrum = query_spectrum[candidate_query]
        scores = score_candidates(spectrum, peptides, query_charge[candidate_query] >= 3, store,
                                  peaks)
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
