"""Generative fuzz of every registered member of zandrel._native.

The members are read from the module itself (functions and classes in ``__all__``; each class's constructor,
methods, class methods and getters), so whatever a later change registers joins the fuzz by being registered.
Each case calls one member with a random combination of arguments drawn from a table of hostile values (None,
huge and negative integers, NaN and infinities, empty, huge and deeply nested lists, wrong types, paths with
NUL bytes or in missing folders, strided, empty and read-only NumPy arrays, damaged JSON) mixed with plausible
ones, so calls also get past the first check. Instance methods run on a default object and on one fitted to a
small data set.

A case passes when the call returns, or raises an ``Exception`` subclass other than ``SystemError`` with a
non-empty message. It fails on a crash (the worker process dies, or a sanitizer report appears), a hang (no
answer within the time limit, and none within a few seconds of a SIGINT either: long work must stop on
Ctrl-C), a ``SystemError``, the module's panic exception or anything else outside ``Exception``, and an empty
message. Cases run in worker processes that are replaced after a crash or a hang; every failure is printed
with the call that caused it, and a case can be run again alone with ``--case``.

Short run (part of ``make test`` through tests/python/test_fuzz_members.py)::

    PYTHONPATH=python python3 tests/fuzz_members.py --cases 300

Longer run by hand, and the same under the sanitizer build (after ``make asan`` has placed it)::

    PYTHONPATH=python python3 tests/fuzz_members.py --cases 20000 --jobs 4 --seed 7
    ASAN_OPTIONS=detect_leaks=0 LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \\
        PYTHONPATH=python python3 tests/fuzz_members.py --cases 3000 --jobs 2 --timeout 60

``--counts`` is the interrupt pass: every member is called with plausible arguments whose integer ones (horizons,
steps, epochs, samples, dimensions) are hostile counts, classes are built with them and fitted; a call still
running after 1 s is sent SIGINT and must end, with ``KeyboardInterrupt`` or a clean error, within 2 s::

    PYTHONPATH=python python3 tests/fuzz_members.py --counts --cases 2000 --jobs 2 --seed 3

Such counts may make a call allocate gigabytes: worker memory is capped as with ``--heavy`` (so run it on the
release build, not under the sanitizer).

``--heavy`` adds counts around 2**31, which may make a call allocate several gigabytes that the machine does
have: worker memory is then capped (not under the sanitizer, whose shadow memory cannot be capped).
"""
import argparse
import inspect
import os
import queue
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer")


# ---- the values

def hostile_ints(heavy):
    values = [0, 1, -1, 2, 3, 7, 64, 2**32 + 1, 2**53 + 1, 2**62, 2**63 - 1, 2**64 - 1, 2**64, 2**100, -2**63,
              -(2**64)]
    if heavy:
        values += [2**31 - 1, 2**31, 2**32 - 1, 10**9]
    return values


# Counts that a machine can hold but that make long work or huge results, and a few that it cannot.
HOSTILE_COUNTS = [10**5, 10**6, 10**7, 10**8, 10**9, 2**31 - 1, 2**40]
# Words of parameter names that hold a count.
COUNT_WORDS = {"horizon", "steps", "count", "dim", "dims", "size", "samples", "epochs", "iterations", "length",
               "rounds", "lags", "periods", "window", "neighbors", "folds", "k", "order", "depth", "estimators",
               "forecasts", "changepoints", "bins", "levels", "level", "walks", "points", "components", "trees"}


def is_count_name(name):
    words = name.lower().split("_")
    return name not in ("n_threads", "seed") and (words[0] in ("n", "max", "min") or bool(COUNT_WORDS & set(words)))


def deep_list(depth):
    nested = []
    for _ in range(depth):
        nested = [nested]
    return nested


class Path(os.PathLike):
    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text

    def __repr__(self):
        return f"Path({self.text!r})"


class Weird:
    """An object that answers every protocol badly."""

    def __len__(self):
        raise RuntimeError("no length")

    def __float__(self):
        raise RuntimeError("no float")

    def __index__(self):
        raise RuntimeError("no index")

    def __getitem__(self, i):
        raise RuntimeError("no items")

    def __repr__(self):
        return "Weird()"


class Lying(list):
    """A list whose length changes under the reader."""

    def __len__(self):
        return 10**6

    def __repr__(self):
        return "Lying()"


