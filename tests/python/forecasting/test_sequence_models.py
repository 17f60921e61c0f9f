"""Sequence validation, the state-space filters and smoother, and reference path decoding, against independent
NumPy implementations of the same recursions."""

import json
import math
import re

import numpy as np
import pytest
from scipy.special import logsumexp

from zandrel import _native as n


def invalid(message):
    return pytest.raises(ValueError, match="^" + re.escape("invalid input: " + message) + "$")


def bare(message):
    return pytest.raises(ValueError, match="^" + re.escape(message) + "$")


def row(row_id, position, target=None, **extra):
    out = {"row_id": row_id, "position": position}
    if target is not None:
        out["target"] = target
    out.update(extra)
    return out


def series(rows, series_id="s"):
    return {"series_id": series_id, "rows": rows}


def frame(*many):
    return json.dumps({"series": list(many)})


def two_rows():
    return series([row("r1", 0.0, 1.0), row("r2", 1.0)])


REFERENCE = {"axis": [0.0, 1.0, 2.0, 3.0], "signal": [0.0, 1.0, 4.0, 9.0]}


def state_space(s, reference=REFERENCE, config=None, method="ekf"):
    cfg = None if config is None else json.dumps(config)
    return json.loads(n.sequence_state_space_value(json.dumps(s), json.dumps(reference), cfg, method))


def viterbi(s, reference=REFERENCE, config=None):
    cfg = None if config is None else json.dumps(config)
    return json.loads(n.sequence_reference_path_viterbi_value(json.dumps(s), json.dumps(reference), cfg))


def posterior(s, reference=REFERENCE, config=None):
    cfg = None if config is None else json.dumps(config)
    return json.loads(n.sequence_reference_path_posterior_mean_value(json.dumps(s), json.dumps(reference), cfg))


STATE_DEFAULTS = {
    "initial_axis_variance": 1.0, "initial_rate_variance": 1.0, "axis_process_variance": 0.001,
    "rate_process_variance": 0.001, "signal_observation_variance": 0.01, "rate_observation_variance": None,
    "sigma_point_alpha": 0.001, "sigma_point_beta": 2.0, "sigma_point_kappa": 0.0,
}
PATH_DEFAULTS = {"emission_scale": 1.0, "student_t_df": 4.0, "transition_penalty": 0.01, "smoothness_penalty": 0.0,
                 "start_axis": None, "start_penalty": 0.0}


# ---- frame validation


def test_frame_summary_lists_known_prefix_and_suffix_ids():
    assert n.sequence_validate_value(frame(two_rows())) == (
        '{"series":[{"known_prefix_rows":1,"prediction_row_ids":["r2"],"series_id":"s"}]}')
    many = frame(series([row("r1", 0, 1), row("r2", 1, 2), row("r3", 2, 3), row("r4", 3), row("r5", 4)], "a"),
                 series([row("r1", 0.5, 1), row("x", 2)], "b"))
    assert json.loads(many) and json.loads(n.sequence_validate_value(many)) == {"series": [
        {"known_prefix_rows": 3, "prediction_row_ids": ["r4", "r5"], "series_id": "a"},
        {"known_prefix_rows": 1, "prediction_row_ids": ["x"], "series_id": "b"}]}


@pytest.mark.parametrize("rows, message", [
    ([row("r1", 0, 1), row("r2", 1, 2)], "prediction suffix must be nonempty"),
    ([row("r1", 0), row("r2", 1)], "known prefix must be nonempty"),
    ([row("r1", 0, 1), row("r2", 1, 2), row("r3", 2), row("r4", 3, 4), row("r5", 4)],
     "target leakage: prediction rows must not contain targets after the known prefix"),
    ([row("r1", 0)], "sequence series requires at least two rows"),
    ([row("r1", 0, 1), row("r1", 1)], "duplicate sequence row_id 'r1'"),
    ([row("r1", 0, 1), row("   ", 1)], "sequence row_id must be non-empty"),
    ([row("r1", 0, 1), row("\u3000", 1)], "sequence row_id must be non-empty"),
    ([row("r1", 0, 1), row("r2", 0)], "sequence positions must be finite and strictly ordered"),
    ([row("r1", 1, 1), row("r2", 0)], "sequence positions must be finite and strictly ordered"),
])
def test_series_checks(rows, message):
    with invalid(message):
        n.sequence_validate_value(frame(series(rows)))


