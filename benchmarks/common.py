"""Shared helpers for the benchmarks: best-of-N timing and one table of results.

Every benchmark module in this folder defines ``run(quick=False)`` returning a list of
``Result`` rows (ours against the tool a user would otherwise pick, measured in the same run)
and can be run on its own: ``python benchmarks/bench_<name>.py [--quick]``.
"""

from __future__ import annotations

import argparse
import gc
import time
from dataclasses import asdict, dataclass, field


@dataclass
class Result:
    benchmark: str      # what is measured, e.g. "memberof_long 10M in 1M"
    ours: float         # seconds, best of the repeats
    anchor: str         # the tool compared with, e.g. "numpy.isin"
    theirs: float       # seconds, best of the repeats
    goal: str = ""      # e.g. ">= 10x faster"
    extra: dict = field(default_factory=dict)
    met: bool | None = None   # the verdict of a goal that is no speedup
    skipped: str = ""   # why the anchor was not measured (theirs is then NaN)

    @property
    def speedup(self) -> float:
        if self.skipped:
            return float("nan")
        return self.theirs / self.ours if self.ours > 0 else float("inf")

    def as_dict(self) -> dict:
        d = asdict(self)
        d["speedup"] = self.speedup
        return d


def best_time(fn, repeat: int = 5, setup=None) -> float:
    """Best wall time of `repeat` calls of fn() (setup() runs untimed before each call)."""
    best = float("inf")
    for _ in range(repeat):
        if setup is not None:
            setup()
        gc.collect()
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def best_times(*fns, repeat: int = 3, setups=()) -> list[float]:
    """Best wall time of each function, the functions taking turns in every round, so that a
    busy spell on the machine hits ours and the anchors alike. setups[k], when given and not
    None, runs untimed before each call of fns[k]."""
    setups = list(setups) + [None] * (len(fns) - len(setups))
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            best[k] = min(best[k], best_time(fn, 1, setup=setups[k]))
    return best


def print_table(results) -> None:
    rows = [("benchmark", "ours", "anchor", "theirs", "speedup", "goal")]
    for r in results:
        if r.skipped:
            rows.append((r.benchmark, f"{r.ours * 1e3:.3f} ms", r.anchor, "-", "-",
                         f"skipped: {r.skipped}"))
            continue
        goal = r.goal if r.met is None else f"{r.goal}: {'met' if r.met else 'MISSED'}"
        rows.append((r.benchmark, f"{r.ours * 1e3:.3f} ms", r.anchor, f"{r.theirs * 1e3:.3f} ms",
                     f"{r.speedup:.2f}x", goal))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        print("  ".join(cell.ljust(w) for cell, w in zip(row, widths)))


def main(run) -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="small sizes, for a smoke run")
    args = parser.parse_args()
    print_table(run(quick=args.quick))
