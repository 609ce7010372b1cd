"""Inputs the fuzzing harnesses (fuzz/) found to crash or misbehave, reduced to direct calls."""

import numpy as np
import pytest

from quorbel.accel.permute_rows import permute_rows


def unaligned(values, dtype=np.intp):
    """A writable, C-contiguous array whose memory starts one byte off its type's alignment."""
    itemsize = np.dtype(dtype).itemsize
    raw = np.zeros(itemsize * len(values) + 1, np.uint8)
    array = raw[1:].view(dtype)
    array[:] = values
    assert not array.flags.aligned and array.flags.c_contiguous
    return array


@pytest.mark.parametrize("length, order", [(5, [3, 1, 0, 2, 4]), (3, [1, 0, 2, 7]),
                                           (4, [1, 1, 0, 2]), (4, [-1, 0, 1, 2])])
def test_permute_rows_unaligned_indices(length, order):
    # The kernel dereferenced the entries as int64_t wherever they lay: undefined behaviour,
    # reported by UBSan.
    array, indices = np.arange(length * 10.0, step=10.0), unaligned(order)
    valid = sorted(order[:length]) == list(range(length))
    if valid:
        expected = array[order[:length]]
        permute_rows(array, indices)
        assert indices.tolist() == list(range(length)) + order[length:]
    else:
        expected = array.copy()
        with pytest.raises(ValueError, match="not a permutation"):
            permute_rows(array, indices)
        assert indices.tolist() == order
    assert array.tolist() == expected.tolist()
