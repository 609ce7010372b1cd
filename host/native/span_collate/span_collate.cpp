// quorbel.accel.span_collate: stands in for the engine's own module of that name, so that
// span_dedup installs and runs on its own. Not part of the system.
//
// byte_ranges_context(src, src_indices, starts, ends) binds and checks the byte sequences;
// the C function span_collate, exported through __pyx_capi__, compares two of them.

#include "../bind_byte_ranges.hpp"
#include "class.hpp"
#include "module.hpp"

#include <cstring>

namespace {

using namespace qb;
using host::ByteRanges;

// Orders sequences a and b (pointers to intp sequence numbers) by length, then bytes; 0 when
// equal. A sequence number or range that is not valid (only possible if the caller passes
// foreign numbers, or the inputs changed after the context was made) compares unequal.
int span_collate(const void *a, const void *b, void *context) {
    const ByteRanges &r = static_cast<const span_dedup::ByteRangesContext *>(context)->fields;
    Py_ssize_t i = *static_cast<const int64_t *>(a);
    Py_ssize_t j = *static_cast<const int64_t *>(b);
    if (!r.valid(i) || !r.valid(j)) return i < j ? -1 : 1;
    Py_ssize_t n = r.size(i), m = r.size(j);
    if (n != m) return n < m ? -1 : 1;
    const uint8_t *p = r.first_byte(i), *q = r.first_byte(j);
    Py_ssize_t step = r.src.stride(1);
    if (step == 1) return std::memcmp(p, q, static_cast<size_t>(n));
    for (Py_ssize_t k = 0; k < n; ++k, p += step, q += step)
        if (*p != *q) return *p < *q ? -1 : 1;
    return 0;
}

constexpr char span_collate_signature[] = "int (void const *, void const *, void *)";

void init_context(ByteRanges &self, PyObject *src, PyObject *src_indices, PyObject *starts,
                  PyObject *ends) {
    host::bind_byte_ranges(self, src, src_indices, starts, ends);
}

const Class byte_ranges_context{
    .name = "byte_ranges_context",
    .instance = instance_of<ByteRanges>,
    .doc = "The byte sequences that span_collate compares: row src_indices[k] of src, columns "
           "starts[k] to ends[k].",
    .init = {.name = "__init__",
             .params = {"src", "src_indices", "starts", "ends"},
             .doc = no_docstring,
             .impl = typed<init_context>},
};
constexpr const Class *classes[] = {&byte_ranges_context};

void module_code() {
    Ref capsule = check(PyCapsule_New(reinterpret_cast<void *>(span_collate),
                                      span_collate_signature, nullptr));
    Ref capi = check(PyDict_New());
    check(PyDict_SetItemString(capi, "span_collate", capsule));
    set_attr("__pyx_capi__", capi);
}

}  // namespace

QUORBEL_MODULE(span_collate, {
    .doc = "Stand-in for the engine's span_collate module: the context type byte_ranges_context "
           "and the C comparison function span_collate (in __pyx_capi__).",
    .classes = classes,
    .code = module_code,
})
