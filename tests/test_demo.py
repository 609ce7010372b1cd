"""The demo: a miniature peptide search on the bundled proteins, every module in its role."""

import io
import subprocess
import sys

import numpy as np
import pytest

from quorbel import const, mass
from quorbel.accel.demo import engine, pipeline
from quorbel.accel.demo.cli import STAGE_MODULES, ProgressBar, main
from quorbel.accel.demo.fasta import read_fasta
from quorbel.accel.demo.make_proteins import FASTA, fasta_text, make_proteins
from quorbel.accel.demo.pipeline import run


@pytest.fixture(scope="module")
def small_run():
    return run(read_fasta(FASTA)[:40], 60, seed=7)


def test_bundled_proteins_are_those_of_the_generator():
    assert FASTA.read_text(encoding="ascii") == fasta_text(make_proteins())


def test_read_fasta(tmp_path):
    path = tmp_path / "mixed.fasta"
    path.write_bytes(b"\r\n>sp|P1|ONE first protein\r\nmkwv\r\n\r\nTFIS*\r\n"
                     b">P2\nPEP TIDE\n>P3 empty\n>P4\nAC\n")
    assert read_fasta(path) == [("sp|P1|ONE", b"MKWVTFIS"), ("P2", b"PEPTIDE"), ("P3", b""),
                                ("P4", b"AC")]


@pytest.mark.parametrize("content, message", [
    (b"MKWV\n>P1\nAC\n", "line 1: sequence before the first '>' header"),
    (b">P1\nAC\nA1C\n", "line 3: '1' is not an amino-acid letter"),
    (b">P1\nAC-GT\n", "line 2: '-' is not an amino-acid letter"),
    (b"\n\n", "no FASTA records"),
])
def test_read_fasta_refuses(tmp_path, content, message):
    path = tmp_path / "bad.fasta"
    path.write_bytes(content)
    with pytest.raises(ValueError) as info:
        read_fasta(path)
    assert str(info.value) == f"{path}: {message}"


def test_digest_and_deduplication():
    # Cleavage after K and R, not before P; X has no mass; SAK is too short, the V run too long.
    first = b"PEPTIDEK" b"AAAAAAAARPGGGGGGGK" b"SAK" b"XLLLLLLLR" + b"V" * 31
    matrix, lengths = engine.protein_matrix([first, b"PEPTIDEKR"])
    rows, starts, ends = engine.digest(matrix, lengths)
    db = engine.PeptideDB(matrix, rows, starts, ends)
    assert len(rows) == 6
    peptides = {db.sequence(i): int(db.proteins[i]) for i in range(len(db))}
    assert peptides == {b"PEPTIDEK": 0, b"AAAAAAAARPGGGGGGGK": 0,
                        b"PEPTIDEKAAAAAAAARPGGGGGGGK": 0, b"AAAAAAAARPGGGGGGGKSAK": 0,
                        b"PEPTIDEKR": 1}


def test_peptide_table_sorted_by_mass_with_rows_kept_together(small_run):
    db = small_run.db
    assert np.all(np.diff(db.masses) >= 0)
    for i in range(len(db)):
        sequence = db.sequence(i)
        assert db.lengths[i] == len(sequence) and not db.sequences[i, len(sequence):].any()
        expected = (sum(mass.aa_masses[r] for r in sequence) + const.H2O_MASS
                    + sequence.count(b"C") * engine.CARBAMIDOMETHYL)
        assert db.masses[i] == pytest.approx(expected, abs=1e-9)
        modifications = db.peptides[i]["modifications"]
        assert modifications[2:2 + len(sequence)].tolist() == [r == ord("C") for r in sequence]
        assert not modifications[:2].any() and not modifications[2 + len(sequence):].any()


def test_distinct_masses_and_their_runs(small_run):
    db, distinct = small_run.db, small_run.distinct
    unique, first, counts = np.unique(db.masses, return_index=True, return_counts=True)
    assert distinct.masses.tolist() == unique.tolist()
    assert distinct.first.tolist() == first.tolist()
    assert distinct.counts.tolist() == counts.tolist()
    assert len(distinct) < len(db)   # isoforms, homologs and isobaric peptides share masses


def test_precursor_candidates_are_every_peptide_in_a_window(small_run):
    db, spectra = small_run.db, small_run.spectra
    observed = engine.neutral_precursor_masses(spectra.precursor_mz, spectra.charges)
    tolerance = engine.PRECURSOR_TOLERANCE_PPM * 1e-6
    for k in range(len(spectra)):
        centres = observed[k] - np.array(engine.ISOTOPE_ERRORS) * engine.C13_SPACING
        inside = ((db.masses[:, None] >= centres * (1 - tolerance))
                  & (db.masses[:, None] < centres * (1 + tolerance))).any(axis=1)
        candidates = small_run.candidate_peptides[small_run.candidate_spectra == k]
        assert sorted(candidates.tolist()) == np.flatnonzero(inside).tolist()
        assert spectra.truth[k] in candidates
    assert np.all(np.diff(small_run.candidate_spectra) >= 0)


