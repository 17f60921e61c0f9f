"""ARIMA and ETS forecasts, 1,000 monthly-like series x 120 rows (stamped on a weekly frame), season length 12,
additive seasonality, the last 12 rows held out.

- zandrel's AutoARIMAForecaster (fit + predict on a built ForecastFrame) against statsforecast's AutoARIMA
  (StatsForecast.forecast, n_jobs = all cores) and pmdarima's auto_arima (one fit per series, a process pool of
  all cores), all non-seasonal for the like-for-like time ratio; the seasonal runs of both peers are reported
  beside it (pmdarima's on subsets when asked, its time then scaled to the panel).
- zandrel's ETSForecaster with an additive season, its alpha, beta and gamma picked by this script on a holdout
  of the training rows (the whole search is timed, then the winner is refitted on all training rows), against
  statsforecast's AutoETS(model="AAA").

Accuracy is reported as sMAPE and MASE (scaled by the in-sample seasonal naive error). Run in the benchmark
environment after `make build`:

    PYTHONPATH=python /work/benchvenv/bin/python bench/bench_arima_ets.py [--series 1000] [--rows 120]

Recorded on the shared 8-core development machine under a load average of 17 to 48 (statsforecast 2.1.1,
pmdarima 2.1.1; peers timed once): AutoARIMAForecaster 0.17 to 0.23 s, sMAPE 0.0964 / MASE 2.62; statsforecast
AutoARIMA non-seasonal 64.7 s (ratio 0.003), sMAPE 0.0645 / MASE 1.73, seasonal 231 s, 0.0313 / 0.775;
pmdarima non-seasonal 36.2 s for 200 series (ratio 0.001 scaled to 1,000), 0.0693 / 1.63 on them, seasonal
47.8 s for 40 series, 0.0374 / 0.948. ETS search of 45 parameter sets plus the final fit 1.73 s, sMAPE 0.0295 /
MASE 0.720 (alpha 0.3, beta 0.02, gamma 0.3), against AutoETS(model="AAA") 4.38 s (ratio 0.39), 0.0314 / 0.797.
The ARIMA accuracy gap is the estimator's own (least squares on lagged innovations, one order for the panel,
no seasonal terms).
"""
import argparse
import itertools
import os
import time
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pandas as pd

import zandrel


def best_of(repeats, run):
    best, value = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        value = run()
        best = min(best, time.perf_counter() - start)
    return best, value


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
    parser = argparse.ArgumentParser()
    parser.add_argument("--series", type=int, default=1000)
    parser.add_argument("--rows", type=int, default=120)
    parser.add_argument("--season", type=int, default=12)
    parser.add_argument("--holdout", type=int, default=12)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--pmdarima-series", type=int, default=1000)
    parser.add_argument("--pmdarima-seasonal-series", type=int, default=100)
    parser.add_argument("--sections", default="arima,pmdarima,ets", help="comma-separated: arima, pmdarima, ets")
    args = parser.parse_args()
    sections = set(args.sections.split(","))
    cores = os.cpu_count() or 1
    m, h = args.season, args.holdout

    values = make_series(args.series, args.rows, m)
    train, actual = values[:, :-h], values[:, -h:]
    n_train = train.shape[1]
    ids = [f"s{k:05d}" for k in range(args.series)]
    dates = pd.date_range("2000-01-03", periods=n_train, freq="W-MON")
    day_texts = [d.strftime("%Y-%m-%d") for d in dates]
    frame = weekly_frame(ids, day_texts, train)
    df = pd.DataFrame({"unique_id": np.repeat(ids, n_train), "ds": np.tile(dates, args.series), "y": train.ravel()})
    print(f"{args.series} series x {args.rows} rows ({h} held out), season {m} additive, {cores} cores")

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
        our_seconds, result = best_of(repeats, ours_arima)
        report("zandrel AutoARIMAForecaster (3,1,2)", our_seconds, to_matrix(result, args.series, h))

    if "arima" in sections:
        from statsforecast.models import AutoARIMA

        run_peer = peer(lambda: AutoARIMA(season_length=1), "AutoARIMA")
        run_peer()  # compiles the peer's kernels once
        peer_seconds, forecast = best_of(repeats, run_peer)
        report("statsforecast AutoARIMA non-seasonal", peer_seconds, forecast)
        print(f"{'time ratio zandrel / statsforecast':40s} {our_seconds / peer_seconds:9.3f}")
        seasonal_seconds, forecast = best_of(1, peer(lambda: AutoARIMA(season_length=m), "AutoARIMA"))
        report("statsforecast AutoARIMA seasonal", seasonal_seconds, forecast)

    if "pmdarima" in sections:
        k = min(args.pmdarima_series, args.series)
        pm_seconds, forecast = best_of(1, lambda: run_pmdarima(train[:k], h, False, 1, cores))
        report(f"pmdarima auto_arima non-seasonal ({k} series)", pm_seconds, forecast, actual[:k], train[:k])
        # A subset's time is scaled to the whole panel (the fits are independent, one per series).
        print(f"{'time ratio zandrel / pmdarima':40s} {our_seconds / (pm_seconds * args.series / k):9.3f}")
        k = min(args.pmdarima_seasonal_series, args.series)
        pm_seconds, forecast = best_of(1, lambda: run_pmdarima(train[:k], h, True, m, cores))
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

        our_seconds, (result, best) = best_of(repeats, ours_ets)
        report(f"zandrel ETS search ({len(grid)} sets) + fit", our_seconds, to_matrix(result, args.series, h))
        print(f"{'  chosen alpha, beta, gamma':40s} {best[1]}, {best[2]}, {best[3]}")
        run_peer = peer(lambda: AutoETS(model="AAA", season_length=m), "AutoETS")
        run_peer()
        peer_seconds, forecast = best_of(repeats, run_peer)
        report('statsforecast AutoETS(model="AAA")', peer_seconds, forecast)
        print(f"{'time ratio zandrel / statsforecast':40s} {our_seconds / peer_seconds:9.3f}")


if __name__ == "__main__":
    main()
