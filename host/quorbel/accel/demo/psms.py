"""The PSM table: one row per spectrum's best match, tab-separated."""

import csv
import os
import tempfile
from pathlib import Path

COLUMNS = ("spectrum", "peptide", "proteins", "charge", "precursor_error_ppm", "matched_ions",
           "score", "decoy", "q_value")


def rows(result):
    """The table's rows for the matches of `result`, in spectrum order, as tuples of text."""
    matches, db = result.matches, result.db
    for k in range(len(matches.spectrum)):
        peptide = int(matches.peptide[k])
        yield (result.spectra.ids[matches.spectrum[k]],
               db.sequence(peptide).decode(),
               ";".join(result.protein_names_of(peptide)),
               str(int(matches.charge[k])),
               f"{matches.error_ppm[k]:.3f}",
               str(int(matches.matched[k])),
               f"{matches.score[k]:.4f}",
               "1" if db.decoy[peptide] else "0",
               f"{result.q[k]:.6g}")


def write_psms(result, path):
    """Writes the PSM table of `result` to `path`, whole or not at all: the rows go to a
    temporary file beside it, which then replaces `path`."""
    path = Path(path)
    handle, temporary = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent or ".")
    try:
        with os.fdopen(handle, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file, delimiter="\t", lineterminator="\n")
            writer.writerow(COLUMNS)
            writer.writerows(rows(result))
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)  # as an ordinary new file, not mkstemp's 0600
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise
