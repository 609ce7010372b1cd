"""Fragmentation objects: their state tuple, the reduce forms, copying and unpickling."""

import copy
import inspect
import pathlib
import pickle
import traceback

import numpy as np
import pytest

import quorbel.accel.fragmentation as fragmentation_module
from quorbel import const, mass
from quorbel.accel.fragmentation import Fragmentation, __pyx_unpickle_Fragmentation as unpickle

from conftest import PeptideDB

CHECKSUM = 0xb39270a
FIELDS = ("H2O_mass, H_mass, OH_mass, amino_acids_masses, context, count_cterm_ions, "
          "count_ions, count_nterm_ions, cterm_ion_masses, cterm_ion_names, include_precursor, "
          "modification_masses, nterm_ion_masses, nterm_ion_names, proton_mass, single_ion_mode")
ARRAY_ITEMS = (8, 9, 11, 12, 13)


def state_of(f):
    """The state tuple of either reduce form."""
    reduced = f.__reduce_accel__()
    return reduced[2] if len(reduced) == 3 else reduced[1][2]


def plain(state):
    """The state with its view objects as NumPy arrays (comparable values)."""
    return [np.asarray(item).tolist() if i in ARRAY_ITEMS and item is not None else item
            for i, item in enumerate(state)]


def fragments(f):
    modifications = np.array([0, 1, 0, 1, 0, 0, 0, 0, 0], np.uint8)
    return f.fragment(b"PEPTIDE", modifications, 7, 1, 800.0).tobytes()


@pytest.fixture
def context(make_context):
    return make_context(nterm=["b", b"a"], cterm=["y"], modifications=[15.994915],
                        add_precursor=True)


@pytest.fixture
def constructed(context):
    return Fragmentation(context)


def array_state(**changes):
    """A valid state whose array items are NumPy arrays (b and y ions, one modification)."""
    items = [const.H2O_MASS, const.H_MASS, const.H2O_MASS - const.H_MASS,
             [0.0] * 65 + [float(x) for x in mass.aa_masses[65:90]], None, 1, 2, 1,
             np.array([const.H2O_MASS]), np.array([ord("y")], np.uint8), 0,
             np.array([0.0, 15.994915]), np.array([0.0]), np.array([ord("b")], np.uint8),
             const.PROTON_MASS, 1]
    for index, value in changes.items():
        items[int(index[1:])] = value
    return tuple(items)


# ---- the state and the reduce forms ----

def test_state_holds_the_fields_in_order(constructed, context):
    reduced = constructed.__reduce_accel__()
    assert reduced[0] is unpickle and reduced[1] == (Fragmentation, CHECKSUM, None)
    state = reduced[2]
    assert type(state) is tuple and len(state) == 16
    aa = [0.0] * 65 + [float(x) for x in mass.aa_masses[65:90]]
    b, a, y = (const.H2O_MASS + mass.ion_mass(n) for n in "bay")
    assert plain(state) == [
        const.H2O_MASS, const.H_MASS, const.H2O_MASS - const.H_MASS, aa, context,
        1, 3, 2, [y], [ord("y")], 1, [0.0, 15.994915], [b, a], [ord("b"), ord("a")],
        const.PROTON_MASS, 0]
    assert state[4] is context
    assert all(type(state[i]).__name__ == "array_view" for i in ARRAY_ITEMS)


@pytest.mark.parametrize("config, counts", [
    (dict(nterm=[], cterm=[]), (0, 0, 0, 0)),
    (dict(nterm=["b"], cterm=["y"]), (1, 2, 1, 1)),
    (dict(nterm=["b", "c"], cterm=["y"]), (1, 3, 2, 0)),
])
def test_counts_and_single_ion_mode(make_context, config, counts):
    state = state_of(Fragmentation(make_context(**config)))
    assert (state[5], state[6], state[7], state[15]) == counts
    assert state[11] is not None and np.asarray(state[11]).tolist() == [0.0]


