"""What every harness shares: turning the fuzzer's bytes into call arguments, and the rules
for what a call may do.

A call may return or raise any exception derived from Exception. Anything else (a crash, an
abort, a sanitizer report, a BaseException such as SystemError's cousins escaping, an error
that C code could only print or that could not be raised, or a wrong answer where a harness can
check one) ends the run with the input saved by libFuzzer.
"""

import array as pyarray
import os
import shlex
import sys
import traceback
import types

import atheris
import numpy as np
from numpy.lib.stride_tricks import as_strided

# The plain-Python reference answers live with the tests, which check against them too.
sys.path.insert(1, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))

# Element types an array argument can have: every kind NumPy offers, in both byte orders where
# that means something, plus records, strings, raw bytes, objects and dates.
DTYPES = [
    np.bool_, np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
    np.intp, np.longlong, np.ulonglong, np.float16, np.float32, np.float64, np.longdouble,
    np.complex64, np.complex128, "S1", "S3", "U2", "V4", "M8[s]", "m8[ns]", object,
    [("a", "<i4"), ("b", "u1")], [("x", "<f8"), ("y", ">f8")],
]

HUGE_INTS = [0, 1, -1, 2, 2**31 - 1, 2**31, -2**31, 2**32, 2**63 - 1, 2**63, -2**63, 2**64,
             2**64 - 1, -2**64, 10**30, -10**30]
ODD_FLOATS = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 1e308, -1e308, 5e-324, 0.5,
              -1.5, 1e19, -1e19]


class Raises:
    """An object whose conversions all raise: for __index__, __int__, __bool__, __len__..."""

    def _raise(self, *args):
        raise RuntimeError("conversion refused")

    __index__ = __int__ = __float__ = __bool__ = __len__ = __iter__ = __getitem__ = _raise


class IntLike:
    """An object that is not an int but converts to one (or to a non-int)."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    __index__ = __int__


class Impostor:
    """Quacks like an array without being one: attributes that may lie about the memory."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


