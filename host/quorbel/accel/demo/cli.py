"""``python -m quorbel.accel [demo]``: runs the miniature search and prints its summary."""

import argparse
import sys
from pathlib import Path

import numpy as np

from quorbel.accel.demo import engine
from quorbel.accel.demo.fasta import read_fasta
from quorbel.accel.demo.make_proteins import FASTA
from quorbel.accel.demo.pipeline import UnusableProteins, run

DEFAULT_SPECTRA = 1000
#: Below this identification rate the run reports a failure (exit status 1).
EXPECTED_RATE = 0.9

#: The accelerator that does the work of each stage.
STAGE_MODULES = {
    "digest": "(NumPy)",
    "de-duplicate": "span_dedup",
    "peptide masses": "(NumPy)",
    "sort by mass": "permute_rows",
    "distinct masses": "sorted_distinct",
    "simulate spectra": "(NumPy: the instrument's part)",
    "precursor match": "window_match",
    "fragment": "fragmentation",
    "score": "memberof",
}


class ProgressBar:
    """A text progress bar over the stages of a run: redrawn in place on a terminal, one line
    per stage elsewhere (a log file keeps no carriage returns)."""

    WIDTH = 30
    LABEL_WIDTH = 18

    def __init__(self, stream, stage_count=len(STAGE_MODULES)):
        self.stream = stream
        self.in_place = stream.isatty()
        self.stage_count = stage_count
        self.stage_number = 0
        self.name = ""
        self.total = self.steps = 1
        self.shown = None

    def stage(self, name, total=1):
        self.stage_number += 1
        self.name, self.total, self.steps = name, max(total, 1), 0
        self._draw()

    def advance(self, steps=1):
        self.steps += steps
        self._draw()

    def interrupt(self):
        """Ends the line of a bar left unfinished, so that a message can follow."""
        if self.in_place:
            self.stream.write("\n")

    def done(self):
        self.stage_number, self.name, self.steps = self.stage_count, "done", self.total
        self._draw()
        if self.in_place:
            self.stream.write("\n")
            self.stream.flush()

    def _draw(self):
        fraction = (self.stage_number - 1 + min(self.steps / self.total, 1)) / self.stage_count
        if self.name == "done":
            fraction = 1.0
        filled = int(fraction * self.WIDTH)
        bar = "#" * filled + "." * (self.WIDTH - filled)
        line = f"[{bar}] {fraction:4.0%} {self.name:<{self.LABEL_WIDTH}}"
        if self.in_place:
            if line == self.shown:
                return
            self.stream.write("\r" + line)
        elif self.steps == 0 or self.name == "done":
            self.stream.write(line.rstrip() + "\n")
        self.shown = line
        self.stream.flush()


def parser():
    p = argparse.ArgumentParser(
        prog="python -m quorbel.accel [demo]",
        description="A miniature peptide search on bundled data: digests proteins, simulates "
                    "tandem mass spectra of some of their peptides and identifies them again, "
                    "each hot loop run by a quorbel.accel module.",
        epilog="python -m quorbel.accel check runs the self-check of every module instead.")
    p.add_argument("--proteins", type=_positive, metavar="N",
                   help="use the first N proteins (default: all)")
    p.add_argument("--spectra", type=_positive, metavar="N", default=DEFAULT_SPECTRA,
                   help=f"number of spectra to simulate (default: {DEFAULT_SPECTRA})")
    p.add_argument("--seed", type=_natural, default=1,
                   help="seed of the spectrum simulation (default: 1)")
    p.add_argument("--fasta", type=Path, metavar="FILE",
                   help="read the proteins from FILE instead of the bundled set")
    p.add_argument("--plot", type=Path, metavar="FILE",
                   help="write a PNG of one annotated spectrum to FILE (needs matplotlib)")
    return p


def _at_least(minimum):
    def convert(text):
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, not {value}")
        return value
    convert.__name__ = "int"  # argparse says "invalid int value" for text that is no number
    return convert


_positive, _natural = _at_least(1), _at_least(0)


def summary(result, source, seed):
    """The summary table of a run, as text."""
    counts = result.candidates_per_spectrum
    spectra = len(result.spectra)
    correct = int(result.correct.sum())
    identified = int(result.identified.sum())
    matched = result.best_score[result.identified]
    rows = [
        ("proteins", f"{result.proteins:,}", source),
        ("peptides, digested", f"{result.digested:,}",
         f"tryptic, up to {engine.MISSED_CLEAVAGES} missed cleavage, "
         f"{engine.MIN_LENGTH}-{engine.MAX_LENGTH} residues"),
        ("peptides, distinct", f"{len(result.db):,}", "span_dedup"),
        ("distinct masses", f"{len(result.distinct):,}", "sorted_distinct"),
        ("spectra", f"{spectra:,}", f"simulated, seed {seed}"),
        ("candidates/spectrum", f"{counts.mean():.2f}",
         f"mean; median {np.median(counts):g}, max {counts.max(initial=0)} "
         f"(window_match, {engine.PRECURSOR_TOLERANCE_PPM:g} ppm, isotope -1/0/+1)"),
        ("matched ions", f"{matched.mean() if len(matched) else 0:.1f}",
         "mean per identified spectrum (memberof)"),
        ("identified", f"{identified:,}", f"at least {engine.MIN_MATCHED_IONS} ions matched"),
        ("identification rate", f"{correct / spectra:.1%}",
         f"{correct:,} of {spectra:,} spectra matched to their true peptide "
         "(I = L)"),
    ]
    lines = [f"quorbel.accel demo: a miniature peptide search    run {result.run_id} (tail_key)",
             ""]
    lines += [f"  {name:<21}{value:>9}   {note}" for name, value, note in rows]
    lines += ["", f"  {'stage':<21}{'time':>9}   module"]
    for stage, seconds in result.times.items():
        lines.append(f"  {stage:<21}{seconds * 1e3:>6.1f} ms   {STAGE_MODULES.get(stage, '')}")
    lines.append(f"  {'total':<21}{sum(result.times.values()) * 1e3:>6.1f} ms")
    return "\n".join(lines)


def main(argv=None):
    args = parser().parse_args(argv)
    if args.plot is not None:
        if not args.plot.parent.is_dir():
            parser().error(f"--plot: no directory {args.plot.parent}")
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser().error("--plot needs matplotlib: pip install matplotlib")
    fasta = args.fasta or FASTA
    try:
        proteins = read_fasta(fasta)
    except (OSError, ValueError) as exc:
        parser().error(str(exc))
    proteins = proteins[:args.proteins]
    source = str(args.fasta) if args.fasta else f"bundled {FASTA.name}"
    progress = ProgressBar(sys.stderr)
    try:
        result = run(proteins, args.spectra, args.seed, progress)
    except UnusableProteins as exc:
        progress.interrupt()
        parser().error(f"{fasta}: {exc}")
    print(summary(result, source, args.seed))
    if args.plot is not None:
        from quorbel.accel.demo.plot import plot_spectrum
        shown = plot_spectrum(result, args.plot)
        print(f"\nwrote {args.plot}: {shown}")
    rate = result.correct.mean()
    if rate < EXPECTED_RATE:
        print(f"\nFAILED: identification rate {rate:.1%} is below {EXPECTED_RATE:.0%}")
        return 1
    return 0
