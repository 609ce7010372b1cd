"""Runs the fuzzing harnesses one after another, each for a bounded time, or replays the
committed seed corpus once.

    python fuzz/run.py                      # every harness, 60 seconds in all (what CI runs)
    python fuzz/run.py --seconds 600        # longer, by hand: 600 seconds in all
    python fuzz/run.py --per-harness 300 memberof permute_rows
    python fuzz/run.py --replay             # every input of fuzz/corpus once (what CI runs)
    python fuzz/run.py --merge              # fold build/fuzz/corpus into fuzz/corpus

Each harness starts from the committed seed corpus (fuzz/corpus/<name>: the inputs that reach
new coverage, reduced to the fewest and smallest) and from its own working corpus
(build/fuzz/corpus/<name>, kept between runs so that hand runs build on each other), and writes
what it finds to the working corpus only; a crashing input goes to build/fuzz/crash-<name>-*.
A harness that finds a crash makes the run fail with its output shown; reproduce one input
with `python fuzz/fuzz_<name>.py <file>`. `--merge` rebuilds each committed corpus from itself
and the working corpus: libFuzzer keeps the smallest inputs that together reach all of their
coverage. Extra libFuzzer options go after `--`, for example `-- -jobs=2 -workers=2`.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
HARNESSES = sorted(p.stem.removeprefix("fuzz_") for p in HERE.glob("fuzz_*.py"))
SEEDS = HERE / "corpus"
MAX_LEN = 2048  # bytes of one input: enough for every choice and array the decoders make


def run_harness(name, arguments):
    """Runs one harness with libFuzzer arguments; returns (exit status, output, seconds)."""
    command = [sys.executable, str(HERE / f"fuzz_{name}.py"), *arguments]
    start = time.monotonic()
    result = subprocess.run(command, capture_output=True, text=True, cwd=HERE,
                            env={**os.environ, "PYTHONWARNINGS": "ignore"})
    return result.returncode, result.stdout + result.stderr, time.monotonic() - start


def count(pattern, output):
    found = re.findall(pattern, output)
    return found[-1] if found else "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("harnesses", nargs="*", choices=HARNESSES + [[]], metavar="harness",
                        help=f"which to run (default: all of {', '.join(HARNESSES)})")
    parser.add_argument("--seconds", type=float, default=60,
                        help="fuzzing time shared by the harnesses (default 60)")
    parser.add_argument("--per-harness", type=float, help="fuzzing time of each harness")
    parser.add_argument("--out", type=pathlib.Path, default=HERE.parent / "build" / "fuzz",
                        help="working corpus and crash directory (default build/fuzz)")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--replay", action="store_true",
                      help="run every input of the committed corpus once, no fuzzing")
    mode.add_argument("--merge", action="store_true",
                      help="rebuild the committed corpus from itself and the working corpus")
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    args.out = args.out.resolve()  # the harnesses run in fuzz/
    names = args.harnesses or HARNESSES
    seconds = max(1, int(args.per_harness or args.seconds / len(names)))
    failed = []
    for name in names:
        seeds = SEEDS / name
        corpus = args.out / "corpus" / name
        crash = f"-artifact_prefix={args.out}/crash-{name}-"
        seeds.mkdir(parents=True, exist_ok=True)
        args.out.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory() as scratch:
            if args.replay:
                # libFuzzer writes to its first corpus directory: an empty one of its own.
                status, output, took = run_harness(name, [scratch, str(seeds), "-runs=0", crash,
                                                          "-rss_limit_mb=4096", *extra])
                inputs = sum(map(int, re.findall(r"INFO:\s+(\d+) files found", output)))
                print(f"{name:>16}: {inputs} inputs replayed in {took:.0f} s, "
                      f"exit status {status}", flush=True)
            elif args.merge:
                status, output, took = run_harness(name, ["-merge=1", scratch, str(seeds),
                                                          str(corpus), *extra])
                if status == 0:
                    shutil.rmtree(seeds, ignore_errors=True)
                    shutil.copytree(scratch, seeds)
                kept = list(seeds.iterdir())
                print(f"{name:>16}: {len(kept)} inputs, {sum(p.stat().st_size for p in kept):,} "
                      f"bytes kept in {took:.0f} s, exit status {status}", flush=True)
            else:
                corpus.mkdir(parents=True, exist_ok=True)
                status, output, took = run_harness(name, [
                    str(corpus), str(seeds), f"-max_total_time={seconds}", f"-max_len={MAX_LEN}",
                    crash, "-print_final_stats=1", "-rss_limit_mb=4096", *extra])
                runs = count(r"stat::number_of_executed_units:\s*(\d+)", output)
                rate = count(r"stat::average_exec_per_sec:\s*(\d+)", output)
                print(f"{name:>16}: {runs} executions in {took:.0f} s ({rate}/s), "
                      f"exit status {status}", flush=True)
        if status != 0:
            failed.append(name)
            print(output[-6000:], file=sys.stderr)
    if failed:
        sys.exit(f"fuzzing found failures in: {', '.join(failed)}")


if __name__ == "__main__":
    main()
