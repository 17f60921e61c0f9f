"""MarketPanelFrame: argument forms, the order of the constructor's steps, the frame checks and the expert texts."""

import inspect
import json

import numpy as np
import pytest

from zandrel import _native as n

MarketPanelFrame = n.MarketPanelFrame
PREFIX = "invalid graph temporal frame: "
NAN = float("nan")
INF = float("inf")


def args(**changes):
    """Two lanes, three steps, one NaN primary value."""
    base = dict(
        lane_ids=["chi-dal", "dal-chi"],
        timestamps=[3, 4, 5],
        target_names=["rate", "volume"],
        primary=[[2.0, 1.5], [NAN, 1.75], [2.5, 1.25]],
        secondary=[[0.0, 3.0], [4.0, 2.0], [1.0, 5.0]],
        origin_ids=["chi", "dal"],
        destination_ids=["dal", "chi"],
        coordinates=[[0.0, 1.0, 2.0, 3.0], [2.0, 3.0, 0.0, 1.0]],
        calendar=[[1.0], [0.0], [1.0]],
    )
    base.update(changes)
    return base


def build(**changes):
    return MarketPanelFrame(**args(**changes))


def error(**changes):
    with pytest.raises(ValueError) as info:
        build(**changes)
    return str(info.value)


def test_signature_and_a_small_frame():
    assert "MarketPanelFrame" + MarketPanelFrame.__text_signature__ == (
        'MarketPanelFrame(lane_ids, timestamps, target_names, primary, secondary, origin_ids, destination_ids, '
        'coordinates, calendar, hierarchy_groups=None, mix=None, expert_priors_json="[]", '
        'expert_labels_json="[]", horizon=1, frequency="daily")')
    assert list(inspect.signature(MarketPanelFrame).parameters)[-1] == "frequency"
    frame = build()
    assert frame.lane_ids == ["chi-dal", "dal-chi"]
    assert frame.target_names == ["rate", "volume"]
    # The getters hand out copies.
    frame.lane_ids.append("x")
    assert frame.lane_ids == ["chi-dal", "dal-chi"]


def test_positional_arguments_numpy_rows_and_every_option():
    a = args()
    frame = MarketPanelFrame(
        a["lane_ids"], np.array([3, 4, 5]), a["target_names"], np.array(a["primary"]), np.array(a["secondary"]),
        a["origin_ids"], a["destination_ids"], np.array(a["coordinates"]), np.zeros((3, 0)),
        [["midwest"], []], [[[1.0, 2.0], [3.0, 4.0]]] * 3,
        json.dumps([{"version": "v", "source_lane_id": "chi-dal", "target_lane_id": "dal-chi", "allowed": False,
                     "weight": 0.0}]),
        '[["dal-chi", 5, {"no_shift": null}, "v"]]', 2, "weekly")
    assert frame.lane_ids == ["chi-dal", "dal-chi"]


@pytest.mark.parametrize("changes, message", [
    (dict(horizon=0), "market frame requires lanes and more rows than a positive horizon"),
    (dict(horizon=3), "market frame requires lanes and more rows than a positive horizon"),
    (dict(lane_ids=[]), "market frame requires lanes and more rows than a positive horizon"),
    (dict(target_names=["rate"]), "market frame requires two distinct nonempty target names"),
    (dict(target_names=["rate", "rate"]), "market frame requires two distinct nonempty target names"),
    (dict(target_names=["", "volume"]), "market frame requires two distinct nonempty target names"),
    (dict(origin_ids=["chi"]), "market frame dimensions do not agree"),
    (dict(calendar=[[1.0], [0.0]]), "market frame dimensions do not agree"),
    (dict(timestamps=[1, 1, 2]), "market timestamps must be strictly increasing"),
    (dict(calendar=[[1.0], [], [1.0]]), "calendar features must be finite and rectangular"),
    (dict(calendar=[[1.0], [INF], [1.0]]), "calendar features must be finite and rectangular"),
    (dict(primary=[[0.0, 1.5], [1.0, 1.0], [1.0, 1.0]]),
     "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]"),
    (dict(primary=[[-0.0, 1.5], [1.0, 1.0], [1.0, 1.0]]),
     "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]"),
    (dict(primary=[[INF, 1.5], [1.0, 1.0], [1.0, 1.0]]),
     "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]"),
    (dict(secondary=[[NAN, 1.0], [1.0, 1.0], [1.0, 1.0]]),
     "primary observations must be positive or NaN and secondary target nonnegative with shape [time, lane]"),
    (dict(primary=[[2.0, NAN], [1.0, NAN], [1.0, NAN]]),
     "lane 'dal-chi' has no observed primary values and no hierarchy group for partial pooling"),
    (dict(coordinates=[[0.0, 1.0, 2.0, NAN], [2.0, 3.0, 0.0, 1.0]]), "lane coordinates must be finite"),
    (dict(mix=[[[1.0], [1.0]]] * 2), "mix must have shape [time, lane, feature]"),
    (dict(mix=[[[], []]] * 3), "mix features must be nonempty, finite, and rectangular"),
    (dict(expert_priors_json='[["v", "chi-dal", "nowhere", true, 1.0]]'),
     "expert priors must reference known lanes with a nonnegative finite weight and version"),
    (dict(expert_priors_json='[["v", "chi-dal", "dal-chi", true, -1]]'),
     "expert priors must reference known lanes with a nonnegative finite weight and version"),
    (dict(expert_labels_json='[["chi-dal", 6, "market", "v"]]'),
     "expert labels must reference a known lane, observed timestamp, and version"),
    (dict(expert_labels_json='[["chi-dal", 4, "market", ""]]'),
     "expert labels must reference a known lane, observed timestamp, and version"),
    (dict(lane_ids=["same", "same"]), "market frame lane ids must be unique"),
])
def test_frame_checks(changes, message):
    assert error(**changes) == PREFIX + message


