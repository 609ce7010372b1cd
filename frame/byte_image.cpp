#include "byte_image.hpp"

#include "array.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "module.hpp"
#include "names.hpp"
#include "numpy_api.hpp"

#include <cstdint>

namespace qb {

namespace {

const Name s_ndim{"ndim"};
const Name s_shape{"shape"};
const Name s_strides{"strides"};
const Name s_itemsize{"itemsize"};
const Name s_base{"base"};
const Name s_flags{"flags"};
const Name s_c_contiguous{"c_contiguous"};
const Name s_prod{"prod"};
const Int c_0{0};
const Int c_1{1};

// np.frombuffer(base, dtype=np.uint8) or np.frombuffer(base, np.uint8)
const ArraySpec frombuffer_keyword{.function = NumpyFunction::frombuffer,
                                   .dtype = numpy_dtype(NumpyType::uint8),
                                   .dtype_arg = DtypeArg::keyword};
const ArraySpec frombuffer_positional{.function = NumpyFunction::frombuffer,
                                      .dtype = numpy_dtype(NumpyType::uint8),
                                      .dtype_arg = DtypeArg::positional};

bool greater(PyObject *a, PyObject *b) {
    return check(PyObject_RichCompareBool(a, b, Py_GT)) != 0;
}

bool more_than_one_dimension(PyObject *array) { return greater(attr(array, s_ndim), c_1); }

Ref first_extent(PyObject *array) { return check(PyObject_GetItem(attr(array, s_shape), c_0)); }

// Elements of axis 0 are copied and compared as single blocks; element 0 stands for all.
void require_contiguous_elements(PyObject *array) {
    if (!more_than_one_dimension(array) || !greater(first_extent(array), c_0)) return;
    Ref element = check(PyObject_GetItem(array, c_0));
    Ref contiguous = attr(attr(element, s_flags), s_c_contiguous);
    if (!to_bool(contiguous)) raise(PyExc_ValueError, "Subarrays must be C-contiguous");
}

// Address of the array's element 0. A NumPy array says it directly; any other exporter is
// asked for a buffer of itself.
char *first_byte(PyObject *array) {
    if (char *first = array_first_byte(array)) return first;
    Py_buffer buffer;
    check(PyObject_GetBuffer(array, &buffer, PyBUF_STRIDES));
    char *first = static_cast<char *>(buffer.buf);
    PyBuffer_Release(&buffer);
    return first;
}

// The elements must lie inside the base's buffer, which is all that `data` keeps alive.
void locate_elements(ByteImage &image, PyObject *array) {
    image.first = first_byte(array);
    if (image.length == 0 || image.itemsize == 0) return;  // no byte is addressed
    auto start = reinterpret_cast<uintptr_t>(image.data.data());
    auto first = reinterpret_cast<uintptr_t>(image.first);
    size_t last, end;
    bool inside = first >= start &&
                  !__builtin_mul_overflow(static_cast<size_t>(image.length - 1), image.stride,
                                          &last) &&
                  !__builtin_add_overflow(first - start, last, &end) &&
                  !__builtin_add_overflow(end, image.itemsize, &end) &&
                  end <= static_cast<size_t>(image.data.size());
    if (!inside) raise(PyExc_ValueError, "array lies outside the buffer of its base");
}

}  // namespace

bool ByteImage::overlaps(const void *p, size_t size) const noexcept {
    if (length == 0 || itemsize == 0 || size == 0) return false;
    auto begin = reinterpret_cast<uintptr_t>(first);
    auto low = reinterpret_cast<uintptr_t>(p);
    uintptr_t high = low + size;
    if (high <= begin) return false;
    // Elements start and end in ascending order: only the first one that ends after `low`
    // can be the first to share a byte.
    size_t k = 0;
    if (low >= begin + itemsize) {
        if (stride == 0) return false;
        k = (low - begin - itemsize) / stride + 1;
        if (k >= static_cast<size_t>(length)) return false;
    }
    return begin + k * stride < high;
}

ByteImage byte_image_of(PyObject *array, FrombufferDtype dtype_arg) {
    ByteImage image;
    require_contiguous_elements(array);
    Ref base = attr(array, s_base);
    base = base.get() == Py_None ? Ref::borrow(array) : attr(array, s_base);
    const ArraySpec &frombuffer =
        dtype_arg == FrombufferDtype::keyword ? frombuffer_keyword : frombuffer_positional;
    image.data = array_from<ByteView>(frombuffer, base).view;
    image.length = to_intp(first_extent(array));
    image.stride = to_size_t(check(PyObject_GetItem(attr(array, s_strides), c_0)));
    image.itemsize = to_size_t(attr(array, s_itemsize));
    if (more_than_one_dimension(array)) {
        Ref prod = numpy_attr(s_prod);
        Ref from_1 = check(PySlice_New(c_1, Py_None, Py_None));  // shape[1:]
        Ref inner_shape = check(PyObject_GetItem(attr(array, s_shape), from_1));
        Ref inner = check(PyObject_CallOneArg(prod, inner_shape));
        // Only a number may scale the item size: times a sequence (a replaced np.prod's), the
        // product would be a repetition of it, perhaps item-size times over. NumPy's prod gives
        // an integer, or a float for no axes.
        if (!PyNumber_Check(inner))
            raise_format(PyExc_TypeError, "np.prod returned a %.200s, not a number",
                         Py_TYPE(inner.get())->tp_name);
        Ref itemsize = check(PyLong_FromSize_t(image.itemsize));
        image.itemsize = to_size_t(check(PyNumber_Multiply(itemsize, inner)));
    }
    locate_elements(image, array);
    return image;
}

}  // namespace qb
