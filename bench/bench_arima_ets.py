"""ARIMA and ETS forecasts, 1,000 monthly-like series x 120 rows (stamped on a weekly frame), season length 12,
additive seasonality, the last 12 rows held out.

- zandrel's AutoARIMAForecaster (fit + predict on a built ForecastFrame) against statsforecast's AutoARIMA
  (StatsForecast.forecast, n_jobs = all cores) and pmdarima's auto_arima (one fit per series, a process pool of
  all cores), all non-seasonal for the like-for-like time ratio; the seasonal runs of both peers are reported
  beside it (pmdarima's on subsets when asked, its time then scaled to the panel).
- zandrel's ETSForecaster with an additive season, its alpha, beta and gamma picked by this script on a holdout
  of the training rows (the whole search is timed, then the winner is refitted on all training rows), against
  statsforecast's AutoETS(model="AAA").

Not equal work, and the output says so: zandrel fits one panel-wide ARIMA order (3,1,2) and, for ETS, one
panel-wide parameter set chosen by this script from a 45-point grid, while statsforecast and pmdarima search an
order or a model per series. Accuracy is reported as sMAPE and MASE (scaled by the in-sample seasonal naive
error); times are medians of --repeats runs (the seasonal and pmdarima peers run once), ratios zandrel / peer.
zandrel's pool takes its size from the pinned cores; the peers get as many jobs. Run in the benchmark
environment after `make build`:

    PYTHONPATH=python /work/benchenv/bin/python bench/bench_arima_ets.py --cores 4-7 --threads 4 [--series 1000]
        [--rows 120]

The ARIMA accuracy gap is the estimator's own (least squares on lagged innovations, one order for the panel,
no seasonal terms).
"""
import itertools
import statistics
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd

import harness
import zandrel


def median_of(repeats, run):
    times, value = [], None
    for _ in range(repeats):
        start = time.perf_counter()
        value = run()
        times.append(time.perf_counter() - start)
    return statistics.median(times), value


def make_series(count, rows, season, seed=23):
    rng = np.random.default_rng(seed)
    t = np.arange(rows)
    level = rng.uniform(50, 500, size=(count, 1))
    slope = rng.uniform(-0.3, 1.0, size=(count, 1))
    amplitude = rng.uniform(5, 60, size=(count, 1))
    phase = rng.uniform(0, 2 * np.pi, size=(count, 1))
    walk = np.cumsum(rng.normal(0, 2.0, size=(count, rows)), axis=1)
    noise = rng.normal(0, 4.0, size=(count, rows))
    return level + slope * t + amplitude * np.sin(2 * np.pi * t / season + phase) + walk + noise


def scores(forecast, actual, train, season):
    smape = np.mean(2 * np.abs(forecast - actual) / (np.abs(forecast) + np.abs(actual)))
    scale = np.mean(np.abs(train[:, season:] - train[:, :-season]), axis=1, keepdims=True)
    mase = np.mean(np.abs(forecast - actual) / scale)
    return smape, mase


def weekly_frame(ids, day_texts, values):
    rows = [(sid, day_texts[j], float(values[i, j])) for i, sid in enumerate(ids) for j in range(values.shape[1])]
    return zandrel.ForecastFrame(rows, "W")


def to_matrix(result, count, h):
    return np.array([p[4] for p in result.predictions()]).reshape(count, h)


def pmdarima_one(task):
    y, h, seasonal, m = task
    import pmdarima
    from threadpoolctl import threadpool_limits

    # One BLAS thread per worker process: the pool already uses every core.
    with threadpool_limits(1), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = pmdarima.auto_arima(y, seasonal=seasonal, m=m, suppress_warnings=True, error_action="ignore")
        return model.predict(h)


def run_pmdarima(train, h, seasonal, m, cores):
    tasks = [(row, h, seasonal, m) for row in train]
    with ProcessPoolExecutor(max_workers=cores) as pool:
        return np.array(list(pool.map(pmdarima_one, tasks, chunksize=4)))


