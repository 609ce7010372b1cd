"""Fuzzes quorbel.accel.fragmentation: Fragmentation objects built from random search contexts
or restored from random states (__setstate_accel__, __pyx_unpickle_Fragmentation), then asked
for fragments of random peptides, directly or through a random peptide database. Some of the
arrays they are given use the object again when they die (touch), which happens while the
object replaces or drops them.
"""

import atheris

with atheris.instrument_imports(include=["common"]):
    import common

from types import SimpleNamespace

import numpy as np

from quorbel import const, mass
from quorbel.accel import fragmentation as module

Fragmentation = module.Fragmentation
unpickle = module.__pyx_unpickle_Fragmentation
CHECKSUMS = [0xb39270a, 0xb39270a, 0x1, -1, 2**63, 0]
IONS = ["a", "b", "c", "x", "y", "z", b"b", b"y", "q", "", None, 7]
AA_MASSES = [0.0] * 65 + [float(x) for x in mass.aa_masses[65:90]]


def ions(draw):
    return [draw.pick(IONS[:6]) if not draw.chance(20) else draw.pick(IONS)
            for _ in range(draw.pick([0, 1, 1, 1, 2, 3, 6]))]


def sequence(draw):
    kind = draw.int(0, 3)
    if kind == 0:
        return draw.fdp.ConsumeBytes(draw.int(0, 12))
    if kind == 3:
        return draw.scalar()
    return bytes(draw.int(65, 90) for _ in range(draw.int(0, 12)))


def watched(draw, array):
    """The array, or now and then a view of it whose death runs touch() on the object under
    test: while the object lets go of it, replacing a table, or at the end of a call."""
    if isinstance(array, np.ndarray) and draw.chance(6):
        return array.view(common.Finalized)
    return array


def modifications(draw, length):
    if draw.chance(5):
        return draw.any_object()
    n = max(length + 2 + draw.pick([0, 0, 0, -1, -3, 1]), 0)
    return watched(draw, draw.array(dtype=np.uint8 if not draw.chance(8) else draw.dtype(),
                                    shape=(n,), span=3))


class PeptideDB:
    """The engine's peptide database, answering with whatever the fuzzer chose."""

    def __init__(self, draw, count):
        self.draw = draw
        self.entries = []
        for _ in range(count):
            seq = sequence(draw)
            length = len(seq) if isinstance(seq, bytes) else draw.int(0, 5)
            self.entries.append((seq, modifications(draw, length), draw.scalar()
                                 if draw.chance(5) else draw.pick([799.36, 0.0, -1.0, 1e300])))
        self.as_dicts = draw.bool()

    def unmod_pep_sequence(self, index):
        return self.entries[index][0]

    def peptide_mass(self, index):
        return self.entries[index][2]

    @property
    def peptides(self):
        if self.draw.chance(10):
            return self.draw.any_object()
        mods = [m for _, m, _ in self.entries]
        if self.as_dicts or not all(isinstance(m, np.ndarray) and m.dtype == np.uint8
                                    and m.ndim == 1 for m in mods):
            return [{"modifications": m} for m in mods]
        width = max([len(m) for m in mods] + [0])
        records = np.zeros(len(mods), [("modifications", "u1", (width,)), ("mass", "f8")])
        for record, m in zip(records, mods):
            record["modifications"][:len(m)] = m
        return records


def context(draw):
    config = SimpleNamespace(
        modification=SimpleNamespace(modifications=[
            SimpleNamespace(mass=draw.pick([15.994915, 57.02, 0.0, float("nan"), -1e300])
                            if not draw.chance(20) else draw.scalar())
            for _ in range(draw.pick([0, 1, 2, 3, 255, 300]))]),
        fragmentation=SimpleNamespace(nterm_ions=ions(draw), cterm_ions=ions(draw),
                                      add_precursor=draw.scalar()))
    if draw.chance(10):
        config.fragmentation = draw.scalar()
    return SimpleNamespace(config=config, peptide_db=PeptideDB(draw, draw.int(0, 3)))


