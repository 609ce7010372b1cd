// Function objects: one declaration per exported function, from which the frame derives
// binding, conversion, messages, defaults, the docstring's signature line, __code__ and
// introspection.
//
//     constexpr Function functions[] = {{
//         .name = "sorted_distinct",
//         .params = {"array", {"return_index", false}, {"order", none}},
//         .doc = "Optimised equivalent to numpy.unique(axis=0), for pre-sorted input.",
//         .impl = typed<sorted_distinct>,
//     }};
#pragma once

#include "arguments.hpp"
#include "error.hpp"
#include "ref.hpp"

#include <initializer_list>
#include <source_location>
#include <span>
#include <string>

namespace qb {

inline constexpr int max_params = 8;
inline constexpr int max_locals = 32;

// Default value of an optional parameter, as Python sees it.
enum class Default : unsigned char { required, none, false_, zero, empty_dict };
inline constexpr Default none = Default::none;
inline constexpr Default empty_dict = Default::empty_dict;

// A positional-or-keyword parameter: "name", or {"name", default} with a default of false, 0,
// none or empty_dict. Its kind is the type of the C++ parameter in the same place.
struct Param {
    const char *name = nullptr;
    Default default_value = Default::required;

    constexpr Param() = default;
    constexpr Param(const char *name_) : name(name_) {}
    constexpr Param(const char *name_, Default value) : name(name_), default_value(value) {}
    constexpr Param(const char *name_, bool value)
        : name(name_), default_value(value ? Default::required : Default::false_) {
        if (value) throw "a default of True is not supported";
    }
    constexpr Param(const char *name_, int value) : name(name_), default_value(Default::zero) {
        if (value != 0) throw "an integer default other than 0 is not supported";
    }
};

// A short list held inside a declaration: the parameters, or the local names of __code__.
template <class T, int Capacity>
class List {
public:
    constexpr List() = default;
    constexpr List(std::initializer_list<T> items) {
        for (const T &item : items) items_[size_++] = item;
    }
    constexpr const T *begin() const noexcept { return items_; }
    constexpr const T *end() const noexcept { return items_ + size_; }
    constexpr int size() const noexcept { return size_; }
    constexpr const T &operator[](int i) const noexcept { return items_[i]; }

private:
    T items_[Capacity] = {};
    int size_ = 0;
};

using Params = List<Param, max_params>;
using Locals = List<const char *, max_locals>;

// Docstrings: the signature line made from the declaration, then an empty line and `doc`.
inline constexpr const char *signature_only = "";   // the signature line alone
inline constexpr const char *no_docstring = nullptr;  // __doc__ is None

// Dispatch step of a fused function: returns the specialisation to call (borrowed) or throws.
using Dispatch = PyObject *(*)(PyObject *signatures, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames);

// The declaration of one function. Lives for the life of the process.
struct Function {
    const char *name = nullptr;  // bare name, used in binding messages (a specialisation: none)
    Params params = {};
    const char *doc = signature_only;
    Impl impl = {};
    Locals locals = {};                 // local names listed after the parameters in __code__
    const char *returns = nullptr;      // the return annotation of the signature line
    Dispatch dispatch = nullptr;        // fused functions: picks a specialisation per call
    const Function *specialises = nullptr;  // a specialisation: its fused function
    // __code__'s source path and first line; binding errors are reported there.
    std::source_location where = std::source_location::current();
};

// The signature line of `decl` under `qualname`: "Fragmentation.fragment(self, ...) -> ndarray";
// without `self` when `with_self` is false (the signature of a class, from its __init__).
std::string signature_line(const Function &decl, const std::string &qualname,
                           bool with_self = true);

// Creates the shared function type or fetches it from the registry (module exec).
void prepare_function_type();

// A new function object for `decl`, with the module being executed as its globals. `owner`
// is the class of a method: calls check that their object is an instance of it.
Ref new_function(const Function &decl, PyTypeObject *owner = nullptr);

// Binds a classic call (argument tuple, keyword dictionary or null) to the parameters of the
// function object `function`, the way a type slot such as tp_init receives its arguments:
// parameters after the positional ones are looked up in the dictionary in parameter order, and
// the dictionary is walked only when it holds further keys. Fills `bound` (one borrowed
// reference per parameter). Throws Raised with the binding error set.
void bind_classic(PyObject *function, PyObject *args, PyObject *kwargs, PyObject **bound);

// Calls the module code of `function` with arguments bound by bind_classic.
Ref call_bound(PyObject *function, PyObject *self, PyObject *const *bound);

// The traceback entry of `function` (its full dotted name, at its definition).
const TracebackEntry *function_traceback(PyObject *function) noexcept;

// Gives a fused function its signature mapping (type name -> specialisation), in order.
void set_signatures(PyObject *function, PyObject *signatures);

// The signature mapping of a fused function, else null.
PyObject *signatures_of(PyObject *function) noexcept;

}  // namespace qb
