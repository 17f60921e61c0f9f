"""Ctrl-C during long native work: the loops over rounds, iterations and epochs look for a pending signal
between steps, so SIGINT stops them with KeyboardInterrupt (or whatever the installed handler raises) and the
object is left exactly as it was. Each case runs in its own interpreter with a time limit: a loop that ignores
the signal fails its case instead of stalling the suite."""
import textwrap

import pytest

from isolated_run import assert_prints_ok

PRELUDE = """
import os, signal, subprocess, threading
import numpy as np
import zandrel._native as z
import zandrel._frame_fixture as fx
X = [[float(i % 17), float(i % 5)] for i in range(400)]
Y = [float(i % 7) for i in range(400)]
LABELS = [float(i % 2) for i in range(400)]

def ring_panel(steps, horizon):
    # 40 nodes on a ring, a long sine panel: many training windows.
    return z.GraphTemporalFrame.from_numpy([str(i) for i in range(40)], list(range(steps)),
                                           np.sin(np.arange(steps * 40.0)).reshape(steps, 40), list(range(41)),
                                           [(i + 1) % 40 for i in range(40)], [1.0] * 40, horizon, "D")

def interrupt_soon():
    # From another process, as a terminal would: work that keeps the interpreter lock starves threads here.
    subprocess.Popen(["sh", "-c", "sleep 0.3; kill -INT %d" % os.getpid()])

def expect_interrupt(call, kind=KeyboardInterrupt):
    interrupt_soon()
    try:
        call()
    except kind:
        return
    raise SystemExit("not interrupted")
"""

