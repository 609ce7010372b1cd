"""The demo search on files: FASTA, MGF and mzML read with pyteomics, known answers through
the files, and files that cannot be searched (the error names the file and the line or
spectrum, and nothing is written)."""

import base64
import csv
import re
import zlib

import numpy as np
import pytest

from quorbel.accel.demo import pipeline, spectra as simulation
from quorbel.accel.demo.cli import main
from quorbel.accel.demo.inputs import (InputError, iter_spectra, read_fasta, read_mgf, read_mzml,
                                       read_spectra)
from quorbel.accel.demo.make_proteins import FASTA
from quorbel.accel.demo.psms import COLUMNS

pytest.importorskip("pyteomics")


@pytest.fixture(scope="module")
def proteins():
    return read_fasta(FASTA)[:60]


@pytest.fixture(scope="module")
def simulated(proteins):
    """300 simulated spectra of the first 60 bundled proteins, seed 5."""
    db, *_ = pipeline.build_database(proteins, pipeline.Stages())
    peptides = [db.sequence(i) for i in np.flatnonzero(~db.decoy)]
    return simulation.simulate(peptides, 300, 5)


def mzml_text(spectra, ms1_first=True, zlib_compress=True):
    """A small mzML document of `spectra` written by hand: float64 arrays, base64, optionally
    zlib-compressed; an MS1 spectrum before the MS2 spectra when `ms1_first`."""
    def array(values, accession, name):
        data = np.asarray(values, dtype="<f8").tobytes()
        if zlib_compress:
            data = zlib.compress(data)
        compression = (('MS:1000574', 'zlib compression') if zlib_compress
                       else ('MS:1000576', 'no compression'))
        encoded = base64.b64encode(data).decode()
        return (f'<binaryDataArray encodedLength="{len(encoded)}">'
                f'<cvParam cvRef="MS" accession="MS:1000523" name="64-bit float"/>'
                f'<cvParam cvRef="MS" accession="{compression[0]}" name="{compression[1]}"/>'
                f'<cvParam cvRef="MS" accession="{accession}" name="{name}"/>'
                f'<binary>{encoded}</binary></binaryDataArray>')

    def spectrum(index, native_id, level, mz, intensity, precursor=None):
        ion = ""
        if precursor is not None:
            mz_value, charge = precursor
            charge_param = ("" if not charge else
                            f'<cvParam cvRef="MS" accession="MS:1000041" name="charge state" '
                            f'value="{charge}"/>')
            ion = ('<precursorList count="1"><precursor><selectedIonList count="1">'
                   f'<selectedIon><cvParam cvRef="MS" accession="MS:1000744" '
                   f'name="selected ion m/z" value="{mz_value!r}"/>{charge_param}</selectedIon>'
                   '</selectedIonList></precursor></precursorList>')
        return (f'<spectrum index="{index}" id="{native_id}" defaultArrayLength="{len(mz)}">\n'
                f'<cvParam cvRef="MS" accession="MS:1000511" name="ms level" value="{level}"/>'
                f'{ion}<binaryDataArrayList count="2">'
                f'{array(mz, "MS:1000514", "m/z array")}'
                f'{array(intensity, "MS:1000515", "intensity array")}'
                '</binaryDataArrayList></spectrum>\n')

    body = []
    if ms1_first:
        body.append(spectrum(0, "scan=0", 1, [400.0, 500.0], [1.0, 2.0]))
    for k in range(len(spectra)):
        mz, intensity = spectra.peaks(k)
        body.append(spectrum(len(body), f"scan={k + 1}", 2, mz, intensity,
                             (float(spectra.precursor_mz[k]), int(spectra.charges[k]))))
    return ('<?xml version="1.0" encoding="utf-8"?>\n'
            '<mzML xmlns="http://psi.hupo.org/ms/mzml" version="1.1.0">\n'
            '<cvList count="1"><cv id="MS" fullName="PSI-MS" URI="psi-ms.obo"/></cvList>\n'
            f'<run id="test"><spectrumList count="{len(body)}">\n'
            + "".join(body) + '</spectrumList></run></mzML>\n')


# ---- FASTA ----

