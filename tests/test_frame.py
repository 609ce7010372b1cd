"""The module frame: import, argument binding, scalar conversion, failures, function objects,
and the arrays modules make through their np (natively while nothing is replaced).

Exercised through the real modules and the private probe module ``quorbel.accel._frame_testing``,
whose functions expose frame features directly (``echo(a, b=None, c=False, d=0)``,
``pair(x, y)``, ``as_<kind>(value)``, ``raise_native(kind)``, ``lookup(name)``,
``numpy_function_is_original(name)``, ``make_array(function, shape, dtype, positional)``).
"""

import builtins
import copy
import ctypes
import decimal
import fractions
import importlib
import inspect
import json
import pickle
import sys
import traceback
import types
import uuid
import warnings
from typing import NamedTuple

import pytest
from hypothesis import given
from hypothesis import strategies as st

import quorbel.accel._frame_testing as ft
import quorbel.accel.tail_key as tk

# --------------------------------------------------------------------------------------------
# The two calling conventions, driven through the C API so that each is exactly what a C
# caller passes: the classic call (argument tuple, keyword dictionary) and the vector call
# (argument array, keyword-name tuple in the order given).

_PyObject_Call = ctypes.pythonapi.PyObject_Call
_PyObject_Call.restype = ctypes.py_object
_PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.c_void_p]

_PyObject_Vectorcall = ctypes.pythonapi.PyObject_Vectorcall
_PyObject_Vectorcall.restype = ctypes.py_object
_PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                 ctypes.c_size_t, ctypes.c_void_p]


def classic_call(function, args, kwargs):
    kwargs = dict(kwargs)
    return _PyObject_Call(function, tuple(args), id(kwargs))


def vector_call(function, args, kwargs):
    kwnames = tuple(kwargs)
    stack = (ctypes.py_object * (len(args) + len(kwnames)))(*args, *kwargs.values())
    return _PyObject_Vectorcall(function, stack, len(args), id(kwnames) if kwnames else None)


CALLS = pytest.mark.parametrize("call", [classic_call, vector_call], ids=["classic", "vector"])


def call_text(function, args, kwargs):
    parts = [repr(a) for a in args] + [f"{k!r}={v!r}" for k, v in kwargs.items()]
    return f"{function.__name__}({', '.join(parts)})"


def typed(values):
    # False == 0 and 1 == True: compare the types of bound arguments too.
    return [(type(v), v) for v in values]


def entries(exc):
    return [frame.f_code for frame, _ in traceback.walk_tb(exc.__traceback__)]


def full_name(function):
    return f"{function.__module__}.{function.__qualname__}"


# --------------------------------------------------------------------------------------------
# Import

def test_import_again_gives_the_same_module_without_running_its_code(monkeypatch):
    # The module code would re-import `secrets`, reset the counter and make a new __test__.
    marker = types.SimpleNamespace(randbits=lambda bits: 0)
    monkeypatch.setattr(tk, "secrets", marker)
    test_dict = tk.__test__
    before = (tk.tail_key().int >> 56) & 63

    assert importlib.import_module("quorbel.accel.tail_key") is tk
    assert importlib.reload(tk) is tk
    monkeypatch.delitem(sys.modules, "quorbel.accel.tail_key")
    assert importlib.import_module("quorbel.accel.tail_key") is tk

    assert sys.modules["quorbel.accel.tail_key"] is tk
    assert tk.secrets is marker
    assert tk.__test__ is test_dict
    assert (tk.tail_key().int >> 56) & 63 == (before + 1) % 64


def test_exec_with_another_module_object_fails():
    get_def = ctypes.pythonapi.PyModule_GetDef
    get_def.restype = ctypes.c_void_p
    get_def.argtypes = [ctypes.py_object]
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.restype = ctypes.c_int
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = get_def(tk)

    assert exec_def(tk, definition) == 0  # a repeated exec of the module itself runs nothing
    with pytest.raises(RuntimeError) as excinfo:
        exec_def(types.ModuleType("quorbel.accel.tail_key"), definition)
    assert str(excinfo.value) == (
        "Module 'tail_key' has already been imported. Re-initialisation is not supported.")


def test_module_attributes_in_a_fresh_process(run_python):
    out = run_python("""
        import builtins, json
        import quorbel.accel.tail_key as m
        print(json.dumps({
            "order": list(vars(m)),
            "doc": m.__doc__,
            "package": m.__package__,
            "file_is_origin": m.__file__ == m.__spec__.origin,
            "loader_is_spec_loader": m.__loader__ is m.__spec__.loader,
            "builtins": m.__builtins__ is builtins,
            "test": m.__test__,
        }))
    """)
    assert json.loads(out) == {
        "order": ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
                  "__builtins__", "secrets", "uuid", "tail_key", "__test__"],
        "doc": None,
        "package": "quorbel.accel",
        "file_is_origin": True,
        "loader_is_spec_loader": True,
        "builtins": True,
        "test": {},
    }


def test_import_on_the_interpreter_version_it_was_built_for_does_not_warn(run_python):
    # warnings are errors in the child: a version warning would fail the import
    assert run_python("import quorbel.accel.tail_key; print('imported')",
                      PYTHONWARNINGS="error") == "imported\n"


def test_create_copies_the_spec_and_exec_registers_the_module(run_python):
    out = run_python("""
        import _imp, importlib, importlib.util, json, sys
        name = "quorbel.accel.tail_key"
        origin = importlib.util.find_spec(name).origin

        class Full:
            loader = "the loader"
            parent = "the parent"
            submodule_search_locations = ["the path"]

        class Sparse:  # no loader, no parent
            submodule_search_locations = None

        class Broken:
            @property
            def parent(self):
                raise ValueError("no parent")

        outcome = {}
        for spec in (Full, Sparse, Broken):
            spec.name, spec.origin = name, origin
            try:
                module = _imp.create_dynamic(spec())
            except ValueError as exc:
                outcome[spec.__name__] = str(exc)
            else:
                attributes = dict(vars(module))
                attributes["__file__"] = attributes["__file__"] == origin
                outcome[spec.__name__] = attributes
        outcome["registered before exec"] = name in sys.modules
        _imp.exec_dynamic(module)
        outcome["registered by exec"] = sys.modules.get(name) is module
        del sys.modules[name]
        outcome["imported"] = importlib.import_module(name) is module
        print(json.dumps(outcome))
    """)
    common = {"__name__": "quorbel.accel.tail_key", "__doc__": None, "__spec__": None,
              "__file__": True}
    assert json.loads(out) == {
        "Full": {**common, "__package__": "the parent", "__loader__": "the loader",
                 "__path__": ["the path"]},
        "Sparse": {**common, "__package__": None, "__loader__": None},
        "Broken": "no parent",
        "registered before exec": False,
        "registered by exec": True,
        "imported": True,
    }


