"""The PSM table: one row per spectrum's best match, tab-separated."""

import csv

from quorbel.accel.demo.output import ReplacingFile

COLUMNS = ("file", "spectrum", "peptide", "proteins", "charge", "precursor_error_ppm",
           "matched_ions", "score", "decoy", "q_value")


def rows(result):
    """The table's rows for the matches of `result`, in spectrum order, as tuples of text."""
    matches, db, spectra = result.matches, result.db, result.spectra
    for k in range(len(matches.spectrum)):
        peptide = int(matches.peptide[k])
        spectrum = int(matches.spectrum[k])
        yield (spectra.file_of(spectrum),
               spectra.ids[spectrum],
               db.sequence(peptide).decode(),
               ";".join(result.protein_names_of(peptide)),
               str(int(matches.charge[k])),
               f"{matches.error_ppm[k]:.3f}",
               str(int(matches.matched[k])),
               f"{matches.score[k]:.4f}",
               "1" if db.decoy[peptide] else "0",
               f"{result.q[k]:.6g}")


def write_psms(result, path):
    """Writes the PSM table of `result` to `path`, whole or not at all."""
    with ReplacingFile(path) as file:
        writer = csv.writer(file, delimiter="\t", lineterminator="\n")
        writer.writerow(COLUMNS)
        writer.writerows(rows(result))
