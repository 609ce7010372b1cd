"""False discovery rates by target-decoy competition.

Every spectrum keeps its single best match, target or decoy, so that a decoy competes with the
targets for each spectrum. Among the matches scoring at least s, the decoys estimate how many of
the targets are false: FDR(s) = (decoys + 1) / targets, the +1 keeping the estimate
conservative for few matches. The q-value of a match is the least FDR of any threshold that
accepts it, so q-values never fall as the score falls.
"""

import numpy as np

#: The error rate of the summary's "at 1% FDR" figures.
FDR_LEVEL = 0.01


def q_values(scores, decoy):
    """The q-value of every match (one per spectrum) from its score and decoy flag.

    Matches of equal score are accepted together: a threshold lies between distinct scores.
    """
    scores = np.asarray(scores, dtype=np.float64)
    decoy = np.asarray(decoy, dtype=bool)
    if not len(scores):
        return np.empty(0)
    order = np.argsort(-scores, kind="stable")
    ranked = scores[order]
    decoys = np.cumsum(decoy[order])
    targets = np.arange(1, len(order) + 1) - decoys
    # At a run of equal scores, every member sees the counts at the run's end.
    last = np.r_[ranked[1:] != ranked[:-1], True]
    end = np.flatnonzero(last)
    run_end = end[np.searchsorted(end, np.arange(len(order)))]
    fdr = (decoys[run_end] + 1) / np.maximum(targets[run_end], 1)
    q = np.minimum.accumulate(fdr[::-1])[::-1]
    result = np.empty(len(scores))
    result[order] = np.minimum(q, 1.0)
    return result


def score_threshold(scores, q, level=FDR_LEVEL):
    """The lowest score accepted at `level` (None when no match is)."""
    accepted = np.asarray(scores)[np.asarray(q) <= level]
    return float(accepted.min()) if len(accepted) else None
