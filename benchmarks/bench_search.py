"""The whole search (the main job, `python -m quorbel.accel`) against sagepy, the Python
interface of the sage search engine (pip install sagepy), on the same simulated spectra and
proteins, with the same settings: trypsin, 1 missed cleavage, 7-30 residues, fixed
carbamidomethyl C, 10 ppm precursor tolerance, 0.02 Da fragment tolerance, isotope errors -1 to
1, the 150 most intense peaks, reversed decoys (sage's own: residues between the first and the
last reversed, as ours). A match needs 3 matched ions in ours; sage runs with 3 and with 4 (its
default is 6, which finds fewer here) and keeps the better of the two.

Both searches report one best match per spectrum; both get their q-values from the same
target-decoy competition (fdr.q_values) on their own scores (sage's hyperscore, in its default
"openmshyperscore" form). Per search: PSMs at 1% FDR, how many of them name the true peptide,
and the time from protein sequences and spectra in memory to q-values (ours: digestion to
q-values; sage: building its fragment-indexed database from the FASTA text, making and
processing its spectrum objects, scoring, the same q-value function).

Rows:

- 400 proteins (the bundled ones), 5,000 spectra of the default and of a harder simulation
  (eight noise peaks per true peak, fragmentation efficiency from Beta(1.5, 2.5)), one thread.
- A proteome's size: 20,000 proteins (make_proteins.py), 20,000 spectra of the harder
  simulation, at 1 and at 2 threads against sage at as many; goal: at most 1.5 times sage's
  time with at least as many correct PSMs. Extra figures: spectra per second (of the whole run
  and of the search alone), peak memory (each search runs in a process of its own), and, from
  one more run of ours in one thread with the module calls timed, the share of each stage's
  time spent inside the modules against Python glue.
- Two threads against one (the search stage alone, the faster of two interleaved runs of each);
  goal: 1.7 times faster on two free cores.
- How the cost grows: 1,000 / 5,000 / 20,000 proteins at 5,000 spectra, and 1,000 / 10,000 /
  100,000 spectra (simulated block by block) at 1,000 proteins: total time and time per stage;
  goal: a spectrum at 100,000 costs at most 1.2 times what it costs at 1,000. report.py prints
  these tables and, with --plot, draws them.

Where sagepy does not install, its rows are skipped with a note.
"""

import contextlib
import dataclasses
import json
import os
import resource
import subprocess
import sys
import time
import warnings
from collections import defaultdict

import numpy as np

from common import Result, main

from quorbel.accel.demo import engine, fdr, pipeline, spectra as simulation
from quorbel.accel.demo.make_proteins import fasta_text, make_proteins

SIMULATIONS = {
    "default simulation": simulation.Simulation(),
    "harder simulation": simulation.Simulation(noise_factor=8.0, efficiency=(1.5, 2.5)),
}
SEED = 11
#: Stages of the search proper, whose summed time per spectrum should not grow with the run.
SEARCH_STAGES = ("prepare peaks", "precursor match", "fragment", "score")


def counts(peptides, decoy, q, spectrum_index, truth):
    """PSMs (targets) at 1% FDR and how many of them are right; one match per spectrum."""
    accepted = (q <= fdr.FDR_LEVEL) & ~decoy
    right = sum(engine.same_sequence(peptides[k], truth[spectrum_index[k]])
                for k in np.flatnonzero(accepted))
    return int(accepted.sum()), int(right)


def proteins_of(count):
    """The first `count` proteins of make_proteins.py (the first 400 are the bundled ones)."""
    return make_proteins(count)


def simulated(proteins, count, simulation_name, seed=SEED):
    """`count` spectra of `simulation_name` from the targets of `proteins`, in memory."""
    db, *_ = pipeline.build_database([(n, s.encode()) for n, s, _ in proteins],
                                     pipeline.Stages())
    return simulation.simulate(pipeline.TargetPeptides(db), count, seed,
                               SIMULATIONS[simulation_name])


# ---- one measurement, in a process of its own (peak memory is the process's) ----

