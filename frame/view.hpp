// Typed array views: zero-copy, strided access to the memory of any buffer exporter, bound
// with the element type, number of dimensions, layout and access declared by module code.
//
//     auto order = bind<ArrayView<elem::intp, 1, Layout::contiguous>>(args[1]);
//     for (Py_ssize_t i = 0; i < order.extent(0); ++i) use(order(i));
#pragma once

#include "ref.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace qb {

namespace detail {
struct ArrayMemory;
}

// Kind of element, as the buffer format notation groups its item characters.
enum class Group : char {
    signed_int = 'I',
    unsigned_int = 'U',
    real = 'R',
    complex = 'C',
    character = 'H',
    record = 'S',
    object = 'O',
    pointer = 'P',
};

struct Field;

// An element type as module code declares it. Its name is the one binding messages quote.
struct TypeInfo {
    const char *name;
    size_t size;  // bytes of one element (of one item, for a field with a sub-array shape)
    Group group;
    std::span<const Field> fields = {};  // record types: fields in order
    bool packed = false;                 // record types: no alignment gaps between fields
    size_t alignment = 1;  // a buffer whose elements are not all on a multiple of this fails to
                           // bind: kernels read them through typed pointers
};

// A field of a record type; `shape` gives a fixed sub-array (for example 2 x 2 bytes).
struct Field {
    const char *name;
    const TypeInfo *type;
    size_t offset;
    int ndim = 0;
    size_t shape[4] = {};
};

// Element types of the modules, with the C++ type that a kernel reads.
namespace elem {
#define QB_ELEMENT(tag, cxx_type, text, group_)                                          \
    struct tag {                                                                         \
        using type = cxx_type;                                                           \
        static constexpr TypeInfo info{text, sizeof(cxx_type), Group::group_, {}, false, \
                                       alignof(cxx_type)};                               \
    }
QB_ELEMENT(intp, int64_t, "intp_t", signed_int);
QB_ELEMENT(uint8, uint8_t, "uint8_t", unsigned_int);
QB_ELEMENT(float_t, double, "float_t", real);
QB_ELEMENT(double_, double, "double", real);
QB_ELEMENT(int64, int64_t, "int64_t", signed_int);
QB_ELEMENT(npy_bool, uint8_t, "npy_bool", unsigned_int);
QB_ELEMENT(char_, int8_t, "char", character);
QB_ELEMENT(schar, int8_t, "signed char", signed_int);
QB_ELEMENT(short_, int16_t, "short", signed_int);
QB_ELEMENT(int_, int32_t, "int", signed_int);
QB_ELEMENT(long_, int64_t, "long", signed_int);
QB_ELEMENT(longlong, int64_t, "long long", signed_int);
QB_ELEMENT(uchar, uint8_t, "unsigned char", unsigned_int);
QB_ELEMENT(ushort, uint16_t, "unsigned short", unsigned_int);
QB_ELEMENT(uint, uint32_t, "unsigned int", unsigned_int);
QB_ELEMENT(ulong, uint64_t, "unsigned long", unsigned_int);
QB_ELEMENT(ulonglong, uint64_t, "unsigned long long", unsigned_int);
QB_ELEMENT(float32, float, "float", real);
#undef QB_ELEMENT

// The element type of `E` for a kernel that copies every element out byte-wise: binds buffers
// at any alignment (a field of a packed record array, bytes viewed from an odd offset).
template <class E>
struct byte_wise {
    using type = typename E::type;
    static constexpr TypeInfo info{E::info.name, E::info.size, E::info.group};
};
}  // namespace elem

enum class Layout { strided, contiguous };
enum class Access { writable, readonly };

// What a view is declared as; the same for every ArrayView of one declaration.
struct ViewDecl {
    const TypeInfo *type;
    int ndim;
    Layout layout;
    Access access;
};

// Declarations have 1 to 3 dimensions; a view is copied and moved whole.
inline constexpr int max_view_ndim = 4;

// One buffer request shared by all views taken from it. Released, and the exporter's
// reference dropped, when the last view goes (with the interpreter lock held).
struct Acquisition {
    Py_buffer buffer;
    std::atomic<int> count{0};
    const TypeInfo *type;  // element type the buffer was bound as
    bool readonly;
    bool format_of_earlier_array;  // a record array bound from a known dtype (view.cpp)
    Acquisition *next_spare;       // while kept for reuse
};

// The untyped part of a view. State: unbound (never assigned), None, or bound.
class RawView {
public:
    RawView() noexcept = default;
    RawView(const RawView &other) noexcept;
    RawView(RawView &&other) noexcept;
    RawView &operator=(const RawView &other) noexcept;
    RawView &operator=(RawView &&other) noexcept;
    ~RawView();

