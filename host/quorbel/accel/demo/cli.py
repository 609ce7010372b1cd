"""``python -m quorbel.accel [demo]``: runs the peptide search and prints its summary."""

import argparse
import importlib.util
import sys
import time
from pathlib import Path

import numpy as np

from quorbel.accel.demo import engine, fdr, pipeline
from quorbel.accel.demo.inputs import InputError, read_fasta, read_spectra
from quorbel.accel.demo.make_proteins import FASTA
from quorbel.accel.demo.pipeline import STAGE_MODULES, UnusableProteins

DEFAULT_SPECTRA = 2000
#: A simulated run whose best matches name the true peptide of fewer than this share of the
#: spectra made from database peptides reports a failure (exit status 1): the simulation puts
#: the share near 90%, so a lower one means that something is broken.
EXPECTED_FOUND = 0.5
SPECTRUM_FILE_HELP = "an MGF or mzML file of tandem mass spectra"


class Progress:
    """The progress of a run's stages on a stream: a tqdm bar redrawn in place on a terminal,
    one line per stage elsewhere (a log file keeps no carriage returns)."""

    def __init__(self, stream, stage_names):
        self.stream = stream
        self.count = len(stage_names)
        self.number = 0
        self.total = self.steps = 1
        self.started = time.perf_counter()
        self.bar = None
        if stream.isatty():
            try:
                from tqdm import tqdm
            except ImportError:  # without tqdm, lines as elsewhere
                return
            self.bar = tqdm(total=self.count, file=stream, leave=True, mininterval=0.1,
                            bar_format="{desc:<18} {percentage:3.0f}%|{bar}| {elapsed}")

    def stage(self, name, total=1):
        self.number += 1
        self.total, self.steps = max(total, 1), 0
        if self.bar is not None:
            self.bar.set_description_str(name, refresh=False)
            self._move(self.number - 1)
            self.bar.refresh()  # a new stage shows at once; steps within one are rate-limited
        else:
            self.stream.write(f"[{self.number}/{self.count}] {name}\n")
            self.stream.flush()

    def advance(self, steps=1):
        self.steps += steps
        if self.bar is not None:
            self._move(self.number - 1 + min(self.steps / self.total, 1.0))

    def interrupt(self):
        """Ends the bar left unfinished, so that a message can follow."""
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def done(self):
        seconds = time.perf_counter() - self.started
        if self.bar is not None:
            self.bar.set_description_str("done", refresh=False)
            self._move(self.count)
            self.bar.close()
            self.bar = None
        else:
            self.stream.write(f"done in {seconds:.1f} s\n")
            self.stream.flush()

    def _move(self, position):
        self.bar.update(position - self.bar.n)


def parser():
    p = argparse.ArgumentParser(
        prog="python -m quorbel.accel [demo]",
        description="A peptide search with target-decoy error rates: digests proteins, adds "
                    "reversed decoys, matches tandem mass spectra (simulated, or read from an MGF "
                    "or mzML file) and reports the matches at 1% FDR, each hot loop run by a "
                    "quorbel.accel module.",
        epilog="python -m quorbel.accel check runs the self-check of every module instead.")
    p.add_argument("spectra_file", nargs="?", type=Path, metavar="SPECTRA",
                   help=f"search {SPECTRUM_FILE_HELP} (default: simulated spectra)")
    p.add_argument("--fasta", type=Path, metavar="FILE",
                   help="read the proteins from FILE instead of the bundled set")
    p.add_argument("--proteins", type=_positive, metavar="N",
                   help="use the first N proteins (default: all)")
    p.add_argument("--psms", type=Path, metavar="FILE",
                   help="write the PSM table (TSV) to FILE (default: SPECTRA's name with the "
                        "ending .psms.tsv, in the current folder; none for simulated spectra)")
    p.add_argument("--plot", type=Path, metavar="FILE",
                   help="write a PNG of one annotated spectrum and of the score distributions "
                        "to FILE (needs matplotlib)")
    simulated = p.add_argument_group("simulated spectra (without SPECTRA)")
    simulated.add_argument("--spectra", type=_positive, metavar="N",
                           help=f"number of spectra to simulate (default: {DEFAULT_SPECTRA})")
    simulated.add_argument("--seed", type=_natural,
                           help="seed of the spectrum simulation (default: 1)")
    simulated.add_argument("--write-spectra", type=Path, metavar="FILE",
                           help="also write the simulated spectra to FILE, an MGF file (with "
                                "each true peptide as SEQ)")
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


