"""Calls whose result types the stubs promise, each checked twice: by mypy against the stubs
(assert_type) and, when run, against what the modules really return (assert).

mypy.stubtest compares parameters and names only; this file binds the return forms too.
tests/test_stubs.py runs both checks.
"""

import uuid
from types import SimpleNamespace
from typing import assert_type

import numpy as np
import numpy.typing as npt

from quorbel.accel.fragmentation import Fragmentation
from quorbel.accel.memberof import memberof, memberof_long
from quorbel.accel.sorted_distinct import sorted_distinct
from quorbel.accel.span_dedup import span_dedup
from quorbel.accel.tail_key import tail_key
from quorbel.accel.window_match import result_dtype, window_match

Intp = npt.NDArray[np.intp]
Records = npt.NDArray[np.void]


def arrays(value: object, count: int, dtype: object = np.intp) -> None:
    """`value` is a tuple of `count` arrays, the first of `dtype`, the others intp."""
    assert isinstance(value, tuple) and len(value) == count, value
    assert all(isinstance(a, np.ndarray) for a in value)
    assert value[0].dtype == dtype and all(a.dtype == np.intp for a in value[1:])


def check_window_match() -> None:
    masses = np.array([1.0, 2.0, 3.0])
    ids = np.array([10, 20, 30], dtype=np.intp)
    limits = np.array([[[1.5]], [[3.5]]])
    matches = assert_type(window_match(masses, ids, limits, True, False, False), Records)
    assert isinstance(matches, np.ndarray) and matches.dtype == result_dtype
    unique = assert_type(window_match(masses, None, limits, False, True, False), Intp)
    assert isinstance(unique, np.ndarray) and unique.dtype == np.intp
    counts = assert_type(window_match(masses, None, limits, False, False, True, 5), Intp)
    assert isinstance(counts, np.ndarray) and counts.dtype == np.intp
    both = assert_type(window_match(masses, ids, limits, False, True, True), tuple[Intp, Intp])
    arrays(both, 2)
    every = assert_type(window_match(masses, ids, limits, True, True, True),
                        tuple[Records, Intp, Intp])
    arrays(every, 3, result_dtype)
    assert assert_type(window_match(masses, ids, limits, False, False, False), tuple[()]) == ()


def check_sorted_distinct() -> None:
    values = np.array([3, 3, 5], dtype=np.int64)
    Values = npt.NDArray[np.int64]
    arrays(assert_type(sorted_distinct(values, presorted=True), tuple[Values]), 1, np.int64)
    arrays(assert_type(sorted_distinct(values, return_counts=True, presorted=True),
                       tuple[Values, Intp]), 2, np.int64)
    arrays(assert_type(sorted_distinct(values, True, False, True, None, True),
                       tuple[Values, Intp, Intp]), 3, np.int64)
    arrays(assert_type(sorted_distinct(values, return_inverse=True,
                                       order=np.arange(3, dtype=np.intp)),
                       tuple[Values, Intp]), 2, np.int64)
    arrays(assert_type(sorted_distinct(values, True, True, True, presorted=True),
                       tuple[Values, Intp, Intp, Intp]), 4, np.int64)


def check_memberof() -> None:
    elements = np.array([1, 2, 3], dtype=np.int64)
    Bools = npt.NDArray[np.bool_]
    for found in (assert_type(memberof_long(elements, elements), Bools),
                  assert_type(memberof(elements, None), Bools),
                  assert_type(memberof["long"](elements, elements), Bools)):
        assert isinstance(found, np.ndarray) and found.dtype == np.bool_
    assert memberof["long"].__signatures__ is None
    assert set(memberof.__signatures__) >= {"char", "double", "unsigned long long"}


def check_others() -> None:
    assert isinstance(assert_type(tail_key(), uuid.UUID), uuid.UUID)
    src = np.frombuffer(b"PEPPEP", np.uint8).reshape(1, 6)
    zeros = np.zeros(2, np.intp)
    unique, inverse = assert_type(
        span_dedup(src, zeros, zeros, np.array([3, 3], np.intp)),
        tuple[npt.NDArray[np.uint8], Intp])
    assert unique.dtype == np.uint8 and inverse.dtype == np.intp
    fragmentation = SimpleNamespace(nterm_ions=["b"], cterm_ions=["y"], add_precursor=False)
    config = SimpleNamespace(modification=SimpleNamespace(modifications=[]),
                             fragmentation=fragmentation)
    fragments = assert_type(Fragmentation(SimpleNamespace(config=config)).fragment(
        b"PEPTIDE", np.zeros(9, np.uint8), 7, 0, 0.0), Records)
    assert isinstance(fragments, np.ndarray) and fragments.dtype.names is not None


def main() -> None:
    check_window_match()
    check_sorted_distinct()
    check_memberof()
    check_others()


if __name__ == "__main__":
    main()
