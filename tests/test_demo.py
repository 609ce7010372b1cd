"""The demo search: digestion, decoys, scoring, q-values and the command line, every module in
its role. File input and bad files are in test_demo_files.py."""

import contextlib
import importlib.util
import io
import math
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from quorbel import const, mass
from quorbel.accel.demo import engine, fdr, pipeline, spectra as simulation
from quorbel.accel.demo.cli import Progress, main
from quorbel.accel.demo.inputs import read_fasta
from quorbel.accel.demo.make_proteins import FASTA, fasta_text, make_proteins
from quorbel.accel.demo.pipeline import run


@pytest.fixture(scope="module")
def proteins():
    return read_fasta(FASTA)


@pytest.fixture(scope="module")
def small_run(proteins):
    return run(proteins[:60], simulate=(300, 7))


def table(sequences):
    """Peptides as a PeptideDB of targets (one protein each)."""
    matrix, lengths = engine.protein_matrix(sequences)
    count = len(sequences)
    return engine.PeptideDB.from_digest(matrix, np.arange(count), np.zeros(count, np.intp),
                                        lengths)


def test_bundled_proteins_are_those_of_the_generator():
    assert FASTA.read_text(encoding="ascii") == fasta_text(make_proteins())


def test_digest_and_deduplication():
    # Cleavage after K and R, not before P; X has no mass; SAK is too short, the V run too long.
    first = b"PEPTIDEK" b"AAAAAAAARPGGGGGGGK" b"SAK" b"XLLLLLLLR" + b"V" * 31
    matrix, lengths = engine.protein_matrix([first, b"PEPTIDEKR", b"PEPTIDEKGGGGGGGR"])
    rows, starts, ends = engine.digest(matrix, lengths)
    db = engine.PeptideDB.from_digest(matrix, rows, starts, ends)
    assert len(rows) == 9
    peptides = {db.sequence(i): db.proteins(i).tolist() for i in range(len(db))}
    assert peptides == {b"PEPTIDEK": [0, 1, 2], b"AAAAAAAARPGGGGGGGK": [0],
                        b"PEPTIDEKAAAAAAAARPGGGGGGGK": [0], b"AAAAAAAARPGGGGGGGKSAK": [0],
                        b"PEPTIDEKR": [1], b"GGGGGGGR": [2], b"PEPTIDEKGGGGGGGR": [2]}
    assert not db.decoy.any()


@pytest.mark.parametrize("target, decoy", [
    (b"PEPTIDEK", b"PEDITPEK"),
    (b"ACDEFGHIKR", b"AKIHGFEDCR"),
    (b"MK", b"MK"),
])
def test_reversed_peptides(target, decoy):
    db = table([target])
    reversed_ = engine.reversed_peptides(db.sequences, db.lengths)
    assert reversed_[0, :len(decoy)].tobytes() == decoy
    assert not reversed_[0, len(decoy):].any()


def test_decoys_beside_targets():
    # Decoys: AEGILK (the target AEGLLK up to I and L), ALLGEK (the target ALIGEK up to I and
    # L), AEGPGEK (itself) are dropped; PEDITPEK joins the table.
    targets = [b"ALIGEK", b"AEGLLK", b"AEGPGEK", b"PEPTIDEK"]
    db, dropped = table(targets).with_decoys()
    assert dropped == 3
    assert [db.sequence(i) for i in range(len(db))] == targets + [b"PEDITPEK"]
    assert db.decoy.tolist() == [False] * 4 + [True]
    assert db.proteins(4).tolist() == db.proteins(3).tolist() == [3]
    db.compute_masses()
    assert db.masses[4] == db.masses[3]