def hostile_values(np, folder, heavy):
    read_only = np.arange(6.0).reshape(3, 2)
    read_only.setflags(write=False)
    nan, inf = float("nan"), float("inf")
    values = hostile_ints(heavy) + [
        None, True, False, 0.0, -0.0, 0.5, -1.5, nan, inf, -inf, 1e308, 5e-324, 1e19, -1e19,
        "", "x", "\x00", "a\x00b", "é" * 3, "x" * 5000, "cpu", "metal", "webgpu", "auto", "nonsense",
        "{}", "[]", "null", "{\"a\":", "[" * 5000, "{\"artifact_version\": 1}", '{"Branch": {}}',
        b"", b"bytes\x00", bytearray(b"ab"),
        [], [[]], [[], []], [None], [nan], [inf, -inf], [0.0], [1.0, 2.0, 3.0], [-1, 0, 1], [2**64],
        [[0.0, 1.0], [1.0]], [[nan, 1.0], [1.0, inf]], [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]],
        [["a", "b"]], [1.0] * 100000, [[0.0]] * 20000, deep_list(20000), Lying(), (1.0, 2.0), ((1.0, 2.0),),
        {}, {"a": 1}, set(), object(), Weird(), 1j, range(3), slice(1),
        Path("\x00"), Path(os.path.join(folder, "m\x00.json")), Path(os.path.join(folder, "ok.json")),
        os.path.join(folder, "missing", "m.json"), os.path.join(folder, "ro", "m.json"), folder,
        os.path.join(folder, "m" * 255), os.path.join(folder, "m" * 300), "/dev/full", "/dev/zero", "/",
        os.path.join(folder, "garbage.json"), os.path.join(folder, "empty.json"),
        np.zeros(0), np.zeros((0, 0)), np.zeros((0, 3)), np.zeros((3, 0)), np.arange(10.0)[::2],
        np.arange(12.0).reshape(3, 4).T, np.arange(12.0).reshape(3, 4)[:, ::2], read_only,
        np.array([[1, 2], [3, 4]], dtype=np.int64), np.array([[1, 2], [3, 4]], dtype=np.float32),
        np.array([True, False]), np.array(["a", "b"]), np.array([None, 1.0], dtype=object), np.array(nan),
        np.full((2, 2), nan), np.full((3,), inf), np.zeros((2, 2, 2)), np.broadcast_to(np.zeros(1), (100000, 2)),
        np.array([2**63], dtype=np.uint64), np.float64(2.5), np.int64(-3), np.bool_(True),
    ]
    return values


# Well-formed texts for the sequence functions' JSON arguments, so calls reach the models.
_SEQ_SERIES = ('{"series_id":"s","rows":[{"row_id":"a","position":0,"target":1.5},{"row_id":"b","position":1,'
               '"target":2,"auxiliary_rate":0.5},{"row_id":"c","position":2.5}]}')
_SEQ_CANDIDATES = ('[{"name":"a","predictions":[["g","r1",1],["g","r2",2]]},'
                   '{"name":"b","predictions":[["g","r2",3],["g","r1",0.5]]}]')
SEQUENCE_JSON = {
    "frame_json": ['{"series":[' + _SEQ_SERIES + "]}"],
    "series_json": [_SEQ_SERIES],
    "reference_json": ['{"axis":[0,1,2,4],"signal":[0,2,1,5]}'],
    "config_json": [None, "[1,1,0.001,0.001,0.01,0.1,0.5,2,0]", "[1,4,0.1,0.2,1,0.5]"],
    "candidates_json": [_SEQ_CANDIDATES],
    "weights_json": ['{"a":0.25,"b":0.75}'],
    "actuals_json": ['[["g","r1",1.5],["g","r2",2.5]]'],
    "fold_json": ['{"validation_group_id":"g","train_group_ids":["h"],"actuals":[["g","r1",1.5],["g","r2",2.5]],'
                  '"candidates":' + _SEQ_CANDIDATES + "}"],
    "rows_json": ['[["g","r1",1,{"a":1},["h"]]]', '[["g","r1",1,2],["h","r1",0,1]]'],
}


# The graph transformer's profile and shard-training arguments.
_SHARD_IDENTITY = ('{"backbone_id":"b","equipment_category":"e","target_unit":"u","node_registry_fingerprint":"r",'
                   '"graph_cutoff":"c","shard_policy_fingerprint":"p","epoch":1}')
SHARD_ARGUMENTS = {
    "profile": ["gated_graph_temporal", "efficient_high_order", "heterogeneous_moe", "spatial_shift_graphon_moe"],
    "identity_json": [_SHARD_IDENTITY, "{}"],
    "phase": ["supervised", "both", "pretrain", "local_adaptation"],
    "objective_weight": [1.0, 2.5],
    "rounds": [[], ['{"version":1}']],
    "expected_base_hash": [0, 1],
    "calibration_actual": [[[[1.0, 2.0]]], [[[1.0, 2.0], [0.5, 0.5]]] * 3],
    "calibration_median": [[[[1.5, 2.0]]], [[[1.0, 1.0], [0.0, 0.5]]] * 3],
}


