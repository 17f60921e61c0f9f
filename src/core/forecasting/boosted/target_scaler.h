// A per-series target scaler as the target transforms' metadata shows it: the series mean and scale.
#pragma once

#include "json/fwd.h"

namespace zandrel::core {

struct TargetScaler {
    double mean = 0.0;
    double scale = 1.0;

    // {"mean": number, "scale": number}; a non-finite value is null.
    json::Value to_json_value() const;
};

} // namespace zandrel::core
