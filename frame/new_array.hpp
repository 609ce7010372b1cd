// Creating and binding the arrays that module code returns or uses as scratch, without the
// cost of a Python call and a buffer request on every call.
//
//     Ref result = empty_array(numpy_attr(s_empty), length, dtype);
//     auto rows = bind_new_array<ArrayView<cfragment, 1>>(result);
//
// NumPy builds a format string for every array that exports a buffer, which for a record
// dtype costs several microseconds. The first array of a given dtype object is bound through
// the buffer protocol with every check and message of bind(); once a dtype object has bound as
// a declaration, further exact NumPy arrays of that very dtype object are bound from the
// array's own data pointer, extents and strides, after the same checks of dimensions,
// writability and layout. Any other object is bound by bind().
#pragma once

#include "ref.hpp"
#include "view.hpp"

namespace qb {

// empty(length, dtype=dtype), where `empty` is what module code looked up as np.empty. When it
// is NumPy's own function and `dtype` a dtype object, the array is created without a Python
// call; the result is the same.
Ref empty_array(PyObject *empty, Py_ssize_t length, PyObject *dtype);

template <class View>
View bind_new_array(PyObject *array) {
    return View(RawView::bind_new_array(array, View::decl));
}

}  // namespace qb
