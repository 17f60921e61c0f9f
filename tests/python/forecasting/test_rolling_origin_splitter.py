"""RollingOriginSplitter and ForecastFold: settings checks in order, the fold arithmetic over the panel's
distinct timestamps, n_splits, window caps, fold attributes and JSON, and huge settings that must not wrap."""
import inspect
import json
import re
from datetime import datetime, timedelta

import pytest

from zandrel import _native as z

S = z.RollingOriginSplitter


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def day(k):
    return (datetime(2024, 1, 1) + timedelta(days=k)).strftime("%Y-%m-%dT%H:%M:%S")


def panel(n_days, series=("a", "b"), skip=()):
    rows = [(s, day(k), float(k)) for s in series for k in range(n_days) if (s, k) not in skip]
    return z.ForecastFrame(rows, "daily", allow_irregular=True)


def test_signatures_and_registration_order():
    assert S.__text_signature__ == '(horizon, step=1, min_train_size=1, max_train_size=None, n_splits=None, window="expanding")'
    assert str(inspect.signature(S.expanding)) == "(horizon, min_train_size)"
    assert str(inspect.signature(S.sliding)) == "(horizon, min_train_size, max_train_size)"
    assert str(inspect.signature(S.split)) == "(self, /, frame)"
    assert str(inspect.signature(S.n_splits_for_frame)) == "(self, /, frame)"
    assert str(inspect.signature(z.ForecastFold.to_json)) == "(self, /)"
    assert str(inspect.signature(z.ForecastFold.metadata_json)) == "(self, /)"
    names = list(z.__all__)
    wanted = ["ForecastResult", "ForecastFold", "RollingOriginSplitter", "ForecastMetricSet", "NaiveForecaster"]
    positions = [names.index(n) for n in wanted]
    assert positions == sorted(positions)


def test_defaults_and_getters():
    s = S(2)
    assert (s.horizon, s.step, s.min_train_size, s.max_train_size, s.n_splits, s.window) == (2, 1, 1, None, None, "expanding")
    s = S(3, 2, 4, 6, 5, "sliding")
    assert (s.horizon, s.step, s.min_train_size, s.max_train_size, s.n_splits, s.window) == (3, 2, 4, 6, 5, "sliding")
    e = S.expanding(2, 3)
    assert (e.step, e.min_train_size, e.max_train_size, e.n_splits, e.window) == (1, 3, None, None, "expanding")
    sl = S.sliding(2, 3, 5)
    assert (sl.step, sl.max_train_size, sl.window) == (1, 5, "sliding")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(horizon=0), "forecast horizon must be positive"),
        (dict(horizon=0, step=0), "forecast horizon must be positive"),
        (dict(horizon=1, step=0, min_train_size=0), "rolling-origin step must be positive"),
        (dict(horizon=1, min_train_size=0, max_train_size=None, window="sliding"), "min_train_size must be positive"),
        (dict(horizon=2, min_train_size=5, max_train_size=4), "max_train_size must be greater than or equal to min_train_size"),
        (dict(horizon=2, min_train_size=5, max_train_size=4, window="sliding"), "max_train_size must be greater than or equal to min_train_size"),
        (dict(horizon=2, window="sliding"), "sliding forecast windows require max_train_size"),
        (dict(horizon=2, window="sliding", n_splits=0), "sliding forecast windows require max_train_size"),
        (dict(horizon=2, n_splits=0), "n_splits must be positive when provided"),
    ],
)
def test_settings_checks_in_order(kwargs, message):
    with invalid(message):
        S(**kwargs)


@pytest.mark.parametrize("window", ["Expanding", " sliding", "sliding ", "", "rolling"])
def test_window_text_is_checked_first_without_prefix(window):
    with pytest.raises(ValueError, match=r"^forecast window must be 'expanding' or 'sliding'$"):
        S(0, window=window)


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda: S(None), TypeError),
        (lambda: S(2, step=None), TypeError),
        (lambda: S(2, window=None), TypeError),
        (lambda: S(-1), OverflowError),
        (lambda: S(2, n_splits=-1), OverflowError),
        (lambda: z.ForecastFold(), TypeError),
    ],
)
def test_conversion_failures(call, exc):
    with pytest.raises(exc):
        call()


def test_static_methods_run_the_same_checks():
    with invalid("forecast horizon must be positive"):
        S.expanding(0, 1)
    with invalid("max_train_size must be greater than or equal to min_train_size"):
        S.sliding(2, 5, 4)


