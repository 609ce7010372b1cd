"""One search, stage by stage: what the engine does with the accelerators, timed.

Spectra come in blocks (simulated block by block, read from files a chunk at a time, or given
in memory) and are searched CHUNK_SPECTRA at a time, so that memory holds a few blocks
however many spectra a run has, and the cost of a spectrum does not depend on their number.
Blocks are searched by a pool of threads (`threads`): the modules release the interpreter lock
for their loops, and so does NumPy. What a block leaves (its spectra's best candidates, their
ids and known answers) is gathered in order, and the q-values are computed over all of them.
"""

import ctypes
import sys
import threading
import time
from collections import deque
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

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
    "make proteins": "(make_proteins.py)",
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
#: Stages timed inside the search, which the progress display shows as one; with several
#: threads or workers, their times are summed over all of them.
SEARCH_STAGES = ("simulate spectra", "read spectra", "prepare peaks", "precursor match",
                 "fragment", "score")
#: The stage in which cluster workers build their own peptide tables, summed over them.
WORKER_TABLES = "tables (workers)"


def stage_names(simulated, generated=False):
    """The stages the progress display shows for a run."""
    skipped = {"read spectra", "simulate spectra", *SEARCH_STAGES,
               "read proteins" if generated else "make proteins"}
    names = [name for name in STAGE_MODULES if name not in skipped]
    names.insert(names.index("q-values"), "search")
    return names


def keep_freed_memory():
    """Asks the C library's allocator to keep the memory of freed large arrays for the next
    ones rather than give it back to the system at once; True if it agreed.

    A search makes and frees arrays of tens of MB for every chunk, and each fresh page costs a
    fault when first written, which on a virtual machine can cost more than the arithmetic on
    it; kept memory is written again without one. The process's memory stays near its peak,
    which it reaches anyway. glibc's malloc (mallopt) only; elsewhere nothing changes."""
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    m_trim_threshold, m_mmap_threshold = -1, -3
    return bool(mallopt(m_mmap_threshold, 1 << 30)) & bool(mallopt(m_trim_threshold, 1 << 30))


#: While several threads search, the thread that holds the interpreter lock hands it over this
#: many seconds after another one asks for it (the interpreter's default is 5 ms). Fragmenting
#: a chunk's new peptides holds the lock for up to a few hundred ms, and the other thread needs
#: it back after each of its NumPy calls and module calls (a hundred or so per chunk): with
#: 5 ms a call it would wait most of that time, with this it keeps searching.
SEARCH_SWITCH_INTERVAL = 0.0002


@contextmanager
def switch_interval(seconds):
    """Lets the interpreter switch threads at least every `seconds` within the block."""
    previous = sys.getswitchinterval()
    sys.setswitchinterval(min(seconds, previous))
    try:
        yield
    finally:
        sys.setswitchinterval(previous)


class NoProgress:
    def stage(self, name, total=1):
        pass

    def advance(self, steps=1):
        pass

    def done(self):
        pass


class Stages:
    """Times the stages of a run (seconds by name, summed over repeats and over the threads
    that run them at once) and shows them on a progress display."""

    def __init__(self, progress=None):
        self.progress = progress or NoProgress()
        self.times = {}
        self._lock = threading.Lock()

    @contextmanager
    def __call__(self, name, total=1, shown=True):
        if shown:
            self.progress.stage(name, total)
        start = time.perf_counter()
        try:
            yield
        finally:
            self.add(name, time.perf_counter() - start)

    def add(self, name, seconds):
        with self._lock:
            self.times[name] = self.times.get(name, 0.0) + seconds

    def hidden(self, name):
        """The timer of a stage that the progress display does not show."""
        return self(name, shown=False)


@dataclass
class SpectrumInfo:
    """What a run keeps of its spectra, whose peaks are gone once searched: ids, precursors,
    the true peptides (or None) and whether the simulation took them from the database (or
    None), and per spectrum the number of its file in `files` (None for simulated spectra)."""
    ids: list
    precursor_mz: np.ndarray
    charges: np.ndarray
    truth: list = None
    in_database: np.ndarray = None
    file: np.ndarray = None
    files: list = None

    def __len__(self):
        return len(self.ids)

    @classmethod
    def of(cls, spectra, file=None):
        """The info of Spectra, all of them from file number `file` (or simulated)."""
        return cls(spectra.ids, spectra.precursor_mz, spectra.charges, spectra.truth,
                   spectra.in_database,
                   None if file is None else np.full(len(spectra), file, dtype=np.intp))

    @classmethod
    def concatenate(cls, parts, files=None):
        parts = list(parts)

        def joined(name):
            values = [getattr(p, name) for p in parts]
            if any(v is None for v in values) or not values:
                return None
            return (np.concatenate(values) if isinstance(values[0], np.ndarray)
                    else [x for v in values for x in v])

        return cls([i for p in parts for i in p.ids],
                   np.concatenate([p.precursor_mz for p in parts]) if parts else np.empty(0),
                   np.concatenate([p.charges for p in parts]) if parts
                   else np.empty(0, dtype=np.intp),
                   joined("truth"), joined("in_database"), joined("file"), files)

    def file_of(self, k):
        """The name of spectrum k's file ("" for simulated spectra)."""
        return "" if self.file is None else self.files[self.file[k]]


