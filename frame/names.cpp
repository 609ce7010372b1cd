/*
 * Name, Int and Keywords constants defined at namespace scope link themselves into one list per
 * kind as they are constructed, and create_constants, run at module exec, then makes each one's
 * Python object: an interned str, an int, or a one-item tuple of an interned str. Entries that
 * already hold an object are skipped, so an exec that runs again after a failure only fills what
 * is still missing.
 */
#include "names.hpp"

namespace qb {

namespace {
// Intrusive lists, filled during static initialisation of this shared library.
Name *first_name = nullptr;
Int *first_int = nullptr;
Keywords *first_keywords = nullptr;
}  // namespace

// Each constructor pushes itself onto the head of its list, so a list runs in reverse order of
// construction.
Name::Name(const char *text) noexcept : text_(text), next_(first_name) { first_name = this; }

Int::Int(long long value) noexcept : value_(value), next_(first_int) { first_int = this; }

Keywords::Keywords(const char *name) noexcept : name_(name), next_(first_keywords) {
    first_keywords = this;
}

namespace names {
const Name np{"np"}, numpy{"numpy"}, dtype{"dtype"}, ndarray{"ndarray"}, intp{"intp"},
    uint8{"uint8"}, bool_{"bool_"};
const Name empty{"empty"}, zeros{"zeros"}, array{"array"}, frombuffer{"frombuffer"},
    prod{"prod"}, searchsorted{"searchsorted"};
const Name ndim{"ndim"}, shape{"shape"}, strides{"strides"}, itemsize{"itemsize"}, base{"base"},
    flags{"flags"}, c_contiguous{"c_contiguous"}, kind{"kind"};
const Name dunder_dict{"__dict__"}, dunder_new{"__new__"}, dunder_init{"__init__"},
    update{"update"};
}  // namespace names

namespace numbers {
const Int zero{0}, one{1};
}  // namespace numbers

void create_constants() {
    for (Name *n = first_name; n; n = n->next_) {
        if (n->object_) continue;
        PyObject *s = PyUnicode_InternFromString(n->text_);
        // Hashing now stores the string's hash for later dictionary lookups; on failure the string
        // is dropped and object_ stays null.
        if (!s || PyObject_Hash(s) == -1) {
            Py_XDECREF(s);
            throw Raised{};
        }
        n->object_ = s;
    }
    for (Int *c = first_int; c; c = c->next_) {
        if (c->object_) continue;
        c->object_ = PyLong_FromLongLong(c->value_);
        if (!c->object_) throw Raised{};
    }
    for (Keywords *k = first_keywords; k; k = k->next_) {
        if (k->object_) continue;
        PyObject *name = PyUnicode_InternFromString(k->name_);
        if (!name || PyObject_Hash(name) == -1) {
            Py_XDECREF(name);
            throw Raised{};
        }
        // The tuple takes its own reference to the name, so the local one is released whatever
        // PyTuple_Pack returns.
        k->object_ = PyTuple_Pack(1, name);
        Py_DECREF(name);
        if (!k->object_) throw Raised{};
    }
}

}  // namespace qb
