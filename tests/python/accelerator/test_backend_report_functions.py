"""The deep and spatio-temporal backend report functions: the two lists and the dispatch self-test."""

import inspect
import json

import pytest

from zandrel import _native as n


def probe_list():
    """The accelerator's own view of what is available, in its listing order."""
    backends = json.loads(n.accelerator_capabilities_value())["backends"]
    return [b["backend"] for b in backends if b["available"]]


def report_without_timing(text):
    report = json.loads(text)
    assert isinstance(report.pop("elapsed_ms"), float)
    return report


def test_both_lists_are_the_accelerators_list_starting_with_cpu():
    deep = n.deep_available_backends_value()
    graph = n.graph_st_available_backends_value()
    assert deep == graph == probe_list()
    assert deep[:2] == ["cpu", "metal"]
    assert all(isinstance(name, str) for name in deep)


def test_lists_are_new_objects_each_call():
    first = n.deep_available_backends_value()
    first.append("changed")
    assert n.deep_available_backends_value() == probe_list()
    assert n.graph_st_available_backends_value() is not n.graph_st_available_backends_value()


def test_text_signatures():
    assert str(inspect.signature(n.deep_available_backends_value)) == "()"
    assert str(inspect.signature(n.graph_st_available_backends_value)) == "()"
    assert str(inspect.signature(n.deep_backend_dispatch_report_value)) == "(backend=None, len=4096)"


@pytest.mark.parametrize("function", [n.deep_available_backends_value, n.graph_st_available_backends_value])
def test_list_functions_take_no_arguments(function):
    with pytest.raises(TypeError):
        function("cpu")
    with pytest.raises(TypeError):
        function(backend="cpu")


def test_dispatch_report_for_cpu_and_len_zero_runs_one_element():
    text = n.deep_backend_dispatch_report_value("cpu", 0)
    report = report_without_timing(text)
    assert report == {"requested": "cpu", "selected": "cpu", "operation": "vector_add_f32", "len": 1,
                      "checksum": 0.0, "expected_checksum": 0.0, "accelerated": False}
    assert list(json.loads(text)) == ["requested", "selected", "operation", "len", "checksum",
                                      "expected_checksum", "elapsed_ms", "accelerated"]
    assert " " not in text


@pytest.mark.parametrize("length", [1, 4, 1000])
def test_dispatch_report_checksum_is_the_sum_of_both_ramps(length):
    # Adds i * 0.5 and i * 1.5 for every i below len: twice the sum 0 + 1 + ... + (len - 1).
    expected = float(length * (length - 1))
    report = report_without_timing(n.deep_backend_dispatch_report_value(backend="CPU", len=length))
    assert report["checksum"] == expected
    assert report["expected_checksum"] == expected
    assert report["len"] == length


def test_dispatch_report_is_the_accelerators_report_under_another_name():
    for args in [(), ("cpu", 7), ("auto", 5000), (None, 3)]:
        assert (report_without_timing(n.deep_backend_dispatch_report_value(*args))
                == report_without_timing(n.accelerator_dispatch_report_value(*args)))


def test_dispatch_report_left_out_and_auto_choose_the_same_backend():
    automatic = next(name for name in probe_list() if name != "cpu")
    default = report_without_timing(n.deep_backend_dispatch_report_value())
    named = report_without_timing(n.deep_backend_dispatch_report_value("auto"))
    assert default["requested"] == named["requested"] == "auto"
    assert default["selected"] == named["selected"] == automatic
    assert default["len"] == 4096
    assert report_without_timing(n.deep_backend_dispatch_report_value(None)) == default


@pytest.mark.parametrize("backend, message", [
    ("cuda", "requested compute backend cuda is not available in this build; available backends: {}"),
    ("DML", "requested compute backend directml is not available in this build; available backends: {}"),
    ("tpu", "unknown compute backend tpu; expected auto, cpu, cuda, directml, rocm (or hip), metal, or webgpu"),
])
def test_dispatch_report_backend_errors(backend, message):
    with pytest.raises(ValueError) as caught:
        n.deep_backend_dispatch_report_value(backend)
    assert str(caught.value) == "invalid argument: " + message.format(", ".join(probe_list()))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"len": None}, TypeError, "argument 'len': "),
    ({"len": 1.5}, TypeError, "argument 'len': "),
    ({"backend": 3}, TypeError, "argument 'backend': "),
    ({"len": -1}, OverflowError, None),
    ({"len": 2 ** 64}, OverflowError, None),
    ({"size": 3}, TypeError, None),
])
def test_dispatch_report_argument_errors(kwargs, error, text):
    with pytest.raises(error) as caught:
        n.deep_backend_dispatch_report_value(**kwargs)
    assert type(caught.value) is error
    if text is not None:
        assert str(caught.value).startswith(text)