# Sub-interpreters, through the interpreter's private module (renamed in 3.13). A legacy one
# loads extension modules as the main interpreter does; an isolated one, from 3.12 on, refuses
# a module that does not declare support for it, with the interpreter's own message, before
# the module's code runs.
SUBINTERPRETERS = "_interpreters" if sys.version_info >= (3, 13) else "_xxsubinterpreters"
IMPORTED = "imported"
ONE_INTERPRETER = ("ImportError Interpreter change detected - this module can only be loaded "
                   "into one interpreter per process.")
REFUSED = ("ImportError module quorbel.accel.tail_key does not support loading in "
           "subinterpreters")
CHECKS_SUBINTERPRETERS = sys.version_info >= (3, 12)


@pytest.mark.parametrize("first, second, expected", [
    ("main", "legacy", [IMPORTED, ONE_INTERPRETER]),
    ("legacy", "legacy", [IMPORTED, ONE_INTERPRETER]),
    ("legacy", "main", [IMPORTED, ONE_INTERPRETER]),
    ("main", "isolated",
     [IMPORTED, REFUSED] if CHECKS_SUBINTERPRETERS else [IMPORTED, ONE_INTERPRETER]),
    # a refused interpreter does not become the module's owner
    ("isolated", "main",
     [REFUSED, IMPORTED] if CHECKS_SUBINTERPRETERS else [IMPORTED, ONE_INTERPRETER]),
    ("isolated", "isolated",
     [REFUSED, REFUSED] if CHECKS_SUBINTERPRETERS else [IMPORTED, ONE_INTERPRETER]),
    # refused for its checks, not for a lock of its own: the module declares no support
    pytest.param("checking", "main", [REFUSED, IMPORTED],
                 marks=pytest.mark.skipif(not CHECKS_SUBINTERPRETERS,
                                          reason="no interpreter checks extensions before 3.12")),
])
def test_import_from_a_second_interpreter_fails(run_python, first, second, expected):
    pytest.importorskip(SUBINTERPRETERS)
    out = run_python(f"""
        import sys
        import {SUBINTERPRETERS} as interpreters
        code = '''
        try:
            import quorbel.accel.tail_key
        except ImportError as exc:
            print(type(exc).__name__, exc, flush=True)
        else:
            print("imported", flush=True)
        '''

        def run_in(kind):
            if kind == "main":
                exec(code)
            elif kind == "checking":  # shares the main interpreter's lock, checks extensions
                if sys.version_info >= (3, 13):
                    config = interpreters.new_config("isolated", gil="shared")
                    interpreters.run_string(interpreters.create(config), code)
                else:
                    import _testcapi
                    _testcapi.run_in_subinterp_with_config(
                        code, use_main_obmalloc=False, allow_fork=False, allow_exec=False,
                        allow_threads=True, allow_daemon_threads=False,
                        check_multi_interp_extensions=True, gil=1)  # 1: shared
            elif sys.version_info >= (3, 13):
                interpreters.run_string(interpreters.create(kind), code)
            else:
                interpreters.run_string(interpreters.create(isolated=kind == "isolated"), code)

        run_in({first!r})
        run_in({second!r})
    """)
    assert out.splitlines() == expected


def test_failed_import_leaves_nothing_and_a_later_import_starts_again(run_python):
    out = run_python("""
        import json, sys, traceback
        sys.modules["secrets"] = None  # makes `import secrets` in the module code fail
        try:
            import quorbel.accel.tail_key
        except ImportError as exc:
            failure = [type(exc).__name__, str(exc),
                       [f.name for f in traceback.extract_tb(exc.__traceback__)],
                       "quorbel.accel.tail_key" in sys.modules]
        del sys.modules["secrets"]
        import quorbel.accel.tail_key as m
        print(json.dumps([failure, (m.tail_key().int >> 56) & 63, list(vars(m))[-4:]]))
    """)
    failure, counter, last_names = json.loads(out)
    error, message, names, still_registered = failure
    assert (error, message) == ("ModuleNotFoundError",
                                "import of secrets halted; None in sys.modules")
    assert names.count("init quorbel.accel.tail_key") == 1
    assert not still_registered
    assert counter == 0
    assert last_names == ["secrets", "uuid", "tail_key", "__test__"]


def test_function_type_registered_with_another_size_fails_the_import(run_python):
    function_type = type(ft.echo)
    name = function_type.__name__
    registry = next(module_name for module_name, module in list(sys.modules.items())
                    if vars(module).get(name) is function_type)
    out = run_python(f"""
        import sys, types
        registry = types.ModuleType({registry!r})
        setattr(registry, {name!r}, int)
        sys.modules[{registry!r}] = registry
        try:
            import quorbel.accel.tail_key
        except Exception as exc:
            print(type(exc).__name__, "quorbel.accel.tail_key" in sys.modules)
    """)
    assert out.split() == ["TypeError", "False"]


def test_modules_share_one_function_type():
    assert type(tk.tail_key) is type(ft.echo)


# --------------------------------------------------------------------------------------------
# Binding

def case(function, args, kwargs, expected):
    return pytest.param(function, args, kwargs, expected, id=call_text(function, args, kwargs))


