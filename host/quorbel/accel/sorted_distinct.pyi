# Types of the compiled module quorbel.accel.sorted_distinct.
#
# The result is always a tuple: the unique elements (same dtype as `array`), then the index,
# inverse and counts arrays that were asked for, in that order. One overload per combination of
# the three flags; when a flag is not a literal bool, the last one gives the general form.
from typing import Any, Literal, TypeVar, overload

import numpy
import numpy.typing as npt

np = numpy
__test__: dict[str, Any]

_S = TypeVar("_S", bound=numpy.generic)
_Intp = npt.NDArray[numpy.intp]
_Order = npt.NDArray[numpy.intp] | None
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[False] = ...,
    return_inverse: Literal[False] = ...,
    return_counts: Literal[False] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S]]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[True] = ...,
    return_inverse: Literal[False] = ...,
    return_counts: Literal[False] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[False] = ...,
    return_inverse: Literal[True] = ...,
    return_counts: Literal[False] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[False] = ...,
    return_inverse: Literal[False] = ...,
    return_counts: Literal[True] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[True] = ...,
    return_inverse: Literal[True] = ...,
    return_counts: Literal[False] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp, _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[True] = ...,
    return_inverse: Literal[False] = ...,
    return_counts: Literal[True] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp, _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[False] = ...,
    return_inverse: Literal[True] = ...,
    return_counts: Literal[True] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp, _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: Literal[True] = ...,
    return_inverse: Literal[True] = ...,
    return_counts: Literal[True] = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], _Intp, _Intp, _Intp]: ...
@overload
def sorted_distinct(
    array: npt.NDArray[_S],
    return_index: bool = ...,
    return_inverse: bool = ...,
    return_counts: bool = ...,
    order: _Order = ...,
    presorted: bool = ...,
) -> tuple[npt.NDArray[_S], *tuple[_Intp, ...]]: ...
