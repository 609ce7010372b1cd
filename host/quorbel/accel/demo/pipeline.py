"""One search, stage by stage: what the engine does with the accelerators, timed."""

import time
from contextlib import contextmanager
from dataclasses import dataclass, field

import numpy as np

from quorbel.accel.demo import engine, fdr, spectra as simulation
from quorbel.accel.tail_key import tail_key
from quorbel.utils import get_chunk_indices

#: Spectra searched together: every step of a chunk is one pass of array operations over all
#: of its spectra and candidates.
CHUNK_SPECTRA = 500

#: The stages of a run, in order, with the module that does the work of each; "read spectra"
#: and "simulate spectra" stand for each other.
STAGE_MODULES = {
    "read proteins": "(pyteomics)",
    "digest": "(NumPy)",
    "de-duplicate": "span_dedup, sorted_distinct",
    "decoys": "span_dedup, memberof",
    "peptide masses": "(NumPy)",
    "sort by mass": "permute_rows",
    "distinct masses": "sorted_distinct",
    "simulate spectra": "(NumPy: the instrument's part)",
    "read spectra": "(pyteomics)",
    "prepare peaks": "(NumPy)",
    "precursor match": "window_match",
    "fragment": "fragmentation",
    "score": "memberof, window_match",
    "q-values": "(NumPy: two passes, the precursor model between)",
}
#: Stages timed inside the search, which the progress display shows as one.
SEARCH_STAGES = ("precursor match", "fragment", "score")


def stage_names(simulated):
    """The stages the progress display shows for a run."""
    skipped = {"read spectra" if simulated else "simulate spectra", *SEARCH_STAGES}
    names = [name for name in STAGE_MODULES if name not in skipped]
    names.insert(names.index("q-values"), "search")
    return names


class NoProgress:
    def stage(self, name, total=1):
        pass

    def advance(self, steps=1):
        pass

    def done(self):
        pass


class Stages:
    """Times the stages of a run (seconds by name, summed over repeats) and shows them on a
    progress display."""

    def __init__(self, progress=None):
        self.progress = progress or NoProgress()
        self.times = {}

    @contextmanager
    def __call__(self, name, total=1, shown=True):
        if shown:
            self.progress.stage(name, total)
        start = time.perf_counter()
        try:
            yield
        finally:
            self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - start


@dataclass
class Result:
    run_id: object
    protein_names: list
    digested: int                   # peptides of the digest, with repeats
    targets: int                    # distinct target peptides
    decoys_dropped: int             # reversed peptides equal to a target
    db: engine.PeptideDB            # targets and decoys, sorted by mass
    distinct: engine.DistinctMasses
    spectra: simulation.Spectra
    peaks: engine.Peaks             # the searched peaks of every spectrum
    matches: engine.Matches         # the best match of every spectrum that has one
    q: np.ndarray                   # q-value of every match
    model: engine.PrecursorModel    # what true matches' precursor errors look like
    times: dict = field(default_factory=dict)  # stage -> seconds

    @property
    def decoy(self):
        return self.db.decoy[self.matches.peptide]

    @property
    def accepted(self):
        """The matches at FDR_LEVEL."""
        return self.q <= fdr.FDR_LEVEL

    @property
    def correct(self):
        """Per match, whether it is its spectrum's true peptide; None where the truth is not
        known."""
        truth = self.spectra.truth
        if truth is None:
            return None
        return np.array([not decoy and engine.same_sequence(self.db.sequence(p), truth[s])
                         for p, s, decoy in zip(self.matches.peptide, self.matches.spectrum,
                                                self.decoy)], dtype=bool)

    def protein_names_of(self, peptide):
        names = [self.protein_names[i] for i in self.db.proteins(peptide)]
        if self.db.decoy[peptide]:
            names = [engine.DECOY_PREFIX + name for name in names]
        return names


class UnusableProteins(ValueError):
    """The proteins give nothing to search, or more than the demo can hold."""


#: Largest byte matrix the demo makes: of the proteins, or of the distinct peptides.
MATRIX_LIMIT = 2**30


def _check_matrix_size(rows, width, what):
    if rows * width > MATRIX_LIMIT:
        raise UnusableProteins(f"{rows:,} {what} x {width:,} residues (the longest protein) make a "
                               f"matrix of {rows * width / 2**20:,.1f} MiB, over the demo's limit "
                               f"of {MATRIX_LIMIT / 2**20:,.1f} MiB; search fewer proteins "
                               "(--proteins)")


