// What a function's C++ parameters are converted from: the kinds of argument that the frame
// converts before module code runs, and the adapter that converts a bound call in parameter
// order and calls the module code with the converted values.
//
//     Ref window_match(const Masses &masses, PyObject *ids, const Limits &limits,
//                      bool return_matches, ..., Index max_count);
//     ... .impl = typed<window_match> ...
//
// The C++ type of a parameter is its kind: `PyObject *` is the argument itself (module code
// converts it later, or never), `bool`, `int32_t`, `int64_t`, `Index` and `double` are converted
// as scalars, an ArrayView is bound as declared, and a class of module code with a constructor
// from `PyObject *` and an `annotation` is constructed. A method's first parameter is its object,
// `T &self` for the fields `T` of a declared class (class.hpp).
#pragma once

#include "convert.hpp"
#include "ref.hpp"
#include "view.hpp"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace qb {

struct FunctionObject;

// The arguments of one call after binding: one per parameter, in parameter order, borrowed.
struct Call {
    PyObject *self;  // the object of a method call, else null
    PyObject *const *args;
    FunctionObject *function;
    PyObject *operator[](size_t i) const { return args[i]; }
};

// How a parameter shows in the signature line of a docstring: the annotation before its name
// ("bool", "long"), or the element type, dimensions and access of a view ("const float_t[:]").
struct ArgumentKind {
    const char *annotation = nullptr;  // none: the bare name
    const ViewDecl *view = nullptr;
};

// Marks the fields of a class declared with class.hpp: a function whose first C++ parameter is
// `T &` for such a `T` is a method, called with its object.
struct Fields {};

// The instance layout of a declared class: the object header, then the fields.
template <class T>
struct Instance {
    PyObject_HEAD
    T fields;
};

template <class T>
T &fields_of(PyObject *object) noexcept {
    return reinterpret_cast<Instance<T> *>(object)->fields;
}

// The object whose fields these are.
template <class T>
PyObject *object_of(T &fields) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"  // fields that are not standard layout
    constexpr size_t offset = offsetof(Instance<T>, fields);
#pragma GCC diagnostic pop
    return reinterpret_cast<PyObject *>(reinterpret_cast<char *>(&fields) - offset);
}

// A tuple argument: exactly a tuple, or None; anything else fails with TypeError "Argument
// 'state' has incorrect type (expected tuple, got list)".
struct OptionalTuple {
    PyObject *object;
    static constexpr const char *annotation = "tuple";
    OptionalTuple(PyObject *o, const char *parameter);
    operator PyObject *() const noexcept { return object; }
};

// Conversion of an argument to the C++ parameter type T, and how the signature shows it.
template <class T>
struct Argument {
    // A class of module code: constructed from the argument (in place, never moved).
    static constexpr ArgumentKind kind{T::annotation};
    static T convert(PyObject *o) { return T(o); }
};

template <>
struct Argument<PyObject *> {
    static constexpr ArgumentKind kind{};
    static PyObject *convert(PyObject *o) noexcept { return o; }
};

template <>
struct Argument<bool> {
    static constexpr ArgumentKind kind{"bool"};
    static bool convert(PyObject *o) { return to_bool(o); }
};

template <>
struct Argument<int32_t> {
    static constexpr ArgumentKind kind{"int"};
    static int32_t convert(PyObject *o) { return to_int(o); }
};

template <>
struct Argument<int64_t> {
    static constexpr ArgumentKind kind{"long"};
    static int64_t convert(PyObject *o) { return to_int64(o); }
};

template <>
struct Argument<Index> {
    static constexpr ArgumentKind kind{"intp_t"};
    static Index convert(PyObject *o) { return Index{to_intp(o)}; }
};

template <>
struct Argument<double> {
    static constexpr ArgumentKind kind{"double"};
    static double convert(PyObject *o) { return to_double(o); }
};

template <class E, int N, Layout L, Access A>
struct Argument<ArrayView<E, N, L, A>> {
    using View = ArrayView<E, N, L, A>;
    static constexpr ArgumentKind kind{nullptr, &View::decl};
    static View convert(PyObject *o) { return bind<View>(o); }
};

