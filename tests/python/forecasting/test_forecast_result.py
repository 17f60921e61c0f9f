"""ForecastResult: construction from prediction tuples, sort order and checks, read-back as tuples and
columns, and the JSON table and record forms."""
import inspect
import json
import math
import re

import pytest

from zandrel import _native as z

FR = z.ForecastResult


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def serialization(prefix_of_reader_text):
    return pytest.raises(ValueError, match="^" + re.escape("serialization error: " + prefix_of_reader_text))


def p(series="a", ts="2024-01-01", h=1, model="m", mean=1.0):
    return (series, ts, h, model, mean)


def record(**members):
    base = {"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1, "model": "m", "prediction": 1.5}
    base.update(members)
    return {k: v for k, v in base.items() if v is not None}


def table(*records):
    return json.dumps({"records": list(records)})


def test_class_shape():
    assert FR.__text_signature__ == "(predictions)"
    for name in ("columns", "predictions", "to_json"):
        assert str(inspect.signature(getattr(FR, name))) == "(self, /)"
    assert str(inspect.signature(FR.from_json)) == "(value)"
    with pytest.raises(TypeError):
        type("Sub", (FR,), {})


def test_predictions_come_back_sorted_with_record_timestamps():
    given = [
        p("b", "2024-01-02", 2, "m", 4.0),
        p("a", "2024-01-03 06:30:00", 1, "z", 3.0),
        p("a", "2024-01-03T06:30", 1, "y", 2.0),
        p("a", "  2024-01-01  ", 5, "m", 1.0),
        p("B", "2024-01-09", 1, "m", 0.0),
        p("\u00e9", "2024-01-01", 1, "m", 9.0),
    ]
    out = FR(given).predictions()
    # byte order of series ids puts "B" before "a" before "b"; models break the tie of equal keys
    assert out == [
        ("B", "2024-01-09T00:00:00", 1, "m", 0.0),
        ("a", "2024-01-01T00:00:00", 5, "m", 1.0),
        ("a", "2024-01-03T06:30:00", 1, "y", 2.0),
        ("a", "2024-01-03T06:30:00", 1, "z", 3.0),
        ("b", "2024-01-02T00:00:00", 2, "m", 4.0),
        ("\u00e9", "2024-01-01T00:00:00", 1, "m", 9.0),  # UTF-8 bytes 0xc3 0xa9 sort after ASCII
    ]
    assert FR(given).columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]


def test_newest_first_comes_out_oldest_first():
    given = [p(ts=f"2024-01-{d:02d}", h=d, mean=float(d)) for d in (9, 3, 7, 1)]
    assert [t[2] for t in FR(given).predictions()] == [1, 3, 7, 9]


@pytest.mark.parametrize(
    "predictions, message",
    [
        ([], "forecast result must contain at least one prediction"),
        ([p(h=0, mean=math.nan)], "forecast horizon values must be positive"),
        ([p(mean=math.nan)], "forecast means must be finite"),
        ([p(mean=-math.inf)], "forecast means must be finite"),
        ([p(ts="   ")], "forecast timestamp must not be empty"),
        ([p(ts="01/02/2024")], "forecast timestamp 01/02/2024 is not parseable"),
        (
            [p(ts="2024-01-01T12:00:00"), p(mean=2.0, ts="2024-01-01 12:00")],
            "duplicate forecast prediction for series a, timestamp 2024-01-01 12:00:00, horizon 1, model m",
        ),
    ],
)
def test_constructor_checks(predictions, message):
    with invalid(message):
        FR(predictions)


