"""GraphTemporalFrame.from_numpy: argument conversion, array reading, the graph and frame checks in their fixed
order, and the getters."""

import inspect
import math

import numpy as np
import pytest

from zandrel import _native as n

GraphTemporalFrame = n.GraphTemporalFrame
PREFIX = "invalid graph temporal frame: "


def base(**changes):
    """The two-node, three-step example; keyword changes replace arguments."""
    args = dict(node_ids=["a", "b"], timestamps=[0, 1, 2], target=np.arange(6.0).reshape(3, 2),
                indptr=[0, 1, 2], indices=[1, 0], data=[1.0, 1.0], horizon=1, frequency="daily")
    args.update(changes)
    return args


def build(**changes):
    return GraphTemporalFrame.from_numpy(**base(**changes))


def frame_error(**changes):
    with pytest.raises(ValueError) as caught:
        build(**changes)
    assert type(caught.value) is ValueError
    message = str(caught.value)
    assert message.startswith(PREFIX)
    return message[len(PREFIX):]


# ---- the class and its getters ------------------------------------------------------------------------------

def test_example_frame_getters():
    frame = build()
    assert frame.horizon == 1
    assert frame.node_ids == ["a", "b"]
    assert frame.frequency == "daily"
    assert type(frame.horizon) is int and type(frame.frequency) is str


def test_positional_arguments_and_every_optional_argument():
    t, nodes = 4, 3
    frame = GraphTemporalFrame.from_numpy(
        ["x", "y", "z"], [10, 10, 5, 7], np.ones((t, nodes)), [0, 2, 2, 3], [1, 2, 0], [0.5, -3.5, 2], 3, "",
        np.ones((t, nodes, 2)), [False, True, np.bool_(False)], np.ones((t, nodes), dtype=bool),
        np.zeros((t, nodes), dtype=bool), np.ones((t, nodes)), ["tod", "tod"])
    # Unsorted, repeated timestamps, an empty frequency and repeated roles are accepted.
    assert (frame.node_ids, frame.horizon, frame.frequency) == (["x", "y", "z"], 3, "")


def test_the_class_has_no_constructor_setters_or_other_methods():
    with pytest.raises(TypeError):
        GraphTemporalFrame()
    frame = build()
    for name, value in [("horizon", 2), ("node_ids", []), ("frequency", "weekly")]:
        with pytest.raises(AttributeError):
            setattr(frame, name, value)
    public = sorted(name for name in dir(GraphTemporalFrame) if not name.startswith("_"))
    assert public == ["frequency", "from_numpy", "horizon", "node_ids"]


def test_node_ids_returns_a_new_list_each_time():
    frame = build()
    ids = frame.node_ids
    ids.append("c")
    ids[0] = "changed"
    assert frame.node_ids == ["a", "b"]
    assert frame.node_ids is not frame.node_ids


def test_from_numpy_signature_and_doc():
    assert str(inspect.signature(GraphTemporalFrame.from_numpy)) == (
        "(node_ids, timestamps, target, indptr, indices, data, horizon, frequency, covariates=None, "
        "owner_mask=None, target_mask=None, imputed_mask=None, target_weights=None, covariate_roles=None)")
    assert GraphTemporalFrame.from_numpy.__doc__ == (
        "Buffer-oriented constructor used by every Python graph-frame surface.")
    assert GraphTemporalFrame.from_numpy.__text_signature__.startswith("(node_ids, timestamps,")


def test_the_frame_does_not_depend_on_the_inputs_afterwards():
    ids = ["a", "b"]
    target = np.arange(6.0).reshape(3, 2)
    frame = build(node_ids=ids, target=target)
    ids[0] = "z"
    target[:] = np.nan
    assert frame.node_ids == ["a", "b"]


# ---- array reading ------------------------------------------------------------------------------------------

def test_fortran_ordered_arrays_read_in_logical_order():
    # A NaN in cell [2, 0] with its mask false passes; the same NaN anywhere else would fail. The Fortran copies
    # must put it in the same logical cell for the frame to build.
    target = np.arange(6.0).reshape(3, 2)
    target[2, 0] = np.nan
    mask = np.ones((3, 2), dtype=bool)
    mask[2, 0] = False
    weights = np.ones((3, 2))
    weights[0, 1] = -1.0
    build(target=np.asfortranarray(target), target_mask=np.asfortranarray(mask))
    assert frame_error(target=np.asfortranarray(target)) == (
        "active target values must be finite with shape [time, node]")
    # A transposed mask holds the false cell at [0, 2] of a (2, 3) array: shape differs, so it is refused.
    assert frame_error(target=target, target_mask=np.asfortranarray(mask.T)) == (
        "target mask must have shape [time, node]")
    assert frame_error(target_weights=np.asfortranarray(weights)) == (
        "target weights must be finite, non-negative, and have shape [time, node]")


