# Types of the compiled module quorbel.accel.fragmentation.
#
# The records are those of the engine's quorbel.dtypes: `fragments` (45 bytes) from `fragment`
# and `fragment_peptide`, `basic_fragments` (13 bytes) from `fragment_peptide_minimal`.
from collections.abc import Callable
from types import ModuleType
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt, TypeVar

import numpy
import numpy.typing as npt
from typing_extensions import disjoint_base

np = numpy
# The engine's quorbel.dtypes and quorbel.const, and two names of quorbel.mass, read at use.
dtypes: ModuleType
const: ModuleType
aa_masses: npt.NDArray[numpy.float64]
ion_mass: Callable[[Any], float]
__test__: dict[str, Any]

_F = TypeVar("_F", bound=Fragmentation)
_Int = SupportsInt | SupportsIndex
_Float = SupportsFloat | SupportsIndex
_Records = npt.NDArray[numpy.void]

# A native layout: a class cannot derive from it and from another such class at once.
@disjoint_base
class Fragmentation:
    """Fragment ions of peptides, from the tables of one search context."""

    # `context`: the engine's search context; its configuration gives the modifications and
    # ion types, its `peptide_db` the peptides of `fragment_peptide`.
    def __init__(self, context: Any) -> None: ...
    def set_aminoacid_masses(self, aa_masses: npt.NDArray[numpy.float64]) -> None: ...
    def fragment(
        self,
        base_sequence: bytes | bytearray,
        modifications: npt.NDArray[numpy.uint8] | bytes | bytearray,
        peptide_length: _Int,
        include_precursor: _Int,
        peptide_mass: _Float,
    ) -> _Records: ...
    # `peptide_index` is handed to the peptide database unchanged.
    def fragment_peptide(self, peptide_index: Any, add_precursor: object = False) -> _Records: ...
    def fragment_peptide_minimal(
        self, peptide_index: Any, add_precursor: object = False
    ) -> _Records: ...
    def __reduce_accel__(self) -> tuple[Any, ...]: ...
    def __setstate_accel__(self, state: tuple[Any, ...]) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...]) -> None: ...

exports: list[type[Fragmentation]]

# Rebuilds a pickled object: the class, the layout checksum of the state, the state tuple
# (None: an unconstructed object whose state is set afterwards).
def __pyx_unpickle_Fragmentation(
    cls: type[_F], checksum: _Int, state: tuple[Any, ...] | None
) -> _F: ...