def test_ids_are_compared_exactly_and_frame_rules():
    # "a" and " a" are different ids, in rows and in series
    ok = series([row("a", 0, 1), row(" a", 1)], "s")
    assert json.loads(n.sequence_validate_value(frame(ok, series(ok["rows"], " s"))))["series"][1]["series_id"] == " s"
    # the same row id in two series is allowed, a repeated series id is not (after both passed their checks)
    with invalid("duplicate sequence series_id 's'"):
        n.sequence_validate_value(frame(ok, ok))
    with invalid("sequence frame requires at least one series"):
        n.sequence_validate_value('{"series": []}')
    with invalid("sequence series_id must be non-empty"):
        n.sequence_validate_value(frame(series(ok["rows"], " \t")))


@pytest.mark.parametrize("reference, message", [
    ({"axis": [0.0], "signal": [1.0]}, "reference signal requires matching axis/signal arrays with at least two points"),
    ({"axis": [0.0, 1.0], "signal": [1.0]},
     "reference signal requires matching axis/signal arrays with at least two points"),
    ({"axis": [0.0, 1.0, 1.0], "signal": [1.0, 2.0, 3.0]}, "reference axis must be strictly monotonic and deduplicated"),
    ({"axis": [1.0, 0.0], "signal": [1.0, 2.0]}, "reference axis must be strictly monotonic and deduplicated"),
])
def test_reference_checks(reference, message):
    for run in (state_space, viterbi, posterior):
        with invalid(message):
            run(two_rows(), reference)


def test_inputs_are_read_with_prefixes_and_positions():
    ref = json.dumps(REFERENCE)
    s = json.dumps(two_rows())
    with bare("invalid sequence frame: missing field `series` at line 1 column 2"):
        n.sequence_validate_value("{}")
    with bare("invalid sequence series: invalid type: integer `3`, expected a string at line 1 column 15"):
        n.sequence_state_space_value('{"series_id": 3}', ref)
    with bare("invalid reference signal: EOF while parsing a list at line 1 column 9"):
        n.sequence_state_space_value(s, '{"axis":[')
    # config_json "{}" is not the defaults
    with bare("invalid state-space config: missing field `initial_axis_variance` at line 1 column 2"):
        n.sequence_state_space_value(s, ref, "{}")
    missing_kappa = dict(STATE_DEFAULTS)
    del missing_kappa["sigma_point_kappa"]
    text = json.dumps(missing_kappa)
    with bare(f"invalid state-space config: missing field `sigma_point_kappa` at line 1 column {len(text)}"):
        n.sequence_state_space_value(s, ref, text)
    with bare("invalid reference path config: missing field `emission_scale` at line 1 column 2"):
        n.sequence_reference_path_viterbi_value(s, ref, "{}")
    with bare("invalid reference path config: missing field `emission_scale` at line 1 column 2"):
        n.sequence_reference_path_posterior_mean_value(s, ref, "{}")
    # a row as a two-element array is too short; null is not a number
    with bare("invalid sequence series: invalid length 2, expected struct SequenceRow with 6 elements "
              "at line 1 column 33"):
        n.sequence_state_space_value('{"series_id":"s","rows":[["r1",0]]}', ref)
    with bare("invalid sequence series: invalid type: null, expected f64 at line 1 column 55"):
        n.sequence_state_space_value('{"series_id":"s","rows":[{"row_id":"r1","position":null}]}', ref)
    with pytest.raises(TypeError, match="argument 'series_json'"):
        n.sequence_state_space_value(3, ref)
    with pytest.raises(TypeError, match="argument 'config_json'"):
        n.sequence_state_space_value(s, ref, 1.0)


