#include "view.hpp"

#include "error.hpp"
#include "format.hpp"
#include "numpy_api.hpp"

#include <cstdio>
#include <new>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace qb {

namespace {

[[noreturn]] void acquisition_count_fault(
    int count, std::source_location where = std::source_location::current()) {
    char message[80];
    std::snprintf(message, sizeof message, "Acquisition count is %d (line %d)", count,
                  static_cast<int>(where.line()));
    Py_FatalError(message);
}

// Every binding makes an acquisition and the last view drops it; a few are kept for reuse. Only
// touched with the interpreter lock held (binding, and the release of a buffer).
Acquisition *spare_acquisitions = nullptr;
int spare_count = 0;
constexpr int max_spare = 16;

Acquisition *new_acquisition(const TypeInfo *type, bool readonly) {
    Acquisition *a = spare_acquisitions;
    if (a) {
        spare_acquisitions = a->next_spare;
        --spare_count;
    } else {
        a = new Acquisition;
    }
    a->type = type;
    a->readonly = readonly;
    a->format_of_earlier_array = false;
    a->next_spare = nullptr;
    return a;
}

void delete_acquisition(Acquisition *a) noexcept {
    if (spare_count == max_spare) {
        delete a;
        return;
    }
    a->next_spare = spare_acquisitions;
    spare_acquisitions = a;
    ++spare_count;
}

void acquire(Acquisition *a) noexcept {
    int before = a->count.fetch_add(1, std::memory_order_relaxed);
    if (before < 0) acquisition_count_fault(before + 1);
}

// Drops one view's share; the last one releases the buffer (interpreter lock held).
void unacquire(Acquisition *a) noexcept {
    int after = a->count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (after > 0) return;
    if (after < 0) acquisition_count_fault(after);
    PyBuffer_Release(&a->buffer);
    delete_acquisition(a);
}

std::string_view type_name(const ViewDecl &d, std::string &storage) {
    if (d.access == Access::readonly) {
        storage = std::string("const ") + d.type->name;
        return storage;
    }
    return d.type->name;
}

// Item size and layout checks, shared by fresh buffers, reused view objects and arrays of a
// known dtype.
void check_item_size_and_layout(const ViewDecl &d, Py_ssize_t itemsize, int ndim,
                                const Py_ssize_t *shape, const Py_ssize_t *strides,
                                const Py_ssize_t *suboffsets) {
    if (static_cast<size_t>(itemsize) != d.type->size) {
        std::string storage;
        std::string_view name = type_name(d, storage);
        raise_format(PyExc_ValueError,
                     "Item size of buffer (%zu byte%s) does not match size of '%s' (%zu byte%s)",
                     static_cast<size_t>(itemsize), itemsize == 1 ? "" : "s",
                     std::string(name).c_str(), d.type->size, d.type->size == 1 ? "" : "s");
    }
    Py_ssize_t total = itemsize;
    for (int i = 0; i < ndim; ++i) total *= shape[i];
    if (total == 0) return;
    if (suboffsets) {
        for (int i = 0; i < ndim; ++i)
            if (suboffsets[i] >= 0)
                raise_format(PyExc_ValueError, "Buffer not compatible with direct access in dimension %d.", i);
        if (!strides) raise(PyExc_ValueError, "Buffer exposes suboffsets but no strides");
    }
    if (d.layout != Layout::contiguous || !strides) return;
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] <= 1) continue;
        bool ok = i == ndim - 1 ? strides[i] == itemsize
                                : (strides[i] < 0 ? -strides[i] : strides[i]) >= itemsize;
        if (!ok) raise(PyExc_ValueError, "Buffer and memoryview are not contiguous in the same dimension.");
    }
    Py_ssize_t expected = itemsize;
    for (int i = ndim - 1; i >= 0; --i) {
        if (shape[i] > 1 && strides[i] != expected) raise(PyExc_ValueError, "Buffer not C contiguous.");
        expected *= shape[i];
    }
}