def test_peptide_table_sorted_by_mass_with_rows_kept_together(small_run):
    db = small_run.db
    assert np.all(np.diff(db.masses) >= 0)
    assert 0.45 < db.decoy.mean() < 0.5
    for i in range(len(db)):
        sequence = db.sequence(i)
        assert db.lengths[i] == len(sequence) and not db.sequences[i, len(sequence):].any()
        expected = (sum(mass.aa_masses[r] for r in sequence) + const.H2O_MASS
                    + sequence.count(b"C") * engine.CARBAMIDOMETHYL)
        assert db.masses[i] == pytest.approx(expected, abs=1e-9)
        modifications = db.peptides[i]["modifications"]
        assert modifications[2:2 + len(sequence)].tolist() == [r == ord("C") for r in sequence]
        assert not modifications[:2].any() and not modifications[2 + len(sequence):].any()
        assert len(db.proteins(i)) >= 1


def test_distinct_masses_and_their_runs(small_run):
    db, distinct = small_run.db, small_run.distinct
    unique, first, counts = np.unique(db.masses, return_index=True, return_counts=True)
    assert distinct.masses.tolist() == unique.tolist()
    assert distinct.first.tolist() == first.tolist()
    assert distinct.counts.tolist() == counts.tolist()


def test_queries_try_both_charges_when_none_is_known():
    spectrum, charge = engine.queries(np.array([2, 0, 3, 0]))
    assert spectrum.tolist() == [0, 1, 1, 2, 3, 3]
    assert charge.tolist() == [2, 2, 3, 3, 2, 3]


def test_precursor_candidates_are_every_peptide_in_a_window(small_run):
    db, spectra = small_run.db, small_run.spectra
    observed = engine.neutral_precursor_masses(spectra.precursor_mz, spectra.charges)
    query, peptides = engine.precursor_candidates(small_run.distinct, observed)
    tolerance = engine.PRECURSOR_TOLERANCE_PPM * 1e-6
    for k in range(0, len(spectra), 7):
        centres = observed[k] - np.array(engine.ISOTOPE_ERRORS) * engine.C13_SPACING
        inside = ((db.masses[:, None] >= centres * (1 - tolerance))
                  & (db.masses[:, None] < centres * (1 + tolerance))).any(axis=1)
        assert sorted(peptides[query == k].tolist()) == np.flatnonzero(inside).tolist()
    assert np.all(np.diff(query) >= 0)


def binomial_tail(k, n, p):
    return math.log(sum(math.comb(n, j) * p**j * (1 - p)**(n - j) for j in range(k, n + 1)))


@pytest.mark.parametrize("k, n, p", [(0, 5, 0.3), (4, 12, 0.01), (30, 30, 0.2), (7, 100, 0.05)])
def test_log_binomial_tail(k, n, p):
    got = engine.log_binomial_tail(np.array([k]), np.array([n]), np.array([p]))
    assert got[0] == pytest.approx(binomial_tail(k, n, p), rel=1e-9, abs=1e-12)


@pytest.mark.parametrize("charge", [2, 3])
def test_scoring_matches_ions_within_the_tolerance(charge):
    db = table([b"PEPTIDECK", b"GGGGGGGGK"])
    db.compute_masses()
    store = engine.FragmentStore(engine.fragmentation(db), db.lengths)
    store.fill(np.array([1]))
    store.fill(np.array([0, 1]))  # peptide 1 is not fragmented again
    assert store.fragmented == 2
    rows = slice(store.starts[0], store.starts[0] + store.counts[0])
    ions = store.mz[rows]
    assert ions.tolist() == engine.fragmentation(db).fragment_peptide_minimal(0)["mz"].tolist()
    assert store.is_b[rows].tolist() == [True, False] * 8
    doubly = (ions + const.PROTON_MASS) / 2
    # Every singly charged ion but the first two has a peak 0.015 off, and for charge 3 every
    # doubly charged ion one 0.015 off; peaks 0.025 off match nothing.
    found = [ions[2:] + 0.015] + ([doubly - 0.015] if charge == 3 else [])
    missed = [ions[:2] + 0.025]
    mz = np.concatenate(found + missed)
    intensity = np.concatenate([np.full(len(f), 10.0) for f in found] + [np.full(2, 100.0)])
    order = np.argsort(mz)
    peaks = engine.Peaks(np.array([0, len(mz)]), mz[order], intensity[order])
    scores = engine.score_candidates(np.zeros(2, np.intp), np.array([0, 1]),
                                     np.full(2, charge == 3), store, peaks)
    matched = len(ions) - 2 + (len(ions) if charge == 3 else 0)
    assert scores.ions[0] == len(ions) * (2 if charge == 3 else 1)
    assert scores.matched[0] == matched
    assert scores.intensity[0] == 10.0 * matched
    p = engine.match_probability(peaks)[0]
    assert p == pytest.approx(len(mz) * 2 * engine.FRAGMENT_TOLERANCE / max(np.ptp(mz), 100))
    assert scores.score[0] == pytest.approx(
        math.log1p(10.0 * matched) - binomial_tail(matched, int(scores.ions[0]), p))
    assert scores.matched[1] < engine.MIN_MATCHED_IONS and scores.score[1] == 0