def state(draw, ctx):
    """A state tuple, mostly consistent, with items swapped for anything."""
    n_ions, c_ions = draw.int(0, 3), draw.int(0, 3)
    items = [const.H2O_MASS, const.H_MASS, const.H2O_MASS - const.H_MASS, list(AA_MASSES), ctx,
             c_ions, n_ions + c_ions, n_ions, np.full(c_ions, const.H2O_MASS),
             np.full(c_ions, ord("y"), np.uint8), draw.int(0, 1),
             np.array([0.0, 15.994915]), np.zeros(n_ions), np.full(n_ions, ord("b"), np.uint8),
             const.PROTON_MASS, int(n_ions + c_ions == 2)]
    for _ in range(draw.pick([0, 1, 1, 2, 4])):
        i = draw.int(0, 15)
        items[i] = draw.pick([draw.scalar, draw.any_object, lambda: draw.int(-2, 5)])()
    for i in (8, 9, 11, 12, 13):
        items[i] = watched(draw, items[i])
    if draw.chance(6):
        items = items[:draw.int(0, 17)] + [draw.scalar() for _ in range(draw.int(0, 1))]
    return tuple(items)


def fragmentation(draw):
    ctx = context(draw)
    kind = draw.int(0, 3)
    if kind == 0:
        f, _ = common.call(Fragmentation, ctx)
    elif kind == 1:
        f, _ = common.call(unpickle, Fragmentation, draw.pick(CHECKSUMS), state(draw, ctx))
    elif kind == 2:
        f, _ = common.call(Fragmentation, ctx)
        if f is not None:
            common.call(f.__setstate_accel__, state(draw, ctx))
    else:
        f, _ = common.call(unpickle, draw.pick([Fragmentation, int, object]),
                           draw.pick(CHECKSUMS), draw.pick([None, (), state(draw, ctx)]))
    return f, ctx


def touch(draw, f):
    """Uses the object while it releases one of its arrays: its state must be whole."""
    kind = draw.int(0, 3)
    if kind == 0:
        reduced, _ = common.call(f.__reduce_accel__)
        if isinstance(reduced, tuple) and len(reduced) >= 2:
            for item in reduced[-1] if len(reduced) == 3 else reduced[1][2]:
                common.call(memoryview, item)
    elif kind == 1:
        common.call(f.fragment, b"PEPTIDE", np.zeros(9, np.uint8), 7, 1, 800.0)
    elif kind == 2:
        common.call(f.__setstate_accel__, state(draw, None))
    else:
        common.call(f.fragment_peptide_minimal, 0, True)


def TestOneInput(data):
    draw = common.Draw(data)
    common.on_release = lambda: None
    f, ctx = fragmentation(draw)
    if not isinstance(f, Fragmentation):
        return
    common.on_release = lambda: touch(draw, f)
    for _ in range(draw.int(1, 4)):
        method = draw.int(0, 6)
        if method == 0:
            seq = sequence(draw)
            length = len(seq) if isinstance(seq, bytes) else 3
            length = draw.scalar() if draw.chance(8) else \
                length + draw.pick([0, 0, 0, 0, -1, 1, 2, 2**31, -2**31, -length])
            mods = modifications(draw, len(seq) if isinstance(seq, bytes) else 3)
            include = draw.scalar() if draw.chance(8) else draw.int(0, 1)
            peptide_mass = draw.scalar() if draw.chance(8) else draw.pick(common.ODD_FLOATS)
            common.call(f.fragment, seq, mods, length, include, peptide_mass)
        elif method in (1, 2):
            function = f.fragment_peptide if method == 1 else f.fragment_peptide_minimal
            common.call(function, draw.pick([0, 1, 2, -1, 3, 2**63, None, 1.5]),
                        draw.scalar() if draw.chance(6) else draw.bool())
        elif method == 3:
            common.call(f.set_aminoacid_masses,
                        draw.array(dtype=np.float64 if draw.bool() else draw.dtype(),
                                   shape=(draw.pick([90, 90, 0, 89, 91, 200]),)))
        elif method == 4:
            common.call(f.__setstate_accel__, state(draw, ctx))
        elif method == 5:
            reduced, _ = common.call(f.__reduce_accel__)
            if isinstance(reduced, tuple) and len(reduced) >= 2:
                common.call(reduced[0], *reduced[1])
        else:
            common.call(f.fragment_peptide, *[draw.scalar() for _ in range(draw.int(0, 4))])


if __name__ == "__main__":
    common.main(TestOneInput)