@pytest.mark.parametrize("charge", [2, 3])
def test_scoring_counts_ions_found_in_the_spectrum(small_run, charge):
    fragments = small_run.fragments
    peptide, other = fragments.peptides[:2]
    start, count = fragments.rows(np.array([peptide]))
    ions = fragments.mz[start[0]:start[0] + count[0]]
    # Peaks a little off every singly charged ion, except the first two; doubly charged copies.
    peaks = np.sort(np.concatenate([ions[2:] + 0.015, (ions + const.PROTON_MASS) / 2 - 0.015]))
    peak_keys = engine.bin_keys(np.zeros(len(peaks), np.intp), peaks)
    scores = engine.score_candidates(np.zeros(2, np.intp), np.array([peptide, other]),
                                     fragments, peak_keys, np.array([charge]))
    expected = len(ions) - 2 + (len(ions) if charge == 3 else 0)
    assert scores[0] == expected
    assert scores[1] < expected / 2


def test_search_identifies_the_simulated_peptides(small_run):
    assert list(small_run.times) == list(STAGE_MODULES)
    assert small_run.correct.mean() >= 0.95
    again = run(read_fasta(FASTA)[:40], 60, seed=7)
    assert np.array_equal(again.spectra.mz, small_run.spectra.mz)
    assert np.array_equal(again.best, small_run.best)
    other = run(read_fasta(FASTA)[:40], 60, seed=8)
    assert not np.array_equal(other.spectra.truth, small_run.spectra.truth)


def test_main_prints_the_summary(capsys):
    assert main(["--proteins", "30", "--spectra", "40", "--seed", "3"]) == 0
    out, err = capsys.readouterr()
    assert "proteins                    30   bundled proteins.fasta" in out
    assert "identification rate     100.0%" in out
    for stage in STAGE_MODULES:
        assert f"  {stage} " in out
    assert "run ffffffff-" in out
    assert err.splitlines()[-1] == f"[{'#' * ProgressBar.WIDTH}] 100% done"


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, expected", [
    (io.StringIO(), "[..........]   0% one\n[#####.....]  50% two\n[##########] 100% done\n"),
    (Terminal(), "\r[..........]   0% one \r[#####.....]  50% two \r[#######...]  75% two "
                 "\r[##########] 100% done\n"),
])
def test_progress_bar(monkeypatch, stream, expected):
    monkeypatch.setattr(ProgressBar, "WIDTH", 10)
    monkeypatch.setattr(ProgressBar, "LABEL_WIDTH", 4)
    bar = ProgressBar(stream, stage_count=2)
    bar.stage("one")
    bar.stage("two", total=1000)
    bar.advance()      # the same bar and percentage: not drawn again
    bar.advance(499)
    bar.done()
    assert stream.getvalue() == expected


def test_fasta_option(tmp_path, capsys):
    path = tmp_path / "mine.fasta"
    path.write_text(fasta_text(make_proteins(count=12, seed=5)), encoding="ascii")
    assert main(["--fasta", str(path), "--spectra", "20"]) == 0
    out = capsys.readouterr().out
    assert f"proteins                    12   {path}" in out


@pytest.mark.parametrize("content, message", [
    (None, "No such file or directory"),
    (b">P1\nMKAAK\n", "the proteins hold no tryptic peptide of 7 to 30 residues"),
])
def test_fasta_option_refuses(tmp_path, capsys, content, message):
    path = tmp_path / "input.fasta"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(SystemExit) as info:
        main(["--fasta", str(path)])
    assert info.value.code == 2
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("args, message", [
    (["--spectra", "0"], "argument --spectra: must be at least 1, not 0"),
    (["--proteins", "many"], "argument --proteins: invalid int value: 'many'"),
    (["--seed", "-1"], "argument --seed: must be at least 0, not -1"),
    (["--plot", "no/such/dir/spectrum.png"], "--plot: no directory no/such/dir"),
])
def test_bad_options(capsys, args, message):
    with pytest.raises(SystemExit) as info:
        main(args)
    assert info.value.code == 2
    assert capsys.readouterr().err.endswith(f"error: {message}\n")


@pytest.mark.parametrize("limit, message", [
    (8_000, "20 proteins x 784 residues (the longest protein) make a matrix of 0.0 MiB"),
    (50_000, "986 peptides x 784 residues (the longest protein) make a matrix of 0.7 MiB"),
])
def test_matrix_limit(monkeypatch, capsys, limit, message):
    monkeypatch.setattr(pipeline, "MATRIX_LIMIT", limit)
    with pytest.raises(SystemExit) as info:
        main(["--proteins", "20"])
    assert info.value.code == 2
    assert message in capsys.readouterr().err


def test_plot_writes_an_annotated_png(tmp_path, capsys):
    pytest.importorskip("matplotlib")
    path = tmp_path / "spectrum.png"
    assert main(["--proteins", "20", "--spectra", "5", "--plot", str(path)]) == 0
    assert path.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    assert f"wrote {path}: spectrum 0: " in capsys.readouterr().out


def test_plot_without_matplotlib(tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    path = tmp_path / "spectrum.png"
    with pytest.raises(SystemExit) as info:
        main(["--plot", str(path)])
    assert info.value.code == 2
    assert "--plot needs matplotlib: pip install matplotlib" in capsys.readouterr().err
    assert not path.exists()


@pytest.mark.parametrize("args, last_line", [
    (["check"], "built modules ok"),
    (["demo", "--proteins", "20", "--spectra", "10"], "total"),
    (["--proteins", "20", "--spectra", "10"], "total"),
])
def test_command_line(args, last_line):
    result = subprocess.run([sys.executable, "-m", "quorbel.accel", *args], capture_output=True,
                            text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert last_line in result.stdout.splitlines()[-1]