def test_array_forms_null_targets_and_unknown_keys_read_like_objects():
    ref = json.dumps(REFERENCE)
    as_objects = n.sequence_state_space_value(json.dumps(two_rows()), ref)
    as_arrays = n.sequence_state_space_value(
        '["s", [["r1", 0, 1.0, null, null, null], {"row_id": "r2", "position": 1, "target": null, "note": [1, {}]}]]',
        '{"comment": "x", "axis": [0, 1, 2, 3], "signal": [0, 1, 4, 9]}')
    assert as_arrays == as_objects
    config = n.sequence_state_space_value(json.dumps(two_rows()), ref, json.dumps(list(STATE_DEFAULTS.values())))
    assert config == as_objects


# ---- state-space filters


def value_at(axis, signal, x):
    return float(np.interp(x, axis, signal))


def slope_at(axis, signal, x):
    if x < axis[0] or x > axis[-1]:
        return 0.0
    j = min(max(int(np.searchsorted(axis, x, side="left")), 1), len(axis) - 1)
    return (signal[j] - signal[j - 1]) / (axis[j] - axis[j - 1])


def clean(p):
    off = (p[0, 1] + p[1, 0]) / 2
    return np.array([[max(p[0, 0], 1e-12), off], [off, max(p[1, 1], 1e-12)]])


def reference_filter(rows, reference, cfg, method):
    """The filter written with NumPy matrices: F P Fᵀ + Q, Joseph form, the lower Cholesky factor of c·P for
    the sigma points, and the textbook smoother gain."""
    axis, signal = np.array(reference["axis"]), np.array(reference["signal"])
    lo, hi = axis[0], axis[-1]
    clamp = lambda v: min(hi, max(lo, v))
    first = rows[0]
    if first.get("reference_axis") is not None:
        derived, a0 = False, first["reference_axis"]
    else:
        derived, a0 = True, axis[int(np.argmin(np.abs(signal - first["target"])))]
    x = np.array([clamp(a0), 0.0])
    p = np.diag([cfg["initial_axis_variance"], cfg["initial_rate_variance"]])
    q = np.diag([cfg["axis_process_variance"], cfg["rate_process_variance"]])
    r_sig, r_rate = cfg["signal_observation_variance"], cfg["rate_observation_variance"]
    alpha, beta, kappa = cfg["sigma_point_alpha"], cfg["sigma_point_beta"], cfg["sigma_point_kappa"]
    c = alpha**2 * (2 + kappa)
    wm = np.array([(c - 2) / c] + [1 / (2 * c)] * 4)
    wc = wm.copy()
    wc[0] += 1 - alpha**2 + beta
    ll, out, xp, pp, xf, pf = 0.0, [], [], [], [], []
    for i, rw in enumerate(rows):
        if i > 0:
            dt = rw["position"] - rows[i - 1]["position"]
            f = np.array([[1.0, dt], [0.0, 1.0]])
            x = f @ x
            x[0] = clamp(x[0])
            p = f @ p @ f.T + q
        xp.append(x.copy())
        pp.append(p.copy())
        innovation = variance = None
        if rw.get("target") is not None and not (i == 0 and derived):
            y = rw["target"]
            if method == "ukf":
                chol = np.linalg.cholesky(c * p)
                chi = [x, x + chol[:, 0], x - chol[:, 0], x + chol[:, 1], x - chol[:, 1]]
                h = np.array([value_at(axis, signal, pt[0]) for pt in chi])
                yhat = wm @ h
                variance = float(wc @ (h - yhat) ** 2 + r_sig)
                cross = sum(wc[j] * (chi[j] - x) * (h[j] - yhat) for j in range(5))
                k = cross / variance
                innovation = y - yhat
                x = x + k * innovation
                p = clean(p - variance * np.outer(k, k))
            else:
                hrow = np.array([slope_at(axis, signal, x[0]), 0.0])
                variance = float(hrow @ p @ hrow + r_sig)
                k = p @ hrow / variance
                innovation = y - value_at(axis, signal, x[0])
                x = x + k * innovation
                a = np.eye(2) - np.outer(k, hrow)
                p = clean(a @ p @ a.T + r_sig * np.outer(k, k))
            ll -= 0.5 * (innovation**2 / variance + math.log(2 * math.pi * variance))
        if r_rate is not None and rw.get("auxiliary_rate") is not None:
            hrow = np.array([0.0, 1.0])
            s = p[1, 1] + r_rate
            k = p @ hrow / s
            x = x + k * (rw["auxiliary_rate"] - x[1])
            a = np.eye(2) - np.outer(k, hrow)
            p = clean(a @ p @ a.T + r_rate * np.outer(k, k))
        x[0] = clamp(x[0])
        xf.append(x.copy())
        pf.append(p.copy())
        out.append({"row_id": rw["row_id"], "position": rw["position"], "observed": rw.get("target"),
                    "predicted_axis": x[0], "predicted_rate": x[1], "predicted_signal": value_at(axis, signal, x[0]),
                    "covariance": p.tolist(), "innovation": innovation, "innovation_variance": variance})
    if method == "rts":
        xs, ps = [None] * len(rows), [None] * len(rows)
        xs[-1], ps[-1] = xf[-1], pf[-1]
        for t in range(len(rows) - 2, -1, -1):
            dt = rows[t + 1]["position"] - rows[t]["position"]
            f = np.array([[1.0, dt], [0.0, 1.0]])
            g = pf[t] @ f.T @ np.linalg.inv(pp[t + 1])
            xs[t] = xf[t] + g @ (xs[t + 1] - xp[t + 1])
            ps[t] = clean(pf[t] + g @ (ps[t + 1] - pp[t + 1]) @ g.T)
        for t, point in enumerate(out):
            a = clamp(xs[t][0])
            point.update(predicted_axis=a, predicted_rate=xs[t][1], predicted_signal=value_at(axis, signal, a),
                         covariance=ps[t].tolist())
    return {"points": out, "log_likelihood": ll}