def _check_arguments(p, args):
    if args.spectra_file is not None:
        for name in ("spectra", "seed", "write_spectra"):
            if getattr(args, name) is not None:
                p.error(f"--{name.replace('_', '-')} is for simulated spectra; it cannot go "
                        "with a spectrum file")
        if args.psms is None:
            args.psms = Path(args.spectra_file.stem + ".psms.tsv")
    for name in ("psms", "plot", "write_spectra"):
        path = getattr(args, name)
        if path is not None and not path.parent.is_dir():
            p.error(f"--{name.replace('_', '-')}: no directory {path.parent}")
    if args.write_spectra is not None and args.write_spectra.suffix.lower() != ".mgf":
        p.error("--write-spectra: the file name must end in .mgf")
    if args.plot is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            p.error("--plot needs matplotlib: pip install matplotlib")
    needed = ["pyteomics"] + (["lxml", "psims"] if args.spectra_file is not None
                              and args.spectra_file.suffix.lower() == ".mzml" else [])
    missing = [name for name in needed if importlib.util.find_spec(name) is None]
    if missing:
        p.error(f"reading FASTA, MGF and mzML files needs {' and '.join(missing)}: install "
                "the package with its search extra, pip install '.[search]' in its folder "
                f"(or pip install {' '.join(missing)})")


def summary(result, protein_source, spectrum_source):
    """The summary table of a run, as text."""
    matches, spectra = result.matches, result.spectra
    counts = matches.candidates
    accepted = result.accepted
    decoy = result.decoy
    accepted_targets = accepted & ~decoy
    peptides = {result.db.sequence(p) for p in matches.peptide[accepted_targets]}
    threshold = fdr.score_threshold(matches.score, result.q)
    decoys = int(np.count_nonzero(result.db.decoy))
    rows = [
        ("proteins", f"{len(result.protein_names):,}", protein_source),
        ("peptides, digested", f"{result.digested:,}",
         f"tryptic, up to {engine.MISSED_CLEAVAGES} missed cleavage, "
         f"{engine.MIN_LENGTH}-{engine.MAX_LENGTH} residues"),
        ("peptides, distinct", f"{result.targets:,}", "targets (span_dedup)"),
        ("decoys", f"{decoys:,}",
         f"reversed between first and last residue; {result.decoys_dropped:,} equal to a "
         "target dropped (memberof)"),
        ("distinct masses", f"{len(result.distinct):,}", "sorted_distinct"),
        ("spectra", f"{len(spectra):,}", spectrum_source),
        ("candidates/spectrum", f"{counts.mean() if len(counts) else 0:.2f}",
         f"mean; median {np.median(counts) if len(counts) else 0:g}, max "
         f"{counts.max(initial=0)} (window_match, {engine.PRECURSOR_TOLERANCE_PPM:g} ppm, "
         "isotope -1/0/+1)"),
        ("best matches", f"{len(matches.spectrum):,}",
         f"spectra whose best candidate matches {engine.MIN_MATCHED_IONS}+ ions "
         f"(+-{engine.FRAGMENT_TOLERANCE:g} Da)"),
        _precursor_row(result.model),
        ("PSMs at 1% FDR", f"{int(accepted_targets.sum()):,}",
         f"q-value <= {fdr.FDR_LEVEL:g} by target-decoy competition, "
         f"{int(np.count_nonzero(accepted & decoy)):,} decoys above the threshold"),
        ("peptides at 1% FDR", f"{len(peptides):,}", "distinct sequences of those PSMs"),
        ("score threshold", "-" if threshold is None else f"{threshold:.2f}",
         "lowest score accepted"),
    ]
    correct = result.correct
    if correct is not None:
        right = int(np.count_nonzero(correct & accepted_targets))
        share = 1 - right / accepted_targets.sum() if accepted_targets.any() else 0.0
        rows.append(("correct at 1% FDR", f"{right:,}",
                     f"of the PSMs name the true peptide ({share:.1%} do not; I = L)"))
        if spectra.in_database is not None:
            inside = int(np.count_nonzero(spectra.in_database))
            rows.append(("found", f"{right / inside if inside else 0:.1%}",
                         f"of the {inside:,} spectra of database peptides identified at 1% FDR"))
    lines = [f"quorbel.accel demo: peptide search with target-decoy FDR    "
             f"run {result.run_id} (tail_key)", ""]
    lines += [f"  {name:<21}{value:>9}   {note}" for name, value, note in rows]
    lines += ["", f"  {'stage':<21}{'time':>9}   module"]
    for stage, seconds in result.times.items():
        lines.append(f"  {stage:<21}{seconds * 1e3:>6.1f} ms   {STAGE_MODULES.get(stage, '')}")
    lines.append(f"  {'total':<21}{sum(result.times.values()) * 1e3:>6.1f} ms")
    return "\n".join(lines)


