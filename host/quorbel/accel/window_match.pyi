# Types of the compiled module quorbel.accel.window_match.
#
# The outputs come in the order matches, unique, counts, holding only those asked for: a tuple
# for none or several, the bare array for exactly one. One overload per combination of the
# three flags; when a flag is not a literal bool, the last one gives the general form.
from typing import Any, Literal, SupportsIndex, SupportsInt, overload

import numpy
import numpy.typing as npt

np = numpy
__test__: dict[str, Any]

# Imported from the engine's quorbel.utils when the module loads; never called here.
def get_chunk_indices(length: Any, chunk_size: Any) -> Any: ...

# The match record: (mass_index, intp), (id, intp), 16 bytes.
result_dtype: numpy.dtype[numpy.void]

_Matches = npt.NDArray[numpy.void]  # records of result_dtype
_Intp = npt.NDArray[numpy.intp]
_Masses = npt.NDArray[numpy.float64]
_Ids = npt.NDArray[numpy.intp] | None
_Count = SupportsInt | SupportsIndex

@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[False],
    return_unique: Literal[False],
    return_counts: Literal[False],
    max_count: _Count = ...,
) -> tuple[()]: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[False],
    return_unique: Literal[False],
    return_counts: Literal[True],
    max_count: _Count = ...,
) -> _Intp: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[False],
    return_unique: Literal[True],
    return_counts: Literal[False],
    max_count: _Count = ...,
) -> _Intp: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[False],
    return_unique: Literal[True],
    return_counts: Literal[True],
    max_count: _Count = ...,
) -> tuple[_Intp, _Intp]: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[True],
    return_unique: Literal[False],
    return_counts: Literal[False],
    max_count: _Count = ...,
) -> _Matches: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[True],
    return_unique: Literal[False],
    return_counts: Literal[True],
    max_count: _Count = ...,
) -> tuple[_Matches, _Intp]: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[True],
    return_unique: Literal[True],
    return_counts: Literal[False],
    max_count: _Count = ...,
) -> tuple[_Matches, _Intp]: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: Literal[True],
    return_unique: Literal[True],
    return_counts: Literal[True],
    max_count: _Count = ...,
) -> tuple[_Matches, _Intp, _Intp]: ...
@overload
def window_match(
    masses: _Masses,
    ids: _Ids,
    limits: _Masses,
    return_matches: object,
    return_unique: object,
    return_counts: object,
    max_count: _Count = ...,
) -> _Matches | _Intp | tuple[npt.NDArray[Any], ...]: ...
