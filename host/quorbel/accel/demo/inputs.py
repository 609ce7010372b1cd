"""Reading the search's input files with pyteomics: proteins from FASTA, spectra from MGF and
mzML.

A file that cannot be searched raises InputError, whose message names the file and, where it
can, the line (FASTA, MGF, XML syntax) or the spectrum (mzML ids, MGF titles) at fault. The
readers check what pyteomics leaves to its callers: a sequence line before the first FASTA
header, characters that are no amino-acid letters, a peak line that is not two numbers, a
spectrum without END IONS or without a precursor m/z, m/z and intensities that are not finite
positive numbers.
"""

import math
import re
from pathlib import Path

import numpy as np

from quorbel.accel.demo.spectra import Spectra

#: Precursor charges accepted from a file; a spectrum whose file gives none is searched with
#: each of the engine's UNKNOWN_CHARGES.
MAX_CHARGE = 8

#: Spectra read from a file before they are handed on to the search.
READ_CHUNK = 1000

_NOT_RESIDUE = re.compile(r"[^A-Za-z*]")


class InputError(ValueError):
    """A file that cannot be searched; the message says which and where."""


def _check_file(path):
    path = Path(path)
    if not path.exists():
        raise InputError(f"{path}: no such file")
    if not path.is_file():
        raise InputError(f"{path}: not a file")
    try:
        with path.open("rb") as file:
            empty = not file.read(1)
    except OSError as exc:
        raise InputError(f"{path}: {exc.strerror or exc}") from None
    if empty:
        raise InputError(f"{path}: the file is empty")
    return path


class _Lines:
    """A file for pyteomics to read line by line as text, counting the lines it hands out so
    that a failure can name its line. Lines are decoded one at a time (UTF-8), so that bytes
    that are no text are found on their own line. `hook(number, line)` sees every line first.
    """

    def __init__(self, file, hook=None):
        self.file, self.hook, self.number = file, hook, 0

    def __iter__(self):
        return self

    def __next__(self):
        raw = self.file.readline()
        if not raw:
            raise StopIteration
        self.number += 1
        line = raw.decode("utf-8")
        if self.hook is not None:
            self.hook(self.number, line)
        return line

    def tell(self):
        return self.file.tell()

    def seek(self, position, whence=0):
        if position == 0 and whence == 0:
            self.number = 0
        return self.file.seek(position, whence)

    def __getattr__(self, name):
        return getattr(self.file, name)


def _open_text(path):
    return open(path, encoding="utf-8", errors="replace", newline=None)


def _decode_error(path, lines, exc):
    return InputError(f"{path}: line {lines.number}: not UTF-8 text ({exc.reason})")


# ---- FASTA ----

def read_fasta(path):
    """The proteins of the FASTA file `path` (pyteomics), as a list of (name, sequence)
    pairs: the name is the first word of the header, the sequence upper-case ASCII bytes
    without a final "*". Letters other than the twenty amino acids (X, B, Z, ...) are kept;
    peptides that hold one are never digested."""
    from pyteomics import fasta

    path = _check_file(path)

    def before_first_header(number, line):
        stripped = line.strip()
        if stripped and not stripped.startswith((">", ";")):
            raise InputError(f"{path}: line {number}: sequence before the first '>' header")
        if stripped.startswith(">"):
            lines.hook = None

    proteins = []
    with open(path, "rb") as file:
        lines = _Lines(file, before_first_header)
        try:
            for description, sequence in fasta.FASTA(lines):
                bad = _NOT_RESIDUE.search(sequence)
                if bad:
                    raise InputError(f"{path}: line {_line_with(path, bad.group())}: "
                                     f"{bad.group()!r} is not an amino-acid letter")
                words = description.split(maxsplit=1)
                name = words[0] if words else f"protein{len(proteins) + 1}"
                proteins.append((name, sequence.upper().encode("ascii")))
        except UnicodeDecodeError as exc:
            raise _decode_error(path, lines, exc) from None
    if not proteins:
        raise InputError(f"{path}: no FASTA records")
    return proteins