def plausible(np, name, default, rng, folder, arrays=False):
    """A value that may get a call past its first check, guessed from the parameter's name and default
    (`arrays`: the member takes NumPy arrays rather than lists)."""
    n = name.lower()
    if "path" in n:
        return os.path.join(folder, rng.choice(["ok.json", "other.json"]))
    if n in SEQUENCE_JSON:
        return rng.choice(SEQUENCE_JSON[n] + ["{}", "[]"])
    if n == "candidates_json":
        return rng.choice(['[{"decision_id": "d", "candidate_id": "a", "candidate_value": 1, "utility": 2, '
                           '"nest_id": "n", "chosen": true}, {"decision_id": "d", "candidate_id": "b", '
                           '"candidate_value": 2, "candidate_features": [1, 2]}]', "[]"])
    if n == "constraints_json":
        return rng.choice(['{"max_risk_score": 1, "soft_min_candidate_value": 0.5}', "{}"])
    if n in ("y_json", "field_values_json", "exogenous_fields_json"):
        return json_rows(8, 3)
    if n == "coordinates_json":
        return json_rows(3, 2)
    if n == "options_json":
        return rng.choice(['{"architecture": "pair_embedding_mlp", "epochs": 2}',
                           '{"architecture": "pair_regime_moe", "epochs": 1}', "{}", None])
    if n == "rows_json" and rng.random() < 0.5:
        return ('[{"source_id": "a", "target_id": "b", "features": [1.0], "target": 2.0, "timestamp": 86400}, '
                '{"source_id": "b", "target_id": "a", "features": [0.5], "target": 1.0}]')
    if n == "edges" and rng.random() < 0.5:
        return [(0, 1, 1.0), (1, 2, -0.5), (2, 0, 2.0)]
    if n == "lookback":
        return rng.choice([1, 2, 3])
    if n in SHARD_ARGUMENTS:
        return rng.choice(SHARD_ARGUMENTS[n])
    if n.endswith("json") or n == "payload":
        return rng.choice(["{}", "[]", "null"])
    if n in ("x", "features", "rows", "inputs", "observations", "asset_rows", "embeddings", "left", "right"):
        rows = [[float(i % 3), float((i * 7) % 5)] for i in range(12)]
        if n == "observations":
            rows = [(float(i), float(i % 3), float(i * i % 7)) for i in range(8)]
        return np.array(rows) if arrays else rows
    if n == "beta" and isinstance(default, float):
        return rng.choice([default, 0.5, 1.0])
    if n == "method" and default == "croston":
        return rng.choice(["croston", "sba", "tsb"])
    if n == "value" and default is None:
        return rng.choice(["D", "hourly", "w"])
    if n in ("y", "targets", "values", "sample_weight", "weights", "parameters", "gamma", "beta", "logits"):
        vals = [float(i % 4) for i in range(12)]
        return np.array(vals) if arrays else vals
    if n in ("groups",):
        return [6, 6]
    if n in ("indptr", "graph_indptr"):
        return [0, 1, 2]
    if n in ("indices", "graph_indices"):
        return [1, 0]
    if n == "backend":
        return rng.choice(["cpu", "metal", None])
    if n == "spatial_weights":
        import zandrel._native as z
        return spatial_ring(z, rng.choice([12, 12, 5]))
    if n == "coordinates":
        # located series: forecast_frame's "a" and "b", plus one it does not hold
        return [("a", 0.0, 0.0), ("b", 1.0, 0.5), ("c", 0.5, 1.5)]
    if n == "frame":
        return rng.choice([forecast_frame, graph_frame])()
    if n == "series_ids":
        return rng.choice([["a:b", "c:b", "x"], ["a->c"], ("a:b", "a:b")])
    if n == "predictions":
        return [("a", f"2024-01-0{d}", d, "m", float(d)) for d in range(1, 4)]
    if n == "actual":
        return [[0.5, 1.5], [1.0, 2.0]]
    if n in ("horizon", "season_length"):
        return rng.choice([1, 2, 3])
    if n in ("quantile_levels", "prediction_interval_levels"):
        return rng.choice([[0.1, 0.9], [0.5], []])
    if n == "input_dim":
        return 2
    if n == "max_candidate_count":
        return rng.choice([1, 2, 3])  # keeps the automatic model's fuzzed fits to a few candidates
    if n == "objective" and default == "rmse_wape":
        return rng.choice(["rmse", "wape", "rmse+wape", "RMSE"])
    if n in ("members", "splitter", "model") and default is None:
        import zandrel._native as z
        if n == "members":  # two cheap members, one of weight 0
            return [("naive", z.NaiveForecaster(), 1.0), ("theta", z.ThetaForecaster(), rng.choice([0.0, 2.0]))]
        if n == "splitter":
            return z.RollingOriginSplitter(rng.choice([1, 2]), min_train_size=4)
        return rng.choice([z.NaiveForecaster(), "naive"])  # a backtest's model or a model name
    if n == "mase_seasonality":
        return rng.choice([None, 1, 2])
    if n == "validation_objective":
        return rng.choice(["mse", "OWA-Proxy", "smape_mase_average"])
    if isinstance(default, bool):
        return rng.choice([True, False])
    if isinstance(default, int):
        return rng.choice([default, 1, 2, 3])
    if isinstance(default, float):
        return rng.choice([default, 0.5, 0.1])
    if isinstance(default, str):
        return default
    return rng.choice([1, 0.5, [1.0, 2.0], "a"])


