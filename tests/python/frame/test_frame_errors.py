"""Error conversion, argument conversion failures and the panic exception."""

import gc
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from zandrel import _frame_fixture as fx


def raised(call):
    with pytest.raises(BaseException) as info:
        call()
    return info.value


CONVERSIONS = [
    # (value, kind, expected result)
    (1.5, "float", 1.5),
    (3, "float", 3.0),
    (np.float32(0.5), "float", 0.5),
    (-4, "int", -4),
    (7, "uint", 7),
    (np.int64(9), "uint", 9),
    (True, "bool", True),
    (np.bool_(False), "bool", False),
    ("héllo", "str", "héllo"),
    (pathlib.PurePosixPath("/tmp/model.json"), "path", "/tmp/model.json"),
    ("/tmp/x", "path", "/tmp/x"),
    ([1, 2.5], "floats", [1.0, 2.5]),
    ((1.0,), "floats", [1.0]),
    (np.array([0.25, 0.5]), "floats", [0.25, 0.5]),
    (["a", "b"], "strs", ["a", "b"]),
    ([[1, 2], (3.0,)], "rows", [[1.0, 2.0], [3.0]]),
    ([0, 5], "uints", [0.0, 5.0]),
]


@pytest.mark.parametrize("value,kind,expected", CONVERSIONS)
def test_conversions_accept_their_kinds(value, kind, expected):
    result = fx.convert(value, kind)
    assert result == expected
    assert type(result) is type(expected)


CONVERSION_FAILURES = [
    # (value, kind, exception type, exact message)
    ("x", "float", TypeError, "argument 'value': must be real number, not str"),
    (None, "float", TypeError, "argument 'value': must be real number, not NoneType"),
    (1.5, "int", TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (1.5, "uint", TypeError, "argument 'value': 'float' object cannot be interpreted as an integer"),
    (1, "bool", TypeError, "argument 'value': 'int' object cannot be converted to 'PyBool'"),
    (None, "bool", TypeError, "argument 'value': 'NoneType' object cannot be converted to 'PyBool'"),
    (b"x", "str", TypeError, "argument 'value': 'bytes' object cannot be converted to 'PyString'"),
    ("abc", "floats", TypeError, "argument 'value': a str cannot be taken as a list"),
    ("abc", "strs", TypeError, "argument 'value': a str cannot be taken as a list"),
    (5, "floats", TypeError, "argument 'value': 'int' object cannot be converted to 'Sequence'"),
    ((x for x in [1.0]), "floats", TypeError, "argument 'value': 'generator' object cannot be converted to 'Sequence'"),
    ([1.0, "b"], "floats", TypeError, "argument 'value': must be real number, not str"),
    ([1, 2], "strs", TypeError, "argument 'value': 'int' object cannot be converted to 'PyString'"),
    ({"a": 1}, "counter", TypeError, "argument 'value': 'dict' object cannot be converted to 'Counter'"),
    (3, "path", TypeError, "argument 'value': expected str, bytes or os.PathLike object, not int"),
]


@pytest.mark.parametrize("value,kind,exc,message", CONVERSION_FAILURES)
def test_conversion_type_errors_name_the_parameter(value, kind, exc, message):
    error = raised(lambda: fx.convert(value, kind))
    assert type(error) is exc
    assert error.args == (message,)


def test_other_conversion_errors_pass_unchanged():
    error = raised(lambda: fx.convert(-1, "uint"))
    assert type(error) is OverflowError
    assert not str(error).startswith("argument")
    error = raised(lambda: fx.convert(2**70, "int"))
    assert type(error) is OverflowError


def test_type_mismatch_uses_the_qualified_type_name():
    class Outer:
        class Inner:
            pass

    error = raised(lambda: fx.convert(Outer.Inner(), "counter"))
    assert error.args == ("argument 'value': 'test_type_mismatch_uses_the_qualified_type_name.<locals>.Outer.Inner' "
                          "object cannot be converted to 'Counter'",)


def test_a_type_error_of_the_interpreter_keeps_its_cause():
    class Bad:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as inner:
                raise TypeError("no float here") from inner

    error = raised(lambda: fx.convert(Bad(), "float"))
    assert type(error) is TypeError
    assert error.args == ("argument 'value': no float here",)
    assert isinstance(error.__cause__, KeyError)


def test_family_errors_become_the_class_they_name():
    error = raised(lambda: fx.raise_error("value", "invalid input: bad rows"))
    assert type(error) is ValueError and error.args == ("invalid input: bad rows",)

    text = "model IO error: No such file or directory (os error 2)"
    error = raised(lambda: fx.raise_error("io", text))
    assert type(error) is OSError and isinstance(error, IOError)
    assert error.args == (text,)
    assert (error.errno, error.strerror, error.filename) == (None, None, None)

    error = raised(lambda: fx.raise_error("python", "ZandrelRegressor is not fitted"))
    assert type(error) is RuntimeError and error.args == ("ZandrelRegressor is not fitted",)


def test_converters_choose_the_class_per_call_site():
    text = "model IO error: No such file or directory (os error 2)"
    core = raised(lambda: fx.raise_io_with_core(text))
    assert type(core) is ValueError and core.args == (text,)
    with_io = raised(lambda: fx.raise_io_with_io(text))
    assert type(with_io) is OSError and with_io.args == (text,)
    accelerator = raised(lambda: fx.raise_accelerator("unknown backend 'cuda'"))
    assert type(accelerator) is ValueError
    assert accelerator.args == ("invalid argument: unknown backend 'cuda'",)


def test_a_fault_becomes_the_panic_exception_that_except_exception_misses():
    caught_by_exception = False
    try:
        try:
            fx.raise_error("fault", "index 7 out of range for 3 rows")
        except Exception:
            caught_by_exception = True
    except BaseException as panic:
        error = panic
    assert not caught_by_exception
    panic_type = type(error)
    assert panic_type.__name__ == "PanicException"
    assert panic_type.__bases__ == (BaseException,)
    assert error.args == ("index 7 out of range for 3 rows",)
    assert not hasattr(fx, "PanicException")
    # the interpreter keeps running and the module keeps working
    assert fx.no_args() == "ok"
    error = raised(lambda: fx.raise_error("opaque"))
    assert type(error) is panic_type and error.args == ("internal fault",)


def test_a_fault_releases_the_borrows_of_the_call():
    counter = fx.Counter(2)
    with pytest.raises(BaseException) as info:
        counter.fault()
    assert info.value.args == ("counter fault",)
    assert fx.borrow_flag(counter) == 0
    assert counter.add(1) == 3


def test_errors_leave_no_reference_behind():
    counter = fx.Counter(1)
    before = sys.getrefcount(counter)
    for _ in range(200):
        with pytest.raises(TypeError):
            fx.convert(counter, "float")
        with pytest.raises(RuntimeError):
            fx.raise_error("python")
    gc.collect()
    assert sys.getrefcount(counter) == before


def test_an_uncaught_fault_ends_a_script_as_a_python_exception_not_an_abort():
    # run in a child so the uncaught exception reaches the top level
    code = "import zandrel._frame_fixture as fx; fx.raise_error('fault', 'x')"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(pathlib.Path(fx.__file__).parent.parent)))
    # an ordinary fault is a Python exception, not an abort
    assert result.returncode == 1
    assert "PanicException: x" in result.stderr