def test_fortran_ordered_covariates_are_accepted_and_checked():
    # (The element order of Fortran-ordered arrays of any rank is checked with the frame's NumPy reader.)
    cube = np.arange(3 * 2 * 4, dtype=float).reshape(3, 2, 4)
    fortran = np.asfortranarray(cube)
    assert fortran.flags.f_contiguous and not fortran.flags.c_contiguous
    build(covariates=fortran, covariate_roles=["a", "b", "c", "d"])
    broken = cube.copy()
    broken[1, 0, 2] = np.inf
    assert frame_error(covariates=np.asfortranarray(broken)) == (
        "covariates must have a non-empty, finite, consistent feature axis")


@pytest.mark.parametrize("name, array", [
    ("target", np.arange(12.0).reshape(3, 4)[:, ::2]),
    ("target_weights", np.ones((3, 4))[:, ::2]),
    ("target_mask", np.ones((3, 4), dtype=bool)[:, ::2]),
    ("imputed_mask", np.ones((3, 4), dtype=bool)[:, ::2]),
    ("covariates", np.ones((3, 2, 4))[:, :, ::2]),
])
def test_strided_views_are_not_contiguous(name, array):
    with pytest.raises(TypeError) as caught:
        build(**{name: array})
    assert str(caught.value) == "The given array is not contiguous"


