// Time-ordered 128-bit row identifiers: 32 one-bits, a 32-bit timestamp, a 6-bit call counter
// and 56 random bits, so that new keys always sort after ordinary UUIDs and roughly by time.
//
// The identifier is described as secrets.randbits(56) and uuid.UUID(int=value), both read
// through the module attributes at call time. While `secrets`, `uuid` and what those calls run
// are still the standard library's own, the same work is done natively: the 56 bits come from
// getrandom(2), the source of os.urandom behind secrets.randbits, and the UUID is made as
// UUID(int=value) makes it (its `int` and `is_safe` slots set), without running Python code.

#include "convert.hpp"
#include "module.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>  // member types and flags; 3.12 declares them in Python.h, Py_-prefixed
constexpr int object_member = T_OBJECT_EX, readonly_member = READONLY;
#else
constexpr int object_member = Py_T_OBJECT_EX, readonly_member = Py_READONLY;
#endif

namespace {

using namespace qb;

// The modules and what is read of them; UUID(int=...) and UUID's slots.
const Name s_secrets{"secrets"}, s_uuid{"uuid"}, s_randbits{"randbits"}, s_UUID{"UUID"};
const Name s_urandom{"urandom"}, s_random_urandom{"_urandom"}, s_SystemRandom{"SystemRandom"},
    s_getrandbits{"getrandbits"};
const Name s_int{"int"}, s_is_safe{"is_safe"};
const Keywords kw_int{"int"};
// randbits(56); the shift of the upper half; time & 4294967295.
const Int c_random_bits{56}, c_upper_shift{64}, c_timestamp_mask{4294967295};

// Call counter of this process, 0 to 63. Only changed with the interpreter lock held.
uint64_t counter = 0;

// ---- the native path ----

ImportedModule the_secrets{&s_secrets};
ImportedModule the_uuid{&s_uuid};
ImportedModule the_random{nullptr};  // secrets.randbits reads os.urandom as random._urandom

// What the Python-level calls run, as found at exec, and where a UUID keeps its attributes.
// Held for the life of the process (so that no other object can take their addresses).
struct Originals {
    bool usable = false;                // false: every call takes the Python-level calls
    PyObject *randbits_code = nullptr;  // the code of SystemRandom.getrandbits
    PyTypeObject *uuid_type = nullptr;
    unsigned int uuid_type_version = 0;  // changes with any change to UUID's class dictionary
    PyObject *init = nullptr;            // UUID.__init__, and what it runs with
    PyObject *init_code = nullptr;
    PyObject *init_defaults = nullptr;
    PyObject *init_kwdefaults = nullptr;
    uint64_t init_kwdefaults_version = 0;
    PyObject *is_safe = nullptr;  // UUID.__init__'s default of is_safe, SafeUUID.unknown
    Py_ssize_t int_offset = 0;    // the slots `int` and `is_safe` of a UUID instance
    Py_ssize_t is_safe_offset = 0;
};
Originals originals;

// True when `type` has a version tag: one that any change to its class dictionary (or a base's)
// replaces. 3.13 marks a type without one by the tag 0 alone.
bool has_version_tag(PyTypeObject *type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag != 0;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
#endif
}

// The offset of a writable object slot of `type`, as UUID.__init__ sets `int` and `is_safe`
// with object.__setattr__; 0 for anything else (a lookup that raises included).
Py_ssize_t slot_offset(PyTypeObject *type, PyObject *name) noexcept {
    PyObject *descr = PyDict_GetItemWithError(type->tp_dict, name);
    if (!descr) {
        PyErr_Clear();
        return 0;
    }
    if (!Py_IS_TYPE(descr, &PyMemberDescr_Type)) return 0;
    PyMemberDef *member = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    if (member->type != object_member || (member->flags & readonly_member)) return 0;
    return member->offset;
}

// After `secrets` and `uuid` have been imported: what the native path must find unchanged at
// every call. Anything not as expected leaves the native path off.
void find_originals() {
    originals = Originals{};
    the_random.import("random");

    // secrets.randbits is SystemRandom().getrandbits, which reads random._urandom, os.urandom.
    PyObject *randbits = the_secrets.original(s_randbits);
    PyObject *random_urandom = the_random.original(s_random_urandom);
    PyObject *system_random = the_random.original(s_SystemRandom);
    if (!randbits || !random_urandom || !system_random || !PyMethod_Check(randbits)) return;
    Ref posix_urandom = attr(import_module("posix"), s_urandom);
    Ref getrandbits = attr(system_random, s_getrandbits);
    PyObject *function = PyMethod_GET_FUNCTION(randbits);
    if (random_urandom != posix_urandom.get() || function != getrandbits.get() ||
        !PyFunction_Check(function))
        return;

    // uuid.UUID(int=value): type.__call__, object.__new__, then UUID.__init__.
    PyObject *uuid_class = the_uuid.original(s_UUID);
    if (!uuid_class || !PyType_Check(uuid_class)) return;
    auto *type = reinterpret_cast<PyTypeObject *>(uuid_class);
    if (!Py_IS_TYPE(uuid_class, &PyType_Type) || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_alloc != PyType_GenericAlloc)
        return;
    Ref init_attribute = attr(uuid_class, names::dunder_init);  // the lookup gives the type a version tag
    PyObject *init = init_attribute.get();
    if (!PyFunction_Check(init) || !has_version_tag(type)) return;
    PyObject *kwdefaults = PyFunction_GET_KW_DEFAULTS(init);
    PyObject *is_safe = kwdefaults && PyDict_CheckExact(kwdefaults)
                            ? PyDict_GetItemWithError(kwdefaults, s_is_safe)
                            : nullptr;
    if (PyErr_Occurred()) throw Raised{};
    Py_ssize_t int_offset = slot_offset(type, s_int);
    Py_ssize_t is_safe_offset = slot_offset(type, s_is_safe);
    if (!is_safe || !int_offset || !is_safe_offset) return;

    originals.randbits_code = Py_NewRef(PyFunction_GET_CODE(function));
    originals.uuid_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(uuid_class));
    originals.uuid_type_version = type->tp_version_tag;
    originals.init = Py_NewRef(init);
    originals.init_code = Py_NewRef(PyFunction_GET_CODE(init));
    originals.init_defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(init));
    originals.init_kwdefaults = Py_NewRef(kwdefaults);
    originals.init_kwdefaults_version = dict_version(kwdefaults);
    originals.is_safe = Py_NewRef(is_safe);
    originals.int_offset = int_offset;
    originals.is_safe_offset = is_safe_offset;
    originals.usable = true;
}

