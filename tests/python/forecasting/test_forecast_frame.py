"""ForecastFrame: argument conversion, validation messages, weighted merging, timestamp texts and the
read-back methods."""
import datetime
import inspect
import json
import math
import random
import re

import numpy as np
import pytest

from zandrel import _native as z

FF = z.ForecastFrame


def invalid(message):
    """pytest.raises for a core invalid-input error with exactly this message."""
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def daily(series, days, start=1):
    return [(series, f"2024-01-{start + k:02d}", float(k)) for k in range(days)]


def test_signature_and_class_shape():
    assert inspect.signature(FF).parameters.keys() == {
        "rows", "frequency", "timestamp_col", "target_col", "series_id_col", "static_covariates",
        "known_future_covariates", "historical_covariates", "row_covariates", "sample_weights",
        "sample_weight_col", "allow_irregular", "allow_missing_targets", "allow_missing_covariates",
    }
    assert FF.__text_signature__ == (
        "(rows, frequency, timestamp_col=None, target_col=None, series_id_col=None, "
        "static_covariates=None, known_future_covariates=None, historical_covariates=None, row_covariates=None, "
        "sample_weights=None, sample_weight_col=None, allow_irregular=False, allow_missing_targets=False, "
        "allow_missing_covariates=False)"
    )
    for name in ("rows", "frequency", "row_count", "series_ids", "metadata_json", "row_covariates"):
        assert str(inspect.signature(getattr(FF, name))) == "(self, /)"
    with pytest.raises(TypeError):
        type("Sub", (FF,), {})
    assert "ForecastFrame" in z.__all__
    names = list(z.__all__)
    assert names.index("validate_feature_schema_json") < names.index("ForecastFrame")


def test_irregular_hourly_gap_names_both_timestamps_and_durations():
    rows = [("s", "2024-01-01 00:00", 1.0), ("s", "2024-01-01 01:00", 2.0), ("s", "2024-01-01 03:00", 3.0)]
    with invalid(
        "irregular forecast frequency for series s between 2024-01-01 01:00:00 and 2024-01-01 03:00:00; "
        "expected TimeSpan { seconds: 3600, nanoseconds: 0 }, observed TimeSpan { seconds: 7200, nanoseconds: 0 }"
    ):
        FF(rows, "H")
    frame = FF(rows, "H", allow_irregular=True)
    assert frame.row_count() == 3
    assert [r[1] for r in frame.rows()] == ["2024-01-01T00:00:00", "2024-01-01T01:00:00", "2024-01-01T03:00:00"]
    # Daily rows on the 1st and 3rd of a month: irregular unless allowed, and no row is filled in.
    with pytest.raises(ValueError, match="^invalid input: irregular forecast frequency for series a "):
        FF([("a", "2024-03-01", 1.0), ("a", "2024-03-03", 2.0)], "D")
    assert FF([("a", "2024-03-01", 1.0), ("a", "2024-03-03", 2.0)], "D", allow_irregular=True).row_count() == 2


def test_weighted_rows_merge_into_the_weighted_mean():
    rows = [("a", "2024-01-01", 10.0), ("a", "2024-01-01", 20.0)]
    covariates = [{"w": 0.0}, {"w": 0.0}]
    frame = FF(rows, "D", row_covariates=covariates, sample_weights=[1.0, 3.0], sample_weight_col="w")
    assert frame.row_count() == 1
    assert frame.rows() == [("a", "2024-01-01T00:00:00", (10 * 1 + 20 * 3) / 4)]
    assert frame.row_covariates() == [{"w": 4.0}]
    with invalid("duplicate forecast timestamp 2024-01-01 00:00:00 for series a"):
        FF(rows, "D", row_covariates=covariates)
    with invalid("duplicate forecast timestamp 2024-01-01 00:00:00 for series a"):
        FF(rows, "D")
    # A covariate only one row carries is divided by the whole group's weight: 4 * 1 / 2.
    half = FF(rows, "D", row_covariates=[{"price": 4.0}, {}], sample_weights=[1, 1])
    assert half.row_covariates() == [{"price": 2.0}]
    assert half.rows()[0][2] == 15.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(sample_weights=[1.0, 1.0]), "sample_weights require row_covariates"),
        (dict(row_covariates=[{}]), "row_covariates length must match rows length"),
        (dict(row_covariates=[{}, {}], sample_weights=[1.0]), "forecast sample weights length must match rows length"),
        (dict(row_covariates=[{}, {}], sample_weights=[1.0, 0.0]), "forecast sample weights must be positive finite values"),
        (dict(row_covariates=[{}, {}], sample_weights=[math.nan, 1.0]), "forecast sample weights must be positive finite values"),
        (dict(row_covariates=[{}, {}], sample_weights=[1.0, -math.inf]), "forecast sample weights must be positive finite values"),
    ],
)
def test_weight_and_covariate_argument_checks(kwargs, message):
    with invalid(message):
        FF([("a", "2024-01-01", 1.0), ("a", "2024-01-02", 2.0)], "D", **kwargs)