def stored_ions_are_the_fragments(store, fragmentation, peptides):
    """Every one of `peptides` has its own rows in `store`, holding its fragments."""
    starts = store.starts[peptides]
    assert (starts >= 0).all()
    order = np.argsort(starts)
    ends = starts[order] + store.counts[peptides][order]
    assert (ends[:-1] <= starts[order][1:]).all() and ends[-1] <= store.used  # no overlap
    for peptide in peptides.tolist():
        rows = slice(store.starts[peptide], store.starts[peptide] + store.counts[peptide])
        ions = fragmentation.fragment_peptide_minimal(peptide)
        assert store.mz[rows].tolist() == ions["mz"].tolist()
        assert store.is_b[rows].tolist() == (ions["ion_type"] == b"b").tolist()
        assert store.bin[rows].tolist() == np.floor(ions["mz"] / engine.BIN_WIDTH).tolist()


@pytest.fixture(scope="module")
def small_table(proteins):
    db, *_ = pipeline.build_database(proteins[:40], pipeline.Stages())
    return db


def test_the_search_context_reads_the_table(small_table):
    db = small_table
    reads = engine.search_context(db).peptide_db
    modified = db.peptides["modifications"].any(axis=1)
    assert modified.any() and not modified.all()
    for index in [0, len(db) - 1, *np.flatnonzero(modified)[:50], *np.flatnonzero(~modified)[:50]]:
        assert reads.unmod_pep_sequence(index) == db.sequence(index)
        mass = reads.peptide_mass(index)
        assert type(mass) is float and mass == db.masses[index]
        assert (reads.peptides[index]["modifications"].tolist()
                == db.peptides["modifications"][index].tolist())
    precursor = engine.fragmentation(db).fragment_peptide_minimal(len(db) - 1, True)[-1]
    assert precursor["mz"] == db.masses[-1] + const.PROTON_MASS


def test_threads_filling_the_store_at_once_fragment_each_peptide_once(small_table):
    db = small_table
    fragmentation = engine.fragmentation(db)
    store = engine.FragmentStore(fragmentation, db.lengths)
    rng = np.random.default_rng(5)
    asks = [rng.integers(0, len(db), 400) for _ in range(24)]  # overlapping, with repeats
    start = threading.Barrier(4)

    def work(part):
        start.wait()
        for peptides in asks[part::4]:
            store.fill(peptides)
            assert (store.starts[peptides] >= 0).all()  # all there when fill returns

    with ThreadPoolExecutor(4) as pool:
        list(pool.map(work, range(4)))
    asked = np.unique(np.concatenate(asks))
    assert store.fragmented == len(asked)
    assert np.count_nonzero(store.starts >= 0) == len(asked)
    assert store.used == store.counts[asked].sum()
    stored_ions_are_the_fragments(store, fragmentation, asked)