@pytest.mark.parametrize("add_precursor, flag", [(None, 0), ("", 0), ("yes", 1), ([0], 1)])
def test_include_precursor_by_truth_value(make_context, add_precursor, flag):
    assert state_of(Fragmentation(make_context(add_precursor=add_precursor)))[10] == flag


def test_reconstruction_with_two_nterm_types_clears_single_ion_mode(make_context):
    f = Fragmentation(make_context(nterm=["b"], cterm=["y"]))
    assert state_of(f)[15] == 1
    f.__init__(make_context(nterm=["b", "a"], cterm=["y"]))
    assert state_of(f)[15] == 0


def test_set_aminoacid_masses_as_the_state_shows_it(constructed):
    constructed.set_aminoacid_masses(np.arange(100.0))
    assert state_of(constructed)[3] == [0.0] * 65 + [float(c) for c in range(65, 90)]


def test_one_step_form_without_context(constructed):
    state = state_of(constructed)
    constructed.__setstate_accel__(state[:4] + (None,) + state[5:])
    reduced = constructed.__reduce_accel__()
    assert len(reduced) == 2 and reduced[0] is unpickle
    cls, checksum, one_step_state = reduced[1]
    assert (cls, checksum) == (Fragmentation, CHECKSUM)
    assert one_step_state[4] is None and len(one_step_state) == 16


def test_reduce_of_an_unconstructed_object():
    with pytest.raises(AttributeError) as info:
        Fragmentation.__new__(Fragmentation).__reduce_accel__()
    assert str(info.value) == "Memoryview is not initialized"
    assert traceback.extract_tb(info.tb)[-1].name == \
        "quorbel.accel.fragmentation.Fragmentation.__reduce_accel__"


def test_reduce_reads_the_unpickle_function_at_use(constructed, monkeypatch):
    marker = object()
    monkeypatch.setattr(fragmentation_module, "__pyx_unpickle_Fragmentation", marker)
    assert constructed.__reduce__()[0] is marker


# ---- the methods and the function ----

def test_pickling_methods_are_installed_under_both_names():
    names = vars(Fragmentation)
    assert names["__reduce__"] is names["__reduce_accel__"]
    assert names["__setstate__"] is names["__setstate_accel__"]
    assert Fragmentation.__reduce_accel__.__doc__ == "Fragmentation.__reduce_accel__(self)"
    assert Fragmentation.__setstate_accel__.__doc__ == \
        "Fragmentation.__setstate_accel__(self, state)"
    assert Fragmentation.__setstate_accel__.__qualname__ == "Fragmentation.__setstate_accel__"
    assert unpickle.__doc__ == "__pyx_unpickle_Fragmentation(cls, long checksum, tuple state)"
    assert unpickle.__module__ == "quorbel.accel.fragmentation"
    assert list(inspect.signature(unpickle).parameters) == ["cls", "checksum", "state"]


@pytest.mark.parametrize("call, message", [
    (lambda f: f.__reduce_accel__(1),
     "__reduce_accel__() takes exactly 0 positional arguments (1 given)"),
    (lambda f: f.__reduce_accel__(1, x=2),
     "__reduce_accel__() takes exactly 0 positional arguments (1 given)"),
    (lambda f: f.__reduce_accel__(x=2, y=3),
     "__reduce_accel__() got an unexpected keyword argument 'x'"),
    (lambda f: f.__setstate_accel__(),
     "__setstate_accel__() takes exactly 1 positional argument (0 given)"),
    (lambda f: f.__setstate_accel__(stat=()),
     "__setstate_accel__() got an unexpected keyword argument 'stat'"),
    (lambda f: unpickle(Fragmentation, CHECKSUM),
     "__pyx_unpickle_Fragmentation() takes exactly 3 positional arguments (2 given)"),
])
def test_binding_messages(constructed, call, message):
    with pytest.raises(TypeError) as info:
        call(constructed)
    assert str(info.value) == message


# ---- copying and pickling ----