# weighted_overlay takes GeoJSON-like dicts: a square zone holding every point, and a weight per property.
OVERLAY_EXAMPLES = {
    "points": {"features": [{"id": f"p{i}", "velmorph": {"type": "Point", "coordinates": [0.1 * i, 0.2]},
                             "properties": {"a": float(i)}} for i in range(5)]},
    "zones": {"features": [{"id": "z", "velmorph": {"type": "Polygon",
                                                    "coordinates": [[[0, 0], [1, 0], [1, 1], [0, 1], [0, 0]]]},
                            "properties": {"priority": 2}}]},
    "weights": {"a": 1.5},
    "origin": (0.1, 0.1),
    "kernel": "gaussian",
    "bandwidth_meters": 500.0,
}


def json_rows(rows, width):
    """JSON text of a small matrix."""
    return "[" + ",".join("[" + ",".join(str(float((r * 7 + c) % 5)) for c in range(width)) + "]"
                          for r in range(rows)) + "]"


# The generative scores: hidden rows with residuals, a fitted head's text, a forecast grid with edges.
FLOW_ARTIFACT = ('{"quantiles":[0.1,0.5,0.9],"sample_count":3,"location_weights":[0.1,0.2,-0.1],'
                 '"scale_weights":[0.0,0.1,0.1],"residual_scale":0.5,"metadata":{}}')
MEMBER_EXAMPLES = {
    "weighted_overlay": OVERLAY_EXAMPLES,
    "prob_conditional_flow_fit_value": {"hidden": [[float(i % 3), float(i % 5)] for i in range(12)],
                                        "residuals": [0.1 * (i % 4) for i in range(12)],
                                        "quantiles": [0.1, 0.5, 0.9], "sample_count": 4},
    "prob_conditional_flow_predict_value": {"artifact_json": FLOW_ARTIFACT, "hidden": [[0.5, 1.0], [1.5, 0.0]],
                                            "actual": [0.1, 0.2]},
    "prob_diffusion_scenario_generate_value": {"point_forecast": [[1.0, 2.0, 3.0], [0.5, 0.5, 0.5]],
                                               "edges": [(0, 1, 1.0), (2, 1, -0.5)], "scenario_count": 3,
                                               "diffusion_steps": 2, "shock_scale": 1.0},
}


def spatial_ring(z, n):
    """Row-standardised weights of n units on a ring, each the neighbour of the next."""
    units = list(range(n))
    return z.SpatialWeights(n, n, units + units, [(i + 1) % n for i in units] + [(i - 1) % n for i in units],
                            [1.0] * (2 * n))


def graph_frame():
    """A two-node graph panel of 14 steps with horizon 2: long enough for the graph forecasters' defaults."""
    import numpy as np
    import zandrel._native as z
    t = np.arange(14.0)
    target = np.ascontiguousarray(np.stack([np.sin(t), np.cos(0.5 * t) + 2.0], axis=1))
    return z.GraphTemporalFrame.from_numpy(["a", "b"], list(range(14)), target, [0, 1, 2], [1, 0], [1.0, 0.5], 2,
                                           "D")


def market_frame():
    """Two lanes over twelve steps with one missing value: enough for a default market fit."""
    import zandrel._native as z
    primary = [[1.0 + 0.1 * (t % 3), 2.0 + 0.05 * (t % 4)] for t in range(12)]
    primary[4][1] = float("nan")
    return z.MarketPanelFrame(["a", "b"], list(range(12)), ["rate", "volume"], primary, [[1.0, 2.0]] * 12,
                              ["x", "y"], ["y", "x"], [[0.0, 0.0, 1.0, 1.0], [1.0, 1.0, 0.0, 0.0]],
                              [[float(t % 2)] for t in range(12)], horizon=2)


def forecast_frame():
    import zandrel._native as z
    rows = [(s, f"2024-01-{d:02d}", float(d % 4)) for s in ("a", "b") for d in range(1, 9)]
    return z.ForecastFrame(rows, "D")


