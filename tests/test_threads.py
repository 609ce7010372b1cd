"""Kernels that run without the interpreter lock, called from several threads at once.

Every thread works on the same input arrays (which nobody writes) and must get exactly what a
call on its own gives. The inputs are large enough that the lock-free loops of several threads
overlap; a result that depends on another thread's call shows up as a difference.
"""

import threading

import numpy as np
import pytest

from quorbel.accel.fragmentation import Fragmentation
from quorbel.accel.memberof import memberof, memberof_double, memberof_long_in_ushort
from quorbel.accel.permute_rows import permute_rows
from quorbel.accel.sorted_distinct import sorted_distinct
from quorbel.accel.span_dedup import span_dedup
from quorbel.accel.window_match import window_match

from conftest import PEPTIDES, MODIFICATION_MASSES, Context, PeptideDB, make_config

THREADS = 4
ROUNDS = 3

rng = np.random.default_rng(11)
INTS = rng.integers(0, 400_000, 300_000)
INT_TESTS = rng.integers(0, 400_000, 100_000)
FLOATS = np.round(rng.normal(0, 100, 300_000), 1)
FLOAT_TESTS = np.round(rng.normal(0, 100, 50_000), 1)
USHORTS = rng.integers(0, 2**16, 50_000).astype(np.uint16)

MASSES = np.sort(rng.uniform(0, 1000, 200_000))
IDS = rng.permutation(len(MASSES))
CENTRES = rng.uniform(0, 1000, (2_000, 3))
LIMITS = np.stack([CENTRES - 0.2, CENTRES + 0.2])

SORTED = np.sort(rng.integers(0, 30_000, 300_000))
SCATTERED = rng.integers(0, 30_000, 300_000)
SCATTERED_ORDER = np.argsort(SCATTERED, kind="stable")
ROWS = rng.integers(0, 3, (100_000, 8), dtype=np.uint8)
ROWS = ROWS[np.lexsort(ROWS.T[::-1])]

SRC = rng.integers(65, 69, (3_000, 40), dtype=np.uint8)
SPAN_ROWS = rng.integers(0, len(SRC), 20_000)
SPAN_STARTS = rng.integers(0, 20, len(SPAN_ROWS))
SPAN_ENDS = SPAN_STARTS + rng.integers(0, 21, len(SPAN_ROWS))

CALLS = {
    "memberof long": lambda: memberof(INTS, INT_TESTS),
    "memberof double": lambda: memberof_double(FLOATS, FLOAT_TESTS),
    "memberof long in ushort": lambda: memberof_long_in_ushort(INTS, USHORTS),
    "window_match": lambda: window_match(MASSES, IDS, LIMITS, True, True, True),
    "window_match max_count": lambda: window_match(MASSES, None, LIMITS, True, True, True, 40),
    "sorted_distinct presorted": lambda: sorted_distinct(SORTED, True, True, True,
                                                         presorted=True),
    "sorted_distinct order": lambda: sorted_distinct(SCATTERED, True, True, True,
                                                     order=SCATTERED_ORDER),
    "sorted_distinct rows": lambda: sorted_distinct(ROWS, True, True, True, presorted=True),
    "span_dedup": lambda: span_dedup(SRC, SPAN_ROWS, SPAN_STARTS, SPAN_ENDS),
}

# Fragmentation keeps the lock, but the database methods it calls are Python code that lets
# other threads in between: one object shared by several threads still gives each its records.
FRAGMENTATION = Fragmentation(Context(make_config(nterm=("b", "a"), cterm=("y", "z"),
                                                  modifications=MODIFICATION_MASSES),
                                      PeptideDB(PEPTIDES)))
CALLS["Fragmentation shared object"] = lambda: [
    getattr(FRAGMENTATION, method)(index, index % 2)
    for _ in range(50) for index in range(len(PEPTIDES))
    for method in ("fragment_peptide", "fragment_peptide_minimal")]


def in_threads(work):
    """Runs work(thread_number) in THREADS threads released together; returns their results."""
    start = threading.Barrier(THREADS)
    results, errors = [None] * THREADS, []

    def body(number):
        try:
            start.wait()
            results[number] = work(number)
        except BaseException as error:     # reported by the test, not lost in the thread
            errors.append(error)

    threads = [threading.Thread(target=body, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def as_list(result):
    return list(result) if isinstance(result, (tuple, list)) else [result]


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_concurrent_calls_give_the_serial_result(call):
    expected = as_list(call())
    inputs = [a.copy() for a in (INTS, MASSES, LIMITS, SORTED, SCATTERED_ORDER, SRC, SPAN_ENDS)]
    for results in in_threads(lambda _: [call() for _ in range(ROUNDS)]):
        for result in results:
            got = as_list(result)
            assert len(got) == len(expected)
            for g, e in zip(got, expected):
                assert g.dtype == e.dtype
                np.testing.assert_array_equal(g, e)
    # Nobody wrote into the shared inputs.
    for before, now in zip(inputs, (INTS, MASSES, LIMITS, SORTED, SCATTERED_ORDER, SRC,
                                    SPAN_ENDS)):
        np.testing.assert_array_equal(before, now)


@pytest.mark.parametrize("shape, dtype", [((200_000,), np.int64), ((50_000, 7), np.uint8),
                                          ((30_000, 3), np.float64)])
def test_permute_rows_on_separate_arrays(shape, dtype):
    base = rng.integers(0, 250, shape).astype(dtype)
    permutation = rng.permutation(shape[0])
    expected = base[permutation]

    def work(_):
        out = []
        for _ in range(ROUNDS):
            array, indices = base.copy(), permutation.copy()
            permute_rows(array, indices)
            out.append((array, indices))
        return out

    for results in in_threads(work):
        for array, indices in results:
            np.testing.assert_array_equal(array, expected)
            np.testing.assert_array_equal(indices, np.arange(shape[0]))
