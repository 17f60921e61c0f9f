"""Counts that size an allocation up front (boosting rounds, classes, forecast horizons, variogram bins) are
checked before anything is allocated: a count no machine could hold is Python's MemoryError, which
`except Exception` catches, never the panic exception; the object is left as it was."""
import os
import re

import numpy as np
import pytest

from zandrel import _native as z

OBS = [(0.0, 0.0, 1.0), (1.0, 0.0, 2.0), (0.0, 1.0, 3.0)]
X = [[1.0], [2.0], [3.0]]
Y = [0.0, 1.0, 0.0]
PHYSICAL_BYTES = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


def too_big(count, size=None):
    """The refusal text for `count` elements; size None accepts any element size."""
    size_text = r"\d+" if size is None else str(size)
    return rf"cannot allocate {count} elements of {size_text} bytes: more than the memory of this machine"


CASES = [
    ("kalman horizon", lambda: z.utility_kalman_filter([1.0, 2.0, 3.0], horizon=2**62), too_big(2**62, 8)),
    ("kalman horizon 2**40", lambda: z.utility_kalman_filter([1.0, 2.0, 3.0], horizon=2**40), too_big(2**40, 8)),
    ("local level horizon", lambda: z.utility_local_level_kalman_filter([1.0, 2.0], horizon=2**62), too_big(2**62, 8)),
    ("variogram bins", lambda: z.utility_empirical_variogram(OBS, bin_count=2**62), too_big(2**62)),
    ("variogram bins 2**40", lambda: z.utility_empirical_variogram(OBS, bin_count=2**40), too_big(2**40)),
    ("variogram fit bins", lambda: z.utility_fit_ordinary_kriging_variogram(OBS, bin_count=2**62), too_big(2**62)),
    ("class count", lambda: z.ZandrelClassifier(class_count=2**60, min_samples_leaf=1).fit(X, Y), too_big(2**60, 24)),
    ("multiclass count", lambda: z.ZandrelClassifier(class_count=2**40, objective="multiclass_logloss",
                                                      min_samples_leaf=1).fit(X, Y), too_big(2**40, 24)),
    # Scores alone would fit in memory; with their gradient pairs they do not (a fit this size was killed
    # by the kernel for want of memory rather than refused).
    ("classes whose gradients cannot be held",
     lambda: z.ZandrelClassifier(class_count=PHYSICAL_BYTES // 30, min_samples_leaf=1).fit(X, Y), too_big(3)),
    ("regressor rounds", lambda: z.ZandrelRegressor(n_estimators=2**62, min_samples_leaf=1).fit(X, Y), too_big(2**62)),
    ("classifier rounds", lambda: z.ZandrelClassifier(n_estimators=2**62, min_samples_leaf=1).fit(X, Y), too_big(2**62)),
    ("ranker rounds", lambda: z.ZandrelRanker(n_estimators=2**62, min_samples_leaf=1).fit(X, Y, [3]), too_big(2**62)),
    ("pit bins", lambda: z.prob_pit_bins_value([0.5], [0.5], [[0.5]], 2**40), too_big(2**40, 16)),
    # Two seasonal terms a harmonic, each with a name: an order this size was laid out until memory ran out.
    ("fourier order", lambda: z.NeuralPanelForecaster(yearly_fourier_order=2**40).fit(
        z.ForecastFrame([("a", f"2024-01-{d:02d}", float(d)) for d in range(1, 11)], "D")), too_big(2**42)),
    ("quantile rounds", lambda: z.QuantileRegressorSet([0.5], n_estimators=2**62, min_samples_leaf=1).fit(
        np.array(X), np.array(Y)), too_big(2**62)),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_count_no_machine_can_hold_is_a_memory_error(call, message):
    try:
        call()
    except Exception as error:  # MemoryError is an Exception; the panic exception is not
        assert type(error) is MemoryError
        assert re.fullmatch(message, error.args[0]), error.args
    else:
        pytest.fail("no error")


def test_a_refused_fit_leaves_the_model_as_it_was():
    model = z.ZandrelRegressor(n_estimators=2, min_samples_leaf=1)
    model.fit(X, Y)
    before = model.predict(X)
    huge = z.ZandrelRegressor(n_estimators=2**62, min_samples_leaf=1)
    with pytest.raises(MemoryError):
        huge.fit(X, Y)
    assert not huge.is_fitted
    assert model.predict(X) == before
