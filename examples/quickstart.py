"""A first look at zandrel: encode a small table of categories into numeric features."""

import datetime
import json
import math

import zandrel

print(f"zandrel {zandrel.__version__}, {len(zandrel.__all__)} public callables")

# Each row: district (a category), size (ordered), floor area in square metres.
rows = [
    ["north", "small", "41.5"],
    ["south", "large", "120"],
    ["east", "medium", "75"],
    ["north", "medium", "68"],
    ["east", "large", "132.5"],
    ["south", "small", "39"],
]
prices = [210.0, 480.0, 300.0, 320.0, 515.0, 190.0]
schema = json.dumps({"names": ["district", "size", "area"], "kinds": ["Categorical", "Ordinal", "Numeric"]})

encoded, encoder_json = zandrel.categorical_fit_transform(rows, prices, schema)
names = json.loads(encoder_json)["encoded_feature_names"]

print("\nencoded training matrix:")
print("  " + " | ".join(names))
for row in encoded:
    print("  " + " | ".join(f"{v:g}".rjust(len(name)) for v, name in zip(row, names)))

# The encoder text encodes new rows the same way; an unseen district gets zeros.
new_rows = [["east", "large", "88"], ["harbour", "small", "35"]]
print("\nnew rows:")
for row in zandrel.categorical_transform(new_rows, encoder_json):
    print("  " + ", ".join(f"{v:g}" for v in row))

# The compute layer: which backends this build runs, and one dense layer on the default backend.
capabilities = json.loads(zandrel.accelerator_capabilities_value())
print("\nbackends available:", [b["backend"] for b in capabilities["backends"] if b["available"]])
features = [[1.0, 2.0], [0.5, -1.0]]
weights = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]  # 2 inputs x 3 outputs, row-major
print("dense layer:", zandrel.accelerator_dense_layer_value(features, weights, [0.0, 0.0, 1.0]))

# Ordinary kriging: interpolate a small field of (x, y, value) observations at two new points.
observations = [(0.0, 0.0, 1.0), (1.0, 0.0, 2.0), (0.0, 1.0, 3.0), (1.0, 1.0, 4.0)]
for x, y, estimate, weights in zandrel.utility_ordinary_kriging_predict(observations, [(0.5, 0.5), (0.25, 0.75)], range=2.0):
    print(f"kriging at ({x}, {y}): {estimate:.4f} with weights {[round(w, 3) for w in weights]}")

# A local-level Kalman filter over a short noisy series, forecasting two steps ahead.
series = [10.0, 10.4, 9.8, 10.9, 11.2, 10.7, 11.5]
kalman = json.loads(zandrel.utility_local_level_kalman_filter(series, horizon=2))
print("kalman result members:", list(kalman))

# The gradient-boosted regressor on a generated spatial field: price per square metre over a city, driven by
# distance to a centre, a river side and the floor area, plus noise.
import math
import os
import random
import tempfile

rng = random.Random(7)


def price(lon, lat, area):
    centre = math.hypot(lon - 0.3, lat + 0.2)
    return 50.0 - 30.0 * centre + (8.0 if lat > 0.4 * lon else 0.0) + 0.05 * area


def sample(n):
    rows, targets = [], []
    for _ in range(n):
        lon, lat, area = rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(30, 150)
        rows.append([lon, lat, area])
        targets.append(price(lon, lat, area) + rng.gauss(0.0, 1.0))
    return rows, targets


train_x, train_y = sample(2000)
test_x, test_y = sample(500)
regressor = zandrel.ZandrelRegressor(n_estimators=200, learning_rate=0.1, max_depth=5, min_samples_leaf=10,
                                     splitters=["axis", "diagonal_2d"])
regressor.fit(train_x, train_y)
predicted = regressor.predict(test_x)
rmse = math.sqrt(sum((p - t) ** 2 for p, t in zip(predicted, test_y)) / len(test_y))
print(f"\nregressor: {regressor.n_estimators} trees, test RMSE {rmse:.3f} (noise level 1.0)")

# Why one flat was priced as it was: the contributions add up to its prediction. The diagonal splits are
# explained with background-based SHAP, so this view uses an axis-only regressor of the same data.
import numpy as np

explained = zandrel.ZandrelRegressor(n_estimators=200, learning_rate=0.1, max_depth=5, min_samples_leaf=10,
                                     splitters=["axis"])
explained.fit_arrays(np.array(train_x), np.array(train_y))
row = np.array([test_x[0]])
contributions = explained.predict_feature_contributions_arrays(row)[0]
names = ["lon", "lat", "area"]
top = sorted(zip(names, contributions[:-1]), key=lambda item: -abs(item[1]))
print(f"flat at {[round(v, 2) for v in test_x[0]]}: base {contributions[-1]:.2f}, "
      + ", ".join(f"{name} {value:+.2f}" for name, value in top)
      + f" -> {sum(contributions):.2f} (predicted {explained.predict_arrays(row)[0]:.2f})")

