// The regression losses of a booster fit: what they start from, the residual each round's tree is fitted to,
// and whether targets are trained on a log scale. Parameters are checked by the fit, not here.
#pragma once

#include "json/fwd.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace zandrel::core {

struct L2Loss {
    friend bool operator==(const L2Loss&, const L2Loss&) = default;
};
struct L1Loss {
    friend bool operator==(const L1Loss&, const L1Loss&) = default;
};
struct HuberLossConfig {
    double delta = 1.0;
    friend bool operator==(const HuberLossConfig&, const HuberLossConfig&) = default;
};
struct LogL2LossConfig {
    double offset = 1.0;
    friend bool operator==(const LogL2LossConfig&, const LogL2LossConfig&) = default;
};
struct QuantileLossConfig {
    double alpha = 0.5;
    friend bool operator==(const QuantileLossConfig&, const QuantileLossConfig&) = default;
};

// The alternative index is the loss's kind number.
using LossConfig = std::variant<L2Loss, L1Loss, HuberLossConfig, LogL2LossConfig, QuantileLossConfig>;
enum class LossKind : std::uint8_t { L2 = 0, L1 = 1, Huber = 2, LogL2 = 3, Quantile = 4 };

inline LossKind loss_kind(const LossConfig& loss) {
    return static_cast<LossKind>(loss.index());
}
// The squared-error losses, whose leaves and node losses come from running sums.
inline bool is_squared_loss(const LossConfig& loss) {
    return loss_kind(loss) == LossKind::L2 || loss_kind(loss) == LossKind::LogL2;
}

enum class PredictionTransform : std::uint8_t { Identity = 0, Expm1 = 1 };
// Expm1 exactly for LogL2, whose training targets are ln(y + offset).
PredictionTransform prediction_transform(const LossConfig& loss);

// The starting score of a fit (weighted mean, median or quantile by loss). Throws CoreError (invalid input)
// with the loss module's messages.
double initial_prediction(const LossConfig& loss, std::span<const double> targets,
                          std::optional<std::span<const double>> weights);

// The residual of one row that a round's tree is fitted to. Inline: the rounds take it for every row.
inline double loss_residual(const LossConfig& loss, double target, double prediction) {
    switch (loss_kind(loss)) {
    case LossKind::Huber: {
        const double delta = std::get<HuberLossConfig>(loss).delta;
        return std::clamp(target - prediction, -delta, delta);
    }
    case LossKind::Quantile: {
        const double alpha = std::get<QuantileLossConfig>(loss).alpha;
        return target > prediction ? alpha : alpha - 1.0;
    }
    default:
        return target - prediction;
    }
}

const json::RecordDesc& json_record(const HuberLossConfig*);
const json::RecordDesc& json_record(const LogL2LossConfig*);
const json::RecordDesc& json_record(const QuantileLossConfig*);
// "L2", "L1", or {"Huber": {...}} / {"LogL2": {...}} / {"Quantile": {...}}.
const json::EnumDesc& json_enum(const LossConfig*);

std::string loss_config_to_json(const LossConfig& loss, json::Layout layout);
LossConfig loss_config_from_json(std::string_view text);
LossConfig loss_config_from_value(const json::Value& value);

} // namespace zandrel::core
