"""NaiveForecaster and SeasonalNaiveForecaster: construction and level checks, fit and predict (values,
stamps, messages, failed refits), metadata and saving and loading."""
import inspect
import json
import math
import os
import re
import stat

import pytest

from zandrel import _native as z

Naive = z.NaiveForecaster
Seasonal = z.SeasonalNaiveForecaster
LEVELS_MESSAGE = "^prediction interval levels must be finite values between 0 and 1$"


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def frame(values_by_series, frequency="D", **options):
    rows = []
    for series, values in values_by_series.items():
        rows += [(series, f"2024-01-{k + 1:02d}", v) for k, v in enumerate(values)]
    return z.ForecastFrame(rows, frequency, **options)


def test_class_shapes():
    assert Naive.__text_signature__ == "(prediction_interval_levels=None)"
    assert Seasonal.__text_signature__ == "(season_length, prediction_interval_levels=None)"
    for cls in (Naive, Seasonal):
        assert str(inspect.signature(cls.fit)) == "(self, /, frame)"
        assert str(inspect.signature(cls.predict)) == "(self, /, horizon)"
        assert str(inspect.signature(cls.metadata_json)) == "(self, /)"
        assert str(inspect.signature(cls.save)) == "(self, /, path)"
        assert str(inspect.signature(cls.load)) == "(path)"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


@pytest.mark.parametrize("levels", [None, [], [0.8, 0.95], (0.5,), [1e-300]])
def test_accepted_levels_change_nothing(levels):
    f = frame({"a": [1.0, 2.0, 3.0]})
    for model in (Naive(levels), Seasonal(2, prediction_interval_levels=levels)):
        model.fit(f)
        r = model.predict(2)
        assert r.columns() == ["series_id", "timestamp", "horizon", "model", "prediction"]


@pytest.mark.parametrize("levels", [[0.0], [-0.0], [1.0], [-0.5], [1.5], [math.nan], [math.inf], [0.5, 2.0]])
def test_refused_levels(levels):
    with pytest.raises(ValueError, match=LEVELS_MESSAGE):
        Naive(levels)
    with pytest.raises(ValueError, match=LEVELS_MESSAGE):
        Seasonal(3, levels)


def test_constructor_conversions_and_order():
    with pytest.raises(TypeError, match="^argument 'prediction_interval_levels': "):
        Naive("0.5")
    with invalid("season_length must be positive"):
        Seasonal(0)
    with pytest.raises(OverflowError):
        Seasonal(-1)
    with pytest.raises(TypeError, match="^argument 'season_length': "):
        Seasonal(2.0)
    # levels are tested before the season length
    with pytest.raises(ValueError, match=LEVELS_MESSAGE):
        Seasonal(0, [2.0])
    Seasonal(1)


def test_seasonal_naive_repeats_the_last_season():
    model = Seasonal(3)
    model.fit(frame({"a": [10.0, 20.0, 30.0, 40.0, 50.0, 60.0]}))
    assert model.predict(5).predictions() == [
        ("a", f"2024-01-{7 + k:02d}T00:00:00", k + 1, "seasonal_naive", v)
        for k, v in enumerate([40.0, 50.0, 60.0, 40.0, 50.0])
    ]


def test_naive_uses_last_observed_value_and_last_timestamp():
    f = frame({"a": [1.0, 2.0, math.nan], "b": [5.0]}, allow_missing_targets=True)
    model = Naive()
    model.fit(f)
    assert model.predict(2).predictions() == [
        ("a", "2024-01-04T00:00:00", 1, "naive", 2.0),
        ("a", "2024-01-05T00:00:00", 2, "naive", 2.0),
        ("b", "2024-01-02T00:00:00", 1, "naive", 5.0),
        ("b", "2024-01-03T00:00:00", 2, "naive", 5.0),
    ]
    with invalid("seasonal_naive requires observed finite targets; drop missing target rows or use a model that "
                 "supports allow_missing_targets"):
        Seasonal(1).fit(f)


@pytest.mark.parametrize("frequency, step", [("H", "T01:00:00"), ("W", "")])
def test_stamps_follow_the_frequency(frequency, step):
    rows = [("s", "2024-01-01", 1.0), ("s", "2024-01-01 01:00" if frequency == "H" else "2024-01-08", 2.0)]
    model = Naive()
    model.fit(z.ForecastFrame(rows, frequency))
    got = [t[1] for t in model.predict(2).predictions()]
    assert got == (["2024-01-01T02:00:00", "2024-01-01T03:00:00"] if frequency == "H"
                   else ["2024-01-15T00:00:00", "2024-01-22T00:00:00"])