def test_copy_shares_the_arrays_and_fragments_alike(constructed):
    duplicate = copy.copy(constructed)
    assert type(duplicate) is Fragmentation and duplicate is not constructed
    assert fragments(duplicate) == fragments(constructed)
    ours, theirs = state_of(constructed), state_of(duplicate)
    assert plain(theirs) == plain(ours)
    for i in ARRAY_ITEMS:
        assert np.shares_memory(np.asarray(ours[i]), np.asarray(theirs[i]))
    # A change to a shared table shows in both.
    before = fragments(constructed)
    np.asarray(ours[11])[1] = 100.0
    assert fragments(constructed) != before
    assert fragments(duplicate) == fragments(constructed)


@pytest.mark.parametrize("serialise", [pickle.dumps, copy.deepcopy])
def test_pickle_and_deepcopy_refuse_the_arrays(constructed, serialise):
    with pytest.raises(TypeError) as info:
        serialise(constructed)
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


# ---- unpickling ----

@pytest.mark.parametrize("checksum", [0xb39270a, 0xaaad4ad, 0xc79c72d])
@pytest.mark.parametrize("two_step", [False, True])
def test_unpickle_with_accepted_checksums(constructed, checksum, two_step):
    state = state_of(constructed)
    if two_step:
        rebuilt = unpickle(Fragmentation, checksum, None)
        rebuilt.__setstate__(state)
    else:
        rebuilt = unpickle(Fragmentation, checksum, state)
    assert plain(state_of(rebuilt)) == plain(state)
    assert fragments(rebuilt) == fragments(constructed)


def test_unpickle_without_state_gives_an_unconstructed_object():
    f = unpickle(Fragmentation, CHECKSUM, None)
    assert type(f) is Fragmentation
    with pytest.raises(AttributeError, match="^Memoryview is not initialized$"):
        fragments(f)


@pytest.mark.parametrize("checksum, shown", [(0, "0x0"), (0xb39270b, "0xb39270b"),
                                             (-5, "0x-5")])
def test_unpickle_refuses_other_checksums(checksum, shown):
    with pytest.raises(pickle.PickleError) as info:
        unpickle(Fragmentation, checksum, array_state())
    assert str(info.value) == (f"Incompatible checksums ({shown} vs (0xb39270a, 0xaaad4ad, "
                               f"0xc79c72d) = ({FIELDS}))")
    assert traceback.extract_tb(info.tb)[-1].name == \
        "quorbel.accel.fragmentation.__pyx_unpickle_Fragmentation"


class MyTuple(tuple):
    pass


@pytest.mark.parametrize("args, error, message", [
    ((Fragmentation, 0, []), TypeError,
     "Argument 'state' has incorrect type (expected tuple, got list)"),
    ((Fragmentation, CHECKSUM, MyTuple(array_state())), TypeError,
     "Argument 'state' has incorrect type (expected tuple, got MyTuple)"),
    ((Fragmentation, "x", []), TypeError, "an integer is required"),
    ((Fragmentation, 2**64, None), OverflowError, None),
    ((int, CHECKSUM, None), TypeError, None),
])
def test_unpickle_argument_errors(args, error, message):
    with pytest.raises(error) as info:
        unpickle(*args)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("state, message", [
    (None, "cannot pass None into a C function argument that is declared 'not None'"),
    (list(array_state()), "Expected tuple, got list"),
    (MyTuple(array_state()), "Expected tuple, got MyTuple"),
])
def test_setstate_argument_errors(constructed, state, message):
    with pytest.raises(TypeError) as info:
        constructed.__setstate_accel__(state)
    assert str(info.value) == message


def test_a_state_of_numpy_arrays(make_context):
    reference = Fragmentation(make_context(nterm=["b"], cterm=["y"], modifications=[15.994915]))
    by_setstate = Fragmentation.__new__(Fragmentation)
    by_setstate.__setstate_accel__(array_state())
    for rebuilt in (unpickle(Fragmentation, CHECKSUM, array_state()), by_setstate):
        assert fragments(rebuilt) == fragments(reference)


# ---- assigning a state item by item ----

