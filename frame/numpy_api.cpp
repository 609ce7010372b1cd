// The only translation unit that includes NumPy's headers: the array-interface table of this
// module lives here.

// CPython 3.11's tracemalloc.h declares its functions without C linkage when read by a C++
// compiler; declare the two used here with it, and keep that header out.
#include <cstddef>
#include <cstdint>
#define Py_TRACEMALLOC_H
extern "C" {
int PyTraceMalloc_Track(unsigned int domain, uintptr_t ptr, size_t size);
int PyTraceMalloc_Untrack(unsigned int domain, uintptr_t ptr);
}

#include "numpy_api.hpp"

#include "error.hpp"
#include "module.hpp"
#include "names.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_23_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <climits>
#include <cstdint>
#include <string_view>

namespace qb {

namespace {
PyTypeObject *the_ndarray_type = nullptr;


// NumPy's tracemalloc domain of array data (numpy.lib.tracemalloc_domain); arrays are made
// natively only where it is known, so that tracemalloc sees their memory as NumPy's own.
bool the_trace_domain_known = false;
unsigned int the_trace_domain = 0;

PyObject *the_default_dtype = nullptr;

const Name s_tracemalloc_domain{"tracemalloc_domain"};

// What module code bound as `np` at exec.
ImportedModule the_numpy{&names::np};

void read_trace_domain() {
    the_trace_domain_known = false;
    PyObject *lib = PyImport_ImportModule("numpy.lib");
    PyObject *domain = lib ? PyObject_GetAttr(lib, s_tracemalloc_domain) : nullptr;
    Py_XDECREF(lib);
    unsigned long value = domain && PyLong_Check(domain) ? PyLong_AsUnsignedLong(domain)
                                                        : static_cast<unsigned long>(-1);
    Py_XDECREF(domain);
    if (PyErr_Occurred()) PyErr_Clear();  // no domain: arrays are made by Python-level calls
    if (value > UINT_MAX) return;
    the_trace_domain = static_cast<unsigned int>(value);
    the_trace_domain_known = true;
}
}  // namespace

void import_numpy_as_np() {
    the_numpy.import("numpy");
    read_trace_domain();
}

PyObject *original_numpy_attr(PyObject *name) noexcept { return the_numpy.original(name); }

bool numpy_function_is_original(PyObject *name) { return original_numpy_attr(name) != nullptr; }

PyTypeObject *ndarray_type() noexcept { return the_ndarray_type; }

char *array_first_byte(PyObject *object) noexcept {
    if (!the_ndarray_type || !PyObject_TypeCheck(object, the_ndarray_type)) return nullptr;
    return PyArray_BYTES(reinterpret_cast<PyArrayObject *>(object));
}

void import_numpy_api() {
    if (_import_array() == 0) return;
    // Only ordinary exceptions are wrapped; KeyboardInterrupt and the like pass unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw Raised{};
    SavedError cause;
    PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
    cause.chain();
    const auto where = std::source_location::current();
    add_traceback({"numpy.import_array", where.file_name(), static_cast<int>(where.line())});
    throw Raised{};
}

namespace detail {

void import_numpy_api_at_exec() {
    if (_import_array() == 0) return;
    PyErr_SetString(PyExc_ImportError,
                    "numpy.core.multiarray failed to import (the array interface of NumPy >= "
                    "1.23 is needed before this module can load)");
    throw Raised{};
}

void import_numpy_types() {
    // Sizes are those of the structures the module was built with, at the NumPy 1.23 level;
    // the running NumPy may have larger ones.
    struct TypeCheck {
        const char *name;
        Py_ssize_t size;
        SizeCheck check;
    };
    static constexpr TypeCheck numpy_types[] = {
        {"dtype", sizeof(PyArray_Descr), SizeCheck::accept_larger},
        {"flatiter", sizeof(PyArrayIterObject), SizeCheck::accept_larger},
        {"broadcast", sizeof(PyArrayMultiIterObject), SizeCheck::accept_larger},
        {"ndarray", sizeof(PyArrayObject_fields), SizeCheck::accept_larger},
        {"generic", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"number", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"integer", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"signedinteger", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"unsignedinteger", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"inexact", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"floating", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"complexfloating", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"flexible", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"character", sizeof(PyObject), SizeCheck::warn_if_larger},
        {"ufunc", sizeof(PyUFuncObject), SizeCheck::accept_larger},
    };
    for (const TypeCheck &t : numpy_types) {
        Ref type = import_type("numpy", t.name, t.size, t.check);
        if (t.name == std::string_view("ndarray") && !the_ndarray_type)
            the_ndarray_type = reinterpret_cast<PyTypeObject *>(type.release());
    }
    import_type("builtins", "type", sizeof(PyHeapTypeObject), SizeCheck::warn_if_larger);
}

bool is_dtype(PyObject *object) noexcept { return PyArray_DescrCheck(object); }

PyObject *dtype_of(PyObject *type) noexcept {
    PyArray_Descr *descr = nullptr;
    if (!PyArray_DescrConverter(type, &descr)) return nullptr;
    return reinterpret_cast<PyObject *>(descr);
}

PyObject *default_dtype() noexcept {
    // Made at first use: module code may import NumPy's array interface after `np`.
    if (!the_default_dtype)
        the_default_dtype = reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_DOUBLE));
    return the_default_dtype;
}

