"""Shared fixtures: a fresh-interpreter runner and a small host search context (configuration
and peptide database)."""

import os
import subprocess
import sys
import textwrap
import traceback
from types import SimpleNamespace

import numpy as np
import pytest


@pytest.fixture(autouse=True)
def no_error_printed_by_c_code(monkeypatch):
    """Fails a test during which C code printed an error instead of raising it.

    Code that cannot raise, such as a deallocator that finds something wrong ("deallocated
    bytearray object has exported buffers"), reports through sys.excepthook and carries on;
    pytest would show the report only among the output of a test that fails for another reason.
    """
    printed = []
    monkeypatch.setattr(sys, "excepthook", lambda *error: printed.append(error))
    yield
    assert not printed, "C code printed an error:\n" + "".join(
        line for error in printed for line in traceback.format_exception(*error))


@pytest.fixture
def run_python(tmp_path):
    """Runs a Python snippet in a fresh interpreter and returns what it printed.

    For behaviour that only a new process shows (the first call after a module is loaded,
    sub-interpreters, failed imports) or that could leave the test process in a bad state.
    Extra keyword arguments become environment variables of the child.
    """

    def run(code, **env):
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, cwd=tmp_path, timeout=120,
            env={**os.environ, **env})
        assert result.returncode == 0, result.stderr
        return result.stdout

    return run


class PeptideDB:
    """An in-memory peptide database in the shape the engine's database has.

    `peptides` is a NumPy structured array whose records hold the modification array in the
    sub-array field "modifications" (or, with ``as_dicts=True``, a list of dictionaries). Every
    method call is logged in `calls`.
    """

    def __init__(self, entries, as_dicts=False):
        # entries: (sequence bytes, modification indexes, neutral mass)
        self.sequences = [seq for seq, _, _ in entries]
        self.masses = [mass for _, _, mass in entries]
        self.calls = []
        width = max(len(mods) for _, mods, _ in entries)
        if as_dicts:
            self._peptides = [{"modifications": np.asarray(mods, dtype=np.uint8)}
                              for _, mods, _ in entries]
        else:
            self._peptides = np.zeros(len(entries),
                                      dtype=[("modifications", "u1", (width,)), ("mass", "f8")])
            for i, (_, mods, mass) in enumerate(entries):
                self._peptides[i]["modifications"][:len(mods)] = mods
                self._peptides[i]["mass"] = mass

    def unmod_pep_sequence(self, index):
        self.calls.append(("unmod_pep_sequence", index))
        return self.sequences[index]

    def peptide_mass(self, index):
        self.calls.append(("peptide_mass", index))
        return self.masses[index]

    @property
    def peptides(self):
        self.calls.append(("peptides",))
        return self._peptides


class Context:
    """A search context: `config` as the engine has it, and a `peptide_db` whose reads are
    counted."""

    def __init__(self, config, peptide_db=None):
        self.config = config
        self._peptide_db = peptide_db
        self.peptide_db_reads = 0

    @property
    def peptide_db(self):
        self.peptide_db_reads += 1
        return self._peptide_db


def make_config(nterm=("b",), cterm=("y",), modifications=(), add_precursor=False):
    return SimpleNamespace(
        modification=SimpleNamespace(
            modifications=[SimpleNamespace(mass=m) for m in modifications]),
        fragmentation=SimpleNamespace(nterm_ions=list(nterm), cterm_ions=list(cterm),
                                      add_precursor=add_precursor))


@pytest.fixture
def make_context():
    """make_context(nterm=("b",), cterm=("y",), modifications=(), add_precursor=False,
    peptide_db=None) -> Context"""

    def make(nterm=("b",), cterm=("y",), modifications=(), add_precursor=False,
             peptide_db=None):
        return Context(make_config(nterm, cterm, modifications, add_precursor), peptide_db)

    return make


#: A few peptides: sequence, modification indexes (into 0.0 and MODIFICATION_MASSES), mass.
PEPTIDES = [
    (b"PEPTIDE", [0, 0, 0, 0, 0, 0, 0, 0, 0], 799.359964),
    (b"MCKR", [0, 0, 1, 2, 0, 0], 640.0),
    (b"GAS", [2, 1, 0, 1, 0], 300),
]
MODIFICATION_MASSES = (15.994915, 57.021464)


@pytest.fixture(params=["records", "dicts"])
def db_context(request):
    """A context with two modifications (MODIFICATION_MASSES), b and y ions, and the database
    of PEPTIDES, whose items are NumPy records or dictionaries. `entries` holds PEPTIDES."""
    db = PeptideDB(PEPTIDES, as_dicts=request.param == "dicts")
    context = Context(make_config(modifications=MODIFICATION_MASSES), db)
    context.entries = PEPTIDES
    return context