@pytest.mark.parametrize("fails", [False, True])
def test_a_fill_waits_for_the_peptides_another_fill_is_writing(small_table, fails):
    # If that other fill fails, the waiting one fragments them itself.
    db = small_table
    fragmentation = engine.fragmentation(db)
    store = engine.FragmentStore(fragmentation, db.lengths)
    writing, release = threading.Event(), threading.Event()
    write = store._write

    def held_write(*args):
        writing.set()
        assert release.wait(10)
        if fails:
            raise MemoryError
        write(*args)

    store._write = held_write
    errors = []

    def first_fill():
        try:
            store.fill(np.arange(0, 60))
        except MemoryError as error:
            errors.append(error)

    first = threading.Thread(target=first_fill)
    first.start()
    try:
        assert writing.wait(10)
        store._write = write
        second = threading.Thread(target=store.fill, args=(np.arange(40, 100),))
        second.start()
        # It fragments and writes those that nobody else has, then waits for 40 to 59.
        for _ in range(1000):
            if (store.starts[60:100] >= 0).all():
                break
            second.join(0.01)
        assert (store.starts[60:100] >= 0).all()
        assert (store.starts[40:60] == store.PENDING).all()
        assert second.is_alive()
    finally:
        release.set()
    first.join(10)
    second.join(10)
    assert not first.is_alive() and not second.is_alive()
    assert len(errors) == fails
    filled = np.arange(40 if fails else 0, 100)
    assert store.fragmented == len(filled)
    assert (store.starts[:40] == store.UNFILLED).all() == fails
    stored_ions_are_the_fragments(store, fragmentation, filled)


def test_a_failed_fill_leaves_its_peptides_to_the_next(small_table):
    db = small_table
    fragmentation = engine.fragmentation(db)
    store = engine.FragmentStore(fragmentation, db.lengths)

    def failing_write(*args):
        raise MemoryError

    store._write = failing_write
    with pytest.raises(MemoryError):
        store.fill(np.arange(10))
    assert (store.starts[:10] == store.UNFILLED).all()
    del store._write
    store.fill(np.arange(5, 15))
    stored_ions_are_the_fragments(store, fragmentation, np.arange(5, 15))


@pytest.mark.parametrize("scores, decoy, fdrs", [
    # Ranked: T T D T T; FDR = (decoys + 1) / targets at each score (at most 1); the q-value
    # is the least FDR at that score or below.
    ([9, 8, 7, 6, 5], [0, 0, 1, 0, 0], [1, 1 / 2, 1, 2 / 3, 2 / 4]),
    # 300 targets above one decoy: 1/300 for them, then 2/300, 2/301.
    ([*range(400, 100, -1), 50, 40], [0] * 300 + [1, 0], [1 / 300] * 300 + [2 / 300, 2 / 301]),
    # Equal scores are accepted together: the target tied with a decoy counts it.
    ([3, 2, 2, 1], [0, 0, 1, 0], [1, 1, 1, 2 / 3]),
    ([], [], []),
])
def test_q_values(scores, decoy, fdrs):
    q = fdr.q_values(np.array(scores, dtype=float), np.array(decoy, dtype=bool))
    expected = np.minimum.accumulate(np.array(fdrs, dtype=float)[::-1])[::-1]
    assert q == pytest.approx(expected)


def test_q_values_are_monotone_and_cut_at_the_threshold(small_run):
    order = np.argsort(-small_run.matches.score)
    assert np.all(np.diff(small_run.q[order]) >= -1e-15)
    threshold = fdr.score_threshold(small_run.matches.score, small_run.q)
    assert np.array_equal(small_run.accepted, small_run.matches.score >= threshold)


