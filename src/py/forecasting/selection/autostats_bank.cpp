// The AutoStatsBank class: the objective name is read here, everything else is the core bank's.
#include "py/forecasting/selection/autostats_bank.h"

#include "py/forecasting/frame/statistical_forecaster.h"

namespace zandrel::py {
namespace {

using Bank = AutoStatsBankObject;

// ASCII capitals lowered and "-" read as "_"; nothing else changes (a space stays and fails the match).
std::string normalised_objective(std::string text) {
    // The match is byte by byte and ASCII only. For example, "Smape-MASE_Average" becomes
    // "smape_mase_average", while non-ASCII bytes and spaces pass through unchanged.
    for (char& ch : text) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch == '-') ch = '_';
    }
    return text;
}

Ref autostats_bank_new(Call& c) {
    const std::uint64_t season_length = c.u64(0);
    const std::optional<std::uint64_t> validation_window = c.opt_u64(1);
    // Because the text is normalised before comparison, "MSE" and "Mean-Squared-Error" are
    // accepted. The error message quotes the normalised text, not the caller's.
    const std::string objective = normalised_objective(c.str_or(2, "mean_squared_error"));
    std::optional<std::uint64_t> smape_mase_seasonality;
    // Both SMAPE names set the seasonality to max(season_length, 1), so season_length 0 becomes 1.
    // The squared-error names leave it empty, and any other name raises before the bank is
    // created.
    if (objective == "smape_mase_average" || objective == "owa_proxy")
        smape_mase_seasonality = std::max<std::uint64_t>(season_length, 1);
    else if (objective != "mean_squared_error" && objective != "mse")
        throw value_error("unsupported validation_objective " + objective +
                          "; expected mean_squared_error or smape_mase_average");
    return new_object<Bank>(c.type(), Bank{core::AutoStatsBank::create(season_length, validation_window,
                                                                       smape_mase_seasonality)});
}

const Entry autostats_bank_constructor = constructor<
    "AutoStatsBank(season_length, validation_window=None, validation_objective=\"mean_squared_error\")",
    autostats_bank_new, py_err_from_core_error>();
// The bank has no methods of its own. It uses the same forecaster entries as the other models.
const auto autostats_bank_entries = forecaster_shape::forecaster_entries<Bank>();

} // namespace

const ClassDef AutoStatsBankObject::python{"AutoStatsBank", &autostats_bank_constructor,
                                           autostats_bank_entries};

} // namespace zandrel::py