template <>
struct Argument<OptionalTuple> {
    static constexpr ArgumentKind kind{OptionalTuple::annotation};
    static OptionalTuple convert(PyObject *o, const char *parameter) {
        return OptionalTuple(o, parameter);
    }
};

using Adapter = Ref (*)(const Call &);

// Module code as a function object calls it: the adapter of `typed`, or a dispatch step.
struct Impl {
    Adapter call = nullptr;
    const ArgumentKind *kinds = nullptr;  // one per parameter, the object of a method excluded
    int arity = 0;
    bool method = false;
};

// The name of parameter `index` of the function being called (for conversion messages).
const char *parameter_name(const FunctionObject *function, size_t index) noexcept;

namespace detail {

// The converted arguments, built in parameter order (a braced list is evaluated left to right)
// and in place: a view is never moved. Those converted before a failing one are destroyed.
template <class... T>
struct Converted {};

template <class T, class... Rest>
struct Converted<T, Rest...> {
    T value;
    Converted<Rest...> rest;
};

template <size_t I, class... T>
struct Convert {
    static Converted<> run(const Call &) noexcept { return {}; }
};

template <size_t I, class T, class... Rest>
struct Convert<I, T, Rest...> {
    static Converted<T, Rest...> run(const Call &call) {
        if constexpr (requires { Argument<T>::convert(call[I], ""); })
            return {Argument<T>::convert(call[I], parameter_name(call.function, I)),
                    Convert<I + 1, Rest...>::run(call)};
        else
            return {Argument<T>::convert(call[I]), Convert<I + 1, Rest...>::run(call)};
    }
};

template <size_t I, class T, class... Rest>
auto &argument(Converted<T, Rest...> &values) noexcept {
    if constexpr (I == 0)
        return values.value;
    else
        return argument<I - 1>(values.rest);
}

template <class... A>
struct Parameters {
    static constexpr ArgumentKind kinds[sizeof...(A) + 1] = {Argument<A>::kind..., {}};
};

template <class F>
struct Signature;

template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    static constexpr bool method = false;
    using Arguments = Convert<0, std::remove_cvref_t<A>...>;
    using Kinds = Parameters<std::remove_cvref_t<A>...>;
    static constexpr int arity = sizeof...(A);
};

template <class R, class Self, class... A>
    requires std::is_base_of_v<Fields, std::remove_cvref_t<Self>>
struct Signature<R (*)(Self, A...)> {
    using Result = R;
    using Object = std::remove_cvref_t<Self>;
    static constexpr bool method = true;
    using Arguments = Convert<0, std::remove_cvref_t<A>...>;
    using Kinds = Parameters<std::remove_cvref_t<A>...>;
    static constexpr int arity = sizeof...(A);
};

template <auto F, class S, size_t... I>
Ref call_with(const Call &call, std::index_sequence<I...>) {
    auto values = S::Arguments::run(call);
    auto run = [&]() -> decltype(auto) {
        // The values are not used again: a parameter taken by value takes them over.
        if constexpr (S::method)
            return F(fields_of<typename S::Object>(call.self), std::move(argument<I>(values))...);
        else
            return F(std::move(argument<I>(values))...);
    };
    if constexpr (std::is_void_v<typename S::Result>) {
        run();
        return Ref::borrow(Py_None);
    } else {
        return run();
    }
}

template <auto F>
Ref adapt(const Call &call) {
    using S = Signature<decltype(F)>;
    return call_with<F, S>(call, std::make_index_sequence<S::arity>());
}

}  // namespace detail

// The function object's call of module code `F`: converts the bound arguments by F's parameter
// types, in parameter order, and calls F with them. F returns a new reference (Ref), or nothing
// for None.
template <auto F>
inline constexpr Impl typed{
    &detail::adapt<F>,
    detail::Signature<decltype(F)>::Kinds::kinds,
    detail::Signature<decltype(F)>::arity,
    detail::Signature<decltype(F)>::method,
};

}  // namespace qb
