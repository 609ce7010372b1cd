"""``python -m quorbel.accel [demo]``: runs the peptide search and prints its summary."""

import argparse
import importlib.util
import sys
import time
from pathlib import Path

import numpy as np

from quorbel.accel.demo import engine, fdr, pipeline
from quorbel.accel.demo.cluster import ClusterError
from quorbel.accel.demo.inputs import InputError, check_spectrum_file, read_fasta
from quorbel.accel.demo.make_proteins import COUNT as BUNDLED, FASTA, SEED, make_proteins
from quorbel.accel.demo.pipeline import (SEARCH_STAGES, STAGE_MODULES, WORKER_TABLES,
                                         UnusableProteins)

DEFAULT_SPECTRA = 2000
#: A simulated run whose best matches name the true peptide of fewer than this share of the
#: spectra made from database peptides reports a failure (exit status 1): the simulation puts
#: the share near 90%, so a lower one means that something is broken.
EXPECTED_FOUND = 0.5
SPECTRUM_FILE_HELP = "an MGF or mzML file of tandem mass spectra"
#: What the stage of the cluster workers' own peptide tables says.
WORKER_NOTE = "(each worker: the stages of the table above)"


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
                    "reversed decoys, matches tandem mass spectra (simulated, or read from MGF "
                    "or mzML files) and reports the matches at 1% FDR, each hot loop run by a "
                    "quorbel.accel module.",
        epilog="python -m quorbel.accel check runs the self-check of every module instead.")
    p.add_argument("spectra_files", nargs="*", type=Path, metavar="SPECTRA",
                   help=f"search {SPECTRUM_FILE_HELP} (several: one search, one FDR; default: "
                        "simulated spectra)")
    p.add_argument("--fasta", type=Path, metavar="FILE",
                   help="read the proteins from FILE instead of the bundled set")
    p.add_argument("--proteins", type=_positive, metavar="N",
                   help=f"use the first N proteins (default: all); without --fasta, more than "
                        f"the {BUNDLED:,} bundled ones are made by the generator that wrote them")
    p.add_argument("--psms", type=Path, metavar="FILE",
                   help="write the PSM table (TSV) to FILE (default: SPECTRA's name with the "
                        "ending .psms.tsv, or psms.tsv for several files, in the current "
                        "folder; none for simulated spectra)")
    p.add_argument("--plot", type=Path, metavar="FILE",
                   help="write a PNG of one annotated spectrum and of the score distributions "
                        "to FILE (needs matplotlib)")
    p.add_argument("--threads", type=_positive, default=1, metavar="N",
                   help="search in N threads (default: 1)")
    p.add_argument("--dask", metavar="ADDRESS",
                   help="search on the dask.distributed cluster whose scheduler is at ADDRESS "
                        "(tcp://host:8786), or on a local one of N worker processes (local:N): "
                        "one task per spectrum file or per block of simulated spectra (needs "
                        "pip install '.[cluster]')")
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
    if args.spectra_files:
        for name in ("spectra", "seed", "write_spectra"):
            if getattr(args, name) is not None:
                p.error(f"--{name.replace('_', '-')} is for simulated spectra; it cannot go "
                        "with a spectrum file")
        if args.psms is None:
            args.psms = (Path(args.spectra_files[0].stem + ".psms.tsv")
                         if len(args.spectra_files) == 1 else Path("psms.tsv"))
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
    if args.dask is not None:
        if args.threads != 1:
            p.error("--threads is for a search in this process; with --dask, the cluster's "
                    "workers search")
        if importlib.util.find_spec("distributed") is None:
            p.error("--dask needs dask.distributed: install the package with its cluster "
                    "extra, pip install '.[cluster]' in its folder (or pip install distributed)")
    made = args.fasta is None and (args.proteins or 0) > BUNDLED  # no FASTA file is read
    readers = [] if made and not args.spectra_files else ["pyteomics"]
    if any(path.suffix.lower() == ".mzml" for path in args.spectra_files):
        readers += ["lxml", "psims"]
    missing = [name for name in readers if importlib.util.find_spec(name) is None]
    if missing:
        p.error(f"reading FASTA, MGF and mzML files needs {' and '.join(missing)}: install "
                "the package with its search extra, pip install '.[search]' in its folder "
                f"(or pip install {' '.join(missing)})")


