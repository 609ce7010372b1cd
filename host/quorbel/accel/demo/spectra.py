"""Tandem mass spectra: the Spectra the search reads, and a simulation of them from known
peptides, the instrument's part of the demo.

The simulation is computed on its own from residue masses, independently of the accelerators,
so that the search is checked against an outside truth. It is made to be hard enough to tell a
good search from a bad one (the Simulation settings below say how): many spectra show few of
their ions, noise peaks outnumber the true ones several times over and overlap them in
intensity, ions come with neutral-loss and isotope peaks, m/z errors have a realistic spread,
and a share of the spectra come from peptides that are not in the database at all, so that
only the error-rate estimate can tell their best matches from true ones.
"""

import threading
from dataclasses import dataclass, field

import numpy as np

from quorbel import const, mass
from quorbel.accel.demo.engine import C13_SPACING, CARBAMIDOMETHYL, MAX_LENGTH, MIN_LENGTH

#: Fragment m/z below this is not recorded.
LOWEST_MZ = 100.0
H2O = const.H2O_MASS
NH3 = 17.02654910112


@dataclass
class Spectra:
    """Spectra to search. Peaks of spectrum k: mz[offsets[k]:offsets[k + 1]], ascending, with
    their intensities; `charges` 0 where the file gives no single charge.

    `truth` holds the true peptide of each spectrum where it is known (simulated spectra, or a
    file that names it), else None; `in_database` whether the simulation took it from the
    database (None for spectra read from files).
    """
    ids: list
    precursor_mz: np.ndarray
    charges: np.ndarray
    offsets: np.ndarray
    mz: np.ndarray
    intensity: np.ndarray
    truth: list = None
    in_database: np.ndarray = None

    def __len__(self):
        return len(self.charges)

    def peaks(self, k):
        part = slice(self.offsets[k], self.offsets[k + 1])
        return self.mz[part], self.intensity[part]

    @classmethod
    def concatenate(cls, parts):
        """The spectra of `parts` (Spectra), one after the other."""
        parts = list(parts)
        if not parts:
            return cls([], np.empty(0), np.empty(0, dtype=np.intp), np.zeros(1, dtype=np.intp),
                       np.empty(0), np.empty(0))
        offsets = [np.zeros(1, dtype=np.intp)]
        for part in parts:
            offsets.append(part.offsets[1:] - part.offsets[0] + offsets[-1][-1])
        known = all(p.truth is not None for p in parts)
        inside = all(p.in_database is not None for p in parts)
        return cls([i for p in parts for i in p.ids],
                   np.concatenate([p.precursor_mz for p in parts]),
                   np.concatenate([p.charges for p in parts]),
                   np.concatenate(offsets),
                   np.concatenate([p.mz[p.offsets[0]:p.offsets[-1]] for p in parts]),
                   np.concatenate([p.intensity[p.offsets[0]:p.offsets[-1]] for p in parts]),
                   [t for p in parts for t in p.truth] if known else None,
                   np.concatenate([p.in_database for p in parts]) if inside else None)

    def take(self, first, last):
        """Spectra first to last - 1, their peak offsets counted from 0."""
        begin, end = self.offsets[first], self.offsets[last]
        return Spectra(self.ids[first:last], self.precursor_mz[first:last],
                       self.charges[first:last], self.offsets[first:last + 1] - begin,
                       self.mz[begin:end], self.intensity[begin:end],
                       None if self.truth is None else self.truth[first:last],
                       None if self.in_database is None else self.in_database[first:last])

    @classmethod
    def from_lists(cls, ids, precursor_mz, charges, mz, intensity, truth=None,
                   in_database=None):
        """Spectra from per-spectrum lists of peak arrays."""
        offsets = np.zeros(len(mz) + 1, dtype=np.intp)
        np.cumsum([len(m) for m in mz], out=offsets[1:])
        return cls(list(ids), np.asarray(precursor_mz, dtype=np.float64),
                   np.asarray(charges, dtype=np.intp), offsets,
                   np.concatenate(mz).astype(np.float64) if mz else np.empty(0),
                   np.concatenate(intensity).astype(np.float64) if intensity else np.empty(0),
                   truth, in_database)


