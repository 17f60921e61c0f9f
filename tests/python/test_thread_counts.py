"""Worker counts the booster classes keep: None or 1..4096. Zero and counts beyond what the pool can honour are
refused when the object is built, never narrowed (a wrapped count used to report one number and run another,
and a huge one crashed inside the thread library)."""
import pytest

from isolated_run import assert_prints_ok
from zandrel import _native as z

X = [[0.0], [1.0], [2.0], [3.0], [4.0], [5.0]]
Y = [0.0, 1.0, 0.0, 1.0, 0.0, 1.0]
CLASSES = {
    "ZandrelRegressor": lambda **kw: z.ZandrelRegressor(**kw),
    "ZandrelClassifier": lambda **kw: z.ZandrelClassifier(**kw),
    "ZandrelRanker": lambda **kw: z.ZandrelRanker(**kw),
    "QuantileRegressorSet": lambda **kw: z.QuantileRegressorSet([0.5], **kw),
}
AT_MOST = "n_threads must be at most 4096"


@pytest.mark.parametrize("name", sorted(CLASSES))
@pytest.mark.parametrize(
    "n, message",
    [(0, "n_threads must be positive"), (4097, AT_MOST), (2**31 - 1, AT_MOST), (2**32, AT_MOST),
     (2**32 + 1, AT_MOST), (2**53 + 1, AT_MOST), (2**62, AT_MOST), (2**64 - 1, AT_MOST)],
)
def test_counts_outside_one_to_4096_are_refused(name, n, message):
    with pytest.raises(ValueError) as info:
        CLASSES[name](n_threads=n)
    assert info.value.args == (message,)


def test_the_largest_count_and_none_are_kept_as_given():
    for n in (1, 4096, None):
        assert z.ZandrelRegressor(n_threads=n).n_threads == n


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_counts_beyond_an_unsigned_64_bit_integer_are_the_interpreters_overflow(name):
    with pytest.raises(OverflowError):
        CLASSES[name](n_threads=2**64)
    with pytest.raises(OverflowError):
        CLASSES[name](n_threads=-1)


def test_the_thread_check_comes_before_the_numeric_checks():
    with pytest.raises(ValueError) as info:
        z.ZandrelRegressor(n_threads=2**40, n_estimators=0)
    assert info.value.args == (AT_MOST,)


def test_a_huge_count_after_a_fit_is_refused_without_a_crash():
    # This used to crash the process inside the thread library; run it apart with a time limit.
    code = f"""
import zandrel._native as z
m = z.ZandrelRegressor(n_estimators=2, min_samples_leaf=1)
m.fit({X!r}, {Y!r})
for n in (2**31 - 1, 2**62, 2**53 + 1):
    try:
        z.ZandrelRegressor(n_estimators=2, min_samples_leaf=1, n_threads=n)
    except ValueError as e:
        assert e.args == ({AT_MOST!r},), e.args
    else:
        raise SystemExit("accepted " + str(n))
small = z.ZandrelRegressor(n_estimators=2, min_samples_leaf=1, n_threads=3)
small.fit({X!r}, {Y!r})
assert small.predict({X!r}) == m.predict({X!r})
print("ok")
"""
    assert_prints_ok(code)


def test_results_do_not_depend_on_how_many_arenas_came_before():
    # More distinct counts than the cache keeps: the arenas are released and rebuilt, the fits agree.
    x = [[float(i % 13), float(i % 7)] for i in range(120)]
    y = [float((i * 7) % 11) for i in range(120)]
    reference = z.ZandrelRegressor(n_estimators=5, min_samples_leaf=2, n_threads=1)
    reference.fit(x, y)
    expected = reference.predict(x)
    for n in list(range(2, 14)) + [2, 3]:
        model = z.ZandrelRegressor(n_estimators=5, min_samples_leaf=2, n_threads=n)
        model.fit(x, y)
        assert model.predict(x) == expected, n