@pytest.mark.parametrize("values, error, message", [
    ([1.0] * 89, IndexError,
     "not enough values found during array assignment, expected 90, got 89"),
    ([1.0] * 91, IndexError, "too many values found during array assignment, expected 90"),
    ((1.0 for _ in range(89)), IndexError,
     "not enough values found during array assignment, expected 90, got 89"),
    ((1.0 for _ in range(200)), IndexError,
     "too many values found during array assignment, expected 90"),
    ([1.0] * 89 + ["x"], TypeError, "must be real number, not str"),
    (5, TypeError, "'int' object is not iterable"),
])
def test_amino_acid_item_of_the_wrong_form(constructed, values, error, message):
    before = state_of(constructed)
    with pytest.raises(error) as info:
        constructed.__setstate_accel__(array_state(i0=1.5, i3=values))
    assert str(info.value) == message
    assert traceback.extract_tb(info.tb)[-1].name == \
        "quorbel.accel.fragmentation.__pyx_unpickle_Fragmentation__set_state"
    after = state_of(constructed)
    assert after[3] == before[3]               # the table is unchanged
    assert after[0] == 1.5                     # items before it were assigned
    assert after[4] is before[4]               # items after it were not


def test_amino_acids_from_any_iterable_of_90_numbers(constructed):
    constructed.__setstate_accel__(array_state(i3=np.arange(90.0)))
    assert state_of(constructed)[3] == [float(c) for c in range(90)]