class ModuleClock:
    """Times every call into a module, by the stage it happens in: the engine's module
    functions are wrapped, and so is fragment_peptide_minimal (its time counts its reads of
    the peptide table, which it calls, and the wrapper's own, about 0.1 us a call)."""

    def __init__(self):
        self.seconds = defaultdict(float)
        self.stage = "-"
        clock = self
        original = pipeline.Stages.__call__

        @contextlib.contextmanager
        def staged(stages, name, total=1, shown=True):
            previous, clock.stage = clock.stage, name
            try:
                with original(stages, name, total, shown):
                    yield
            finally:
                clock.stage = previous

        pipeline.Stages.__call__ = staged
        for name in ("window_match", "memberof_long", "span_dedup", "sorted_distinct",
                     "permute_rows"):
            setattr(engine, name, self.timed(getattr(engine, name)))
        store_init = engine.FragmentStore.__init__

        def init(store, fragmentation, lengths):
            store_init(store, _TimedFragmentation(fragmentation, self), lengths)

        engine.FragmentStore.__init__ = init

    def timed(self, function):
        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds[self.stage] += time.perf_counter() - start
        return call


class _TimedFragmentation:
    def __init__(self, fragmentation, clock):
        self.fragment_peptide_minimal = clock.timed(fragmentation.fragment_peptide_minimal)


def measure_ours(spec):
    proteins = proteins_of(spec["proteins"])
    clock = ModuleClock() if spec.get("profile") else None
    if spec.get("blocks"):   # simulated block by block inside the search
        source = pipeline.Simulated(spec["spectra"], SEED, SIMULATIONS[spec["simulation"]])
        truth = None
    else:
        spectra = simulated(proteins, spec["spectra"], spec["simulation"])
        source, truth = pipeline.InMemory(spectra), spectra.truth
    encoded = [(name, sequence.encode()) for name, sequence, _ in proteins]
    if clock is not None:
        clock.seconds.clear()  # the module calls of the simulation's own peptide table
    start = time.perf_counter()
    result = pipeline.run(encoded, source=source, threads=spec["threads"])
    seconds = time.perf_counter() - start
    matches = result.matches
    peptides = [result.db.sequence(p) for p in matches.peptide]
    psms, right = counts(peptides, result.decoy, result.q, matches.spectrum,
                         truth or result.spectra.truth)
    figures = {"seconds": seconds, "search": result.times["search"], "stages": result.times,
               "psms": psms, "right": right}
    if clock is not None:
        figures["modules"] = dict(clock.seconds)
    return figures