def assert_same_result(got, want, rtol):
    assert got.keys() == want.keys()
    assert got["log_likelihood"] == pytest.approx(want["log_likelihood"], rel=rtol, abs=1e-12)
    assert len(got["points"]) == len(want["points"])
    for g, w in zip(got["points"], want["points"]):
        assert list(g) == ["row_id", "position", "observed", "predicted_axis", "predicted_rate", "predicted_signal",
                           "covariance", "innovation", "innovation_variance"]
        for key, value in w.items():
            if value is None or isinstance(value, str):
                assert g[key] == value, key
            else:
                assert np.allclose(g[key], value, rtol=rtol, atol=1e-12), (key, g[key], value)


CURVE = {"axis": list(np.linspace(0.0, 10.0, 21)), "signal": list(np.linspace(0.0, 10.0, 21) ** 2 / 10.0 + np.sin(np.linspace(0.0, 10.0, 21)))}


def curve_series(first_axis=None):
    rng = np.random.default_rng(5)
    rows = []
    for i in range(10):
        pos = 0.7 * i
        extra = {}
        if i % 3 == 1:
            extra["auxiliary_rate"] = 1.1 + 0.1 * rng.standard_normal()
        target = None
        if i < 6:
            a = 1.0 + 1.2 * pos
            target = value_at(CURVE["axis"], CURVE["signal"], a) + 0.05 * rng.standard_normal()
        rows.append(row(f"r{i}", pos, target, **extra))
    if first_axis is not None:
        rows[0]["reference_axis"] = first_axis
    return series(rows)


@pytest.mark.parametrize("method", ["ekf", "rts", "ukf"])
@pytest.mark.parametrize("first_axis", [None, 1.5])
@pytest.mark.parametrize("rate_variance", [None, 0.05])
def test_filters_match_an_independent_implementation(method, first_axis, rate_variance):
    cfg = dict(STATE_DEFAULTS, rate_observation_variance=rate_variance, sigma_point_alpha=0.5,
               sigma_point_kappa=1.0, signal_observation_variance=0.04)
    s = curve_series(first_axis)
    got = state_space(s, CURVE, cfg, method)
    assert_same_result(got, reference_filter(s["rows"], CURVE, cfg, method), 1e-12)