@dataclass
class Result:
    run_id: object
    protein_names: list
    digested: int                   # peptides of the digest, with repeats
    targets: int                    # distinct target peptides
    decoys_dropped: int             # reversed peptides equal to a target
    db: engine.PeptideDB            # targets and decoys, sorted by mass
    distinct: engine.DistinctMasses
    spectra: SpectrumInfo           # ids, precursors and known answers of every spectrum
    peaks: engine.Peaks             # the searched peaks of every spectrum, if kept (else None)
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
    """The proteins give nothing to search."""


def build_database(proteins, stages):
    """The peptide table of `proteins`, a list of (name, sequence bytes), with its decoys,
    sorted by mass; its distinct masses; the number of digested peptides, of targets and of
    decoys dropped."""
    with stages("digest"):
        residues, lengths = engine.protein_residues([sequence for _, sequence in proteins])
        rows, starts, ends = engine.digest_residues(residues, lengths)
        if not len(rows):
            raise UnusableProteins(f"the proteins hold no tryptic peptide of "
                                   f"{engine.MIN_LENGTH} to {engine.MAX_LENGTH} residues")
        peptides = engine.peptide_matrix(residues, lengths, rows, starts, ends)
    with stages("de-duplicate"):
        targets = engine.PeptideDB.from_peptides(peptides, ends - starts, rows, len(proteins))
    with stages("decoys"):
        db, dropped = targets.with_decoys()
    with stages("peptide masses"):
        db.compute_masses()
    with stages("sort by mass"):
        db.sort_by_mass()
    with stages("distinct masses"):
        distinct = engine.DistinctMasses(db.masses)
    return db, distinct, len(rows), len(targets), dropped


@dataclass
class Part:
    """The search of a block of spectra: the best candidates of its spectra (spectrum numbers
    counted from the block's first), their info, their searched peaks if kept, and the spectra
    themselves if asked for (to write them)."""
    candidates: engine.Matches
    info: SpectrumInfo
    peaks: engine.Peaks = None
    spectra: simulation.Spectra = None
    times: dict = None   # stage times, of a part searched elsewhere (a cluster worker)


class Searcher:
    """Searches blocks of spectra against one peptide table; any number of threads may share
    it. Its FragmentStore fragments each candidate peptide once for the whole run, through the
    Fragmentation of the table's search context."""

    def __init__(self, db, distinct, stages, chunk_spectra=CHUNK_SPECTRA, keep_peaks=False):
        self.db, self.distinct, self.stages = db, distinct, stages
        self.chunk_spectra, self.keep_peaks = chunk_spectra, keep_peaks
        self.store = engine.FragmentStore(engine.fragmentation(db), db.lengths)

    def search(self, spectra, file=None, keep_spectra=False, stages=None):
        """The Part of `spectra` (from file number `file`, or simulated), its stages timed by
        `stages` (else the searcher's)."""
        stages = stages or self.stages
        firsts, lasts = get_chunk_indices(len(spectra), self.chunk_spectra)
        candidates, peaks = [], []
        for first, last in zip(firsts, lasts):
            with stages.hidden("prepare peaks"):
                begin, end = spectra.offsets[first], spectra.offsets[last]
                chunk = engine.prepare_peaks(spectra.offsets[first:last + 1] - begin,
                                             spectra.mz[begin:end], spectra.intensity[begin:end])
            candidates.append(engine.search_chunk(
                self.db, self.distinct, self.store, spectra.precursor_mz[first:last],
                spectra.charges[first:last], chunk, stages.hidden))
            if self.keep_peaks:
                peaks.append(chunk)
        if not candidates:
            candidates = [engine.Matches.empty()]
        return Part(engine.Matches.concatenate(candidates, firsts),
                    SpectrumInfo.of(spectra, file),
                    engine.Peaks.concatenate(peaks) if self.keep_peaks else None,
                    spectra if keep_spectra else None)