def expected_folds(T, H, S_, m, M=None, N=None):
    """(start, end) positions of each fold, computed from the definition directly."""
    ends = list(range(m, T - H + 1, S_))
    if N is not None:
        ends = ends[-N:]
    return [(0 if M is None else e - min(M, e), e) for e in ends]


@pytest.mark.parametrize(
    "kwargs, spec",
    [
        (dict(horizon=2, step=2, min_train_size=3), (2, 2, 3, None, None)),
        (dict(horizon=2, step=2, min_train_size=3, n_splits=2), (2, 2, 3, None, 2)),
        (dict(horizon=2, step=2, min_train_size=3, max_train_size=4), (2, 2, 3, 4, None)),
        (dict(horizon=2, step=2, min_train_size=3, max_train_size=4, window="sliding"), (2, 2, 3, 4, None)),
        (dict(horizon=1, step=1, min_train_size=1, n_splits=50), (1, 1, 1, None, 50)),
        (dict(horizon=3, step=4, min_train_size=2, max_train_size=2), (3, 4, 2, 2, None)),
        (dict(horizon=2, min_train_size=8), (2, 1, 8, None, None)),
    ],
)
def test_folds_follow_the_arithmetic(kwargs, spec):
    frame = panel(10)
    folds = S(**kwargs).split(frame)
    H, step, m, M, N = spec
    want = expected_folds(10, H, step, m, M, N)
    assert len(folds) == len(want) == S(**kwargs).n_splits_for_frame(frame)
    ts = [day(k) for k in range(10)]
    for k, (fold, (start, end)) in enumerate(zip(folds, want)):
        assert fold.fold_id == "fold_%04d" % k
        train_days = set(range(start, end))
        valid_days = set(range(end, end + H))
        # rows are a's days 0..9 then b's days 0..9
        assert fold.train_indices == [i for i in range(20) if i % 10 in train_days]
        assert fold.validation_indices == [i for i in range(20) if i % 10 in valid_days]
        assert (fold.train_start, fold.train_end) == (ts[start], ts[end - 1])
        assert (fold.validation_start, fold.validation_end) == (ts[end], ts[end + H - 1])
        assert (fold.horizon, fold.step) == (H, step)
        meta = json.loads(fold.metadata_json())
        assert meta == {
            "origin_timestamp": ts[end - 1],
            "train_size": 2 * (end - start),
            "validation_size": 2 * H,
            "train_timestamp_count": end - start,
            "validation_timestamp_count": H,
            "series_count": 2,
        }


def test_worked_example_origins_and_caps():
    frame = panel(10, series=("a",))
    folds = S(2, step=2, min_train_size=3).split(frame)
    assert [json.loads(f.metadata_json())["train_timestamp_count"] for f in folds] == [3, 5, 7]
    assert [f.train_end for f in folds] == [day(2), day(4), day(6)]
    kept = S(2, step=2, min_train_size=3, n_splits=2).split(frame)
    assert [(f.fold_id, f.train_end) for f in kept] == [("fold_0000", day(4)), ("fold_0001", day(6))]
    for window in ("expanding", "sliding"):
        last = S(2, step=2, min_train_size=3, max_train_size=4, window=window).split(frame)[-1]
        assert last.train_indices == [3, 4, 5, 6]
        assert (last.train_start, last.train_end) == (day(3), day(6))


def test_to_json_is_the_fields_in_order_with_metadata_last():
    fold = S(2, min_train_size=8).split(panel(10))[0]
    text = fold.to_json()
    assert " " not in text
    doc = json.loads(text)
    assert list(doc) == ["fold_id", "train_indices", "validation_indices", "train_start", "train_end",
                         "validation_start", "validation_end", "horizon", "step", "metadata"]
    assert json.dumps(doc["metadata"], separators=(",", ":")) == fold.metadata_json()
    assert list(json.loads(fold.metadata_json())) == ["origin_timestamp", "train_size", "validation_size",
                                                      "train_timestamp_count", "validation_timestamp_count",
                                                      "series_count"]
    assert doc["train_indices"] == fold.train_indices


def test_fractional_seconds_are_kept_only_when_present():
    rows = [("a", "2024-01-01 00:00:00", 1.0), ("a", "2024-01-01T00:00:00.250+00:00", 2.0), ("a", "2024-01-01 00:00:01", 3.0)]
    frame = z.ForecastFrame(rows, "hourly", allow_irregular=True)
    fold = S(1, min_train_size=1).split(frame)[1]
    assert fold.train_end == "2024-01-01T00:00:00.250"
    assert fold.validation_start == "2024-01-01T00:00:01"
    assert json.loads(fold.to_json())["train_end"] == "2024-01-01T00:00:00.250"