def lane_frame():
    """Two origin-destination lanes, long enough for the lane forecaster's default lags."""
    import zandrel._native as z
    rows = [(s, f"2024-01-{d:02d}", float(d % 4 + k)) for k, s in enumerate(("a:b", "a->c")) for d in range(1, 13)]
    return z.ForecastFrame(rows, "D")


# ---- the members

def members(z):
    """(label, kind, owner, name) for every member: module functions, constructors, methods, getters."""
    out = []
    for name in z.__all__:
        obj = getattr(z, name)
        if not isinstance(obj, type):
            out.append((name, "function", None, name))
            continue
        out.append((name, "constructor", name, None))
        for attr in sorted(vars(obj)):
            if attr.startswith("_"):
                continue
            raw = vars(obj)[attr]
            if type(raw).__name__ == "getset_descriptor":
                out.append((f"{name}.{attr}", "getter", name, attr))
            elif callable(getattr(obj, attr)):
                out.append((f"{name}.{attr}", "method", name, attr))
    return out


def parameters(callable_):
    try:
        sig = inspect.signature(callable_)
    except (TypeError, ValueError):
        return None
    return [p for p in sig.parameters.values() if p.name not in ("self", "cls", "$self", "$cls")]


# ---- one case

def describe(value, limit=120):
    try:
        if isinstance(value, list) and len(value) > 8:
            return f"<list of {len(value)}>"
        if type(value).__module__ == "numpy" and hasattr(value, "shape"):
            return f"<ndarray {value.dtype} shape {value.shape} strides {value.strides}>"
        text = repr(value)
    except Exception:
        text = f"<{type(value).__name__}>"
    return text if len(text) <= limit else text[:limit] + "..."


class Case:
    def __init__(self, label, call, args, kwargs, receiver):
        self.label, self.call, self.args, self.kwargs, self.receiver = label, call, args, kwargs, receiver

    def text(self):
        parts = [describe(a) for a in self.args] + [f"{k}={describe(v)}" for k, v in self.kwargs.items()]
        on = f" on a {self.receiver} object" if self.receiver else ""
        return f"{self.label}({', '.join(parts)}){on}"


