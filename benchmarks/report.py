"""Runs every benchmark of this folder and reports ours against the anchors in one table.

    python benchmarks/report.py [--quick] [--json FILE] [--plot FILE] [NAME ...]

Each ``bench_<name>.py`` beside this file is imported and its ``run(quick)`` called, in name
order (NAME limits the run to ``bench_<NAME>.py``). The table gives, per row, both times, the
speedup (anchor time / our time) and the row's goal; ``--json`` writes the raw figures with the
machine they were measured on, ``--plot`` a bar chart of the speedups (needs matplotlib).

A benchmark module that fails to import or to run is reported and the others still run; the
exit status is 0 only if every module ran.
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import json
import math
import os
import platform
import re
import sys
import time
import traceback
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:  # the benchmark modules import `common` from this folder
    sys.path.insert(0, str(HERE))

from common import Result  # noqa: E402


def discover(folder: Path, names=()) -> list[Path]:
    paths = sorted(folder.glob("bench_*.py"))
    if names:
        wanted = {f"bench_{name}.py" for name in names}
        paths = [p for p in paths if p.name in wanted]
    return paths


def run_module(path: Path, quick: bool):
    """(rows, error, seconds) of one benchmark module; error is the traceback that stopped it."""
    if str(path.parent) not in sys.path:
        sys.path.insert(0, str(path.parent))
    started = time.perf_counter()
    try:
        module = importlib.import_module(path.stem)
        # The benchmarks collect garbage before every timed call; leave what is loaded by now
        # (NumPy, pandas, ...) out of those collections, which would otherwise take most of a
        # quick run.
        gc.collect()
        gc.freeze()
        rows = list(module.run(quick=quick))
        for row in rows:
            if not isinstance(row, Result):
                raise TypeError(f"run() gave {type(row).__name__}, not a Result row")
        return rows, None, time.perf_counter() - started
    except Exception:
        return [], traceback.format_exc(), time.perf_counter() - started


def goal_speedup(goal: str) -> float | None:
    """The least speedup a goal asks for, when it names one.

    ">= 10x faster" and "within 1.5x (>= 0.67x)" ask for a speedup of at least 10 and 0.67;
    "<= 1.3x its time" allows 1.3 times the anchor's time, a speedup of at least 1 / 1.3.
    Goals in words ("comparable") have no number.
    """
    if m := re.search(r">=\s*([0-9.]+)\s*x", goal):
        return float(m.group(1))
    if m := re.search(r"<=\s*([0-9.]+)\s*x", goal):
        return 1.0 / float(m.group(1))
    return None


def row_record(module: str, row: Result) -> dict:
    speedup = row.speedup
    return {"module": module, "benchmark": row.benchmark, "ours": row.ours,
            "anchor": row.anchor, "theirs": None if row.skipped else row.theirs,
            "speedup": speedup if math.isfinite(speedup) else None,
            "goal": row.goal,
            "goal_speedup": None if row.met is not None else goal_speedup(row.goal),
            "met": row.met, "skipped": row.skipped or None, "extra": row.extra}


def verdict(record: dict) -> str:
    """"met" or "MISSED" for a row with a goal that says how to judge it, "skipped" for a row
    whose anchor was not measured, else ""."""
    if record.get("skipped"):
        return "skipped"
    if record.get("met") is not None:
        return "met" if record["met"] else "MISSED"
    goal, speedup = record["goal_speedup"], record["speedup"]
    if goal is None:
        return ""
    if speedup is None:  # our time rounded to 0: faster than the clock can tell
        return "met"
    return "met" if speedup >= goal else "MISSED"


def format_seconds(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.3f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    return f"{seconds * 1e6:.1f} us"


def print_report(records: list[dict], failures: dict[str, str], out=sys.stdout) -> None:
    header = ("benchmark", "ours", "anchor", "theirs", "speedup", "goal", "")
    rows = [header]
    for r in records:
        if r.get("skipped"):
            rows.append((r["benchmark"], format_seconds(r["ours"]), r["anchor"], "-", "-",
                         r["goal"], verdict(r)))
            continue
        speedup = "inf" if r["speedup"] is None else f"{r['speedup']:.2f}x"
        rows.append((r["benchmark"], format_seconds(r["ours"]), r["anchor"],
                     format_seconds(r["theirs"]), speedup, r["goal"], verdict(r)))
    widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
    right = {1, 3, 4}  # times and ratios line up on their units
    for row in rows:
        cells = [cell.rjust(w) if i in right and row is not header else cell.ljust(w)
                 for i, (cell, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip(), file=out)
    notes = [r for r in records if r["extra"] or r.get("skipped")]
    if notes:
        print(file=out)
        for r in notes:
            skipped = f"skipped: {r['skipped']}; " if r.get("skipped") else ""
            extra = {k: v for k, v in r["extra"].items() if k != SCALING}
            print(f"{r['benchmark']} ({r['anchor']}): {skipped}{_compact(extra)}",
                  file=out)
    for r in records:
        if SCALING in r["extra"]:
            print_scaling(r["extra"][SCALING], out)
    for module, error in failures.items():
        print(f"\nFAILED {module}:\n{error.rstrip()}", file=out)


#: The extra figure of a row that holds tables of how a cost grows with a size: {"by NAME":
#: {"fixed": what stays fixed, "rows": {size: {"total": s, "per spectrum": s, "stages":
#: {stage: s}, ...}}}}.
SCALING = "scaling"
#: The stages the scaling tables show, in order.
SCALING_STAGES = ("simulate spectra", "prepare peaks", "precursor match", "fragment", "score")


def print_scaling(tables: dict, out=sys.stdout) -> None:
    """The scaling tables: per size, the total time, the time of each stage and the search
    stages' time per spectrum."""
    for by, table in tables.items():
        name = by.removeprefix("by ")
        print(f"\nhow the cost grows {by} ({table['fixed']}; seconds, one thread):", file=out)
        header = (name, "total", *SCALING_STAGES, "us/spectrum", "peak MiB")
        rows = [header]
        for size, entry in table["rows"].items():
            stages = entry["stages"]
            rows.append((f"{int(size):,}", f"{entry['total']:.2f}",
                         *(f"{stages.get(stage, 0.0):.2f}" for stage in SCALING_STAGES),
                         f"{entry['per spectrum'] * 1e6:.1f}", f"{entry['peak MiB']:,}"))
        widths = [max(len(row[i]) for row in rows) for i in range(len(header))]
        for row in rows:
            print("  " + "  ".join(cell.rjust(w) for cell, w in zip(row, widths)), file=out)


