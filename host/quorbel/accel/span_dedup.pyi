# Types of the compiled module quorbel.accel.span_dedup.
from typing import Any

import numpy
import numpy.typing as npt

np = numpy
__test__: dict[str, Any]

# Bound at import from the engine's quorbel.accel.span_ranking; span_dedup calls it with views
# of its four arguments and needs back an order in which equal sequences are adjacent.
def span_ranking(
    src: Any, src_indices: Any, starts: Any, ends: Any
) -> npt.NDArray[numpy.intp]: ...
def span_dedup(
    src: npt.NDArray[numpy.uint8] | None,
    src_indices: npt.NDArray[numpy.intp] | None,
    starts: npt.NDArray[numpy.intp] | None,
    ends: npt.NDArray[numpy.intp] | None,
) -> tuple[npt.NDArray[numpy.uint8], npt.NDArray[numpy.intp]]:
    """The distinct byte sequences among `src[src_indices[k], starts[k]:ends[k]]`, as the
    zero-padded rows of a new uint8 matrix as wide as `src`, and for each sequence its row."""
