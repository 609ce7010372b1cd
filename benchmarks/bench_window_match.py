"""window_match against the same lookup written in vectorised NumPy.

1 million sorted reference masses, 100,000 search masses with 3 windows of +-0.02 each (one per
isotope offset), all three outputs. The NumPy version calls np.searchsorted; window_match finds
the same bounds with its own search (np.searchsorted is NumPy's and the masses are ascending).
Further rows: a batch of 8 calls in two threads against one, and the work after the search
alone, with the module's np.searchsorted replaced by one that returns the precomputed bounds
(so that window_match takes them from np, as with any replaced searchsorted).
"""

import gc
import sys
import time
import types
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from common import Result, best_times, main

import quorbel.accel.window_match as module
from quorbel.accel.window_match import result_dtype, window_match

WINDOW = 0.02
OFFSETS = np.array([0.0, 1.00335, 2.00671])


def expand_matches(bounds, ids):
    """The matches, unique search masses and counts from searchsorted bounds, in NumPy."""
    start, end = bounds[0], bounds[1]
    counts = np.maximum(end - start, 0)
    flat = counts.ravel()
    per_mass = counts.sum(axis=1)
    total = int(per_mass.sum())
    # Position of match k: the start of its window plus its offset within the window.
    first_match = np.cumsum(flat) - flat
    positions = np.repeat(start.ravel() - first_match, flat) + np.arange(total)
    results = np.empty(total, result_dtype)
    results["mass_index"] = np.repeat(np.arange(len(per_mass)), per_mass)
    results["id"] = positions if ids is None else ids[positions]
    unique = np.flatnonzero(per_mass)
    return results, unique, per_mass[unique]


def numpy_window_match(masses, ids, limits):
    return expand_matches(np.searchsorted(masses, limits), ids)


def make_inputs(n_masses, n_search, sorted_search, rng):
    masses = np.sort(rng.uniform(400.0, 6000.0, n_masses))
    ids = rng.permutation(n_masses).astype(np.intp)
    search = rng.uniform(400.0, 6000.0, n_search)
    if sorted_search:
        search.sort()
    centres = search[:, None] + OFFSETS
    limits = np.stack([centres - WINDOW, centres + WINDOW])
    return masses, ids, limits


def agree(ours, theirs):
    return all(np.array_equal(a, b) for a, b in zip(ours, theirs))


def python_blocks_per_call(masses, ids, limits):
    """Python memory blocks still allocated while one call's result is held."""
    before = sys.getallocatedblocks()
    result = window_match(masses, ids, limits, True, True, True)
    blocks = sys.getallocatedblocks() - before
    del result
    return blocks


def thread_batch_times(call, rounds, batch=8):
    """Best wall time of `batch` calls in one thread and split over two, taking turns."""
    def batch_time(pool, threads):
        def share():
            for _ in range(batch // threads):
                call()
        gc.collect()
        start = time.perf_counter()
        for future in [pool.submit(share) for _ in range(threads)]:
            future.result()
        return time.perf_counter() - start

    one = two = float("inf")
    with ThreadPoolExecutor(2) as pool:
        call()
        for _ in range(rounds):
            one = min(one, batch_time(pool, 1))
            two = min(two, batch_time(pool, 2))
    return one, two


def run(quick=False):
    n_masses, n_search = (10_000, 1_000) if quick else (1_000_000, 100_000)
    rounds = 5
    rng = np.random.default_rng(7)
    results = []
    size = f"{n_masses // 1000}k masses, {n_search // 1000}k x 3 windows"

    for order in ("random", "sorted"):
        masses, ids, limits = make_inputs(n_masses, n_search, order == "sorted", rng)
        ours = window_match(masses, ids, limits, True, True, True)
        theirs = numpy_window_match(masses, ids, limits)
        if not agree(ours, theirs):
            raise AssertionError("window_match and the NumPy version disagree")
        ours_time, numpy_time, search_time = best_times(
            lambda: window_match(masses, ids, limits, True, True, True),
            lambda: numpy_window_match(masses, ids, limits),
            lambda: np.searchsorted(masses, limits), repeat=rounds)
        results.append(Result(
            f"window_match {size}, {order} search masses",
            ours_time, "numpy searchsorted+repeat/cumsum", numpy_time, ">= 5x faster",
            {"matches": len(ours[0]),
             "numpy_searchsorted_alone_over_ours": round(search_time / ours_time, 2),
             "python_blocks_per_call": python_blocks_per_call(masses, ids, limits)}))

    # Two threads against one: everything but the result arrays' creation runs without the
    # interpreter lock, the search included.
    masses, ids, limits = make_inputs(n_masses, n_search, False, rng)
    one, two = thread_batch_times(lambda: window_match(masses, ids, limits, True, True, True),
                                  rounds)
    results.append(Result(f"window_match {size}, random search masses, 8 calls", two,
                          "the same calls in one thread", one, ">= 1.8x faster on 2 free cores"))

    # The work after the search: both sides start from the same bounds.
    bounds = np.searchsorted(masses, limits)
    numpy_module = module.np
    fake = types.SimpleNamespace(**{name: getattr(np, name) for name in dir(np)
                                    if not name.startswith("__")})
    fake.searchsorted = lambda a, v: bounds
    module.np = fake
    try:
        ours_time, numpy_time = best_times(
            lambda: window_match(masses, ids, limits, True, True, True),
            lambda: expand_matches(bounds, ids), repeat=rounds)
    finally:
        module.np = numpy_module
    results.append(Result(f"window_match {size}, after the search", ours_time,
                          "numpy repeat/cumsum", numpy_time, ">= 5x faster"))
    return results


def run_and_explain(quick=False):
    results = run(quick)
    for r in results:
        if r.extra:
            print(f"{r.benchmark}: {r.extra}")
    return results


if __name__ == "__main__":
    main(run_and_explain)