def measure_sage(spec):
    from sagepy.core import (EnzymeBuilder, Precursor, RawSpectrum, SageSearchConfiguration,
                             Scorer, SpectrumProcessor, Tolerance)

    proteins = proteins_of(spec["proteins"])
    spectra = simulated(proteins, spec["spectra"], spec["simulation"])
    text = fasta_text(proteins)
    threads = spec["threads"]
    start = time.perf_counter()
    enzyme = EnzymeBuilder(missed_cleavages=engine.MISSED_CLEAVAGES, min_len=engine.MIN_LENGTH,
                           max_len=engine.MAX_LENGTH, cleave_at="KR", restrict="P",
                           c_terminal=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "no variable modifications": none are wanted
        database = SageSearchConfiguration(
            fasta=text, enzyme_builder=enzyme, static_mods={"C": "[UNIMOD:4]"},
            variable_mods={}, generate_decoys=True, decoy_tag="rev_", bucket_size=2**14,
            peptide_min_mass=100.0, peptide_max_mass=10_000.0).generate_indexed_database()
        scorer = Scorer(
            precursor_tolerance=Tolerance(ppm=(-engine.PRECURSOR_TOLERANCE_PPM,
                                               engine.PRECURSOR_TOLERANCE_PPM)),
            fragment_tolerance=Tolerance(da=(-engine.FRAGMENT_TOLERANCE,
                                             engine.FRAGMENT_TOLERANCE)),
            min_matched_peaks=spec["min_matched"], min_isotope_err=-1, max_isotope_err=1,
            min_precursor_charge=2, max_precursor_charge=3, report_psms=1,
            max_fragment_charge=None, static_mods={"C": "[UNIMOD:4]"}, variable_mods={})
    processor = SpectrumProcessor(take_top_n=engine.MAX_PEAKS)
    raw = []
    for k in range(len(spectra)):
        mz, intensity = spectra.peaks(k)
        raw.append(RawSpectrum(
            file_id=1, spec_id=str(k), total_ion_current=float(intensity.sum()),
            precursors=[Precursor(mz=float(spectra.precursor_mz[k]),
                                  charge=int(spectra.charges[k]))],
            mz=mz.astype(np.float32), intensity=intensity.astype(np.float32)))
    queries = processor.process_collection(raw, num_threads=threads)
    # The best match of each spectrum, as sage's features (score_collection; its PSM objects,
    # score_collection_psm, cost several times as long to make).
    best = [f for f in scorer.score_collection(database, queries, num_threads=threads)
            if f is not None]
    scores = np.array([f.hyperscore for f in best])
    decoy = np.array([f.label < 0 for f in best], dtype=bool)
    q = fdr.q_values(scores, decoy)
    seconds = time.perf_counter() - start
    peptides = [database[f.peptide_idx].sequence.encode() for f in best]
    spectrum_index = np.array([int(f.spec_id) for f in best], dtype=np.intp)
    psms, right = counts(peptides, decoy, q, spectrum_index, spectra.truth)
    return {"seconds": seconds, "psms": psms, "right": right}


#: Quick runs measure in this process (but for the run with module calls timed): their peak
#: memory is this process's.
IN_PROCESS = False


def child(spec):
    """Runs one measurement (a dict) in a new process; its figures, with the process's peak
    memory (MiB) and the load average before and after."""
    load = os.getloadavg()[0]
    if IN_PROCESS and not spec.get("profile"):
        figures = (measure_sage if spec["engine"] == "sage" else measure_ours)(spec)
        figures["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        figures["load"] = [round(load, 2), round(os.getloadavg()[0], 2)]
        return figures
    done = subprocess.run([sys.executable, __file__, "--child", json.dumps(spec)],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"measurement {spec} failed:\n{done.stderr[-3000:]}")
    figures = json.loads(done.stdout.strip().splitlines()[-1])
    figures["load"] = [round(load, 2), round(os.getloadavg()[0], 2)]
    return figures


def _run_child(spec):
    if spec["engine"] == "ours":
        pipeline.keep_freed_memory()  # as python -m quorbel.accel does
    figures = (measure_sage if spec["engine"] == "sage" else measure_ours)(spec)
    figures["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(figures))


# ---- the rows ----

def sage_available():
    try:
        import sagepy  # noqa: F401
        return None
    except ImportError as exc:
        return f"sagepy does not import here ({exc}); pip install sagepy"


def small_rows(quick, missing):
    """400 proteins, the default and the harder simulation, one thread. Returns the rows and
    sage's better least number of matched peaks on the harder one."""
    count = 400 if quick else 5_000
    rows, least = [], 3
    for name in SIMULATIONS:
        spec = {"engine": "ours", "proteins": 400, "spectra": count, "simulation": name,
                "threads": 1}
        ours = min((child(spec) for _ in range(1 if quick else 2)), key=lambda f: f["seconds"])
        label = f"search, 400 proteins, {count:,} spectra, {name}"
        extra = {"ours: PSMs at 1% FDR": ours["psms"], "ours: correct": ours["right"]}
        if missing:
            rows.append(Result(label, ours["seconds"], "sagepy", float("nan"),
                               "correct PSMs at 1% FDR >= sagepy's", extra, skipped=missing))
            continue
        tried = {k: child({**spec, "engine": "sage", "min_matched": k}) for k in (3, 4)}
        least = max(tried, key=lambda k: tried[k]["right"])
        sage = tried[least]
        extra.update({"sagepy: PSMs at 1% FDR": sage["psms"], "sagepy: correct": sage["right"],
                      "sagepy: min matched peaks": least})
        rows.append(Result(label, ours["seconds"], "sagepy (1 thread)", sage["seconds"],
                           "correct PSMs at 1% FDR >= sagepy's", extra,
                           met=ours["right"] >= sage["right"]))
    return rows, least


def module_shares(figures):
    """Per stage: seconds, seconds inside modules, and the share of Python glue."""
    shares = {}
    for stage, seconds in figures["stages"].items():
        if stage == "search":
            continue
        inside = figures["modules"].get(stage, 0.0)
        shares[stage] = {"seconds": round(seconds, 3), "in modules": round(inside, 3),
                         "glue share": round(1 - inside / seconds, 3) if seconds else None}
    return shares


def proteome_rows(quick, missing, least):
    proteins, count = (400, 500) if quick else (20_000, 20_000)
    base = {"engine": "ours", "proteins": proteins, "spectra": count,
            "simulation": "harder simulation"}
    # Each thread count runs twice, the two interleaved, and keeps its faster run: on a shared
    # machine one slow run would decide the comparison of the two.
    runs = {1: [], 2: []}
    for _ in range(1 if quick else 2):
        for threads in runs:
            runs[threads].append(child({**base, "threads": threads}))
    ours = {threads: min(r, key=lambda f: f["seconds"]) for threads, r in runs.items()}
    search = {threads: min(r, key=lambda f: f["search"]) for threads, r in runs.items()}
    profile = child({**base, "threads": 1, "profile": True})
    rows = []
    label = f"proteome: {proteins:,} proteins, {count:,} harder spectra"
    for threads, figures in ours.items():
        extra = {"ours: PSMs at 1% FDR": figures["psms"], "ours: correct": figures["right"],
                 "ours: spectra/s": round(count / figures["seconds"], 1),
                 "ours: spectra/s, search alone": round(count / figures["search"], 1),
                 "ours: peak MiB": round(figures["peak_mib"]),
                 "ours: stages": {k: round(v, 3) for k, v in figures["stages"].items()},
                 "load average": figures["load"]}
        if threads == 1:
            extra["ours: stage, module vs glue"] = module_shares(profile)
        name = f"{label}, {threads} thread{'s' if threads > 1 else ''}"
        goal = "<= 1.5x sagepy's time, correct PSMs >= sagepy's"
        if missing:
            rows.append(Result(name, figures["seconds"], "sagepy", float("nan"), goal, extra,
                               skipped=missing))
            continue
        sage = child({**base, "engine": "sage", "threads": threads, "min_matched": least})
        extra.update({"sagepy: PSMs at 1% FDR": sage["psms"], "sagepy: correct": sage["right"],
                      "sagepy: spectra/s": round(count / sage["seconds"], 1),
                      "sagepy: peak MiB": round(sage["peak_mib"]),
                      "sagepy: min matched peaks": least, "sagepy: load average": sage["load"]})
        rows.append(Result(name, figures["seconds"], f"sagepy ({threads} thread"
                           f"{'s' if threads > 1 else ''})", sage["seconds"], goal, extra,
                           met=figures["seconds"] <= 1.5 * sage["seconds"]
                           and figures["right"] >= sage["right"]))
    rows.append(Result(f"{label}: the search stage, 2 threads", search[2]["search"],
                       "the same in 1 thread", search[1]["search"],
                       ">= 1.7x faster on 2 free cores",
                       {"runs of each": len(runs[1]),
                        "load average, 1 thread": search[1]["load"],
                        "load average, 2 threads": search[2]["load"]}))
    return rows


def per_spectrum(figures, spectra):
    return sum(figures["stages"].get(stage, 0.0) for stage in SEARCH_STAGES) / spectra


def scaling_rows(quick):
    spectra_counts = (100, 1_000, 3_000) if quick else (1_000, 10_000, 100_000)
    protein_counts = (60, 200, 400) if quick else (1_000, 5_000, 20_000)
    fixed_spectra, fixed_proteins = (300, 100) if quick else (5_000, 1_000)
    tables = {"proteins": {}, "spectra": {}}
    for proteins in protein_counts:
        figures = child({"engine": "ours", "proteins": proteins, "spectra": fixed_spectra,
                         "simulation": "harder simulation", "threads": 1, "blocks": True})
        tables["proteins"][proteins] = _scaling_entry(figures, fixed_spectra)
    for spectra in spectra_counts:
        figures = child({"engine": "ours", "proteins": fixed_proteins, "spectra": spectra,
                         "simulation": "harder simulation", "threads": 1, "blocks": True})
        tables["spectra"][spectra] = _scaling_entry(figures, spectra)
    low, high = spectra_counts[0], spectra_counts[-1]
    extra = {"scaling": {
        "by proteins": {"fixed": f"{fixed_spectra:,} spectra", "rows": tables["proteins"]},
        "by spectra": {"fixed": f"{fixed_proteins:,} proteins", "rows": tables["spectra"]}}}
    return [Result(f"cost per spectrum at {high:,} spectra ({fixed_proteins:,} proteins, "
                   "search stages)", tables["spectra"][high]["per spectrum"],
                   f"the same at {low:,} spectra", tables["spectra"][low]["per spectrum"],
                   "<= 1.2x its time", extra)]


def _scaling_entry(figures, spectra):
    return {"total": round(figures["seconds"], 3),
            "per spectrum": per_spectrum(figures, spectra),
            "peak MiB": round(figures["peak_mib"]),
            "stages": {k: round(v, 3) for k, v in figures["stages"].items()},
            "load average": figures["load"]}


def run(quick=False):
    global IN_PROCESS
    IN_PROCESS = quick
    missing = sage_available()
    rows, least = small_rows(quick, missing)
    rows += proteome_rows(quick, missing, least)
    rows += scaling_rows(quick)
    return rows


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        _run_child(json.loads(sys.argv[2]))
    else:
        main(run)