// Kernels read elements through typed pointers: misaligned ones would be undefined behaviour,
// and a vectorised loop may use aligned loads on them.
void check_alignment(const ViewDecl &d, const char *data, int ndim, const Py_ssize_t *shape,
                     const Py_ssize_t *strides) {
    const auto alignment = static_cast<Py_ssize_t>(d.type->alignment);
    if (alignment <= 1) return;
    bool aligned = reinterpret_cast<uintptr_t>(data) % alignment == 0;
    for (int i = 0; i < ndim; ++i) {
        if (shape[i] == 0) return;  // no elements
        if (shape[i] > 1 && strides[i] % alignment != 0) aligned = false;
    }
    if (!aligned) {
        std::string storage;
        std::string_view name = type_name(d, storage);
        raise_format(PyExc_ValueError, "Buffer is not aligned for '%s' (%zu-byte alignment)",
                     std::string(name).c_str(), d.type->alignment);
    }
}

// ---- arrays of a known dtype ----

// NumPy builds a format string for every buffer it exports, which for a record dtype costs
// microseconds, and the format must then be matched. A dtype object is immutable in everything
// the format describes, and NumPy derives the format from the dtype and the alignment of the
// array's memory alone; so once an exact NumPy array has bound as an element type, later arrays
// of the same dtype object and alignment bind from the array's own data pointer, extents and
// strides, after the same checks of dimensions, writability, layout and alignment. Entries keep
// their dtype alive for the life of the process; a full table only means more buffer requests.
// Element types are static (their declarations may not be).
struct KnownFormat {
    const TypeInfo *type = nullptr;
    PyObject *descr = nullptr;
    uint8_t alignment_class = 0;
    std::string format;
};

constexpr size_t known_slots = 256;  // a power of two
constexpr size_t known_probes = 8;
KnownFormat known_formats[known_slots];

size_t known_slot(const ViewDecl &d, const detail::ArrayMemory &m) noexcept {
    uint64_t key = reinterpret_cast<uintptr_t>(d.type) ^ (reinterpret_cast<uintptr_t>(m.descr) << 7) ^
                   m.alignment_class;
    key *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(key >> 56);
}

const KnownFormat *find_known(const ViewDecl &d, const detail::ArrayMemory &m) noexcept {
    size_t slot = known_slot(d, m);
    for (size_t probe = 0; probe < known_probes; ++probe) {
        const KnownFormat &k = known_formats[(slot + probe) & (known_slots - 1)];
        if (!k.type) return nullptr;
        if (k.type == d.type && k.descr == m.descr && k.alignment_class == m.alignment_class)
            return &k;
    }
    return nullptr;
}

void remember(const ViewDecl &d, const detail::ArrayMemory &m, const char *format) {
    size_t slot = known_slot(d, m);
    for (size_t probe = 0; probe < known_probes; ++probe) {
        KnownFormat &k = known_formats[(slot + probe) & (known_slots - 1)];
        if (k.type) continue;
        k.format = format ? format : "B";
        k.type = d.type;
        k.descr = Py_NewRef(m.descr);
        k.alignment_class = m.alignment_class;
        return;
    }
}

// ---- the view object handed to Python ----

struct ViewObject {
    PyObject_HEAD
    RawView view;
};

PyTypeObject *view_object_type = nullptr;

void view_object_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<ViewObject *>(self)->view.~RawView();
    type->tp_free(self);
    Py_DECREF(type);
}

bool c_contiguous(const RawView &v, Py_ssize_t itemsize) {
    Py_ssize_t expected = itemsize;
    for (int i = v.ndim() - 1; i >= 0; --i) {
        if (v.extent(i) == 0) return true;
        if (v.extent(i) > 1 && v.stride(i) != expected) return false;
        expected *= v.extent(i);
    }
    return true;
}

bool f_contiguous(const RawView &v, Py_ssize_t itemsize) {
    Py_ssize_t expected = itemsize;
    for (int i = 0; i < v.ndim(); ++i) {
        if (v.extent(i) == 0) return true;
        if (v.extent(i) > 1 && v.stride(i) != expected) return false;
        expected *= v.extent(i);
    }
    return true;
}