@pytest.mark.parametrize("changes", [
    dict(primary=[[2.0, NAN], [1.0, NAN], [1.0, NAN]], hierarchy_groups=[[], ["south"]]),
    dict(secondary=[[-0.0, 3.0], [4.0, 2.0], [1.0, 5.0]]),
    dict(calendar=[[], [], []]),
    dict(horizon=2),
    dict(expert_priors_json='[["v", "chi-dal", "dal-chi", false, 0.0]]'),
    dict(expert_labels_json='[["chi-dal", 3, "market", "v"], ["dal-chi", 5, "local_or_mix", "w"]]'),
    dict(expert_priors_json=" [ ] ", expert_labels_json="\n[]\t"),
])
def test_accepted_edges(changes):
    assert build(**changes).lane_ids == ["chi-dal", "dal-chi"]


def test_a_priors_text_that_is_not_an_array():
    assert error(expert_priors_json='{"version": "v"}').startswith(
        "invalid expert priors JSON: invalid type: map, expected a sequence at line 1 column ")


def test_coordinate_rows_are_checked_before_any_json_text():
    with pytest.raises(ValueError) as info:
        build(coordinates=[[0.0, 1.0, 2.0], [2.0, 3.0, 0.0, 1.0]], expert_priors_json="not json")
    assert str(info.value) == "each coordinate row must contain origin_x, origin_y, destination_x, destination_y"


def after(text, part):
    """The column just past the first occurrence of part: where a reader that failed on it stopped."""
    return text.index(part) + len(part)


PRIOR_INT = ('[{"version": "v", "source_lane_id": "chi-dal", "target_lane_id": "dal-chi", "allowed": 1, '
             '"weight": 1}]')
LABEL_NO_VERSION = '[{"lane_id": "chi-dal", "timestamp": 4, "shift": "market"}]'
LABEL_CAPITAL = '[["chi-dal", 4, "Market", "v"]]'
LABEL_FLOAT = '[["chi-dal", 4.0, "market", "v"]]'


@pytest.mark.parametrize("changes, message", [
    (dict(expert_priors_json=PRIOR_INT),
     "invalid expert priors JSON: invalid type: integer `1`, expected a boolean at line 1 column "
     + str(after(PRIOR_INT, '"allowed": 1'))),
    (dict(expert_labels_json=LABEL_NO_VERSION),
     f"invalid expert labels JSON: missing field `version` at line 1 column {after(LABEL_NO_VERSION, '}')}"),
    (dict(expert_labels_json=LABEL_CAPITAL),
     "invalid expert labels JSON: unknown variant `Market`, expected one of `market`, `local_or_mix`, "
     "`no_shift` at line 1 column " + str(after(LABEL_CAPITAL, '"Market"'))),
    (dict(expert_labels_json=LABEL_FLOAT),
     "invalid expert labels JSON: invalid type: floating point `4.0`, expected i64 at line 1 column "
     f"{after(LABEL_FLOAT, '4.0')}"),
    # Both texts bad: only the priors are reported.
    (dict(expert_priors_json="[", expert_labels_json="["),
     "invalid expert priors JSON: EOF while parsing a list at line 1 column 1"),
    # A reading failure comes before any frame check.
    (dict(horizon=0, expert_labels_json="[1]"),
     "invalid expert labels JSON: invalid type: integer `1`, expected struct ExpertEventLabel at line 1 column 2"),
])
def test_expert_text_errors(changes, message):
    assert error(**changes) == message


@pytest.mark.parametrize("name, value", [
    ("lane_ids", "ab"),
    ("lane_ids", None),
    ("timestamps", [1.5, 2, 3]),
    ("target_names", [1, 2]),
    ("primary", "x"),
    ("coordinates", [[0, 1, 2, "3"]]),
    ("hierarchy_groups", "ab"),
    ("hierarchy_groups", [["a"], [1]]),
    ("mix", [[1.0]]),
    ("expert_priors_json", None),
    ("expert_labels_json", []),
    ("horizon", None),
    ("frequency", 7),
])
def test_wrong_argument_types_name_the_argument(name, value):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        build(**{name: value})


def test_negative_horizon_is_an_overflow_error():
    with pytest.raises(OverflowError):
        build(horizon=-1)


def test_inputs_are_copied():
    lanes = ["chi-dal", "dal-chi"]
    names = ["rate", "volume"]
    frame = build(lane_ids=lanes, target_names=names)
    lanes[0] = "changed"
    names.clear()
    assert frame.lane_ids == ["chi-dal", "dal-chi"]
    assert frame.target_names == ["rate", "volume"]
