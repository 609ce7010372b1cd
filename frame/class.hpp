// Classes that modules export, declared like functions: the C++ struct of their fields, an
// __init__ and methods declared as Functions, and the fields of their reduce state. From one
// declaration the frame makes the type and derives new, init, dealloc, traverse and clear, and
// the state tuple of the reduce protocol, so that each field is named in one place.
//
//     struct Counter : Fields {          // what an instance holds, default-constructed by new
//         int32_t count = 0;
//         Object owner;                  // None on a new object
//     };
//     void init(Counter &self, PyObject *owner) { self.owner = owner; }
//     constexpr FieldDecl counter_state[] = {QUORBEL_FIELD(Counter, count),
//                                            QUORBEL_FIELD(Counter, owner)};
//     const Class counter_class{.name = "Counter", .instance = instance_of<Counter>,
//                               .init = {.name = "__init__", .params = {"owner"},
//                                        .impl = typed<init>},
//                               .state = counter_state};
#pragma once

#include "arguments.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "function.hpp"
#include "ref.hpp"
#include "view.hpp"

#include <cstring>
#include <new>
#include <span>
#include <string>
#include <type_traits>

namespace qb {

// An object reference held in a field: None until set. The cycle collector sees it, and
// clearing an instance for collection sets it to None.
class Object {
public:
    Object() noexcept : object_(Py_NewRef(Py_None)) {}
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;
    ~Object() { Py_XDECREF(object_); }

    // Holds `value`. The previous object is released afterwards, so that code its release
    // runs finds the field already holding the new one.
    Object &operator=(PyObject *value) noexcept {
        Py_SETREF(object_, Py_NewRef(value));
        return *this;
    }
    PyObject *get() const noexcept { return object_; }
    operator PyObject *() const noexcept { return object_; }
    PyObject **slot() noexcept { return &object_; }

private:
    PyObject *object_;
};

// One field of the reduce state: its name, the state item it gives, and how an item is assigned
// to it. Object fields are also what the cycle collector is shown.
struct FieldDecl {
    const char *name;
    Ref (*get)(PyObject *self);
    void (*set)(PyObject *self, PyObject *item);
    Object *(*object)(PyObject *self) = nullptr;
};

// What the frame needs to know of the C++ struct `T` of a class's fields.
struct InstanceLayout {
    Py_ssize_t basicsize;
    newfunc create;
    initproc init;
    destructor dealloc;
    traverseproc traverse;
    inquiry clear;
    const struct Class **declared;  // where the class of T is remembered at exec
};

// The declaration of a class. Lives for the life of the process.
struct Class {
    const char *name;  // within its module, for example "Fragmentation"
    InstanceLayout instance;
    const char *doc = signature_only;  // after the signature line made from init's parameters
    Function init = {};                // __init__: its parameters and module code
    std::span<const Function> methods = {};
    std::span<const FieldDecl> state = {};  // the fields of the reduce state, in its order
    bool subclassable = false;

    // What exec makes of the declaration: the class object, the function object that binds
    // the arguments of __init__, and the full name the class object points to.
    struct Made {
        PyTypeObject *type = nullptr;
        PyObject *init_function = nullptr;
        std::string type_name;
    };
    mutable Made made = {};

