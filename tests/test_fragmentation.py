"""quorbel.accel.fragmentation: construction, full and minimal fragmentation, peptide entry points.

The oracle is a plain-Python reference that adds the float64 masses in the documented order, so
the records are compared byte for byte.
"""

import gc
import inspect
import traceback
import weakref
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import quorbel.accel.fragmentation as fragmentation_module
from quorbel import const, dtypes, mass
from quorbel.accel.fragmentation import Fragmentation

from conftest import Context, PeptideDB, make_config

NUMPY_1 = int(np.__version__.split(".")[0]) < 2


# ---- reference ----

def ion_code(name):
    return name.encode() if isinstance(name, str) else bytes(name)


def reference(config, sequence, modifications, length, include_precursor, peptide_mass):
    """The full records of one peptide, each mass summed in the documented order."""
    aa = [0.0] * 65 + [float(x) for x in mass.aa_masses[65:90]]
    table = [0.0] + [float(m.mass) for m in config.modification.modifications]
    proton = const.PROTON_MASS
    nterm = [(ion_code(n), const.H2O_MASS + mass.ion_mass(n))
             for n in config.fragmentation.nterm_ions]
    cterm = [(ion_code(n), const.H2O_MASS + mass.ion_mass(n))
             for n in config.fragmentation.cterm_ions]
    m = [int(x) for x in modifications]
    r = [aa[sequence[i]] + table[m[i + 2]] for i in range(length)]
    if m[0]:
        r[0] = r[0] + table[m[0]]
    if m[1]:
        r[length - 1] = r[length - 1] + table[m[1]]
    nmasses = [offset + proton for _, offset in nterm]
    cmasses = [offset + proton for _, offset in cterm]
    rows = []

    def row(mz, term, ion_type, idx, start, end):
        rows.append((mz, 1, 1, b"", 0, b"", ion_type, term, idx % 256, 1,
                     [[start % 256, end % 256], [0, 0]]))

    for i in range(length - 1):
        cres = length - 1 - i
        for k, (name, _) in enumerate(nterm):
            nmasses[k] = nmasses[k] + r[i]
            row(nmasses[k], b"n", name, i + 1, 0, i + 1)
        for k, (name, _) in enumerate(cterm):
            cmasses[k] = cmasses[k] + r[cres]
            row(cmasses[k], b"c", name, i + 1, cres, length)
    if include_precursor:
        row(peptide_mass, b"P", b"P", length, 0, length)
    return np.array(rows, dtype=dtypes.fragments)


def as_rows(records):
    """Records as plain tuples (sub-arrays as nested lists), for readable comparisons."""
    return [tuple(v.tolist() if isinstance(v, np.ndarray) else v for v in r)
            for r in records.tolist()]


def assert_same_records(result, expected):
    assert result.dtype == expected.dtype
    assert as_rows(result) == as_rows(expected)
    assert result.tobytes() == expected.tobytes()  # every byte, the mass bits included


def assert_minimal_matches(minimal, full):
    assert minimal.dtype == dtypes.basic_fragments
    assert len(minimal) == len(full)
    for field in ("mz", "ion_type", "term", "idx"):
        assert minimal[field].tobytes() == full[field].tobytes()
    assert minimal["start"].tolist() == full["ranges"][:, 0, 0].tolist()
    assert minimal["end"].tolist() == full["ranges"][:, 0, 1].tolist()


def mods(length, **entries):
    """A modification array of `length` residues with the given entries set."""
    m = np.zeros(length + 2, dtype=np.uint8)
    for key, value in entries.items():
        m[int(key[1:])] = value
    return m


@pytest.fixture
def make_fragmentation(make_context):
    def make(**config):
        return Fragmentation(make_context(**config))
    return make


# ---- the module and the class ----

def test_module_attributes_in_order():
    names = [n for n in vars(fragmentation_module)
             if n not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__",
                          "__file__", "__builtins__", "__path__")]
    assert names == ["Fragmentation", "np", "dtypes", "const", "aa_masses", "ion_mass",
                     "exports", "__pyx_unpickle_Fragmentation", "__test__"]
    assert fragmentation_module.__test__ == {}
    assert fragmentation_module.__doc__ is None
    assert fragmentation_module.exports == [Fragmentation]
    assert fragmentation_module.np is np
    assert fragmentation_module.dtypes is dtypes and fragmentation_module.const is const
    assert fragmentation_module.aa_masses is mass.aa_masses
    assert fragmentation_module.ion_mass is mass.ion_mass


def test_class():
    assert Fragmentation.__module__ == "quorbel.accel.fragmentation"
    assert Fragmentation.__qualname__ == "Fragmentation"
    assert Fragmentation.__bases__ == (object,)
    assert Fragmentation.__doc__.split("\n")[:2] == ["Fragmentation(context)", ""]
    assert len(Fragmentation.__doc__.split("\n")) == 3
    unconstructed = Fragmentation.__new__(Fragmentation, "ignored", key="ignored")
    assert type(unconstructed) is Fragmentation
    with pytest.raises(AttributeError):
        unconstructed.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(unconstructed)

    class Sub(Fragmentation):
        pass

    sub = Sub.__new__(Sub)
    sub.anything = 1
    assert sub.__dict__ == {"anything": 1}


