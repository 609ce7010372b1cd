"""The whole search (the main job, `python -m quorbel.accel`) against sagepy, the Python
interface of the sage search engine (pip install sagepy), on the same simulated spectra and the
bundled proteins, with the same settings: trypsin, 1 missed cleavage, 7-30 residues, fixed
carbamidomethyl C, 10 ppm precursor tolerance, 0.02 Da fragment tolerance, isotope errors -1 to
1, the 150 most intense peaks, reversed decoys (sage's own: residues between the first and the
last reversed, as ours). A match needs 3 matched ions in ours; sage runs with 3 and with 4 (its
default is 6, which finds fewer here) and keeps the better of the two.

Both searches report one best match per spectrum; both get their q-values from the same
target-decoy competition (fdr.q_values) on their own scores (sage's hyperscore, in its default
"openmshyperscore" form). Per search: PSMs at 1% FDR, how many of them name the true peptide,
and the time from protein sequences and spectra in memory to q-values (sage: building its
fragment-indexed database from the FASTA text, making and processing its spectrum objects,
scoring, the same q-value function). Ours runs in
one thread; sage in one thread and, as an extra figure, in two. The goal of each row: at least
as many correct PSMs at 1% FDR as sage.

Two simulations: the default of the main job, and a harder one (eight noise peaks per true
peak, fragmentation efficiency from Beta(1.5, 2.5), so that more spectra show few ions). Where
sagepy does not install, its rows are skipped with a note.
"""

import dataclasses
import time
import warnings

import numpy as np

from common import Result, main

from quorbel.accel.demo import engine, fdr, pipeline, spectra as simulation
from quorbel.accel.demo.inputs import read_fasta
from quorbel.accel.demo.make_proteins import FASTA

SIMULATIONS = {
    "default simulation": simulation.Simulation(),
    "harder simulation": simulation.Simulation(noise_factor=8.0, efficiency=(1.5, 2.5)),
}


def counts(peptides, decoy, q, spectrum_index, truth):
    """PSMs (targets) at 1% FDR and how many of them are right; one match per spectrum."""
    accepted = (q <= fdr.FDR_LEVEL) & ~decoy
    right = sum(engine.same_sequence(peptides[k], truth[spectrum_index[k]])
                for k in np.flatnonzero(accepted))
    return int(accepted.sum()), int(right)


def ours(proteins, spectra):
    start = time.perf_counter()
    result = pipeline.run(proteins, spectra)
    seconds = time.perf_counter() - start
    matches = result.matches
    peptides = [result.db.sequence(p) for p in matches.peptide]
    return seconds, counts(peptides, result.decoy, result.q, matches.spectrum, spectra.truth)


def sage(spectra, threads, min_matched):
    from sagepy.core import (EnzymeBuilder, Precursor, RawSpectrum, SageSearchConfiguration,
                             Scorer, SpectrumProcessor, Tolerance)

    start = time.perf_counter()
    enzyme = EnzymeBuilder(missed_cleavages=engine.MISSED_CLEAVAGES, min_len=engine.MIN_LENGTH,
                           max_len=engine.MAX_LENGTH, cleave_at="KR", restrict="P",
                           c_terminal=True)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "no variable modifications": none are wanted
        database = SageSearchConfiguration(
            fasta=FASTA.read_text(), enzyme_builder=enzyme, static_mods={"C": "[UNIMOD:4]"},
            variable_mods={}, generate_decoys=True, decoy_tag="rev_", bucket_size=2**14,
            peptide_min_mass=100.0, peptide_max_mass=10_000.0).generate_indexed_database()
        scorer = Scorer(
            precursor_tolerance=Tolerance(ppm=(-engine.PRECURSOR_TOLERANCE_PPM,
                                               engine.PRECURSOR_TOLERANCE_PPM)),
            fragment_tolerance=Tolerance(da=(-engine.FRAGMENT_TOLERANCE,
                                             engine.FRAGMENT_TOLERANCE)),
            min_matched_peaks=min_matched, min_isotope_err=-1, max_isotope_err=1,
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
    return seconds, counts(peptides, decoy, q, spectrum_index, spectra.truth)


def run(quick=False):
    count = 400 if quick else 5_000
    proteins = read_fasta(FASTA)
    db, *_ = pipeline.build_database(proteins, pipeline.Stages())
    peptides = [db.sequence(i) for i in np.flatnonzero(~db.decoy)]
    try:
        import sagepy  # noqa: F401
        missing = None
    except ImportError as exc:
        missing = f"sagepy does not import here ({exc}); pip install sagepy"
    rows = []
    for name, settings in SIMULATIONS.items():
        spectra = simulation.simulate(peptides, count, 11, settings)
        inside = int(np.count_nonzero(spectra.in_database))
        label = f"search, {count:,} spectra, {name}"
        our_seconds, (our_psms, our_right) = min(ours(proteins, spectra) for _ in range(2))
        extra = {"spectra of database peptides": inside, "ours: PSMs at 1% FDR": our_psms,
                 "ours: correct": our_right}
        if missing:
            rows.append(Result(label, our_seconds, "sagepy", float("nan"),
                               "correct PSMs at 1% FDR >= sagepy's", extra, skipped=missing))
            continue
        tried = {least: sage(spectra, 1, least) for least in (3, 4)}
        least = max(tried, key=lambda k: tried[k][1][1])
        sage_seconds, (sage_psms, sage_right) = min(tried[least], sage(spectra, 1, least))
        two_threads, _ = sage(spectra, 2, least)
        extra.update({"sagepy: PSMs at 1% FDR": sage_psms, "sagepy: correct": sage_right,
                      "sagepy: min matched peaks": least,
                      "sagepy, 2 threads: seconds": two_threads,
                      "settings": dataclasses.asdict(settings) if name != "default simulation"
                      else "default"})
        rows.append(Result(label, our_seconds, "sagepy (1 thread)", sage_seconds,
                           "correct PSMs at 1% FDR >= sagepy's", extra,
                           met=our_right >= sage_right))
    return rows


if __name__ == "__main__":
    main(run)