def summary(result, protein_source, spectrum_source, where="1 thread"):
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
    lines += ["", f"  {'stage':<21}{'time':>12}   module"]
    times = result.times
    for stage, seconds in times.items():
        if stage in SEARCH_STAGES or stage == WORKER_TABLES:
            continue
        if stage == "search":
            summed = ("in all" if where == "1 thread" else "summed over workers"
                      if where.startswith("dask") else "summed over threads")
            lines.append(f"  {'search':<21}{seconds * 1e3:>9,.1f} ms   {where}; of which "
                         f"({summed}):")
            for inner in (WORKER_TABLES, *SEARCH_STAGES):
                if inner in times:
                    lines.append(f"    {inner:<19}{times[inner] * 1e3:>9,.1f} ms   "
                                 f"{STAGE_MODULES.get(inner, WORKER_NOTE)}")
            continue
        lines.append(f"  {stage:<21}{seconds * 1e3:>9,.1f} ms   {STAGE_MODULES.get(stage, '')}")
    total = sum(seconds for stage, seconds in times.items()
                if stage not in SEARCH_STAGES and stage != WORKER_TABLES)
    lines.append(f"  {'total':<21}{total * 1e3:>9,.1f} ms")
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


def _proteins(args, stages):
    """The run's proteins and where they come from."""
    if args.fasta is not None:
        with stages("read proteins"):
            return read_fasta(args.fasta)[:args.proteins], str(args.fasta)
    if args.proteins is not None and args.proteins > BUNDLED:
        with stages("make proteins"):
            made = make_proteins(args.proteins)
        return ([(name, sequence.encode("ascii")) for name, sequence, _ in made],
                f"made by make_proteins.py, seed {SEED} (the first {BUNDLED:,} are the "
                "bundled ones)")
    with stages("read proteins"):
        return read_fasta(FASTA)[:args.proteins], f"bundled {FASTA.name}"


def main(argv=None):
    p = parser()
    args = p.parse_args(argv)
    _check_arguments(p, args)
    simulated = not args.spectra_files
    seed = 1 if args.seed is None else args.seed
    pipeline.keep_freed_memory()
    generated = args.fasta is None and (args.proteins or 0) > BUNDLED
    progress = Progress(sys.stderr, pipeline.stage_names(simulated, generated))
    stages = pipeline.Stages(progress)
    source = (pipeline.Simulated(args.spectra or DEFAULT_SPECTRA, seed) if simulated
              else pipeline.Files(args.spectra_files))
    writer = client = cluster = None
    try:
        proteins, protein_source = _proteins(args, stages)
        for path in args.spectra_files:
            check_spectrum_file(path)
        if args.write_spectra is not None:
            from quorbel.accel.demo.spectra import MgfWriter
            writer = MgfWriter(args.write_spectra)
        search_on = None
        if args.dask is not None:
            from quorbel.accel.demo.cluster import ClusterSearch, connect
            client, cluster = connect(args.dask)
            search_on = ClusterSearch(client, keep_peaks=args.plot is not None,
                                      write_spectra=writer and writer.write)
        result = pipeline.run(proteins, source=source, progress=progress, times=stages.times,
                              threads=args.threads, keep_peaks=args.plot is not None,
                              write_spectra=writer and writer.write, cluster=search_on)
    except (InputError, UnusableProteins, ClusterError) as exc:
        progress.interrupt()
        if writer is not None:
            writer.discard()
        message = f"{args.fasta or FASTA}: {exc}" if isinstance(exc, UnusableProteins) else exc
        p.error(str(message))
    except BaseException:
        if writer is not None:
            writer.discard()
        raise
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    if simulated:
        inside = int(np.count_nonzero(result.spectra.in_database))
        spectrum_source = (f"simulated, seed {seed}: {inside:,} of database peptides, "
                           f"{len(result.spectra) - inside:,} of others")
    else:
        spectrum_source = ", ".join(map(str, args.spectra_files))
    where = (f"{args.threads} thread{'s' if args.threads > 1 else ''}" if args.dask is None
             else f"dask cluster {args.dask}")
    print(summary(result, protein_source, spectrum_source, where))
    if args.psms is not None:
        from quorbel.accel.demo.psms import write_psms
        write_psms(result, args.psms)
        print(f"\nwrote {len(result.matches.spectrum):,} PSMs to {args.psms}")
    if writer is not None:
        writer.commit()
        print(f"\nwrote {writer.count:,} spectra to {args.write_spectra}")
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
