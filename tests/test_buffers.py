"""Every buffer that a module takes of an argument is given back exactly once, on every way out.

The arguments here are bytearrays, plain or seen through a memoryview cast to the element type
a function wants. A bytearray counts the buffers it has exported and cannot be resized while one
is out; it must not be freed while one is out either ("deallocated bytearray object has exported
buffers"). After each call, and after whatever object kept a buffer is gone, every memoryview
must release (no buffer of it is still held), every bytearray must resize again (no export left)
and have its reference count back (nothing kept, nothing released twice).
"""

import copy
import gc
import sys

import numpy as np
import pytest

from quorbel.accel import _frame_testing as probe
from quorbel.accel import fragmentation as fm
from quorbel.accel import memberof as mo
from quorbel.accel import permute_rows as pr
from quorbel.accel import sorted_distinct as sd
from quorbel.accel import span_dedup as sdd
from quorbel.accel import window_match as wm

from conftest import Context, make_config
from test_fragmentation_state import array_state

CHECKSUM = 0xb39270a


class Buffers:
    """Makes bytes-like arguments over fresh bytearrays and checks them afterwards."""

    def __init__(self):
        self.arrays = []  # (bytearray, its reference count when made)
        self.views = []

    def raw(self, data):
        array = bytearray(data)
        self.arrays.append(array)
        return array

    def typed(self, values, dtype, shape=None):
        """A memoryview of a bytearray holding `values`, cast to NumPy's format for `dtype`."""
        data = np.asarray(values, dtype)
        view = memoryview(self.raw(data.tobytes())).cast(data.dtype.char,
                                                         shape or data.shape)
        self.views.append(view)
        return view

    def check_given_back(self):
        gc.collect()
        for view in self.views:
            view.release()  # BufferError while someone still holds a buffer of it
        self.views.clear()
        for array in self.arrays:
            # getrefcount's argument and the loop variable; the list holds the third
            assert sys.getrefcount(array) == 3
            array.extend(b"+")  # BufferError while an export is out


class Index:
    """An integer argument whose conversion runs Python code: here, it tries to resize a
    bytearray whose buffer the call holds."""

    def __init__(self, value, victim):
        self.value, self.victim = value, victim

    def __index__(self):
        self.victim.extend(b"x")
        return self.value

    __int__ = __index__


class Mass:
    def __init__(self, fails):
        self.fails = fails

    def __add__(self, other):
        return self

    def __float__(self):
        if self.fails:
            raise ArithmeticError("no mass")
        return 800.0


class Database:
    """A peptide database whose sequence and modifications are bytearrays."""

    def __init__(self, b, sequence, mass_fails=False):
        self.sequence = b.raw(sequence)
        self.modifications = {"modifications": b.raw(bytes(len(sequence) + 2))}
        self.mass_fails = mass_fails

    def unmod_pep_sequence(self, index):
        return self.sequence

    def peptide_mass(self, index):
        return Mass(self.mass_fails)

    @property
    def peptides(self):
        return [self.modifications]


def fragmentation(b, *, sequence=b"PEPTIDE", mass_fails=False):
    context = Context(make_config(nterm=["b", "a"], cterm=["y"], modifications=[15.99]),
                      Database(b, sequence, mass_fails))
    return fm.Fragmentation(context)


def tables(b, **changes):
    """A state whose ion names are bytearrays and whose masses are cast bytearrays."""
    items = dict(i8=b.typed([18.0], "f8"), i9=b.raw(b"y"), i11=b.typed([0.0, 16.0], "f8"),
                 i12=b.typed([0.0], "f8"), i13=b.raw(b"b"))
    return array_state(**{**items, **changes})


def held_tables(b, changes):
    """An object holding tables made of bytearrays, copied, reduced and unpickled, then
    given other tables (or refused a state after some tables were taken)."""
    f = fm.__pyx_unpickle_Fragmentation(fm.Fragmentation, CHECKSUM, tables(b))
    twin = copy.copy(f)
    again = fm.__pyx_unpickle_Fragmentation(*f.__reduce__()[1])
    twin.fragment(b"PEPTIDE", b.raw(bytes(9)), 7, 1, 800.0)
    again.__setstate__(tables(b, **changes(b)))
    f.__setstate__(array_state())


def ranking_raises(*views):
    raise LookupError("refused")


def span_dedup(b, ranking=None):
    saved = sdd.span_ranking
    sdd.span_ranking = ranking or saved
    try:
        sdd.span_dedup(b.typed(np.frombuffer(b"PEPTIDEK", np.uint8), "u1", (2, 4)),
                       b.typed([0, 1, 0], "i8"), b.typed([0, 0, 1], "i8"),
                       b.typed([3, 3, 4], "i8"))
    finally:
        sdd.span_ranking = saved


