# Types of the compiled module quorbel.accel.memberof.
#
# Every function answers, for each element of `elements`, whether it occurs in `test_elements`,
# as a new bool array as long as `elements`. Both arguments are one-dimensional, writable
# vectors of the function's element type (any stride); None stands for an empty vector.
from collections.abc import Callable, Mapping
from typing import Any, Literal, Protocol, TypeVar, overload, type_check_only

import numpy
import numpy.typing as npt

np = numpy
__test__: dict[str, Any]

_Bool = npt.NDArray[numpy.bool_]
_S_contra = TypeVar("_S_contra", bound=numpy.generic, contravariant=True)

def memberof_long(
    elements: npt.NDArray[numpy.int64] | None, test_elements: npt.NDArray[numpy.int64] | None
) -> _Bool: ...
def memberof_schar(
    elements: npt.NDArray[numpy.int8] | None, test_elements: npt.NDArray[numpy.int8] | None
) -> _Bool: ...
def memberof_ushort(
    elements: npt.NDArray[numpy.uint16] | None, test_elements: npt.NDArray[numpy.uint16] | None
) -> _Bool: ...
def memberof_double(
    elements: npt.NDArray[numpy.float64] | None, test_elements: npt.NDArray[numpy.float64] | None
) -> _Bool: ...
def memberof_long_in_ushort(
    elements: npt.NDArray[numpy.int64] | None, test_elements: npt.NDArray[numpy.uint16] | None
) -> _Bool:
    """The test elements are widened to int64 before they are loaded."""

@type_check_only
class _Specialisation(Protocol[_S_contra]):
    """One element type of `memberof`, for both arguments."""

    @property
    def __signatures__(self) -> None: ...
    def __call__(
        self,
        elements: npt.NDArray[_S_contra] | None,
        test_elements: npt.NDArray[_S_contra] | None,
    ) -> _Bool: ...

@type_check_only
class _Memberof(Protocol):
    """The generic membership function: a call picks the specialisation from the dtype of
    `elements` (a 1-D vector; test_elements must then have the same element type); a
    subscription with a type name, a type or a one-item tuple of either returns it directly."""

    @property
    def __signatures__(self) -> Mapping[str, _Specialisation[Any]]: ...
    def __call__(
        self, elements: npt.NDArray[Any] | None, test_elements: npt.NDArray[Any] | None
    ) -> _Bool: ...
    # A type key stands for its __name__: int for "int", float for "float" (32 bits), but bool
    # for "bool", which is no key. "char" takes any one-byte element type (signed, unsigned,
    # bool).
    @overload
    def __getitem__(self, key: Literal["char"]) -> _Specialisation[Any]: ...
    @overload
    def __getitem__(self, key: Literal["short"]) -> _Specialisation[numpy.int16]: ...
    @overload
    def __getitem__(self, key: Literal["int"] | type[int]) -> _Specialisation[numpy.int32]: ...
    @overload
    def __getitem__(self, key: Literal["long", "long long"]) -> _Specialisation[numpy.int64]: ...
    @overload
    def __getitem__(self, key: Literal["unsigned char"]) -> _Specialisation[numpy.uint8]: ...
    @overload
    def __getitem__(self, key: Literal["unsigned short"]) -> _Specialisation[numpy.uint16]: ...
    @overload
    def __getitem__(self, key: Literal["unsigned int"]) -> _Specialisation[numpy.uint32]: ...
    @overload
    def __getitem__(
        self, key: Literal["unsigned long", "unsigned long long"]
    ) -> _Specialisation[numpy.uint64]: ...
    @overload
    def __getitem__(
        self, key: Literal["float"] | type[float]
    ) -> _Specialisation[numpy.float32]: ...
    @overload
    def __getitem__(self, key: Literal["double"]) -> _Specialisation[numpy.float64]: ...
    @overload
    def __getitem__(self, key: str | type | tuple[str | type, ...]) -> _Specialisation[Any]: ...

memberof: _Memberof

# The six membership functions: memberof_long, memberof_schar, memberof_double,
# memberof_long_in_ushort, memberof_ushort, memberof.
exports: list[Callable[[Any, Any], _Bool]]
