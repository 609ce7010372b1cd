"""Runs the fuzzing harnesses one after another, each for a bounded time.

    python fuzz/run.py                      # every harness, 60 seconds in all (what CI runs)
    python fuzz/run.py --seconds 600        # longer, by hand: 600 seconds in all
    python fuzz/run.py --per-harness 300 memberof permute_rows

Each harness fuzzes from its corpus directory (build/fuzz/corpus/<name>, kept between runs so
that hand runs build on each other) and writes a crashing input to build/fuzz/crash-<name>-*.
A harness that finds a crash makes the run fail with its output shown; reproduce one input
with `python fuzz/fuzz_<name>.py <file>`. Extra libFuzzer options go after `--`, for example
`-- -jobs=2 -workers=2`.
"""

import argparse
import os
import pathlib
import re
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
HARNESSES = sorted(p.stem.removeprefix("fuzz_") for p in HERE.glob("fuzz_*.py"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("harnesses", nargs="*", choices=HARNESSES + [[]], metavar="harness",
                        help=f"which to run (default: all of {', '.join(HARNESSES)})")
    parser.add_argument("--seconds", type=float, default=60,
                        help="fuzzing time shared by the harnesses (default 60)")
    parser.add_argument("--per-harness", type=float, help="fuzzing time of each harness")
    parser.add_argument("--out", type=pathlib.Path, default=HERE.parent / "build" / "fuzz",
                        help="corpus and crash directory (default build/fuzz)")
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    names = args.harnesses or HARNESSES
    seconds = max(1, int(args.per_harness or args.seconds / len(names)))
    failed = []
    for name in names:
        corpus = args.out / "corpus" / name
        corpus.mkdir(parents=True, exist_ok=True)
        command = [sys.executable, str(HERE / f"fuzz_{name}.py"), str(corpus),
                   f"-max_total_time={seconds}", f"-artifact_prefix={args.out}/crash-{name}-",
                   "-print_final_stats=1", "-rss_limit_mb=4096", *extra]
        start = time.monotonic()
        result = subprocess.run(command, capture_output=True, text=True, cwd=HERE,
                                env={**os.environ, "PYTHONWARNINGS": "ignore"})
        output = result.stdout + result.stderr
        runs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", output)
        rate = re.findall(r"stat::average_exec_per_sec:\s*(\d+)", output)
        print(f"{name:>16}: {runs[-1] if runs else '?'} executions in "
              f"{time.monotonic() - start:.0f} s ({rate[-1] if rate else '?'}/s), "
              f"exit status {result.returncode}", flush=True)
        if result.returncode != 0:
            failed.append(name)
            print(output[-6000:], file=sys.stderr)
    if failed:
        sys.exit(f"fuzzing found failures in: {', '.join(failed)}")


if __name__ == "__main__":
    main()