CASES = {
    # the sequence as it comes (a bytearray is locked while the call reads it), modifications
    "fragment": lambda b: fragmentation(b).fragment(b.raw(b"PEPTIDE"), b.raw(bytes(9)), 7, 1,
                                                    800.0),
    "fragment sequence too short": lambda b: fragmentation(b).fragment(
        b.raw(b"PEP"), b.raw(bytes(9)), 7, 1, 800.0),
    "fragment modification outside the table": lambda b: fragmentation(b).fragment(
        b.raw(b"PEPTIDE"), b.raw(bytes([9] * 9)), 7, 1, 800.0),
    "fragment modifications of two dimensions": lambda b: fragmentation(b).fragment(
        b.raw(b"PEPTIDE"), b.typed(np.zeros((3, 3)), "u1"), 7, 1, 800.0),
    "fragment length converts after the buffers": lambda b: fragmentation(b).fragment(
        b.raw(b"PEPTIDE"), b.raw(bytes(9)), "7", 1, 800.0),
    "fragment length resizes the sequence": lambda b: fragmentation(b).fragment(
        sequence := b.raw(b"PEPTIDE"), b.raw(bytes(9)), Index(7, sequence), 1, 800.0),
    "fragment_peptide": lambda b: fragmentation(b).fragment_peptide(0, True),
    "fragment_peptide_minimal": lambda b: fragmentation(b).fragment_peptide_minimal(0, True),
    "fragment_peptide residue outside the table": lambda b: fragmentation(
        b, sequence=b"PEPZIDE").fragment_peptide(0),
    "fragment_peptide mass fails after the buffers": lambda b: fragmentation(
        b, mass_fails=True).fragment_peptide(0),
    "set_aminoacid_masses": lambda b: fragmentation(b).set_aminoacid_masses(
        b.typed(np.ones(90), "f8")),
    "set_aminoacid_masses too short": lambda b: fragmentation(b).set_aminoacid_masses(
        b.typed(np.ones(89), "f8")),
    # tables that an object keeps: shared by copies and reduced states, replaced, dropped
    "tables held, shared and replaced": lambda b: held_tables(b, lambda b: {}),
    "tables held, state refused half way": lambda b: held_tables(b, lambda b: {"i15": "x"}),
    "tables held, a table refused": lambda b: held_tables(
        b, lambda b: {"i12": b.typed([0.0], "f4")}),
    "memberof": lambda b: mo.memberof(b.raw(b"abcab"), b.raw(b"b")),
    "memberof_long": lambda b: mo.memberof_long(b.typed([1, 2, 3], "i8"), b.typed([2], "i8")),
    "memberof_long element type refused": lambda b: mo.memberof_long(
        b.typed([1, 2], "i8"), b.typed([2], "i4")),
    "sorted_distinct": lambda b: sd.sorted_distinct(
        np.frombuffer(b.raw(b"aabbc"), np.uint8), True, True, True,
        order=b.typed([0, 1, 2, 3, 4], "i8")),
    "sorted_distinct order refused": lambda b: sd.sorted_distinct(
        np.frombuffer(b.raw(b"aabbc"), np.uint8), order=b.typed([0, 0, 0, 0, 0], "i8")),
    "permute_rows": lambda b: pr.permute_rows(np.frombuffer(b.raw(b"abcd"), np.uint8),
                                              b.typed([3, 2, 1, 0], "i8")),
    "permute_rows not a permutation": lambda b: pr.permute_rows(
        np.frombuffer(b.raw(b"abcd"), np.uint8), b.typed([3, 3, 1, 0], "i8")),
    "window_match": lambda b: wm.window_match(
        b.typed([1.0, 2.0, 3.0], "f8"), b.typed([7, 8, 9], "i8"),
        b.typed(np.array([[[1.5]], [[2.5]]]), "f8"), True, True, True),
    "window_match ids too short": lambda b: wm.window_match(
        b.typed([1.0, 2.0, 3.0], "f8"), b.typed([7], "i8"),
        b.typed(np.array([[[1.5]], [[2.5]]]), "f8"), True, True, True),
    "span_dedup": span_dedup,
    "span_dedup ranking raises": lambda b: span_dedup(b, ranking_raises),
    # binding straight, and again through the view object without a new buffer request
    "view object bound again": lambda b: probe.bind_view(
        probe.view_object(b.raw(b"abc"), "uint8_t", 1, True, False), "uint8_t", 1, True, False),
    "view object refused as another type": lambda b: probe.bind_view(
        probe.view_object(b.raw(b"abc"), "uint8_t", 1, True, False), "double", 1, True, False),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_every_buffer_is_given_back(case):
    b = Buffers()
    try:
        case(b)
    except Exception:  # noqa: BLE001 - failures are ways out like any other
        pass
    b.check_given_back()
