"""span_dedup against NumPy: distinct byte ranges of the rows of a byte matrix.

500,000 sequences of 5 to 40 bytes, drawn from 50,000 distinct ones and placed at random
columns of a (500,000, 48) uint8 matrix. Ours includes the ranking (the span_ranking stand-in);
NumPy copies every range into a zero-padded matrix and runs numpy.unique(axis=0,
return_inverse=True); two quicker ways a user might take (unique of the rows seen as single
void items, pandas.factorize of the rows seen as byte strings) are shown as well.
"""

import numpy as np
import pandas as pd

from common import Result, best_time, main

from quorbel.accel.span_dedup import span_dedup
from quorbel.accel.span_ranking import span_ranking


def make_sequences(n, distinct, width=48, seed=7):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(5, 41, distinct)
    letters = rng.integers(ord("A"), ord("Z") + 1, (distinct, 40), dtype=np.uint8)
    choice = rng.integers(0, distinct, n)
    src = rng.integers(0, 256, (n, width), dtype=np.uint8)
    starts = rng.integers(0, width - lengths[choice] + 1)
    ends = starts + lengths[choice]
    columns = np.arange(width)
    offset = columns - starts[:, None]
    inside = (offset >= 0) & (columns < ends[:, None])
    src[inside] = letters[choice[:, None], np.clip(offset, 0, 39)][inside]
    src_indices = rng.permutation(n).astype(np.intp)
    # sequence k lives in row src_indices[k]
    rows = np.empty_like(src)
    rows[src_indices] = src
    return rows, src_indices, starts.astype(np.intp), ends.astype(np.intp)


def padded_rows(src, src_indices, starts, ends):
    """Every range copied to the start of a zero-padded row."""
    width = src.shape[1]
    columns = np.arange(width)
    at = np.minimum(starts[:, None] + columns, width - 1)
    padded = src[src_indices[:, None], at]
    padded[columns >= (ends - starts)[:, None]] = 0
    return padded


def numpy_span_dedup(*args):
    return np.unique(padded_rows(*args), axis=0, return_inverse=True)


def numpy_void_span_dedup(*args):
    padded = padded_rows(*args)
    rows = padded.view(np.dtype((np.void, padded.shape[1]))).ravel()
    return np.unique(rows, return_inverse=True)


def pandas_span_dedup(*args):
    padded = padded_rows(*args)
    codes, uniques = pd.factorize(padded.view(f"S{padded.shape[1]}").ravel())
    return uniques, codes


def same_grouping(inverse_a, inverse_b):
    inverse_a, inverse_b = np.ravel(inverse_a), np.ravel(inverse_b)
    pairs = np.unique(np.stack([inverse_a, inverse_b]), axis=1).shape[1]
    return pairs == inverse_a.max() + 1 == inverse_b.max() + 1


def run(quick=False):
    n, distinct = (5_000, 500) if quick else (500_000, 50_000)
    args = make_sequences(n, distinct)
    _, inverse = span_dedup(*args)
    anchors = [("numpy pad + unique(axis=0)", numpy_span_dedup, ">= 5x faster"),
               ("numpy pad + unique(void rows)", numpy_void_span_dedup, ""),
               ("pandas pad + factorize(bytes)", pandas_span_dedup, "")]
    for name, reference, _ in anchors:
        assert same_grouping(inverse, reference(*args)[1]), f"groupings differ from {name}"

    repeat = 3 if quick else 5
    label = f"{n:,} ranges of 5-40 bytes, {distinct:,} distinct"
    ours = best_time(lambda: span_dedup(*args), repeat)
    ranking = best_time(lambda: span_ranking(*args), repeat)
    results = []
    for name, reference, goal in anchors:
        theirs = best_time(lambda: reference(*args), 3)
        results.append(Result(f"span_dedup, {label}", ours, name, theirs, goal))
    results.append(Result(f"span_ranking stand-in alone (inside span_dedup)", ranking,
                          anchors[0][0], results[0].theirs))
    return results


if __name__ == "__main__":
    main(run)