@pytest.mark.parametrize("errors, decoy, ranked", [
    ([0.5, -1.0, 1.0, 0.0, 0.0], [0, 0, 1, 0, 0], [0, 2, 1, 4]),  # score, smaller error, decoy
    ([3.0, -1.0, 1.0, 0.0, 0.0], [0, 0, 1, 0, 0], [2, 1, 0, 4]),
    ([1.0, -1.0, 1.0, 0.0, 0.0], [0, 1, 0, 0, 0], [1, 0, 2, 4]),
])
def test_candidates_kept_best_first(errors, decoy, ranked):
    # Spectrum 0 has four candidates (three of score 5, one of 4), spectrum 1 one.
    spectrum = np.array([0, 0, 0, 0, 1])
    score = np.array([5.0, 5.0, 5.0, 4.0, 1.0])
    errors, decoy = np.array(errors), np.array(decoy, dtype=bool)
    assert engine.ranked(spectrum, score, errors, decoy, 3).tolist() == ranked
    candidates = engine.Matches(spectrum, np.arange(5), np.full(5, 2), errors,
                                np.zeros(5, np.int8), np.full(5, 6), score, np.array([4, 1]))
    best = engine.best_matches(candidates, decoy)
    assert best.peptide.tolist() == [ranked[0], 4] and best.spectrum.tolist() == [0, 1]


def test_precursor_model():
    errors = np.linspace(-1.0, 3.0, 101)             # centre 1, median deviation 1
    isotopes = np.array([-1] * 5 + [0] * 81 + [1] * 15)
    model = engine.PrecursorModel(errors, isotopes)
    assert model.centre == pytest.approx(1.0) and model.spread == pytest.approx(1.4826)
    assert model.isotope_shares == pytest.approx(np.array([6, 82, 16]) / 104)
    got = model.log_ratio(np.array([1.0, 1.0, 10.0]), np.array([0, -1, 0]))
    normal = 1 / (1.4826 * math.sqrt(2 * math.pi))
    assert got[0] == pytest.approx(math.log(0.95 * normal * 20 + 0.05) + math.log(3 * 82 / 104))
    assert got[1] == pytest.approx(math.log(0.95 * normal * 20 + 0.05) + math.log(3 * 6 / 104))
    assert got[2] == pytest.approx(math.log(0.95 * normal * math.exp(-0.5 * (9 / 1.4826) ** 2)
                                            * 20 + 0.05) + math.log(3 * 82 / 104))
    few = engine.PrecursorModel(errors[:99], isotopes[:99])
    assert not few.fitted and few.log_ratio(errors, isotopes).tolist() == [0.0] * 101


def test_simulation(proteins):
    db, *_ = pipeline.build_database(proteins[:60], pipeline.Stages())
    peptides = [db.sequence(i) for i in np.flatnonzero(~db.decoy)]
    spectra = simulation.simulate(peptides, 400, 3)
    again = simulation.simulate(peptides, 400, 3)
    assert np.array_equal(spectra.mz, again.mz) and spectra.truth == again.truth
    known = {p.replace(b"I", b"L") for p in peptides}
    assert [t.replace(b"I", b"L") in known for t in spectra.truth] == spectra.in_database.tolist()
    assert 0.65 < spectra.in_database.mean() < 0.85
    assert set(spectra.charges.tolist()) == {2, 3}
    for k in range(len(spectra)):
        mz, intensity = spectra.peaks(k)
        assert np.all(np.diff(mz) >= 0) and intensity.max() == pytest.approx(1e4)


def test_simulated_blocks_stand_alone(proteins):
    # A block is the same whether made alone, by a peptide table, or within a longer run.
    db, *_ = pipeline.build_database(proteins[:60], pipeline.Stages())
    peptides = [db.sequence(i) for i in np.flatnonzero(~db.decoy)]
    run = simulation.simulate(peptides, 1300, 5)
    alone = simulation.Simulator(pipeline.TargetPeptides(db), 5).block(1000, 300)
    expected = run.take(1000, 1300)
    assert alone.ids == expected.ids == [f"sim5.{k}" for k in range(1000, 1300)]
    assert alone.truth == expected.truth
    for name in ("precursor_mz", "charges", "offsets", "mz", "intensity", "in_database"):
        assert np.array_equal(getattr(alone, name), getattr(expected, name)), name