int view_object_getbuffer(PyObject *self, Py_buffer *out, int flags) {
    const RawView &v = reinterpret_cast<ViewObject *>(self)->view;
    const Acquisition *a = v.acquisition();
    Py_ssize_t itemsize = a->buffer.itemsize;
    const char *refusal = nullptr;
    bool c = c_contiguous(v, itemsize);
    bool f = f_contiguous(v, itemsize);
    if ((flags & PyBUF_WRITABLE) && a->readonly)
        refusal = "array view is read-only";
    else if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS && !c)
        refusal = "array view is not C-contiguous";
    else if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && !f)
        refusal = "array view is not Fortran contiguous";
    else if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS && !c && !f)
        refusal = "array view is not contiguous";
    else if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES && !c)
        refusal = "array view is not C-contiguous";
    if (refusal) {
        PyErr_SetString(PyExc_BufferError, refusal);
        out->obj = nullptr;
        return -1;
    }
    Py_ssize_t length = itemsize;
    for (int i = 0; i < v.ndim(); ++i) length *= v.extent(i);
    out->buf = v.data();
    out->obj = Py_NewRef(self);
    out->len = length;
    out->readonly = a->readonly;
    out->itemsize = itemsize;
    out->format = nullptr;
    if (flags & PyBUF_FORMAT)
        out->format = a->buffer.format ? a->buffer.format : const_cast<char *>("B");
    out->ndim = v.ndim();
    out->shape = (flags & PyBUF_ND) == PyBUF_ND ? const_cast<Py_ssize_t *>(v.shape()) : nullptr;
    out->strides =
        (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? const_cast<Py_ssize_t *>(v.strides()) : nullptr;
    out->suboffsets = nullptr;
    out->internal = nullptr;
    return 0;
}

PyObject *view_object_base(PyObject *self, void *) {
    PyObject *exporter = reinterpret_cast<ViewObject *>(self)->view.exporter();
    return Py_NewRef(exporter ? exporter : Py_None);
}

PyObject *view_object_ndim(PyObject *self, void *) {
    return PyLong_FromLong(reinterpret_cast<ViewObject *>(self)->view.ndim());
}

PyObject *view_object_shape(PyObject *self, void *) {
    const RawView &v = reinterpret_cast<ViewObject *>(self)->view;
    PyObject *shape = PyTuple_New(v.ndim());
    if (!shape) return nullptr;
    for (int i = 0; i < v.ndim(); ++i) {
        PyObject *extent = PyLong_FromSsize_t(v.extent(i));
        if (!extent) {
            Py_DECREF(shape);
            return nullptr;
        }
        PyTuple_SET_ITEM(shape, i, extent);
    }
    return shape;
}

