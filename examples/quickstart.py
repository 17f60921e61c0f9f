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