def test_the_table_tells_which_peptides_it_holds(proteins):
    db, *_ = pipeline.build_database(proteins[:60], pipeline.Stages())
    targets = [db.sequence(i) for i in np.flatnonzero(~db.decoy)[::50]]
    decoys = [db.sequence(i) for i in np.flatnonzero(db.decoy)[::50]]
    swapped = [t.replace(b"L", b"I") for t in targets if b"L" in t]
    asked = targets + swapped + decoys + [b"PEPTIDEK", b"A" * 40, b""]
    known = {t.replace(b"I", b"L") for t in map(db.sequence, np.flatnonzero(~db.decoy))}
    assert db.holds(asked).tolist() == [a.replace(b"I", b"L") in known for a in asked]


def test_search_identifies_the_simulated_peptides(small_run, proteins):
    accepted, correct = small_run.accepted & ~small_run.decoy, small_run.correct
    assert accepted.sum() >= 150
    # The error rate holds: few wrong targets are accepted, and no more than the decoys say.
    wrong = np.count_nonzero(accepted & ~correct)
    assert wrong <= 0.03 * accepted.sum()
    inside = small_run.spectra.in_database
    assert np.count_nonzero(accepted & correct) >= 0.75 * inside.sum()
    # Spectra of peptides not in the database are never matched correctly.
    assert not (correct & ~inside[small_run.matches.spectrum]).any()
    assert set(small_run.times) == {"search", *pipeline.STAGE_MODULES} - {
        "read spectra", "read proteins", "make proteins"}


@pytest.mark.parametrize("options", [dict(chunk_spectra=64), dict(threads=3, chunk_spectra=50)])
def test_chunks_and_threads_change_nothing(small_run, proteins, options):
    # The same seed gives the same search, however it is split and run.
    again = run(proteins[:60], simulate=(300, 7), **options)
    for name in ("spectrum", "peptide", "charge", "matched", "score"):
        assert np.array_equal(getattr(again.matches, name), getattr(small_run.matches, name))
    assert np.array_equal(again.q, small_run.q)


@pytest.mark.parametrize("fails", [False, True])
def test_threads_switch_often_while_they_search(small_table, fails):
    # Threads searching hand the interpreter lock over quickly; the interval is restored after.
    seen = []
    spectra = simulation.simulate(pipeline.TargetPeptides(small_table), 40, 3)

    def load():
        seen.append(sys.getswitchinterval())
        if fails:
            raise ValueError("unreadable")
        return spectra

    class Jobs(pipeline.Source):
        def jobs(self, stages):
            return [(20, load, None), (20, load, None)]

    before = sys.getswitchinterval()
    with pytest.raises(ValueError) if fails else contextlib.nullcontext():
        pipeline.search_parts(small_table, engine.DistinctMasses(small_table.masses), Jobs(),
                              pipeline.Stages(), threads=2)
    assert seen and max(seen) <= pipeline.SEARCH_SWITCH_INTERVAL < before
    assert sys.getswitchinterval() == before


def test_main_prints_the_summary(capsys):
    assert main(["--proteins", "60", "--spectra", "300", "--seed", "3", "--threads", "2"]) == 0
    out, err = capsys.readouterr()
    assert "proteins                    60   bundled proteins.fasta" in out
    assert "spectra                    300   simulated, seed 3: " in out
    assert "PSMs at 1% FDR" in out and "correct at 1% FDR" in out
    for stage in pipeline.STAGE_MODULES:
        if stage not in ("read spectra", "make proteins"):
            assert f"  {stage} " in out
    assert "run ffffffff-" in out
    assert " ms   2 threads; of which (summed over threads):" in out
    names = pipeline.stage_names(simulated=True)
    assert err.splitlines() == [f"[{k}/{len(names)}] {name}" for k, name in enumerate(names, 1)
                                ] + [err.splitlines()[-1]]
    assert err.splitlines()[-1].startswith("done in ")


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_on_a_terminal_is_one_bar_redrawn():
    stream = Terminal()
    progress = Progress(stream, ["one", "two"])
    progress.stage("one")
    progress.stage("two", total=1000)
    progress.advance(500)
    progress.done()
    text = stream.getvalue()
    assert "\r" in text and text.count("\n") == 1
    assert "one" in text and "two" in text and text.rstrip().split("\r")[-1].startswith("done")
    assert "100%" in text