def test_fit_failures_keep_the_earlier_forecast():
    model = Seasonal(7)
    model.fit(frame({"a": [float(k) for k in range(7)]}))
    before = model.predict(3).predictions()
    with invalid("series b has 6 rows; seasonal_naive requires at least 7 rows for one complete requested season"):
        model.fit(frame({"a": [float(k) for k in range(9)], "b": [1.0] * 6}))
    with invalid("seasonal_naive requires a regular ForecastFrame; use a regularized frame or a model that "
                 "supports irregular history"):
        model.fit(frame({"a": [1.0] * 8}, allow_irregular=True))
    assert model.predict(3).predictions() == before

    naive = Naive()
    naive.fit(frame({"a": [1.0, 4.0]}))
    with invalid("naive requires at least one observed target row for series b"):
        naive.fit(frame({"a": [1.0], "b": [math.nan]}, allow_missing_targets=True))
    assert naive.predict(1).predictions() == [("a", "2024-01-03T00:00:00", 1, "naive", 4.0)]


def test_predict_checks_horizon_then_fitted():
    for model in (Naive(), Seasonal(2)):
        with invalid("forecast horizon must be positive"):
            model.predict(0)
        with invalid("forecaster must be fitted before predict"):
            model.predict(3)
        with pytest.raises(TypeError, match="^argument 'horizon': "):
            model.predict(2.0)
        with pytest.raises(OverflowError):
            model.predict(-1)
        with pytest.raises(TypeError, match="^argument 'frame': 'NoneType' object cannot be converted to "
                                            "'ForecastFrame'$"):
            model.fit(None)
        model.fit(frame({"a": [1.0, 2.0]}))
        with invalid("forecast horizon must be positive"):
            model.predict(0)


def test_horizons_beyond_memory_or_calendar():
    model = Naive()
    model.fit(frame({"a": [1.0]}))
    with pytest.raises(MemoryError):
        model.predict(2**40)
    # weekly steps from the last day of year 9999 leave the calendar (year 32767) after about 1.19 million
    late = Naive()
    late.fit(z.ForecastFrame([("a", "9999-12-31", 1.0)], "W"))
    with invalid("forecast timestamp overflow"):
        late.predict(1_200_000)


def test_metadata_json():
    model = Seasonal(7)
    assert model.metadata_json() == '{"model":"seasonal_naive","season_length":7}'
    model.fit(frame({"a": [1.0] * 7}))
    assert model.metadata_json() == '{"model":"seasonal_naive","season_length":7}'
    assert Naive().metadata_json() == '{"model":"naive"}'


def test_save_unfitted_forms(tmp_path):
    path = tmp_path / "m.json"
    Seasonal(7).save(str(path))
    assert path.read_text() == '{"season_length":7,"fitted":null}'
    Naive().save(path)
    assert path.read_text() == '{"fitted":null}'


@pytest.mark.parametrize(
    "cls, text",
    [
        (Naive, "{}"),
        (Naive, '{"fitted":null,"extra":1}'),
        (Naive, "[null]"),
        (Seasonal, '{"season_length":7}'),
        (Seasonal, "[7, null]"),
    ],
)
def test_load_accepted_forms(tmp_path, cls, text):
    path = tmp_path / "m.json"
    path.write_text(text)
    model = cls.load(str(path))
    assert type(model) is cls
    with invalid("forecaster must be fitted before predict"):
        model.predict(1)


@pytest.mark.parametrize(
    "cls, text, reason",
    [
        (Seasonal, '{"fitted":null}', "missing field `season_length` at line 1 column 15"),
        (Seasonal, "[7]", "invalid length 1, expected struct SeasonalNaiveForecaster with 2 elements"),
        (Seasonal, '{"season_length":-1}', "invalid value: integer `-1`, expected usize"),
        (Seasonal, '{"season_length":7.0}', "invalid type: floating point `7.0`, expected usize"),
        (Seasonal, '{"season_length":0,"fitted":null}', "season_length must be positive"),
        (Naive, '{"fitted":null,"fitted":null}', "duplicate field `fitted`"),
        (Naive, '{"fitted":{"frame":null}}', "invalid type: null, expected struct ForecastFrame"),
        (Naive, '{"fitted":null} x', "trailing characters"),
        (Naive, '{"fitted":{}}', "missing field `frame`"),
    ],
)
def test_load_refused_forms(tmp_path, cls, text, reason):
    path = tmp_path / "m.json"
    path.write_text(text)
    with pytest.raises(ValueError, match="^" + re.escape(f"failed to parse {cls.__name__} artifact: {reason}")):
        cls.load(path)


def test_load_file_failures(tmp_path):
    with pytest.raises(RuntimeError, match="^failed to read NaiveForecaster artifact: .*os error 2"):
        Naive.load(str(tmp_path / "missing.json"))
    bad = tmp_path / "bad.json"
    bad.write_bytes(b'{"fitted":null, "\xff": 1}')
    with pytest.raises(RuntimeError, match="^failed to read SeasonalNaiveForecaster artifact: "):
        Seasonal.load(str(bad))
    with pytest.raises(ValueError, match="embedded null byte"):
        Naive.load("a\0b")
    with pytest.raises(TypeError, match="^argument 'path': "):
        Naive.load(3)