def main():
    parser = harness.arguments(__doc__, repeat=3)
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=120)
    parser.add_argument("--season", type=int, default=12)
    parser.add_argument("--holdout", type=int, default=12)
    parser.add_argument("--pmdarima-series", type=int, default=1000)
    parser.add_argument("--pmdarima-seasonal-series", type=int, default=100)
    parser.add_argument("--sections", default="arima,pmdarima,ets", help="comma-separated: arima, pmdarima, ets")
    args = harness.start(parser)
    if not harness.pool_sized(args):
        return
    args.repeats = args.repeat
    sections = set(args.sections.split(","))
    cores = args.threads[0]
    m, h = args.season, args.holdout

    values = make_series(args.series, args.rows, m)
    train, actual = values[:, :-h], values[:, -h:]
    n_train = train.shape[1]
    ids = [f"s{k:05d}" for k in range(args.series)]
    dates = pd.date_range("2000-01-03", periods=n_train, freq="W-MON")
    day_texts = [d.strftime("%Y-%m-%d") for d in dates]
    frame = weekly_frame(ids, day_texts, train)
    df = pd.DataFrame({"unique_id": np.repeat(ids, n_train), "ds": np.tile(dates, args.series), "y": train.ravel()})
    print(f"{args.series} series x {args.rows} rows ({h} held out), season {m} additive, {cores} threads")
    print("not equal work: zandrel fits one panel-wide ARIMA order and one panel-wide ETS parameter set (chosen "
          "from a grid by this script); statsforecast and pmdarima search an order or model per series")

    from statsforecast import StatsForecast

    def peer(model, column, data=df, count=args.series):
        def run():
            out = StatsForecast(models=[model()], freq="W-MON", n_jobs=cores).forecast(df=data, h=h)
            out = out.sort_values(["unique_id", "ds"])
            return out[column].to_numpy().reshape(count, h)
        return run

    def report(label, seconds, forecast, truth=actual, history=train):
        smape, mase = scores(forecast, truth, history, m)
        print(f"{label:40s} {seconds:9.3f} s  sMAPE {smape:.4f}  MASE {mase:.4f}")
        return seconds

    repeats = args.repeats

    def ours_arima():
        model = zandrel.AutoARIMAForecaster()
        model.fit(frame)
        return model.predict(h)

    if "arima" in sections or "pmdarima" in sections:
        our_seconds, result = median_of(repeats, ours_arima)
        report("zandrel AutoARIMAForecaster (3,1,2)", our_seconds, to_matrix(result, args.series, h))

    if "arima" in sections:
        from statsforecast.models import AutoARIMA

        run_peer = peer(lambda: AutoARIMA(season_length=1), "AutoARIMA")
        run_peer()  # compiles the peer's kernels once
        peer_seconds, forecast = median_of(repeats, run_peer)
        report("statsforecast AutoARIMA non-seasonal", peer_seconds, forecast)
        print(f"{'time ratio zandrel / statsforecast':40s} {our_seconds / peer_seconds:9.3f}")
        seasonal_seconds, forecast = median_of(1, peer(lambda: AutoARIMA(season_length=m), "AutoARIMA"))
        report("statsforecast AutoARIMA seasonal", seasonal_seconds, forecast)

    if "pmdarima" in sections:
        k = min(args.pmdarima_series, args.series)
        pm_seconds, forecast = median_of(1, lambda: run_pmdarima(train[:k], h, False, 1, cores))
        report(f"pmdarima auto_arima non-seasonal ({k} series)", pm_seconds, forecast, actual[:k], train[:k])
        # A subset's time is scaled to the whole panel (the fits are independent, one per series).
        print(f"{'time ratio zandrel / pmdarima':40s} {our_seconds / (pm_seconds * args.series / k):9.3f}")
        k = min(args.pmdarima_seasonal_series, args.series)
        pm_seconds, forecast = median_of(1, lambda: run_pmdarima(train[:k], h, True, m, cores))
        report(f"pmdarima auto_arima seasonal ({k} series)", pm_seconds, forecast, actual[:k], train[:k])

    if "ets" in sections:
        # One panel-wide parameter set, picked on the last h training rows, then refitted on all of them.
        from statsforecast.models import AutoETS

        grid = list(itertools.product([0.1, 0.2, 0.3, 0.5, 0.8], [0.0, 0.02, 0.1], [0.05, 0.1, 0.3]))
        search_frame = weekly_frame(ids, day_texts, train[:, :-h])

        def ours_ets():
            best = None
            for alpha, beta, gamma in grid:
                model = zandrel.ETSForecaster(alpha=alpha, beta=beta, gamma=gamma, season_length=m)
                model.fit(search_frame)
                error = np.mean((to_matrix(model.predict(h), args.series, h) - train[:, -h:]) ** 2)
                if best is None or error < best[0]:
                    best = (error, alpha, beta, gamma)
            _, alpha, beta, gamma = best
            model = zandrel.ETSForecaster(alpha=alpha, beta=beta, gamma=gamma, season_length=m)
            model.fit(frame)
            return model.predict(h), best

        our_seconds, (result, best) = median_of(repeats, ours_ets)
        report(f"zandrel ETS search ({len(grid)} sets) + fit", our_seconds, to_matrix(result, args.series, h))
        print(f"{'  chosen alpha, beta, gamma':40s} {best[1]}, {best[2]}, {best[3]}")
        run_peer = peer(lambda: AutoETS(model="AAA", season_length=m), "AutoETS")
        run_peer()
        peer_seconds, forecast = median_of(repeats, run_peer)
        report('statsforecast AutoETS(model="AAA")', peer_seconds, forecast)
        print(f"{'time ratio zandrel / statsforecast':40s} {our_seconds / peer_seconds:9.3f}")


if __name__ == "__main__":
    main()