def plot_scaling(records: list[dict], path) -> bool:
    """Log-log lines of the total time and of each stage's against the size, one panel per
    table of every row that has them; False when no row has any."""
    tables = [t for r in records for t in r["extra"].get(SCALING, {}).items()]
    if not tables:
        return False
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(tables), figsize=(6 * len(tables), 4.5), squeeze=False)
    for ax, (by, table) in zip(axes[0], tables):
        sizes = [int(size) for size in table["rows"]]
        entries = list(table["rows"].values())
        ax.plot(sizes, [e["total"] for e in entries], "k-o", label="total")
        for stage in SCALING_STAGES:
            times = [e["stages"].get(stage, 0.0) for e in entries]
            if any(times):
                ax.plot(sizes, times, "-o", markersize=3, label=stage)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel(by.removeprefix("by "))
        ax.set_ylabel("seconds (one thread)")
        ax.set_title(f"cost {by}, {table['fixed']}", fontsize=9)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def _compact(value) -> str:
    """A row's extra figures on one line, floats to four significant digits."""
    if isinstance(value, float):
        return f"{value:.4g}"
    if isinstance(value, dict):
        return "{" + ", ".join(f"{k}: {_compact(v)}" for k, v in value.items()) + "}"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_compact(v) for v in value) + "]"
    return repr(value) if isinstance(value, str) else str(value)


def machine() -> dict:
    import numpy

    info = {
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "python": platform.python_version(),
        "numpy": numpy.__version__,
        "platform": platform.platform(),
        "cpu_count": os.cpu_count(),
        "cpus_usable": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "cpu_model": None,
        "load_average": list(os.getloadavg()),
    }
    try:
        import pandas
        info["pandas"] = pandas.__version__
    except ImportError:
        pass
    try:
        with open("/proc/cpuinfo") as f:
            info["cpu_model"] = next((line.split(":", 1)[1].strip() for line in f
                                      if line.startswith("model name")), None)
    except OSError:
        pass
    return info