def test_filter_defaults_and_method_rules():
    s = curve_series()
    ekf = state_space(s, CURVE)
    assert_same_result(ekf, reference_filter(s["rows"], CURVE, STATE_DEFAULTS, "ekf"), 1e-9)
    # the first target placed the start: observed, but no innovation
    assert ekf["points"][0]["observed"] == s["rows"][0]["target"]
    assert ekf["points"][0]["innovation"] is None and ekf["points"][1]["innovation"] is not None
    # the smoother keeps the forward pass's measurements and likelihood
    rts = state_space(s, CURVE, method=" RTS_Smoother ")
    assert rts["log_likelihood"] == ekf["log_likelihood"]
    for e, r in zip(ekf["points"], rts["points"]):
        for key in ("row_id", "position", "observed", "innovation", "innovation_variance"):
            assert e[key] == r[key]
    assert any(e["predicted_axis"] != r["predicted_axis"] for e, r in zip(ekf["points"], rts["points"]))
    assert state_space(s, CURVE, method="forward_ekf") == ekf == state_space(s, CURVE, method=" EKF ")
    assert state_space(s, CURVE, method="rts") == rts
    assert state_space(s, CURVE, method="ukf_reference") == state_space(s, CURVE, method="UKF")
    # continuation: the prediction rows of the forward filter only, likelihood 0.0
    cont = n.sequence_state_space_value(json.dumps(s), json.dumps(CURVE), None, "missing_target_continuation")
    assert cont.endswith('"log_likelihood":0.0}')
    assert json.loads(cont)["points"] == ekf["points"][6:]
    assert all(p["observed"] is None for p in json.loads(cont)["points"])
    with invalid('unknown sequence state-space method "kalman"'):
        state_space(s, CURVE, method=" Kalman ")
    with invalid('unknown sequence state-space method "a\\"b\\u{1}"'):
        state_space(s, CURVE, method='a"b\x01\n')


def test_auxiliary_rates_are_ignored_without_a_rate_variance():
    s = curve_series()
    plain = json.loads(json.dumps(s))
    for r in plain["rows"]:
        r.pop("auxiliary_rate", None)
    assert state_space(s, CURVE) == state_space(plain, CURVE)
    with_rates = state_space(s, CURVE, dict(STATE_DEFAULTS, rate_observation_variance=0.1))
    without = state_space(plain, CURVE, dict(STATE_DEFAULTS, rate_observation_variance=0.1))
    assert with_rates["points"][1]["predicted_rate"] != without["points"][1]["predicted_rate"]
    assert [p["innovation"] for p in with_rates["points"]] != [None] * 10


@pytest.mark.parametrize("change, message", [
    ({"sigma_point_kappa": -2.0}, "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive"),
    ({"initial_axis_variance": 0.0}, "initial_axis_variance must be finite and positive"),
    ({"rate_process_variance": -1.0}, "rate_process_variance must be finite and non-negative"),
    ({"rate_observation_variance": 0.0}, "rate_observation_variance must be finite and positive"),
    ({"sigma_point_beta": 0.0}, "sigma_point_beta must be finite and positive"),
    ({"sigma_point_alpha": 1e200}, "sigma-point scale alpha^2 * (state_dimension + kappa) must be finite and positive"),
])
def test_configuration_checks_hold_for_every_method(change, message):
    for method in ("ekf", "rts", "ukf", "continuation"):
        with invalid(message):
            state_space(two_rows(), REFERENCE, dict(STATE_DEFAULTS, **change), method)
    # negative zero passes as non-negative
    state_space(two_rows(), REFERENCE, dict(STATE_DEFAULTS, axis_process_variance=-0.0))


def test_a_steep_reference_overflowing_the_innovation_variance_fails():
    steep = {"axis": [0.0, 1e-300, 1.0], "signal": [0.0, 1e300, 1e300]}
    s = series([row("r1", 0.0, 1.0, reference_axis=0.0), row("r2", 1.0)])
    with invalid("signal innovation variance must be finite and positive"):
        state_space(s, steep)


def test_location_is_kept_within_the_knots():
    s = series([row("r1", 0.0, 9.0, reference_axis=3.0, auxiliary_rate=50.0), row("r2", 1.0), row("r3", 2.0)])
    out = state_space(s, REFERENCE, dict(STATE_DEFAULTS, rate_observation_variance=1e-6))
    assert [p["predicted_axis"] for p in out["points"]] == [3.0, 3.0, 3.0]
    assert [p["predicted_signal"] for p in out["points"]] == [9.0, 9.0, 9.0]


