// Time-ordered 128-bit row identifiers: 32 one-bits, a 32-bit timestamp, a 6-bit call counter
// and 56 random bits, so that new keys always sort after ordinary UUIDs and roughly by time.

#include "convert.hpp"
#include "module.hpp"

#include <cstdint>
#include <ctime>

namespace {

using namespace qb;

const Name s_secrets{"secrets"};
const Name s_uuid{"uuid"};
const Name s_randbits{"randbits"};
const Name s_UUID{"UUID"};
const Name s_int{"int"};
const Int c_random_bits{56};
const Int c_upper_shift{64};
const Int c_timestamp_mask{4294967295};

// Call counter of this process, 0 to 63. Only changed with the interpreter lock held.
uint64_t counter = 0;

Ref tail_key(const Call &) {
    Ref now = check(PyLong_FromLongLong(static_cast<long long>(time(nullptr))));
    uint64_t timestamp = to_uint32(check(PyNumber_And(now, c_timestamp_mask)));
    uint64_t prefix = uint64_t{0xFFFFFFFF} << 32;
    uint64_t uuid_upper = prefix | timestamp;

    Ref randbits = check(PyObject_GetAttr(global(s_secrets), s_randbits));
    uint64_t random_value = to_uint64(check(PyObject_CallOneArg(randbits, c_random_bits)));

    uint64_t count = counter;
    counter = (counter + 1) & 63;
    uint64_t uuid_lower = (count << 56) | random_value;

    Ref UUID = check(PyObject_GetAttr(global(s_uuid), s_UUID));
    Ref upper = check(PyNumber_Long(check(PyLong_FromUnsignedLongLong(uuid_upper))));
    Ref lower = check(PyNumber_Long(check(PyLong_FromUnsignedLongLong(uuid_lower))));
    Ref value = check(PyNumber_Or(check(PyNumber_Lshift(upper, c_upper_shift)), lower));
    Ref kwnames = check(PyTuple_Pack(1, s_int.get()));
    PyObject *args[] = {nullptr, value};
    return check(PyObject_Vectorcall(UUID, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

constexpr const char *tail_key_locals[] = {"prefix", "timestamp", "uuid_upper", "random_value",
                                           "uuid_lower"};

const Function tail_key_function{
    .name = "tail_key",
    .params = {},
    .doc = "tail_key()\n"
           "\n"
           "Generates a UUID with a prefix of 32 ones and a following timestamp.\n"
           "The purpose is to have UUIDs that are always appended at the end of the DB index.\n"
           "WARNING: Does not follow the actual UUID definition (version/variant not set) but "
           "PostgreSQL does not care",
    .impl = tail_key,
    .file = __FILE__,
    .line = __LINE__,
    .locals = tail_key_locals,
};

void module_code() {
    set_attr("secrets", import_module("secrets"));
    set_attr("uuid", import_module("uuid"));
    counter = 0;
    add_function(tail_key_function);
}

const ModuleSpec spec{
    .name = "tail_key",
    .full_name = "quorbel.accel.tail_key",
    .doc = nullptr,
    .file = __FILE__,
    .numpy = NumpyApi::none,
    .body = module_code,
};

}  // namespace

QUORBEL_MODULE(tail_key, spec)
