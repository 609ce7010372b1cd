// Set membership: for every element of a first vector, whether it occurs in a second vector.
// The second vector is loaded into a set once, then every element of the first is probed.
// Five typed functions, and the generic `memberof` that picks one of twelve element types
// from its first argument at call time.

#include "array.hpp"
#include "error.hpp"
#include "lock.hpp"
#include "member_set.hpp"
#include "module.hpp"
#include "numpy_api.hpp"
#include "view.hpp"

#include <cstdint>

namespace {

using namespace qb;

const Name s_elements{"elements"};  // the keyword the dispatch step looks for

// ---- typed membership ----

// np.empty(len(elements), dtype=np.bool_)
const ArraySpec return_list_spec{.function = NumpyFunction::empty,
                                 .dtype = numpy_dtype(NumpyType::bool_),
                                 .extent_error = "np.empty returned %zd entries for %zd elements"};

// The smallest call (elements and test elements together) that releases the interpreter lock
// around building and probing the set; below it the work costs less than the release.
constexpr Py_ssize_t lock_free_from = 256;

template <class T>
memberof::Run<T, false> run_of(const RawView &view) {
    return {view.data(), view.stride(0), view.extent(0)};
}

// One call of a membership function: `E` and `T` are the element types of `elements` and
// `test_elements`; the set holds values of T. memberof::Run copies values out byte-wise, so the
// vectors may be at any alignment.
template <class E, class T>
Ref run_membership(const ArrayView<elem::byte_wise<E>, 1> &elements,
                   const ArrayView<elem::byte_wise<T>, 1> &test_elements) {
    auto [return_list_array, return_list] =
        new_array<ArrayView<elem::npy_bool, 1>>(return_list_spec, elements.size());
    // A few elements take less time than releasing the lock and taking it back.
    const bool release = elements.size() + test_elements.size() >= lock_free_from;
    without_lock_if(release, [&] {
        memberof::find_members(run_of<typename E::type>(elements),
                               run_of<typename T::type>(test_elements),
                               run_of<uint8_t>(return_list));
    });
    return return_list_array;
}

constexpr Params params = {"elements", "test_elements"};
constexpr Locals locals = {"i", "test_set", "return_list_array", "return_list"};

#define MEMBEROF_BODY                                                                          \
    "Check which elements in the first vector are found in the second vector.\n"               \
    "\n"                                                                                       \
    "Internally the second vector is converted into an unordered set to speed up the process.\n"
#define MEMBEROF_PARAMS                                                                        \
    ":param elements - numbers to be checked igf they are in test_elements\n"                 \
    ":param test_elements - numbers that the numbers elements are test against\n"             \
    ":return: (ndarray[bool]) - boolean array indicating which numbers in the elements array " \
    "are\n"                                                                                    \
    "also in the test_elements array (True: present; False: not present)"

constexpr const char typed_doc[] = MEMBEROF_BODY "\n" MEMBEROF_PARAMS;

// The typed functions, in the order the module code binds them.
template <class E, class T>
constexpr Function typed_memberof(const char *name) {
    return {.name = name, .params = params, .doc = typed_doc,
            .impl = typed<run_membership<E, T>>, .locals = locals};
}
constexpr Function memberof_long = typed_memberof<elem::int64, elem::int64>("memberof_long");
constexpr Function memberof_schar = typed_memberof<elem::schar, elem::schar>("memberof_schar");
constexpr Function memberof_ushort =
    typed_memberof<elem::ushort, elem::ushort>("memberof_ushort");
constexpr Function memberof_double =
    typed_memberof<elem::double_, elem::double_>("memberof_double");
constexpr Function memberof_long_in_ushort =
    typed_memberof<elem::int64, elem::ushort>("memberof_long_in_ushort");

// ---- the generic function and its specialisations ----

// The dispatch step (below) and the fused function that it serves.
PyObject *dispatch(PyObject *signatures, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames);

constexpr Function memberof_function{
    .name = "memberof",
    .params = {"signatures", "args", "kwargs", "defaults", {"_fused_sigindex", empty_dict}},
    .doc = MEMBEROF_BODY
    "\n"
    "NOTE: using the fused datatype seems to introduce a bit of an overhead - as using "
    "statically\n"
    "type method seem to be faster then this one.\n"
    "\n" MEMBEROF_PARAMS,
    .locals = {"arg", "dtype", "kind", "itemsize", "buffer_view", "type_name"},
    .dispatch = dispatch,
};

// The twelve specialisations in their declared order, which is also the order of the buffer
// trial of the dispatch step.
struct Specialisation {
    const Name &key;  // type name: the key in __signatures__ and the name in binding messages
    const TypeInfo &type;
    Function function;
};

template <class E>
constexpr Specialisation specialisation(const Name &key) {
    return {key, E::info,
            {.params = params, .impl = typed<run_membership<E, E>>, .locals = locals,
             .specialises = &memberof_function}};
}

const Name s_char{"char"}, s_int{"int"}, s_short{"short"}, s_long{"long"},
    s_longlong{"long long"}, s_uchar{"unsigned char"}, s_uint{"unsigned int"},
    s_ushort{"unsigned short"}, s_ulong{"unsigned long"}, s_ulonglong{"unsigned long long"},
    s_float{"float"}, s_double{"double"};

const Specialisation specialisations[] = {
    specialisation<elem::char_>(s_char),           specialisation<elem::int_>(s_int),
    specialisation<elem::short_>(s_short),         specialisation<elem::long_>(s_long),
    specialisation<elem::longlong>(s_longlong),    specialisation<elem::uchar>(s_uchar),
    specialisation<elem::uint>(s_uint),            specialisation<elem::ushort>(s_ushort),
    specialisation<elem::ulong>(s_ulong),          specialisation<elem::ulonglong>(s_ulonglong),
    specialisation<elem::float32>(s_float),        specialisation<elem::double_>(s_double),
};

// numpy.ndarray, fetched by the first dispatch; null when numpy or its ndarray is unavailable.
enum class Cached { unknown, absent, present };
Cached ndarray_cached = Cached::unknown;
PyObject *ndarray = nullptr;

PyObject *cached_ndarray() {
    if (ndarray_cached != Cached::unknown) return ndarray;
    PyObject *type = nullptr;
    Ref numpy = Ref::steal(PyImport_Import(names::numpy));
    if (numpy) type = PyObject_GetAttr(numpy, names::ndarray);
    if (!type) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw Raised{};
        PyErr_Clear();
    } else if (!PyType_Check(type)) {
        Py_CLEAR(type);
    }
    ndarray = type;
    ndarray_cached = type ? Cached::present : Cached::absent;
    return ndarray;
}