def test_read_fasta(tmp_path):
    path = tmp_path / "mixed.fasta"
    path.write_bytes(b"\r\n>sp|P1|ONE first protein\r\nmkwv\r\n\r\nTFIS*\r\n"
                     b">P2\nPEPXIDE\n>P4\nAC\n")
    assert read_fasta(path) == [("sp|P1|ONE", b"MKWVTFIS"), ("P2", b"PEPXIDE"), ("P4", b"AC")]


@pytest.mark.parametrize("content, message", [
    (None, "no such file"),
    (b"", "the file is empty"),
    (b"MKWV\n>P1\nAC\n", "line 1: sequence before the first '>' header"),
    (b">P1\nAC\nA1C\n", "line 3: '1' is not an amino-acid letter"),
    (b">P1\nACGT\n>P2\nAC-GT\n", "line 4: '-' is not an amino-acid letter"),
    (b">P1\nAC\n\xff\xfe\n", "line 3: not UTF-8 text (invalid start byte)"),
    (b"\n\n", "no FASTA records"),
])
def test_read_fasta_refuses(tmp_path, content, message):
    path = tmp_path / "bad.fasta"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(InputError) as info:
        read_fasta(path)
    assert str(info.value) == f"{path}: {message}"


# ---- MGF ----

def test_mgf_round_trip(tmp_path, simulated):
    path = tmp_path / "simulated.mgf"
    simulation.write_mgf(simulated, path)
    spectra = read_spectra(path)
    assert spectra.ids == simulated.ids
    assert spectra.truth == simulated.truth
    assert spectra.charges.tolist() == simulated.charges.tolist()
    assert spectra.precursor_mz == pytest.approx(simulated.precursor_mz, abs=1e-6)
    assert spectra.offsets.tolist() == simulated.offsets.tolist()
    assert spectra.mz == pytest.approx(simulated.mz, abs=1e-5)
    assert spectra.intensity == pytest.approx(simulated.intensity, abs=0.01)
    assert_read_in_chunks(path, spectra)


