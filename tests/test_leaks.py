"""Repeated calls leave no objects and no references behind, on success and on every way out.

Each case calls one function a few thousand times after a warm-up and checks that the number of
blocks the interpreter has allocated and the reference counts of the arguments are where they
were. A leaked result, view, exception, traceback entry or argument reference shows up as
growth proportional to the number of calls, far above the small slack allowed for caches.
"""

import copy
import gc
import pickle
import sys
import types

import numpy as np
import pytest

from quorbel.accel import fragmentation as fm
from quorbel.accel import memberof as mo
from quorbel.accel import permute_rows as pr
from quorbel.accel import sorted_distinct as sd
from quorbel.accel import span_dedup as sdd
from quorbel.accel import tail_key as tk
from quorbel.accel import window_match as wm
from quorbel.accel.span_collate import byte_ranges_context
from quorbel.accel.span_ranking import span_ranking

from conftest import Context, make_config

CALLS = 2000
WARM_UP = 100
SLACK_BLOCKS = 30


def refused(*_args, **_kwargs):
    raise LookupError("refused by the host")


class Falsy:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class Patched:
    """A module attribute replaced for the duration of the measured calls."""

    def __init__(self, module, name, value):
        self.module, self.name, self.value = module, name, value

    def __enter__(self):
        self.saved = getattr(self.module, self.name)
        setattr(self.module, self.name, self.value)

    def __exit__(self, *exc):
        setattr(self.module, self.name, self.saved)


def numpy_with(**replaced):
    """The module attribute `np` with some functions replaced."""
    return types.SimpleNamespace(**{**{name: getattr(np, name) for name in dir(np)
                                       if not name.startswith("__")}, **replaced})


# ---- shared inputs: kept alive for the whole module, their reference counts are checked ----

I64 = np.array([5, 7, 9, 7, -3, 2**40])
I64_TEST = np.array([7, 1, 9, 2**40])
I8 = np.array([1, -2, 3], np.int8)
U16 = np.array([1, 600, 3], np.uint16)
F64 = np.array([0.5, -0.0, np.nan, 2.0])
READ_ONLY = I64.copy()
READ_ONLY.flags.writeable = False
I32 = np.arange(4, dtype=np.int32)

MASSES = np.arange(1.0, 50.0)
IDS = np.arange(100, 149)
LIMITS = np.stack([np.full((6, 2), 3.0) + np.arange(6)[:, None],
                   np.full((6, 2), 9.5) + np.arange(6)[:, None]])
SHORT_IDS = np.arange(3)

SORTED = np.repeat(np.arange(20), 3)
ROWS = np.repeat(np.arange(12, dtype=np.uint8).reshape(6, 2), 2, axis=0)
ORDER = np.random.default_rng(1).permutation(len(SORTED))
BAD_ORDER = np.zeros(len(SORTED), np.intp)

SRC = np.frombuffer(b"PEPTIDEKPEPTIDEKAAAAAAAA", np.uint8).reshape(3, 8).copy()
SRC_ROWS = np.array([0, 1, 0, 2, 2])
STARTS = np.array([0, 0, 3, 1, 0])
ENDS = np.array([3, 3, 7, 4, 3])
OUTSIDE = np.array([3, 3, 7, 4, 9])

PERMUTATION = np.random.default_rng(2).permutation(40)
TO_PERMUTE = np.arange(40 * 3, dtype=np.float64).reshape(40, 3)
NOT_PERMUTATION = np.zeros(40, np.intp)


def permute_fresh(array, indices):
    """permute_rows consumes its indices: each call gets a fresh copy."""
    return lambda: pr.permute_rows(array, indices.copy())




class StillDB:
    """A peptide database of one peptide that keeps no record of its use."""

    peptides = np.zeros(1, dtype=[("modifications", "u1", (9,)), ("mass", "f8")])

    def unmod_pep_sequence(self, index):
        return b"PEPTIDE"

    def peptide_mass(self, index):
        return 799.36


class RefusingDB(StillDB):
    def peptide_mass(self, index):
        raise LookupError("refused by the host")


CONTEXT = Context(make_config(nterm=("b", "a"), cterm=("y",), modifications=(15.99,),
                              add_precursor=True), StillDB())