def test_sample_weight_col_alone_changes_nothing():
    rows = [("b", "2024-01-02", 3.0), ("a", "2024-01-01", 1.0)]
    covariates = [{"w": 7.0}, {"w": 5.0}]
    plain = FF(rows, "D", row_covariates=covariates)
    named = FF(rows, "D", row_covariates=covariates, sample_weight_col="w")
    assert named.rows() == plain.rows()
    assert named.row_covariates() == plain.row_covariates() == [{"w": 5.0}, {"w": 7.0}]
    assert FF(rows, "D", sample_weight_col="w").row_covariates() == [{}, {}]


@pytest.mark.parametrize(
    "first, second",
    [
        ("2024-01-01", "2024-01-01 00:00"),
        ("2024-01-01 00:00", " 2024-01-01T00:00:00 "),
        (" 2024-01-01T00:00:00 ", "2024-01-01T00:00:00Z"),
        ("2024-01-01T00:00:00Z", "2024-01-01T02:00:00+02:00"),
        ("2024-01-01T02:00:00+02:00", "2024-01-01"),
        ("2023-12-31T23:30:00-00:30", "2024-01-01 00:00:00"),
    ],
)
def test_timestamp_texts_of_one_instant_collide(first, second):
    assert FF([("s", first, 1.0)], "D").rows() == [("s", "2024-01-01T00:00:00", 1.0)]
    with invalid("duplicate forecast timestamp 2024-01-01 00:00:00 for series s"):
        FF([("s", first, 1.0), ("s", second, 2.0)], "D")


@pytest.mark.parametrize(
    "text, message",
    [
        ("05/01/2024", "forecast timestamp 05/01/2024 is not parseable"),
        ("2024-01-01T00:00:00.5", "forecast timestamp 2024-01-01T00:00:00.5 is not parseable"),
        (" 2024-02-30 ", "forecast timestamp  2024-02-30  is not parseable"),
        ("", "forecast timestamp must not be empty"),
        ("  \t", "forecast timestamp must not be empty"),
    ],
)
def test_unreadable_timestamps(text, message):
    with invalid(message):
        FF([("s", "2024-01-01", 1.0), ("s", text, 2.0)], "D")


def test_fraction_with_offset_is_read_and_rows_drop_it():
    frame = FF([("s", "2024-01-01T00:00:00.750+00:00", 1.0)], "D")
    assert frame.rows() == [("s", "2024-01-01T00:00:00", 1.0)]
    # Half a second late on a daily series: the fraction still counts for spacing.
    with pytest.raises(ValueError, match=re.escape("and 2024-01-02 00:00:00.500; expected")):
        FF([("s", "2024-01-01", 1.0), ("s", "2024-01-02T00:00:00.5Z", 2.0)], "D")


@pytest.mark.parametrize("text, name", [("d", "daily"), ("day", "daily"), ("daily", "daily"), ("D", "daily"),
                                        ("H", "hourly"), ("hour", "hourly"), ("w", "weekly"), ("week", "weekly")])
def test_frequency_aliases(text, name):
    assert FF([("s", "2024-01-01", 1.0)], text).frequency() == name


