#include "new_array.hpp"

#include "error.hpp"
#include "names.hpp"
#include "numpy_api.hpp"

#include <string>

namespace qb {

namespace {

// A dtype object that has bound as a declaration, with the format its arrays export. Entries
// are kept (with their dtype reference) for the life of the process; a dtype object is
// immutable in everything the format describes.
struct KnownDtype {
    const ViewDecl *decl;
    PyObject *descr;
    std::string format;
};

constexpr int max_known = 16;
KnownDtype known[max_known];
int known_count = 0;

const KnownDtype *find_known(const ViewDecl &decl, PyObject *descr) noexcept {
    for (int i = 0; i < known_count; ++i)
        if (known[i].decl == &decl && known[i].descr == descr) return &known[i];
    return nullptr;
}

void remember(const ViewDecl &decl, PyObject *descr, const char *format) {
    if (known_count == max_known || find_known(decl, descr)) return;
    known[known_count++] = KnownDtype{&decl, Py_NewRef(descr), format ? format : "B"};
}

const Name s_dtype{"dtype"};

}  // namespace

Ref empty_array(PyObject *empty, Py_ssize_t length, PyObject *dtype) {
    if (empty == detail::numpy_empty() && length >= 0 && detail::is_dtype(dtype))
        return check(detail::new_empty_1d(length, dtype));
    Ref count = check(PyLong_FromSsize_t(length));
    Ref kwnames = check(PyTuple_Pack(1, s_dtype.get()));
    PyObject *stack[] = {nullptr, count, dtype};
    return check(PyObject_Vectorcall(empty, stack + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames));
}

RawView RawView::bind_new_array(PyObject *array, const ViewDecl &decl) {
    detail::ArrayMemory memory;
    bool readonly = decl.access == Access::readonly;
    if (!detail::array_memory(array, memory) || memory.ndim != decl.ndim ||
        memory.ndim > max_view_ndim || (!readonly && !memory.writable) ||
        (decl.layout == Layout::contiguous && !memory.c_contiguous))
        return bind(array, decl);
    const KnownDtype *dtype = find_known(decl, memory.descr);
    if (!dtype) {
        RawView view = bind(array, decl);
        if (view.acquisition_) remember(decl, memory.descr, view.acquisition_->buffer.format);
        return view;
    }

    // The acquisition holds the array as a buffer request would; NumPy's arrays need no release
    // call (array_memory checks), so releasing it only drops the reference.
    auto *a = new Acquisition;
    a->type = decl.type;
    a->readonly = readonly;
    Py_buffer &b = a->buffer;
    b.buf = memory.data;
    b.obj = Py_NewRef(array);
    b.itemsize = static_cast<Py_ssize_t>(decl.type->size);
    b.len = b.itemsize;
    for (int i = 0; i < memory.ndim; ++i) b.len *= memory.shape[i];
    b.readonly = memory.writable ? 0 : 1;
    b.ndim = memory.ndim;
    b.format = const_cast<char *>(dtype->format.c_str());
    b.shape = nullptr;  // views keep their own extents and strides
    b.strides = nullptr;
    b.suboffsets = nullptr;
    b.internal = nullptr;
    a->count.store(1, std::memory_order_relaxed);

    RawView view;
    view.acquisition_ = a;
    view.data_ = memory.data;
    view.ndim_ = memory.ndim;
    for (int i = 0; i < memory.ndim; ++i) {
        view.shape_[i] = memory.shape[i];
        view.strides_[i] = memory.strides[i];
    }
    view.state_ = State::bound;
    return view;
}

}  // namespace qb
