// Module functions over rank buckets, bucket calibration and the long/short portfolio of ranked assets, in
// registration order.
#pragma once

#include "py/frame/call.h"

namespace zandrel::py {
extern const Entry portfolio_summary_value_entry;
extern const Entry extreme_portfolio_decisions_value_entry;
extern const Entry rank_hit_rates_value_entry;
extern const Entry rank_buckets_value_entry;
extern const Entry rank_scored_assets_value_entry;
extern const Entry rank_portfolio_summary_value_entry;
extern const Entry rank_portfolio_decision_loss_value_entry;
extern const Entry rank_probability_calibration_value_entry;
extern const Entry calibrated_rank_bucket_probabilities_value_entry;
} // namespace zandrel::py