class HugeSequence:
    """Claims more items than memory can hold."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        raise IndexError(index)


def test_hostile_sequence_size_is_a_memory_error():
    with pytest.raises(MemoryError):
        FR(HugeSequence())


def test_mean_zero_and_model_only_difference_pass():
    out = FR([p(model="b", mean=0.0), p(model="a", mean=0.0)]).predictions()
    assert [t[3] for t in out] == ["a", "b"]


@pytest.mark.parametrize(
    "predictions, error, pattern",
    [
        ([p(h=-1)], OverflowError, None),
        ([p(h=1.0)], TypeError, "^argument 'predictions': "),
        ([["a", "2024-01-01", 1, "m", 1.0]], TypeError, "^argument 'predictions': "),
        ("abc", TypeError, "^argument 'predictions': "),
        (iter([p()]), TypeError, "^argument 'predictions': "),
        ([p(series=1)], TypeError, "^argument 'predictions': "),
        ([("a", "2024-01-01", 1, "m")], ValueError, "^expected tuple of length 5, but got tuple of length 4$"),
    ],
)
def test_constructor_conversions(predictions, error, pattern):
    with pytest.raises(error, match=pattern):
        FR(predictions)


def test_to_json_table_layout():
    r = FR([p("s", "2024-03-01 06:30:00", 2, "naive", 3.0)])
    text = r.to_json()
    assert text == (
        "{\n"
        '  "columns": [\n'
        '    "series_id",\n'
        '    "timestamp",\n'
        '    "horizon",\n'
        '    "model",\n'
        '    "prediction"\n'
        "  ],\n"
        '  "records": [\n'
        "    {\n"
        '      "horizon": 2,\n'
        '      "model": "naive",\n'
        '      "prediction": 3.0,\n'
        '      "series_id": "s",\n'
        '      "timestamp": "2024-03-01T06:30:00"\n'
        "    }\n"
        "  ]\n"
        "}"
    )


def test_round_trip_equals():
    r = FR([p("b", "2024-01-02", 1, "m", 0.1), p("a", "2024-01-01 01:02:03", 7, "x", -2.5e-7)])
    back = FR.from_json(r.to_json())
    assert back.predictions() == r.predictions()
    assert back.columns() == r.columns()
    assert back.to_json() == r.to_json()


def test_intervals_from_table_give_level_columns_in_order():
    rec = record(prediction_lower_p95=0.0, prediction_upper_p95=3.0, prediction_lower_p80=1.0,
                 prediction_upper_p80=2.0)
    r = FR.from_json(table(rec))
    assert r.columns() == [
        "series_id", "timestamp", "horizon", "model", "prediction",
        "prediction_lower_p80", "prediction_upper_p80", "prediction_lower_p95", "prediction_upper_p95",
    ]
    written = json.loads(r.to_json())["records"][0]
    assert written["prediction_lower_p80"] == 1.0 and written["prediction_upper_p95"] == 3.0
    # the written form reads back to the same table
    assert FR.from_json(r.to_json()).to_json() == r.to_json()


@pytest.mark.parametrize(
    "suffix, label",
    [("p90", "p90"), ("0_9", "p90"), ("p05", "p05"), ("0_975", "0_975"), ("p97.5", "0_975"),
     ("0_1234567", "0_123457"), ("p5", "p05"), ("5e-1", "p50")],
)
def test_level_suffixes_and_labels(suffix, label):
    rec = record(**{f"prediction_lower_{suffix}": 1.0, f"prediction_upper_{suffix}": 2.0})
    assert FR.from_json(table(rec)).columns()[5:] == [f"prediction_lower_{label}", f"prediction_upper_{label}"]


def test_p90_and_0_9_are_one_level():
    rec = record(prediction_lower_p90=1.0, prediction_upper_p90=2.0, prediction_lower_0_9=1.0,
                 prediction_upper_0_9=2.0)
    with invalid("duplicate forecast interval level 0.9 for series a, timestamp 2024-01-01 00:00:00, horizon 1, "
                 "model m"):
        FR.from_json(table(rec))


@pytest.mark.parametrize(
    "rec, message",
    [
        (record(prediction_lower_p90=1.0), "forecast JSON interval p90 must include both lower and upper bounds"),
        (record(prediction_lower_p100=1.0, prediction_upper_p100=2.0),
         "forecast JSON interval suffix p100 must encode a level in (0, 1)"),
        (record(prediction_lower_p0=1.0, prediction_upper_p0=2.0),
         "forecast JSON interval suffix p0 must encode a level in (0, 1)"),
        (record(prediction_lower_=1.0), "forecast JSON interval  must include both lower and upper bounds"),
        (record(prediction_lower_=1.0, prediction_upper_=2.0), "forecast JSON interval suffix  is invalid"),
        (record(prediction_lower_px=1.0, prediction_upper_px=2.0), "forecast JSON interval suffix px is invalid"),
        (record(prediction_lower_p90=3.0, prediction_upper_p90=2.0),
         "forecast interval lower bounds must not exceed upper bounds"),
        (record(prediction_lower_p90="1", prediction_upper_p90=2.0), "forecast JSON missing prediction_lower_p90"),
        (record(series_id=None), "forecast JSON missing series_id"),
        (record(timestamp=5), "forecast JSON missing timestamp"),
        (record(timestamp="soon"), "forecast timestamp soon is not parseable"),
        (record(horizon=1.0), "forecast JSON missing horizon"),
        (record(horizon=-1), "forecast JSON missing horizon"),
        (record(horizon=0), "forecast horizon values must be positive"),
        (record(model=None), "forecast JSON missing model"),
        (record(prediction=None), "forecast JSON missing prediction"),
        (record(prediction="1"), "forecast JSON missing prediction"),
        (7, "forecast record JSON must be an object"),
    ],
)
def test_table_import_errors(rec, message):
    with invalid(message):
        FR.from_json(table(rec))


def test_empty_records_and_detail_columns():
    with invalid("forecast result must contain at least one prediction"):
        FR.from_json('{"records": []}')
    r = FR.from_json(table(record(base_mean=1.0, metadata={"x": 1}, columns=None)))
    assert r.columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]


def test_sub_second_timestamps_round_trip():
    r = FR.from_json(table(record(timestamp="2024-01-01T00:00:00.250")))
    assert json.loads(r.to_json())["records"][0]["timestamp"] == "2024-01-01T00:00:00.250"
    assert r.predictions()[0][1] == "2024-01-01T00:00:00"
    assert FR.from_json(r.to_json()).to_json() == r.to_json()


def test_record_form():
    row = {"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1, "model": "m", "mean": 3}
    r = FR.from_json(json.dumps({"predictions": [row], "records": 5}))
    assert r.predictions() == [("a", "2024-01-01T00:00:00", 1, "m", 3.0)]
    interval = dict(row, level=0.5, lower=1, upper=4)
    r = FR.from_json(json.dumps({"predictions": [row], "intervals": [interval]}))
    assert r.columns()[5:] == ["prediction_lower_p50", "prediction_upper_p50"]
    detail = dict(row, base_mean=2.0, selected_neighbors=["n1"], metadata={"b": 1, "a": [1, 2]})
    r = FR.from_json(json.dumps({"predictions": [row], "details": [detail]}))
    out = json.loads(r.to_json())
    assert out["columns"][5:] == ["base_mean", "spatial_correction", "kriging_variance", "selected_neighbors",
                                  "component_decomposition", "metadata"]
    assert out["records"][0]["base_mean"] == 2.0
    assert out["records"][0]["selected_neighbors"] == ["n1"]
    assert out["records"][0]["metadata"] == {"a": [1, 2], "b": 1}
    assert "kriging_variance" not in out["records"][0]
    # a repeated key keeps its later value
    r = FR.from_json('{"predictions": [], "predictions": [' + json.dumps(row) + "]}")
    assert r.predictions() == [("a", "2024-01-01T00:00:00", 1, "m", 3.0)]
    # the array forms
    assert FR.from_json(json.dumps([[list(row.values())]])).predictions() == [("a", "2024-01-01T00:00:00", 1, "m", 3.0)]


@pytest.mark.parametrize(
    "document, message",
    [
        ("{}", "missing field `predictions`"),
        ('{"records": {}}', "missing field `predictions`"),
        ('{"predictions": [], "intervals": null}', "invalid type: null, expected a sequence"),
        ('"x"', 'invalid type: string "x", expected struct ForecastResult'),
        ("[]", 'invalid length 0, expected struct ForecastResult with 3 elements'),
        ("[[], [], [], []]", "invalid length 4, expected fewer elements in array"),
        ('{"predictions": [{"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": -1, "model": "m",'
         ' "mean": 1}]}', "invalid value: integer `-1`, expected usize"),
        ('{"predictions": [{"series_id": "a", "timestamp": "2024-01-01", "horizon": 1, "model": "m",'
         ' "mean": 1}]}', "premature end of input"),
        ('{"predictions": [{"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1}]}',
         "missing field `model`"),
        ("{} x", "trailing characters at line 1 column 4"),
        ("nope", "expected ident at line 1 column 2"),
    ],
)
def test_record_form_errors(document, message):
    with serialization(message):
        FR.from_json(document)


def test_record_form_checks_run_after_reading():
    row = {"series_id": "a", "timestamp": "2024-01-01T00:00:00", "horizon": 1, "model": "m", "mean": 1}
    with invalid("forecast result must contain at least one prediction"):
        FR.from_json('{"predictions": []}')
    other = dict(row, model="other", level=0.9, lower=0, upper=1)
    with invalid("forecast interval has no matching prediction for series a, timestamp 2024-01-01 00:00:00, "
                 "horizon 1, model other"):
        FR.from_json(json.dumps({"predictions": [row], "intervals": [other]}))
    detail = dict(row, kriging_variance=-1e-300)
    with invalid("forecast detail kriging_variance values must be nonnegative"):
        FR.from_json(json.dumps({"predictions": [row], "details": [detail]}))


def test_from_json_argument():
    with pytest.raises(TypeError, match="^argument 'value': "):
        FR.from_json(b"{}")
