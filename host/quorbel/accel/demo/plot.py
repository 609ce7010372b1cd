"""A PNG of a search: one identified spectrum, its peaks annotated with the b and y ions they
match, and the score distributions of the best target and decoy matches with the 1% FDR
threshold."""

import numpy as np

from quorbel import const
from quorbel.accel.demo import engine, fdr
from quorbel.accel.window_match import window_match

COLOURS = {b"b": "tab:blue", b"y": "tab:red"}


def annotations(result, k):
    """The theoretical ions of match k's peptide that lie within FRAGMENT_TOLERANCE of one of
    its spectrum's searched peaks: (peak index, ion type, label) triples, one per peak and
    ion."""
    peptide = int(result.matches.peptide[k])
    ions = engine.fragmentation(result.db).fragment_peptide(peptide)
    mz, kinds = ions["mz"], ions["ion_type"]
    labels = [f"{t.decode()}{n}" for t, n in zip(kinds, ions["idx"])]
    if result.matches.charge[k] >= 3:
        mz = np.concatenate([mz, (mz + const.PROTON_MASS) / 2])
        kinds = np.concatenate([kinds, kinds])
        labels += [label + "++" for label in labels]
    peaks, _ = result.peaks.peaks(result.matches.spectrum[k])
    tolerance = engine.FRAGMENT_TOLERANCE
    limits = np.stack([mz - tolerance, mz + tolerance])[:, :, None]
    matches = window_match(peaks, None, limits, True, False, False)
    return [(peak, kinds[ion], labels[ion]) for ion, peak in matches.tolist()]


def shown_match(result):
    """The match to draw: among those accepted at 1% FDR (or else all), the one of median
    score, a typical identification rather than the best."""
    candidates = np.flatnonzero(result.accepted & ~result.decoy)
    if not len(candidates):
        candidates = np.arange(len(result.matches.spectrum))
    if not len(candidates):
        return None
    order = candidates[np.argsort(result.matches.score[candidates], kind="stable")]
    return order[len(order) // 2]


def _draw_spectrum(axes, result, k):
    from matplotlib.lines import Line2D

    if k is None:
        axes.set_title("no spectrum matched", fontsize=10)
        return "no spectrum matched"
    spectrum = result.matches.spectrum[k]
    mz, intensity = result.peaks.peaks(spectrum)
    axes.vlines(mz, 0, intensity, colors="0.65", linewidth=0.8)
    labelled = set()
    for peak, kind, label in annotations(result, k):
        axes.vlines(mz[peak], 0, intensity[peak], colors=COLOURS[kind], linewidth=1.4)
        if peak not in labelled:
            labelled.add(peak)
            axes.annotate(label, (mz[peak], intensity[peak]), xytext=(0, 3),
                          textcoords="offset points", rotation=90, ha="center", va="bottom",
                          fontsize=7, color=COLOURS[kind])
    sequence = result.db.sequence(result.matches.peptide[k]).decode()
    verdict = ""
    if result.correct is not None:
        verdict = ", the true peptide" if result.correct[k] else ", NOT the true peptide"
    title = (f"spectrum {result.spectra.ids[spectrum]}: {sequence}, "
             f"{result.matches.charge[k]}+, score {result.matches.score[k]:.1f}, "
             f"q-value {result.q[k]:.3g}; {len(labelled)} of {len(mz)} peaks matched{verdict}")
    axes.set_title(title, fontsize=9)
    axes.set_xlabel("m/z")
    axes.set_ylabel("intensity (highest = 100)")
    axes.set_ylim(0, 118)
    axes.legend(handles=[Line2D([], [], color=COLOURS[b"b"], label="b ions"),
                         Line2D([], [], color=COLOURS[b"y"], label="y ions"),
                         Line2D([], [], color="0.65", label="unexplained")],
                loc="upper right", fontsize=8)
    return title


def _draw_scores(axes, result):
    scores, decoy, correct = result.matches.score, result.decoy, result.correct
    if not len(scores):
        axes.set_title("no matches to show", fontsize=10)
        return
    bins = np.linspace(min(float(scores.min()), 0.0), max(float(scores.max()), 1.0), 60)
    if correct is None:
        groups = [(~decoy, "targets", "tab:blue")]
    else:
        groups = [(correct, "targets, true peptide", "tab:blue"),
                  (~decoy & ~correct, "targets, wrong peptide", "tab:orange")]
    groups.append((decoy, "decoys", "tab:gray"))
    for mask, label, colour in groups:
        axes.hist(scores[mask], bins=bins, histtype="stepfilled" if label == "decoys" else "step",
                  alpha=0.5 if label == "decoys" else 1.0, linewidth=1.5, color=colour,
                  label=f"{label} ({np.count_nonzero(mask):,})")
    threshold = fdr.score_threshold(scores, result.q)
    if threshold is not None:
        accepted = int(np.count_nonzero(result.accepted & ~decoy))
        axes.axvline(threshold, color="black", linestyle="--", linewidth=1.2,
                     label=f"1% FDR: score {threshold:.1f}, {accepted:,} PSMs accepted")
    axes.set_yscale("log")
    axes.set_xlabel("score of each spectrum's best match")
    axes.set_ylabel("spectra")
    axes.set_title(f"best matches of {len(result.spectra):,} spectra: targets and decoys",
                   fontsize=9)
    axes.legend(loc="upper right", fontsize=8)


def plot_search(result, path):
    """Writes the figure of `result` as a PNG to `path`; returns a short description of the
    spectrum it shows."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    figure = Figure(figsize=(11, 8.5))
    FigureCanvasAgg(figure)
    top, bottom = figure.subplots(2, 1, height_ratios=[1.1, 1])
    title = _draw_spectrum(top, result, shown_match(result))
    _draw_scores(bottom, result)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    return title