// UUID's class dictionary has changed since it was last checked (its version tag is new): true,
// with the new tag kept, when everything that UUID(int=value) runs is still as at exec.
bool uuid_class_unchanged_where_it_counts(PyTypeObject *type) noexcept {
    // The lookup gives the type a new version tag.
    PyObject *init = PyObject_GetAttr(reinterpret_cast<PyObject *>(type), names::dunder_init);
    if (!init) PyErr_Clear();
    Py_XDECREF(init);  // compared only: the class dictionary holds it
    if (init != originals.init || type->tp_new != PyBaseObject_Type.tp_new ||
        type->tp_alloc != PyType_GenericAlloc ||
        slot_offset(type, s_int) != originals.int_offset ||
        slot_offset(type, s_is_safe) != originals.is_safe_offset || !has_version_tag(type))
        return false;
    originals.uuid_type_version = type->tp_version_tag;
    return true;
}

// True while secrets.randbits(56) and uuid.UUID(int=...) would run exactly what they ran at
// exec: pointer comparisons, and dictionary lookups only after a dictionary changed.
bool native_path_open() noexcept {
    if (!originals.usable) return false;
    PyObject *randbits = the_secrets.original(s_randbits);
    if (!randbits || PyFunction_GET_CODE(PyMethod_GET_FUNCTION(randbits)) != originals.randbits_code)
        return false;
    if (!the_random.original(s_random_urandom) || !the_uuid.original(s_UUID)) return false;
    PyTypeObject *type = originals.uuid_type;
    if (!Py_IS_TYPE(reinterpret_cast<PyObject *>(type), &PyType_Type)) return false;
    if ((!has_version_tag(type) || type->tp_version_tag != originals.uuid_type_version) &&
        !uuid_class_unchanged_where_it_counts(type))
        return false;
    PyObject *init = originals.init;
    if (PyFunction_GET_CODE(init) != originals.init_code ||
        PyFunction_GET_DEFAULTS(init) != originals.init_defaults ||
        PyFunction_GET_KW_DEFAULTS(init) != originals.init_kwdefaults)
        return false;
    // The default of is_safe: unchanged with its dictionary, else looked up (is_safe is the only
    // keyword-only parameter, so nothing else in the dictionary counts).
    PyObject *kwdefaults = originals.init_kwdefaults;
    const uint64_t version = dict_version(kwdefaults);
    if (version != 0 && version == originals.init_kwdefaults_version) return true;
    PyObject *is_safe = PyDict_GetItemWithError(kwdefaults, s_is_safe);
    if (!is_safe) PyErr_Clear();
    return is_safe == originals.is_safe;
}

// Random bytes read ahead from getrandom(2), so that most keys need no system call. A byte is
// handed out once and wiped; a forked child discards what it inherited (pthread_atfork), so a
// parent and its child never use the same bytes. Only used with the interpreter lock held.
struct RandomBytes {
    unsigned char data[256];
    size_t next = sizeof data;
};
RandomBytes pool;

void discard_random_bytes() noexcept {
    explicit_bzero(pool.data, sizeof pool.data);
    pool.next = sizeof pool.data;
}

// False when the system gives no bytes now (interrupted, unsupported): the call then takes
// secrets.randbits, which reports or retries as os.urandom does.
bool take_random_bytes(unsigned char *out, size_t n) noexcept {
    if (sizeof pool.data - pool.next < n) {
        // Up to 256 bytes come whole once the kernel's pool is initialised.
        ssize_t got = getrandom(pool.data, sizeof pool.data, 0);
        if (got != static_cast<ssize_t>(sizeof pool.data)) {
            discard_random_bytes();
            return false;
        }
        pool.next = 0;
    }
    std::memcpy(out, pool.data + pool.next, n);
    explicit_bzero(pool.data + pool.next, n);
    pool.next += n;
    return true;
}

