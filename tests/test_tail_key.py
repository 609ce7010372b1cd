"""quorbel.accel.tail_key: 128-bit keys of 32 one-bits, a 32-bit timestamp, a 6-bit counter
and 56 random bits."""

import copy
import json
import os
import pickle
import random
import secrets
import shutil
import subprocess
import sys
import time
import traceback
import types
import uuid

import pytest
from hypothesis import example, given
from hypothesis import strategies as st

import quorbel.accel.tail_key as tk

PREFIX = 0xFFFFFFFF
RANDOM_MASK = 2**56 - 1


def timestamp_of(key):
    return (key.int >> 64) & 0xFFFFFFFF


def counter_of(key):
    return (key.int >> 56) & 63


def next_counter():
    """The counter the next call will carry (makes one key)."""
    return (counter_of(tk.tail_key()) + 1) % 64


def randbits_returning(value):
    return types.SimpleNamespace(randbits=lambda bits: value)


def test_docstring():
    assert tk.tail_key.__doc__ == (
        "tail_key()\n"
        "\n"
        "Generates a UUID with a prefix of 32 ones and a following timestamp.\n"
        "The purpose is to have UUIDs that are always appended at the end of the DB index.\n"
        "WARNING: Does not follow the actual UUID definition (version/variant not set) but "
        "PostgreSQL does not care")


def test_layout():
    before = time.time()
    key = tk.tail_key()
    after = time.time()
    assert type(key) is uuid.UUID
    assert str(key).startswith("ffffffff-")
    assert key.int >> 96 == PREFIX
    # time() may read a coarse clock that lags time.time() by a tick.
    assert int(before) - 1 <= timestamp_of(key) <= int(after)
    assert str(key)[9:18] == f"{timestamp_of(key) >> 16:04x}-{timestamp_of(key) & 0xFFFF:04x}"
    assert (key.int >> 62) & 3 == 0
    assert key.version is None
    assert key.variant == uuid.RESERVED_NCS


@pytest.mark.parametrize("random_value, low_bits", [
    (0, 0),
    (0x00123456789ABC, 0x00123456789ABC),
    (RANDOM_MASK, RANDOM_MASK),
    (7.9, 7),
    (True, 1),
])
def test_random_bits_come_from_secrets_randbits(monkeypatch, random_value, low_bits):
    asked = []

    def randbits(bits):
        asked.append(bits)
        return random_value

    counter = next_counter()
    monkeypatch.setattr(tk, "secrets", types.SimpleNamespace(randbits=randbits))
    key = tk.tail_key()
    assert asked == [56]
    assert key.int & RANDOM_MASK == low_bits
    assert counter_of(key) == counter
    assert key.int >> 96 == PREFIX


def test_counter_steps_by_one_and_wraps():
    keys = [tk.tail_key() for _ in range(130)]
    counters = [counter_of(key) for key in keys]
    assert all((b - a) % 64 == 1 for a, b in zip(counters, counters[1:]))
    assert all((key.int >> 62) & 3 == 0 for key in keys)


def test_first_key_after_load_has_counter_zero(run_python):
    out = run_python("""
        import quorbel.accel.tail_key as m
        print([(m.tail_key().int >> 56) & 63 for _ in range(3)])
    """)
    assert out.strip() == "[0, 1, 2]"


def _delete(name):
    return lambda mp: mp.delattr(tk, name)


def _replace(name, value):
    return lambda mp: mp.setattr(tk, name, value)


def _raise(*args, **kwargs):
    raise LookupError("refused")


# The counter advances on every call that gets past the random bits, even if it fails later.
@pytest.mark.parametrize("breakage, error, message, advanced", [
    (_replace("secrets", randbits_returning(-1)), OverflowError,
     "can't convert negative value to unsigned PY_LONG_LONG", False),
    (_replace("secrets", randbits_returning(2**64)), OverflowError, None, False),
    (_replace("secrets", randbits_returning("1")), TypeError, "an integer is required", False),
    (_replace("secrets", types.SimpleNamespace(randbits=_raise)), LookupError, "refused", False),
    (_replace("secrets", types.SimpleNamespace()), AttributeError, None, False),
    (_delete("secrets"), NameError, "name 'secrets' is not defined", False),
    (_delete("uuid"), NameError, "name 'uuid' is not defined", True),
    (_replace("uuid", types.SimpleNamespace()), AttributeError, None, True),
    (_replace("uuid", types.SimpleNamespace(UUID=_raise)), LookupError, "refused", True),
], ids=["randbits-negative", "randbits-too-large", "randbits-str", "randbits-raises",
        "no-randbits", "no-secrets", "no-uuid", "no-UUID", "UUID-raises"])