class Draw:
    """Decodes the fuzzer's bytes into values; every choice is one byte or a few."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    # ---- plain values ----
    def int(self, lo, hi):
        return self.fdp.ConsumeIntInRange(lo, hi)

    def bool(self):
        return self.fdp.ConsumeBool()

    def pick(self, options):
        return options[self.fdp.ConsumeIntInRange(0, len(options) - 1)]

    def chance(self, one_in):
        # An input that has run out of bytes reads zeros: they mean "no" here.
        return self.fdp.ConsumeIntInRange(0, one_in - 1) == one_in - 1

    def small_length(self):
        """Mostly tiny, now and then long enough for tables to grow and loops to unroll."""
        kind = self.int(0, 15)
        if kind < 12:
            return self.int(0, 6)
        if kind < 15:
            return self.int(7, 70)
        return self.int(71, 3000)

    def scalar(self):
        """Any scalar argument, well-formed or not."""
        kind = self.int(0, 11)
        if kind == 0:
            return None
        if kind == 1:
            return self.bool()
        if kind == 2:
            return self.pick(HUGE_INTS)
        if kind == 3:
            return self.int(-3, 10)
        if kind == 4:
            return self.pick(ODD_FLOATS)
        if kind == 5:
            return Raises()
        if kind == 6:
            return IntLike(self.pick(HUGE_INTS + [None, 1.5, "x"]))
        if kind == 7:
            return self.fdp.ConsumeUnicodeNoSurrogates(self.int(0, 4))
        if kind == 8:
            return np.int8(self.int(-128, 127))
        if kind == 9:
            return [self.int(-2, 5) for _ in range(self.int(0, 3))]
        if kind == 10:
            return np.float64(self.pick(ODD_FLOATS))
        return object()

    # ---- arrays ----
    def dtype(self, choices=None):
        dtype = np.dtype(self.pick(choices or DTYPES))
        if dtype.kind in "biufcmM" and dtype.itemsize > 1 and self.chance(4):
            dtype = dtype.newbyteorder()
        return dtype

    def fill(self, array, span):
        """Fills a contiguous array with values: small ones (so that equal values and valid
        indices are common), extreme ones, or raw fuzzer bytes."""
        if array.size == 0 or array.dtype.hasobject:
            for i in range(min(array.size, 16) if array.dtype == object else 0):
                array.flat[i] = self.pick(HUGE_INTS + ODD_FLOATS + [None, "x", b"", ()])
            return array
        kind = self.int(0, 3)
        flat = array.reshape(-1).view(np.uint8)
        if kind == 0:
            raw = self.fdp.ConsumeBytes(flat.size)
            flat[:len(raw)] = np.frombuffer(raw, np.uint8)
            valid_code_points(array)
        elif kind == 1 and array.dtype.kind in "biufc":
            values = np.array([self.int(-1, span) for _ in range(min(array.size, 64))])
            array.reshape(-1)[...] = np.resize(values, array.size).astype(array.dtype)
        elif kind == 2 and array.dtype.kind in "fc":
            values = [self.pick(ODD_FLOATS + [0.0, 1.0, 2.0]) for _ in range(min(array.size, 64))]
            array.reshape(-1)[...] = np.resize(np.array(values), array.size)
        elif kind == 3 and array.dtype.kind in "iu":
            info = np.iinfo(array.dtype)
            values = [self.pick([info.min, info.max, 0, 1, info.max // 2 + 1])
                      for _ in range(min(array.size, 64))]
            array.reshape(-1)[...] = np.resize(np.array(values, dtype=object), array.size)
        return array

    def shape(self, ndim):
        return tuple(self.small_length() if i == 0 else self.int(0, 4) for i in range(ndim))

    def array(self, dtype=None, ndim=None, shape=None, span=None):
        """An ndarray of any layout over memory it may or may not own."""
        dtype = np.dtype(dtype) if dtype is not None else self.dtype()
        if shape is None:
            shape = self.shape(self.int(0, 3) if ndim is None else ndim)
        span = span if span is not None else max(shape[:1] + (4,))
        # Allocate a larger base, then cut the wanted shape out of it with steps and offsets.
        steps = [self.pick([1, 1, 1, 2, 3, -1, -2]) if self.chance(3) else 1 for _ in shape]
        offsets = [self.int(0, 2) if self.chance(3) else 0 for _ in shape]
        base_shape = tuple(o + max(n, 1) * abs(s) for n, s, o in zip(shape, steps, offsets))
        order = "F" if self.chance(4) else "C"
        base = self.fill(np.zeros(base_shape, dtype=dtype, order=order), span)
        index = tuple(slice(o, o + n * abs(s), abs(s)) for n, s, o in zip(shape, steps, offsets))
        flips = tuple(slice(None, None, -1 if s < 0 else 1) for s in steps)
        array = base[index][flips] if shape else base
        assert array.shape == shape, (array.shape, shape)
        return self.relayout(array)

    def relayout(self, array):
        """A few more ways the same elements can be laid out or exported."""
        kind = self.int(0, 15)  # most arrays stay as they are
        if kind == 1 and array.ndim >= 2:
            array = array.T
        elif kind == 2 and array.ndim >= 1:
            # Zero strides: the same memory seen more than once, still within the array.
            strides = [0 if self.bool() else s for s in array.strides]
            array = as_strided(array, array.shape, strides, writeable=self.bool())
        elif kind == 3 and array.ndim >= 1 and array.size:
            array = np.broadcast_to(array[:1], (self.int(0, 5),) + array.shape[1:])
        elif kind == 4:
            array = array.copy()
            array.flags.writeable = False
        elif kind == 5 and array.flags.c_contiguous and not array.dtype.hasobject:
            # Read-only memory owned by a bytes object.
            array = np.frombuffer(array.tobytes(), array.dtype).reshape(array.shape)
        elif kind == 6 and array.ndim >= 1 and array.dtype.kind not in "OV" \
                and array.dtype.names is None:
            # A field of a record array: elements spaced wider than their size.
            record = np.zeros(array.shape, [("pad", "u1"), ("f", array.dtype), ("tail", "u1")])
            record["f"] = array
            array = record["f"]
        elif kind == 7 and array.ndim >= 1 and array.dtype.names is None:
            array = array.view(Sub)
        elif kind == 8 and array.ndim >= 1 and array.dtype.names is None and array.size:
            # A view that starts later in its base than its base does.
            array = np.concatenate([array[:1], array])[1:]
        return array

    def any_object(self, **array_kwargs):
        """An argument of any kind: arrays (mostly), other buffer exporters, scalars, None."""
        kind = self.int(0, 15)
        if kind <= 9:
            return self.array(**array_kwargs)
        if kind == 10:
            return None
        if kind == 11:
            return self.scalar()
        if kind == 12:
            a = self.array(**array_kwargs)
            try:
                return memoryview(a)
            except (ValueError, TypeError, BufferError):
                return a
        if kind == 13:
            return pyarray.array(self.pick("bBhHiIlLqQfd"),
                                 [self.int(0, 5) for _ in range(self.small_length())])
        if kind == 14:
            return bytearray(self.fdp.ConsumeBytes(self.small_length()))
        return self.impostor()

    def impostor(self):
        """An ndarray subclass or a plain object whose array attributes lie."""
        n = self.int(0, 8)
        backing = np.zeros(n, np.int64)
        attributes = dict(ndim=self.pick([0, 1, 2, 3, -1, Raises()]),
                          base=self.pick([backing, None, bytearray(self.int(0, 40)),
                                          bytes(self.int(0, 40)), backing[::2]]),
                          shape=self.pick([(n,), (n * 4,), (2**40,), (), (n, 2), (-1,),
                                           (self.int(-5, 100),)]),
                          strides=self.pick([(8,), (-8,), (0,), (2**40,), (), (16, 8),
                                             (self.int(-16, 64),)]),
                          itemsize=self.pick([8, 0, 1, 2**40, -8, self.int(-3, 100)]),
                          dtype=self.pick([backing.dtype, np.dtype(np.uint8), None]))
        if self.bool():
            return Impostor(**attributes)
        return Liar.make(backing, attributes, self.int(0, 63))


class Sub(np.ndarray):
    """A plain ndarray subclass."""


def on_release():
    """What a dying Finalized array runs; a harness replaces it."""


_releasing = False


class Finalized(np.ndarray):
    """An array whose death runs Python code (on_release): whatever a module lets go of it,
    its own release included, has that code run in the middle of the module's work."""

    def __del__(self):
        global _releasing
        if _releasing:
            return
        _releasing = True
        try:
            on_release()
        except Exception:  # noqa: BLE001 - only a crash counts
            pass
        finally:
            _releasing = False