REFUSING_CONTEXT = Context(make_config(), RefusingDB())
UNKNOWN_ION_CONTEXT = Context(make_config(nterm=("q",)))
FRAG = fm.Fragmentation(CONTEXT)
REFUSING_FRAG = fm.Fragmentation(REFUSING_CONTEXT)
RETABLED = fm.Fragmentation(CONTEXT)
AA_MASSES = np.linspace(50.0, 200.0, 100)
PEPTIDE = b"PEPTIDE"
PEP_MODS = np.array([0, 1, 0, 1, 0, 0, 0, 0, 0], np.uint8)
BAD_MODS = np.array([0, 5, 0, 1, 0, 0, 0, 0, 0], np.uint8)
STATE = FRAG.__reduce__()[2]
CHECKSUM = FRAG.__reduce__()[1][1]
UNPICKLE = fm.__pyx_unpickle_Fragmentation

CASES = {
    # Fragmentation: construction, tables, fragments and the pickling support
    "Fragmentation()": (lambda: fm.Fragmentation(CONTEXT), None),
    "Fragmentation.__init__ again": (lambda: FRAG.__init__(CONTEXT), None),
    "Fragmentation() unknown ion": (lambda: fm.Fragmentation(UNKNOWN_ION_CONTEXT), ValueError),
    "Fragmentation() arguments": (lambda: fm.Fragmentation(), TypeError),
    "set_aminoacid_masses": (lambda: RETABLED.set_aminoacid_masses(AA_MASSES), None),
    "set_aminoacid_masses short": (lambda: RETABLED.set_aminoacid_masses(AA_MASSES[:89]),
                                   ValueError),
    "set_aminoacid_masses dtype": (lambda: RETABLED.set_aminoacid_masses(I32), ValueError),
    "fragment": (lambda: FRAG.fragment(PEPTIDE, PEP_MODS, 7, 1, 800.0), None),
    "fragment bad modification": (lambda: FRAG.fragment(PEPTIDE, BAD_MODS, 7, 1, 800.0),
                                  ValueError),
    "fragment conversion": (lambda: FRAG.fragment(PEPTIDE, PEP_MODS, "7", 1, 800.0), TypeError),
    "fragment sequence type": (lambda: FRAG.fragment("PEPTIDE", PEP_MODS, 7, 1, 800.0),
                               TypeError),
    "fragment arguments": (lambda: FRAG.fragment(PEPTIDE, PEP_MODS), TypeError),
    "fragment_peptide": (lambda: FRAG.fragment_peptide(0, True), None),
    "fragment_peptide_minimal": (lambda: FRAG.fragment_peptide_minimal(0), None),
    "fragment_peptide database raises": (lambda: REFUSING_FRAG.fragment_peptide(0),
                                         LookupError),
    "fragment_peptide_minimal database raises": (
        lambda: REFUSING_FRAG.fragment_peptide_minimal(0), LookupError),
    "fragment_peptide arguments": (lambda: FRAG.fragment_peptide(), TypeError),
    "__reduce__": (lambda: FRAG.__reduce__(), None),
    "__setstate__": (lambda: RETABLED.__setstate__(STATE), None),
    "__setstate__ list": (lambda: RETABLED.__setstate__(list(STATE)), TypeError),
    "__setstate__ short": (lambda: fm.Fragmentation.__new__(fm.Fragmentation).__setstate__(
        STATE[:10]), (TypeError, ValueError, IndexError)),
    "unpickle": (lambda: UNPICKLE(fm.Fragmentation, CHECKSUM, STATE), None),
    "unpickle two steps": (lambda: UNPICKLE(fm.Fragmentation, CHECKSUM, None).__setstate__(
        STATE), None),
    "unpickle checksum": (lambda: UNPICKLE(fm.Fragmentation, 0, STATE), pickle.PickleError),
    "copy.copy": (lambda: copy.copy(FRAG), None),
    "pickle.dumps refused": (lambda: pickle.dumps(FRAG), TypeError),
    "reduce unconstructed": (lambda: fm.Fragmentation.__new__(fm.Fragmentation).__reduce__(),
                             AttributeError),


    # memberof: typed functions, the generic one and its subscription
    "memberof_long": (lambda: mo.memberof_long(I64, I64_TEST), None),
    "memberof_schar": (lambda: mo.memberof_schar(I8, I8), None),
    "memberof_ushort": (lambda: mo.memberof_ushort(U16, U16), None),
    "memberof_double": (lambda: mo.memberof_double(F64, F64), None),
    "memberof_long_in_ushort": (lambda: mo.memberof_long_in_ushort(I64, U16), None),
    "memberof_long None": (lambda: mo.memberof_long(None, I64), None),
    "memberof generic": (lambda: mo.memberof(I64, I64_TEST), None),
    "memberof generic keywords": (lambda: mo.memberof(test_elements=U16, elements=U16), None),
    "memberof subscription": (lambda: mo.memberof["long"](I64, I64), None),
    "memberof_long dtype": (lambda: mo.memberof_long(I32, I64), ValueError),
    "memberof_long read-only": (lambda: mo.memberof_long(READ_ONLY, I64), ValueError),
    "memberof_long 2-d": (lambda: mo.memberof_long(I64.reshape(2, 3), I64), ValueError),
    "memberof_long list": (lambda: mo.memberof_long([1, 2], I64), TypeError),
    "memberof_long arguments": (lambda: mo.memberof_long(I64), TypeError),
    "memberof_long keyword": (lambda: mo.memberof_long(I64, I64, nope=1), TypeError),
    "memberof generic no signature": (lambda: mo.memberof([1], [1]), TypeError),
    "memberof generic dtype": (lambda: mo.memberof(I32, I64), ValueError),
    "memberof generic arguments": (lambda: mo.memberof(test_elements=I64), TypeError),
    "memberof bad key": (lambda: mo.memberof["int64"], KeyError),
    "memberof not fused": (lambda: mo.memberof_long["long"], TypeError),

    # window_match
    "window_match all outputs": (lambda: wm.window_match(MASSES, IDS, LIMITS, True, True, True),
                                 None),
    "window_match max_count": (lambda: wm.window_match(MASSES, None, LIMITS, True, False, True,
                                                       max_count=3), None),
    "window_match nothing": (lambda: wm.window_match(MASSES, IDS, LIMITS, 0, 0, 0), None),
    "window_match short ids": (lambda: wm.window_match(MASSES, SHORT_IDS, LIMITS, 1, 1, 1),
                               ValueError),
    "window_match dtype": (lambda: wm.window_match(I64, IDS, LIMITS, 1, 1, 1), ValueError),
    "window_match conversion": (lambda: wm.window_match(MASSES, IDS, LIMITS, 1, 1, 1, "3"),
                                TypeError),
    "window_match flag raises": (lambda: wm.window_match(MASSES, IDS, LIMITS, 1, Falsy(), 1),
                                 ZeroDivisionError),
    "window_match arguments": (lambda: wm.window_match(MASSES, IDS, LIMITS), TypeError),

    # sorted_distinct
    "sorted_distinct presorted": (lambda: sd.sorted_distinct(
        SORTED, True, True, True, presorted=True), None),
    "sorted_distinct rows": (lambda: sd.sorted_distinct(ROWS, return_counts=True,
                                                         presorted=True), None),
    "sorted_distinct order": (lambda: sd.sorted_distinct(
        SORTED, return_inverse=True, order=ORDER), None),
    "sorted_distinct not presorted": (lambda: sd.sorted_distinct(SORTED), ValueError),
    "sorted_distinct bad order": (lambda: sd.sorted_distinct(SORTED, order=BAD_ORDER),
                                  ValueError),
    "sorted_distinct order dtype": (lambda: sd.sorted_distinct(SORTED, order=I32), ValueError),
    "sorted_distinct flag raises": (lambda: sd.sorted_distinct(SORTED, Falsy(), presorted=True),
                                    ZeroDivisionError),
    "sorted_distinct keyword": (lambda: sd.sorted_distinct(SORTED, nope=1), TypeError),

    # span_dedup and the stand-ins it binds
    "span_dedup": (lambda: sdd.span_dedup(SRC, SRC_ROWS, STARTS, ENDS), None),
    "span_dedup outside": (lambda: sdd.span_dedup(SRC, SRC_ROWS, STARTS, OUTSIDE), ValueError),
    "span_dedup dtype": (lambda: sdd.span_dedup(SRC, SRC_ROWS, STARTS, ENDS.astype(np.int32)),
                         ValueError),
    "span_dedup arguments": (lambda: sdd.span_dedup(SRC, SRC_ROWS), TypeError),
    "span_ranking": (lambda: span_ranking(SRC, SRC_ROWS, STARTS, ENDS), None),
    "byte_ranges_context": (lambda: byte_ranges_context(SRC, SRC_ROWS, STARTS, ENDS), None),

    # permute_rows
    "permute_rows": (permute_fresh(TO_PERMUTE, PERMUTATION), None),
    "permute_rows column": (permute_fresh(TO_PERMUTE[:, 1], PERMUTATION), None),
    "permute_rows not a permutation": (lambda: pr.permute_rows(TO_PERMUTE, NOT_PERMUTATION),
                                       ValueError),
    "permute_rows dtype": (lambda: pr.permute_rows(TO_PERMUTE, I32), ValueError),
    "permute_rows shared memory": (lambda: pr.permute_rows(PERMUTATION, PERMUTATION),
                                   ValueError),
    "permute_rows arguments": (lambda: pr.permute_rows(TO_PERMUTE), TypeError),

    # tail_key
    "tail_key": (tk.tail_key, None),
    "tail_key arguments": (lambda: tk.tail_key(1), TypeError),
}