// (upper << 64) | lower as an int.
Ref int_of_128_bits(uint64_t upper, uint64_t lower) {
#if PY_VERSION_HEX >= 0x030D0000
    const uint64_t halves[2] = {lower, upper};  // little-endian, as x86-64 stores them
    static_assert(sizeof halves == 16);
    return check(PyLong_FromUnsignedNativeBytes(halves, sizeof halves,
                                                Py_ASNATIVEBYTES_LITTLE_ENDIAN |
                                                    Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
#else
    // The upper half (prefix and timestamp) changes once a second: its shifted int is kept.
    static PyObject *shifted_upper = nullptr;
    static uint64_t shifted_from = 0;
    if (!shifted_upper || shifted_from != upper) {
        Ref high = check(PyLong_FromUnsignedLongLong(upper));
        Py_XSETREF(shifted_upper, check(PyNumber_Lshift(high, c_upper_shift)).release());
        shifted_from = upper;
    }
    Ref low = check(PyLong_FromUnsignedLongLong(lower));
    return check(PyNumber_Or(shifted_upper, low));
#endif
}

// The key made natively; null, with nothing changed, when no random bytes are to be had.
Ref native_tail_key(uint64_t timestamp) {
    unsigned char bits[7];  // int.from_bytes(os.urandom(7)): big-endian
    if (!take_random_bytes(bits, sizeof bits)) return Ref();
    uint64_t random_value = 0;
    for (unsigned char b : bits) random_value = random_value << 8 | b;
    explicit_bzero(bits, sizeof bits);

    uint64_t count = counter;
    counter = (counter + 1) & 63;
    const uint64_t uuid_upper = uint64_t{0xFFFFFFFF} << 32 | timestamp;
    const uint64_t uuid_lower = count << 56 | random_value;
    Ref value = int_of_128_bits(uuid_upper, uuid_lower);

    // object.__new__(UUID), then what UUID.__init__ stores with object.__setattr__.
    PyTypeObject *type = originals.uuid_type;
    Ref key = check(type->tp_alloc(type, 0));
    char *slots = reinterpret_cast<char *>(key.get());
    *reinterpret_cast<PyObject **>(slots + originals.int_offset) = value.release();
    *reinterpret_cast<PyObject **>(slots + originals.is_safe_offset) =
        Py_NewRef(originals.is_safe);
    return key;
}

Ref tail_key() {
    const time_t now = time(nullptr);
    if (native_path_open()) {
        // time & 4294967295 as Python computes it: the low 32 bits, also of a negative time.
        const uint64_t timestamp = static_cast<uint64_t>(now) & 0xFFFFFFFF;
        if (Ref key = native_tail_key(timestamp)) return key;
    }

    Ref seconds = check(PyLong_FromLongLong(static_cast<long long>(now)));
    uint64_t timestamp = to_uint32(check(PyNumber_And(seconds, c_timestamp_mask)));
    uint64_t prefix = uint64_t{0xFFFFFFFF} << 32;
    uint64_t uuid_upper = prefix | timestamp;

    Ref randbits = attr(global(s_secrets), s_randbits);
    uint64_t random_value = to_uint64(check(PyObject_CallOneArg(randbits, c_random_bits)));

    uint64_t count = counter;
    counter = (counter + 1) & 63;
    uint64_t uuid_lower = (count << 56) | random_value;

    Ref UUID = attr(global(s_uuid), s_UUID);
    Ref upper = check(PyNumber_Long(check(PyLong_FromUnsignedLongLong(uuid_upper))));
    Ref lower = check(PyNumber_Long(check(PyLong_FromUnsignedLongLong(uuid_lower))));
    Ref value = check(PyNumber_Or(check(PyNumber_Lshift(upper, c_upper_shift)), lower));
    PyObject *args[] = {nullptr, value};
    return check(PyObject_Vectorcall(UUID, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kw_int));
}

constexpr Function tail_key_function{
    .name = "tail_key",
    .doc = "Generates a UUID with a prefix of 32 ones and a following timestamp.\n"
           "The purpose is to have UUIDs that are always appended at the end of the DB index.\n"
           "WARNING: Does not follow the actual UUID definition (version/variant not set) but "
           "PostgreSQL does not care",
    .impl = typed<tail_key>,
    .locals = {"prefix", "timestamp", "uuid_upper", "random_value", "uuid_lower"},
};

void module_code() {
    the_secrets.import("secrets");
    the_uuid.import("uuid");
    counter = 0;
    add_function(tail_key_function);
    find_originals();
    static bool fork_handler_set = false;
    if (!fork_handler_set && pthread_atfork(nullptr, nullptr, discard_random_bytes) == 0)
        fork_handler_set = true;
    if (!fork_handler_set) originals.usable = false;  // never share read-ahead bytes with a child
}

}  // namespace

QUORBEL_MODULE(tail_key, {.numpy = NumpyApi::none, .code = module_code})