// Type name from NumPy's dtype kind and item size; null when the table has none.
PyObject *name_by_kind(Py_UCS4 kind, Py_ssize_t itemsize) {
    int column;
    switch (itemsize) {
    case 1: column = 0; break;
    case 2: column = 1; break;
    case 4: column = 2; break;
    case 8: column = 3; break;
    default: return nullptr;
    }
    // Among types of one width the first declared wins: int64 gives "long", not "long long".
    static const Name *const signed_names[] = {&s_char, &s_short, &s_int, &s_long};
    static const Name *const unsigned_names[] = {&s_uchar, &s_ushort, &s_uint, &s_ulong};
    static const Name *const float_names[] = {nullptr, nullptr, &s_float, &s_double};
    const Name *const *row;
    switch (kind) {
    case 'i': row = signed_names; break;
    case 'u': row = unsigned_names; break;
    case 'f': row = float_names; break;
    default: return nullptr;
    }
    return row[column] ? row[column]->get() : nullptr;
}

// A buffer-exporting argument without a usable dtype: the first specialisation, in declared
// order, whose element type binds it as a one-dimensional view. `itemsize` -1: any width.
PyObject *name_by_trial(PyObject *arg, Py_ssize_t itemsize) {
    PyObject *buffer_view = PyMemoryView_FromObject(arg);
    if (!buffer_view) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw Raised{};
        PyErr_Clear();
        return nullptr;
    }
    Ref owned_view = Ref::steal(buffer_view);
    const Py_buffer *b = PyMemoryView_GET_BUFFER(buffer_view);
    if (b->ndim != 1) return nullptr;
    if (itemsize == -1) itemsize = b->itemsize;
    for (const Specialisation &s : specialisations) {
        if (static_cast<Py_ssize_t>(s.type.size) != itemsize) continue;
        try {
            RawView::bind(arg, ViewDecl{&s.type, 1, Layout::strided, Access::readonly});
            return s.key;
        } catch (const Raised &) {
            PyErr_Clear();
        }
    }
    return nullptr;
}