def test_save_failures_keep_the_old_file(tmp_path):
    with pytest.raises(RuntimeError, match="^failed to write NaiveForecaster artifact: "):
        Naive().save(str(tmp_path / "no" / "such" / "m.json"))
    path = tmp_path / "m.json"
    path.write_text("old")
    os.chmod(path, 0o640)
    Naive().save(str(path))
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["m.json"]


def test_fitted_round_trip_predicts_the_same(tmp_path):
    f = frame({"b": [3.0, 1.0, 4.0, 1.0, 5.0], "a": [9.0, 2.0, 6.0, 5.0, 3.0]})
    for model, cls in ((Naive(), Naive), (Seasonal(2), Seasonal)):
        model.fit(f)
        path = tmp_path / f"{cls.__name__}.json"
        model.save(str(path))
        saved = json.loads(path.read_text())
        assert list(saved["fitted"]) == ["frame", "history_by_series", "anchor_timestamp_by_series"]
        assert list(saved["fitted"]["history_by_series"]) == ["a", "b"]
        assert saved["fitted"]["anchor_timestamp_by_series"] == {"a": "2024-01-05T00:00:00",
                                                                  "b": "2024-01-05T00:00:00"}
        loaded = cls.load(str(path))
        assert loaded.predict(4).to_json() == model.predict(4).to_json()


def test_missing_covariates_read_back_as_nan(tmp_path):
    rows = [("a", "2024-01-01", 1.0), ("a", "2024-01-02", 2.0)]
    f = z.ForecastFrame(rows, "D", row_covariates=[{"x": math.nan}, {"x": 1.0}], allow_missing_covariates=True)
    model = Naive()
    model.fit(f)
    path = tmp_path / "m.json"
    model.save(str(path))
    assert '"x":null' in path.read_text()
    loaded = Naive.load(str(path))
    assert loaded.predict(1).predictions() == [("a", "2024-01-03T00:00:00", 1, "naive", 2.0)]


def fitted_text(series_rows, anchors, season=None):
    rows = [{"series_id": s, "timestamp": f"2024-01-{k + 1:02d}T00:00:00", "target": v, "covariates": {}}
            for s, vs in series_rows.items() for k, v in enumerate(vs)]
    state = {
        "frame": {"rows": rows, "frequency": "daily", "metadata": {
            "timestamp_col": None, "target_col": None, "series_id_col": None, "static_covariates": [],
            "known_future_covariates": [], "historical_covariates": []}},
        "history_by_series": {s: [r for r in rows if r["series_id"] == s] for s in series_rows},
        "anchor_timestamp_by_series": anchors,
    }
    doc = {"fitted": state} if season is None else {"season_length": season, "fitted": state}
    return json.dumps(doc)


@pytest.mark.parametrize(
    "cls, text, message",
    [
        (Naive, fitted_text({"a": []}, {"a": "2024-01-01T00:00:00"}), "fitted state has no history rows for series a"),
        (Naive, fitted_text({"a": [1.0]}, {}), "fitted state has no anchor timestamp for series a"),
        (Seasonal, fitted_text({"a": [1.0, 2.0]}, {}, season=3),
         "series a has 2 rows; seasonal_naive requires at least 3 rows for one complete requested season"),
        (Seasonal, fitted_text({"a": []}, {}, season=1), "fitted state has no history rows for series a"),
        (Naive, fitted_text({"a": [None]}, {"a": "2024-01-01T00:00:00"}), "forecast means must be finite"),
    ],
)
def test_loaded_states_that_disagree_fail_plainly(tmp_path, cls, text, message):
    path = tmp_path / "m.json"
    path.write_text(text)
    model = cls.load(str(path))
    with invalid(message):
        model.predict(2)


def test_loaded_state_taken_as_written(tmp_path):
    path = tmp_path / "m.json"
    path.write_text(fitted_text({"a": [1.0, 2.0, 3.0]}, {"a": "2024-02-01T00:00:00"}, season=2))
    assert Seasonal.load(str(path)).predict(3).predictions() == [
        ("a", "2024-01-04T00:00:00", 1, "seasonal_naive", 2.0),
        ("a", "2024-01-05T00:00:00", 2, "seasonal_naive", 3.0),
        ("a", "2024-01-06T00:00:00", 3, "seasonal_naive", 2.0),
    ]
    path.write_text(fitted_text({"a": [1.0, 2.0, 3.0]}, {"a": "2024-02-01T00:00:00"}))
    assert Naive.load(str(path)).predict(1).predictions() == [("a", "2024-02-02T00:00:00", 1, "naive", 3.0)]
