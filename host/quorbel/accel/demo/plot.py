"""A PNG of one identified spectrum, its peaks annotated with the b and y ions they match."""

import numpy as np

from quorbel import const
from quorbel.accel.demo import engine
from quorbel.accel.window_match import window_match

COLOURS = {b"b": "tab:blue", b"y": "tab:red"}


def annotations(result, k):
    """The theoretical ions of spectrum k's best peptide that lie within BIN_WIDTH of a peak:
    (peak index, ion type, label) triples, one per peak and ion."""
    peptide = result.best[k]
    start, count = result.fragments.rows(np.array([peptide]))
    ions = slice(start[0], start[0] + count[0])
    mz = result.fragments.mz[ions]
    kinds = result.fragments.ion_type[ions]
    labels = [f"{t.decode()}{n}" for t, n in zip(kinds, result.fragments.idx[ions])]
    if result.spectra.charges[k] >= 3:
        mz = np.concatenate([mz, (mz + const.PROTON_MASS) / 2])
        kinds = np.concatenate([kinds, kinds])
        labels += [label + "++" for label in labels]
    peaks, _ = result.spectra.peaks(k)
    limits = np.stack([mz - engine.BIN_WIDTH, mz + engine.BIN_WIDTH])[:, :, None]
    matches = window_match(peaks, None, limits, True, False, False)
    return [(peak, kinds[ion], labels[ion]) for ion, peak in matches.tolist()]


def plot_spectrum(result, path):
    """Writes the first identified spectrum of `result`, annotated, as a PNG to `path`;
    returns a short description of it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    identified = np.flatnonzero(result.identified)
    k = identified[0] if len(identified) else 0
    mz, intensity = result.spectra.peaks(k)
    figure = Figure(figsize=(11, 4.8))
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    axes.vlines(mz, 0, intensity, colors="0.65", linewidth=0.8)
    if result.best[k] < 0:
        title = f"spectrum {k}: no candidate peptide"
    else:
        found = annotations(result, k)
        labelled = set()
        for peak, kind, label in found:
            axes.vlines(mz[peak], 0, intensity[peak], colors=COLOURS[kind], linewidth=1.4)
            if peak not in labelled:
                labelled.add(peak)
                axes.annotate(label, (mz[peak], intensity[peak]), xytext=(0, 3),
                              textcoords="offset points", rotation=90, ha="center",
                              va="bottom", fontsize=7, color=COLOURS[kind])
        sequence = result.db.sequence(result.best[k]).decode()
        truth = "true peptide" if result.best[k] == result.spectra.truth[k] else "WRONG peptide"
        title = (f"spectrum {k}: {sequence}, {result.spectra.charges[k]}+, precursor m/z "
                 f"{result.spectra.precursor_mz[k]:.4f}; {len(labelled)} of {len(mz)} peaks "
                 f"matched ({truth})")
    axes.set_title(title, fontsize=10)
    axes.set_xlabel("m/z")
    axes.set_ylabel("relative intensity")
    axes.set_ylim(0, 1.18)
    axes.legend(handles=[Line2D([], [], color=COLOURS[b"b"], label="b ions"),
                         Line2D([], [], color=COLOURS[b"y"], label="y ions"),
                         Line2D([], [], color="0.65", label="unexplained")],
                loc="upper right", fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=120)
    return title