@pytest.mark.parametrize("name, value", [
    ("target", np.ones((3, 2), dtype=np.float32)),
    ("target", np.ones((3, 2), dtype=np.int64)),
    ("target", np.ones(6)),
    ("target", [[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    ("covariates", np.ones((3, 2))),
    ("covariates", np.ones((3, 2, 1, 1))),
    ("target_mask", np.ones((3, 2))),
    ("imputed_mask", np.ones((3, 2, 1), dtype=bool)),
    ("target_weights", np.ones((3, 2), dtype=bool)),
    ("node_ids", "ab"),
    ("node_ids", ["a", 1]),
    ("timestamps", "012"),
    ("timestamps", [0, 1.0, 2]),
    ("indptr", [0, 1.0, 2]),
    ("data", ["1.0", 1.0]),
    ("horizon", 1.0),
    ("horizon", None),
    ("frequency", None),
    ("owner_mask", "tt"),
    ("owner_mask", [1, 0]),
    ("covariate_roles", "x"),
    ("covariate_roles", [1]),
])
def test_arguments_of_the_wrong_kind_raise_type_error_naming_the_argument(name, value):
    with pytest.raises(TypeError) as caught:
        build(**{name: value})
    assert str(caught.value).startswith(f"argument '{name}': ")


@pytest.mark.parametrize("name, value", [
    ("horizon", -1), ("horizon", 2 ** 64), ("indptr", [0, -1, 2]), ("indices", [1, 2 ** 64]),
    ("timestamps", [0, 1, 2 ** 63]),
])
def test_negative_or_oversized_integers_raise_overflow_error(name, value):
    with pytest.raises(OverflowError):
        build(**{name: value})


def test_integer_protocol_and_numpy_scalars_are_accepted():
    frame = build(timestamps=[np.int64(0), np.int32(1), 2], indptr=[0, np.uint8(1), 2],
                  data=[1, np.float32(0.5)], horizon=np.int64(2),
                  owner_mask=np.array([True, False]))
    assert frame.horizon == 2
    assert build(timestamps=(-5, 0, 2 ** 63 - 1)).horizon == 1


def test_conversion_errors_come_before_array_reading():
    # The strided target is read only after every argument converted, so the bad roles report first.
    with pytest.raises(TypeError) as caught:
        build(target=np.ones((3, 4))[:, ::2], covariate_roles="x")
    assert str(caught.value).startswith("argument 'covariate_roles': ")


# ---- the graph and frame checks -----------------------------------------------------------------------------

@pytest.mark.parametrize("changes, message", [
    (dict(node_ids=[], target=np.ones((3, 2)), indptr=[0], indices=[], data=[]), "node ids cannot be empty"),
    (dict(node_ids=[], target=np.ones((3, 2)), indptr=[0, 0], indices=[], data=[]),
     "CSR indptr length must equal node_count + 1"),
    (dict(indptr=[0, 1]), "CSR indptr length must equal node_count + 1"),
    (dict(data=[1.0]), "CSR indices and weights must have the same length"),
    (dict(indptr=[1, 1, 2]), "CSR indptr must start at 0 and end at the edge count"),
    (dict(indptr=[0, 2, 1], indices=[1], data=[1.0]), "CSR indptr must be nondecreasing"),
    (dict(indices=[1, 2]), "CSR edge index exceeds node count"),
    (dict(data=[1.0, math.nan]), "CSR weights must be finite"),
    (dict(data=[1.0, -3.5]), None),
    (dict(owner_mask=[False, False]), "owner mask must match node ids and select at least one owner"),
    (dict(owner_mask=[True]), "owner mask must match node ids and select at least one owner"),
    (dict(timestamps=[0, 1]), "timestamps and target must have the same length"),
    (dict(horizon=0), "target length must exceed a positive horizon"),
    (dict(horizon=3), "target length must exceed a positive horizon"),
    (dict(horizon=2), None),
    (dict(timestamps=[0, 1], target=np.ones((2, 2))), None),
    (dict(target_mask=np.ones((3, 3), dtype=bool)), "target mask must have shape [time, node]"),
    (dict(imputed_mask=np.ones((2, 2), dtype=bool)), "imputed mask must have shape [time, node]"),
    (dict(target_weights=np.full((3, 2), -0.0)), None),
    (dict(target_weights=np.full((3, 2), -1e-300)),
     "target weights must be finite, non-negative, and have shape [time, node]"),
    (dict(target_weights=np.full((3, 2), np.inf)),
     "target weights must be finite, non-negative, and have shape [time, node]"),
    (dict(target=np.array([[1.0, 2.0], [np.nan, 4.0], [5.0, 6.0]])),
     "active target values must be finite with shape [time, node]"),
    (dict(target=np.ones((3, 0))), "active target values must be finite with shape [time, node]"),
    (dict(covariate_roles=["x"]), "covariate roles require covariates"),
    (dict(covariates=np.ones((3, 2, 0))), "covariates must have a non-empty, finite, consistent feature axis"),
    (dict(covariates=np.ones((3, 0, 2))), "covariates must have shape [time, node, feature]"),
    (dict(covariates=np.ones((2, 2, 1))), "covariates must have shape [time, node, feature]"),
    (dict(covariates=np.ones((3, 2, 2)), covariate_roles=["x", "  "]),
     "covariate roles must name every covariate channel"),
    (dict(covariates=np.ones((3, 2, 2)), covariate_roles=["x"]), "covariate roles must name every covariate channel"),
    (dict(covariates=np.ones((3, 2, 1)), covariate_roles=["\u3000\u2003"]),
     "covariate roles must name every covariate channel"),
])
def test_graph_and_frame_checks(changes, message):
    if message is None:
        build(**changes)
    else:
        assert frame_error(**changes) == message


def test_nan_target_in_a_masked_out_cell_is_accepted():
    target = np.array([[1.0, 2.0], [np.nan, 4.0], [5.0, 6.0]])
    mask = np.array([[True, True], [False, True], [True, True]])
    assert build(target=target, target_mask=mask).horizon == 1
    assert frame_error(target=target, target_mask=~mask) == (
        "active target values must be finite with shape [time, node]")


@pytest.mark.parametrize("changes, message", [
    # the graph is checked before any frame check
    (dict(node_ids=[], indptr=[0, 0], indices=[], data=[], horizon=0), "CSR indptr length must equal node_count + 1"),
    (dict(indices=[1, 5], owner_mask=[False, False]), "CSR edge index exceeds node count"),
    # masks before the target values, roles without covariates after the target values
    (dict(target=np.full((3, 2), np.nan), target_mask=np.ones((2, 2), dtype=bool)),
     "target mask must have shape [time, node]"),
    (dict(target=np.full((3, 2), np.nan), covariate_roles=["x"]),
     "active target values must be finite with shape [time, node]"),
    (dict(owner_mask=[False, False], horizon=0), "owner mask must match node ids and select at least one owner"),
])
def test_check_order(changes, message):
    assert frame_error(**changes) == message


def test_none_means_absent_for_every_optional_argument():
    frame = build(covariates=None, owner_mask=None, target_mask=None, imputed_mask=None, target_weights=None,
                  covariate_roles=None)
    assert frame.node_ids == ["a", "b"]
