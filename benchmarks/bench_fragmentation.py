"""Fragmentation of 100,000 random peptides (7 to 30 residues, b and y ions), through
`fragment` and through `fragment_peptide` with an in-memory database, against two vectorised
NumPy implementations per peptide: one that builds the same records, and the shortest one a user
would write for the masses alone (residue masses by fancy indexing, the b and y series by two
np.cumsum into one float64 array). The cost of one call is also set against a Python-level
np.empty(n, dtype=quorbel.dtypes.fragments), the allocation that `fragment` makes, and
`fragment_peptide` against `fragment`.

Besides the table it prints peptides per second and where the time of one call goes, from
timing variants: the same calls on an object without ion types that asks for the precursor
(call, argument binding, checks and result creation, but one row), the database fetches alone
(the lookups in Python), and
NumPy's own np.empty for comparison.
"""

from types import SimpleNamespace

import numpy as np

from common import Result, best_time, print_table

from quorbel import const, dtypes, mass
from quorbel.accel.fragmentation import Fragmentation

RESIDUES = np.frombuffer(b"ACDEFGHIKLMNPQRSTVWY", np.uint8)
MODIFICATIONS = (15.994915, 57.021464)


class MemoryDB:
    """The peptide database as the engine presents it, held in Python lists."""

    def __init__(self, sequences, modifications, masses):
        self.sequences = sequences
        self.masses = masses
        self.peptides = [{"modifications": m} for m in modifications]

    def unmod_pep_sequence(self, index):
        return self.sequences[index]

    def peptide_mass(self, index):
        return self.masses[index]


def make_peptides(n, seed=7):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(7, 31, n)
    sequences, modifications = [], []
    for length in lengths:
        sequences.append(rng.choice(RESIDUES, length).tobytes())
        m = np.zeros(length + 2, np.uint8)
        m[2:][rng.random(length) < 0.1] = 1
        modifications.append(m)
    masses = [float(x) for x in rng.uniform(700.0, 3500.0, n)]
    return sequences, modifications, masses


def make_context(db, nterm=("b",), cterm=("y",)):
    config = SimpleNamespace(
        modification=SimpleNamespace(modifications=[SimpleNamespace(mass=m)
                                                    for m in MODIFICATIONS]),
        fragmentation=SimpleNamespace(nterm_ions=list(nterm), cterm_ions=list(cterm),
                                      add_precursor=False))
    return SimpleNamespace(config=config, peptide_db=db)


def numpy_fragment(sequence, modifications, length, aa, table, b_offset, y_offset):
    """The b/y records of one peptide with NumPy's vectorised operations."""
    r = aa[np.frombuffer(sequence, np.uint8, length)] + table[modifications[2:length + 2]]
    r[0] += table[modifications[0]]
    r[-1] += table[modifications[1]]
    out = np.zeros(2 * (length - 1), dtypes.fragments)
    out["mz"][0::2] = b_offset + np.cumsum(r[:-1])
    out["mz"][1::2] = y_offset + np.cumsum(r[:0:-1])
    out["charge"] = 1
    out["LN"] = 1
    out["pep_id"] = 1
    out["ion_type"][0::2] = b"b"
    out["ion_type"][1::2] = b"y"
    out["term"][0::2] = b"n"
    out["term"][1::2] = b"c"
    sizes = np.arange(1, length)
    out["idx"] = np.repeat(sizes, 2)
    out["ranges"][1::2, 0, 0] = length - sizes
    out["ranges"][0::2, 0, 1] = sizes
    out["ranges"][1::2, 0, 1] = length
    return out


def numpy_masses(sequence, modifications, length, aa, table, b_offset, y_offset):
    """The b and y masses of one peptide, b and y series one after the other."""
    r = aa[np.frombuffer(sequence, np.uint8, length)] + table[modifications[2:length + 2]]
    r[0] += table[modifications[0]]
    r[-1] += table[modifications[1]]
    n = length - 1
    out = np.empty(2 * n)
    np.cumsum(r[:-1], out=out[:n])
    np.cumsum(r[:0:-1], out=out[n:])
    out[:n] += b_offset
    out[n:] += y_offset
    return out


