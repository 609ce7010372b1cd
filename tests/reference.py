"""Plain-Python answers that the tests (tests/) and the fuzzing harnesses (fuzz/) both check
results against: window matching, span de-duplication and membership.

Written for clarity, not speed: each answer follows the definition directly.
"""

import numpy as np


def window_matches(masses, ids, limits, max_count=0):
    """Plain-Python matches: lower <= mass < upper, crowded windows emptied.

    Returns the records (window's mass index, id) in order, the mass indices that have a match,
    and how many matches each of those has.
    """
    records = []
    for i in range(limits.shape[1]):
        for j in range(limits.shape[2]):
            lower, upper = limits[0, i, j], limits[1, i, j]
            positions = [k for k, mass in enumerate(masses) if lower <= mass < upper]
            if max_count > 0 and len(positions) > max_count:
                positions = []
            records += [(i, k if ids is None else int(ids[k])) for k in positions]
    unique = sorted({i for i, _ in records})
    counts = [sum(1 for r in records if r[0] == i) for i in unique]
    return records, unique, counts


def span_sequences(src, idx, starts, ends):
    """The byte string of every (row, start, end) span of the byte matrix `src`."""
    return [bytes(src[r, s:e]) for r, s, e in zip(idx, starts, ends)]


def check_span_dedup(src, idx, starts, ends, result):
    """What a correct de-duplication is: one zero-padded row per distinct sequence, and every
    input's row holds its bytes."""
    unique, inverse = result
    seqs = span_sequences(src, idx, starts, ends)
    assert unique.dtype == np.uint8 and inverse.dtype == np.intp
    assert unique.shape == (len(set(seqs)), src.shape[1]), (unique.shape, seqs)
    assert inverse.shape == (len(seqs),)
    row_of = {}
    for seq, row in zip(seqs, inverse.tolist()):
        assert row_of.setdefault(seq, row) == row, "equal sequences in different rows"
        assert bytes(unique[row, :len(seq)]) == seq
        assert not unique[row, len(seq):].any()
    assert sorted(row_of.values()) == list(range(len(unique)))


# The typed membership functions: name -> (element dtype, test element dtype).
MEMBEROF_TYPED = {
    "memberof_long": (np.int64, np.int64),
    "memberof_schar": (np.int8, np.int8),
    "memberof_ushort": (np.uint16, np.uint16),
    "memberof_double": (np.float64, np.float64),
    "memberof_long_in_ushort": (np.int64, np.uint16),
}


def membership(elements, test_elements):
    """Whether each element is among the test elements; None is an empty vector. isin compares
    across types by value, as the wide function must."""
    if elements is None:
        return np.zeros(0, bool)
    if test_elements is None or not len(test_elements):
        return np.zeros(len(elements), bool)
    return np.isin(np.asarray(elements), np.asarray(test_elements))
