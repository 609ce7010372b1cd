"""Inputs the fuzzing harnesses (fuzz/) found to crash or misbehave, reduced to direct calls."""

import numpy as np
import pytest

from quorbel.accel.fragmentation import Fragmentation
from quorbel.accel.permute_rows import permute_rows
from quorbel.accel.sorted_distinct import sorted_distinct
from quorbel.accel.span_dedup import span_dedup
from quorbel.accel.window_match import window_match

from conftest import Context, make_config


def unaligned(values, dtype=np.intp):
    """A writable, C-contiguous array whose memory starts one byte off its type's alignment."""
    itemsize = np.dtype(dtype).itemsize
    raw = np.zeros(itemsize * len(values) + 1, np.uint8)
    array = raw[1:].view(dtype)
    array[:] = values
    assert not array.flags.aligned and array.flags.c_contiguous
    return array


def packed_field(values, dtype=np.intp):
    """A strided field of a packed record array: every element one byte off alignment."""
    records = np.zeros(len(values), [("flag", np.uint8), ("value", dtype)])
    records["value"] = values
    assert not records["value"].flags.aligned
    return records["value"]


SRC = np.frombuffer(b"PEPTIDEK", np.uint8).reshape(1, 8).copy()
LIMITS = np.array([[[1.5]], [[3.5]]])

# Kernels read these arguments through typed pointers: bound misaligned, the reads were
# undefined behaviour (UBSan: "load of misaligned address"), and a vectorised loop may fault.
MISALIGNED = {
    "permute_rows indices": lambda: permute_rows(np.arange(3.0), unaligned([2, 0, 1])),
    "sorted_distinct order": lambda: sorted_distinct(np.arange(3), order=unaligned([0, 1, 2])),
    "span_dedup src_indices": lambda: span_dedup(SRC, packed_field([0, 0]), np.array([0, 1]),
                                                 np.array([2, 3])),
    "span_dedup ends": lambda: span_dedup(SRC, np.array([0]), np.array([0]), unaligned([2])),
    "Fragmentation.set_aminoacid_masses": lambda: Fragmentation(Context(make_config()))
    .set_aminoacid_masses(packed_field([0.0] * 90, np.float64)),
}


@pytest.mark.parametrize("call", MISALIGNED.values(), ids=MISALIGNED.keys())
def test_misaligned_typed_arguments_are_refused(call):
    with pytest.raises(ValueError, match="Buffer is not aligned for '.*' \\(8-byte alignment\\)"):
        call()


# window_match hands masses and limits to NumPy and reads ids byte-wise, so it takes all three
# misaligned (a column of a packed record array) and answers as for aligned copies.
@pytest.mark.parametrize("masses, ids, limits", [
    (packed_field([1.0, 2.0, 3.0], np.float64), None, LIMITS),
    (np.array([1.0, 2.0]), None, unaligned([1.5, 3.5], np.float64).reshape(2, 1, 1)),
    (np.array([1.0, 2.0]), packed_field([7, 8]), LIMITS),
], ids=["masses", "limits", "ids"])
def test_window_match_reads_misaligned_arguments(masses, ids, limits):
    aligned = [None if a is None else np.array(a) for a in (masses, ids, limits)]
    got = window_match(masses, ids, limits, True, True, True)
    expected = window_match(*aligned, True, True, True)
    for g, e in zip(got, expected):
        assert g.tolist() == e.tolist()



class ShortNumpy:
    """numpy, but the n-th call of `function` returns `replacement(size, dtype)` instead."""

    def __init__(self, function, n, replacement):
        self.function, self.n, self.replacement = function, n, replacement

    def __getattr__(self, name):
        real = getattr(np, name)
        if name != self.function:
            return real

        def function(size, dtype):
            self.n -= 1
            return self.replacement(size, dtype) if self.n == 0 else real(size, dtype)
        return function


@pytest.mark.parametrize("replacement", [lambda size, dtype: None,
                                         lambda size, dtype: np.empty(size - 1, dtype)],
                         ids=["None", "one short"])
@pytest.mark.parametrize("function, n", [("empty", 1), ("empty", 2), ("empty", 3), ("zeros", 1)],
                         ids=["diff", "inverse", "indices", "counts"])
def test_sorted_distinct_never_writes_past_what_np_returned(monkeypatch, function, n,
                                                             replacement):
    # A replaced np.empty that returned None (bound as an empty view) or a shorter array had
    # the scans write through a null pointer or past its end: a segfault.
    from quorbel.accel import sorted_distinct as module
    monkeypatch.setattr(module, "np", ShortNumpy(function, n, replacement))
    with pytest.raises(ValueError, match=f"np.{function} returned"):
        module.sorted_distinct(np.array([1, 1, 2]), return_inverse=True, return_counts=True,
                               presorted=True)


class HugeItems(np.ndarray):
    """An array that says its elements are 2**40 bytes long."""

    itemsize = 2**40


class ProdOf:
    """numpy, but np.prod returns `value`."""

    def __init__(self, value):
        self.value = value

    def __getattr__(self, name):
        return (lambda *args: self.value) if name == "prod" else getattr(np, name)


@pytest.mark.parametrize("module_name, call", [
    ("sorted_distinct", lambda a: sorted_distinct(a, presorted=True)),
    ("permute_rows", lambda a: permute_rows(a, np.arange(len(a)))),
])
@pytest.mark.parametrize("product", [bytearray(21), [1], "x"], ids=["bytearray", "list", "str"])
def test_an_element_size_factor_that_is_no_number_is_refused(monkeypatch, module_name, call,
                                                             product):
    # The size of an axis-0 element is the item size times np.prod(shape[1:]). A replaced np
    # whose prod returned a sequence turned the product into a repetition of it, 2**40 times
    # here; the allocation fails, and CPython 3.11 then frees the half-made bytearray with an
    # export count it never set, printing "deallocated bytearray object has exported buffers"
    # (the abort seen once in a long fuzzing run).
    monkeypatch.setattr(f"quorbel.accel.{module_name}.np", ProdOf(product))
    with pytest.raises(TypeError) as info:
        call(np.zeros((3, 2), np.uint8).view(HugeItems))
    assert str(info.value) == f"np.prod returned a {type(product).__name__}, not a number"