@dataclass(frozen=True)
class Simulation:
    """How spectra are simulated. Each spectrum draws every figure from one seeded generator.

    - Peptides: a share `in_database` of the spectra come from database peptides, the others
      from tryptic peptides of made-up proteins that the database lacks.
    - Charge: 3 with probability 0.1 + 0.6 * (length - 7) / 23, else 2.
    - Ions: each spectrum has a fragmentation efficiency e drawn from Beta(*efficiency); a y
      ion is seen with probability y_seen * e, a b ion with b_seen * e and, for charge 3, each
      doubly charged b and y ion with doubly_seen * e. So some spectra show most of their ions,
      some only a few.
    - Intensities: log-normal with spread `intensity_spread` (y ions 1, b ions 0.6, doubly
      charged ions 0.5 times as intense on average). A seen ion comes with a water-loss peak
      (probability water_loss, 0.3 times its intensity), an ammonia-loss peak (ammonia_loss,
      0.2 times) and its 13C isotope peak (always, at about mass / 1850 of its intensity).
    - Noise: a Poisson number of peaks with mean `noise_factor` times the true peaks, with
      log-normal intensities of median `noise_intensity` times a y ion's and the same spread
      (those of a co-isolated peptide 0.5 to 2 times that). Most noise looks like fragments, as it does in real spectra: internal
      fragments of the peptide and a-ions (share `internal_noise`), fragments of a
      co-isolated peptide (in a share `chimeric` of the spectra; its b and y ions seen with
      probability 0.5), masses of random residue compositions (`composition_noise`); the rest
      is uniform in m/z up to the precursor mass.
    - m/z errors: every peak of a spectrum is off by one calibration error of the spectrum
      (normal, sd calibration_ppm) plus its own (normal, sd the root sum of squares of
      fragment_error_ppm and fragment_error_da).
    - Precursor: normal error of sd precursor_error_ppm; the isotope peak picked is one too low,
      right or one too high with the probabilities of `isotope_errors`.
    """
    in_database: float = 0.75
    efficiency: tuple = (2.0, 2.0)
    y_seen: float = 0.9
    b_seen: float = 0.6
    doubly_seen: float = 0.5
    water_loss: float = 0.25
    ammonia_loss: float = 0.15
    intensity_spread: float = 1.0
    noise_factor: float = 4.0
    noise_intensity: float = 0.4
    internal_noise: float = 0.05
    chimeric: float = 0.3
    composition_noise: float = 0.5
    calibration_ppm: float = 3.0
    fragment_error_ppm: float = 7.0
    fragment_error_da: float = 0.002
    precursor_error_ppm: float = 2.5
    isotope_errors: dict = field(default_factory=lambda: {-1: 0.03, 0: 0.8, 1: 0.17})


#: Made-up proteins whose peptides are not in the database: generated like the bundled ones,
#: with another seed.
FOREIGN_PROTEINS, FOREIGN_SEED = 60, 7


def foreign_peptides(holds):
    """Tryptic peptides of made-up proteins that the database lacks, as a sorted list of
    bytes; `holds(sequences)` tells which of a list of sequences the database has (I = L)."""
    from quorbel.accel.demo import engine
    from quorbel.accel.demo.make_proteins import make_proteins

    proteins = [s.encode() for _, s, _ in make_proteins(FOREIGN_PROTEINS, FOREIGN_SEED)]
    matrix, lengths = engine.protein_matrix(proteins)
    rows, starts, ends = engine.digest(matrix, lengths)
    peptides = sorted({matrix[r, s:e].tobytes() for r, s, e in zip(rows, starts, ends)})
    return [p for p, held in zip(peptides, holds(peptides)) if not held]


def _holds_of(peptides):
    """The `holds` of foreign_peptides for a sequence of peptides: a sequence that has its own
    (a peptide table's) is asked; else a set of them all is made."""
    if hasattr(peptides, "holds"):
        return peptides.holds
    known = {p.replace(b"I", b"L") for p in peptides}
    return lambda sequences: [p.replace(b"I", b"L") in known for p in sequences]