class World:
    """Everything cases are drawn from, built once per worker."""

    def __init__(self, heavy, root=None):
        import numpy as np
        import zandrel._native as z
        self.np, self.z = np, z
        self.folder = tempfile.mkdtemp(prefix="zandrel-fuzz-", dir=root)
        os.chdir(self.folder)  # hostile texts used as relative paths land here, not in the caller's folder
        os.mkdir(os.path.join(self.folder, "ro"))
        with open(os.path.join(self.folder, "garbage.json"), "w") as f:
            f.write('{"artifact_version": 1, "trees": [{"root": {"Branch": {"left": 5}}}]}')
        open(os.path.join(self.folder, "empty.json"), "w").close()
        os.chmod(os.path.join(self.folder, "ro"), 0o500)
        self.values = hostile_values(np, self.folder, heavy)
        self.members = members(z)

    def instance(self, class_name, rng):
        cls = getattr(self.z, class_name)
        params = parameters(cls) or []
        kwargs = {}
        names = [p.name for p in params]
        if "n_estimators" in names:
            kwargs["n_estimators"] = 3
        if "min_samples_leaf" in names:
            kwargs["min_samples_leaf"] = 1
        if "max_candidate_count" in names:
            kwargs["max_candidate_count"] = 3
        if class_name == "PaperGraphTransformerForecaster":
            # Small enough to fit the 14-step graph frame in a moment.
            kwargs.update(lookback=4, hidden_size=4, attention_heads=2, recent_window=4, periodicity=4, epochs=1,
                          batch_size=4)
        positional = []
        for p in params:
            if p.default is inspect.Parameter.empty and p.kind != p.VAR_KEYWORD and p.name not in kwargs:
                positional.append([0.5] if "quantile" in p.name else plausible(self.np, p.name, None, rng, self.folder))
        try:
            obj = cls(*positional, **kwargs)
        except Exception:
            return None, "unbuildable"
        if rng.random() < 0.6 and hasattr(obj, "fit"):
            for attempt in self.fit_attempts():
                try:
                    obj.fit(*attempt)
                    return obj, "fitted"
                except Exception:
                    continue
        return obj, "default"

    def fit_attempts(self):
        """Small data sets in the shapes the fits of the module take, tried in turn."""
        x = self.np.array([[float(i % 3), float((i * 7) % 5)] for i in range(12)])
        y = self.np.array([float(i % 2) for i in range(12)])
        ring, t = spatial_ring(self.z, 12), self.np.arange(12.0)
        ids = self.np.array([i % 5 for i in range(12)], dtype=self.np.uint64)
        attempts = ((x, y), (x, y, [6, 6]), (x.tolist(), y.tolist()), (x.tolist(), y.tolist(), [6, 6]),
                    (forecast_frame(),), (lane_frame(),), (graph_frame(),), (market_frame(),),
                    (self.np.column_stack([self.np.sin(1.3 * t), self.np.cos(0.7 * t * t)]),
                     self.np.sin(5.1 * t), ring),
                    (ids, y))
        # The graph models: six nodes on a ring with two features each, every node a training row.
        ring6 = [(i, (i + 1) % 6) for i in range(6)]
        nodes6 = [[float(i % 3), float(i % 2)] for i in range(6)]
        y6 = [float(i % 3) for i in range(6)]
        return attempts + ((6, ring6, nodes6), (nodes6, ring6), (nodes6, ring6, list(range(6)), y6),
                           (6, ring6), (6, ring6, list(range(6)), y6))

    def hostile_counts(self, params, rng, label=""):
        """Plausible arguments with hostile counts: the integer ones (a horizon, a number of steps, epochs,
        samples or dimensions) are, with even odds and at least once, a count that makes long work or a huge
        result; other optional ones keep their defaults."""
        arrays = "arrays" in label or label.startswith("QuantileRegressorSet")
        usable = [p for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        required, counts = {}, []
        for k, p in enumerate(usable):
            has_default = p.default is not inspect.Parameter.empty
            countable = p.name not in ("n_threads", "seed") and (
                isinstance(p.default, int) and not isinstance(p.default, bool) or
                p.default is None and is_count_name(p.name))
            if not has_default:
                example = plausible(self.np, p.name, None, rng, self.folder, arrays)
                if is_count_name(p.name) and not isinstance(example, int):
                    example = 2
                required[k] = example
                countable = isinstance(example, int) and not isinstance(example, bool)
            if countable:
                counts.append(k)
        chosen = {k for k in counts if rng.random() < 0.5}
        if counts and not chosen:
            chosen = {rng.choice(counts)}
        args, kwargs = [], {}
        for k, p in enumerate(usable):
            if k not in required and k not in chosen:
                continue
            value = rng.choice(HOSTILE_COUNTS) if k in chosen else required[k]
            if k in required and not kwargs:
                args.append(value)
            else:
                kwargs[p.name] = value
        return args, kwargs

    def counts_case(self, seed, index):
        """A member called with hostile counts; a class is built with them and then fitted."""
        rng = random.Random(f"{seed}:{index}:counts")
        label, kind, owner, name = rng.choice(self.members)
        if kind == "function":
            fn = getattr(self.z, name)
            args, kwargs = self.hostile_counts(parameters(fn) or [], rng, label)
            return Case(label, lambda: fn(*args, **kwargs), args, kwargs, None)
        cls = getattr(self.z, owner)
        if kind in ("constructor", "getter") or not hasattr(cls, "fit"):
            args, kwargs = self.hostile_counts(parameters(cls) or [], rng, label)
            if not hasattr(cls, "fit"):
                return Case(label, lambda: cls(*args, **kwargs), args, kwargs, None)
            attempts = self.fit_attempts()

            def build_and_fit():
                obj = cls(*args, **kwargs)
                for attempt in attempts:
                    try:
                        obj.fit(*attempt)
                        return
                    except (TypeError, ValueError):
                        continue
            return Case(owner + " then fit", build_and_fit, args, kwargs, None)
        raw = vars(cls)[name]
        if isinstance(raw, (classmethod, staticmethod)) or type(raw).__name__ in (
                "classmethod_descriptor", "builtin_function_or_method", "staticmethod"):
            fn = getattr(cls, name)
            args, kwargs = self.hostile_counts(parameters(fn) or [], rng, label)
            return Case(label, lambda: fn(*args, **kwargs), args, kwargs, None)
        obj, state = self.instance(owner, rng)
        if obj is None:
            return Case(label + " (no object)", lambda: None, [], {}, state)
        fn = getattr(obj, name)
        args, kwargs = self.hostile_counts(parameters(fn) or [], rng, label)
        return Case(label, lambda: fn(*args, **kwargs), args, kwargs, state)

    def hostile_like(self, example, rng):
        """A hostile value, most often of the same broad kind as a plausible one, so it reaches past the
        argument conversions into the checks and the work."""
        if rng.random() < 0.3:
            return rng.choice(self.values)
        kinds = {
            bool: (bool,), int: (int,), float: (float, int), str: (str,), list: (list, tuple),
        }
        wanted = next((k for t, k in kinds.items() if isinstance(example, t)), None)
        if type(example).__module__ == "numpy":
            wanted = (self.np.ndarray,)
        if wanted is None:
            return rng.choice(self.values)
        same = [v for v in self.values if isinstance(v, wanted) and (bool in wanted) == isinstance(v, bool)]
        return rng.choice(same or self.values)

    def arguments(self, params, rng, label=""):
        """One hostile argument among plausible ones, or many hostile ones."""
        arrays = "arrays" in label or label.startswith("QuantileRegressorSet")
        usable = [p for p in params if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]
        one = rng.random() < 0.6
        target = rng.randrange(len(usable)) if usable else -1
        args, kwargs = [], {}
        by_keyword = False
        for k, p in enumerate(usable):
            has_default = p.default is not inspect.Parameter.empty
            if p.name in MEMBER_EXAMPLES.get(label, {}):
                example = MEMBER_EXAMPLES[label][p.name]
            else:
                example = plausible(self.np, p.name, p.default if has_default else None, rng, self.folder, arrays)
            if one:
                if k != target and has_default and rng.random() < 0.5:
                    by_keyword = True  # a gap: the rest go by keyword
                    continue
                value = self.hostile_like(example, rng) if k == target else example
            else:
                if has_default and rng.random() < 0.3:
                    by_keyword = True
                    continue
                value = self.hostile_like(example, rng) if rng.random() < 0.6 else example
            if not by_keyword and (p.kind == p.POSITIONAL_ONLY or rng.random() < 0.5):
                args.append(value)
            else:
                by_keyword = True
                kwargs[p.name] = value
        if rng.random() < 0.03:
            args.append(rng.choice(self.values))  # one too many
        if rng.random() < 0.03:
            kwargs["no_such_parameter"] = 1
        return args, kwargs

    def case(self, seed, index):
        rng = random.Random(f"{seed}:{index}")
        label, kind, owner, name = rng.choice(self.members)
        if kind == "function":
            fn = getattr(self.z, name)
            args, kwargs = self.arguments(parameters(fn) or [], rng, label)
            return Case(label, lambda: fn(*args, **kwargs), args, kwargs, None)
        cls = getattr(self.z, owner)
        if kind == "constructor":
            args, kwargs = self.arguments(parameters(cls) or [], rng, label)
            return Case(label, lambda: cls(*args, **kwargs), args, kwargs, None)
        raw = vars(cls)[name]
        bound_to_class = isinstance(raw, (classmethod, staticmethod)) or type(raw).__name__ in (
            "classmethod_descriptor", "builtin_function_or_method", "staticmethod")
        if kind == "method" and bound_to_class:
            fn = getattr(cls, name)
            args, kwargs = self.arguments(parameters(fn) or [], rng, label)
            return Case(label, lambda: fn(*args, **kwargs), args, kwargs, None)
        obj, state = self.instance(owner, rng)
        if obj is None:
            return Case(label + " (no object)", lambda: None, [], {}, state)
        if kind == "getter":
            return Case(label, lambda: getattr(obj, name), [], {}, state)
        fn = getattr(obj, name)
        args, kwargs = self.arguments(parameters(fn) or [], rng, label)
        return Case(label, lambda: fn(*args, **kwargs), args, kwargs, state)


def judge(call):
    """None when the outcome is acceptable, else what is wrong."""
    try:
        call()
    except KeyboardInterrupt:
        raise
    except SystemError as e:
        return f"SystemError: {e}"
    except Exception as e:
        if str(e) == "":
            return f"{type(e).__name__} with an empty message"
        return None
    except BaseException as e:  # the panic exception and anything else outside Exception
        return f"{type(e).__module__}.{type(e).__name__}: {e}"
    return None


# ---- the worker: reads case numbers, answers one line each

def worker(seed, heavy, root, counts):
    import resource
    if (heavy or counts) and "libasan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    world = World(heavy, root)
    out = sys.stdout
    # SIGINT is meant for a running call: one that arrives as the call ends, once its answer is being
    # written, is dropped, so the answer always goes out.
    calling = [False]

    def on_sigint(signum, frame):
        if calling[0]:
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_sigint)
    for line in sys.stdin:
        index = int(line)
        case = world.counts_case(seed, index) if counts else world.case(seed, index)
        out.write(f"start {index}\t{case.text()}\n")
        out.flush()
        try:
            calling[0] = True
            problem = judge(case.call)
            calling[0] = False
            verdict = "ok" if problem is None else "fail " + problem.replace("\n", " ")[:300]
        except KeyboardInterrupt:
            calling[0] = False
            verdict = "interrupted"
        out.write(f"done {index} {verdict}\t{case.text()}\n")
        out.flush()