# ---- reference paths


def np_emission(targets, signal, cfg):
    e = np.zeros((len(targets), len(signal)))
    nu, scale = cfg["student_t_df"], cfg["emission_scale"]
    for t, y in enumerate(targets):
        if y is not None:
            z = (y - signal) / scale
            e[t] = (nu + 1) / 2 * np.log(1 + z**2 / nu)
    return e


def np_start(axis, cfg):
    if cfg["start_axis"] is None:
        return np.zeros(len(axis))
    return (axis - cfg["start_axis"]) ** 2 * cfg["start_penalty"]


def np_viterbi(targets, axis, signal, cfg):
    lam, mu = cfg["transition_penalty"], cfg["smoothness_penalty"]
    e = np_emission(targets, signal, cfg)
    d = axis[None, :] - axis[:, None]  # [previous k, current i]
    cost = e[0] + np_start(axis, cfg)
    back = np.zeros((len(targets), len(axis)), dtype=int)
    for t in range(1, len(targets)):
        if t == 1:
            cand = lam * d**2 + cost[:, None] + e[t][None, :]
        else:
            step = axis - axis[back[t - 1]]
            cand = mu * (d - step[:, None]) ** 2 + lam * d**2 + cost[:, None] + e[t][None, :]
        back[t] = np.argmin(cand, axis=0)
        cost = cand[back[t], np.arange(len(axis))]
    path = [int(np.argmin(cost))]
    for t in range(len(targets) - 1, 0, -1):
        path.append(int(back[t][path[-1]]))
    return path[::-1], float(cost.min())


def np_posterior_mean(targets, axis, signal, cfg):
    lam = cfg["transition_penalty"]
    e = np_emission(targets, signal, cfg)
    move = lam * (axis[None, :] - axis[:, None]) ** 2  # [previous k, current i]
    nrows = len(targets)
    alpha = np.zeros((nrows, len(axis)))
    beta = np.zeros_like(alpha)
    alpha[0] = -e[0] - np_start(axis, cfg)
    alpha[0] -= logsumexp(alpha[0])
    for t in range(1, nrows):
        alpha[t] = logsumexp(alpha[t - 1][:, None] - move, axis=0) - e[t]
        alpha[t] -= logsumexp(alpha[t])
    for t in range(nrows - 2, -1, -1):
        beta[t] = logsumexp(beta[t + 1][None, :] - move - e[t + 1][None, :], axis=1)
        beta[t] -= logsumexp(beta[t])
    post = alpha + beta
    post -= logsumexp(post, axis=1)[:, None]
    mean = np.exp(post) @ axis
    return np.clip(mean, axis[0], axis[-1]), np.interp(mean, axis, signal)