def test_a_reference_dropped_without_the_lock_is_released_by_the_next_call():
    probe = object()
    before = sys.getrefcount(probe)
    fx.drop_without_lock(probe)
    # queued, not released on the thread that had given up the lock
    assert sys.getrefcount(probe) == before + 1
    fx.no_args()
    assert sys.getrefcount(probe) == before


def test_only_an_exact_type_error_is_rewrapped():
    class NarrowTypeError(TypeError):
        pass

    class Odd:
        def __float__(self):
            raise NarrowTypeError("subclass text")

    error = raised(lambda: fx.convert(Odd(), "float"))
    assert type(error) is NarrowTypeError
    assert error.args == ("subclass text",)

    class Failing:
        def __float__(self):
            raise ValueError("not a number today")

    error = raised(lambda: fx.convert(Failing(), "float"))
    assert type(error) is ValueError and error.args == ("not a number today",)


@pytest.mark.parametrize(
    "kind, message",
    [
        ("bad_alloc", "out of memory"),
        ("length_error", "out of memory"),
        ("allocation", "cannot allocate 4611686018427387904 elements of 8 bytes: more than the memory of this machine"),
    ],
)
def test_allocation_failures_are_memory_errors_not_panics(kind, message):
    error = raised(lambda: fx.raise_error(kind))
    assert type(error) is MemoryError
    assert error.args == (message,)


def test_an_allocation_failure_inside_the_pool_is_a_memory_error():
    error = raised(lambda: fx.released_outcome("bad_alloc"))
    assert type(error) is MemoryError and error.args == ("out of memory",)
    assert fx.pool_probe(1)[1] == 1  # the cache stays usable


@pytest.mark.parametrize("path", ["a\x00b", "\x00", pathlib.PurePosixPath("/tmp/a\x00b")])
def test_a_path_with_a_nul_is_refused_like_open_refuses_it(path):
    error = raised(lambda: fx.convert(path, "path"))
    assert type(error) is ValueError and error.args == ("embedded null byte",)
    with pytest.raises(ValueError) as info:
        open(path)
    assert info.value.args == error.args