#: Spectra are simulated in blocks of this many, each from a generator of its own seeded by
#: (seed, block number): any block can be made on its own (by a thread or a cluster worker),
#: memory holds one block at a time, and the spectra of a run do not depend on how it is split.
SIMULATION_BLOCK = 1000


class Simulator:
    """Simulates spectra of `database_peptides` (a sequence of bytes, which may tell which of
    other sequences it holds by a method `holds`, see foreign_peptides) block by block,
    deterministic from `seed`: a share settings.in_database of them from those peptides, the
    others from peptides the database lacks."""

    def __init__(self, database_peptides, seed, settings=Simulation()):
        self.peptides, self.seed, self.settings = database_peptides, seed, settings
        self._foreign = None
        self._lock = threading.Lock()

    def foreign(self):
        """The peptides of made-up proteins that the database lacks (made once)."""
        with self._lock:
            if self._foreign is None:
                self._foreign = foreign_peptides(_holds_of(self.peptides))
            return self._foreign

    @staticmethod
    def blocks(count):
        """(first spectrum, number of spectra) of each block of a run of `count` spectra."""
        return [(first, min(SIMULATION_BLOCK, count - first))
                for first in range(0, count, SIMULATION_BLOCK)]

    def block(self, first, count):
        """Spectra first to first + count - 1 of a run: the block that starts at `first` (a
        multiple of SIMULATION_BLOCK), or its beginning. Every step runs over all of its
        spectra at once."""
        rng = np.random.default_rng([self.seed, first // SIMULATION_BLOCK])
        in_database = rng.random(count) < self.settings.in_database
        foreign = self.foreign() if not in_database.all() else []
        if not foreign:  # every peptide of the made-up proteins is in the database
            in_database[:] = True
        return _simulate(rng, self.peptides, foreign, in_database, self.settings,
                         [f"sim{self.seed}.{first + k}" for k in range(count)])


def simulate(database_peptides, count, seed, settings=Simulation()):
    """`count` spectra of `database_peptides` (bytes), deterministic from `seed` (see
    Simulator), in one Spectra."""
    simulator = Simulator(database_peptides, seed, settings)
    return Spectra.concatenate(simulator.block(first, size)
                               for first, size in simulator.blocks(count))


def _simulate(rng, database_peptides, foreign, in_database, s, ids):
    count = len(ids)
    picks = rng.random(count)
    truth = []
    for inside, pick in zip(in_database, picks):
        pool = database_peptides if inside else foreign
        truth.append(pool[int(pick * len(pool))])
    co_isolated = [database_peptides[i] for i in rng.integers(len(database_peptides), size=count)]
    residues, lengths = _residue_matrix(truth)
    neutral = residues.sum(axis=1) + H2O
    share3 = 0.1 + 0.6 * (lengths - MIN_LENGTH) / (MAX_LENGTH - MIN_LENGTH)
    charge = np.where(rng.random(count) < share3, 3, 2)
    efficiency = rng.beta(*s.efficiency, count)

    # Ions: neutral b and y fragments (the ion adds z protons), those seen kept as peaks.
    b, y, valid = _fragments(residues, lengths)
    peaks = _Peaks()
    for fragment, z, seen, scale in ((b, 1, s.b_seen, 0.6), (y, 1, s.y_seen, 1.0),
                                     (b, 2, s.doubly_seen, 0.5), (y, 2, s.doubly_seen, 0.5)):
        shown = valid & (rng.random(valid.shape) < seen * efficiency[:, None])
        if z == 2:
            shown &= (charge >= 3)[:, None]
        rows, columns = np.nonzero(shown)
        peaks.add(rows, fragment[rows, columns], z,
                  scale * rng.lognormal(0.0, s.intensity_spread, len(rows)))
    ions = peaks.joined()
    for loss, chance, share in ((H2O, s.water_loss, 0.3), (NH3, s.ammonia_loss, 0.2)):
        lost = rng.random(len(ions[0])) < chance
        peaks.add(ions[0][lost], ions[1][lost] - loss, ions[2][lost], share * ions[3][lost])
    peaks.add(ions[0], ions[1] + C13_SPACING, ions[2], ions[3] * ions[1] / 1850.0)
    true_counts = np.bincount(peaks.joined()[0], minlength=count)

    _add_noise(peaks, rng, s, residues, lengths, neutral, co_isolated,
               rng.poisson(s.noise_factor * np.maximum(true_counts, 1)))

    spectrum, neutral_mass, z, intensity = peaks.joined()
    mz = (neutral_mass + z * const.PROTON_MASS) / z
    spread = np.hypot(s.fragment_error_ppm * 1e-6 * mz, s.fragment_error_da)
    calibration = rng.normal(0.0, s.calibration_ppm, count) * 1e-6
    mz = mz * (1 + calibration[spectrum]) + rng.normal(0.0, 1.0, len(mz)) * spread
    keep = (mz >= LOWEST_MZ) & (mz <= np.maximum(neutral, 2 * LOWEST_MZ)[spectrum])
    spectrum, mz, intensity = spectrum[keep], mz[keep], intensity[keep]
    order = np.lexsort((mz, spectrum))
    spectrum, mz, intensity = spectrum[order], mz[order], intensity[order]
    offsets = np.zeros(count + 1, dtype=np.intp)
    np.cumsum(np.bincount(spectrum, minlength=count), out=offsets[1:])
    highest = np.ones(count)
    filled = offsets[:-1] < offsets[1:]
    highest[filled] = np.maximum.reduceat(intensity, offsets[:-1][filled])
    intensity = intensity / highest[spectrum] * 1e4

    isotope_errors = rng.choice(list(s.isotope_errors), size=count,
                                p=list(s.isotope_errors.values()))
    measured = (neutral * (1 + rng.normal(0.0, s.precursor_error_ppm, count) * 1e-6)
                + isotope_errors * C13_SPACING)
    precursor_mz = (measured + charge * const.PROTON_MASS) / charge
    return Spectra(ids, precursor_mz,
                   charge.astype(np.intp), offsets, mz, intensity, truth, in_database)


class _Peaks:
    """Peaks collected group by group: spectrum, neutral mass, charge, intensity."""

    def __init__(self):
        self.groups = []

    def add(self, spectrum, neutral_mass, charge, intensity):
        spectrum = np.asarray(spectrum, dtype=np.intp)
        charge = np.broadcast_to(np.asarray(charge, dtype=np.intp), spectrum.shape)
        self.groups.append((spectrum, neutral_mass, charge, intensity))

    def joined(self):
        return tuple(np.concatenate(part) for part in zip(*self.groups))


#: Residue masses the random compositions of noise peaks are drawn from.
_RESIDUES = np.array([mass.aa_masses[ord(r)] for r in "GASPVTLNDQKEMHFRYWC"])
_RESIDUES[-1] += CARBAMIDOMETHYL
CO = 27.99491461956


def _residue_matrix(sequences):
    """Residue masses of `sequences` as the rows of a zero-padded matrix, and the lengths."""
    lengths = np.array([len(p) for p in sequences], dtype=np.intp)
    codes = np.zeros((len(sequences), MAX_LENGTH), dtype=np.uint8)
    if len(sequences):
        flat = np.frombuffer(b"".join(sequences), dtype=np.uint8)
        rows = np.repeat(np.arange(len(sequences)), lengths)
        columns = np.arange(len(flat)) - np.repeat(np.cumsum(lengths) - lengths, lengths)
        codes[rows, columns] = flat
    return (mass.aa_masses[codes] + np.where(codes == ord("C"), CARBAMIDOMETHYL, 0.0),
            lengths)


def _fragments(residues, lengths):
    """Neutral b and y fragments of every row, ion k in column k - 1, and which are real."""
    cumulative = np.cumsum(residues, axis=1)
    columns = np.arange(MAX_LENGTH - 1)
    valid = columns < (lengths - 1)[:, None]
    b = cumulative[:, :-1]
    total = cumulative[:, -1:]
    # y_k is the peptide less its first length - k residues, that is less b_(length - k).
    source = np.clip(lengths[:, None] - 2 - columns, 0, MAX_LENGTH - 2)
    y = total - np.take_along_axis(b, source, axis=1) + H2O
    return b, y, valid


def _add_noise(peaks, rng, s, residues, lengths, neutral, co_isolated, counts):
    """Adds counts[k] noise peaks to spectrum k (see Simulation)."""
    def intensities(n):
        return s.noise_intensity * rng.lognormal(0.0, s.intensity_spread, n)

    count = len(counts)
    cumulative = np.concatenate([np.zeros((count, 1)), np.cumsum(residues, axis=1)], axis=1)
    # Internal fragments (b-type ions of inner stretches) and a ions (b ions less CO).
    internal = np.where(lengths > 3, rng.binomial(counts, s.internal_noise), 0)
    rows = np.repeat(np.arange(count), internal)
    start = 1 + (rng.random(len(rows)) * (lengths[rows] - 3)).astype(np.intp)
    end = np.minimum(start + rng.integers(2, 7, len(rows)), lengths[rows] - 1)
    fragment = cumulative[rows, end] - cumulative[rows, start]
    fragment -= np.where(rng.random(len(rows)) < 0.3, CO, 0.0)
    peaks.add(rows, fragment, 1, intensities(len(rows)))
    # Fragments of a co-isolated peptide, each seen with probability 1/2.
    other, other_lengths = _residue_matrix(co_isolated)
    b, y, valid = _fragments(other, other_lengths)
    shown = (valid & (rng.random(valid.shape) < 0.5)
             & (rng.random(count) < s.chimeric)[:, None])
    rows, columns = np.nonzero(np.concatenate([shown, shown], axis=1))
    both = np.concatenate([b, y], axis=1)
    level = rng.uniform(0.5, 2.0, count)
    peaks.add(rows, both[rows, columns], 1, level[rows] * intensities(len(rows)))
    chimeric = np.bincount(rows, minlength=count)
    rest = np.maximum(counts - internal - chimeric, 0)
    # Random residue compositions, b-like or y-like (with water).
    composed = rng.binomial(rest, s.composition_noise / (1 - s.internal_noise))
    rows = np.repeat(np.arange(count), composed)
    sizes = 1 + (rng.random(len(rows)) * np.maximum(lengths[rows] - 1, 1)).astype(np.intp)
    picks = _RESIDUES[rng.integers(0, len(_RESIDUES), int(sizes.sum()))]
    fragment = (np.add.reduceat(picks, np.cumsum(sizes) - sizes) if len(rows)
                else np.empty(0))
    fragment += np.where(rng.random(len(rows)) < 0.5, H2O, 0.0)
    peaks.add(rows, fragment, 1, intensities(len(rows)))
    # Uniform noise up to the precursor mass.
    rows = np.repeat(np.arange(count), rest - composed)
    top = np.maximum(neutral, 2 * LOWEST_MZ)[rows]
    peaks.add(rows, rng.uniform(LOWEST_MZ, top) - const.PROTON_MASS, 1, intensities(len(rows)))


def write_mgf(spectra, path):
    """Writes `spectra` as an MGF file (pyteomics): TITLE, PEPMASS, CHARGE and, where the true
    peptide is known, SEQ."""
    writer = MgfWriter(path)
    try:
        writer.write(spectra)
    except BaseException:
        writer.discard()
        raise
    writer.commit()


class MgfWriter:
    """Writes spectra to an MGF file block by block (`write`), whole or not at all: the file
    appears at `commit()`; `discard()` drops what was written."""

    def __init__(self, path):
        from quorbel.accel.demo.output import ReplacingFile

        self.output = ReplacingFile(path)
        self.count = 0

    def write(self, spectra):
        from pyteomics import mgf

        def records():
            for k in range(len(spectra)):
                mz, intensity = spectra.peaks(k)
                params = {"title": spectra.ids[k],
                          "pepmass": f"{spectra.precursor_mz[k]:.6f}"}
                if spectra.charges[k] > 0:
                    params["charge"] = int(spectra.charges[k])
                if spectra.truth is not None:
                    params["seq"] = spectra.truth[k].decode()
                yield {"m/z array": mz, "intensity array": intensity, "params": params}

        mgf.write(records(), output=self.output.file, fragment_format="%.5f %.2f",
                  write_charges=False, use_numpy=True)
        self.count += len(spectra)

    def commit(self):
        self.output.commit()

    def discard(self):
        self.output.discard()