def build_database(proteins, stages):
    """The peptide table of `proteins`, a list of (name, sequence bytes), with its decoys,
    sorted by mass; its distinct masses; the number of digested peptides, of targets and of
    decoys dropped."""
    with stages("digest"):
        width = max(len(sequence) for _, sequence in proteins)
        _check_matrix_size(len(proteins), width, "proteins")
        matrix, lengths = engine.protein_matrix([sequence for _, sequence in proteins])
        rows, starts, ends = engine.digest(matrix, lengths)
        if not len(rows):
            raise UnusableProteins(f"the proteins hold no tryptic peptide of "
                                   f"{engine.MIN_LENGTH} to {engine.MAX_LENGTH} residues")
        # span_dedup returns its distinct peptides as rows as wide as the longest protein.
        _check_matrix_size(len(rows), width, "peptides")
    with stages("de-duplicate"):
        targets = engine.PeptideDB.from_digest(matrix, rows, starts, ends)
    with stages("decoys"):
        db, dropped = targets.with_decoys()
    with stages("peptide masses"):
        db.compute_masses()
    with stages("sort by mass"):
        db.sort_by_mass()
    with stages("distinct masses"):
        distinct = engine.DistinctMasses(db.masses)
    return db, distinct, len(rows), len(targets), dropped


def search(db, distinct, spectra, stages, chunk_spectra=CHUNK_SPECTRA):
    """The searched peaks of `spectra`, the best match of each (Matches) with its q-value, and
    the PrecursorModel learnt on the way.

    Chunk by chunk, each spectrum keeps its best candidates by the score of its ions. The
    matches that score best then give q-values, those at FDR_LEVEL teach the PrecursorModel,
    whose log-likelihood ratio joins every kept candidate's score; the best by that final score
    is the spectrum's match, with the q-values of the final scores.
    """
    with stages("prepare peaks"):
        peaks = engine.prepare_peaks(spectra.offsets, spectra.mz, spectra.intensity)
    fragmentation = engine.fragmentation(db)
    firsts, lasts = get_chunk_indices(len(spectra), chunk_spectra)
    parts = []
    stages.progress.stage("search", len(spectra))
    for first, last in zip(firsts, lasts):
        chunk = engine.Peaks(peaks.offsets[first:last + 1] - peaks.offsets[first],
                             peaks.mz[peaks.offsets[first]:peaks.offsets[last]],
                             peaks.intensity[peaks.offsets[first]:peaks.offsets[last]])
        parts.append(engine.search_chunk(db, distinct, fragmentation,
                                         spectra.precursor_mz[first:last],
                                         spectra.charges[first:last], chunk,
                                         lambda name: stages(name, shown=False)))
        stages.progress.advance(int(last - first))
    if not parts:  # no spectra
        parts, firsts = [engine.search_chunk(db, distinct, fragmentation, spectra.precursor_mz,
                                             spectra.charges, peaks)], [0]
    candidates = engine.Matches.concatenate(parts, firsts)
    with stages("q-values"):
        first = engine.best_matches(candidates, db.decoy)
        q = fdr.q_values(first.score, db.decoy[first.peptide])
        confident = (q <= fdr.FDR_LEVEL) & ~db.decoy[first.peptide]
        model = engine.PrecursorModel(first.error_ppm[confident], first.isotope[confident])
        candidates.score = candidates.score + model.log_ratio(candidates.error_ppm,
                                                              candidates.isotope)
        matches = engine.best_matches(candidates, db.decoy)
        q = fdr.q_values(matches.score, db.decoy[matches.peptide])
    return peaks, matches, q, model


def run(proteins, spectra=None, simulate=(1000, 1), progress=None, times=None,
        chunk_spectra=CHUNK_SPECTRA):
    """Searches `spectra` (or, when None, `simulate` = (count, seed) spectra simulated from the
    database) against the peptides of `proteins`, a list of (name, sequence bytes), and returns
    the Result. `times` holds the times of stages run before (reading the files)."""
    stages = Stages(progress)
    stages.times.update(times or {})
    run_id = tail_key()
    db, distinct, digested, targets, dropped = build_database(proteins, stages)
    if spectra is None:
        count, seed = simulate
        with stages("simulate spectra", count):
            peptides = [db.sequence(i) for i in np.flatnonzero(~db.decoy)]
            spectra = simulation.simulate(peptides, count, seed,
                                          advance=stages.progress.advance)
    peaks, matches, q, model = search(db, distinct, spectra, stages, chunk_spectra)
    stages.progress.done()
    return Result(run_id, [name for name, _ in proteins], digested, targets, dropped, db,
                  distinct, spectra, peaks, matches, q, model, stages.times)