DOCSTRINGS = {
    "set_aminoacid_masses": (
        "Fragmentation.set_aminoacid_masses(self, double[:] aa_masses)\n"
        "\n"
        "Define the amino acid masses used for fragmentation.\n"
        "\n"
        "Assumes that the amino acids are only defined for chars A-Z and the ASCII code for the\n"
        "character is the index  into the array.\n"
        "Currently only the entries for indices 65 to 89 are transferred.\n"
        ":param aa_masses: (double[:]) the array with amino acid masses"),
    "fragment": (
        "Fragmentation.fragment(self, const unsigned char *base_sequence, const uint8_t[:] "
        "modifications, int peptide_length, int include_precursor, double peptide_mass) "
        "-> ndarray\n"
        "\n"
        "Python callable wrapper for _fragment - mainly for testing.\n"
        "\n"
        ":param base_sequence - the unmodified peptide sequence\n"
        ":param modifications - modification indexes in format\n"
        + "".join(" " * 20 + line + "\n" for line in [
            "nterm,cterm,res0,res1,res2...", "0 means no modification",
            "1 first modification defined in the config",
            "2 second modification defined in the config", "..."]) +
        ":param peptide_length - number of residues in the peptide\n"
        ":param include_precursor - Whether to include the precursor or not\n"
        ":param peptide_mass - singly charged mass of the peptide to be fragmented\n"
        + " " * 22 + "only used for precursor ion generation\n"
        ":return: fragment array"),
    "fragment_peptide": (
        "Fragmentation.fragment_peptide(self, peptide_index, bool add_precursor=False)\n"
        "\n"
        "Generate the basic fragments of a peptide for multiple c- and n-ion types.\n"
        "This is the python callable wrapper for _fragment\n"
        "\n"
        ":param peptide_index - index into the modified peptide database\n"
        ":param add_precursor - Whether to include the precursor or not\n"
        ":return: fragment array"),
    "fragment_peptide_minimal": (
        "Fragmentation.fragment_peptide_minimal(self, peptide_index, bool add_precursor=False)\n"
        "\n"
        "Generate the basic fragments of a peptide for multiple c- and n-ion types.\n"
        "This is the python callable wrapper for _fragment_minimal\n"
        "\n"
        ":param peptide_index - index into the modified peptide database\n"
        ":param add_precursor - Whether to include the precursor or not\n"
        ":return: fragment array"),
}


@pytest.mark.parametrize("name, params, defaults", [
    ("set_aminoacid_masses", ["self", "aa_masses"], None),
    ("fragment", ["self", "base_sequence", "modifications", "peptide_length",
                  "include_precursor", "peptide_mass"], None),
    ("fragment_peptide", ["self", "peptide_index", "add_precursor"], (False,)),
    ("fragment_peptide_minimal", ["self", "peptide_index", "add_precursor"], (False,)),
])
def test_methods(name, params, defaults):
    method = getattr(Fragmentation, name)
    assert method.__qualname__ == f"Fragmentation.{name}"
    assert method.__module__ == "quorbel.accel.fragmentation"
    assert method.__doc__ == DOCSTRINGS[name]
    assert list(inspect.signature(method).parameters) == params
    assert method.__defaults__ == defaults


def test_gc_reports_the_context_only(make_context):
    context = make_context()
    f = Fragmentation(context)
    referents = gc.get_referents(f)
    assert context in referents
    assert not any(isinstance(r, np.ndarray) for r in referents)
    # A cycle through the context is collected.
    context.fragmentation = f
    alive = weakref.ref(context)
    del f, context, referents
    gc.collect()
    assert alive() is None


# ---- construction ----

@pytest.mark.parametrize("call, message", [
    (lambda c: Fragmentation(), "__init__() takes exactly 1 positional argument (0 given)"),
    (lambda c: Fragmentation(c, c), "__init__() takes exactly 1 positional argument (2 given)"),
    (lambda c: Fragmentation(c, context=c),
     "__init__() got multiple values for keyword argument 'context'"),
    (lambda c: Fragmentation(c, x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda c: Fragmentation(contxt=c), "__init__() got an unexpected keyword argument 'contxt'"),
])
def test_init_binding(make_context, call, message):
    with pytest.raises(TypeError) as info:
        call(make_context())
    assert str(info.value) == message
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert names[-1] == "quorbel.accel.fragmentation.Fragmentation.__init__"


def test_init_by_keyword(make_context):
    context = make_context()
    assert len(Fragmentation(context=context).fragment(b"GG", mods(2), 2, 0, 0.0)) == 2


class Unsized:
    def __iter__(self):
        return iter([])


class Liar:
    """A modification list whose length and iteration disagree."""

    def __init__(self, length, items):
        self.length, self.items = length, items

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.items)


class FalseTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("change, error, message", [
    (dict(nterm=["ab"]), ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    (dict(nterm=[""]), ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 0"),
    (dict(cterm=[b"yy"]), TypeError, "ord() expected a character, but string of length 2 found"),
    (dict(cterm=[bytearray()]), TypeError,
     "ord() expected a character, but string of length 0 found"),
    (dict(nterm=[98]), TypeError, "ord() expected string of length 1, but int found"),
    # NumPy 2 refuses the code; with NumPy 1.x, which would wrap it, the module does
    (dict(nterm=["\u0100"]), OverflowError, "Python integer 256 out of bounds for uint8"),
    (dict(modifications=Unsized()), TypeError, "object of type 'Unsized' has no len()"),
    (dict(modifications=[SimpleNamespace(mass="x")]), TypeError, "must be real number, not str"),
    (dict(modifications=[SimpleNamespace()]), AttributeError, None),
    (dict(add_precursor=FalseTruth()), ZeroDivisionError, "no truth"),
    (dict(nterm=["q"]), ValueError, "unknown ion type 'q'"),  # from ion_mass
])
def test_construction_errors(make_context, change, error, message):
    context = make_context()
    fr = context.config.fragmentation
    fr.nterm_ions = change.get("nterm", fr.nterm_ions)
    fr.cterm_ions = change.get("cterm", fr.cterm_ions)
    fr.add_precursor = change.get("add_precursor", False)
    if "modifications" in change:
        context.config.modification.modifications = change["modifications"]
    with pytest.raises(error) as info:
        Fragmentation(context)
    if message is not None:
        assert str(info.value) == message
    assert "quorbel.accel.fragmentation.Fragmentation.__init__" in [
        frame.name for frame in traceback.extract_tb(info.tb)]


@pytest.mark.parametrize("listed, message", [
    (Liar(1, [SimpleNamespace(mass=1.0)] * 2),
     "the modification list yields more items than its length (1)"),
    (Liar(3, [SimpleNamespace(mass=1.0)]),
     "the modification list yields 1 items but its length is 3"),
])
def test_modification_list_that_misreports_its_length(make_context, listed, message):
    context = make_context()
    context.config.modification.modifications = listed
    with pytest.raises(ValueError) as info:
        Fragmentation(context)
    assert str(info.value) == message


def test_name_codes_from_text_bytes_and_bytearray(make_context):
    f = Fragmentation(make_context(nterm=["b", b"a", bytearray(b"c")], cterm=[b"y"]))
    rows = f.fragment(b"GA", mods(2), 2, 0, 0.0)
    assert rows["ion_type"].tolist() == [b"b", b"a", b"c", b"y"]


class SumIsFloat32:
    """An ion mass whose sum with a Python float is a float32 under every NumPy version."""

    def __radd__(self, other):
        return np.float32(other)


@pytest.mark.parametrize("ion_mass", [
    pytest.param(lambda name: np.float32(0.0), id="float32",
                 marks=pytest.mark.skipif(NUMPY_1, reason="NumPy 1.x promotes a Python float "
                                          "plus a float32 to float64")),
    pytest.param(lambda name: SumIsFloat32(), id="sum-is-float32"),
])
def test_ion_masses_of_another_dtype_are_refused(make_context, monkeypatch, ion_mass):
    monkeypatch.setattr(fragmentation_module, "ion_mass", ion_mass)
    with pytest.raises(ValueError) as info:
        Fragmentation(make_context())
    assert str(info.value) == "Buffer dtype mismatch, expected 'double' but got 'float'"


def test_module_attributes_are_read_at_use(make_context, monkeypatch):
    seen = []

    def ion_mass(name):
        seen.append(name)
        return 0.0

    monkeypatch.setattr(fragmentation_module, "ion_mass", ion_mass)
    monkeypatch.setattr(fragmentation_module, "aa_masses", np.full(90, 100.0))
    f = Fragmentation(make_context(nterm=["b", "c"], cterm=["y"]))
    assert seen == ["b", "c", "y"]
    rows = f.fragment(b"GA", mods(2), 2, 0, 0.0)
    expected = const.H2O_MASS + const.PROTON_MASS + 100.0
    assert rows["mz"].tolist() == [expected] * 3

    monkeypatch.delattr(fragmentation_module, "const")
    with pytest.raises(NameError) as info:
        Fragmentation(make_context())
    assert str(info.value) == "name 'const' is not defined"


def test_every_configuration_path_is_looked_up_afresh(make_context):
    config = make_config()
    reads = []

    class CountingContext:
        @property
        def config(self):
            reads.append(1)
            return config

    Fragmentation(CountingContext())
    # modifications twice, nterm and cterm ions twice each, add_precursor once
    assert len(reads) == 7


def test_construction_calls_an_overriding_set_aminoacid_masses(make_context):
    class Heavy(Fragmentation):
        def set_aminoacid_masses(self, aa_masses):
            super().set_aminoacid_masses(aa_masses + 1000.0)

    rows = Heavy(make_context()).fragment(b"GA", mods(2), 2, 0, 0.0)
    plain = Fragmentation(make_context()).fragment(b"GA", mods(2), 2, 0, 0.0)
    assert rows["mz"] == pytest.approx(plain["mz"] + 1000.0)


def test_reconstruction_replaces_the_configuration(make_context):
    f = Fragmentation(make_context(nterm=["b"], cterm=["y"]))
    assert f.fragment(b"GAS", mods(3), 3, 0, 0.0)["term"].tolist() == [b"n", b"c"] * 2
    f.__init__(make_context(nterm=["b", "a"], cterm=["y"], modifications=[1.0, 2.0]))
    rows = f.fragment(b"GAS", mods(3, m4=2), 3, 0, 0.0)
    assert rows["term"].tolist() == [b"n", b"n", b"c"] * 2
    assert_same_records(rows, reference(make_config(["b", "a"], ["y"], [1.0, 2.0]), b"GAS",
                                        mods(3, m4=2), 3, 0, 0.0))


# ---- set_aminoacid_masses ----

def test_set_aminoacid_masses_takes_entries_65_to_89(make_fragmentation):
    f = make_fragmentation()
    masses = np.ones(100)
    masses[:65] = 7.0
    assert f.set_aminoacid_masses(masses) is None
    # "0" (48) reads entry 48, now 0.0; "A" and "Y" read 1.0.
    rows = f.fragment(b"0AY", mods(3), 3, 0, 0.0)
    b_offset = const.H2O_MASS + mass.ion_mass("b") + const.PROTON_MASS
    assert rows["mz"][rows["term"] == b"n"].tolist() == [b_offset + 0.0, b_offset + 0.0 + 1.0]


def test_set_aminoacid_masses_reads_through_the_stride(make_fragmentation):
    f = make_fragmentation()
    masses = np.zeros(180)
    masses[::2] = np.arange(90, dtype=float)
    f.set_aminoacid_masses(masses[::2])
    rows = f.fragment(b"AG", mods(2), 2, 0, 0.0)
    b_offset = const.H2O_MASS + mass.ion_mass("b") + const.PROTON_MASS
    assert rows["mz"][0] == b_offset + 65.0


@pytest.mark.parametrize("masses, error, message", [
    (None, ValueError, "aa_masses must not be None"),
    (np.ones(89), ValueError, "aa_masses has 89 entries, at least 90 are needed"),
    (np.ones(100, dtype=np.float32), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (np.ones((10, 10)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ([1.0] * 100, TypeError, None),
])
def test_set_aminoacid_masses_refusals_leave_the_table(make_fragmentation, masses, error, message):
    f = make_fragmentation()
    before = f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    with pytest.raises(error) as info:
        f.set_aminoacid_masses(masses)
    if message:
        assert str(info.value) == message
    assert "quorbel.accel.fragmentation.Fragmentation.set_aminoacid_masses" in [
        frame.name for frame in traceback.extract_tb(info.tb)]
    assert_same_records(f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0), before)


def test_set_aminoacid_masses_refuses_a_read_only_array(make_fragmentation):
    masses = np.ones(100)
    masses.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        make_fragmentation().set_aminoacid_masses(masses)


# ---- fragment ----

def test_worked_example_rows():
    """L = 4, two N-terminal types (N1 = b, N2 = a), one C-terminal type (y), precursor."""
    config = make_config(nterm=["b", "a"], cterm=["y"])
    f = Fragmentation(Context(config))
    rows = f.fragment(b"PEPT", mods(4), 4, 1, 555.5)
    assert rows["term"].tolist() == [b"n", b"n", b"c"] * 3 + [b"P"]
    assert rows["ion_type"].tolist() == [b"b", b"a", b"y"] * 3 + [b"P"]
    assert rows["idx"].tolist() == [1, 1, 1, 2, 2, 2, 3, 3, 3, 4]
    assert rows["ranges"][:, 0].tolist() == [[0, 1], [0, 1], [3, 4], [0, 2], [0, 2], [2, 4],
                                            [0, 3], [0, 3], [1, 4], [0, 4]]
    r = [float(mass.aa_masses[c]) for c in b"PEPT"]
    p = const.PROTON_MASS
    o = {n: const.H2O_MASS + mass.ion_mass(n) for n in "bay"}
    mz = rows["mz"].tolist()
    assert mz[0] == o["b"] + p + r[0] and mz[1] == o["a"] + p + r[0]
    assert mz[2] == o["y"] + p + r[3]
    assert mz[3:6] == [mz[0] + r[1], mz[1] + r[1], mz[2] + r[2]]
    assert mz[6:9] == [mz[3] + r[2], mz[4] + r[2], mz[5] + r[1]]
    assert mz[9] == 555.5
    assert_same_records(rows, reference(config, b"PEPT", mods(4), 4, 1, 555.5))


def test_constant_fields_of_full_records(make_fragmentation):
    rows = make_fragmentation().fragment(b"PEPTIDE", mods(7), 7, 1, 800.0)
    raw = rows.view(np.uint8).reshape(len(rows), 45)
    assert (raw[:, 8] == 1).all() and (raw[:, 9] == 1).all()   # charge, LN
    assert (raw[:, 10:37] == 0).all()                         # loss, nlosses, stub
    assert (raw[:, 40] == 1).all()                            # pep_id
    assert (raw[:, 43:45] == 0).all()                         # ranges[1]


def test_single_ion_mode_alternates_the_termini(make_fragmentation):
    rows = make_fragmentation(nterm=["b"], cterm=["y"]).fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert rows["term"].tolist() == [b"n", b"c"] * 6
    assert rows["idx"].tolist() == [i for i in range(1, 7) for _ in range(2)]


@pytest.mark.parametrize("nterm, cterm", [
    (["b"], ["y"]), (["b", "a"], ["y"]), (["c"], ["z", "x"]), ([], ["y"]), ([], []),
    (["a", "b", "c"], ["x", "y", "z"]),
])
@pytest.mark.parametrize("include_precursor", [0, 1])
def test_matches_the_reference(nterm, cterm, include_precursor):
    config = make_config(nterm, cterm, modifications=[15.994915, 57.021464])
    f = Fragmentation(Context(config))
    m = mods(10, m0=1, m1=2, m3=2, m11=1)
    rows = f.fragment(b"MCKRPEPTIK", m, 10, include_precursor, 1234.5)
    assert len(rows) == 9 * (len(nterm) + len(cterm)) + include_precursor
    assert_same_records(rows, reference(config, b"MCKRPEPTIK", m, 10, include_precursor, 1234.5))


@pytest.mark.parametrize("include_precursor, count", [(0, 0), (1, 1)])
def test_one_residue(make_fragmentation, include_precursor, count):
    rows = make_fragmentation().fragment(b"K", mods(1), 1, include_precursor, 147.1)
    assert len(rows) == count
    if count:
        assert as_rows(rows) == [(147.1, 1, 1, b"", 0, b"", b"P", b"P", 1, 1,
                                  [[0, 1], [0, 0]])]


@pytest.mark.parametrize("include_precursor", [2, -1, 255])
def test_any_non_zero_include_precursor_adds_one_precursor_row(make_fragmentation,
                                                               include_precursor):
    rows = make_fragmentation().fragment(b"PEPTIDE", mods(7), 7, include_precursor, 800.0)
    assert len(rows) == 13
    assert rows["term"].tolist() == [b"n", b"c"] * 6 + [b"P"]
    assert rows["mz"][-1] == 800.0


@pytest.mark.parametrize("entry, shifted, unchanged", [("m0", b"n", b"c"), ("m1", b"c", b"n")])
def test_terminal_modification_shifts_one_series_only(entry, shifted, unchanged):
    config = make_config(nterm=["b", "a"], cterm=["y", "z"], modifications=[42.0106])
    f = Fragmentation(Context(config))
    plain = f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    modified = f.fragment(b"PEPTIDE", mods(7, **{entry: 1}), 7, 0, 0.0)
    same = plain["term"] == unchanged
    assert modified[same].tobytes() == plain[same].tobytes()
    moved = plain["term"] == shifted
    assert modified["mz"][moved] - plain["mz"][moved] == pytest.approx(42.0106)


def test_only_the_given_length_is_read(make_fragmentation):
    f = make_fragmentation()
    whole = f.fragment(b"PEPTIDE", mods(7), 7, 1, 1.0)
    assert_same_records(f.fragment(b"PEPTIDEZZZZ", np.zeros(20, np.uint8), 7, 1, 1.0), whole)


def test_long_peptides_keep_the_low_byte():
    config = make_config()
    sequence = b"PEPTIDEK" * 40  # 320 residues
    rows = Fragmentation(Context(config)).fragment(sequence, mods(320), 320, 1, 9.0)
    assert len(rows) == 2 * 319 + 1
    assert rows["idx"][-1] == 320 % 256
    assert_same_records(rows, reference(config, sequence, mods(320), 320, 1, 9.0))


@pytest.mark.parametrize("sequence, modifications, length", [
    (bytearray(b"PEPTIDE"), mods(7), 7),
    (type("Sub", (bytes,), {})(b"PEPTIDE"), mods(7), 7),
    (b"PEPTIDE", bytes(9), 7),
    (b"PEPTIDE", np.zeros(18, np.uint8)[::2], 7),
    (b"PEPTIDE", mods(7), 7.9),
])
def test_accepted_argument_forms(make_fragmentation, sequence, modifications, length):
    f = make_fragmentation()
    expected = f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert_same_records(f.fragment(sequence, modifications, length, 0, 0.0), expected)
    by_keyword = f.fragment(peptide_mass=0.0, include_precursor=0, peptide_length=length,
                            modifications=modifications, base_sequence=sequence)
    assert_same_records(by_keyword, expected)


@pytest.mark.parametrize("args, error, message", [
    ((b"PEP", mods(3), 3, 0), TypeError,
     "fragment() takes exactly 5 positional arguments (4 given)"),
    (("PEP", mods(3), 3, 0, 0.0), TypeError, "expected bytes, str found"),
    ((None, mods(3), 3, 0, 0.0), TypeError, "expected bytes, NoneType found"),
    ((b"PEP", mods(3).astype(np.int8), 3, 0, 0.0), ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'signed char'"),
    ((b"PEP", np.zeros((1, 5), np.uint8), 3, 0, 0.0), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ((b"PEP", [0] * 5, 3, 0, 0.0), TypeError, None),
    ((b"PEP", mods(3), "3", 0, 0.0), TypeError, "an integer is required"),
    ((b"PEP", mods(3), 3, 2**31, 0.0), OverflowError, "value too large to convert to int"),
    ((b"PEP", mods(3), 3, 0, "x"), TypeError, "must be real number, not str"),
])
def test_fragment_argument_errors(make_fragmentation, args, error, message):
    with pytest.raises(error) as info:
        make_fragmentation().fragment(*args)
    if message:
        assert str(info.value) == message
    assert [frame.name for frame in traceback.extract_tb(info.tb)][-1] == \
        "quorbel.accel.fragmentation.Fragmentation.fragment"


# Peptide data that breaks the kernel's preconditions: refused before anything is read.
BAD_PEPTIDES = [
    (b"PEP", mods(3), 0, "peptide_length must be at least 1, got 0"),
    (b"PEP", mods(3), -2, "peptide_length must be at least 1, got -2"),
    (b"PEP", mods(4), 4, "base_sequence has 3 residues, fewer than peptide_length (4)"),
    (b"PEP", np.zeros(4, np.uint8), 3,
     "modifications has 4 entries, fewer than peptide_length + 2 (5)"),
    (b"PEP", None, 3, "modifications must not be None"),
    (b"PEZ", mods(3), 3,
     "residue code 90 at position 2 is outside the amino acid table (codes 0 to 89)"),
    (b"pep", mods(3), 3,
     "residue code 112 at position 0 is outside the amino acid table (codes 0 to 89)"),
    (b"PEP", mods(3, m3=3), 3,
     "modification index 3 at position 3 is not below the size of the modification table (3)"),
    (b"PEP", mods(3, m1=200), 3,
     "modification index 200 at position 1 is not below the size of the modification table "
     "(3)"),
]


@pytest.mark.parametrize("sequence, modifications, length, message", BAD_PEPTIDES)
def test_fragment_refuses_bad_peptide_data(make_fragmentation, sequence, modifications, length,
                                           message):
    f = make_fragmentation(modifications=[1.0, 2.0])
    with pytest.raises(ValueError) as info:
        f.fragment(sequence, modifications, length, 1, 0.0)
    assert str(info.value) == message
    names = [frame.name for frame in traceback.extract_tb(info.tb)]
    assert names[-2:] == ["quorbel.accel.fragmentation.Fragmentation.fragment",
                          "quorbel.accel.fragmentation.Fragmentation._fragment"]


def test_unconstructed_object_refuses_to_fragment():
    f = Fragmentation.__new__(Fragmentation)
    with pytest.raises(AttributeError) as info:
        f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert str(info.value) == "Memoryview is not initialized"
    with pytest.raises(AttributeError, match="peptide_db"):
        f.fragment_peptide(0)


def test_result_dtype_is_read_at_every_call(make_fragmentation, monkeypatch):
    f = make_fragmentation()
    aligned = np.dtype(dtypes.fragments.descr, align=True)
    monkeypatch.setattr(fragmentation_module, "dtypes",
                        SimpleNamespace(fragments=aligned, basic_fragments=None))
    with pytest.raises(ValueError) as info:
        f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert str(info.value) == \
        "Item size of buffer (48 bytes) does not match size of 'cfragment_dtype' (45 bytes)"
    monkeypatch.setattr(fragmentation_module, "np", SimpleNamespace(empty=lambda n, dtype: [0]))
    with pytest.raises(TypeError) as info:
        f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert str(info.value) == "Cannot convert list to numpy.ndarray"


def test_a_replaced_np_empty_of_the_wrong_length_is_caught(make_fragmentation, monkeypatch):
    f = make_fragmentation()
    monkeypatch.setattr(fragmentation_module, "np",
                        SimpleNamespace(empty=lambda n, dtype: np.empty(1, dtype)))
    with pytest.raises(ValueError) as info:
        f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert str(info.value) == "the result array has 1 records, 12 expected"


def test_object_changed_while_the_result_is_created(make_context, monkeypatch):
    f = Fragmentation(make_context(nterm=["b"], cterm=["y"]))

    def empty(n, dtype=np.float64):
        if dtype is dtypes.fragments:  # the result: reconfigure with more rows per cleavage
            f.__init__(make_context(nterm=["a", "b", "c"], cterm=["y"]))
        return np.empty(n, dtype)

    monkeypatch.setattr(fragmentation_module, "np",
                        SimpleNamespace(empty=empty, array=np.array, uint8=np.uint8))
    with pytest.raises(ValueError) as info:
        f.fragment(b"PEPTIDE", mods(7), 7, 0, 0.0)
    assert str(info.value) == "the result array has 12 records, 24 expected"


def test_a_byte_array_sequence_cannot_shrink_during_the_call(make_fragmentation):
    sequence = bytearray(b"PEPTIDE")

    class Mass:
        def __float__(self):
            sequence.clear()
            return 1.0

    with pytest.raises(BufferError):
        make_fragmentation().fragment(sequence, mods(7), 7, 1, Mass())
    assert sequence == b"PEPTIDE"


def test_a_python_override_of_fragment_is_not_used_internally(db_context):
    class Loud(Fragmentation):
        def fragment(self, *args):
            raise AssertionError("internal callers must not reach the override")

    f = Loud(db_context)
    assert len(f.fragment_peptide(0)) == 12
    with pytest.raises(AssertionError):
        f.fragment(b"PEP", mods(3), 3, 0, 0.0)


# ---- peptide entry points ----

@pytest.mark.parametrize("method", ["fragment_peptide", "fragment_peptide_minimal"])
@pytest.mark.parametrize("index", [0, 1, 2])
@pytest.mark.parametrize("add_precursor", [False, True])
def test_peptide_entry_points(db_context, method, index, add_precursor):
    f = Fragmentation(db_context)
    sequence, modifications, neutral = db_context.entries[index]
    rows = getattr(f, method)(index, add_precursor)
    precursor = neutral + const.PROTON_MASS
    expected = reference(db_context.config, sequence, np.array(modifications, np.uint8),
                         len(sequence), add_precursor, precursor)
    if method == "fragment_peptide":
        assert_same_records(rows, expected)
    else:
        assert_minimal_matches(rows, expected)
    if add_precursor:
        assert rows["mz"][-1] == precursor  # database mass + proton, even for an int mass
    assert db_context.peptide_db_reads == 3


@pytest.mark.parametrize("method, order", [
    ("fragment_peptide", ["unmod_pep_sequence", "peptide_mass", "peptides"]),
    ("fragment_peptide_minimal", ["unmod_pep_sequence", "peptides", "peptide_mass"]),
])
def test_database_fetch_order(db_context, method, order):
    getattr(Fragmentation(db_context), method)(1)
    assert [call[0] for call in db_context.peptide_db.calls] == order


@pytest.mark.parametrize("add_precursor, rows", [
    (2, 13), ([0], 13), ("yes", 13), (None, 12), ([], 12), (0, 12)])
def test_add_precursor_by_truth_value(db_context, add_precursor, rows):
    f = Fragmentation(db_context)
    assert len(f.fragment_peptide(0, add_precursor)) == rows
    assert len(f.fragment_peptide_minimal(0, add_precursor=add_precursor)) == rows


@pytest.mark.parametrize("method", ["fragment_peptide", "fragment_peptide_minimal"])
def test_peptide_binding_messages(db_context, method):
    f = Fragmentation(db_context)
    with pytest.raises(TypeError) as info:
        getattr(f, method)()
    assert str(info.value) == f"{method}() takes at least 1 positional argument (0 given)"
    with pytest.raises(TypeError) as info:
        getattr(f, method)(0, True, 1)
    assert str(info.value) == f"{method}() takes at most 2 positional arguments (3 given)"
    assert len(getattr(f, method)(peptide_index=0, add_precursor=True)) == 13


class OneEntryDB(PeptideDB):
    """A database of one peptide whose item is a dictionary holding `modifications` as given."""

    def __init__(self, sequence, modifications, neutral=100.0):
        super().__init__([(sequence, modifications, neutral)], as_dicts=True)
        self._peptides[0]["modifications"] = np.asarray(modifications)


class LongerThanItIs(bytes):
    def __len__(self):
        return 10


@pytest.mark.parametrize("method", ["fragment_peptide", "fragment_peptide_minimal"])
@pytest.mark.parametrize("db, error, message", [
    (OneEntryDB("PEP", np.zeros(5, np.uint8)), TypeError, "expected bytes, str found"),
    (OneEntryDB(b"PEP", np.zeros(5, np.uint8), neutral="100"), TypeError, None),
    (OneEntryDB(b"PEPZ", np.zeros(6, np.uint8)), ValueError,
     "residue code 90 at position 3 is outside the amino acid table (codes 0 to 89)"),
    (OneEntryDB(b"PEP", np.zeros(4, np.uint8)), ValueError,
     "modifications has 4 entries, fewer than peptide_length + 2 (5)"),
    (OneEntryDB(b"PEP", np.array([0, 0, 0, 9, 0], np.uint8)), ValueError,
     "modification index 9 at position 3 is not below the size of the modification table (3)"),
    (OneEntryDB(LongerThanItIs(b"PEP"), np.zeros(12, np.uint8)), ValueError,
     "base_sequence has 3 residues, fewer than peptide_length (10)"),
    (OneEntryDB(b"", np.zeros(2, np.uint8)), ValueError, "peptide_length must be at least 1, got 0"),
    (OneEntryDB(b"PEP", np.zeros(5, np.int16)), ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'short'"),
])
def test_peptide_entry_point_errors(make_context, method, db, error, message):
    f = Fragmentation(make_context(modifications=[1.0, 2.0], peptide_db=db))
    with pytest.raises(error) as info:
        getattr(f, method)(0, True)
    if message:
        assert str(info.value) == message
    assert f"quorbel.accel.fragmentation.Fragmentation.{method}" in [
        frame.name for frame in traceback.extract_tb(info.tb)]


def test_missing_modifications_key(make_context):
    db = OneEntryDB(b"PEP", np.zeros(5, np.uint8))
    db._peptides[0] = {"mods": np.zeros(5, np.uint8)}
    f = Fragmentation(make_context(peptide_db=db))
    with pytest.raises(KeyError) as info:
        f.fragment_peptide(0)
    assert info.value.args == ("modifications",)


# ---- minimal records ----

def test_minimal_precursor_and_ranges(make_context):
    db = OneEntryDB(b"PEPTID", np.zeros(8, np.uint8))
    f = Fragmentation(make_context(peptide_db=db))
    rows = f.fragment_peptide_minimal(0, True)
    assert rows.dtype == dtypes.basic_fragments
    assert rows[-1].tolist() == (100.0 + const.PROTON_MASS, b"P", b"P", 6, 0, 6)
    two_residue_c = rows[(rows["term"] == b"c") & (rows["idx"] == 2)]
    assert two_residue_c[["start", "end"]].tolist() == [(4, 6)]
    db.sequences[0] = b"K"
    assert f.fragment_peptide_minimal(0, True).tolist() == [
        (100.0 + const.PROTON_MASS, b"P", b"P", 1, 0, 1)]


# ---- property: any peptide and configuration ----

RESIDUES = list(b"ACDEFGHIKLMNPQRSTVWYUO")


@st.composite
def peptide_cases(draw):
    nterm = draw(st.lists(st.sampled_from(["a", "b", "c", b"b"]), max_size=3))
    cterm = draw(st.lists(st.sampled_from(["x", "y", "z"]), max_size=3))
    modification_masses = draw(st.lists(
        st.floats(-200, 500, allow_nan=False, allow_infinity=False), max_size=4))
    length = draw(st.integers(1, 40))
    sequence = bytes(draw(st.lists(st.sampled_from(RESIDUES), min_size=length,
                                   max_size=length)))
    modifications = draw(st.lists(st.integers(0, len(modification_masses)),
                                  min_size=length + 2, max_size=length + 2))
    precursor = draw(st.booleans())
    peptide_mass = draw(st.floats(0, 1e4, allow_nan=False))
    return (make_config(nterm, cterm, modification_masses), sequence,
            np.array(modifications, np.uint8), length, precursor, peptide_mass)


@settings(max_examples=60, deadline=None)
@given(peptide_cases())
def test_full_and_minimal_records_match_the_reference(case):
    config, sequence, modifications, length, precursor, peptide_mass = case
    expected = reference(config, sequence, modifications, length, precursor, peptide_mass)
    db = OneEntryDB(sequence, modifications, neutral=peptide_mass - const.PROTON_MASS)
    f = Fragmentation(Context(config, db))
    assert_same_records(
        f.fragment(sequence, modifications, length, int(precursor), peptide_mass), expected)
    minimal = f.fragment_peptide_minimal(0, precursor)
    full = f.fragment_peptide(0, precursor)
    assert_minimal_matches(minimal, full)
    assert full[:len(full) - precursor].tobytes() == expected[:len(expected) - precursor].tobytes()


# ---- the host stand-ins against published fragment masses ----

def test_stand_in_tables():
    assert mass.aa_masses.dtype == np.float64 and mass.aa_masses.flags.writeable
    assert len(mass.aa_masses) >= 90
    letters = set(b"ACDEFGHIKLMNPQRSTVWYUO")
    assert all((mass.aa_masses[c] > 0) == (c in letters) for c in range(len(mass.aa_masses)))
    assert const.H2O_MASS == 2 * const.H_MASS + 15.99491461956
    assert mass.ion_mass(b"b") == mass.ion_mass("b") == -const.H2O_MASS
    assert mass.ion_mass("y") == 0.0


def ladder(sequence, nterm, cterm):
    """{(ion type, residues): m/z} of a peptide, through Fragmentation."""
    f = Fragmentation(Context(make_config(nterm, cterm)))
    rows = f.fragment(sequence, mods(len(sequence)), len(sequence), 0, 0.0)
    return {(r["ion_type"].decode(), int(r["idx"])): float(r["mz"]) for r in rows}


def test_y_ions_of_dfpianger_match_pyopenms():
    # pyOpenMS user guide, "Fragment Spectrum Generation" (release 3.0.0):
    # TheoreticalSpectrumGenerator, DFPIANGER, y ions of charge 1.
    published = [175.118952913371, 304.161547136671, 361.18301123237103, 475.225939423771,
                 546.2630535832709, 659.3471179341709, 756.3998821574709, 903.4682964445709]
    ions = ladder(b"DFPIANGER", ["b"], ["y"])
    assert [ions["y", n] for n in range(1, 9)] == pytest.approx(published, abs=1e-3)


def test_six_ion_types_of_pqr_match_msnbase():
    # MSnbase (Bioconductor), tests/testthat/test_fragments.R: calculateFragments("PQR"),
    # charge 1, m/z given to three decimals.
    published = {("a", 1): 70.065, ("a", 2): 198.124, ("b", 1): 98.060, ("b", 2): 226.119,
                 ("c", 1): 115.087, ("c", 2): 243.145, ("x", 1): 201.098, ("x", 2): 329.157,
                 ("y", 1): 175.119, ("y", 2): 303.178, ("z", 1): 158.092, ("z", 2): 286.151}
    ions = ladder(b"PQR", ["a", "b", "c"], ["x", "y", "z"])
    for key, value in published.items():
        assert ions[key] == pytest.approx(value, abs=1e-3), key


def test_b_and_y_ions_of_peptide_match_a_published_calculator():
    # calculatorsweb.site, "Peptide Fragment Ion Calculation Tool", worked example PEPTIDE:
    # neutral mass 799.360005 Da, b3+ 324.155416, y4+ 477.219141.
    ions = ladder(b"PEPTIDE", ["b"], ["y"])
    assert ions["b", 3] == pytest.approx(324.155416, abs=1e-3)
    assert ions["y", 4] == pytest.approx(477.219141, abs=1e-3)
    neutral = sum(float(mass.aa_masses[c]) for c in b"PEPTIDE") + const.H2O_MASS
    assert neutral == pytest.approx(799.360005, abs=1e-3)
