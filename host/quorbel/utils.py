"""Stand-in for the engine's own ``quorbel.utils``; not part of ``quorbel.accel``.

``quorbel.accel.window_match`` imports ``get_chunk_indices`` from here when it loads, so this
module provides a small, working version of it.
"""

import numpy as np


def get_chunk_indices(length, chunk_size):
    """Split ``range(length)`` into consecutive chunks of at most ``chunk_size`` elements.

    :param length: Number of elements to split, at least 0.
    :param chunk_size: Largest number of elements in one chunk, at least 1.
    :return: Two intp arrays ``(starts, ends)``: chunk k covers ``starts[k] <= i < ends[k]``.
             Every chunk but the last holds exactly ``chunk_size`` elements; a length of 0
             gives no chunks.

    >>> get_chunk_indices(10, 4)
    (array([0, 4, 8]), array([ 4,  8, 10]))
    """
    length = int(length)
    chunk_size = int(chunk_size)
    if length < 0:
        raise ValueError("length must not be negative")
    if chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    starts = np.arange(0, length, chunk_size, dtype=np.intp)
    ends = np.minimum(starts + chunk_size, length)
    return starts, ends