def run(quick=False):
    n = 2_000 if quick else 100_000
    sequences, modifications, masses = make_peptides(n)
    db = MemoryDB(sequences, modifications, masses)
    f = Fragmentation(make_context(db))
    lengths = [len(s) for s in sequences]
    proton = const.PROTON_MASS
    aa = mass.aa_masses.copy()
    table = np.array((0.0,) + MODIFICATIONS)
    b_offset = const.H2O_MASS + mass.ion_mass("b") + proton
    y_offset = const.H2O_MASS + mass.ion_mass("y") + proton

    # Agreement check on a few peptides: the same records, up to float64 summation order.
    for i in range(5):
        ours = f.fragment(sequences[i], modifications[i], lengths[i], 0, 0.0)
        theirs = numpy_fragment(sequences[i], modifications[i], lengths[i], aa, table,
                                b_offset, y_offset)
        assert np.allclose(ours["mz"], theirs["mz"], rtol=0, atol=1e-9)
        assert (ours[["term", "ion_type", "idx", "ranges"]] ==
                theirs[["term", "ion_type", "idx", "ranges"]]).all()
        assert (ours == f.fragment_peptide(i)).all()
        masses = numpy_masses(sequences[i], modifications[i], lengths[i], aa, table, b_offset,
                              y_offset)
        assert np.allclose(np.sort(ours["mz"]), np.sort(masses), rtol=0, atol=1e-9)

    fragment = f.fragment
    fragment_peptide = f.fragment_peptide
    work = list(zip(sequences, modifications, lengths))

    def ours_fragment():
        for sequence, m, length in work:
            fragment(sequence, m, length, 0, 0.0)

    def ours_fragment_peptide():
        for i in range(n):
            fragment_peptide(i)

    def theirs_numpy():
        for sequence, m, length in work:
            numpy_fragment(sequence, m, length, aa, table, b_offset, y_offset)

    def theirs_numpy_masses():
        for sequence, m, length in work:
            numpy_masses(sequence, m, length, aa, table, b_offset, y_offset)

    def theirs_numpy_with_db():
        for i in range(n):
            sequence = db.unmod_pep_sequence(i)
            m = db.peptides[i]["modifications"]
            numpy_fragment(sequence, m, len(sequence), aa, table, b_offset, y_offset)

    # Timing variants for the breakdown of one call.
    fragment_no_rows = Fragmentation(make_context(db, nterm=(), cterm=())).fragment
    empty = np.empty
    record = dtypes.fragments

    def ours_without_rows():
        for sequence, m, length in work:
            fragment_no_rows(sequence, m, length, 1, 0.0)

    def numpy_allocation_only():
        for length in lengths:
            empty(2 * (length - 1), dtype=record)

    def database_only():
        for i in range(n):
            sequence = db.unmod_pep_sequence(i)
            db.peptide_mass(i) + proton
            len(sequence)
            db.peptides[i]["modifications"]

    # Interleaved rounds, best of each: on a shared machine a change of load then affects
    # every variant alike instead of whichever happened to run at that moment.
    variants = {"fragment": ours_fragment, "fragment_peptide": ours_fragment_peptide,
                "numpy": theirs_numpy, "numpy_masses": theirs_numpy_masses,
                "numpy_db": theirs_numpy_with_db,
                "no_rows": ours_without_rows, "allocation": numpy_allocation_only,
                "database": database_only}
    # The per-call variants take a fraction of a second: more rounds of them, so that the best
    # is less likely to have met a busy spell.
    slow = {"numpy", "numpy_masses", "numpy_db"}
    best = dict.fromkeys(variants, float("inf"))
    for round_ in range(7):
        for name, fn in variants.items():
            if round_ < 3 or name not in slow:
                best[name] = min(best[name], best_time(fn, 1))
    t_fragment, t_fragment_peptide = best["fragment"], best["fragment_peptide"]
    t_numpy, t_numpy_db = best["numpy"], best["numpy_db"]
    t_numpy_masses = best["numpy_masses"]
    t_no_rows, t_alloc, t_db = best["no_rows"], best["allocation"], best["database"]

    breakdown = [
        ("fragment", t_fragment),
        ("  call, binding, checks, result (precursor only)", t_no_rows),
        ("  residue masses and the other rows (kernel)", t_fragment - t_no_rows),
        ("fragment_peptide", t_fragment_peptide),
        ("  database fetches (Python)", t_db),
        ("  the rest, as fragment", t_fragment_peptide - t_db),
        ("for comparison: np.empty(n, dtype) from Python", t_alloc),
    ]
    return [
        Result(f"fragment x{n}", t_fragment, "numpy per peptide", t_numpy, ">= 10x faster",
               extra={"peptides_per_second": n / t_fragment,
                      "per_call": [(part, t / n) for part, t in breakdown]}),
        Result(f"fragment x{n}", t_fragment, "numpy masses per peptide (2 cumsum)",
               t_numpy_masses, ">= 10x faster"),
        Result(f"fragment x{n}", t_fragment, "np.empty(n, dtype=dtypes.fragments)", t_alloc,
               "<= 0.8x its time"),
        Result(f"fragment_peptide x{n}", t_fragment_peptide, "numpy per peptide + db",
               t_numpy_db, ">= 10x faster",
               extra={"peptides_per_second": n / t_fragment_peptide}),
        Result(f"fragment_peptide x{n}", t_fragment_peptide, "fragment", t_fragment,
               "<= 1.3x its time"),
    ]


def main():
    import argparse

    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    results = run(quick=parser.parse_args().quick)
    print_table(results)
    print()
    for r in results:
        if "peptides_per_second" in r.extra:
            print(f"{r.benchmark}: {r.extra['peptides_per_second']:,.0f} peptides/s")
    print("\ntime per call:")
    for part, seconds in results[0].extra["per_call"]:
        print(f"  {part:48s} {seconds * 1e6:7.2f} us")


if __name__ == "__main__":
    main()
