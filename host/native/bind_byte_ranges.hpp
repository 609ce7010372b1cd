// Binding and checking the byte sequences that the stand-ins for the engine's span_collate and
// span_ranking modules are given, in the layout that span_dedup declares (byte_ranges.hpp).
#pragma once

#include "byte_ranges.hpp"
#include "error.hpp"

#include <utility>

namespace host {

using span_dedup::ByteRanges;

// Binds the four arguments into `r` and checks every sequence; ValueError naming the first fault.
inline void bind_byte_ranges(ByteRanges &r, PyObject *src, PyObject *src_indices,
                             PyObject *starts, PyObject *ends) {
    qb::bind_into(r.src, src);
    qb::bind_into(r.src_indices, src_indices);
    qb::bind_into(r.starts, starts);
    qb::bind_into(r.ends, ends);
    Py_ssize_t n = r.length();
    if (n == 0) return;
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
}

}  // namespace host