# ---- the driver

class Worker:
    """A worker process; a thread moves its answer lines into a queue (None once it has ended)."""

    def __init__(self, seed, heavy, root, counts):
        self.log = tempfile.TemporaryFile(mode="w+")
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--seed", str(seed), "--root", root]
        command += (["--heavy"] if heavy else []) + (["--counts"] if counts else [])
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.index = None
        self.started = None
        self.text = ""
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def give(self, index):
        self.index, self.started, self.text = index, None, f"case {index}"
        try:
            self.proc.stdin.write(f"{index}\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # it died; its end of output says so

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return ""

    def sanitizer_report(self):
        self.log.flush()
        self.log.seek(0)
        text = self.log.read()
        self.log.seek(0, 2)
        for mark in SANITIZER_MARKS:
            if mark in text:
                at = text.index(mark)
                return text[max(0, at - 200): at + 1500]
        return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.close()


def run_cases(indices, seed, timeout, heavy, jobs, root, grace=10.0, hostile_counts=False):
    """Runs the cases; a case still running after `timeout` seconds is sent SIGINT and must answer within
    `grace` seconds. Returns the outcome counts, the failures and the longest wait for an answer to SIGINT."""
    failures = []
    counts = {"ok": 0, "interrupted": 0}
    slowest = 0.0
    pending = list(indices)
    active = []

    def start_worker():
        w = Worker(seed, heavy, root, hostile_counts)
        if pending:
            w.give(pending.pop(0))
            active.append(w)
        else:
            w.stop()

    def replace(w):
        w.stop()
        active.remove(w)
        start_worker()

    def finished(w):
        if pending:
            w.give(pending.pop(0))
        else:
            w.stop()
            active.remove(w)

    for _ in range(max(1, jobs)):
        start_worker()
    while active:
        idle = True
        for w in list(active):
            line = w.next_line(0)
            if line == "":
                if w.started is not None and time.monotonic() - w.started > timeout:
                    idle = False
                    # Long work must stop on Ctrl-C.
                    w.proc.send_signal(signal.SIGINT)
                    sent = time.monotonic()
                    answer = w.next_line(grace)
                    if answer:
                        slowest = max(slowest, time.monotonic() - sent)
                    if answer and answer.startswith("done ") and " interrupted\t" in answer:
                        counts["interrupted"] += 1
                        finished(w)
                    elif answer and answer.startswith("done "):
                        counts["ok"] += 1
                        finished(w)
                    else:
                        failures.append((w.index, f"hang: no answer within {grace:g} s of SIGINT", w.text, ""))
                        replace(w)
                continue
            idle = False
            if line is None:
                code = w.proc.wait()
                failures.append((w.index, f"worker died (exit {code})", w.text,
                                 w.sanitizer_report() or ""))
                replace(w)
                continue
            if line.startswith("start "):
                w.started = time.monotonic()
                w.text = line.rstrip("\n").partition("\t")[2]
                continue
            verdict, _, text = line[5:].rstrip("\n").partition("\t")
            _, _, verdict = verdict.partition(" ")
            report = w.sanitizer_report()
            if report:
                failures.append((w.index, "sanitizer report", text, report))
                replace(w)
                continue
            if verdict.startswith("fail"):
                failures.append((w.index, verdict[5:], text, ""))
            else:
                counts[verdict] = counts.get(verdict, 0) + 1
            finished(w)
        if idle:
            time.sleep(0.01)
    return counts, failures, slowest


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds before a case is sent SIGINT")
    parser.add_argument("--heavy", action="store_true")
    parser.add_argument("--counts", action="store_true",
                        help="hostile counts and horizons for every member, SIGINT after 1 s, an answer within 2 s")
    parser.add_argument("--grace", type=float, help="seconds an answer to SIGINT may take (2 with --counts, else 10)")
    parser.add_argument("--case", type=int, action="append", help="run only this case number (repeatable)")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--root", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        worker(args.seed, args.heavy, args.root, args.counts)
        return 0
    timeout, grace = (1.0, 2.0) if args.counts else (args.timeout, 10.0)
    grace = args.grace or grace
    indices = args.case if args.case else range(args.cases)
    begin = time.monotonic()
    root = tempfile.mkdtemp(prefix="zandrel-fuzz-")
    try:
        counts, failures, slowest = run_cases(indices, args.seed, timeout, args.heavy, args.jobs, root, grace,
                                              args.counts)
    finally:
        for folder, _, _ in os.walk(root):
            os.chmod(folder, 0o700)
        shutil.rmtree(root, ignore_errors=True)
    total = sum(counts.values()) + len(failures)
    print(f"{total} cases in {time.monotonic() - begin:.1f} s (seed {args.seed}): {counts['ok']} ok, "
          f"{counts['interrupted']} stopped by SIGINT (slowest answer {slowest:.2f} s after it), "
          f"{len(failures)} failed")
    for index, problem, text, report in failures:
        print(f"case {index}: {problem}\n    {text}")
        if report:
            print("    " + report.replace("\n", "\n    "))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