@pytest.mark.parametrize("text", ["Daily", " D", "", "HOURLY", "month"])
def test_unknown_frequency_is_refused_before_any_row_is_read(text):
    with invalid(f"unsupported forecast frequency {text}; expected H, D, or W"):
        FF([("s", "not a time", 1.0)], text)


def test_metadata_json_key_order_and_panel_flag():
    single = FF([("", "2024-01-01", 1.0)], "W")
    meta = json.loads(single.metadata_json())
    assert list(meta) == sorted(meta) == [
        "allow_irregular", "allow_missing_covariates", "allow_missing_targets", "frequency",
        "historical_covariates", "is_panel", "known_future_covariates", "n_rows", "series_id_col", "series_ids",
        "static_covariates", "target_col", "timestamp_col",
    ]
    assert meta["is_panel"] is False
    assert meta["series_ids"] == ["__single__"]
    assert single.series_ids() == ["__single__"]
    assert single.rows() == [("__single__", "2024-01-01T00:00:00", 1.0)]

    panel = FF(
        [("", "2024-01-01", 1.0), ("x", "2024-01-01", 2.0)], "daily", timestamp_col="ts", target_col="y",
        series_id_col="sid", static_covariates=("region",), known_future_covariates=["promo", "price"],
        historical_covariates=[], allow_missing_covariates=np.bool_(True),
    )
    text = panel.metadata_json()
    assert text.startswith('{\n  "allow_irregular": false,\n  "allow_missing_covariates": true,\n')
    assert '  "historical_covariates": [],\n' in text
    assert '  "known_future_covariates": [\n    "promo",\n    "price"\n  ],\n' in text
    meta = json.loads(text)
    assert meta["is_panel"] is True
    assert meta["n_rows"] == 2
    assert (meta["timestamp_col"], meta["target_col"], meta["series_id_col"]) == ("ts", "y", "sid")
    assert meta["series_ids"] == ["__single__", "x"]
    assert meta["static_covariates"] == ["region"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(static_covariates=["a", ""]), "static_covariates must not contain empty column names"),
        (dict(known_future_covariates=["a", "a"]), "known_future_covariates must not contain duplicate column names"),
        (dict(static_covariates=["a"], historical_covariates=["a"]), "forecast covariate columns must belong to only one role"),
        (dict(row_covariates=[{"": 1.0}]), "forecast covariate names must not be empty"),
        (dict(row_covariates=[{"p": math.inf}]), "forecast covariate p for series s at 2024-01-01 00:00:00 must not be infinite"),
        (dict(row_covariates=[{"p": math.nan}]),
         "forecast covariate p for series s at 2024-01-01 00:00:00 must be finite unless allow_missing_covariates is enabled"),
    ],
)
def test_role_and_covariate_checks(kwargs, message):
    with invalid(message):
        FF([("s", "2024-01-01", 1.0)], "D", **kwargs)


def test_missing_and_infinite_targets():
    with invalid("forecast targets must be finite unless allow_missing_targets is enabled"):
        FF([("s", "2024-01-01", math.nan)], "D")
    frame = FF([("s", "2024-01-01", math.nan), ("s", "2024-01-02", 3)], "D", allow_missing_targets=True)
    (first, second) = frame.rows()
    assert math.isnan(first[2]) and second[2] == 3.0
    for target in (math.inf, -math.inf):
        with invalid("forecast targets must not be infinite"):
            FF([("s", "2024-01-01", target)], "D", allow_missing_targets=True)


def test_rows_and_covariates_come_back_sorted():
    rows = [("b", "2024-01-02", 4.0), ("a", "2024-01-02", 2.0), ("b", "2024-01-01", 3.0), ("a", "2024-01-01", 1.0)]
    covariates = [{"z": 4.0, "b": 0.5}, {"b": 2.0, "a": -1.0}, {}, {"k": 1.0}]
    frame = FF(rows, "D", row_covariates=covariates)
    assert frame.rows() == [(s, t + "T00:00:00", y) for s, t, y in sorted(rows)]
    got = frame.row_covariates()
    assert got == [{"k": 1.0}, {"b": 2.0, "a": -1.0}, {}, {"z": 4.0, "b": 0.5}]
    assert [list(d) for d in got] == [["k"], ["a", "b"], [], ["b", "z"]]
    assert frame.series_ids() == ["a", "b"]
    assert frame.rows() is not frame.rows()