def plot_speedups(records: list[dict], path, title: str = "") -> None:
    """Horizontal bars of the speedups on a log scale, a line at 1x and the numeric goals."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    shown = [r for r in records if r["speedup"] is not None]
    labels = [f"{r['benchmark']}\nvs {r['anchor']}" for r in shown]
    speedups = [r["speedup"] for r in shown]
    colours = {"met": "tab:green", "MISSED": "tab:red", "": "tab:gray"}
    fig, ax = plt.subplots(figsize=(10, 0.55 * len(shown) + 1.5))
    y = list(range(len(shown)))[::-1]  # first row on top
    ax.barh(y, speedups, color=[colours[verdict(r)] for r in shown], height=0.6)
    goals = [(yi, r["goal_speedup"]) for yi, r in zip(y, shown) if r["goal_speedup"]]
    if goals:
        ax.scatter([g for _, g in goals], [yi for yi, _ in goals], marker="|", s=400,
                   linewidths=2.5, color="black", zorder=3, label="goal")
    for name, colour in (("goal met", "tab:green"), ("goal missed", "tab:red"),
                         ("no numeric goal", "tab:gray")):
        ax.barh([], [], color=colour, label=name)
    ax.legend(loc="lower right", fontsize=8)
    ax.axvline(1.0, color="black", linewidth=1, linestyle="--")
    ax.set_xscale("log")
    ax.set_yticks(y, labels, fontsize=7)
    ax.set_xlabel("speedup (anchor time / our time), log scale; dashed line: as fast")
    if title:
        ax.set_title(title, fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", metavar="NAME",
                        help="run only bench_NAME.py (default: every bench_*.py)")
    parser.add_argument("--quick", action="store_true", help="tiny sizes, for a smoke run")
    parser.add_argument("--json", metavar="FILE", help="write the raw figures as JSON")
    parser.add_argument("--plot", metavar="FILE",
                        help="write a bar chart of the speedups (PNG), and beside it, as "
                             "FILE-scaling.png, the charts of how costs grow")
    parser.add_argument("--dir", type=Path, default=HERE, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.plot:  # find out before the benchmarks run, not after
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib: pip install matplotlib (or '.[bench]')")

    paths = discover(args.dir, args.names)
    unknown = sorted(set(args.names) - {p.stem.removeprefix("bench_") for p in paths})
    if unknown:
        parser.error(f"no benchmark module bench_NAME.py for NAME {', '.join(unknown)}")
    if not paths:
        parser.error(f"no benchmark modules bench_*.py in {args.dir}")
    info = machine()
    started = time.perf_counter()
    records: list[dict] = []
    failures: dict[str, str] = {}
    seconds: dict[str, float] = {}
    for path in paths:
        print(f"running {path.name} ...", end=" ", file=sys.stderr, flush=True)
        rows, error, seconds[path.stem] = run_module(path, args.quick)
        print("failed" if error else f"{seconds[path.stem]:.1f} s", file=sys.stderr, flush=True)
        records += [row_record(path.stem, row) for row in rows]
        if error is not None:
            failures[path.stem] = error
    info["load_average_after"] = list(os.getloadavg())
    info["seconds"] = round(time.perf_counter() - started, 2)

    print_report(records, failures)
    ran = [p.stem for p in paths if p.stem not in failures]
    print(f"\n{len(ran)} of {len(paths)} benchmark modules ran"
          f"{'' if not failures else '; failed: ' + ', '.join(failures)}"
          f" ({'quick' if args.quick else 'full'} sizes, {info['seconds']} s,"
          f" load {info['load_average'][0]:.2f} -> {info['load_average_after'][0]:.2f}"
          f" on {info['cpu_count']} CPUs)")
    if args.quick:
        print("quick sizes are for a smoke run: the goals are set for the full sizes")

    if args.json:
        report = {"quick": args.quick, "machine": info, "modules_ran": ran,
                  "failures": failures,
                  "module_seconds": {k: round(v, 3) for k, v in seconds.items()},
                  "rows": records}
        Path(args.json).write_text(json.dumps(report, indent=2, default=str) + "\n")
    if args.plot:
        plot_speedups(records, args.plot,
                      f"quorbel.accel, {'quick' if args.quick else 'full'} sizes, "
                      f"{info['date']}, {info['cpu_count']} CPUs")
        scaling = Path(args.plot).with_name(Path(args.plot).stem + "-scaling.png")
        if plot_scaling(records, scaling):
            print(f"wrote {args.plot} and {scaling}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
