/*
 * Writes a target scaler as a JSON object with sorted keys "mean" and "scale", and any NaN or
 * infinite value becomes null.
 */
#include "core/forecasting/boosted/target_scaler.h"

#include "json/value.h"

#include <cmath>

namespace zandrel::core {

namespace {

json::Value number_or_null(double v) {
    return std::isfinite(v) ? json::Value::f64(v) : json::Value(nullptr);
}

} // namespace

json::Value TargetScaler::to_json_value() const {
    return json::Value::sorted({{"mean", number_or_null(mean)}, {"scale", number_or_null(scale)}});
}

} // namespace zandrel::core