def _line_with(path, character):
    """The number of the first sequence line of `path` that holds `character`."""
    with _open_text(path) as file:
        for number, line in enumerate(file, 1):
            if not line.lstrip().startswith((">", ";")) and character in line:
                return number
    return "?"


# ---- MGF ----

def read_mgf(path):
    """The spectra of the MGF file `path` (pyteomics). A spectrum's id is its TITLE (else
    "index=k", k counting from 0); its SEQ, when every spectrum has one, is taken as its true
    peptide."""
    return Spectra.concatenate(spectra for spectra, _ in iter_mgf(path))


def iter_mgf(path, chunk_spectra=READ_CHUNK):
    """The spectra of the MGF file `path` as read_mgf gives them, chunk_spectra at a time:
    (Spectra, bytes of the file read so far) pairs. A chunk carries the true peptides (SEQ)
    when each of its spectra has one."""
    from pyteomics import auxiliary, mgf

    path = _check_file(path)
    state = {"begin": 0, "peak_lines": 0, "inside": False}

    def watch(number, line):
        stripped = line.strip()
        if stripped == "BEGIN IONS":
            state.update(begin=number, peak_lines=0, inside=True)
        elif stripped == "END IONS":
            state["inside"] = False
        elif state["inside"] and stripped and "=" not in stripped and stripped[0] not in "#;!/":
            state["peak_lines"] += 1

    chunk = _Chunk()
    counted = 0
    with open(path, "rb") as file:
        lines = _Lines(file, watch)
        try:
            reader = mgf.MGF(lines, convert_arrays=1, read_charges=False, dtype=np.float64)
            for spectrum in reader:
                if spectrum is None:
                    raise InputError(f"{path}: line {state['begin']}: spectrum without "
                                     "END IONS")
                where = f"{path}: line {state['begin']}"
                params = spectrum["params"]
                title = params.get("title")
                spectrum_id = title if title is not None else f"index={counted}"
                where += f" (spectrum {spectrum_id!r})"
                mz, intensity = spectrum["m/z array"], spectrum["intensity array"]
                if len(mz) != state["peak_lines"] or len(intensity) != len(mz):
                    number = _first_bad_peak_line(path, state["begin"])
                    raise InputError(f"{path}: line {number}: a peak line needs an m/z and an "
                                     "intensity")
                _check_peaks(where, mz, intensity)
                pepmass = params.get("pepmass")
                if pepmass is None or pepmass[0] is None:
                    raise InputError(f"{where}: no PEPMASS (precursor m/z)")
                chunk.add(spectrum_id, _precursor_mz(where, pepmass[0]),
                          _charge(where, params.get("charge")), mz, intensity,
                          params.get("seq"))
                counted += 1
                if len(chunk) == chunk_spectra:
                    yield chunk.spectra(), file.tell()
                    chunk = _Chunk()
        except UnicodeDecodeError as exc:
            raise _decode_error(path, lines, exc) from None
        except InputError:
            raise
        except Exception as exc:  # noqa: BLE001 - whatever pyteomics makes of a bad line
            message = str(exc).split("\n")[0].rstrip(". ")
            if "Error when parsing" in message:
                message = "a peak line needs an m/z and an intensity"
            elif isinstance(exc, auxiliary.PyteomicsError):
                message = exc.message.split("\n")[0].rstrip(". ")
            raise InputError(f"{path}: line {lines.number}: {message}") from None
        if not counted:
            raise InputError(f"{path}: no spectra (no BEGIN IONS line)")
        if len(chunk):
            yield chunk.spectra(), file.tell()