def assert_read_in_chunks(path, whole):
    """Read 64 spectra at a time, the file gives what it gives read whole, and says how far
    it has been read."""
    chunks = list(iter_spectra(path, 64))
    assert [len(c) for c, _ in chunks] == [64] * (len(whole) // 64) + [len(whole) % 64]
    positions = [read for _, read in chunks]
    assert positions == sorted(positions) and positions[-1] == path.stat().st_size
    joined = simulation.Spectra.concatenate(c for c, _ in chunks)
    assert joined.ids == whole.ids and joined.truth == whole.truth
    for name in ("precursor_mz", "charges", "offsets", "mz", "intensity"):
        assert np.array_equal(getattr(joined, name), getattr(whole, name)), name


def test_mgf_charges_titles_and_peak_order(tmp_path):
    path = tmp_path / "few.mgf"
    path.write_text("CHARGE=3+\n"
                    "BEGIN IONS\nTITLE=first\nPEPMASS=500.5 1200\n300 4\n200 7\nEND IONS\n"
                    "BEGIN IONS\nPEPMASS=600.25\nCHARGE=2+ and 3+\n100 1\nEND IONS\n"
                    "BEGIN IONS\nTITLE=third\nPEPMASS=700\nCHARGE=2+\n# a comment\nEND IONS\n")
    spectra = read_mgf(path)
    assert spectra.ids == ["first", "index=1", "third"]
    assert spectra.precursor_mz.tolist() == [500.5, 600.25, 700.0]
    assert spectra.charges.tolist() == [3, 0, 2]   # the header's charge; several: unknown
    assert spectra.offsets.tolist() == [0, 2, 3, 3]
    assert spectra.mz.tolist() == [200.0, 300.0, 100.0]
    assert spectra.intensity.tolist() == [7.0, 4.0, 1.0]
    assert spectra.truth is None


GOOD = "BEGIN IONS\nTITLE=good\nPEPMASS=500.5\nCHARGE=2+\n100.5 10\nEND IONS\n"


@pytest.mark.parametrize("content, message", [
    (None, "no such file"),
    ("", "the file is empty"),
    ("TITLE=x\n100 1\n", "no spectra (no BEGIN IONS line)"),
    (GOOD + "BEGIN IONS\nPEPMASS=400\n100.5 abc\nEND IONS\n",
     "line 9: a peak line needs an m/z and an intensity"),
    (GOOD + "BEGIN IONS\nPEPMASS=400\n100.5 1\n200.5\nEND IONS\n",
     "line 10: a peak line needs an m/z and an intensity"),
    (GOOD + "BEGIN IONS\nTITLE=cut\nPEPMASS=400\n100.5 1\n",
     "line 7: spectrum without END IONS"),
    (GOOD + "BEGIN IONS\nTITLE=lost\nCHARGE=2+\n100.5 1\nEND IONS\n",
     "line 7 (spectrum 'lost'): no PEPMASS (precursor m/z)"),
    (GOOD + "BEGIN IONS\nTITLE=neg\nPEPMASS=-3\n100.5 1\nEND IONS\n",
     "line 7 (spectrum 'neg'): precursor m/z -3.0 is not a positive number"),
    (GOOD + "BEGIN IONS\nTITLE=z\nPEPMASS=400\nCHARGE=2-\n100.5 1\nEND IONS\n",
     "line 7 (spectrum 'z'): precursor charge -2 is not between 1+ and 8+"),
    (GOOD + "BEGIN IONS\nTITLE=mz\nPEPMASS=400\n-100.5 1\nEND IONS\n",
     "line 7 (spectrum 'mz'): peak m/z -100.5 is not a positive number"),
    (GOOD + "BEGIN IONS\nTITLE=i\nPEPMASS=400\n100.5 nan\nEND IONS\n",
     "line 7 (spectrum 'i'): peak intensity nan is not a number of at least 0"),
    (GOOD.encode() + b"BEGIN IONS\nTITLE=\xff\n",
     "line 8: not UTF-8 text (invalid start byte)"),
])
def test_read_mgf_refuses(tmp_path, content, message):
    path = tmp_path / "bad.mgf"
    if content is not None:
        path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(InputError) as info:
        read_mgf(path)
    assert str(info.value) == f"{path}: {message}"


# ---- mzML ----

@pytest.mark.parametrize("zlib_compress", [True, False])
def test_mzml(tmp_path, simulated, zlib_compress):
    path = tmp_path / "simulated.mzML"
    path.write_text(mzml_text(simulated, zlib_compress=zlib_compress))
    spectra = read_spectra(path)
    assert spectra.ids == [f"scan={k + 1}" for k in range(len(simulated))]  # MS1 skipped
    assert spectra.precursor_mz.tolist() == simulated.precursor_mz.tolist()
    assert spectra.charges.tolist() == simulated.charges.tolist()
    assert spectra.offsets.tolist() == simulated.offsets.tolist()
    assert spectra.mz.tolist() == simulated.mz.tolist()
    assert spectra.intensity.tolist() == simulated.intensity.tolist()
    assert_read_in_chunks(path, spectra)


@pytest.mark.parametrize("edit, message", [
    (lambda text: text.replace("</spectrumList>", "</spectrum>"),
     "line {last}: not well-formed XML (Opening and ending tag mismatch: spectrumList line 4 "
     "and spectrum)"),
    (lambda text: text.replace('name="selected ion m/z"', 'name="selected ion"', 1),
     "spectrum 'scan=1': no precursor m/z (selected ion m/z)"),
    (lambda text: re.sub(r'(name="charge state" value=)"\d"', r'\1"9"', text, count=1),
     "spectrum 'scan=1': precursor charge +9 is not between 1+ and 8+"),
    (lambda text: text.replace('<binary>', '<binary>AAAA', 3)
     .replace('<binary>AAAA', '<binary>', 2),
     "spectrum 'scan=1': cannot decode its m/z array (Error -3 while decompressing data"),
    (lambda text: text[:text.index("<run")] + "<run id='x'/></mzML>",
     "no MS2 spectra"),
])
def test_read_mzml_refuses(tmp_path, simulated, edit, message):
    path = tmp_path / "bad.mzML"
    text = edit(mzml_text(simulated))
    path.write_text(text)
    message = message.format(last=text.count("\n"))
    with pytest.raises(InputError) as info:
        read_mzml(path)
    assert str(info.value).startswith(f"{path}: {message}")


def test_unknown_spectrum_file_name(tmp_path):
    path = tmp_path / "spectra.txt"
    path.write_text(GOOD)
    with pytest.raises(InputError, match="not a spectrum file name: expected one ending in "
                                         r"\.mgf or \.mzML"):
        read_spectra(path)


# ---- searching files ----

@pytest.mark.parametrize("suffix", [".mgf", ".mzML"])
def test_search_of_a_file_gives_the_psm_table(tmp_path, monkeypatch, capsys, proteins,
                                              simulated, suffix):
    monkeypatch.chdir(tmp_path)
    fasta = tmp_path / "proteins.fasta"
    fasta.write_text("".join(f">{name}\n{sequence.decode()}\n" for name, sequence in proteins))
    spectra_file = tmp_path / f"run{suffix}"
    if suffix == ".mgf":
        simulation.write_mgf(simulated, spectra_file)
    else:
        spectra_file.write_text(mzml_text(simulated))
    assert main([str(spectra_file), "--fasta", str(fasta)]) == 0
    out = capsys.readouterr().out
    table = tmp_path / "run.psms.tsv"
    assert "wrote " in out and "PSMs to run.psms.tsv" in out
    with table.open(newline="") as file:
        rows = list(csv.reader(file, delimiter="\t"))
    assert tuple(rows[0]) == COLUMNS
    rows = [dict(zip(COLUMNS, row)) for row in rows[1:]]
    # The same matches as a search of the spectra in memory, one row per matched spectrum.
    expected = pipeline.run(proteins, simulated)
    assert len(rows) == len(expected.matches.spectrum) == len({r["spectrum"] for r in rows})
    index = {f"{'sim5.' if suffix == '.mgf' else 'scan='}{k + (suffix != '.mgf')}": k
             for k in range(len(simulated))}
    for row, k, peptide, q in zip(rows, expected.matches.spectrum, expected.matches.peptide,
                                  expected.q):
        assert index[row["spectrum"]] == k
        assert row["peptide"] == expected.db.sequence(peptide).decode()
        assert float(row["q_value"]) == pytest.approx(q, rel=1e-4)
        assert row["decoy"] == ("1" if expected.db.decoy[peptide] else "0")
        assert row["proteins"].startswith("rev_") == (row["decoy"] == "1")
    # Known answers: through the MGF, SEQ carries each true peptide into the summary.
    if suffix == ".mgf":
        assert "correct at 1% FDR" in out
        accepted = [r for r in rows if float(r["q_value"]) <= 0.01 and r["decoy"] == "0"]
        right = sum(r["peptide"].replace("I", "L")
                    == simulated.truth[index[r["spectrum"]]].decode().replace("I", "L")
                    for r in accepted)
        assert right >= 0.97 * len(accepted) and len(accepted) >= 150


@pytest.mark.parametrize("bad", ["spectra", "fasta"])
def test_a_bad_file_writes_nothing(tmp_path, capsys, bad):
    spectra_file = tmp_path / "run.mgf"
    spectra_file.write_text(GOOD + "BEGIN IONS\nPEPMASS=400\n100.5 abc\nEND IONS\n"
                            if bad == "spectra" else GOOD)
    fasta = tmp_path / "proteins.fasta"
    fasta.write_text(">P1\nPEPTIDEKAAAAAAAR\n" if bad == "spectra" else ">P1\nPEPT1DEK\n")
    psms, plot = tmp_path / "out.tsv", tmp_path / "out.png"
    with pytest.raises(SystemExit) as info:
        main([str(spectra_file), "--fasta", str(fasta), "--psms", str(psms), "--plot", str(plot)])
    assert info.value.code == 2
    err = capsys.readouterr().err
    expected = (f"{spectra_file}: line 9: a peak line needs an m/z and an intensity"
                if bad == "spectra" else f"{fasta}: line 2: '1' is not an amino-acid letter")
    assert err.endswith(f"error: {expected}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["proteins.fasta", "run.mgf"]


def test_write_spectra_then_search_them(tmp_path, capsys):
    spectra_file = tmp_path / "sim.mgf"
    assert main(["--proteins", "60", "--spectra", "300", "--seed", "4",
                 "--write-spectra", str(spectra_file)]) == 0
    first = capsys.readouterr().out
    assert f"wrote 300 spectra to {spectra_file}" in first
    psms = tmp_path / "psms.tsv"
    assert main([str(spectra_file), "--proteins", "60", "--psms", str(psms)]) == 0
    second = capsys.readouterr().out

    def figure(out, name):
        return next(line.split()[len(name.split())] for line in out.splitlines()
                    if line.strip().startswith(name))

    for name in ("PSMs at 1% FDR", "correct at 1% FDR", "peptides at 1% FDR"):
        assert figure(first, name) == figure(second, name)