    bool initialized() const noexcept { return state_ != State::unbound; }
    bool is_none() const noexcept { return state_ == State::none; }
    // AttributeError "Memoryview is not initialized" for a view never bound.
    void require_initialized() const;

    char *data() const noexcept { return data_; }
    Py_ssize_t extent(int d) const noexcept { return shape_[d]; }
    Py_ssize_t stride(int d) const noexcept { return strides_[d]; }
    int ndim() const noexcept { return ndim_; }
    const Py_ssize_t *shape() const noexcept { return shape_; }
    const Py_ssize_t *strides() const noexcept { return strides_; }
    // The object whose buffer is viewed (null for None and unbound views).
    PyObject *exporter() const noexcept { return acquisition_ ? acquisition_->buffer.obj : nullptr; }
    const Acquisition *acquisition() const noexcept { return acquisition_; }

    // A new view object that exports this view to Python (None for the None view).
    Ref to_object() const;

    static RawView bind(PyObject *object, const ViewDecl &decl);
    // The same into `view`, a view never bound (made in place, not moved). After a failure
    // `view` may hold a buffer until it is destroyed.
    static void bind(RawView &view, PyObject *object, const ViewDecl &decl);
    static RawView none(int ndim) noexcept;

private:
    static void bind_known(RawView &view, PyObject *array, const ViewDecl &decl,
                           const detail::ArrayMemory &memory, const char *format);
    static void bind_requested(RawView &view, PyObject *object, const ViewDecl &decl);

protected:
    enum class State : unsigned char { unbound, none, bound };
    void release() noexcept;

    Acquisition *acquisition_ = nullptr;
    char *data_ = nullptr;
    int ndim_ = 0;
    State state_ = State::unbound;
    Py_ssize_t shape_[max_view_ndim] = {};
    Py_ssize_t strides_[max_view_ndim] = {};
};

// A typed view of N dimensions over elements of `E` (an elem:: tag or a record tag).
template <class E, int N, Layout L = Layout::strided, Access A = Access::writable>
class ArrayView : public RawView {
public:
    using element = std::conditional_t<A == Access::readonly, const typename E::type,
                                       typename E::type>;
    static constexpr ViewDecl decl{&E::info, N, L, A};

    ArrayView() noexcept = default;
    explicit ArrayView(RawView raw) noexcept : RawView(std::move(raw)) {}

    element &operator()(Py_ssize_t i) const noexcept requires(N == 1) {
        if constexpr (L == Layout::contiguous)
            return reinterpret_cast<element *>(data_)[i];
        else
            return *reinterpret_cast<element *>(data_ + i * strides_[0]);
    }
    element &operator()(Py_ssize_t i, Py_ssize_t j) const noexcept requires(N == 2) {
        char *row = data_ + i * strides_[0];
        if constexpr (L == Layout::contiguous)
            return reinterpret_cast<element *>(row)[j];
        else
            return *reinterpret_cast<element *>(row + j * strides_[1]);
    }
    element &operator()(Py_ssize_t i, Py_ssize_t j, Py_ssize_t k) const noexcept
        requires(N == 3) {
        char *at = data_ + i * strides_[0] + j * strides_[1];
        if constexpr (L == Layout::contiguous)
            return reinterpret_cast<element *>(at)[k];
        else
            return *reinterpret_cast<element *>(at + k * strides_[2]);
    }
    // Number of elements of a one-dimensional view (0 for None).
    Py_ssize_t size() const noexcept requires(N == 1) { return shape_[0]; }
    // Typed pointer to element (0, ..., 0), for kernels that walk a contiguous view themselves.
    element *elements() const noexcept { return reinterpret_cast<element *>(data_); }
};

// Binds `object` (an argument, or an array that module code created) as declared by `View`.
// None binds to the None view. Throws Raised with the binding error set.
template <class View>
View bind(PyObject *object) {
    View view;
    RawView::bind(view, object, View::decl);
    return view;
}

// Binds `object` into `view` as declared by `View`: in place when `view` was never bound, else
// by replacing what it holds (released after the new view is in place).
template <class View>
void bind_into(View &view, PyObject *object) {
    if (view.initialized()) {
        view = bind<View>(object);
        return;
    }
    try {
        RawView::bind(view, object, View::decl);
    } catch (...) {
        view = View();  // a failed binding holds no buffer
        throw;
    }
}

// Creates the view-object type of this module (module exec).
void prepare_views();

// True for a view object made by this module.
bool is_view_object(PyObject *object) noexcept;

}  // namespace qb