def test_failures(monkeypatch, breakage, error, message, advanced):
    counter = next_counter()
    with monkeypatch.context() as mp:
        breakage(mp)
        with pytest.raises(error) as excinfo:
            tk.tail_key()
    assert excinfo.type is error
    if message is not None:
        assert str(excinfo.value) == message
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(excinfo.value.__traceback__)]
    assert names.count("quorbel.accel.tail_key.tail_key") == 1
    assert counter_of(tk.tail_key()) == (counter + advanced) % 64


def test_uuid_is_called_with_the_int_keyword(monkeypatch):
    calls = []

    def UUID(*args, **kwargs):
        calls.append((args, kwargs))
        return "made"

    monkeypatch.setattr(tk, "secrets", randbits_returning(0x00ABCDEF012345))
    monkeypatch.setattr(tk, "uuid", types.SimpleNamespace(UUID=UUID))
    assert tk.tail_key() == "made"
    [(args, kwargs)] = calls
    assert args == () and list(kwargs) == ["int"]
    value = kwargs["int"]
    assert type(value) is int
    assert value >> 96 == PREFIX and value & RANDOM_MASK == 0x00ABCDEF012345


# The system's time() is replaced by a shared object preloaded into a child process; it
# returns $QB_FAKE_TIME when that is set.
FAKE_TIME_SOURCE = r"""
#include <stdlib.h>
#include <time.h>

time_t time(time_t *out) {
    const char *fake = getenv("QB_FAKE_TIME");
    time_t now;
    if (fake) {
        now = (time_t)strtoll(fake, NULL, 10);
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out) *out = now;
    return now;
}
"""


