# Types of the compiled module quorbel.accel.permute_rows.
from typing import Any

import numpy
import numpy.typing as npt

np = numpy
__test__: dict[str, Any]

def permute_rows(array: npt.NDArray[Any], indices: npt.NDArray[numpy.intp]) -> None:
    """Reorders axis 0 of `array` in place, as `array[:] = array[indices]` would; `indices`
    (C-contiguous intp) is consumed and left holding the identity."""