CASES = {
    "dcrnn teacher-forcing schedule": """
        frame = z.GraphTemporalFrame.from_numpy(["a", "b"], list(range(40)), np.ones((40, 2)) * np.arange(40)[:, None],
                                                [0, 1, 2], [1, 0], [1.0, 1.0], 2, "D")
        m = z.DCRNNForecaster(epochs=10**15)
        expect_interrupt(lambda: m.fit(frame))
        assert m.to_json() == z.DCRNNForecaster(epochs=10**15).to_json()
        """,
    "dcrnn read-outs": """
        frame = ring_panel(20_000, 64)
        m = z.DCRNNForecaster(epochs=3)
        expect_interrupt(lambda: m.fit(frame))
        """,
    "graph wavenet read-out windows": """
        frame = ring_panel(20_000, 4)
        m = z.GraphWaveNetForecaster(dilation_depth=200)
        expect_interrupt(lambda: m.fit(frame))
        assert m.to_json() == z.GraphWaveNetForecaster(dilation_depth=200).to_json()
        """,
    "theta series fits while the caller waits for another thread's": """
        import datetime
        base, hour = datetime.datetime(2000, 1, 1), datetime.timedelta(hours=1)
        # The caller fits the short series at once and then only waits: the long one (quadratic in its length,
        # about ten minutes) runs on a worker, which hears of the signal only through the caller.
        rows = [("a", (base + h * hour).isoformat(), float(h % 7)) for h in range(1000)]
        rows += [("b", (base + h * hour).isoformat(), float(h % 11) + h / 1000) for h in range(1_000_000)]
        frame = z.ForecastFrame(rows, "H")
        m = z.ThetaForecaster()
        expect_interrupt(lambda: m.fit(frame))
        assert m.metadata_json() == z.ThetaForecaster().metadata_json()
        """,
    "propagation-delay forecast steps": """
        frame = z.GraphTemporalFrame.from_numpy(["a", "b"], list(range(8)), np.ones((8, 2)), [0, 1, 2], [1, 0],
                                                [1.0, 1.0], 1, "D")
        m = z.PropagationDelayGraphForecaster()
        m.fit(frame)  # a constant panel: forecasts stay finite however far they go
        before = m.to_json()
        expect_interrupt(lambda: m.predict(2_000_000))
        assert m.to_json() == before
        """,
    "market joint head epochs": """
        steps = 60
        frame = z.MarketPanelFrame(["a", "b"], list(range(steps)), ["rate", "volume"],
                                   [[1.0 + 0.1 * (t % 3), 2.0 + 0.1 * (t % 5)] for t in range(steps)],
                                   [[1.0, 2.0]] * steps, ["x", "y"], ["y", "x"], [[0.0] * 4] * 2, [[]] * steps)
        m = z.MarketStructureForecaster(neural_epochs=0, head_epochs=10**15)
        expect_interrupt(lambda: m.fit(frame))
        assert m.to_json() == z.MarketStructureForecaster(neural_epochs=0, head_epochs=10**15).to_json()
        """,
    "market explorer forecast steps": """
        steps = 60
        frame = z.MarketPanelFrame(["a", "b"], list(range(steps)), ["rate", "volume"],
                                   [[1.0 + 0.1 * (t % 3), 2.0 + 0.1 * (t % 5)] for t in range(steps)],
                                   [[1.0, 2.0]] * steps, ["x", "y"], ["y", "x"], [[0.0] * 4] * 2, [[]] * steps)
        m = z.MarketStructureForecaster(neural_epochs=0)
        m.fit(frame)
        before = m.to_json()
        expect_interrupt(lambda: m.explorer_json(10**7))
        assert m.to_json() == before
        """,
    "graph transformer epochs": """
        frame = ring_panel(400, 2)
        m = z.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=4, hidden_size=4, attention_heads=2,
                                              epochs=10**9, backend="cpu")
        expect_interrupt(lambda: m.fit(frame))
        assert m.to_json() == z.PaperGraphTransformerForecaster(
            "gated_graph_temporal", lookback=4, hidden_size=4, attention_heads=2, epochs=10**9,
            backend="cpu").to_json()
        """,
    "graph transformer forecast blocks": """
        frame = z.GraphTemporalFrame.from_numpy(["a", "b"], list(range(30)), np.sin(np.arange(60.0)).reshape(30, 2),
                                                [0, 1, 2], [1, 0], [1.0, 1.0], 1, "D")
        m = z.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=4, hidden_size=4, attention_heads=2,
                                              epochs=1, backend="cpu")
        m.fit(frame)
        expect_interrupt(lambda: m.predict(10**6))
        assert len(m.predict(2)) == 2
        """,
    "semivariogram pairs": """
        rng = np.random.default_rng(0)
        expect_interrupt(lambda: z.geostats_empirical_semivariogram_value(rng.normal(size=(200_000, 2)),
                                                                          rng.normal(size=200_000), 15))
        """,
    "nearest-neighbour GP duplicate scan": """
        rng = np.random.default_rng(0)
        m = z.NearestNeighborGPRegressor(duplicate_tolerance=1e-12)
        m.fit(np.array([[0.0, 0.0], [1.0, 0.0]]), np.array([1.0, 2.0]))
        expect_interrupt(lambda: m.fit(rng.uniform(size=(300_000, 2)), np.zeros(300_000)))
        assert m.predict(np.array([[0.0, 0.0]]))[2] == [[0, 1]]
        """,
    "regressor rounds": """
        m = z.ZandrelRegressor(n_estimators=10**6, min_samples_leaf=1)
        expect_interrupt(lambda: m.fit(X, Y))
        assert not m.is_fitted
        try:
            m.predict(X)  # no borrow left behind: the plain "not fitted" answer
        except RuntimeError as e:
            assert e.args == ("ZandrelRegressor is not fitted",)
        """,
    "classifier rounds": """
        m = z.ZandrelClassifier(n_estimators=10**6, min_samples_leaf=1)
        expect_interrupt(lambda: m.fit(X, LABELS))
        """,
    "ranker rounds": """
        m = z.ZandrelRanker(n_estimators=10**6, min_samples_leaf=1)
        expect_interrupt(lambda: m.fit(X, Y, [40] * 10))
        """,
    "quantile rounds": """
        m = z.QuantileRegressorSet([0.2, 0.5, 0.8], n_estimators=10**6, min_samples_leaf=1)
        expect_interrupt(lambda: m.fit(np.array(X), np.array(Y)))
        """,
    "embedding table rounds": """
        f = z.NeuralEmbeddingFeatures(400, random_state=1)
        ids = np.arange(20_000, dtype=np.uint64)
        expect_interrupt(lambda: f.fit(ids, (ids % 7).astype(np.float64)))
        assert not f.is_fitted
        """,
    "graph smoothing iterations": """
        expect_interrupt(lambda: z.accelerator_graph_smooth_value([0, 1, 2], [1, 0], [1.0, 1.0], [1.0, 2.0], 0.5,
                                                                  10**15))
        """,
    "buffered split distances": """
        n = 300_000  # one vertical line: every training row is a candidate of every test row
        coords = z.CoordinateMatrix(np.zeros(n), np.arange(n, dtype=float))
        expect_interrupt(lambda: z.geo_buffered_spatial_cv(coords, 2, 0.5, "sha256:", "c", "v", {}))
        """,
    "tanh-MLP epochs on the cpu": """
        expect_interrupt(lambda: z.accelerator_train_tanh_mlp_value([[1.0, 2.0]], [1.0], 2, 10**15, 0.1, [0.1] * 9,
                                                                    backend="cpu"))
        """,
    "deep event-outcome epochs": """
        import json
        rows = json.dumps([[float(i % 17), float(i % 5)] for i in range(300000)])
        labels = [float(i % 2) for i in range(300000)]
        expect_interrupt(lambda: z.deep_event_outcome_fit_value(rows, labels, "cpu"))
        """,
    "tanh-MLP epochs on the metal device": """
        expect_interrupt(lambda: z.accelerator_train_tanh_mlp_value([[1.0, 2.0]] * 64, [1.0] * 64, 8, 2**32 - 1,
                                                                    0.1, [0.1] * 33, backend="metal"))
        """,
    "a dispatch report that keeps the interpreter lock": """
        expect_interrupt(lambda: z.accelerator_dispatch_report_value("cpu", 2**62))
        """,
    "checks on the calling thread": """
        expect_interrupt(lambda: fx.spin_checking_interrupts(60.0))
        """,
    "checks on every worker": """
        expect_interrupt(lambda: fx.spin_checking_interrupts(60.0, on_workers=True))
        assert fx.spin_checking_interrupts(0.05, on_workers=True) is None  # later work runs normally
        """,
    "spatial likelihood search": """
        n = 1200  # scattered neighbours fill the dense eliminations in: seconds of work per fit
        rows = [i for i in range(n) for k in range(1, 7)]
        cols = [(i + (k * k * 37 + i * 13) % (n - 1) + 1) % n for i in range(n) for k in range(1, 7)]
        w = z.SpatialWeights(n, n, rows, cols, [1.0] * len(rows))
        m = z.SpatialLagRegressor()
        expect_interrupt(lambda: m.fit([[float(i % 17)] for i in range(n)], [float(i % 7) for i in range(n)], w))
        try:
            m.coefficients()
        except RuntimeError as e:
            assert e.args == ("SpatialLagRegressor is not fitted",)
        """,
    "the installed handler decides": """
        class Stop(Exception):
            pass
        def handler(signum, frame):
            raise Stop("stopped by the handler")
        signal.signal(signal.SIGINT, handler)
        m = z.ZandrelRegressor(n_estimators=10**6, min_samples_leaf=1)
        expect_interrupt(lambda: m.fit(X, Y), kind=Stop)
        signal.signal(signal.SIGINT, lambda s, f: None)  # a handler that raises nothing: the work goes on
        threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT)).start()
        assert fx.spin_checking_interrupts(0.5) is None
        """,
    "window forecaster epochs on the cpu": """
        rows = [("s", "2024-01-%02d" % (d + 1), float(d % 3)) for d in range(20)]
        m = z.NBeatsForecaster(input_size=2, epochs=10**15, backend="cpu")
        expect_interrupt(lambda: m.fit(z.ForecastFrame(rows, "D")))
        try:
            m.predict(1)
        except ValueError as e:
            assert e.args == ("invalid input: NBeatsForecaster must be fit before predict",)
        """,
    "window forecaster epochs on the metal device": """
        rows = [("s", "2024-01-%02d" % (d + 1), float(d % 3)) for d in range(20)]
        m = z.NHiTSForecaster(input_size=4, epochs=2**32 - 1)
        expect_interrupt(lambda: m.fit(z.ForecastFrame(rows, "D")))
        """,
    "neural panel epochs": """
        rows = [("s", "2024-01-%02d" % (d + 1), float(d % 3)) for d in range(20)]
        m = z.NeuralPanelForecaster(n_lags=2, epochs=10**15, backend="cpu")
        before = m.to_json()
        expect_interrupt(lambda: m.fit(z.ForecastFrame(rows, "D")))
        assert m.to_json() == before
        """,
    "node2vec epochs": """
        m = z.Node2VecEncoder(dim=4, walk_length=4, walks_per_node=1, epochs=2)
        rows = m.fit(3, [(0, 1), (1, 2), (2, 0)])
        m2 = z.Node2VecEncoder(dim=4, walk_length=4, walks_per_node=1, epochs=10**8)
        expect_interrupt(lambda: m2.fit(3, [(0, 1), (1, 2), (2, 0)]))
        assert not m2.is_fitted and m2.loss_curve() == []
        """,
    "standalone regressor encoder epochs": """
        # Epochs over a six-node graph are quick; over a large one they take long enough to be interrupted.
        feats = [[float(i % 3), 1.0] for i in range(6)]
        edges = [(i, (i + 1) % 6) for i in range(6)]
        m = z.StandaloneGraphSageRegressor(2, epochs=2000, backend="cpu")
        m.fit(feats, edges, [0, 1, 2, 3], [1.0, 2.0, 3.0, 4.0])
        before = m.predict(feats, [0, 5])
        n = 50_000
        expect_interrupt(lambda: m.fit([[float(i % 3), 1.0] for i in range(n)], [(i, (i + 1) % n) for i in range(n)],
                                       [0, 1], [5.0, 6.0]))
        assert m.predict(feats, [0, 5]) == before
        """,
    "standalone regressor boosting rounds": """
        r = z.StandaloneNeuralEmbeddingRegressor(2, n_estimators=2000, min_samples_leaf=1)
        r.fit([1, 2, 3, 4], [1.0, 2.0, 3.0, 4.0])
        before = r.predict([1, 9])
        n = 300_000
        expect_interrupt(lambda: r.fit(list(range(n)), [float(i % 13) for i in range(n)]))
        assert r.predict([1, 9]) == before
        """,
    "kriging prediction blocks": """
        # Each target solves its own system of 1,500 neighbours: minutes of work, a few rows a second.
        rng = np.random.default_rng(0)
        obs = [tuple(r) for r in rng.uniform(0.0, 100.0, size=(1500, 3)).tolist()]
        targets = [tuple(r) for r in rng.uniform(0.0, 100.0, size=(5000, 2)).tolist()]
        few = dict(range=30.0)
        before = z.utility_ordinary_kriging_predict(obs[:60], targets[:200], **few)
        expect_interrupt(lambda: z.utility_ordinary_kriging_predict_detailed(obs, targets, max_neighbors=1500,
                                                                             **few))
        assert z.utility_ordinary_kriging_predict(obs[:60], targets[:200], **few) == before
        """,
    "kriging leave-one-out": """
        rng = np.random.default_rng(0)
        obs = [tuple(r) for r in rng.uniform(0.0, 100.0, size=(1500, 3)).tolist()]
        expect_interrupt(lambda: z.utility_ordinary_kriging_leave_one_out(obs, range=30.0))
        """,
    "node2vec negatives of one pair": """
        m = z.Node2VecEncoder(dim=4, walk_length=2, walks_per_node=1, epochs=1, negative_samples=2**62)
        expect_interrupt(lambda: m.fit(2, [(0, 1)]))
        assert m.node_count == 0
        """,
    "sequence reference path decoders": """
        import json
        rows = [{"row_id": str(t), "position": float(t), "target": 1.0} for t in range(1500)] + [
            {"row_id": "last", "position": 1500.0}]
        series = json.dumps({"series_id": "s", "rows": rows})
        reference = json.dumps({"axis": list(range(3000)), "signal": [float(k % 7) for k in range(3000)]})
        expect_interrupt(lambda: z.sequence_reference_path_viterbi_value(series, reference))
        expect_interrupt(lambda: z.sequence_reference_path_posterior_mean_value(series, reference))
        """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_stops_long_native_work(case):
    assert_prints_ok(PRELUDE + textwrap.dedent(CASES[case]) + "\nprint('ok')\n", timeout=90)



# Calls sized by one hostile count or horizon: SIGINT one second in must end them with KeyboardInterrupt
# within two seconds, whichever loop (initialisation, steps, result building) the signal finds them in.
FRAME_28_DAYS = 'z.ForecastFrame([("a", f"2024-01-{d:02d}", float(d * 7 % 5) + d / 10) for d in range(1, 29)], "D")'
LANES_12_DAYS = ('z.ForecastFrame([(f"o{i}:d{i}", f"2024-01-{d:02d}", float(d % 5 + i)) for i in range(4) '
                 'for d in range(1, 13)], "D")')
HETERO_FIT = ('.fit(5, [(0, 1, 0), (0, 2, 1), (2, 0, 1), (3, 4, 0), (4, 3, 1), (1, 4, 1)], '
              '[[1, .5, -.25], [0, 1, .5], [.75, -.5, 1], [.2, .1, 0], [.3, .3, .3]])')
HINSAGE = 'z.HinSageEncoder(3, 2, [(0, 0, 1), (1, 1, 0)], hidden_dims=[5, 3], epochs=4, negative_samples={}, '\
          'backend="cpu")'
HINSAGE_FIT = ('.fit([0, 0, 0, 1, 1, 1], [(0, 5, 0), (0, 3, 0), (1, 4, 0), (2, 5, 0), (3, 0, 1), (4, 1, 1)], '
               '[[1, 0, .5], [.5, 1, 0], [0, .5, 1], [1, 1, 0], [0, 1, 1], [1, 0, 1]])')
# 4,000 rounds of about 124 KB, each from one shard (the round of a small fit, renamed).
SHARD_ROUNDS = ('import json, tempfile, numpy as np; d = tempfile.mkdtemp(); '
                'r = z.PaperGraphTransformerForecaster("gated_graph_temporal", lookback=4, hidden_size=4, '
                'attention_heads=2, epochs=1, backend="cpu").fit_shard_round(z.GraphTemporalFrame.from_numpy('
                '["a", "b"], list(range(30)), np.sin(np.arange(60.0)).reshape(30, 2), [0, 1, 2], [1, 0], '
                '[1.0, 1.0], 1, "D"), d + "/s.json", d + "/c.ckpt", json.dumps(dict(backbone_id="b", '
                'equipment_category="e", target_unit="u", node_registry_fingerprint="s", graph_cutoff="c", '
                'shard_policy_fingerprint="p", epoch=1)), 1.0); '
                'rounds = [r.replace(\'"shard_id":"s"\', \'"shard_id":"s%d"\' % i) for i in range(4000)]')
PROMPT_CASES = {
    "hetero encoder negatives": 'z.HeteroGraphSageEncoder(3, 2, hidden_dims=[5, 3], epochs=4, '
                                'negative_samples=2**27, backend="cpu")' + HETERO_FIT,
    "hinsage encoder negatives": HINSAGE.format("2**27") + HINSAGE_FIT,
    "node2vec tables of a huge dimension": 'z.StandaloneNode2VecLinkPredictor(dim=10**7, walks_per_node=4, '
                                           'epochs=2, backend="cpu").fit(5, [(0, 1), (1, 2), (2, 3), (3, 4)])',
    "rank calibration table and its text": "z.rank_probability_calibration_value([1], [0], 8000, 10)",
    "graph transformer shard rounds": SHARD_ROUNDS + "; z.PaperGraphTransformerForecaster"
                                                     ".reduce_shard_rounds(rounds, 0)",
    "theta forecast steps": f"m = z.ThetaForecaster(); m.fit({FRAME_28_DAYS}); m.predict(10**7)",
    "arima forecast steps": f"m = z.ArimaForecaster(); m.fit({FRAME_28_DAYS}); m.predict(10**7)",
    "kalman forecast steps": f"m = z.KalmanForecaster(); m.fit({FRAME_28_DAYS}); m.predict(10**7)",
    "kalman filter utility and its document": 'z.utility_kalman_filter([5.57, 6.1, 5.9, 7.2, 6.8, 7.5, 8.1, 7.7, '
                                              '8.4, 9.0, 8.8, 9.6, 10.1, 9.9], 0.2, 0.01, 0.7, horizon=10**7, '
                                              'interval_z=0.0)',
    "local-level kalman filter utility and its document": 'z.utility_local_level_kalman_filter([5.57, 6.1, 5.9, '
                                                          '7.2], horizon=10**7)',
    "n-beats forecast steps": f"m = z.NBeatsForecaster(epochs=2); m.fit({FRAME_28_DAYS}); m.predict(10**7)",
    "n-beats network of a very wide window": "z.NBeatsForecaster(input_size=3 * 10**7)",
    # The trend's system grows with the square of the changepoints and its elimination with the cube.
    "neural panel trend of many changepoints":
        f"z.NeuralPanelForecaster(n_changepoints=4000, epochs=3).fit({LANES_12_DAYS})",
    "lane neural panel trend of many changepoints":
        f"z.LaneNeuralPanelForecaster(n_changepoints=4000, epochs=3).fit({LANES_12_DAYS})",
    "lane neural panel coefficients of many lane covariates":
        f'z.LaneNeuralPanelForecaster(embedding_dim=6000, epochs=3, backend="cpu").fit({LANES_12_DAYS})',
    "series forecast and its result list": 'z.utility_series_forecast("naive", [1, 5, 2.0], 10**7)',
}


@pytest.mark.parametrize("case", sorted(PROMPT_CASES))
def test_sigint_stops_hostile_sizes_within_two_seconds(case):
    import os
    import signal
    import subprocess
    import sys
    import time
    from isolated_run import PYTHONPATH
    code = "import zandrel._native as z\nimport sys\nprint('ready', flush=True)\n" + PROMPT_CASES[case] + "\n"
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    assert child.stdout.readline() == "ready\n"
    time.sleep(1.0)
    assert child.poll() is None, "finished before the signal: " + child.stderr.read()
    child.send_signal(signal.SIGINT)
    sent = time.monotonic()
    try:
        _, err = child.communicate(timeout=30)
    finally:
        child.kill()
    assert time.monotonic() - sent < 2.0
    assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt", err


def test_a_relation_aware_encoder_refuses_a_negative_count_no_machine_could_hold():
    encoders = [('z.HeteroGraphSageEncoder(3, 2, hidden_dims=[5, 3], epochs=4, negative_samples=2**31, '
                 'backend="cpu")', HETERO_FIT), (HINSAGE.format("2**31"), HINSAGE_FIT)]
    for encoder, fit in encoders:
        code = ("import zandrel._native as z\nm = " + encoder + "\nbefore = m.to_artifact_json()\ntry:\n    m" +
                fit + "\nexcept MemoryError as e:\n    assert 'more than the memory of this machine' in str(e), e\n"
                "    assert m.to_artifact_json() == before and not m.is_fitted\nelse:\n    raise SystemExit('fitted')\n"
                "print('ok')\n")
        assert_prints_ok(code, timeout=30)


# Calls that wait for other threads' pooled work or run loops whose single step is long: SIGINT `delay`
# seconds after the call starts must end it with KeyboardInterrupt within one second. Each case is
# (set-up, the call, delay); the child prints "go" just before the call and "stopped" once it has caught the
# KeyboardInterrupt, so interpreter teardown is not counted.
PROMPT_PRELUDE = """
import datetime, threading, time
import numpy as np
import zandrel._native as z

def frame(lengths):
    base, hour = datetime.datetime(2000, 1, 1), datetime.timedelta(hours=1)
    return z.ForecastFrame([(name, (base + d * hour).isoformat(), float(10 + d % 5 + (d * 7) % 3))
                            for name, length in lengths for d in range(length)], "H")

def uniform(rows, cols, seed=0):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, size=(rows, cols))
"""
SHORT_AND_LONG_SERIES = 'frame([("a", 1000), ("b", 150_000)])'
UNIFORM_ROWS = "rng = np.random.default_rng(0)\nX = rng.uniform(-1, 1, ({rows}, {cols}))"
LINEAR_TARGET = "y = X[:, 0] - 2 * X[:, 1] + 0.01 * rng.standard_normal(len(X))"
FUZZY = 'n_estimators=3, backend="cpu", fuzzy=True, fuzzy_bandwidth=0.5, fuzzy_kernel="triangular"'
# Other threads build rows of results with the lock held, over and over; on one core the main thread gets the lock
# only when they let it go.
ROWS_ON_ONE_CORE = """import os
os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])
{setup}
def rows():
    while True:
        {rows}
for _ in range({threads}):
    threading.Thread(target=rows, daemon=True).start()
X = uniform(2000, 3)
y = X[:, 0] - 2 * X[:, 1]"""
ONE_CORE_FIT = "z.ZandrelRegressor(n_estimators=50_000, n_threads=1).fit(X, y)"
WAIT_AND_LOOP_CASES = {
    # Waits for pooled work.
    "a nested backtest of one fold": (
        f"f = {SHORT_AND_LONG_SERIES}\n"
        "b = z.RollingOriginBacktester(z.RollingOriginSplitter(1, n_splits=1, min_train_size=10))",
        "b.run_theta(z.ThetaForecaster(), f)", 1.5),
    # The caller's short series takes a while here, so another thread has surely taken the long one.
    "a nested backtest of three folds": (
        'f = frame([("a", 20_000), ("b", 150_000)])\n'
        "b = z.RollingOriginBacktester(z.RollingOriginSplitter(1, n_splits=3, min_train_size=10))",
        "b.run_theta(z.ThetaForecaster(), f)", 1.5),
    "a fit beside another thread's fit": (
        'other = frame([("only", 150_000)])\n'
        f"f = {SHORT_AND_LONG_SERIES}\n"
        "threading.Thread(target=lambda: z.ThetaForecaster().fit(other), daemon=True).start()\n"
        "time.sleep(1.0)",
        "z.ThetaForecaster().fit(f)", 1.5),
    "a fit on one core beside two threads building kriging rows": (
        ROWS_ON_ONE_CORE.format(
            setup="obs = [tuple(r) for r in uniform(300, 3).tolist()]\n"
                  "targets = [tuple(r) for r in uniform(100_000, 2, seed=1).tolist()]",
            rows="z.utility_ordinary_kriging_predict(obs, targets, 3.0, 0.1)", threads=2),
        ONE_CORE_FIT, 1.5),
    "a fit on one core beside three threads turning a forecast into rows": (
        ROWS_ON_ONE_CORE.format(
            setup='m = z.NaiveForecaster()\nm.fit(frame([("a", 50)]))\nresult = m.predict(700_000)',
            rows="result.predictions()", threads=3),
        ONE_CORE_FIT, 1.5),

    # Trees and boosting.
    "a fuzzy regressor's split search": (
        f"{UNIFORM_ROWS.format(rows=20_000, cols=3)}\ny = X[:, 0] - 2 * X[:, 1] + X[:, 2] ** 2\n"
        f"m = z.ZandrelRegressor({FUZZY})",
        "m.fit(X, y)", 1.0),
    "a fuzzy classifier's split search": (
        f"{UNIFORM_ROWS.format(rows=12_000, cols=3)}\ny = (X[:, 0] > 0).astype(float)\n"
        f"m = z.ZandrelClassifier({FUZZY})",
        "m.fit(X, y)", 1.0),
    "a fuzzy regressor's two hundred axis searches a node": (
        f"{UNIFORM_ROWS.format(rows=2_000, cols=3)}\ny = X[:, 0] - 2 * X[:, 1] + X[:, 2] ** 2\n"
        f"m = z.ZandrelRegressor({FUZZY}, splitters=['axis'] * 200)",
        "m.fit(X, y)", 1.0),
    "one tree grown forty levels deep": (
        f"{UNIFORM_ROWS.format(rows=600_000, cols=20)}\n{LINEAR_TARGET}\n"
        "m = z.ZandrelRegressor(n_estimators=1, min_samples_leaf=1, max_depth=40)",
        "m.fit(X, y)", 1.5),
    "the set-up of a fit on twelve million rows": (
        f"{UNIFORM_ROWS.format(rows=12_000_000, cols=4)}\n{LINEAR_TARGET}\n"
        "m = z.ZandrelRegressor(n_estimators=1)",
        "m.fit(X, y)", 1.5),
    "predictions of two thousand deep trees": (
        f"{UNIFORM_ROWS.format(rows=2_000, cols=10)}\n{LINEAR_TARGET}\n"
        "m = z.ZandrelRegressor(n_estimators=2000, max_depth=8, min_samples_leaf=1)\nm.fit(X, y)\n"
        "P = rng.uniform(-1, 1, (2_000_000, 10))",
        "m.predict(P)", 1.5),
    "a ranker's pairs in one group of thirty thousand rows": (
        f"{UNIFORM_ROWS.format(rows=30_000, cols=3)}\ny = rng.integers(0, 30, 30_000).astype(float)\n"
        "m = z.ZandrelRanker(n_estimators=5, min_samples_leaf=1)",
        "m.fit(X, y, [30_000])", 1.0),

    # Every row its own category: the distinct values are found, sorted and mapped, and millions of row
    # lists are built for the result.
    "a categorical encoding of 4,000,000 distinct texts": (
        "rows = [[f'id-{i}'] for i in range(4_000_000)]\ny = np.arange(4_000_000) % 7.0\n"
        "city = '{\"names\": [\"city\"], \"kinds\": [\"Categorical\"]}'",
        "z.categorical_fit_transform(rows, y, city)", 2.4),

    # Forecasting, geostatistics and neural models.
    "lag features over a long rolling window": (
        'f = frame([("a", 90_000)])',
        "z.ZandrelLagForecaster(rolling_std_windows=[45_000], calendar_features=False, n_estimators=1).fit(f)",
        0.5),
    "a piecewise fit of thousands of changepoints": (
        'f = frame([("a", 3000)])', "z.PiecewiseLinearSeasonalForecaster(changepoints=2500).fit(f)", 1.0),
    "min-trace covariances of thousands of nodes": (
        'h = [("total", None)] + [(f"l{i}", "total") for i in range(4999)]\n'
        "base = [[1.0]] * 5000\n"
        "res = uniform(5000, 3000)",
        'z.forecast_hierarchy_reconcile_value(h, base, "min_trace", residuals=res)', 0.5),
    "arima normal equations of a long series": (
        'f = frame([("a", 1_500_000)])', "z.ArimaForecaster(8, 0, 8).fit(f)", 0.2),


    # 36 million distances: computed in blocks of rows, then one list per lane built with the lock held.
    "a lane distance matrix of 6,000 lanes": (
        "lanes = uniform(6000, 4)",
        'z.geostats_directional_lane_distance_matrix_value(lanes, "minimum")', 0.5),
    # The mean series' read-outs (serial) and then one entity's whole series per parallel iteration.
    "a temporal entity fit of 40,000 steps": (
        "import json\n"
        "y = json.dumps(np.random.default_rng(0).normal(size=(40_000, 4)).cumsum(axis=0).tolist())",
        "z.deep_temporal_entity_fit_value(y, 720, 48)", 1.0),
    # Ten million bins kept sparse: millions of them hit, summed, sorted and written.
    "a semivariogram of ten million bins": (
        "coords = uniform(6000, 2)\nvalues = coords[:, 0] * 2.0",
        "z.geostats_empirical_semivariogram_value(coords, values, 10_000_000)", 2.0),
    # Every edge leaves one hub, so each negative draw searches a list of 50,000 neighbours.
    "a GraphSAGE fit around one hub": (
        "n = 50_000\nedges = [(0, b) for b in range(1, n)] * 4\n"
        "m = z.GraphSageEncoder(64, hidden_dims=[64], epochs=3)\nfeatures = uniform(n, 64)",
        "m.fit(n, edges, features)", 1.0),
    # One training window of the mixture-of-experts profile records millions of operations on its tape.
    "a graph transformer's long training window": (
        "t = np.arange(400)[:, None]\n"
        "ring = [(i + k) % 20 for i in range(20) for k in (1, 2)]\n"
        "f = z.GraphTemporalFrame.from_numpy([f'n{i}' for i in range(20)], list(range(400)),\n"
        "    np.sin(0.3 * t + np.arange(20)[None, :]), list(range(0, 41, 2)), ring, [1.0] * 40, 3, 'H')\n"
        "m = z.PaperGraphTransformerForecaster('heterogeneous_moe', lookback=48, epochs=1)",
        "m.fit(f)", 1.0),
    # Two million report rows of about twenty members: what is built by the signal must not take seconds to
    # free.
    "a neural panel decomposition of 40,000 steps": (
        'f = frame([(f"s{i}", 300) for i in range(50)])\n'
        "m = z.NeuralPanelForecaster(n_lags=8, epochs=1, daily_fourier_order=3)\nm.fit(f)",
        "m.components_json(40_000)", 4.0),
    # 300 lanes of 1,000 steps: what the fit has built by the signal (lane tables, training windows) must not
    # take a second to free.
    "a lane panel fit of 300 lanes": (
        'f = frame([(f"o{i}:d{i % 7}", 1000) for i in range(300)])\n'
        "m = z.LaneNeuralPanelForecaster(n_lags=14, epochs=40)",
        "m.fit(f)", 1.5),
    # Spatial, causal, probabilistic and compute kernels.
    # The rows' order by coordinates is one sort of them all.
    "spatial block folds of 20,000,000 coordinates": (
        "xy = uniform(2, 20_000_000)\ncoords = z.CoordinateMatrix(xy[0], xy[1])\n"
        'meta = ("sha256:abc", "EPSG:3857", "v1", {})',
        "z.geo_spatial_block_cv(coords, 5, *meta)", 1.0),
    # Points on a line (the spatial order is the input's) and four weeks of days repeated: most of the time
    # goes to the temporal order.
    "spatial-temporal blocks of 20,000,000 rows": (
        "n = 20_160_000\ncoords = z.CoordinateMatrix(np.arange(float(n)), np.zeros(n))\n"
        "time = z.TimeIndex([f'2024-02-{d:02d}' for d in range(1, 29)] * (n // 28))\n"
        'meta = ("sha256:abc", "EPSG:3857", "v1", {})',
        "z.geo_spatial_temporal_blocked_split(coords, time, 5, n // 2, n // 4, *meta)", 2.8),
    "an overlay's automatic bandwidths over every pair of points": (
        "points = {'features': [{'id': 'p%d' % i, 'velmorph': {'type': 'Point', 'coordinates': p},\n"
        "                        'properties': {'a': 1.0}} for i, p in enumerate(uniform(100_000, 2).tolist())]}\n"
        "square = [[-2, -2], [2, -2], [2, 2], [-2, 2], [-2, -2]]\n"
        "zones = {'features': [{'id': 'z', 'velmorph': {'type': 'Polygon', 'coordinates': [square]}}]}",
        "z.weighted_overlay(points, zones, {'a': 1.0}, origin=(0.0, 0.0), kernel='gaussian', distance_alpha=1.0)",
        2.0),
    "a symmetry check of millions of stored weights": (
        "n, offsets = 1_500_000, np.array([-4, -3, -2, -1, 1, 2, 3, 4])  # a ring: every entry has its mirror\n"
        "indices = ((np.arange(n)[:, None] + offsets) % n).astype(np.uint64).ravel()\n"
        "w = z.GeoSpatialWeights(n, np.arange(0, indices.size + 1, 8, dtype=np.uint64), indices,\n"
        "                        np.ones(indices.size))",
        "w.is_symmetric(0.0)", 1.0),
    "a spatial lag prediction's dense solve": (
        "def weights(n, neighbours):\n"
        "    return z.SpatialWeights(n, n, [i for i in range(n) for _ in neighbours(i)],\n"
        "                            [j for i in range(n) for j in neighbours(i)], [1.0] * (n * len(neighbours(0))))\n"
        "far = np.random.default_rng(1).integers(1, 3999, size=(4000, 3))  # scattered: the elimination fills in\n"
        "x = [[float(i % 5), float(i * 7 % 11)] for i in range(4000)]\n"
        "m = z.SpatialTwoStageLeastSquares()\n"
        "m.fit(x[:60], [3 * np.sin(i / 4) + x[i][0] + 0.1 * x[i][1] for i in range(60)],\n"
        "      weights(60, lambda i: [(i + 1) % 60, (i - 1) % 60]))\n"
        "w = weights(4000, lambda i: [int((i + f) % 4000) for f in far[i]])",
        "m.predict(x, w)", 1.0),
    "a representation report's ridge solves over wide features": (
        "features = [[float((r * 31 + j * 7) % 13) for j in range(2400)] for r in range(8)]",
        "z.geo_causal_representation_report_value(features, [float(r) for r in range(8)], ['a'] * 4 + ['b'] * 4,"
        " 'b')", 1.0),
    "spillover distances between every treated and control unit": (
        "lat, lon = uniform(2, 24_000) * [[60.0], [180.0]]\n"
        "rows = [('u%d' % i, '2024-01-01', 1.0, i % 2 == 0, {}, lat[i], lon[i], None) for i in range(24_000)]",
        "z.geo_causal_spillover_diagnostics(rows, [])", 1.0),
    "rolling-origin conformal cutoffs": (
        "actual, prediction = uniform(2, 200_000)\n"
        "cutoffs = list(range(100_000, 200_001, 50))  # each cutoff sorts its history again",
        "z.prob_rolling_origin_conformal_residual_quantiles_value(actual, prediction, cutoffs, 0.1)", 1.0),
    "nearest-neighbour conformal queries over every calibration point": (
        "actual, prediction, cx, cy = uniform(4, 1_000_000)\n"
        "qx, qy = uniform(2, 4000, seed=1)",
        "z.prob_nearest_conformal_residual_quantiles_value(actual, prediction, cx, cy, qx, qy, 1000, 0.1, 1, 1, 2, 2)",
        1.5),
    # Residuals formed and sorted with the lock held.
    "a split conformal radius of 80,000,000 residuals": (
        "actual, prediction = uniform(2, 80_000_000)",
        "z.prob_split_conformal_residual_quantile_value(actual, prediction, 0.1, 1, 1, 2, 2)", 1.0),
    "a weighted conformal radius of 40,000,000 residuals": (
        "actual, prediction = uniform(2, 40_000_000)\nweights = np.ones(40_000_000)",
        "z.prob_weighted_conformal_residual_quantile_value(actual, prediction, weights, 0.1, 1, 1, 2, 2)", 1.0),
    "a conditional flow head's ridge solves over a wide hidden state": (
        "hidden, residuals = uniform(12, 2400), np.linspace(-1.0, 1.0, 12)",
        "z.prob_conditional_flow_fit_value(hidden, residuals, [0.1, 0.5, 0.9], 4)", 1.0),
    "a conditional flow prediction's document": (
        "levels = np.linspace(0.0005, 0.9995, 2000).tolist()  # each row writes a quantile at every level\n"
        "artifact = z.prob_conditional_flow_fit_value(uniform(50, 2), uniform(1, 50)[0], levels, 100)\n"
        "hidden = uniform(20_000, 2)",
        "z.prob_conditional_flow_predict_value(artifact, hidden)", 1.0),
    "a diffusion scenario document": (
        "forecast, edges = np.ones((30, 1000)), [(i, (i + 1) % 1000, 0.5) for i in range(1000)]",
        "z.prob_diffusion_scenario_generate_value(forecast, edges, 1000, 2, 0.5)", 1.0),
    "a PIT histogram of many bins and its text": (
        "", "z.prob_pit_bins_value([0.5], [0.5], [[0.4]], 30_000_000)", 1.0),
    "tanh-MLP rows of one epoch on the cpu": (
        "inputs, targets = uniform(60_000, 100).tolist(), uniform(1, 60_000)[0].tolist()\n"
        "parameters = (uniform(1, 256 * 100 + 2 * 256 + 1)[0] * 0.01).tolist()",
        "z.accelerator_train_tanh_mlp_value(inputs, targets, 256, 2, 0.001, parameters, backend='cpu')", 1.0),
    "one block of a wide dense layer on the cpu": (
        "rng = np.random.default_rng(0)\n"
        "features = rng.random((256, 8192), dtype=np.float32)  # 256 rows are a single block\n"
        "weights, biases = rng.random(8192 * 8192, dtype=np.float32), np.zeros(8192, dtype=np.float32)",
        "z.accelerator_dense_layer_value(features, weights, biases, backend='cpu')", 1.0),
    "a dense layer waiting for the WebGPU device": (
        "rng = np.random.default_rng(0)\n"
        "features, weights = rng.random((2048, 2048), dtype=np.float32), rng.random(2048 * 2048, dtype=np.float32)",
        "z.accelerator_dense_layer_value(features, weights, np.zeros(2048, dtype=np.float32), backend='webgpu')",
        1.5),
}


@pytest.mark.parametrize("case", sorted(WAIT_AND_LOOP_CASES))
def test_sigint_reaches_waits_and_long_steps_within_one_second(case):
    import os
    import select
    import signal
    import subprocess
    import sys
    import time
    from isolated_run import PYTHONPATH
    setup, call, delay = WAIT_AND_LOOP_CASES[case]
    code = (PROMPT_PRELUDE + setup + "\nprint('go', flush=True)\ntry:\n    " + call +
            "\nexcept KeyboardInterrupt:\n    print('stopped', flush=True)\nelse:\n    print('finished')\n")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    try:
        assert child.stdout.readline() == "go\n", child.stderr.read()
        time.sleep(delay)
        assert child.poll() is None, "finished before the signal: " + child.stderr.read()
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        ready, _, _ = select.select([child.stdout], [], [], 30)
        late = time.monotonic() - sent
        line = child.stdout.readline() if ready else "(no answer within 30 s)\n"
        assert line == "stopped\n", child.stderr.read()
        assert late < 1.0, f"KeyboardInterrupt {late:.2f} s after the signal"
        child.communicate(timeout=60)
        assert child.returncode == 0
    finally:
        child.kill()


# A daemon thread's fit goes on while the main thread's call is interrupted or the program ends: the daemon
# thread must neither take the interpreter lock back during finalization (that ends it through native frames
# and aborts the process) nor be stopped by the main thread's Ctrl-C.
DAEMON_FIT = """
import threading, time
import numpy as np
import zandrel._native as z
rng = np.random.default_rng(0)
X = rng.uniform(-1.0, 1.0, size=(20_000, 3))
y = X[:, 0] - 2.0 * X[:, 1] + 0.1 * rng.normal(size=20_000)
background = z.ZandrelRegressor(n_estimators=20_000, n_threads=3)
threading.Thread(target=lambda: background.fit(X, y), daemon=True).start()
time.sleep(0.3)
print("go", flush=True)
"""


def run_beside_a_daemon_fit(main, signal_after=None):
    import os
    import signal
    import subprocess
    import sys
    import time
    from isolated_run import PYTHONPATH
    child = subprocess.Popen([sys.executable, "-c", DAEMON_FIT + main], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=PYTHONPATH))
    try:
        assert child.stdout.readline() == "go\n", child.stderr.read()
        if signal_after is not None:
            time.sleep(signal_after)
            child.send_signal(signal.SIGINT)
        child.wait(timeout=60)  # the little it prints fits in the pipes
        return child.returncode, child.stdout.read(), child.stderr.read()
    finally:
        child.kill()


