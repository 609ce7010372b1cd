// The elements along axis 0 of an array, as opaque byte blocks read and written through the
// buffer of the object that owns the array's memory.
//
//     ByteImage rows = byte_image_of(array, FrombufferDtype::keyword);
//     std::memcpy(spare, rows.element(p), rows.itemsize);
#pragma once

#include "view.hpp"

#include <cstddef>

namespace qb {

using ByteView = ArrayView<elem::uint8, 1, Layout::contiguous>;

// How np.frombuffer receives its dtype: np.frombuffer(base, dtype=np.uint8) or
// np.frombuffer(base, np.uint8).
enum class FrombufferDtype { keyword, positional };

struct ByteImage {
    ByteView data;           // every byte of the base's buffer, writable
    char *first = nullptr;   // element 0 of the array, inside `data` whenever an element exists
    Py_ssize_t length = 0;   // elements along axis 0
    size_t stride = 0;       // bytes from one element to the next
    size_t itemsize = 0;     // bytes of one element: item size times the extents of axes 1, ...

    char *element(Py_ssize_t p) const noexcept { return first + static_cast<size_t>(p) * stride; }

    // Bytes from element 0 to the end of the last element; 0 when no byte is addressed.
    size_t span() const noexcept {
        if (length == 0 || itemsize == 0) return 0;
        return static_cast<size_t>(length - 1) * stride + itemsize;
    }

    // True when [p, p + size) shares a byte with one of the elements.
    bool overlaps(const void *p, size_t size) const noexcept;
};

// Reads `array` as its module code does, in this order:
//   - with more than one dimension and at least one element, element 0 must be C-contiguous:
//     ValueError "Subarrays must be C-contiguous";
//   - base = array.base, or array itself when that is None;
//   - data = np.frombuffer(base, uint8), bound writable and contiguous (a read-only owner fails);
//   - length = array.shape[0], stride = array.strides[0] (size_t: a reversed array fails with
//     "can't convert negative value to size_t"), itemsize = array.itemsize, times
//     np.prod(array.shape[1:]) with more than one dimension (a product that is not a number
//     fails with TypeError "np.prod returned a <type>, not a number").
// Element p is addressed from the array's own element 0, wherever that lies in the base's
// buffer; elements that would reach outside that buffer fail with ValueError.
ByteImage byte_image_of(PyObject *array, FrombufferDtype dtype_arg);

}  // namespace qb
