"""A first look at zandrel: encode a small table of categories into numeric features."""

import json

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
