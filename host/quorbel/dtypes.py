"""NumPy record types of the search engine (stand-in).

This module stands in for the engine's own ``quorbel.dtypes`` so that the accelerators install and
run on their own. Both records are packed (no alignment gaps) and little-endian.
"""

import numpy as np

#: One fragment ion, 45 bytes.
fragments = np.dtype([
    ("mz", "<f8"),
    ("charge", "u1"),
    ("LN", "u1"),
    ("loss", "S25"),
    ("nlosses", "u1"),
    ("stub", "S1"),
    ("ion_type", "S1"),
    ("term", "S1"),
    ("idx", "u1"),
    ("pep_id", "u1"),
    ("ranges", "u1", (2, 2)),
])

#: One fragment ion with only its mass, type, terminus, size and residue range, 13 bytes.
basic_fragments = np.dtype([
    ("mz", "<f8"),
    ("ion_type", "S1"),
    ("term", "S1"),
    ("idx", "u1"),
    ("start", "u1"),
    ("end", "u1"),
])