# Saved and loaded back, the model predicts exactly as before.
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "regressor.json")
    regressor.save(path)
    restored = zandrel.ZandrelRegressor.load(path)
    print("saved and loaded:", restored.predict(test_x) == predicted, f"({os.path.getsize(path)} bytes)")

# A classifier on the same city: is a flat on the river side? Then a ranker that orders the flats of each
# district by price, scored with NDCG, MAP and MRR.
side_x, side_y = sample(1500)
side_labels = [float(lat > 0.4 * lon) for lon, lat, _ in side_x]
classifier = zandrel.ZandrelClassifier(n_estimators=100, learning_rate=0.2, max_depth=4, min_samples_leaf=10,
                                       splitters=["axis", "diagonal_2d"])
classifier.fit(side_x[:1000], side_labels[:1000])
held_out = side_labels[1000:]
accuracy = sum(p == t for p, t in zip(classifier.predict(side_x[1000:]), held_out)) / len(held_out)
first = classifier.predict_proba([side_x[1000]])[0]
print(f"\nclassifier: classes {classifier.class_values}, held-out accuracy {accuracy:.3f}, "
      f"first flat P(river side) {first[1]:.3f}")

groups = [50] * 30  # thirty districts of fifty flats, rows of one district together
ranks_x, prices_y = sample(sum(groups))
relevance = []
for start in range(0, len(prices_y), 50):
    block = prices_y[start:start + 50]
    cuts = sorted(block)
    relevance += [float(sum(p > cuts[k] for k in (24, 39, 47))) for p in block]  # 0..3, the top flats highest
ranker = zandrel.ZandrelRanker(n_estimators=60, learning_rate=0.2, min_samples_leaf=5)
ranker.fit(ranks_x[:1000], relevance[:1000], groups[:20])
scores = ranker.metrics(ranks_x[1000:], relevance[1000:], groups[20:])
print("ranker on held-out districts:", ", ".join(f"{k} {v:.3f}" for k, v in scores.items()))

# Probabilistic forecasts of the same prices: a quantile set predicts the 10%, 50% and 90% levels of each held-out
# flat; the pinball loss scores each level and the CRPS approximation the three together. The split conformal
# radius of the median's errors turns it into an interval of about 80% coverage.
levels = [0.1, 0.5, 0.9]
quantile_set = zandrel.QuantileRegressorSet(levels, n_estimators=150, learning_rate=0.1, max_depth=5,
                                            min_samples_leaf=10)
quantile_set.fit(np.array(train_x), np.array(train_y))
bands = quantile_set.predict_quantiles(np.array(test_x))
losses = [zandrel.prob_pinball_loss_value(test_y, bands[:, j], level) for j, level in enumerate(levels)]
crps = zandrel.prob_crps_approximation_value(test_y, levels, bands)
coverage = zandrel.prob_interval_coverage_value(test_y, bands[:, 0], bands[:, 2])
print("\nquantile set: pinball loss " + ", ".join(f"q{level:g} {loss:.3f}" for level, loss in zip(levels, losses))
      + f"; CRPS approx. {crps:.3f}; 10-90% band coverage {coverage:.3f}")
calibration_x, calibration_y = sample(300)
median = quantile_set.predict_quantiles(np.array(calibration_x))[:, 1]
radius = zandrel.prob_split_conformal_residual_quantile_value(calibration_y, median, 0.2, 2000, 2000, 2300, 2300)
covered = zandrel.prob_interval_coverage_value(test_y, bands[:, 1] - radius, bands[:, 1] + radius)
print(f"conformal radius at alpha 0.2: {radius:.3f}, coverage of median +/- radius {covered:.3f}")

# Node embeddings: a GraphSAGE encoder trained without labels on a ring of twelve stations, each joined to its
# two neighbours, with three features per station.
ring = 12
ring_edges = [(i, (i + 1) % ring) for i in range(ring)] + [((i + 1) % ring, i) for i in range(ring)]
ring_features = [[5 * math.cos(2 * math.pi * i / ring), 5 * math.sin(2 * math.pi * i / ring), 5.0]
                 for i in range(ring)]
encoder = zandrel.GraphSageEncoder(3, hidden_dims=[16], epochs=30, learning_rate=0.5, backend="cpu")
embeddings = encoder.fit(ring, ring_edges, ring_features)
ring_losses = encoder.loss_curve()
print(f"\ngraphsage: embeddings {len(embeddings)} x {len(embeddings[0])}, "
      f"loss {ring_losses[0]:.4f} in the first epoch, {ring_losses[-1]:.4f} in the last")

