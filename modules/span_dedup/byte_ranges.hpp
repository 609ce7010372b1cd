// The byte sequences that span_dedup de-duplicates: sequence k is row src_indices[k] of src,
// columns starts[k] to ends[k] (excluded).
//
// The engine's span_collate module holds the same four arrays in its byte_ranges_context
// objects, which span_dedup makes and hands to the comparison function. Their instance layout is
// declared here, on the side of the module that relies on it: span_dedup checks the size of the
// context type against it at import, and the stand-in for span_collate is built from it.
#pragma once

#include "arguments.hpp"
#include "view.hpp"

#include <cstdint>

namespace span_dedup {

using Bytes2D = qb::ArrayView<qb::elem::uint8, 2, qb::Layout::strided, qb::Access::readonly>;
using Indices = qb::ArrayView<qb::elem::intp, 1, qb::Layout::strided, qb::Access::readonly>;

struct ByteRanges : qb::Fields {
    Bytes2D src;
    Indices src_indices;
    Indices starts;
    Indices ends;

    Py_ssize_t length() const noexcept { return src_indices.size(); }
    Py_ssize_t rows() const noexcept { return src.extent(0); }
    Py_ssize_t columns() const noexcept { return src.extent(1); }

    // True when the row and the column range lie inside src.
    bool in_bounds(int64_t row, int64_t start, int64_t end) const noexcept {
        return static_cast<uint64_t>(row) < static_cast<uint64_t>(rows()) && start >= 0 &&
               start <= end && end <= columns();
    }
    // True when k is a sequence number whose sequence lies inside src.
    bool valid(Py_ssize_t k) const noexcept {
        return k >= 0 && k < length() && in_bounds(src_indices(k), starts(k), ends(k));
    }

    const uint8_t *first_byte(Py_ssize_t k) const noexcept {
        return &src(src_indices(k), starts(k));
    }
    Py_ssize_t size(Py_ssize_t k) const noexcept { return ends(k) - starts(k); }
};

// An instance of the engine's byte_ranges_context.
using ByteRangesContext = qb::Instance<ByteRanges>;

}  // namespace span_dedup