// The type name that the dispatch argument calls for, or null for none.
PyObject *type_name_of(PyObject *arg) {
    PyObject *array_type = cached_ndarray();
    Ref dtype;
    if (array_type) {
        auto *t = reinterpret_cast<PyTypeObject *>(array_type);
        if (PyObject_TypeCheck(arg, t)) {
            dtype = check(PyObject_GetAttr(arg, names::dtype));
        } else if (is_view_object(arg)) {
            Ref base = check(PyObject_GetAttr(arg, names::base));
            if (PyObject_TypeCheck(base.get(), t)) dtype = check(PyObject_GetAttr(base, names::dtype));
        }
    }
    Py_ssize_t itemsize = -1;
    if (dtype) {
        itemsize = PyNumber_AsSsize_t(check(PyObject_GetAttr(dtype, names::itemsize)), nullptr);
        if (itemsize == -1 && PyErr_Occurred()) throw Raised{};
        Ref kind = check(PyObject_GetAttr(dtype, names::kind));
        Ref ndim = check(PyObject_GetAttr(arg, names::ndim));
        if (check(PyObject_RichCompareBool(ndim, numbers::one, Py_EQ)) && PyUnicode_Check(kind.get()) &&
            PyUnicode_GET_LENGTH(kind.get()) == 1) {
            if (PyObject *name = name_by_kind(PyUnicode_READ_CHAR(kind.get(), 0), itemsize))
                return name;
        }
    }
    if (arg == Py_None) return s_char;
    // The trial only clears the errors it raised itself; the exception that the caller may be
    // handling (sys.exc_info()) is never touched.
    return name_by_trial(arg, itemsize);
}

// The dispatch step of `memberof`: the specialisation for the first positional argument, or
// the keyword argument `elements`.
PyObject *dispatch(PyObject *signatures, PyObject *const *args, Py_ssize_t nargs,
                   PyObject *kwnames) {
    PyObject *arg = nullptr;
    if (nargs > 0) {
        arg = args[0];
    } else if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw && !arg; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (key == s_elements.get() || check(PyObject_RichCompareBool(key, s_elements, Py_EQ)))
                arg = args[nargs + k];
        }
    }
    if (!arg)
        raise_format(PyExc_TypeError, "Expected at least %zd argument%.1s, got %zd",
                     Py_ssize_t{2}, "s", nargs);
    PyObject *name = type_name_of(arg);
    if (name) {
        PyObject *chosen = PyDict_GetItemWithError(signatures, name);
        if (chosen && chosen != Py_None) return chosen;
        if (PyErr_Occurred()) throw Raised{};
    }
    raise(PyExc_TypeError, "No matching signature found");
}

// ---- module ----

constexpr const char module_doc[] =
    "Fast replacements for NumPy's isin for one-dimensional vectors.\n"
    "\n"
    "The second argument is turned into an unordered hash set, and every element of the first\n"
    "argument is tested against it. Both arguments must be NumPy arrays of the same data type.\n"
    "Mixed types (see memberof_long_in_ushort) require a set element type that can represent\n"
    "the full range of both input types.\n"
    "\n"
    "The typed functions (memberof_long, memberof_schar, memberof_ushort, memberof_double and\n"
    "memberof_long_in_ushort) run faster than the generic memberof, even when memberof is\n"
    "subscripted with a type.\n"
    "\n"
    "The main advantage over a broadcast equality test, which compares every element with every\n"
    "test element, is the memory used for large vectors, not speed.";

void module_code() {
    ndarray_cached = Cached::unknown;
    Py_CLEAR(ndarray);
    import_numpy_as_np();
    Ref long_ = add_function(memberof_long);
    Ref schar = add_function(memberof_schar);
    Ref ushort = add_function(memberof_ushort);
    Ref double_ = add_function(memberof_double);

    Ref signatures = check(PyDict_New());
    for (const Specialisation &s : specialisations)
        check(PyDict_SetItem(signatures, s.key, new_function(s.function)));
    Ref generic = new_function(memberof_function);
    set_signatures(generic, signatures);
    set_attr("memberof", generic);

    Ref long_in_ushort = add_function(memberof_long_in_ushort);
    Ref exports = check(PyList_New(0));
    for (PyObject *f : {long_.get(), schar.get(), double_.get(), long_in_ushort.get(),
                        ushort.get(), generic.get()})
        check(PyList_Append(exports, f));
    set_attr("exports", exports);
}

}  // namespace

QUORBEL_MODULE(memberof, {.doc = module_doc, .code = module_code})