def test_argument_conversion_errors():
    good = [("s", "2024-01-01", 1.0)]
    with invalid("forecast frame must contain at least one row"):
        FF([], "D")
    with pytest.raises(TypeError, match=r"^argument 'rows': a str cannot be taken as a list$"):
        FF("rows", "D")
    with pytest.raises(TypeError, match=r"^argument 'rows': 'list' object cannot be converted to 'PyTuple'$"):
        FF([["s", "2024-01-01", 1.0]], "D")
    with pytest.raises(TypeError, match=r"^argument 'rows': 'generator' object cannot be converted to 'Sequence'$"):
        FF((r for r in good), "D")
    with pytest.raises(ValueError, match=r"^expected tuple of length 3, but got tuple of length 4$"):
        FF([("s", "2024-01-01", 1.0, 2.0)], "D")
    with pytest.raises(TypeError, match=r"^argument 'rows': 'datetime' object cannot be converted to 'PyString'$"):
        FF([("s", datetime.datetime(2024, 1, 1), 1.0)], "D")
    with pytest.raises(TypeError, match=r"^argument 'rows': "):
        FF([("s", "2024-01-01", None)], "D")
    with pytest.raises(TypeError, match=r"^argument 'frequency': "):
        FF(good, 1)
    with pytest.raises(TypeError, match=r"^argument 'static_covariates': a str cannot be taken as a list$"):
        FF(good, "D", static_covariates="abc")
    with pytest.raises(TypeError, match=r"^argument 'row_covariates': 'list' object cannot be converted to 'PyDict'$"):
        FF(good, "D", row_covariates=[[("p", 1.0)]])
    with pytest.raises(TypeError, match=r"^argument 'row_covariates': "):
        FF(good, "D", row_covariates=[{1: 1.0}])
    for flag in ("allow_irregular", "allow_missing_targets", "allow_missing_covariates"):
        for value in (None, 1):
            with pytest.raises(TypeError, match=rf"^argument '{flag}': '\w+' object cannot be converted to 'PyBool'$"):
                FF(good, "D", **{flag: value})
    with pytest.raises(TypeError):
        FF(good)
    with pytest.raises(TypeError):
        FF(good, "D", unknown=1)
    # The first failing conversion wins, in signature order.
    with pytest.raises(TypeError, match=r"^argument 'rows': "):
        FF("rows", 5, allow_irregular=None)
    # Integer targets and tuple sequences are accepted.
    assert FF((("s", "2024-01-01", 3),), "D").rows() == [("s", "2024-01-01T00:00:00", 3.0)]


def test_shuffled_random_panel_comes_back_in_lexsort_order():
    rng = random.Random(7)
    start = datetime.date(2023, 3, 1)
    rows = []
    for series in ("north", "east", "west"):
        for k in range(200):
            day = start + datetime.timedelta(days=k)
            rows.append((series, day.isoformat(), rng.uniform(-100, 100)))
    rng.shuffle(rows)
    frame = FF(rows, "D")
    ids = np.array([r[0] for r in rows])
    days = np.array([datetime.date.fromisoformat(r[1]).toordinal() for r in rows])
    order = np.lexsort((days, ids))
    expected = [(rows[k][0], rows[k][1] + "T00:00:00", rows[k][2]) for k in order]
    assert frame.rows() == expected
    assert frame.series_ids() == ["east", "north", "west"]
    assert frame.row_count() == 600


class HugeSequence:
    """Claims more items than memory can hold."""

    def __len__(self):
        return 2**62

    def __getitem__(self, index):
        raise IndexError(index)


@pytest.mark.parametrize("argument", ["rows", "row_covariates", "static_covariates", "sample_weights"])
def test_hostile_sequence_sizes_are_memory_errors(argument):
    kwargs = dict(rows=[("s", "2024-01-01", 1.0)], frequency="D")
    kwargs[argument] = HugeSequence()
    with pytest.raises(MemoryError):
        FF(**kwargs)
