// quorbel.accel.span_collate: stands in for the engine's own module of that name, so that
// span_dedup installs and runs on its own. Not part of the system.
//
// byte_ranges_context(src, src_indices, starts, ends) binds and checks the byte sequences;
// the C function span_collate, exported through __pyx_capi__, compares two of them.

#include "module.hpp"

#include "byte_ranges_context.hpp"

#include <cstring>
#include <new>

namespace {

using namespace qb;

// Orders sequences a and b (pointers to intp sequence numbers) by length, then bytes; 0 when
// equal. A sequence number or range that is not valid (only possible if the caller passes
// foreign numbers, or the inputs changed after the context was made) compares unequal.
int span_collate(const void *a, const void *b, void *context) {
    const host::ByteRanges &r = static_cast<const ByteRangesContext *>(context)->ranges;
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

PyObject *context_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"src", "src_indices", "starts", "ends", nullptr};
    PyObject *src, *src_indices, *starts, *ends;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:byte_ranges_context",
                                     const_cast<char **>(keywords), &src, &src_indices, &starts,
                                     &ends))
        return nullptr;
    try {
        host::ByteRanges ranges = host::bind_byte_ranges(src, src_indices, starts, ends);
        Ref self = check(type->tp_alloc(type, 0));
        new (&reinterpret_cast<ByteRangesContext *>(self.get())->ranges)
            host::ByteRanges(std::move(ranges));
        return self.release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

void context_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<ByteRangesContext *>(self)->ranges.~ByteRanges();
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot context_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(context_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(context_dealloc)},
    {Py_tp_doc, const_cast<char *>(
                    "byte_ranges_context(src, src_indices, starts, ends)\n\n"
                    "The byte sequences that span_collate compares: row src_indices[k] of src, "
                    "columns starts[k] to ends[k].")},
    {0, nullptr},
};

PyType_Spec context_spec = {
    "quorbel.accel.span_collate.byte_ranges_context",
    sizeof(ByteRangesContext),
    0,
    Py_TPFLAGS_DEFAULT,
    context_slots,
};

void module_code() {
    set_attr("byte_ranges_context", check(PyType_FromSpec(&context_spec)));
    Ref capsule = check(PyCapsule_New(reinterpret_cast<void *>(span_collate),
                                      span_collate_signature, nullptr));
    Ref capi = check(PyDict_New());
    check(PyDict_SetItemString(capi, "span_collate", capsule));
    set_attr("__pyx_capi__", capi);
}

const ModuleSpec spec{
    .name = "span_collate",
    .full_name = "quorbel.accel.span_collate",
    .doc = "Stand-in for the engine's span_collate module: the context type byte_ranges_context "
           "and the C comparison function span_collate (in __pyx_capi__).",
    .file = __FILE__,
    .numpy = NumpyApi::at_exec,
    .body = module_code,
};

}  // namespace

QUORBEL_MODULE(span_collate, spec)