@pytest.mark.parametrize("index, value, error, message", [
    (5, 2**40, OverflowError, "value too large to convert to int"),
    (14, "heavy", TypeError, "must be real number, not str"),
    (8, np.ones(2, np.float32), ValueError,
     "Buffer dtype mismatch, expected 'double' but got 'float'"),
    (9, np.ones(2, np.int8), ValueError,
     "Buffer dtype mismatch, expected 'unsigned char' but got 'signed char'"),
    (12, np.ones((2, 2)), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    (11, [0.0], TypeError, None),
])
def test_items_that_do_not_convert(constructed, context, index, value, error, message):
    new_context = object()
    with pytest.raises(error) as info:
        constructed.__setstate_accel__(array_state(i4=new_context, **{f"i{index}": value}))
    if message:
        assert str(info.value) == message
    state = state_of(constructed)
    assert state[4] is new_context  # assigned before the failing item


def test_read_only_arrays_are_refused(constructed):
    names = np.array([ord("y")], np.uint8)
    names.setflags(write=False)
    with pytest.raises(ValueError, match="read-only"):
        constructed.__setstate_accel__(array_state(i9=names))


def test_a_short_state_is_refused_and_changes_nothing(constructed):
    before = plain(state_of(constructed))
    for short in ((), array_state()[:15]):
        with pytest.raises(ValueError) as info:
            constructed.__setstate_accel__(short)
        assert str(info.value) == f"a Fragmentation state has {len(short)} items, 16 expected"
        with pytest.raises(ValueError):
            unpickle(Fragmentation, CHECKSUM, short)
    assert plain(state_of(constructed)) == before


# ---- states that break the kernel's preconditions: stored, then refused when fragmenting ----

@pytest.mark.parametrize("changes, message", [
    (dict(i7=2), "count_nterm_ions (2) exceeds the 1 entries of nterm_ion_names"),
    (dict(i7=2, i13=np.array([98, 97], np.uint8)),
     "count_nterm_ions (2) exceeds the 1 entries of nterm_ion_masses"),
    (dict(i5=-1), "count_cterm_ions is negative (-1)"),
    (dict(i8=None), "count_cterm_ions (1) exceeds the 0 entries of cterm_ion_masses"),
    (dict(i6=3), "count_ions (3) is not count_nterm_ions + count_cterm_ions (1 + 1)"),
    (dict(i15=0), "single_ion_mode (0) does not match the ion counts (1 N-terminal, "
                  "1 C-terminal)"),
    (dict(i7=2, i6=3, i12=np.array([1.0, 2.0]), i13=np.array([98, 97], np.uint8)),
     "single_ion_mode (1) does not match the ion counts (2 N-terminal, 1 C-terminal)"),
    (dict(i7=2, i6=3, i15=0, i12=np.arange(4.0)[::2], i13=np.array([98, 97], np.uint8)),
     "nterm_ion_masses is not contiguous"),
    (dict(i11=None), "modification index 0 at position 0 is not below the size of the "
                     "modification table (0)"),
])
def test_inconsistent_states_are_stored_but_not_fragmented(make_context, changes, message):
    state = array_state(**changes)
    f = unpickle(Fragmentation, CHECKSUM, state)
    assert [i for i, (a, b) in enumerate(zip(plain(state_of(f)), plain(state))) if a != b] == []
    with pytest.raises(ValueError) as info:
        fragments(f)
    assert str(info.value) == message
    f.__setstate_accel__(state[:4] + (make_context(peptide_db=PeptideDB(
        [(b"PEPTIDE", [0] * 9, 799.36)])),) + state[5:])
    for method in (f.fragment_peptide, f.fragment_peptide_minimal):
        with pytest.raises(ValueError) as info:
            method(0)
        assert str(info.value) == message


# ---- Python code that runs while a table is replaced ----

def test_a_replaced_table_is_whole_when_the_old_one_is_released(run_python):
    # Dropping the last reference to a replaced table runs Python code (here a weak reference
    # callback; a __del__ would do the same). Each array field must already hold its new view
    # by then: the old one, half released, had no buffer and crashed the reduce that read it.
    out = run_python("""
        import sys, weakref
        sys.path.insert(0, %r)
        import numpy as np
        from test_fragmentation_state import ARRAY_ITEMS, array_state, fragments, plain
        from quorbel.accel.fragmentation import Fragmentation

        f = Fragmentation.__new__(Fragmentation)
        seen = {}
        for index in ARRAY_ITEMS:
            old = array_state()[index].copy()
            f.__setstate_accel__(array_state(**{f"i{index}": old}))
            new = array_state()[index] + 1
            def released(_, index=index):
                seen[index] = plain(f.__reduce_accel__()[1][2])[index], fragments(f)
            watch = weakref.ref(old, released)
            del old
            f.__setstate_accel__(array_state(**{f"i{index}": new}))
            assert seen.pop(index) == (new.tolist(), fragments(f)), index
        print("ok")
    """ % str(pathlib.Path(__file__).parent))
    assert out == "ok\n"


# ---- subclasses with an attribute dictionary ----

class Tagged(Fragmentation):
    pass


def test_subclass_dictionary_travels_in_a_17_item_state(context):
    f = Tagged(context)
    f.tag = "light"
    reduced = f.__reduce_accel__()
    assert reduced[1] == (Tagged, CHECKSUM, None)
    state = reduced[2]
    assert len(state) == 17 and state[16] == {"tag": "light"}

    other = Tagged.__new__(Tagged)
    other.__setstate_accel__(state)
    assert other.tag == "light" and fragments(other) == fragments(f)
    duplicate = copy.copy(f)
    assert type(duplicate) is Tagged and duplicate.__dict__ == {"tag": "light"}


def test_subclass_with_an_empty_dictionary_reduces_like_the_class(context):
    f = Tagged(context)
    assert len(f.__reduce_accel__()[2]) == 16
    f.__setstate_accel__(state_of(f)[:4] + (None,) + state_of(f)[5:])
    assert len(f.__reduce_accel__()) == 2


def test_item_16_needs_an_attribute_dictionary(constructed):
    constructed.__setstate_accel__(array_state() + ({},))   # empty: nothing to update
    with pytest.raises(AttributeError):
        constructed.__setstate_accel__(array_state() + ({"tag": 1},))


def test_item_16_through_update_of_another_mapping():
    updates = []

    class Recorder:
        def update(self, other):
            updates.append(other)

    class Odd(Fragmentation):
        __dict__ = property(lambda self: Recorder())

    Odd.__new__(Odd).__setstate_accel__(array_state() + ({"tag": 1},))
    assert updates == [{"tag": 1}]