bool array_memory(PyObject *object, ArrayMemory &out) noexcept {
    if (!the_ndarray_type || Py_TYPE(object) != the_ndarray_type) return false;
    PyBufferProcs *buffer = the_ndarray_type->tp_as_buffer;
    if (!buffer || buffer->bf_releasebuffer) return false;
    auto *array = reinterpret_cast<PyArrayObject *>(object);
    // Flags NumPy keeps for itself (a warning on the first write, for example) may change what
    // a buffer request does: such arrays take the request.
    constexpr int public_flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_F_CONTIGUOUS |
                                 NPY_ARRAY_OWNDATA | NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED |
                                 NPY_ARRAY_WRITEABLE | NPY_ARRAY_WRITEBACKIFCOPY;
    const int flags = PyArray_FLAGS(array);
    if (flags & ~public_flags) return false;
    out.data = PyArray_BYTES(array);
    out.ndim = PyArray_NDIM(array);
    out.shape = PyArray_DIMS(array);
    out.strides = PyArray_STRIDES(array);
    out.descr = reinterpret_cast<PyObject *>(PyArray_DESCR(array));
    out.writable = (flags & NPY_ARRAY_WRITEABLE) != 0;
    out.c_contiguous = (flags & NPY_ARRAY_C_CONTIGUOUS) != 0;
    out.has_fields = PyDataType_HASFIELDS(PyArray_DESCR(array));
    auto bits = reinterpret_cast<uintptr_t>(out.data);
    for (int i = 0; i < out.ndim; ++i)
        if (out.shape[i] > 1) bits |= static_cast<uintptr_t>(out.strides[i]);
    int power = bits ? __builtin_ctzll(bits) : 4;
    out.alignment_class = static_cast<uint8_t>((power < 4 ? power : 4) |
                                               ((flags & NPY_ARRAY_ALIGNED) ? 0x10 : 0));
    return true;
}

PyObject *new_numpy_array(int ndim, const Py_ssize_t *extents, PyObject *descr_object,
                          bool zeroed) noexcept {
    if (!the_trace_domain_known || ndim < 1 || ndim > NPY_MAXDIMS) return nullptr;
    auto *descr = reinterpret_cast<PyArray_Descr *>(descr_object);
    // NumPy's built-in types, whose memory needs nothing but allocating (zeroed for np.zeros):
    // no objects, no initialisation, no sub-array that would add dimensions.
    if (descr->type_num < 0 || descr->type_num >= NPY_NTYPES_LEGACY) return nullptr;
    if (PyDataType_FLAGS(descr) & (NPY_ITEM_REFCOUNT | NPY_NEEDS_INIT)) return nullptr;
    if (PyDataType_HASSUBARRAY(descr)) return nullptr;
    const Py_ssize_t itemsize = PyDataType_ELSIZE(descr);
    if (itemsize <= 0) return nullptr;
    size_t nbytes = static_cast<size_t>(itemsize);
    npy_intp dims[NPY_MAXDIMS];
    for (int i = 0; i < ndim; ++i) {
        if (extents[i] < 0 || __builtin_mul_overflow(nbytes, static_cast<size_t>(extents[i]),
                                                     &nbytes))
            return nullptr;
        dims[i] = extents[i];
    }
    // An array without bytes gets NumPy's own special strides; larger sizes NumPy refuses.
    if (nbytes == 0 || nbytes > static_cast<size_t>(NPY_MAX_INTP)) return nullptr;

    // The memory, from the handler NumPy would use now (it may be set per context), tracked
    // in NumPy's tracemalloc domain as NumPy tracks its own.
    PyObject *handler = PyDataMem_GetHandler();
    if (!handler) {
        PyErr_Clear();
        return nullptr;
    }
    // The handler is nearly always the one of the last call: its capsule is then not read again
    // (and it is kept alive, so that no other capsule can take its address).
    static PyObject *last_handler = nullptr;
    static PyDataMem_Handler *last_h = nullptr;
    PyDataMem_Handler *h = last_h;
    if (handler != last_handler) {
        h = static_cast<PyDataMem_Handler *>(PyCapsule_GetPointer(handler, "mem_handler"));
        if (!h || h->version != 1) {
            PyErr_Clear();
            Py_DECREF(handler);
            return nullptr;
        }
        Py_XSETREF(last_handler, Py_NewRef(handler));
        last_h = h;
    }
    PyDataMemAllocator &allocator = h->allocator;
    void *data = zeroed ? allocator.calloc(allocator.ctx, nbytes, 1)
                        : allocator.malloc(allocator.ctx, nbytes);
    if (!data) {
        Py_DECREF(handler);
        return nullptr;
    }
    PyTraceMalloc_Track(the_trace_domain, reinterpret_cast<uintptr_t>(data), nbytes);

    Py_INCREF(descr);  // PyArray_NewFromDescr takes over a reference, also when it fails
    PyObject *array = PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, nullptr, data,
                                           NPY_ARRAY_CARRAY, nullptr);
    if (!array) {
        PyErr_Clear();
        PyTraceMalloc_Untrack(the_trace_domain, reinterpret_cast<uintptr_t>(data));
        allocator.free(allocator.ctx, data, nbytes);
        Py_DECREF(handler);
        return nullptr;
    }
    // The array owns its memory and frees it through the handler it came from, as an array
    // that NumPy allocated itself does.
    reinterpret_cast<PyArrayObject_fields *>(array)->mem_handler = handler;
    PyArray_ENABLEFLAGS(reinterpret_cast<PyArrayObject *>(array), NPY_ARRAY_OWNDATA);
    return array;
}

}  // namespace detail
}  // namespace qb