def test_ctrl_c_beside_a_daemon_thread_fit_ends_the_program_with_keyboard_interrupt_every_time():
    import signal
    for run in range(10):
        status, _, err = run_beside_a_daemon_fit("z.ZandrelRegressor(n_estimators=20_000, n_threads=5).fit(X, y)",
                                                 signal_after=0.4)
        # Python ends an uncaught KeyboardInterrupt by the signal itself: status 130 in a shell.
        assert status == -signal.SIGINT, (run, status, err)
        assert err.rstrip().splitlines()[-1] == "KeyboardInterrupt", (run, err)
        assert "terminate called" not in err


def test_the_program_ends_normally_while_a_daemon_thread_fits():
    status, out, err = run_beside_a_daemon_fit("print('done')")
    assert (status, out, err) == (0, "done\n", "")


def test_the_daemon_thread_fit_is_not_stopped_by_the_main_thread_ctrl_c():
    # Ctrl-C goes to the main thread's call only: the daemon's fit of a few trees finishes and stays usable.
    main = """
done = threading.Event()
def fit_a_few():
    global few
    few = z.ZandrelRegressor(n_estimators=300, n_threads=3)
    few.fit(X, y)
    done.set()
threading.Thread(target=fit_a_few, daemon=True).start()
try:
    z.ZandrelRegressor(n_estimators=20_000, n_threads=5).fit(X, y)
except KeyboardInterrupt:
    pass
assert done.wait(120)
alone = z.ZandrelRegressor(n_estimators=300, n_threads=1)
alone.fit(X, y)
assert list(few.predict(X[:20])) == list(alone.predict(X[:20]))
print("ok")
"""
    status, out, err = run_beside_a_daemon_fit(main, signal_after=0.3)
    assert (status, out) == (0, "ok\n"), err


def test_a_nested_backtest_after_an_interrupted_one_equals_an_undisturbed_one():
    code = PROMPT_PRELUDE + """
import os, signal
small = frame([("a", 240), ("b", 240)])
tester = z.RollingOriginBacktester(z.RollingOriginSplitter(1, n_splits=3, min_train_size=10))
before = tester.run_theta(z.ThetaForecaster(), small).to_json()
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    tester.run_theta(z.ThetaForecaster(), """ + SHORT_AND_LONG_SERIES + """)
except KeyboardInterrupt:
    pass
else:
    raise SystemExit("not interrupted")
assert tester.run_theta(z.ThetaForecaster(), small).to_json() == before
print("ok")
"""
    assert_prints_ok(code, timeout=120)
