// Byte sequences given as column ranges of the rows of a byte matrix, as the stand-ins for the
// engine's span_collate and span_ranking modules bind and check them.
#pragma once

#include "error.hpp"
#include "view.hpp"

#include <cstdint>
#include <utility>

namespace host {

using Bytes2D = qb::ArrayView<qb::elem::uint8, 2, qb::Layout::strided, qb::Access::readonly>;
using Indices = qb::ArrayView<qb::elem::intp, 1, qb::Layout::strided, qb::Access::readonly>;

// Sequence k is row src_indices[k] of src, columns starts[k] to ends[k] (excluded).
struct ByteRanges {
    Bytes2D src;
    Indices src_indices;
    Indices starts;
    Indices ends;

    Py_ssize_t length() const noexcept { return src_indices.size(); }
    Py_ssize_t rows() const noexcept { return src.extent(0); }
    Py_ssize_t columns() const noexcept { return src.extent(1); }

    // True when sequence k names a row of src and a column range inside it.
    bool valid(Py_ssize_t k) const noexcept {
        if (k < 0 || k >= length()) return false;
        int64_t row = src_indices(k), start = starts(k), end = ends(k);
        return row >= 0 && row < rows() && start >= 0 && start <= end && end <= columns();
    }

    const uint8_t *first_byte(Py_ssize_t k) const noexcept {
        return &src(src_indices(k), starts(k));
    }
    Py_ssize_t size(Py_ssize_t k) const noexcept { return ends(k) - starts(k); }
};

// Binds the four arguments and checks every sequence; ValueError naming the first fault.
inline ByteRanges bind_byte_ranges(PyObject *src, PyObject *src_indices, PyObject *starts,
                                   PyObject *ends) {
    ByteRanges r{qb::bind<Bytes2D>(src), qb::bind<Indices>(src_indices),
                 qb::bind<Indices>(starts), qb::bind<Indices>(ends)};
    Py_ssize_t n = r.length();
    if (n == 0) return r;
    if (r.src.is_none())
        qb::raise_format(PyExc_ValueError, "src is None but there are %zd sequences", n);
    for (const auto &[name, view] : {std::pair{"starts", &r.starts}, std::pair{"ends", &r.ends}})
        if (view->size() < n)
            qb::raise_format(PyExc_ValueError, "%s has length %zd, shorter than src_indices (%zd)",
                             name, view->size(), n);
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!r.valid(k))
            qb::raise_format(PyExc_ValueError,
                             "sequence %zd is not a column range of a row of src", k);
    return r;
}

}  // namespace host