# ---- where spectra come from: jobs of (progress units, a function that gives Spectra) ----

class Source:
    """Spectra to search, as jobs: `total` progress units and `jobs(stages)`, an iterable of
    (units, load, file) triples, load() giving a block of Spectra (called by the thread that
    searches it) from file number `file` (None for simulated spectra); `files` names them."""
    total = 1
    files = None

    def jobs(self, stages):
        raise NotImplementedError

    def tasks(self):
        """The source as (units, task) pairs for cluster workers: a task is a tuple that
        `load_task` turns into blocks of Spectra where it runs."""
        raise NotImplementedError


def load_task(task, simulator, stages):
    """The (Spectra, file number) blocks of a task of Source.tasks, made where it runs;
    `simulator(seed, settings)` gives the Simulator of that process's peptide table."""
    kind = task[0]
    if kind == "spectra":
        yield task[1], None
    elif kind == "simulate":
        _, first, count, seed, settings = task
        with stages.hidden("simulate spectra"):
            spectra = simulator(seed, settings).block(first, count)
        yield spectra, None
    else:
        _, path, number = task
        for _, load, _ in Files([path]).jobs(stages):
            yield load(), number


class InMemory(Source):
    """Spectra already in memory, searched in blocks of `block` spectra."""

    def __init__(self, spectra, block=simulation.SIMULATION_BLOCK):
        self.spectra, self.block = spectra, block
        self.total = max(len(spectra), 1)

    def jobs(self, stages):
        firsts, lasts = get_chunk_indices(len(self.spectra), self.block)
        if not len(firsts):
            return [(0, lambda: self.spectra, None)]
        return [(last - first, lambda f=first, l=last: self.spectra.take(f, l), None)
                for first, last in zip(firsts.tolist(), lasts.tolist())]

    def tasks(self):
        return [(units, ("spectra", load())) for units, load, _ in self.jobs(None)]


class Simulated(Source):
    """Spectra simulated from the targets of the peptide table, block by block, each block by
    the thread that searches it."""

    def __init__(self, count, seed, settings=simulation.Simulation()):
        self.count, self.seed, self.settings = count, seed, settings
        self.total = max(count, 1)
        self.simulator = None

    def bind(self, db):
        """Simulates from the targets of `db`."""
        self.simulator = simulation.Simulator(TargetPeptides(db), self.seed, self.settings)
        return self

    def jobs(self, stages):
        def load(first, count):
            with stages.hidden("simulate spectra"):
                return self.simulator.block(first, count)
        return [(count, lambda f=first, c=count: load(f, c), None)
                for first, count in self.simulator.blocks(self.count)]

    def tasks(self):
        return [(count, ("simulate", first, count, self.seed, self.settings))
                for first, count in simulation.Simulator.blocks(self.count)]


class Files(Source):
    """Spectra read from MGF and mzML files, a chunk at a time, by the thread that iterates the
    jobs (the readers are Python code that holds the interpreter lock)."""

    def __init__(self, paths):
        self.paths = [Path(p) for p in paths]
        self.files = [str(p) for p in self.paths]
        self.total = max(sum(p.stat().st_size for p in self.paths if p.is_file()), 1)

    def jobs(self, stages):
        from quorbel.accel.demo.inputs import iter_spectra

        for number, path in enumerate(self.paths):
            chunks, position = iter_spectra(path), 0
            while True:
                with stages.hidden("read spectra"):
                    item = next(chunks, None)
                if item is None:
                    break
                spectra, read = item
                yield read - position, (lambda s=spectra: s), number
                position = read

    def tasks(self):
        return [(max(path.stat().st_size, 1), ("file", str(path), number))
                for number, path in enumerate(self.paths)]


class TargetPeptides:
    """The target peptides of a table as a sequence of bytes, made when asked for."""

    def __init__(self, db):
        self.db, self.rows = db, np.flatnonzero(~db.decoy)

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, k):
        return self.db.sequence(self.rows[k])

    def __iter__(self):
        return map(self.db.sequence, self.rows)

    def holds(self, sequences):
        return self.db.holds(sequences)


