"""Work split over the pool stops as a whole: when one task of a call runs out of memory, its siblings stop at
their next check and the call raises that MemoryError instead of running on; and memory that cannot be had
anywhere in a call reaches Python as MemoryError, never as another error. Each case runs in its own
interpreter under an address-space limit set just above what it already holds."""
import os

import pytest

from isolated_run import assert_prints_ok

pytestmark = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer's shadow memory cannot live under an address-space limit")

LIMIT_ABOVE_NOW = """
import datetime, resource
import zandrel._native as z

def limit_address_space(extra_bytes):
    size = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + extra_bytes, resource.RLIM_INFINITY))
"""


def test_a_horizon_step_out_of_memory_stops_the_other_steps():
    # Each step reserves about 1.5 GB for its 10**7 trees: with 2.2 GB to spare one step can start boosting
    # (for a very long time) while the next one's reservation fails. The call must end with that failure.
    code = LIMIT_ABOVE_NOW + """
rows = [(f"s{s}", (datetime.date(2024, 1, 1) + datetime.timedelta(days=d)).isoformat(),
         float((d * (s + 3)) % 7) + d / 10) for s in range(3) for d in range(62)]
frame = z.ForecastFrame(rows, "D")
z.ZandrelDirectForecaster(fit_horizon=5, lags=[1, 2], n_estimators=3).fit(frame)  # every worker exists
m = z.ZandrelDirectForecaster(fit_horizon=5, lags=[1, 2, 3, 4, 5], n_estimators=10**7, learning_rate=0.1)
before = m.metadata_json()
limit_address_space(2200 << 20)
try:
    m.fit(frame)
except MemoryError:
    pass
else:
    raise SystemExit("fitted")
assert m.metadata_json() == before
print("ok")
"""
    assert_prints_ok(code, timeout=60)


def test_memory_that_cannot_be_had_is_a_memory_error():
    # The first call builds the worker pool; with no room for its threads that fails, and must say so as
    # MemoryError (it used to be "ValueError: invalid input: std::bad_alloc"). Once there is room it works.
    code = LIMIT_ABOVE_NOW + """
rows = [("a", f"2024-01-{d:02d}", float(d)) for d in range(1, 29)]
limit_address_space(1 << 20)
for _ in range(3):
    try:
        z.ForecastFrame(rows, "D")
    except MemoryError:
        pass
    else:
        raise SystemExit("built without memory")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert len(z.ForecastFrame(rows, "D").rows()) == 28
print("ok")
"""
    assert_prints_ok(code, timeout=60)


def test_a_fit_of_three_hundred_lanes_near_the_address_space_limit_fits_or_is_a_memory_error():
    # 300 lanes of 1,000 days with 800 MiB of address space to spare. The fit once held every row's generated
    # covariates twice and every window's rows apart, some 3.5 GB of small blocks: running out among them, the
    # worker's first exception could not get its thread-local data and the process ended. Where memory runs
    # out varies from run to run, so the fit runs twice. A fit that fits leaves a usable model; one that does
    # not leaves the model as it was.
    code = LIMIT_ABOVE_NOW + """
import json
days = [(datetime.date(2000, 1, 1) + datetime.timedelta(days=d)).isoformat() for d in range(1000)]
frame = z.ForecastFrame([(f"o{i}:d{i % 7}", days[d], float(10 + d % 5 + (d * 7) % 3 + i % 4))
                         for i in range(300) for d in range(1000)], "D")
m = z.LaneNeuralPanelForecaster(n_lags=14, epochs=1)
before = m.metadata_json()
limit_address_space(800 << 20)
try:
    m.fit(frame)
except MemoryError:
    assert m.metadata_json() == before
else:
    assert len(json.loads(m.quantiles_json(1))["series"]) == 300
print("ok")
"""
    for _ in range(2):
        assert_prints_ok(code, timeout=120)