# Failures raised by what a module calls back into: the host's functions and NumPy.
PATCHED_CASES = {
    "span_dedup ranking raises": (
        lambda: Patched(sdd, "span_ranking", refused),
        lambda: sdd.span_dedup(SRC, SRC_ROWS, STARTS, ENDS), LookupError),
    "span_dedup ranking not a permutation": (
        lambda: Patched(sdd, "span_ranking", lambda *_: np.zeros(5, np.intp)),
        lambda: sdd.span_dedup(SRC, SRC_ROWS, STARTS, ENDS), ValueError),
    "span_dedup np.empty raises": (
        lambda: Patched(sdd, "np", numpy_with(empty=refused, zeros=refused)),
        lambda: sdd.span_dedup(SRC, SRC_ROWS, STARTS, ENDS), LookupError),
    "window_match searchsorted raises": (
        lambda: Patched(wm, "np", numpy_with(searchsorted=refused)),
        lambda: wm.window_match(MASSES, IDS, LIMITS, True, True, True), LookupError),
    "window_match np.empty raises": (
        lambda: Patched(wm, "np", numpy_with(empty=refused)),
        lambda: wm.window_match(MASSES, IDS, LIMITS, True, True, True), LookupError),
    "sorted_distinct np.empty raises": (
        lambda: Patched(sd, "np", numpy_with(empty=refused, zeros=refused)),
        lambda: sd.sorted_distinct(SORTED, True, True, True, presorted=True), LookupError),
    "memberof np.zeros raises": (
        lambda: Patched(mo, "np", numpy_with(empty=refused, zeros=refused)),
        lambda: mo.memberof_long(I64, I64_TEST), LookupError),
    "tail_key randbits raises": (
        lambda: Patched(tk, "secrets", types.SimpleNamespace(randbits=refused)),
        tk.tail_key, LookupError),
    "tail_key UUID raises": (
        lambda: Patched(tk, "uuid", types.SimpleNamespace(UUID=refused)),
        tk.tail_key, LookupError),
}

