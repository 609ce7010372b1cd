// Creating NumPy arrays from module code, through the module attribute `np`.
#pragma once

#include "ref.hpp"

#include <initializer_list>

namespace qb {

// np.<function>(*args) or np.<function>(*args, dtype=dtype), with `np` read from the module
// at call time. For example: call_numpy(s_empty, {length}, dtype_intp).
Ref call_numpy(PyObject *function, std::initializer_list<PyObject *> args,
               PyObject *dtype = nullptr);

// An attribute of the module attribute `np`, for example np.intp.
Ref numpy_attr(PyObject *name);

// Checks that `object` is a NumPy array (or a subclass): TypeError "Cannot convert X to
// numpy.ndarray" otherwise.
void require_ndarray(PyObject *object);

}  // namespace qb