def test_series_with_gaps_share_the_global_origins():
    # b misses day 4 (validation of fold 0) and starts on day 3
    frame = panel(6, skip={("b", 0), ("b", 1), ("b", 2), ("b", 4)})
    folds = S(2, min_train_size=3, step=10).split(frame)
    assert len(folds) == 1
    fold = folds[0]
    rows = frame.rows()
    assert [rows[i][:2] for i in fold.train_indices] == [("a", day(0)), ("a", day(1)), ("a", day(2))]
    assert [rows[i][:2] for i in fold.validation_indices] == [("a", day(3)), ("a", day(4)), ("b", day(3))]
    meta = json.loads(fold.metadata_json())
    assert (meta["series_count"], meta["validation_size"], meta["train_size"]) == (2, 3, 3)


def test_only_the_validated_series_are_counted():
    frame = panel(6, skip={("b", 4), ("b", 5)})
    fold = S(2, min_train_size=4).split(frame)[0]
    assert json.loads(fold.metadata_json())["series_count"] == 1


@pytest.mark.parametrize(
    "n_days, kwargs, message",
    [
        (2, dict(horizon=2), "rolling-origin split requires more than 2 distinct timestamps for horizon 2, got 2"),
        (1, dict(horizon=3), "rolling-origin split requires more than 3 distinct timestamps for horizon 3, got 1"),
        (5, dict(horizon=2, min_train_size=4), "rolling-origin split produced no folds: 5 timestamps cannot satisfy min_train_size 4 and horizon 2"),
        (5, dict(horizon=1, min_train_size=2**64 - 1), "rolling-origin split produced no folds: 5 timestamps cannot satisfy min_train_size 18446744073709551615 and horizon 1"),
        (5, dict(horizon=2**64 - 1), "rolling-origin split requires more than 18446744073709551615 distinct timestamps for horizon 18446744073709551615, got 5"),
    ],
)
def test_split_failures(n_days, kwargs, message):
    frame = panel(n_days)
    for call in (S(**kwargs).split, S(**kwargs).n_splits_for_frame):
        with invalid(message):
            call(frame)


def test_exact_fit_gives_one_fold():
    folds = S(2, min_train_size=3).split(panel(5))
    assert [f.fold_id for f in folds] == ["fold_0000"]


@pytest.mark.parametrize(
    "kwargs, train_counts",
    [
        (dict(horizon=1, step=2**64 - 1, min_train_size=2), [2]),
        (dict(horizon=1, step=2**63, min_train_size=9), [9]),
        (dict(horizon=1, step=3, min_train_size=4, max_train_size=2**64 - 1), [4, 7]),
        (dict(horizon=1, step=4, min_train_size=1, n_splits=2**64 - 1), [1, 5, 9]),
    ],
)
def test_huge_settings_never_wrap(kwargs, train_counts):
    folds = S(**kwargs).split(panel(10))
    assert [json.loads(f.metadata_json())["train_timestamp_count"] for f in folds] == train_counts
    assert [f.train_start for f in folds] == [day(0)] * len(train_counts)


def test_split_needs_a_forecast_frame():
    with pytest.raises(TypeError, match="frame"):
        S(1).split([("a", "2024-01-01", 1.0)])


def test_many_folds_are_numbered_with_more_digits():
    folds = S(1).split(panel(10002, series=("a",)))
    assert len(folds) == 10001
    assert (folds[9999].fold_id, folds[10000].fold_id) == ("fold_9999", "fold_10000")


def test_ctrl_c_stops_a_long_split():
    from isolated_run import assert_prints_ok

    script = '''
import os, subprocess
from datetime import datetime, timedelta
import zandrel._native as z
base = datetime(2000, 1, 1)
rows = [("a", (base + timedelta(hours=k)).isoformat(), 1.0) for k in range(300_000)]
frame = z.ForecastFrame(rows, "hourly")
# a one-row sliding window: 3 * 10**5 folds, each a pass over every row (minutes of work), little memory
splitter = z.RollingOriginSplitter(1, max_train_size=1, window="sliding")
subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])
try:
    splitter.split(frame)
except KeyboardInterrupt:
    print("ok")
else:
    raise SystemExit("not interrupted")
'''
    assert_prints_ok(script, timeout=90)