PyObject *view_object_reduce(PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

PyObject *view_object_repr(PyObject *self) {
    PyObject *exporter = reinterpret_cast<ViewObject *>(self)->view.exporter();
    return PyUnicode_FromFormat("<array view of '%s' object>",
                                exporter ? Py_TYPE(exporter)->tp_name : "None");
}

PyGetSetDef view_object_getset[] = {
    {"base", view_object_base, nullptr, nullptr, nullptr},
    {"ndim", view_object_ndim, nullptr, nullptr, nullptr},
    {"shape", view_object_shape, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef view_object_methods[] = {
    {"__reduce__", view_object_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot view_object_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(view_object_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(view_object_repr)},
    {Py_tp_getset, view_object_getset},
    {Py_tp_methods, view_object_methods},
    {Py_bf_getbuffer, reinterpret_cast<void *>(view_object_getbuffer)},
    {0, nullptr},
};

PyType_Spec view_object_spec = {
    "quorbel.accel.array_view",
    sizeof(ViewObject),
    0,
    Py_TPFLAGS_DEFAULT,
    view_object_slots,
};

}  // namespace

// ---- RawView ----

RawView::RawView(const RawView &other) noexcept
    : acquisition_(other.acquisition_), data_(other.data_), ndim_(other.ndim_),
      state_(other.state_) {
    for (int i = 0; i < max_view_ndim; ++i) {
        shape_[i] = other.shape_[i];
        strides_[i] = other.strides_[i];
    }
    if (acquisition_) acquire(acquisition_);
}

RawView::RawView(RawView &&other) noexcept
    : acquisition_(std::exchange(other.acquisition_, nullptr)), data_(other.data_),
      ndim_(other.ndim_), state_(std::exchange(other.state_, State::unbound)) {
    for (int i = 0; i < max_view_ndim; ++i) {
        shape_[i] = other.shape_[i];
        strides_[i] = other.strides_[i];
    }
}

RawView &RawView::operator=(const RawView &other) noexcept {
    if (this != &other) *this = RawView(other);
    return *this;
}

RawView &RawView::operator=(RawView &&other) noexcept {
    if (this == &other) return *this;
    // The old buffer goes last: releasing it may run Python code (the exporter's deallocation,
    // a weak reference callback) that reads this view, which must be the new one by then.
    Acquisition *old = std::exchange(acquisition_, std::exchange(other.acquisition_, nullptr));
    data_ = other.data_;
    ndim_ = other.ndim_;
    state_ = std::exchange(other.state_, State::unbound);
    for (int i = 0; i < max_view_ndim; ++i) {
        shape_[i] = other.shape_[i];
        strides_[i] = other.strides_[i];
    }
    if (old) unacquire(old);
    return *this;
}

RawView::~RawView() { release(); }

void RawView::release() noexcept {
    if (acquisition_) unacquire(std::exchange(acquisition_, nullptr));
}

void RawView::require_initialized() const {
    if (state_ == State::unbound) raise(PyExc_AttributeError, "Memoryview is not initialized");
}

RawView RawView::none(int ndim) noexcept {
    RawView v;
    v.state_ = State::none;
    v.ndim_ = ndim;
    return v;
}

RawView RawView::bind(PyObject *object, const ViewDecl &decl) {
    RawView v;
    bind(v, object, decl);
    return v;
}

void RawView::bind(RawView &v, PyObject *object, const ViewDecl &d) {
    if (object == Py_None) {
        v.state_ = State::none;
        v.ndim_ = d.ndim;
        return;
    }
    bool readonly = d.access == Access::readonly;
    if (is_view_object(object)) {
        const RawView &source = reinterpret_cast<ViewObject *>(object)->view;
        const Acquisition *a = source.acquisition_;
        if (a->type == d.type && a->readonly == readonly) {
            if (source.ndim_ != d.ndim)
                raise_format(PyExc_ValueError,
                             "Buffer has wrong number of dimensions (expected %d, got %d)", d.ndim,
                             source.ndim_);
            check_item_size_and_layout(d, a->buffer.itemsize, source.ndim_, source.shape_,
                                       source.strides_, nullptr);
            v = source;
            return;
        }
    }
    detail::ArrayMemory memory;
    if (detail::array_memory(object, memory)) {
        const KnownFormat *known = find_known(d, memory);
        // Anything a buffer request would refuse takes the request, for NumPy's own message.
        if (known && memory.ndim == d.ndim && memory.ndim <= max_view_ndim &&
            (readonly || memory.writable) &&
            (d.layout != Layout::contiguous || memory.c_contiguous))
            return bind_known(v, object, d, memory, known->format.c_str());
    }
    bind_requested(v, object, d);
}

void RawView::bind_requested(RawView &v, PyObject *object, const ViewDecl &d) {
    const bool readonly = d.access == Access::readonly;
    detail::ArrayMemory memory;
    const bool exact_array = detail::array_memory(object, memory);
    int flags = PyBUF_FORMAT | PyBUF_STRIDES;
    if (d.layout == Layout::contiguous) flags |= PyBUF_C_CONTIGUOUS;
    if (!readonly) flags |= PyBUF_WRITABLE;

    Acquisition *a = new_acquisition(d.type, readonly);
    if (PyObject_GetBuffer(object, &a->buffer, flags) < 0) {
        delete_acquisition(a);
        throw Raised{};
    }
    v.acquisition_ = a;  // from here on a failed check releases the buffer with `v`
    a->count.store(1, std::memory_order_relaxed);
    const Py_buffer &b = a->buffer;
    if (b.ndim != d.ndim)
        raise_format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)",
                     d.ndim, b.ndim);
    match_format(b.format, *d.type, readonly);
    if (b.ndim > max_view_ndim) raise(PyExc_ValueError, "Buffer has too many dimensions");
    for (int i = 0; i < b.ndim; ++i) v.shape_[i] = b.shape ? b.shape[i] : b.len / b.itemsize;
    if (b.strides) {
        for (int i = 0; i < b.ndim; ++i) v.strides_[i] = b.strides[i];
    } else {
        Py_ssize_t stride = b.itemsize;
        for (int i = b.ndim - 1; i >= 0; --i) {
            v.strides_[i] = stride;
            stride *= v.shape_[i];
        }
    }
    check_item_size_and_layout(d, b.itemsize, b.ndim, v.shape_, b.strides, b.suboffsets);
    check_alignment(d, static_cast<const char *>(b.buf), b.ndim, v.shape_, v.strides_);
    v.data_ = static_cast<char *>(b.buf);
    v.ndim_ = b.ndim;
    v.state_ = State::bound;
    if (exact_array) remember(d, memory, b.format);
}

void RawView::bind_known(RawView &v, PyObject *array, const ViewDecl &d,
                         const detail::ArrayMemory &memory, const char *format) {
    const auto itemsize = static_cast<Py_ssize_t>(d.type->size);
    for (int i = 0; i < memory.ndim; ++i) v.shape_[i] = memory.shape[i];
    if (memory.c_contiguous) {
        // NumPy exports a C-contiguous array with the C strides of its shape, whatever the
        // strides of its axes of extent 0 or 1.
        Py_ssize_t stride = itemsize;
        for (int i = memory.ndim - 1; i >= 0; --i) {
            v.strides_[i] = stride;
            stride *= v.shape_[i];
        }
    } else {
        for (int i = 0; i < memory.ndim; ++i) v.strides_[i] = memory.strides[i];
    }
    check_item_size_and_layout(d, itemsize, memory.ndim, v.shape_, v.strides_, nullptr);
    check_alignment(d, memory.data, memory.ndim, v.shape_, v.strides_);

    // The acquisition holds the array as a buffer request would; NumPy's arrays need no release
    // call (array_memory checks), so releasing it only drops the reference.
    Acquisition *a = new_acquisition(d.type, d.access == Access::readonly);
    a->format_of_earlier_array = memory.has_fields;
    Py_buffer &b = a->buffer;
    b.buf = memory.data;
    b.obj = Py_NewRef(array);
    b.itemsize = itemsize;
    b.len = itemsize;
    for (int i = 0; i < memory.ndim; ++i) b.len *= memory.shape[i];
    b.readonly = memory.writable ? 0 : 1;
    b.ndim = memory.ndim;
    b.format = const_cast<char *>(format);
    b.shape = nullptr;  // views keep their own extents and strides
    b.strides = nullptr;
    b.suboffsets = nullptr;
    b.internal = nullptr;
    a->count.store(1, std::memory_order_relaxed);
    v.acquisition_ = a;
    v.data_ = memory.data;
    v.ndim_ = memory.ndim;
    v.state_ = State::bound;
}

Ref RawView::to_object() const {
    require_initialized();
    if (state_ == State::none) return Ref::borrow(Py_None);
    if (acquisition_ && acquisition_->format_of_earlier_array) {
        // A record array bound from a known dtype carries the format of an earlier array, and
        // the field names in it may have been renamed since: what Python code receives carries
        // the format that NumPy exports for this array now.
        RawView exported;
        ViewDecl decl{acquisition_->type, ndim_, Layout::strided,
                      acquisition_->readonly ? Access::readonly : Access::writable};
        bind_requested(exported, exporter(), decl);
        return exported.to_object();
    }
    PyTypeObject *type = view_object_type;
    Ref object = check(type->tp_alloc(type, 0));
    new (&reinterpret_cast<ViewObject *>(object.get())->view) RawView(*this);
    return object;
}

void prepare_views() {
    if (view_object_type) return;
    view_object_type = reinterpret_cast<PyTypeObject *>(check(PyType_FromSpec(&view_object_spec)).release());
}

bool is_view_object(PyObject *object) noexcept {
    return view_object_type && Py_IS_TYPE(object, view_object_type);
}

}  // namespace qb