def search(db, distinct, source, stages, threads=1, chunk_spectra=CHUNK_SPECTRA,
           keep_peaks=False, write_spectra=None, parts=None):
    """The best match of every spectrum of `source` (Matches) with its q-value, the
    PrecursorModel learnt on the way, the spectra's SpectrumInfo and, if `keep_peaks`, their
    searched Peaks.

    Block by block (in `threads` threads), each spectrum keeps its best candidates by the score
    of its ions; `write_spectra(spectra)`, if given, sees every block in order. `parts`, if
    given, are the Parts of a search done elsewhere (a cluster). The matches that score best
    then give q-values, those at FDR_LEVEL teach the PrecursorModel, whose log-likelihood ratio
    joins every kept candidate's score; the best by that final score is the spectrum's match,
    with the q-values of the final scores.
    """
    if parts is None:
        with stages("search", source.total):
            parts = search_parts(db, distinct, source, stages, threads, chunk_spectra,
                                 keep_peaks, write_spectra)
    firsts = np.cumsum([0] + [len(p.info) for p in parts])[:-1]
    candidates = engine.Matches.concatenate([p.candidates for p in parts], firsts)
    info = SpectrumInfo.concatenate([p.info for p in parts], source.files)
    peaks = engine.Peaks.concatenate([p.peaks for p in parts]) if keep_peaks else None
    with stages("q-values"):
        first = engine.best_matches(candidates, db.decoy)
        q = fdr.q_values(first.score, db.decoy[first.peptide])
        confident = (q <= fdr.FDR_LEVEL) & ~db.decoy[first.peptide]
        model = engine.PrecursorModel(first.error_ppm[confident], first.isotope[confident])
        candidates.score = candidates.score + model.log_ratio(candidates.error_ppm,
                                                              candidates.isotope)
        matches = engine.best_matches(candidates, db.decoy)
        q = fdr.q_values(matches.score, db.decoy[matches.peptide])
    return matches, q, model, info, peaks


def search_parts(db, distinct, source, stages, threads=1, chunk_spectra=CHUNK_SPECTRA,
                 keep_peaks=False, write_spectra=None):
    """The Parts of the blocks of `source`, in order, searched by `threads` threads; a few
    blocks at most are read ahead, so that memory holds some blocks, not all."""
    searcher = Searcher(db, distinct, stages, chunk_spectra, keep_peaks)
    keep = write_spectra is not None

    def work(load, file):
        return searcher.search(load(), file, keep)

    parts = []

    def collect(part, units):
        if write_spectra is not None:
            write_spectra(part.spectra)
            part.spectra = None
        parts.append(part)
        stages.progress.advance(units)

    if threads <= 1:
        for units, load, file in source.jobs(stages):
            collect(work(load, file), units)
        return parts
    with (switch_interval(SEARCH_SWITCH_INTERVAL),
          ThreadPoolExecutor(threads, thread_name_prefix="quorbel-search") as pool):
        pending = deque()
        try:
            for units, load, file in source.jobs(stages):
                pending.append((pool.submit(work, load, file), units))
                while len(pending) > 2 * threads:
                    future, done_units = pending.popleft()
                    collect(future.result(), done_units)
            while pending:
                future, done_units = pending.popleft()
                collect(future.result(), done_units)
        except BaseException:
            for future, _ in pending:
                future.cancel()
            raise
    return parts


def run(proteins, spectra=None, simulate=(1000, 1), progress=None, times=None,
        chunk_spectra=CHUNK_SPECTRA, threads=1, source=None, keep_peaks=False,
        write_spectra=None, cluster=None):
    """Searches a Source of spectra (`source`; else `spectra` in memory; else `simulate` =
    (count, seed) spectra simulated from the database) against the peptides of `proteins`, a
    list of (name, sequence bytes), and returns the Result. `times` holds the times of stages
    run before (reading the files). `cluster`, if given, searches the blocks instead of the
    threads of this process: a function of (proteins, source, stages) that gives the Parts."""
    stages = Stages(progress)
    stages.times.update(times or {})
    run_id = tail_key()
    db, distinct, digested, targets, dropped = build_database(proteins, stages)
    if source is None:
        source = InMemory(spectra) if spectra is not None else Simulated(*simulate)
    if isinstance(source, Simulated):
        source.bind(db)
    parts = None
    if cluster is not None:
        with stages("search", source.total):
            parts = cluster(proteins, source, stages)
    matches, q, model, info, peaks = search(db, distinct, source, stages, threads,
                                            chunk_spectra, keep_peaks, write_spectra, parts)
    stages.progress.done()
    return Result(run_id, [name for name, _ in proteins], digested, targets, dropped, db,
                  distinct, info, peaks, matches, q, model, stages.times)