@pytest.mark.parametrize("args, message", [
    (["--spectra", "0"], "argument --spectra: must be at least 1, not 0"),
    (["--proteins", "many"], "argument --proteins: invalid int value: 'many'"),
    (["--seed", "-1"], "argument --seed: must be at least 0, not -1"),
    (["--plot", "no/such/dir/search.png"], "--plot: no directory no/such/dir"),
    (["--psms", "no/such/dir/psms.tsv"], "--psms: no directory no/such/dir"),
    (["--write-spectra", "spectra.txt"], "--write-spectra: the file name must end in .mgf"),
    (["x.mgf", "--spectra", "10"],
     "--spectra is for simulated spectra; it cannot go with a spectrum file"),
    (["x.mgf", "--write-spectra", "y.mgf"],
     "--write-spectra is for simulated spectra; it cannot go with a spectrum file"),
])
def test_bad_options(capsys, args, message):
    with pytest.raises(SystemExit) as info:
        main(args)
    assert info.value.code == 2
    assert capsys.readouterr().err.endswith(f"error: {message}\n")


def test_more_proteins_than_bundled_are_made(capsys):
    assert main(["--proteins", "420", "--spectra", "50"]) == 0
    out = capsys.readouterr().out
    assert ("proteins                   420   made by make_proteins.py, seed 20240611 (the "
            "first 400 are the bundled ones)") in out
    assert "  make proteins " in out and "  read proteins " not in out


def test_fasta_option(tmp_path, capsys):
    path = tmp_path / "mine.fasta"
    path.write_text(fasta_text(make_proteins(count=12, seed=5)), encoding="ascii")
    assert main(["--fasta", str(path), "--spectra", "20"]) == 0
    assert f"proteins                    12   {path}" in capsys.readouterr().out


def test_fasta_without_peptides(tmp_path, capsys):
    path = tmp_path / "short.fasta"
    path.write_bytes(b">P1\nMKAAK\n")
    with pytest.raises(SystemExit) as info:
        main(["--fasta", str(path)])
    assert info.value.code == 2
    assert (f"{path}: the proteins hold no tryptic peptide of 7 to 30 residues"
            in capsys.readouterr().err)


def test_plot_writes_a_png(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "search.png"
    assert main(["--proteins", "60", "--spectra", "300", "--plot", str(path)]) == 0
    assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert f"wrote {path}: spectrum sim1." in capsys.readouterr().out


@pytest.mark.parametrize("args, missing", [
    ([], "pyteomics"),
    (["run.mzML"], "pyteomics and lxml and psims"),
])
def test_without_the_readers(tmp_path, capsys, monkeypatch, args, missing):
    monkeypatch.setattr(importlib.util, "find_spec",
                        lambda name, find=importlib.util.find_spec: None
                        if name in ("pyteomics", "lxml", "psims") else find(name))
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as info:
        main(args)
    assert info.value.code == 2
    assert (f"error: reading FASTA, MGF and mzML files needs {missing}: install the package "
            "with its search extra" in capsys.readouterr().err)
    assert not list(tmp_path.iterdir())


def test_plot_without_matplotlib(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    path = tmp_path / "search.png"
    with pytest.raises(SystemExit) as info:
        main(["--plot", str(path)])
    assert info.value.code == 2
    assert "--plot needs matplotlib: pip install matplotlib" in capsys.readouterr().err
    assert not path.exists()


@pytest.mark.parametrize("args, last_line", [
    (["check"], "built modules ok"),
    (["demo", "--proteins", "20", "--spectra", "10"], "total"),
    ([], "total"),
])
def test_command_line(args, last_line):
    result = subprocess.run([sys.executable, "-m", "quorbel.accel", *args], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert last_line in result.stdout.splitlines()[-1]