class Liar(np.ndarray):
    """An ndarray whose Python-level attributes tell something else than its memory."""

    @classmethod
    def make(cls, backing, attributes, mask):
        liar = backing.view(cls)
        liar._lies = {k: v for i, (k, v) in enumerate(attributes.items()) if mask >> i & 1}
        return liar

    def __getattribute__(self, name):
        if name not in ("_lies", "__class__", "__array_finalize__", "view"):
            lies = np.ndarray.__getattribute__(self, "__dict__").get("_lies", {})
            if name in lies:
                return lies[name]
        return np.ndarray.__getattribute__(self, name)


def valid_code_points(array):
    """Folds the code points of a unicode array filled from raw bytes into Unicode's range.

    NumPy lets raw bytes into a `U` array, but an element above U+10FFFF is no string: NumPy's
    own item getter builds an invalid str from it, which a debug interpreter stops on. Such an
    input tests NumPy, not the modules."""
    if array.dtype.kind == "U" and array.size and array.flags.writeable:
        # Each element seen as its code units: the same item size, so any layout will do.
        units = np.dtype((array.dtype.byteorder + "u4", (array.dtype.itemsize // 4,)))
        codes = array.view(units)
        codes %= 0x110000
    return array


def snapshot(obj):
    """A copy of an argument's contents, to tell whether a call changed it."""
    if isinstance(obj, np.ndarray) and not isinstance(obj, Liar):
        return np.array(obj, copy=True)
    return None


def same(a, b):
    """Whether two arrays hold the same bytes."""
    return a.shape == b.shape and a.dtype == b.dtype and (
        a.dtype.hasobject and a.ravel().tolist() == b.ravel().tolist()
        or not a.dtype.hasobject and np.ascontiguousarray(a).tobytes()
        == np.ascontiguousarray(b).tobytes())


def call(function, *args, **kwargs):
    """Calls a function under test; returns (result, None) or (None, the exception)."""
    try:
        return function(*args, **kwargs), None
    except Exception as error:  # noqa: BLE001 - every Exception is an acceptable answer
        # Without its traceback the error holds no frame, so the arguments die with this input
        # and whatever their deallocation trips over is blamed on the input that caused it.
        return None, error.with_traceback(None)


def instrument_harness(namespace):
    """Adds coverage instrumentation to the functions and methods a harness defines, so that
    new ways through its own decoding count as new coverage too, not only those of common."""
    for value in list(namespace.values()):
        if getattr(value, "__module__", None) != "__main__":
            continue
        members = vars(value).values() if isinstance(value, type) else [value]
        for member in members:
            for function in (member, getattr(member, "fget", None)):
                if isinstance(function, types.FunctionType):
                    atheris.instrument_func(function)


def _report_and_abort(text):
    sys.stderr.write(text)
    sys.stderr.flush()
    os.abort()


def _printed_error(kind, value, tb):
    # C code that cannot raise prints its error instead (PyErr_Print: a deallocator that finds
    # something wrong, such as "deallocated bytearray object has exported buffers"); the run
    # would carry on and the report be lost among the fuzzer's output.
    _report_and_abort("".join(["error printed by C code:\n"]
                              + traceback.format_exception(kind, value, tb)))


def _unraisable(report):
    _report_and_abort("".join([f"unraisable error in {report.object!r}:\n"]
                              + traceback.format_exception(report.exc_type, report.exc_value,
                                                           report.exc_traceback)))


def main(test_one_input):
    """Runs a harness under libFuzzer with the command line given. An error that the
    interpreter can only print (see _printed_error) ends the run like a crash."""
    instrument_harness(vars(sys.modules["__main__"]))
    sys.excepthook = _printed_error
    sys.unraisablehook = _unraisable
    # libFuzzer starts the harness again through the shell for -merge (and -fork), as its
    # argv[0]: a Python script needs its interpreter named too.
    command = " ".join(shlex.quote(a) for a in (sys.executable, os.path.abspath(sys.argv[0])))
    atheris.Setup([command, *sys.argv[1:]], test_one_input)
    atheris.Fuzz()


class EvilNumpy:
    """Stands in for a module's `np` global: passes everything through to NumPy, except that a
    function the module calls may hand back something else than it asked for (another shape,
    type or layout, a read-only array, any object) or raise; and that it may keep the arrays it
    made and change them at a later call, after the module has checked what it read of them."""

    FUNCTIONS = ("empty", "zeros", "array", "frombuffer", "prod", "searchsorted", "dtype")

    def __init__(self, draw):
        self._draw = draw
        self._kept = []  # arrays this np made and handed out as they were

    def _change_a_kept_array(self):
        draw = self._draw
        if not self._kept or not draw.chance(3):
            return
        victim = draw.pick(self._kept)
        if not victim.size or victim.dtype.hasobject or not victim.flags.writeable:
            return
        raw = victim.reshape(-1).view(np.uint8)
        for _ in range(draw.int(1, 3)):
            at = draw.int(0, victim.size - 1) * victim.itemsize
            raw[at:at + victim.itemsize] = draw.pick([0x00, 0x01, 0x7F, 0xFF])
        valid_code_points(victim)

    def __getattr__(self, name):
        real = getattr(np, name)
        if name not in self.FUNCTIONS or not callable(real):
            return real
        draw = self._draw

        def function(*args, **kwargs):
            self._change_a_kept_array()
            kind = draw.int(0, 7)
            if kind <= 3:
                result = real(*args, **kwargs)
                # Only fresh arrays: frombuffer's is a view of the caller's own memory.
                if isinstance(result, np.ndarray) and result.base is None \
                        and result.flags.c_contiguous:
                    self._kept.append(result)
                return result
            if kind == 4:
                raise RuntimeError("np." + name + " refused")
            result = real(*args, **kwargs)
            if kind == 5 and isinstance(result, np.ndarray):
                return draw.relayout(result.reshape(-1)[:draw.int(0, result.size + 2)]
                                     if result.ndim else result)
            # Garbage only in fresh memory: a view such as frombuffer's is the caller's own
            # array, and garbage pointers in an object array crash NumPy itself.
            if kind == 6 and name in ("empty", "zeros") and isinstance(result, np.ndarray) \
                    and result.size and not result.dtype.hasobject:
                flat = result.reshape(-1).view(np.uint8)
                raw = draw.fdp.ConsumeBytes(flat.size)
                if result.flags.writeable:
                    flat[:len(raw)] = np.frombuffer(raw, np.uint8)
                    valid_code_points(result)
                return result
            return draw.any_object()

        return function