def random_case(seed, knots, rows, known):
    rng = np.random.default_rng(seed)
    axis = np.cumsum(rng.uniform(0.1, 1.0, knots))
    signal = np.cumsum(rng.normal(0.0, 1.0, knots))
    targets = [float(v) for v in rng.normal(0.0, 2.0, known)] + [None] * (rows - known)
    positions = np.cumsum(rng.uniform(0.5, 1.5, rows))
    s = series([row(f"r{t}", float(positions[t]), targets[t]) for t in range(rows)])
    cfg = {"emission_scale": float(rng.uniform(0.3, 2.0)), "student_t_df": float(rng.uniform(1.0, 8.0)),
           "transition_penalty": float(rng.uniform(0.0, 1.0)), "smoothness_penalty": float(rng.uniform(0.0, 1.0)),
           "start_axis": float(axis[knots // 2]) if seed % 2 else None, "start_penalty": float(rng.uniform(0, 2))}
    return s, {"axis": axis.tolist(), "signal": signal.tolist()}, targets, cfg


@pytest.mark.parametrize("seed, knots, rows, known", [(1, 7, 9, 5), (2, 12, 15, 11), (3, 3, 4, 1), (4, 150, 6, 4)])
def test_decoders_match_independent_recursions(seed, knots, rows, known):
    s, ref, targets, cfg = random_case(seed, knots, rows, known)
    axis, signal = np.array(ref["axis"]), np.array(ref["signal"])
    path, score = np_viterbi(targets, axis, signal, cfg)
    got = viterbi(s, ref, cfg)
    assert [p["axis"] for p in got["points"]] == [ref["axis"][k] for k in path]
    assert [p["signal"] for p in got["points"]] == [ref["signal"][k] for k in path]
    assert [(p["row_id"], p["position"]) for p in got["points"]] == [(r["row_id"], r["position"]) for r in s["rows"]]
    assert got["score"] == pytest.approx(score, rel=1e-12, abs=1e-12)
    mean_axis, mean_signal = np_posterior_mean(targets, axis, signal, cfg)
    got = posterior(s, ref, cfg)
    assert got["score"] == 0.0
    np.testing.assert_allclose([p["axis"] for p in got["points"]], mean_axis, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose([p["signal"] for p in got["points"]], mean_signal, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("knots, penalty, scale, exact", [
    (40, 500.0, 0.01, False), (40, 1e5, 1e-100, True), (40, 3.0, 1e-100, True), (4100, 0.01, 1.0, False)])
def test_posterior_mean_matches_where_mass_sits_far_from_states(knots, penalty, scale, exact):
    # Targets that hit a knot's signal exactly under a tiny scale leave every other knot some e-1000 behind,
    # below what a sum of scaled exponentials can hold; the widest references run without the shared
    # transition table.
    s, ref, targets, _ = random_case(7, knots, 4, 2)
    if exact:
        targets = [ref["signal"][3], ref["signal"][5], None, None]
        for r, y in zip(s["rows"], targets):
            r["target"] = y
    cfg = dict(PATH_DEFAULTS, transition_penalty=penalty, emission_scale=scale)
    mean_axis, mean_signal = np_posterior_mean(targets, np.array(ref["axis"]), np.array(ref["signal"]), cfg)
    got = posterior(s, ref, cfg)
    np.testing.assert_allclose([p["axis"] for p in got["points"]], mean_axis, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose([p["signal"] for p in got["points"]], mean_signal, rtol=1e-12, atol=1e-12)


def path_cost(s, ref, cfg, knots):
    """The cost of a given knot path, term by term."""
    axis, signal = np.array(ref["axis"]), np.array(ref["signal"])
    e = np_emission([r.get("target") for r in s["rows"]], signal, cfg)
    total = e[0][knots[0]] + np_start(axis, cfg)[knots[0]]
    for t in range(1, len(knots)):
        d = axis[knots[t]] - axis[knots[t - 1]]
        total += cfg["transition_penalty"] * d * d + e[t][knots[t]]
        if t >= 2:
            total += cfg["smoothness_penalty"] * (d - (axis[knots[t - 1]] - axis[knots[t - 2]])) ** 2
    return total


def test_viterbi_rules():
    ref = {"axis": [0.0, 1.0, 2.0, 3.0, 4.0], "signal": [0.0, 2.0, 5.0, 3.0, 1.0]}
    s = series([row("a", 0, 4.8), row("b", 1, 1.9), row("c", 2, 0.1), row("d", 3, 3.2), row("e", 4), row("f", 5)])
    free = dict(PATH_DEFAULTS, transition_penalty=0.0)
    got = viterbi(s, ref, free)
    # each known row on its nearest signal, the suffix on knot 0 (every candidate ties)
    assert [p["axis"] for p in got["points"]] == [2.0, 1.0, 0.0, 3.0, 0.0, 0.0]
    # a transition penalty keeps the suffix on the last known row's knot
    held = viterbi(s, ref, dict(PATH_DEFAULTS, transition_penalty=0.5))
    assert [p["axis"] for p in held["points"]][3:] == [held["points"][3]["axis"]] * 3
    # the score is the sum of its path's costs
    for cfg in (free, dict(PATH_DEFAULTS, transition_penalty=0.3, smoothness_penalty=0.7, start_axis=4.0,
                           start_penalty=0.2)):
        out = viterbi(s, ref, cfg)
        knots = [ref["axis"].index(p["axis"]) for p in out["points"]]
        assert out["score"] == pytest.approx(path_cost(s, ref, cfg, knots), rel=1e-12)
    # a large start penalty starts at the knot nearest start_axis
    pulled = viterbi(s, ref, dict(PATH_DEFAULTS, start_axis=3.9, start_penalty=1e6))
    assert pulled["points"][0]["axis"] == 4.0
    # start_axis without a penalty, and a penalty without start_axis, change nothing
    base = viterbi(s, ref)
    assert viterbi(s, ref, dict(PATH_DEFAULTS, start_axis=3.9)) == base
    assert viterbi(s, ref, dict(PATH_DEFAULTS, start_penalty=5.0)) == base
    # smoothness enters only from the third row on
    two = series([row("a", 0, 4.8), row("b", 1)])
    assert viterbi(two, ref, dict(PATH_DEFAULTS, smoothness_penalty=100.0)) == viterbi(two, ref)


def test_posterior_mean_rules():
    ref = {"axis": [0.0, 1.0, 2.0, 3.0, 4.0], "signal": [0.0, 2.0, 5.0, 3.0, 1.0]}
    s = series([row("a", 0, 4.8), row("b", 1, 1.9), row("c", 2), row("d", 3)])
    base = posterior(s, ref)
    assert posterior(s, ref, dict(PATH_DEFAULTS, smoothness_penalty=3.0)) == base
    for p in base["points"]:
        assert 0.0 <= p["axis"] <= 4.0
    # a sharp emission concentrates the first row on the knot that explains its target
    sharp = posterior(series([row("a", 0, 5.0), row("b", 1)]), ref, dict(PATH_DEFAULTS, emission_scale=1e-4))
    assert sharp["points"][0]["axis"] == pytest.approx(2.0, abs=1e-9)
    assert sharp["points"][0]["signal"] == pytest.approx(5.0, abs=1e-8)


def test_overflowing_emissions_fail_the_posterior_mean_and_give_an_infinite_viterbi_score():
    ref = {"axis": [0.0, 1.0], "signal": [0.0, 1.0]}
    s = series([row("a", 0, 1e300), row("b", 1)])
    cfg = dict(PATH_DEFAULTS, emission_scale=1e-300)
    with invalid("reference path posterior mean must be finite"):
        posterior(s, ref, cfg)
    out = n.sequence_reference_path_viterbi_value(json.dumps(s), json.dumps(ref), json.dumps(cfg))
    assert json.loads(out)["score"] is None and out.endswith('"score":null}')


@pytest.mark.parametrize("change, message", [
    ({"emission_scale": 0.0}, "emission_scale must be finite and positive"),
    ({"student_t_df": -1.0}, "student_t_df must be finite and positive"),
    ({"transition_penalty": -1.0}, "transition_penalty must be finite and non-negative"),
    ({"smoothness_penalty": -0.5}, "smoothness_penalty must be finite and non-negative"),
    ({"start_penalty": -2.0}, "start_penalty must be finite and non-negative"),
])
def test_path_configuration_checks(change, message):
    for run in (viterbi, posterior):
        with invalid(message):
            run(two_rows(), REFERENCE, dict(PATH_DEFAULTS, **change))


def test_overflowing_filters_fail_instead_of_reading_the_reference_at_nan():
    rates = series([row("a", 0.0, 1.0, auxiliary_rate=1e308), row("b", 1.0, auxiliary_rate=-1e308), row("c", 2.0)])
    cfg = dict(STATE_DEFAULTS, rate_observation_variance=1e-300, initial_rate_variance=1e300)
    for method in ("ekf", "rts", "ukf", "continuation"):
        with invalid("sequence state-space estimate must be finite"):
            state_space(rates, REFERENCE, cfg, method)
    # the forward pass survives an overflowed covariance (written as null); the smoother cannot invert it
    far = series([row("a", 0.0, 1.0), row("b", 1e200)])
    out = n.sequence_state_space_value(json.dumps(far), json.dumps(REFERENCE))
    assert json.loads(out)["points"][1]["covariance"][0][0] is None
    with invalid("RTS predicted covariance must be finite"):
        state_space(far, REFERENCE, method="rts")