class _Chunk:
    """Spectra collected one by one."""

    def __init__(self):
        self.ids, self.precursor_mz, self.charges, self.mz, self.intensity = [], [], [], [], []
        self.sequences = []  # the true peptides, None once a spectrum lacks one

    def __len__(self):
        return len(self.ids)

    def add(self, spectrum_id, precursor_mz, charge, mz, intensity, sequence=None):
        order = np.argsort(mz, kind="stable")
        self.ids.append(spectrum_id)
        self.precursor_mz.append(precursor_mz)
        self.charges.append(charge)
        self.mz.append(mz[order])
        self.intensity.append(intensity[order])
        if self.sequences is not None:
            if sequence is None:
                self.sequences = None
            else:
                self.sequences.append(sequence.strip().upper().encode("ascii", "replace"))

    def spectra(self):
        return Spectra.from_lists(self.ids, self.precursor_mz, self.charges, self.mz,
                                  self.intensity, self.sequences)


def _first_bad_peak_line(path, begin):
    """The first peak line of the spectrum at line `begin` that is not two numbers."""
    with _open_text(path) as file:
        for number, line in enumerate(file, 1):
            stripped = line.strip()
            if number <= begin or not stripped or "=" in stripped or stripped[0] in "#;!/":
                continue
            if stripped == "END IONS":
                break
            fields = stripped.split()
            try:
                [float(f) for f in fields[:2]]
            except ValueError:
                return number
            if len(fields) < 2:
                return number
    return begin


def _check_peaks(where, mz, intensity):
    bad = ~(np.isfinite(mz) & (mz > 0))
    if bad.any():
        raise InputError(f"{where}: peak m/z {float(mz[bad][0])!r} is not a positive number")
    bad = ~(np.isfinite(intensity) & (intensity >= 0))
    if bad.any():
        raise InputError(f"{where}: peak intensity {float(intensity[bad][0])!r} is not a number "
                         "of at least 0")


def _precursor_mz(where, value):
    value = float(value)
    if not math.isfinite(value) or value <= 0:
        raise InputError(f"{where}: precursor m/z {value!r} is not a positive number")
    return value


def _charge(where, charge):
    """The precursor charge: 0 for none, or for several to choose from."""
    if charge is None:
        return 0
    values = [int(c) for c in (charge if isinstance(charge, (list, tuple)) else [charge])]
    if len(values) != 1:
        return 0
    if not 1 <= values[0] <= MAX_CHARGE:
        raise InputError(f"{where}: precursor charge {values[0]:+d} is not between 1+ and "
                         f"{MAX_CHARGE}+")
    return values[0]


# ---- mzML ----

_PSI_MS = None


def _psi_ms():
    """The PSI-MS vocabulary that pyteomics' mzML reader asks for: the copy that psims ships,
    so that reading a file never waits on the network (psims' own loader tries the newest
    release online first)."""
    global _PSI_MS
    if _PSI_MS is None:
        import gzip
        from importlib import resources

        from psims.controlled_vocabulary.controlled_vocabulary import (ControlledVocabulary,
                                                                       load_psims)
        try:
            shipped = resources.files("psims.controlled_vocabulary.vendor") / "psi-ms.obo.gz"
            with shipped.open("rb") as raw, gzip.open(raw) as stream:  # both closed
                _PSI_MS = ControlledVocabulary.from_obo(stream)
        except (OSError, ImportError, ValueError):
            _PSI_MS = load_psims()
    return _PSI_MS


def read_mzml(path):
    """The MS2 spectra of the mzML file `path` (pyteomics); other MS levels are skipped. A
    spectrum's id is its native id, e.g. "controllerType=0 controllerNumber=1 scan=5"."""
    return Spectra.concatenate(spectra for spectra, _ in iter_mzml(path))


