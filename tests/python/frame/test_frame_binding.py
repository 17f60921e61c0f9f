"""Argument binding, text signatures and the shape of classes, driven through the test fixture module."""

import inspect
import weakref

import pytest

from zandrel import _frame_fixture as fx


def call_error(call):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert len(info.value.args) == 1
    return info.value.args[0]


BINDING_CASES = [
    # (call, exact message)
    (lambda: fx.needs_three(), "needs_three() missing 3 required positional arguments: 'x', 'y', and 'z'"),
    (lambda: fx.needs_three(1), "needs_three() missing 2 required positional arguments: 'y' and 'z'"),
    (lambda: fx.needs_three(1, z=3), "needs_three() missing 1 required positional argument: 'y'"),
    (lambda: fx.needs_three(w=1), "needs_three() missing 3 required positional arguments: 'x', 'y', and 'z'"),
    (lambda: fx.takes_two(1, 2, 3), "takes_two() takes 2 positional arguments but 3 were given"),
    (lambda: fx.convert(1, "float", 3), "convert() takes 2 positional arguments but 3 were given"),
    (lambda: fx.bind_probe(1, 2, 3, 4, 5), "bind_probe() takes from 2 to 4 positional arguments but 5 were given"),
    (lambda: fx.Counter.from_value(1, 2), "Counter.from_value() takes 1 positional arguments but 2 were given"),
    (lambda: fx.Counter(1, 2, 3), "Counter.__new__() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: fx.Counter().add(), "Counter.add() missing 1 required positional argument: 'k'"),
    (lambda: fx.Counter().add(1, 2, 3), "Counter.add() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: fx.Counter.load(), "Counter.load() missing 1 required positional argument: 'value'"),
    (lambda: fx.bind_probe(1, a=2), "bind_probe() got multiple values for argument 'a'"),
    (lambda: fx.bind_probe(1, 2, b=3), "bind_probe() got multiple values for argument 'b'"),
    (lambda: fx.bind_probe(1, 2, e=3), "bind_probe() got an unexpected keyword argument 'e'"),
    (lambda: fx.Counter(stat=1), "Counter.__new__() got an unexpected keyword argument 'stat'"),
    (lambda: fx.Counter(1, start=2), "Counter.__new__() got multiple values for argument 'start'"),
    (lambda: fx.Counter().add(1, tims=2), "Counter.add() got an unexpected keyword argument 'tims'"),
    # The earlier keyword decides between a duplicate and an unknown keyword.
    (lambda: fx.bind_probe(1, 2, e=3, a=4), "bind_probe() got an unexpected keyword argument 'e'"),
    (lambda: fx.bind_probe(1, 2, a=4, e=3), "bind_probe() got multiple values for argument 'a'"),
    # Too many positional arguments win over any keyword fault and over missing ones.
    (lambda: fx.takes_two(1, 2, 3, e=1), "takes_two() takes 2 positional arguments but 3 were given"),
    # A keyword fault wins over a missing argument.
    (lambda: fx.needs_three(q=1), "needs_three() got an unexpected keyword argument 'q'"),
    (lambda: fx.Counter.from_value(1, value=2), "Counter.from_value() got multiple values for argument 'value'"),
]


@pytest.mark.parametrize("call,message", BINDING_CASES)
def test_binding_failures_raise_the_fixed_texts(call, message):
    assert call_error(call) == message


def test_binding_fills_slots_by_position_and_keyword_and_leaves_defaults_absent():
    assert fx.bind_probe(1, 2) == (1, 2, "<absent>", "<absent>")
    assert fx.bind_probe(b=2, a=1, d=None) == (1, 2, "<absent>", None)
    assert fx.bind_probe(1, 2, 3, 4) == (1, 2, 3, 4)
    assert fx.bind_probe(*[1, 2], **{"c": 3}) == (1, 2, 3, "<absent>")


def test_keyword_names_built_at_run_time_match_too():
    name = "".join(["t", "imes"])  # not interned by the compiler
    assert fx.Counter(1).add(2, **{name: 3}) == 7


def test_binding_failure_wins_over_a_borrow_conflict():
    counter = fx.Counter()
    # a missing argument is reported although the object is not even looked at
    assert call_error(lambda: counter.merge()) == "Counter.merge() missing 1 required positional argument: 'other'"


def test_documentation_texts_carry_the_signature_layout():
    assert fx.no_args.__text_signature__ == "()"
    assert fx.no_args.__doc__ is None
    assert fx.bind_probe.__text_signature__ == "(a, b, c=None, d=1)"
    assert fx.Counter.add.__text_signature__ == "($self, k, times=1)"
    assert fx.Counter.add.__doc__ is None
    assert fx.Counter.read.__text_signature__ == "($self)"
    assert fx.Counter.load.__text_signature__ == "($cls, value)"
    assert fx.Counter.from_value.__text_signature__ == "(value)"
    assert fx.Counter.described.__doc__ == "Return the counter's value."
    assert fx.Counter.__text_signature__ == "(start=0, n_threads=None)"
    assert fx.Counter.__doc__ == ""
    assert fx.Sealed.__text_signature__ is None
    assert fx.Sealed.__doc__ == ""


def test_inspect_signature_works_for_functions_methods_and_constructors():
    P = inspect.Parameter
    sig = inspect.signature(fx.many_defaults)
    assert list(sig.parameters) == ["x", "label", "scale", "flag"]
    assert [p.kind for p in sig.parameters.values()] == [P.POSITIONAL_OR_KEYWORD] * 4
    assert sig.parameters["x"].default is P.empty
    assert sig.parameters["label"].default == "a, b"
    assert sig.parameters["scale"].default == 1.0e-6
    assert sig.parameters["flag"].default is True

    assert str(inspect.signature(fx.no_args)) == "()"
    assert str(inspect.signature(fx.Counter)) == "(start=0, n_threads=None)"
    assert str(inspect.signature(fx.Counter.add)) == "(self, /, k, times=1)"
    assert str(inspect.signature(fx.Counter(1).add)) == "(k, times=1)"
    assert str(inspect.signature(fx.Counter.load)) == "(value)"
    assert str(inspect.signature(fx.Counter.from_value)) == "(value)"


def test_functions_belong_to_their_module():
    assert fx.bind_probe.__self__ is fx
    assert fx.bind_probe.__module__ == fx.__name__ == "zandrel._frame_fixture"
    assert fx.bind_probe.__name__ == "bind_probe"


def test_classes_are_closed_types_reported_under_builtins():
    counter = fx.Counter(4)
    assert type(counter) is fx.Counter
    assert fx.Counter.__module__ == "builtins"
    assert fx.Counter.__name__ == fx.Counter.__qualname__ == "Counter"
    assert fx.Counter.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Derived", (fx.Counter,), {})
    with pytest.raises(AttributeError):
        counter.extra = 1
    with pytest.raises(AttributeError):
        counter.value = 1
    with pytest.raises(AttributeError):
        del counter.value
    with pytest.raises(TypeError):
        weakref.ref(counter)
    assert counter.value == 4


def test_a_class_without_constructor_is_made_only_by_the_module():
    with pytest.raises(TypeError):
        fx.Sealed()
    sealed = fx.Counter(9).seal()
    assert type(sealed) is fx.Sealed
    assert sealed.value == 9


def test_the_interpreter_refuses_calls_that_never_reach_the_module():
    counter = fx.Counter()
    with pytest.raises(TypeError):
        counter.read(1)
    with pytest.raises(TypeError):
        fx.no_args(1)
    with pytest.raises(TypeError):
        fx.Counter.read(fx.Counter(1).seal())


def test_class_and_static_methods_create_objects():
    assert fx.Counter.load(5).value == 5
    assert fx.Counter.from_value(6).value == 6
    assert fx.Counter(7).from_value(value=8).value == 8


def test_no_special_methods_beyond_object():
    own = set(vars(fx.Counter))
    dunders = {name for name in own if name.startswith("__")}
    assert dunders <= {"__new__", "__doc__", "__module__", "__text_signature__"}