BINDING = [
    case(ft.echo, (1,), {}, (1, None, False, 0)),
    case(ft.echo, (1, 2, 3, 4), {}, (1, 2, 3, 4)),
    case(ft.echo, (), {"a": 1}, (1, None, False, 0)),
    case(ft.echo, (1,), {"d": 4, "b": 2}, (1, 2, False, 4)),
    case(ft.echo, (), {"d": 4, "c": 3, "b": 2, "a": 1}, (1, 2, 3, 4)),
    case(ft.pair, (), {"y": 2, "x": 1}, (1, 2)),
    case(ft.pair, (1,), {"y": 2}, (1, 2)),
    # Count errors: "given" is the index of the first missing required parameter.
    case(ft.pair, (), {}, "pair() takes exactly 2 positional arguments (0 given)"),
    case(ft.pair, (1,), {}, "pair() takes exactly 2 positional arguments (1 given)"),
    case(ft.pair, (), {"y": 2}, "pair() takes exactly 2 positional arguments (0 given)"),
    case(ft.pair, (), {"x": 1}, "pair() takes exactly 2 positional arguments (1 given)"),
    case(ft.pair, (1, 2, 3), {}, "pair() takes exactly 2 positional arguments (3 given)"),
    case(ft.pair, (1, 2, 3), {"z": 0}, "pair() takes exactly 2 positional arguments (3 given)"),
    case(ft.echo, (), {}, "echo() takes at least 1 positional argument (0 given)"),
    case(ft.echo, (), {"b": 2, "c": 3}, "echo() takes at least 1 positional argument (0 given)"),
    case(ft.echo, (1, 2, 3, 4, 5), {}, "echo() takes at most 4 positional arguments (5 given)"),
    case(ft.echo, (1, 2, 3, 4, 5), {"a": 0},
         "echo() takes at most 4 positional arguments (5 given)"),
    case(ft.as_int, (), {}, "as_int() takes exactly 1 positional argument (0 given)"),
    case(ft.as_int, (1, 2), {}, "as_int() takes exactly 1 positional argument (2 given)"),
    # Keywords, checked in the order the call gives them, before missing arguments.
    case(ft.pair, (1,), {"x": 2}, "pair() got multiple values for keyword argument 'x'"),
    case(ft.echo, (1, 2), {"b": 3}, "echo() got multiple values for keyword argument 'b'"),
    case(ft.pair, (1, 2), {"z": 3}, "pair() got an unexpected keyword argument 'z'"),
    case(ft.pair, (1,), {"z": 3, "x": 2}, "pair() got an unexpected keyword argument 'z'"),
    case(ft.pair, (1,), {"x": 2, "z": 3}, "pair() got multiple values for keyword argument 'x'"),
    case(ft.pair, (), {"z": 1}, "pair() got an unexpected keyword argument 'z'"),
    case(ft.echo, (1,), {"B": 2}, "echo() got an unexpected keyword argument 'B'"),
    # A function without parameters: keywords are rejected before positional arguments.
    case(tk.tail_key, (1,), {}, "tail_key() takes no arguments (1 given)"),
    case(tk.tail_key, (1, 2), {}, "tail_key() takes no arguments (2 given)"),
    case(tk.tail_key, (), {"x": 1}, "tail_key() takes no keyword arguments"),
    case(tk.tail_key, (1,), {"x": 1}, "tail_key() takes no keyword arguments"),
]