# Node2vec: biased random walks and skip-gram training over two groups of ten stations, each group fully
# linked and the two joined by one link; rows of the same group end up closer than rows of different groups.
groups = [(a + o, b + o) for o in (0, 10) for a in range(10) for b in range(10) if a != b] + [(0, 10), (10, 0)]
walker = zandrel.Node2VecEncoder(dim=8, walks_per_node=8, epochs=3, seed=3)
rows = np.array(walker.fit(20, groups))
cosine = rows @ rows.T
print(f"node2vec: mean cosine within a group {(cosine[:10, :10].mean() + cosine[10:, 10:].mean()) / 2:.3f}, "
      f"across groups {cosine[:10, 10:].mean():.3f}; loss {walker.loss_curve()[0]:.3f} -> {walker.loss_curve()[-1]:.3f}")

# A forecast frame: two daily series of sales, given out of order, come back validated and sorted.
sales_rows = [("store_b", f"2024-05-{day:02d}", 40.0 + day) for day in range(1, 8)]
sales_rows += [("store_a", f"2024-05-{day:02d}", 25.0 + 2 * day) for day in range(7, 0, -1)]
sales = zandrel.ForecastFrame(sales_rows, "daily", target_col="sales", series_id_col="store")
print("\nforecast frame:", sales.series_ids(), f"{sales.row_count()} rows,", sales.frequency(),
      "first row", sales.rows()[0])

# Baseline forecasts of that frame: the seasonal naive model repeats each store's last three days.
seasonal = zandrel.SeasonalNaiveForecaster(season_length=3)
seasonal.fit(sales)
forecast = seasonal.predict(4)
print("seasonal naive forecast:")
for series_id, timestamp, horizon, model, mean in forecast.predictions():
    print(f"  {series_id} {timestamp} step {horizon}: {mean:g}")
with tempfile.TemporaryDirectory() as folder:
    path = os.path.join(folder, "seasonal.json")
    seasonal.save(path)
    same = zandrel.SeasonalNaiveForecaster.load(path).predict(4).to_json() == forecast.to_json()
print("saved and loaded forecaster predicts the same:", same)

# A global lag booster over a small panel of daily series, forecasting each series a week ahead.
start = datetime.date(2024, 1, 1)
panel_rows = [
    (store, (start + datetime.timedelta(days=k)).isoformat(), 20 + 5 * math.sin(2 * math.pi * k / 7) + offset)
    for store, offset in (("store_a", 0.0), ("store_b", 12.0))
    for k in range(90)
]
lag_model = zandrel.ZandrelLagForecaster(n_estimators=50, learning_rate=0.1, min_samples_leaf=5)
lag_model.fit(zandrel.ForecastFrame(panel_rows, "D"))
print("\n7-step lag forecast:")
for series_id, timestamp, horizon, _, mean in lag_model.predict(7).predictions():
    print(f"  {series_id} {timestamp} h={horizon}: {mean:.2f}")

# The piecewise-linear seasonal model on the same panel with some noise: trend plus weekly seasonality per
# store, a week ahead with an 80% interval, and the first step split into its parts.
noise = random.Random(5)
noisy_rows = [(store, day, value + noise.gauss(0.0, 1.0)) for store, day, value in panel_rows]
piecewise = zandrel.PiecewiseLinearSeasonalForecaster(changepoints=5, prediction_interval_levels=[0.8])
piecewise.fit(zandrel.ForecastFrame(noisy_rows, "D"))
print("\n7-step piecewise forecast with 80% interval:")
for row in json.loads(piecewise.predict(7).to_json())["records"]:
    print(f"  {row['series_id']} {row['timestamp'][:10]} h={row['horizon']}: {row['prediction']:.2f} "
          f"[{row['prediction_lower_p80']:.2f}, {row['prediction_upper_p80']:.2f}]")
first = json.loads(piecewise.components_json(1))["records"][0]
print(f"  {first['series_id']} step 1 = trend {first['trend']:.2f} + weekly {first['components']['weekly']:.2f}; "
      f"residual RMSE {json.loads(piecewise.metadata_json())['residual_rmse']:.3f}")

# The automatic forecast model: candidates are scored on rolling origins at the end of every series, the best
# are blended per panel, step and series, refitted, and forecast together.
auto_rows = [
    (store, (start + datetime.timedelta(days=k)).isoformat(),
     30 + 0.1 * k + 6 * math.sin(2 * math.pi * k / 7 + phase) + random.Random(k * 7 + index).gauss(0, 0.5))
    for index, (store, phase) in enumerate((("store_a", 0.0), ("store_b", 1.0), ("store_c", 2.0)))
    for k in range(70)
]
auto_model = zandrel.AutoForecastModel(n_estimators=40, learning_rate=0.1, min_samples_leaf=5)
auto_model.fit(zandrel.ForecastFrame(auto_rows, "D"))
auto_forecast = auto_model.predict(14).predictions()
auto_meta = json.loads(auto_model.metadata_json())
print("\nautomatic model members:", sorted(auto_meta["members"]))
print("panel weights:", {name: round(w, 3) for name, w in auto_meta["weights"].items()})
print("store_a weights:", {name: round(w, 3) for name, w in auto_meta["series_weights"]["store_a"].items()})
print("14-step forecast of store_a:", [round(p[4], 2) for p in auto_forecast if p[0] == "store_a"])