    PyTypeObject *type() const noexcept { return made.type; }
};

// Makes the class object of `c` and binds it as a module attribute under its name (module
// exec, before the module code runs; QUORBEL_MODULE's .classes).
void define_class(const Class &c);

// Installs the methods of `c` on its class (module code).
void add_methods(const Class &c);

// The reduce state of `self`: one item per state field, in order. AttributeError "Memoryview
// is not initialized" for the first view field never bound.
Ref state_of(const Class &c, PyObject *self);

// Assigns the items of `state` (a tuple with at least one item per field) to the fields in
// order; a failing item stops the assignment, the fields before it keep their new values.
void assign_state(const Class &c, PyObject *self, PyObject *state);

// The names of the state fields, separated by ", ".
std::string state_field_names(const Class &c);

namespace detail {

int init_instance(const Class &c, PyObject *self, PyObject *args, PyObject *kwargs);
int traverse_instance(const Class &c, PyObject *self, visitproc visit, void *arg);
void clear_instance(const Class &c, PyObject *self);

template <class T>
inline const Class *declared_class = nullptr;

template <class T>
PyObject *create_instance(PyTypeObject *type, PyObject *, PyObject *) {
    PyObject *object = type->tp_alloc(type, 0);
    if (object) new (&fields_of<T>(object)) T();
    return object;
}

template <class T>
void dealloc_instance(PyObject *object) {
    PyTypeObject *type = Py_TYPE(object);
    if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(object);
    fields_of<T>(object).~T();
    type->tp_free(object);
    Py_DECREF(type);
}

template <class T>
int init_slot(PyObject *self, PyObject *args, PyObject *kwargs) {
    return init_instance(*declared_class<T>, self, args, kwargs);
}

template <class T>
int traverse_slot(PyObject *self, visitproc visit, void *arg) {
    return traverse_instance(*declared_class<T>, self, visit, arg);
}

template <class T>
int clear_slot(PyObject *self) {
    clear_instance(*declared_class<T>, self);
    return 0;
}

// A fixed array of doubles from exactly N numbers, with the messages of an array assignment.
void assign_doubles(double *to, Py_ssize_t n, PyObject *values);
Ref list_of_doubles(const double *values, Py_ssize_t n);

template <class T, class M>
M &member(PyObject *self, M T::*pointer) noexcept {
    return fields_of<T>(self).*pointer;
}

template <class M>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
    using Owner = T;
    using Type = M;
};

template <auto Member, class StateView>
Ref get_field(PyObject *self) {
    auto &value = member(self, Member);
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<M, double>)
        return check(PyFloat_FromDouble(value));
    else if constexpr (std::is_same_v<M, int32_t>)
        return check(PyLong_FromLong(value));
    else if constexpr (std::is_same_v<M, Object>)
        return Ref::borrow(value);
    else if constexpr (std::is_array_v<M>)
        return list_of_doubles(value, std::extent_v<M>);
    else
        return value.to_object();
}

template <auto Member, class StateView>
void set_field(PyObject *self, PyObject *item) {
    auto &value = member(self, Member);
    using M = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<M, double>)
        value = to_double(item);
    else if constexpr (std::is_same_v<M, int32_t>)
        value = to_int(item);
    else if constexpr (std::is_same_v<M, Object>)
        value = item;
    else if constexpr (std::is_array_v<M>)
        assign_doubles(value, std::extent_v<M>, item);
    else if constexpr (std::is_void_v<StateView>)
        bind_into(value, item);
    else
        value = M(bind<StateView>(item));
}

template <auto Member>
Object *object_field(PyObject *self) {
    return &member(self, Member);
}

}  // namespace detail

// The layout of a class whose instances hold the fields `T` (derived from Fields).
template <class T>
inline constexpr InstanceLayout instance_of{
    static_cast<Py_ssize_t>(sizeof(Instance<T>)),
    &detail::create_instance<T>,
    &detail::init_slot<T>,
    &detail::dealloc_instance<T>,
    &detail::traverse_slot<T>,
    &detail::clear_slot<T>,
    &detail::declared_class<T>,
};

// A field of the reduce state: a double, an int32_t, an Object, a fixed array of doubles (a
// list in the state) or a view (a view object in the state). A view field is assigned from a
// state item bound as `StateView` where that differs from the field's own type.
template <auto Member, class StateView = void>
constexpr FieldDecl field(const char *name) {
    using M = typename detail::MemberOf<decltype(Member)>::Type;
    Object *(*object)(PyObject *) = nullptr;
    if constexpr (std::is_same_v<M, Object>) object = &detail::object_field<Member>;
    return {name, &detail::get_field<Member, StateView>, &detail::set_field<Member, StateView>,
            object};
}

// field<&T::member>("member"), the name written once.
#define QUORBEL_FIELD(T, member, ...) \
    ::qb::field<&T::member __VA_OPT__(, ) __VA_ARGS__>(#member)

}  // namespace qb