TRACKED = [I64, I64_TEST, I8, U16, F64, READ_ONLY, I32, MASSES, IDS, LIMITS, SHORT_IDS, SORTED,
           ROWS, ORDER, BAD_ORDER, SRC, SRC_ROWS, STARTS, ENDS, OUTSIDE, PERMUTATION,
           TO_PERMUTE, NOT_PERMUTATION, CONTEXT, REFUSING_CONTEXT, UNKNOWN_ION_CONTEXT, FRAG,
           REFUSING_FRAG, RETABLED, AA_MASSES, PEPTIDE, PEP_MODS, BAD_MODS, STATE,
           fm.Fragmentation, np.intp, np.uint8, np.float64]


def long_lived_objects():
    """What a call touches that lives as long as the process, by name: every module and its
    attributes (functions, classes, np, the host modules and their attributes), the methods
    and specialisations behind them, and the dtypes and NumPy functions the modules use. A
    reference taken and never given back, or given back twice, costs no memory and shows
    nowhere but in their counts (a count that reaches zero frees a module-level object)."""
    objects = {}
    stand_ins = [sys.modules[f"quorbel.accel.{name}"] for name in ("span_collate", "span_ranking")]
    for module in (fm, mo, pr, sd, sdd, tk, wm, *stand_ins, fm.const, fm.dtypes, fm.np):
        objects[module.__name__] = module
        if module is fm.np:
            continue
        for name, value in vars(module).items():
            if name not in ("__builtins__", "__dict__"):
                objects[f"{module.__name__}.{name}"] = value
    for name, value in vars(fm.Fragmentation).items():
        objects[f"Fragmentation.{name}"] = value
    for key, function in mo.memberof.__signatures__.items():
        objects[f"memberof[{key}]"] = function
    for name in ("empty", "zeros", "array", "frombuffer", "prod", "searchsorted", "bool_",
                 "ndarray"):
        objects[f"numpy.{name}"] = getattr(np, name)
    for dtype in (np.intp, np.uint8, np.bool_, np.float64):
        objects[f"dtype {np.dtype(dtype)}"] = np.dtype(dtype)
    # Small ints, interned names and the like are shared with the whole interpreter: their
    # counts move whenever anything runs.
    return {name: value for name, value in objects.items()
            if not isinstance(value, (int, float, str, bool, type(None)))}