@pytest.fixture
def fake_time_library(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the time() replacement")
    source = tmp_path / "fake_time.c"
    source.write_text(FAKE_TIME_SOURCE)
    library = tmp_path / "fake_time.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


CLOCKS = [2**32, 2**32 + 12345, 2**33 - 1, 2**40 + 7, 2**32 - 1, 1000]


def test_timestamp_is_the_clock_modulo_2_32(run_python, fake_time_library):
    # A sanitizer runtime already preloaded has to stay first in the list.
    preload = " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(fake_time_library)]))
    out = run_python(f"""
        import json, os, types
        import quorbel.accel.tail_key as m
        keys = {{}}
        for t in {CLOCKS!r}:
            os.environ["QB_FAKE_TIME"] = str(t)
            keys[t] = m.tail_key().int
        # Whole seconds order keys before counter and random bits: the last key of one second
        # (counter 63, highest random bits) sorts before the first of the next.
        while (m.tail_key().int >> 56) & 63 != 62:
            pass
        os.environ["QB_FAKE_TIME"] = "5000"
        m.secrets = types.SimpleNamespace(randbits=lambda bits: 2**56 - 1)
        late_in_second = m.tail_key().int
        os.environ["QB_FAKE_TIME"] = "5001"
        m.secrets = types.SimpleNamespace(randbits=lambda bits: 0)
        next_second = m.tail_key().int
        print(json.dumps([keys, late_in_second, next_second]))
    """, LD_PRELOAD=preload)
    keys, late_in_second, next_second = json.loads(out)
    assert {int(t): (value >> 64) & 0xFFFFFFFF for t, value in keys.items()} == {
        t: t % 2**32 for t in CLOCKS}
    assert all(value >> 96 == PREFIX for value in keys.values())
    assert (late_in_second >> 56) & 63 == 63 and (next_second >> 56) & 63 == 0
    assert late_in_second < next_second


@given(other=st.integers(0, 2**128 - 1).filter(lambda v: v >> 96 != PREFIX))
@example(other=(PREFIX - 1) << 96 | (2**96 - 1))
def test_keys_sort_after_every_ordinary_uuid(other):
    key = tk.tail_key()
    ordinary = uuid.UUID(int=other)
    assert ordinary < key
    assert ordinary.bytes < key.bytes


def test_keys_sort_after_uuid4s():
    uuid4s = [uuid.uuid4() for _ in range(200)]
    keys = [tk.tail_key() for _ in range(20)]
    assert sorted(uuid4s + keys)[-20:] == sorted(keys)


def test_keys_of_one_process_sort_by_time_then_counter(monkeypatch):
    while next_counter() != 0:
        pass
    # Falling random bits: any order must come from the timestamp and the counter.
    random_values = iter(range(RANDOM_MASK, RANDOM_MASK - 64, -1))
    monkeypatch.setattr(tk, "secrets",
                        types.SimpleNamespace(randbits=lambda bits: next(random_values)))
    keys = [tk.tail_key() for _ in range(64)]
    assert [counter_of(key) for key in keys] == list(range(64))
    assert sorted(keys) == keys
    assert sorted(keys, key=lambda k: k.bytes) == keys


# ---- the native path ----

# While secrets, uuid and what their calls run are the standard library's own, keys are made
# without running Python code: no Python function is entered. Anything replaced takes the
# described calls, which do enter Python functions (the replacement, getrandbits, __init__).

def python_functions_entered(function):
    entered = []

    def profile(frame, event, arg):
        if event == "call":
            entered.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        result = function()
    finally:
        sys.setprofile(None)
    return result, entered


def _wrap(owner, name):
    def patch(mp):
        original = getattr(owner, name)

        def wrapper(*args, **kwargs):
            return original(*args, **kwargs)
        mp.setattr(owner, name, wrapper)
    return patch


class _UUIDSubclass(uuid.UUID):
    __slots__ = ()


def _kwdefaults(mp):
    mp.setattr(uuid.UUID.__init__, "__kwdefaults__", {"is_safe": uuid.SafeUUID.safe})


def _init_code(mp):
    mp.setattr(uuid.UUID.__init__, "__code__", uuid.UUID.__init__.__code__.replace())


@pytest.mark.parametrize("replace, entered", [
    (_replace("secrets", types.SimpleNamespace(randbits=secrets.randbits)), "getrandbits"),
    (_replace("uuid", types.SimpleNamespace(UUID=uuid.UUID)), "__init__"),
    (_wrap(secrets, "randbits"), "wrapper"),
    (_wrap(random, "_urandom"), "wrapper"),
    (lambda mp: mp.setattr(uuid, "UUID", _UUIDSubclass), "__init__"),
    (_wrap(uuid.UUID, "__init__"), "wrapper"),
    (_kwdefaults, "__init__"),
    (_init_code, "__init__"),
], ids=["module-secrets", "module-uuid", "secrets.randbits", "random._urandom", "uuid.UUID",
        "UUID.__init__", "__init__-defaults", "__init__-code"])
def test_native_path_only_while_nothing_is_replaced(monkeypatch, replace, entered):
    key, functions = python_functions_entered(tk.tail_key)
    assert functions == [] and type(key) is uuid.UUID
    counter = counter_of(key)
    with monkeypatch.context() as mp:
        replace(mp)
        key, functions = python_functions_entered(tk.tail_key)
    assert entered in functions
    assert key.int >> 96 == PREFIX and counter_of(key) == (counter + 1) % 64
    key, functions = python_functions_entered(tk.tail_key)
    assert functions == [] and counter_of(key) == (counter + 2) % 64


def test_a_replaced_uuid_class_or_default_shows_in_the_key(monkeypatch):
    monkeypatch.setattr(uuid, "UUID", _UUIDSubclass)
    assert type(tk.tail_key()) is _UUIDSubclass
    monkeypatch.undo()
    _kwdefaults(monkeypatch)
    assert tk.tail_key().is_safe is uuid.SafeUUID.safe
    monkeypatch.undo()
    assert tk.tail_key().is_safe is uuid.SafeUUID.unknown


def test_native_keys_are_what_uuid_makes_of_their_int():
    for key in [tk.tail_key() for _ in range(100)]:
        made = uuid.UUID(int=key.int)
        assert type(key) is uuid.UUID and type(key.int) is int
        assert key == made and hash(key) == hash(made) and str(key) == str(made)
        assert key.is_safe is made.is_safe is uuid.SafeUUID.unknown
        assert key.__getstate__() == made.__getstate__()
        assert pickle.loads(pickle.dumps(key)) == key and copy.copy(key) == key
        with pytest.raises(TypeError, match="UUID objects are immutable"):
            key.int = 0


def test_native_random_bits_look_random():
    bits = [key.int & RANDOM_MASK for key in (tk.tail_key() for _ in range(2000))]
    assert len(set(bits)) == len(bits)
    for position in range(56):
        ones = sum(b >> position & 1 for b in bits)
        assert 800 < ones < 1200, position


def test_a_forked_child_never_repeats_its_parent_s_random_bits(run_python):
    # Random bytes are read ahead: a child must not hand out the bytes its parent will.
    out = run_python("""
        import json, os
        import quorbel.accel.tail_key as m
        mask = 2**56 - 1
        m.tail_key()
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            keys = [m.tail_key().int & mask for _ in range(80)]
            os.write(write, json.dumps(keys).encode())
            os._exit(0)
        os.close(write)
        parent = [m.tail_key().int & mask for _ in range(80)]
        child = json.loads(os.read(read, 1 << 16))
        os.waitpid(pid, 0)
        print(json.dumps([parent, child]))
    """)
    parent, child = json.loads(out)
    assert len(parent) == len(child) == 80
    assert not set(parent) & set(child)