def _precursor_row(model):
    if not model.fitted:
        return ("precursor errors", "-", f"not learnt: {model.matches:,} confident matches, "
                                         f"fewer than {model.MIN_MATCHES}")
    shares = "/".join(f"{share:.0%}" for share in model.isotope_shares)
    return ("precursor errors", f"{model.centre:+.2f}",
            f"ppm, centre; spread {model.spread:.2f} ppm, isotope -1/0/+1 {shares}, from "
            f"{model.matches:,} confident matches; added to the score")


def found_share(result):
    """Among spectra made from database peptides, the share whose best match is the truth."""
    inside = result.spectra.in_database
    correct = result.correct
    if inside is None or correct is None or not inside.any():
        return None
    return np.count_nonzero(correct) / np.count_nonzero(inside)


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    _check_arguments(p, args)
    simulated = args.spectra_file is None
    seed = 1 if args.seed is None else args.seed
    progress = Progress(sys.stderr, pipeline.stage_names(simulated))
    stages = pipeline.Stages(progress)
    fasta = args.fasta or FASTA
    try:
        with stages("read proteins"):
            proteins = read_fasta(fasta)[:args.proteins]
        spectra = None
        if not simulated:
            with stages("read spectra"):
                spectra = read_spectra(args.spectra_file)
        result = pipeline.run(proteins, spectra,
                              simulate=(args.spectra or DEFAULT_SPECTRA, seed),
                              progress=progress, times=stages.times)
    except InputError as exc:
        progress.interrupt()
        p.error(str(exc))
    except UnusableProteins as exc:
        progress.interrupt()
        p.error(f"{fasta}: {exc}")
    protein_source = str(args.fasta) if args.fasta else f"bundled {FASTA.name}"
    if simulated:
        inside = int(np.count_nonzero(result.spectra.in_database))
        spectrum_source = (f"simulated, seed {seed}: {inside:,} of database peptides, "
                           f"{len(result.spectra) - inside:,} of others")
    else:
        spectrum_source = f"{args.spectra_file}"
    print(summary(result, protein_source, spectrum_source))
    if args.psms is not None:
        from quorbel.accel.demo.psms import write_psms
        write_psms(result, args.psms)
        print(f"\nwrote {len(result.matches.spectrum):,} PSMs to {args.psms}")
    if args.write_spectra is not None:
        from quorbel.accel.demo.spectra import write_mgf
        write_mgf(result.spectra, args.write_spectra)
        print(f"\nwrote {len(result.spectra):,} spectra to {args.write_spectra}")
    if args.plot is not None:
        from quorbel.accel.demo.plot import plot_search
        shown = plot_search(result, args.plot)
        print(f"\nwrote {args.plot}: {shown}")
    share = found_share(result)
    if share is not None and share < EXPECTED_FOUND:
        print(f"\nFAILED: the best matches name the true peptide of only {share:.1%} of the "
              f"spectra of database peptides (expected at least {EXPECTED_FOUND:.0%})")
        return 1
    return 0
