"""One search, stage by stage: what the engine does with the accelerators, timed."""

import time
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

from quorbel.accel.demo import engine, spectra as simulation
from quorbel.accel.tail_key import tail_key


class NoProgress:
    def stage(self, name, total=1):
        pass

    def advance(self, steps=1):
        pass

    def done(self):
        pass


@dataclass
class Result:
    run_id: object
    proteins: int
    digested: int                 # peptides of the digest, with repeats
    db: engine.PeptideDB          # distinct peptides, sorted by mass
    distinct: engine.DistinctMasses
    spectra: simulation.Spectra
    candidate_spectra: np.ndarray  # (spectrum, peptide) pairs
    candidate_peptides: np.ndarray
    scores: np.ndarray
    fragments: engine.Fragments
    best: np.ndarray              # best peptide per spectrum, -1 for none
    best_score: np.ndarray
    times: dict = field(default_factory=dict)  # stage -> seconds

    @property
    def candidates_per_spectrum(self):
        return np.bincount(self.candidate_spectra, minlength=len(self.spectra))

    @property
    def identified(self):
        return self.best_score >= engine.MIN_MATCHED_IONS

    @property
    def correct(self):
        return self.identified & self.db.same_sequence(self.best, self.spectra.truth)


#: Largest byte matrix the demo makes: of the proteins, or of the distinct peptides.
MATRIX_LIMIT = 2**30


class UnusableProteins(ValueError):
    """The proteins give nothing to search, or more than the demo can hold."""


def _check_matrix_size(rows, width, what):
    if rows * width > MATRIX_LIMIT:
        raise UnusableProteins(f"{rows:,} {what} x {width:,} residues (the longest protein) make a "
                         f"matrix of {rows * width / 2**20:,.1f} MiB, over the demo's limit of "
                         f"{MATRIX_LIMIT / 2**20:,.1f} MiB; search fewer proteins (--proteins)")


def run(proteins, spectrum_count, seed, progress=NoProgress()):
    """Searches `spectrum_count` spectra simulated from the peptides of `proteins`, a list of
    (name, sequence bytes), and returns the Result."""
    times = {}

    @contextmanager
    def stage(name, total=1):
        progress.stage(name, total)
        start = time.perf_counter()
        yield
        times[name] = time.perf_counter() - start

    run_id = tail_key()
    with stage("digest"):
        width = max(len(sequence) for _, sequence in proteins)
        _check_matrix_size(len(proteins), width, "proteins")
        matrix, lengths = engine.protein_matrix([sequence for _, sequence in proteins])
        rows, starts, ends = engine.digest(matrix, lengths)
        if not len(rows):
            raise UnusableProteins(f"the proteins hold no tryptic peptide of "
                                   f"{engine.MIN_LENGTH} to {engine.MAX_LENGTH} residues")
        # span_dedup returns its distinct peptides as rows as wide as the longest protein.
        _check_matrix_size(len(rows), width, "peptides")
    with stage("de-duplicate"):
        db = engine.PeptideDB(matrix, rows, starts, ends)
    with stage("peptide masses"):
        db.compute_masses()
    with stage("sort by mass"):
        db.sort_by_mass()
    with stage("distinct masses"):
        distinct = engine.DistinctMasses(db.masses)
    with stage("simulate spectra", spectrum_count):
        rng = np.random.default_rng(seed)
        truth = rng.choice(len(db), size=spectrum_count, replace=spectrum_count > len(db))
        spectra = simulation.simulate([db.sequence(t) for t in truth], truth,
                                      rng.integers(2**63), progress.advance)
    with stage("precursor match"):
        candidate_spectra, candidate_peptides = engine.precursor_candidates(
            distinct, spectra.precursor_mz, spectra.charges)
    to_fragment = np.unique(candidate_peptides)
    with stage("fragment", len(to_fragment)):
        fragments = engine.Fragments(engine.fragmentation(db), to_fragment, progress.advance)
    with stage("score"):
        peak_spectra = np.repeat(np.arange(len(spectra)), np.diff(spectra.offsets))
        peak_keys = engine.bin_keys(peak_spectra, spectra.mz)
        scores = engine.score_candidates(candidate_spectra, candidate_peptides, fragments,
                                         peak_keys, spectra.charges)
        observed = engine.neutral_precursor_masses(spectra.precursor_mz, spectra.charges)
        errors = engine.precursor_errors_ppm(observed[candidate_spectra],
                                             db.masses[candidate_peptides])
        best, best_score = engine.best_candidates(candidate_spectra, candidate_peptides,
                                                  scores, errors, len(spectra))
    progress.done()
    return Result(run_id, len(proteins), len(rows), db, distinct, spectra, candidate_spectra,
                  candidate_peptides, scores, fragments, best, best_score, times)
