// Module functions over the Kalman filters. Bodies convert the arguments and check the variances with the
// interpreter lock held, then smooth and forecast with the lock released and return the JSON text.
#include "py/geo/kalman_functions.h"

#include <string>

#include "core/utilities/kalman.h"
#include "core/utilities/kalman_json.h"
#include "py/frame/convert.h"
#include "py/frame/pool.h"

namespace zandrel::py {

namespace {

using namespace zandrel::core;

Ref utility_kalman_filter(Call& c) {
    const std::vector<double> values = c.f64s(0);
    // The config's fields are filled in signature order: the level process variance, then the
    // trend process variance, then the observation variance.
    const KalmanConfig config{c.f64_or(1, 0.05), c.f64_or(2, 0.005), c.f64_or(3, 1.0)};
    const std::uint64_t horizon = c.u64_or(4, 0);
    // The default z is the two-sided 95% standard normal quantile. The same z goes to both the
    // filter and the JSON, so they describe the same interval.
    const double interval_z = c.f64_or(5, 1.959963984540054);
    // Variances are checked with the lock held, so invalid input raises before the lock is ever
    // released.
    validate_kalman_variances(config);
    const std::string text = run_released(std::nullopt, [&] {
        return kalman_filter_json(run_kalman_filter(values, config, horizon, interval_z), interval_z);
    });
    return to_py(std::string_view(text));
}

Ref utility_local_level_kalman_filter(Call& c) {
    const std::vector<double> values = c.f64s(0);
    const double q = c.f64_or(1, 0.05);
    const double r = c.f64_or(2, 1.0);
    const std::uint64_t horizon = c.u64_or(3, 0);
    const double interval_z = c.f64_or(4, 1.959963984540054);
    // q and r are checked here before the released run, as in the filter above.
    validate_local_level_kalman_variances(q, r);
    const std::string text = run_released(std::nullopt, [&] {
        return local_level_kalman_filter_json(
            run_local_level_kalman_filter(values, q, r, horizon, interval_z), interval_z);
    });
    return to_py(std::string_view(text));
}

} // namespace

// The header declares this array with two entries, so its length must stay in step with the
// declaration.
const Entry kalman_function_entries[] = {
    def<"utility_kalman_filter(values, level_process_variance=0.05, trend_process_variance=0.005, "
        "observation_variance=1.0, horizon=0, interval_z=1.959963984540054)",
        utility_kalman_filter>(),
    def<"utility_local_level_kalman_filter(values, level_process_variance=0.05, observation_variance=1.0, "
        "horizon=0, interval_z=1.959963984540054)",
        utility_local_level_kalman_filter>(),
};

} // namespace zandrel::py