def iter_mzml(path, chunk_spectra=READ_CHUNK):
    """The spectra of the mzML file `path` as read_mzml gives them, chunk_spectra at a time:
    (Spectra, bytes of the file read so far) pairs."""
    from lxml import etree
    from pyteomics import auxiliary, mzml

    path = _check_file(path)
    chunk = _Chunk()
    counted = 0
    last = None
    try:
        with open(path, "rb") as file, mzml.MzML(file, cv=_psi_ms(), use_index=False,
                                                 decode_binary=False) as reader:
            for spectrum in reader:
                last = spectrum.get("id", f"index={spectrum.get('index')}")
                level = spectrum.get("ms level")
                if level is not None and int(level) != 2:
                    continue
                where = f"{path}: spectrum {last!r}"
                mz = spectrum.get("m/z array")
                intensity = spectrum.get("intensity array")
                if mz is None or intensity is None:
                    raise InputError(f"{where}: no m/z or no intensity array")
                mz = _decode(where, "m/z", mz)
                intensity = _decode(where, "intensity", intensity)
                if len(mz) != len(intensity):
                    raise InputError(f"{where}: {len(mz)} m/z values but {len(intensity)} "
                                     "intensities")
                mz, intensity = np.asarray(mz, np.float64), np.asarray(intensity, np.float64)
                _check_peaks(where, mz, intensity)
                ion = _selected_ion(spectrum)
                if ion is None or ion.get("selected ion m/z") is None:
                    raise InputError(f"{where}: no precursor m/z (selected ion m/z)")
                charge = ion.get("charge state")
                chunk.add(last, _precursor_mz(where, ion["selected ion m/z"]),
                          _charge(where, None if charge is None else int(charge)), mz, intensity)
                counted += 1
                if len(chunk) == chunk_spectra:
                    yield chunk.spectra(), file.tell()
                    chunk = _Chunk()
            if not counted:
                raise InputError(f"{path}: no MS2 spectra")
            if len(chunk):
                yield chunk.spectra(), file.tell()
    except etree.XMLSyntaxError as exc:
        message = re.sub(r", line \d+, column \d+$", "", exc.msg)
        raise InputError(f"{path}: line {exc.lineno}: not well-formed XML ({message})") from None
    except InputError:
        raise
    except Exception as exc:  # noqa: BLE001 - whatever pyteomics makes of a bad spectrum
        if isinstance(exc, auxiliary.PyteomicsError):
            exc = exc.message
        after = f" (after spectrum {last!r})" if last is not None else ""
        raise InputError(f"{path}: cannot read a spectrum{after}: {exc}") from None


def _decode(where, name, array):
    """The values of a binary data array (decoded here, so that a failure names its
    spectrum)."""
    try:
        return array.decode() if hasattr(array, "decode") else array
    except Exception as exc:  # noqa: BLE001 - base64, zlib or numpress errors alike
        raise InputError(f"{where}: cannot decode its {name} array ({exc})") from None


def _selected_ion(spectrum):
    try:
        precursor = spectrum["precursorList"]["precursor"][0]
        return precursor["selectedIonList"]["selectedIon"][0]
    except (KeyError, IndexError, TypeError):
        return None


# ---- either ----

FORMATS = {".mgf": iter_mgf, ".mzml": iter_mzml}


def check_spectrum_file(path):
    """Refuses, before a search starts, a spectrum file that is missing, empty, or not named
    as an MGF or mzML file."""
    path = Path(path)
    if path.suffix.lower() not in FORMATS:
        raise InputError(f"{path}: not a spectrum file name: expected one ending in .mgf or "
                         ".mzML")
    _check_file(path)


def iter_spectra(path, chunk_spectra=READ_CHUNK):
    """The spectra of an MGF or mzML file, told apart by the file name's ending, chunk_spectra
    at a time: (Spectra, bytes of the file read so far) pairs."""
    path = Path(path)
    reader = FORMATS.get(path.suffix.lower())
    if reader is None:
        raise InputError(f"{path}: not a spectrum file name: expected one ending in .mgf or "
                         ".mzML")
    return reader(path, chunk_spectra)


def read_spectra(path):
    """The spectra of an MGF or mzML file, told apart by the file name's ending."""
    return Spectra.concatenate(spectra for spectra, _ in iter_spectra(path))