@CALLS
@pytest.mark.parametrize("function, args, kwargs, expected", BINDING)
def test_binding(call, function, args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as excinfo:
            call(function, args, kwargs)
        assert excinfo.type is TypeError
        assert str(excinfo.value) == expected
    else:
        assert typed(call(function, args, kwargs)) == typed(expected)


def test_plain_python_calls_bind_alike():
    assert typed(ft.echo(1, d=4, b=2)) == typed((1, 2, False, 4))
    assert ft.pair(y=2, x=1) == (1, 2)
    with pytest.raises(TypeError, match=r"^pair\(\) takes exactly 2 positional arguments \(1 given\)$"):
        ft.pair(x=1)


@CALLS
def test_function_without_parameters_accepts_empty_keywords(call):
    assert isinstance(call(tk.tail_key, (), {}), uuid.UUID)
    assert isinstance(tk.tail_key(**{}), uuid.UUID)


class Text(str):
    """A str subclass that keeps str's equality."""


class NamedValue(str):
    """A str subclass that claims to equal "value", whatever its text."""

    def __eq__(self, other):
        return other == "value"

    __hash__ = str.__hash__


class Incomparable(str):
    def __eq__(self, other):
        raise LookupError("cannot compare")

    __hash__ = str.__hash__


# Equal text to the parameter name but a different object: matched by string comparison.
BUILT_VALUE = "".join(["val", "ue"])


@CALLS
@pytest.mark.parametrize("args, key, expected", [
    ((), BUILT_VALUE, 7),
    ((), Text("value"), 7),
    ((), NamedValue("other"), 7),
    ((7,), BUILT_VALUE, "as_int() got multiple values for keyword argument 'value'"),
    ((7,), Text("value"), "as_int() got multiple values for keyword argument 'value'"),
    ((), "valu", "as_int() got an unexpected keyword argument 'valu'"),
    ((), "values", "as_int() got an unexpected keyword argument 'values'"),
    ((), "valeu", "as_int() got an unexpected keyword argument 'valeu'"),
    ((), "valu\u0435", "as_int() got an unexpected keyword argument 'valu\u0435'"),
    ((), Incomparable("value"), LookupError),
], ids=["built", "subclass", "subclass-eq", "built-twice", "subclass-twice", "shorter",
        "longer", "same-length", "wider", "eq-raises"])
def test_keyword_names_that_are_not_the_interned_name(call, args, key, expected):
    assert BUILT_VALUE is not sys.intern("value")
    kwargs = {key: 7}
    if expected is LookupError:
        with pytest.raises(LookupError, match="^cannot compare$"):
            call(ft.as_int, args, kwargs)
    elif isinstance(expected, str):
        with pytest.raises(TypeError) as excinfo:
            call(ft.as_int, args, kwargs)
        assert str(excinfo.value) == expected
    else:
        assert call(ft.as_int, args, kwargs) == expected


NON_STRING_KEYWORDS = [
    (ft.echo, (1,), {1: 2}, "keywords must be strings", "echo() keywords must be strings"),
    (ft.echo, (1,), {"b": 2, 1: 2}, "keywords must be strings",
     "echo() keywords must be strings"),
    (ft.echo, (1,), {"z": 2, 1: 2}, "keywords must be strings",
     "echo() got an unexpected keyword argument 'z'"),
    (ft.echo, (1, 2, 3, 4, 5), {1: 2}, "keywords must be strings",
     "echo() takes at most 4 positional arguments (5 given)"),
    (tk.tail_key, (), {1: 2}, "keywords must be strings", "tail_key() takes no keyword arguments"),
]


@pytest.mark.parametrize("function, args, kwargs, classic, vector", NON_STRING_KEYWORDS,
                         ids=[call_text(*row[:3]) for row in NON_STRING_KEYWORDS])
def test_keyword_names_that_are_not_strings(function, args, kwargs, classic, vector):
    # A keyword dictionary is turned into names before binding; a name tuple is bound as given.
    for call in (classic_call,
                 lambda f, a, k: f(*a, **k),
                 lambda f, a, k: type(f).__call__(f, *a, **k)):
        with pytest.raises(TypeError) as excinfo:
            call(function, args, kwargs)
        assert str(excinfo.value) == classic
    with pytest.raises(TypeError) as excinfo:
        vector_call(function, args, kwargs)
    assert str(excinfo.value) == vector


# --------------------------------------------------------------------------------------------
# Function objects

@pytest.mark.parametrize("function, module, signature, varnames, argcount, defaults", [
    (tk.tail_key, tk, "()",
     ("prefix", "timestamp", "uuid_upper", "random_value", "uuid_lower"), 0, None),
    (ft.echo, ft, "(a, b=None, c=False, d=0)", ("a", "b", "c", "d"), 4, (None, False, 0)),
    (ft.pair, ft, "(x, y)", ("x", "y"), 2, None),
    (ft.as_int, ft, "(value)", ("value",), 1, None),
], ids=["tail_key", "echo", "pair", "as_int"])
def test_function_attributes(function, module, signature, varnames, argcount, defaults):
    name = function.__code__.co_name
    assert getattr(module, name) is function
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == module.__name__
    assert function.__globals__ is vars(module)
    assert function.__dict__ == {}
    assert function.__kwdefaults__ is None
    if defaults is None:
        assert function.__defaults__ is None
    else:
        assert typed(function.__defaults__) == typed(defaults)

    code = function.__code__
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert code.co_varnames == varnames
    assert code.co_firstlineno > 0

    parameters = inspect.signature(function).parameters.values()
    assert str(inspect.signature(function)) == signature
    assert {p.kind for p in parameters} <= {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def test_docstrings():
    assert ft.echo.__doc__ == "echo(a, b=None, c=False, d=0)\n\nReturns the bound arguments."
    assert ft.pair.__doc__ == "pair(x, y)"
    assert ft.as_int.__doc__ is None


def test_function_dict_takes_attributes(monkeypatch):
    monkeypatch.setattr(ft.pair, "note", "kept", raising=False)
    assert ft.pair.__dict__ == {"note": "kept"}
    assert ft.pair.note == "kept"


def test_defaults_are_the_declared_objects():
    _, b, c, d = ft.echo(1)
    assert b is None and c is False and d == 0 and type(d) is int


def test_function_stored_on_a_class_binds_as_a_method():
    class Holder:
        echo = ft.echo
        pair = ft.pair

    holder = Holder()
    assert Holder.echo is ft.echo
    assert holder.echo(2) == (holder, 2, False, 0)
    method = holder.echo
    assert method.__self__ is holder and method.__func__ is ft.echo
    assert method(d=4) == (holder, None, False, 4)
    with pytest.raises(TypeError) as excinfo:
        holder.pair(1, 2)
    assert str(excinfo.value) == "pair() takes exactly 2 positional arguments (3 given)"
    with pytest.raises(TypeError) as excinfo:
        holder.pair(x=1)
    assert str(excinfo.value) == "pair() got multiple values for keyword argument 'x'"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("function", [tk.tail_key, ft.echo], ids=["tail_key", "echo"])
def test_functions_pickle_by_reference(function, protocol):
    data = pickle.dumps(function, protocol)
    assert function.__module__.encode() in data
    assert pickle.loads(data) is function
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function


def test_pickling_finds_the_function_by_name_in_its_module(monkeypatch):
    original = ft.echo
    monkeypatch.setattr(ft, "echo", ft.pair)
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(original)


# --------------------------------------------------------------------------------------------
# Traceback entries

@pytest.mark.parametrize("function, args, error, at_definition", [
    (ft.pair, (1,), TypeError, True),
    (ft.echo, (1, 2, 3, 4, 5), TypeError, True),
    (tk.tail_key, (1,), TypeError, True),
    (ft.as_int, ("3",), TypeError, False),
    (ft.as_uint64, (-1,), OverflowError, False),
    (ft.raise_native, ("out_of_range",), IndexError, False),
    (ft.raise_native_unlocked, ("bad_alloc",), MemoryError, False),
    (ft.raise_native, ("pending:runtime_error",), KeyError, False),
    (ft.lookup, ("no_such_name",), NameError, False),
], ids=lambda v: v.__name__ if callable(v) else None)
def test_failed_call_adds_one_entry_named_by_full_dotted_name(function, args, error,
                                                              at_definition):
    with pytest.raises(error) as excinfo:
        function(*args)
    codes = entries(excinfo.value)
    assert len(codes) == 2  # this test's frame, then the function's own entry
    assert codes[-1].co_name == full_name(function)
    assert codes[-1].co_filename == function.__code__.co_filename
    if at_definition:
        line = list(traceback.walk_tb(excinfo.value.__traceback__))[-1][1]
        assert line == function.__code__.co_firstlineno


def test_entry_reads_like_a_python_frame_in_a_formatted_traceback():
    with pytest.raises(TypeError) as excinfo:
        ft.pair(1)
    code = ft.pair.__code__
    frame, line = list(traceback.walk_tb(excinfo.value.__traceback__))[-1]
    assert frame.f_lineno == line == code.co_firstlineno
    text = "".join(traceback.format_exception(excinfo.value))
    assert (f'File "{code.co_filename}", line {code.co_firstlineno}, in '
            "quorbel.accel._frame_testing.pair\n") in text
    assert text.endswith("TypeError: pair() takes exactly 2 positional arguments (1 given)\n")


def test_tail_key_entry_name():
    with pytest.raises(TypeError) as excinfo:
        tk.tail_key(1)
    assert entries(excinfo.value)[-1].co_name == "quorbel.accel.tail_key.tail_key"


# --------------------------------------------------------------------------------------------
# Scalar conversion

class Fails(NamedTuple):
    error: type
    message: str | None = None  # None: the interpreter's own message, not checked


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value

    def __repr__(self):
        return f"IntLike({self.value!r})"


class IndexOnly:
    def __index__(self):
        return 5


class FloatLike:
    def __float__(self):
        return 2.5


class Raising:
    def __int__(self):
        raise LookupError("from __int__")

    def __float__(self):
        raise LookupError("from __float__")

    def __bool__(self):
        raise LookupError("from __bool__")


class Empty:
    def __len__(self):
        return 0


class StrictInt(int):
    pass


class FloatSub(float):
    pass


NO_INT = Fails(TypeError, "an integer is required")
INT_TOO_LARGE = Fails(OverflowError, "value too large to convert to int")
UINT_TOO_LARGE = Fails(OverflowError, "value too large to convert to unsigned int")

CONVERSIONS = [
    (ft.as_bool, True, True),
    (ft.as_bool, False, False),
    (ft.as_bool, None, False),
    (ft.as_bool, [], False),
    (ft.as_bool, [0], True),
    (ft.as_bool, 0, False),
    (ft.as_bool, -2, True),
    (ft.as_bool, 0.0, False),
    (ft.as_bool, "", False),
    (ft.as_bool, Empty(), False),
    (ft.as_bool, Raising(), Fails(LookupError, "from __bool__")),

    (ft.as_int, 3, 3),
    (ft.as_int, 3.7, 3),
    (ft.as_int, -3.7, -3),
    (ft.as_int, True, 1),
    (ft.as_int, StrictInt(9), 9),
    (ft.as_int, IntLike(5), 5),
    (ft.as_int, fractions.Fraction(7, 2), 3),
    (ft.as_int, decimal.Decimal("-7.9"), -7),
    (ft.as_int, 2**31 - 1, 2**31 - 1),
    (ft.as_int, -2**31, -2**31),
    (ft.as_int, 2**31, INT_TOO_LARGE),
    (ft.as_int, -2**31 - 1, INT_TOO_LARGE),
    (ft.as_int, 2**100, INT_TOO_LARGE),
    (ft.as_int, IntLike(2**40), INT_TOO_LARGE),
    (ft.as_int, "3", NO_INT),
    (ft.as_int, None, NO_INT),
    (ft.as_int, IndexOnly(), NO_INT),
    (ft.as_int, IntLike(5.0), Fails(TypeError, "__int__ returned non-int (type float)")),
    (ft.as_int, IntLike("5"), Fails(TypeError, "__int__ returned non-int (type str)")),
    (ft.as_int, Raising(), Fails(LookupError, "from __int__")),
    (ft.as_int, float("nan"), Fails(ValueError, "cannot convert float NaN to integer")),
    (ft.as_int, float("inf"), Fails(OverflowError, "cannot convert float infinity to integer")),

    (ft.as_int64, 2**63 - 1, 2**63 - 1),
    (ft.as_int64, -2**63, -2**63),
    (ft.as_int64, -3.7, -3),
    (ft.as_int64, IntLike(-5), -5),
    (ft.as_int64, 2**63, Fails(OverflowError)),
    (ft.as_int64, -2**63 - 1, Fails(OverflowError)),
    (ft.as_int64, "3", NO_INT),
    (ft.as_int64, IntLike(1.5), Fails(TypeError, "__int__ returned non-int (type float)")),

    (ft.as_intp, 2**63 - 1, 2**63 - 1),
    (ft.as_intp, -2**63, -2**63),
    (ft.as_intp, 7.9, 7),
    (ft.as_intp, 2**63, Fails(OverflowError)),
    (ft.as_intp, None, NO_INT),

    (ft.as_size_t, 0, 0),
    (ft.as_size_t, 2**64 - 1, 2**64 - 1),
    (ft.as_size_t, -0.5, 0),
    (ft.as_size_t, -1, Fails(OverflowError, "can't convert negative value to size_t")),
    (ft.as_size_t, -2**100, Fails(OverflowError, "can't convert negative value to size_t")),
    (ft.as_size_t, IntLike(-1), Fails(OverflowError, "can't convert negative value to size_t")),
    (ft.as_size_t, 2**64, Fails(OverflowError)),
    (ft.as_size_t, "3", NO_INT),

    (ft.as_uint32, 0, 0),
    (ft.as_uint32, 2**32 - 1, 2**32 - 1),
    (ft.as_uint32, 3.7, 3),
    (ft.as_uint32, -1, Fails(OverflowError, "can't convert negative value to unsigned int")),
    (ft.as_uint32, 2**32, UINT_TOO_LARGE),
    (ft.as_uint32, 2**63, UINT_TOO_LARGE),
    (ft.as_uint32, 2**100, Fails(OverflowError)),
    (ft.as_uint32, "3", NO_INT),

    (ft.as_uint64, 0, 0),
    (ft.as_uint64, 2**64 - 1, 2**64 - 1),
    (ft.as_uint64, 3.7, 3),
    (ft.as_uint64, -1,
     Fails(OverflowError, "can't convert negative value to unsigned PY_LONG_LONG")),
    (ft.as_uint64, 2**64, Fails(OverflowError)),
    (ft.as_uint64, [], NO_INT),

    (ft.as_double, 1.5, 1.5),
    (ft.as_double, FloatSub(0.25), 0.25),
    (ft.as_double, 3, 3.0),
    (ft.as_double, True, 1.0),
    (ft.as_double, FloatLike(), 2.5),
    (ft.as_double, IndexOnly(), 5.0),
    (ft.as_double, 2**1024, Fails(OverflowError, "int too large to convert to float")),
    (ft.as_double, "1.5", Fails(TypeError, "must be real number, not str")),
    (ft.as_double, None, Fails(TypeError, "must be real number, not NoneType")),
    (ft.as_double, Raising(), Fails(LookupError, "from __float__")),
]


@pytest.mark.parametrize("convert, value, expected", CONVERSIONS,
                         ids=[f"{c.__name__}({v!r})" for c, v, _ in CONVERSIONS])
def test_scalar_conversion(convert, value, expected):
    if isinstance(expected, Fails):
        with pytest.raises(expected.error) as excinfo:
            convert(value)
        assert excinfo.type is expected.error
        if expected.message is not None:
            assert str(excinfo.value) == expected.message
    else:
        result = convert(value)
        assert type(result) is type(expected) and result == expected


INTEGER_KINDS = pytest.mark.parametrize("convert, low, high", [
    (ft.as_int, -2**31, 2**31 - 1),
    (ft.as_int64, -2**63, 2**63 - 1),
    (ft.as_intp, -2**63, 2**63 - 1),
    (ft.as_size_t, 0, 2**64 - 1),
    (ft.as_uint32, 0, 2**32 - 1),
    (ft.as_uint64, 0, 2**64 - 1),
], ids=lambda v: v.__name__ if callable(v) else None)


@INTEGER_KINDS
@given(value=st.integers(min_value=-2**66, max_value=2**66))
def test_integer_kinds_accept_exactly_their_range(convert, low, high, value):
    if low <= value <= high:
        assert convert(value) == value
    else:
        with pytest.raises(OverflowError):
            convert(value)


@given(value=st.floats(min_value=-2.0**62, max_value=2.0**62))
def test_floats_truncate_toward_zero(value):
    assert ft.as_int64(value) == int(value)


@given(value=st.floats(allow_nan=False))
def test_doubles_pass_unchanged(value):
    assert ft.as_double(value) == value


STRICT_SUBCLASS_WARNING = (
    "__int__ returned non-int (type StrictInt).  The ability to return an instance of a strict "
    "subclass of int is deprecated, and may be removed in a future version of Python.")


@INTEGER_KINDS
def test_int_returning_a_strict_subclass_warns_and_is_used(convert, low, high):
    with pytest.warns(DeprecationWarning) as record:
        assert convert(IntLike(StrictInt(7))) == 7
    assert [str(w.message) for w in record] == [STRICT_SUBCLASS_WARNING]
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as excinfo:
            convert(IntLike(StrictInt(7)))
    assert str(excinfo.value) == STRICT_SUBCLASS_WARNING


# --------------------------------------------------------------------------------------------
# Native exceptions

NATIVE = [
    ("bad_alloc", MemoryError, "std::bad_alloc"),
    ("bad_cast", TypeError, "std::bad_cast"),
    ("bad_typeid", TypeError, "std::bad_typeid"),
    ("domain_error", ValueError, "domain"),
    ("invalid_argument", ValueError, "invalid"),
    ("ios_failure", OSError, "stream: iostream error"),  # what() of the g++ runtime
    ("out_of_range", IndexError, "range"),
    ("overflow_error", OverflowError, "overflow"),
    ("range_error", ArithmeticError, "range error"),
    ("underflow_error", ArithmeticError, "underflow"),
    ("runtime_error", RuntimeError, "runtime"),
    ("not_a_std_exception", RuntimeError, "Unknown exception"),
]
RAISERS = pytest.mark.parametrize("raiser", [ft.raise_native, ft.raise_native_unlocked],
                                  ids=["locked", "lock-free"])


@RAISERS
@pytest.mark.parametrize("kind, error, message", NATIVE)
def test_native_exception_translation(raiser, kind, error, message):
    # Exact types: several native exceptions derive from others (overflow_error and
    # ios_base::failure from runtime_error), so the order of the handlers shows here.
    with pytest.raises(error) as excinfo:
        raiser(kind)
    assert excinfo.type is error
    assert str(excinfo.value) == message


@RAISERS
@pytest.mark.parametrize("kind", [kind for kind, _, _ in NATIVE])
def test_pending_python_exception_stays_pending(raiser, kind):
    with pytest.raises(KeyError) as excinfo:
        raiser(f"pending:{kind}")
    assert excinfo.type is KeyError
    assert excinfo.value.args == ("already pending",)
    assert excinfo.value.__context__ is None


# --------------------------------------------------------------------------------------------
# Module-level names

def test_module_names_are_read_from_the_module_then_builtins(monkeypatch):
    assert ft.lookup("echo") is ft.echo
    assert ft.lookup("len") is len
    monkeypatch.setattr(ft, "len", "shadow", raising=False)
    assert ft.lookup("len") == "shadow"
    monkeypatch.delattr(ft, "len")
    assert ft.lookup("len") is len
    monkeypatch.setattr(ft, "echo", "replaced")
    assert ft.lookup("echo") == "replaced"


def test_missing_module_name_is_a_name_error():
    with pytest.raises(NameError) as excinfo:
        ft.lookup("no_such_name")
    assert excinfo.type is NameError
    assert str(excinfo.value) == "name 'no_such_name' is not defined"


def test_reassigned_module_attribute_takes_effect_at_the_next_call(monkeypatch):
    monkeypatch.setattr(tk, "uuid", types.SimpleNamespace(UUID=lambda *, int: ("made", int)))
    made, value = tk.tail_key()
    assert made == "made" and value >> 96 == 0xFFFFFFFF

    # Gone from the module, found in the builtins.
    monkeypatch.delattr(tk, "uuid")
    monkeypatch.setattr(builtins, "uuid",
                        types.SimpleNamespace(UUID=lambda *, int: "from builtins"), raising=False)
    assert tk.tail_key() == "from builtins"

    monkeypatch.undo()
    assert isinstance(tk.tail_key(), uuid.UUID)


# --------------------------------------------------------------------------------------------
# The gate of native paths: the module's `np` and np.<name> still what the import found

def _subclass_module(monkeypatch):
    import numpy

    class Traced(types.ModuleType):
        pass

    monkeypatch.setattr(numpy, "__class__", Traced)


@pytest.mark.parametrize("replace", [
    pytest.param(lambda mp: mp.setattr(ft, "np", types.SimpleNamespace(**vars(sys.modules["numpy"]))),
                 id="np is another object with the same functions"),
    pytest.param(lambda mp: (mp.delattr(ft, "np"),
                             mp.setattr(builtins, "np", sys.modules["numpy"], raising=False)),
                 id="np only in the builtins"),
    pytest.param(lambda mp: mp.setattr(sys.modules["numpy"], "empty",
                                       lambda *a, **k: sys.modules["numpy"].zeros(*a, **k)),
                 id="numpy.empty replaced"),
    pytest.param(lambda mp: mp.delattr(sys.modules["numpy"], "empty"), id="numpy.empty deleted"),
    pytest.param(_subclass_module, id="numpy's module class replaced"),
])
def test_numpy_function_is_original_only_while_nothing_is_replaced(monkeypatch, replace):
    assert ft.numpy_function_is_original("empty")
    assert ft.numpy_function_is_original("searchsorted")
    replace(monkeypatch)
    assert not ft.numpy_function_is_original("empty")
    monkeypatch.undo()
    assert ft.numpy_function_is_original("empty")


def test_numpy_function_is_original_per_name(monkeypatch):
    import numpy
    zeros = numpy.zeros
    assert not ft.numpy_function_is_original("no_such_function")
    monkeypatch.setattr(numpy, "zeros", numpy.empty)
    assert not ft.numpy_function_is_original("zeros")
    assert ft.numpy_function_is_original("empty")
    # Putting back the very objects of the import restores the check.
    numpy.zeros = zeros
    monkeypatch.setattr(ft, "np", numpy)
    assert ft.numpy_function_is_original("zeros")


# --------------------------------------------------------------------------------------------
# Arrays made through the module's np: natively while nothing is replaced, and then exactly
# what the Python-level call makes

import numpy as np  # noqa: E402

from quorbel import dtypes  # noqa: E402

# numpy.lib.tracemalloc_domain and the handler-name query moved between NumPy versions.
_multiarray = getattr(np, "_core", None) or np.core
_get_handler_name = _multiarray.multiarray.get_handler_name


def _made_by_python(function, shape, dtype_source, dtype):
    call = getattr(np, function)
    return call(shape) if dtype_source is None else call(shape, dtype=dtype)


def _same_array(ours, theirs):
    assert type(ours) is np.ndarray and ours.dtype is theirs.dtype
    assert (ours.shape, ours.strides, ours.flags.num) == (theirs.shape, theirs.strides,
                                                          theirs.flags.num)
    assert ours.base is None and ours.flags.owndata
    assert _get_handler_name(ours) == _get_handler_name(theirs)


RECORDS = [dtypes.fragments, dtypes.basic_fragments,
           np.dtype([("mass_index", np.intp), ("id", np.intp)]),
           np.dtype([("a", "u1"), ("b", "<f8")], align=True), np.dtype("S3"), np.dtype(">i4"),
           np.dtype("M8[ns]"), np.dtype(np.complex128)]


@pytest.mark.parametrize("function", ["empty", "zeros"])
@pytest.mark.parametrize("shape", [1, 7, 1000, (3, 5), (1, 4)])
@pytest.mark.parametrize("dtype_source, dtype", [
    (None, np.float64), ("intp", np.intp), ("uint8", np.uint8), ("bool_", np.bool_),
    *[("module", d) for d in RECORDS]])
def test_native_arrays_are_what_numpy_makes(monkeypatch, function, shape, dtype_source, dtype):
    monkeypatch.setattr(ft, "probe_dtype", dtype, raising=False)
    ours, native = ft.make_array(function, shape, dtype_source)
    assert native
    theirs = _made_by_python(function, shape, dtype_source, dtype)
    _same_array(ours, theirs)
    if function == "zeros":
        assert not ours.view(np.uint8).any()
    ours.view(np.uint8)[...] = 0xAB  # the memory is there, and writable


@pytest.mark.parametrize("shape, dtype, why", [
    (0, np.dtype(np.intp), "no bytes"),
    ((4, 0), np.dtype(np.uint8), "no bytes"),
    (3, np.float64, "a type, not a dtype instance"),
    (3, "f8", "a string"),
    (3, np.dtype(("<i8", (2,))), "a sub-array adds dimensions"),
    (3, np.dtype(object), "objects are initialised"),
    (3, np.dtype([("o", object), ("x", "f8")]), "objects in a record"),
])
def test_arrays_numpy_must_make_itself_take_the_call(monkeypatch, shape, dtype, why):
    monkeypatch.setattr(ft, "probe_dtype", dtype, raising=False)
    for function in ("empty", "zeros"):
        ours, native = ft.make_array(function, shape, "module")
        assert not native, why
        theirs = getattr(np, function)(shape, dtype=dtype)
        assert (ours.dtype, ours.shape, ours.strides, ours.flags.num) == \
            (theirs.dtype, theirs.shape, theirs.strides, theirs.flags.num)


@pytest.mark.parametrize("shape", [-1, (2, -3), 2**62])
def test_sizes_numpy_refuses_fail_with_numpy_s_own_error(monkeypatch, shape):
    monkeypatch.setattr(ft, "probe_dtype", np.dtype(np.intp), raising=False)
    with pytest.raises(Exception) as theirs:
        np.empty(shape, dtype=np.intp)
    with pytest.raises(type(theirs.value)) as ours:
        ft.make_array("empty", shape, "module")
    assert str(ours.value) == str(theirs.value)


class _Recorder:
    """Stands in for a NumPy function, recording its calls and passing them on."""

    def __init__(self, function):
        self.function, self.calls = function, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.function(*args, **kwargs)


@pytest.mark.parametrize("replace_on", ["module np", "numpy itself"])
@pytest.mark.parametrize("positional", [False, True])
def test_a_replaced_function_takes_the_python_level_call(monkeypatch, replace_on, positional):
    recorder = _Recorder(np.empty)
    if replace_on == "numpy itself":
        monkeypatch.setattr(np, "empty", recorder)
    else:
        monkeypatch.setattr(ft, "np", types.SimpleNamespace(empty=recorder, intp=np.intp))
    array, native = ft.make_array("empty", 5, "intp", positional)
    assert not native and array.shape == (5,) and array.dtype == np.intp
    assert recorder.calls == ([((5, np.intp), {})] if positional else [((5,), {"dtype": np.intp})])
    monkeypatch.undo()
    assert ft.make_array("empty", 5, "intp", positional)[1]


def test_a_replaced_numpy_type_is_passed_as_it_is(monkeypatch):
    monkeypatch.setattr(np, "uint8", np.int16)  # np.zeros is NumPy's own: only np.uint8 differs
    array, native = ft.make_array("zeros", 3, "uint8")
    assert not native and array.dtype == np.int16


def test_native_array_memory_is_traced_as_numpy_s(monkeypatch):
    import tracemalloc
    monkeypatch.setattr(ft, "probe_dtype", dtypes.fragments, raising=False)
    domain = tracemalloc.DomainFilter(True, np.lib.tracemalloc_domain)
    tracemalloc.start()
    try:
        array, native = ft.make_array("empty", 1000, "module")
        traces = tracemalloc.take_snapshot().filter_traces([domain]).traces
        assert native and any(t.size == array.nbytes for t in traces)
        del array
        traces = tracemalloc.take_snapshot().filter_traces([domain]).traces
        assert not any(t.size == 1000 * dtypes.fragments.itemsize for t in traces)
    finally:
        tracemalloc.stop()


# Every module makes its arrays through the frame: with NumPy's own functions replaced on NumPy
# itself (not on the module), each call reaches the replacement exactly as the module's np would
# make it, and gives the same result as the native path.

def _fragmentation():
    from quorbel.accel.fragmentation import Fragmentation
    config = types.SimpleNamespace(
        modification=types.SimpleNamespace(modifications=[]),
        fragmentation=types.SimpleNamespace(nterm_ions=["b"], cterm_ions=["y"],
                                            add_precursor=False))
    return Fragmentation(types.SimpleNamespace(config=config))


def _module_calls():
    from quorbel.accel import memberof, permute_rows, sorted_distinct, span_dedup, window_match
    fragmentation = _fragmentation()
    peptide_mods = np.zeros(9, np.uint8)
    src = np.frombuffer(b"PEPTIDEKPEPTIDEK", np.uint8).reshape(2, 8)
    limits = np.array([[[1.5, 9.0]], [[3.5, 9.5]]])
    return {
        "memberof": (lambda: memberof.memberof_long(np.arange(5), np.arange(3)),
                     [("empty", (5,), {"dtype": np.bool_})]),
        "sorted_distinct": (
            lambda: sorted_distinct.sorted_distinct(np.array([1, 1, 2]), return_inverse=True,
                                                    return_counts=True, presorted=True),
            [("empty", (3, np.bool_), {}), ("empty", (3, np.intp), {}),
             ("empty", (2, np.intp), {}), ("zeros", (2, np.intp), {})]),
        "window_match": (
            lambda: window_match.window_match(np.array([1.0, 2.0, 3.0, 4.0]), None, limits,
                                              True, True, True),
            [("empty", (2,), {"dtype": window_match.result_dtype}),
             ("empty", (1,), {"dtype": np.intp}), ("empty", (1,), {"dtype": np.intp})]),
        "span_dedup": (
            lambda: span_dedup.span_dedup(src, np.array([0, 1, 0]), np.array([0, 0, 3]),
                                          np.array([3, 3, 7])),
            [("empty", (3,), {"dtype": np.intp}),  # the span_ranking stand-in's own result
             ("empty", (3,), {"dtype": np.bool_}), ("empty", (3,), {"dtype": np.intp}),
             ("zeros", ((2, 8),), {"dtype": np.uint8})]),
        "permute_rows": (
            lambda: permute_rows.permute_rows(np.arange(6.0).reshape(3, 2), np.array([2, 0, 1])),
            [("empty", (16,), {"dtype": np.uint8})]),
        "fragmentation": (
            lambda: fragmentation.fragment(b"PEPTIDE", peptide_mods, 7, 1, 800.0),
            [("empty", (13,), {"dtype": dtypes.fragments})]),
    }


def _results(value):
    return list(value) if isinstance(value, tuple) else [value]


@pytest.mark.parametrize("module", ["memberof", "sorted_distinct", "window_match", "span_dedup",
                                    "permute_rows", "fragmentation"])
def test_every_module_makes_its_arrays_as_its_np_would(monkeypatch, module):
    call, expected = _module_calls()[module]
    native = _results(call())
    calls = []

    def recording(name):
        function = getattr(np, name)

        def replacement(*args, **kwargs):
            calls.append((name, args, kwargs))
            return function(*args, **kwargs)
        return replacement

    monkeypatch.setattr(np, "empty", recording("empty"))
    monkeypatch.setattr(np, "zeros", recording("zeros"))
    python_level = _results(call())
    assert calls == expected
    for ours, theirs in zip(native, python_level):
        if isinstance(ours, np.ndarray):
            assert ours.dtype is theirs.dtype and ours.tobytes() == theirs.tobytes()
            assert (ours.shape, ours.strides, ours.flags.num) == \
                (theirs.shape, theirs.strides, theirs.flags.num)
            assert ours.base is None and theirs.base is None
