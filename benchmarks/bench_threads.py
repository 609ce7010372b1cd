"""Two threads against one: the same batch of calls, split over two threads or run in one.

memberof, sorted_distinct and window_match run their loops without the interpreter lock, so on
a machine with two free cores two threads should finish a batch in clearly less wall time than
one thread (ideally half). The speedup column is one thread's time over two threads'. On a
shared machine other processes take cores away: the numbers are only as good as the quiet.
"""

import gc
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from common import Result, main

from quorbel.accel.memberof import memberof_long
from quorbel.accel.sorted_distinct import sorted_distinct
from quorbel.accel.window_match import window_match

BATCH = 8   # calls per batch, split evenly over the threads


def batch_time(pool, threads, call, repeat):
    """Best wall time of BATCH calls spread over `threads` threads of the pool."""
    def share():
        for _ in range(BATCH // threads):
            call()

    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        start = time.perf_counter()
        for future in [pool.submit(share) for _ in range(threads)]:
            future.result()
        best = min(best, time.perf_counter() - start)
    return best


def case(pool, name, call, repeat):
    call()  # warm-up: page faults and first-call set-up
    one = two = float("inf")
    for _ in range(repeat):  # one and two threads take turns, so load spells hit both
        one = min(one, batch_time(pool, 1, call, 1))
        two = min(two, batch_time(pool, 2, call, 1))
    return Result(f"{name}, {BATCH} calls", two, "the same calls in one thread", one,
                  ">= 1.5x faster on 2 free cores")


def run(quick=False):
    rng = np.random.default_rng(5)
    scale = 20 if quick else 1
    repeat = 3 if quick else 5

    elements = rng.integers(0, 2**40, 2_000_000 // scale)
    tests = np.where(rng.random(500_000 // scale) < 0.5, rng.choice(elements, 500_000 // scale),
                     rng.integers(0, 2**40, 500_000 // scale))

    # Few distinct values: sorted_distinct's closing gather (array[indices]) runs under the
    # lock, and with one distinct value in 100 it is small beside the two lock-free scans.
    values = np.sort(rng.integers(0, 50_000 // scale, 5_000_000 // scale))
    order_source = rng.integers(0, 20_000 // scale, 2_000_000 // scale)
    order = np.argsort(order_source, kind="stable")

    masses = np.sort(rng.uniform(0, 5000, 2_000_000 // scale))
    centres = rng.uniform(0, 5000, (50_000 // scale, 4))
    limits = np.stack([centres - 0.05, centres + 0.05])

    with ThreadPoolExecutor(2) as pool:
        return [
            case(pool, f"memberof_long {len(elements):,} in {len(tests):,}",
                 lambda: memberof_long(elements, tests), repeat),
            case(pool, f"sorted_distinct {len(values):,} presorted, all outputs",
                 lambda: sorted_distinct(values, True, True, True, presorted=True), repeat),
            case(pool, f"sorted_distinct {len(order_source):,} by order, all outputs",
                 lambda: sorted_distinct(order_source, True, True, True, order=order), repeat),
            case(pool, f"window_match {len(masses):,} masses, {centres.size:,} windows",
                 lambda: window_match(masses, None, limits, True, True, True), repeat),
        ]


if __name__ == "__main__":
    main(run)