LONG_LIVED = long_lived_objects()
# NumPy 2 itself keeps one more reference to its float64 dtype for every np.empty(n),
# np.zeros(n) or np.ones(n) without a dtype (Fragmentation's construction makes one np.empty(n)
# call, as the engine's does). The built-in dtype is never freed, so only a count below where it
# started would be a fault.
NUMPY_KEEPS = {"dtype float64"}


def refcounts(objects):
    return {name: sys.getrefcount(obj) for name, obj in objects.items()}
# Referenced from everywhere, so their counts drift a little; a lost reference per call does not.
SINGLETONS = [None, True, False]


def assert_no_growth(call, error):
    def once():
        try:
            call()
        except Exception as raised:
            if error is None or not isinstance(raised, error):
                raise
        else:
            assert error is None, f"expected {error.__name__}"

    for _ in range(WARM_UP):
        once()
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in TRACKED]
    long_lived = refcounts(LONG_LIVED)
    singletons = [sys.getrefcount(obj) for obj in SINGLETONS]
    # The interpreter's free lists and caches settle at their own pace, so a measurement may
    # now and then end a few dozen blocks up. A leak grows in every measurement: three in a
    # row above the slack are needed to fail.
    growth = []
    for _ in range(3):
        blocks = sys.getallocatedblocks()
        for _ in range(CALLS):
            once()
        gc.collect()
        growth.append(sys.getallocatedblocks() - blocks)
        if growth[-1] <= SLACK_BLOCKS:
            break
    assert min(growth) <= SLACK_BLOCKS, f"{growth} blocks more after each {CALLS} calls"
    after = [sys.getrefcount(obj) for obj in TRACKED]
    changed = {i: (b, a) for i, (b, a) in enumerate(zip(refs, after)) if b != a}
    assert not changed, f"reference counts changed (argument index: before, after): {changed}"
    after = refcounts(LONG_LIVED)
    changed = {name: (before, after[name]) for name, before in long_lived.items()
               if after[name] != before and not (name in NUMPY_KEEPS and after[name] > before)}
    assert not changed, f"reference counts of long-lived objects changed: {changed}"
    drift = [sys.getrefcount(obj) - before for obj, before in zip(SINGLETONS, singletons)]
    assert all(abs(d) < CALLS // 2 for d in drift), f"None, True, False changed by {drift}"


@pytest.mark.parametrize("call, error", CASES.values(), ids=CASES.keys())
def test_no_leak(call, error):
    assert_no_growth(call, error)


@pytest.mark.parametrize("patch, call, error", PATCHED_CASES.values(), ids=PATCHED_CASES.keys())
def test_no_leak_when_a_callback_fails(patch, call, error):
    with patch():
        assert_no_growth(call, error)
