/*
 * Supplies the checks and error wrappers that the forecaster class templates call. Each wrapper
 * catches one core error type and rethrows it as a Python RuntimeError or ValueError whose text
 * names the class, so a save or load failure says which model it belongs to. Interval levels are
 * checked separately, before any work is done.
 */
#include "py/forecasting/frame/statistical_forecaster.h"

#include "base/error.h"
#include "json/text_file.h"

#include <cmath>

namespace zandrel::py {
namespace {

[[noreturn]] void raise_read_failure(std::string_view class_name, std::string_view reason) {
    throw runtime_error("failed to read " + std::string(class_name) + " artifact: " + std::string(reason));
}

} // namespace

void check_prediction_interval_levels(const std::optional<std::vector<double>>& levels) {
    if (!levels) return;
    // NaN fails both comparisons and is rejected, as are 0 and 1 themselves: 0.95 passes and 1.0
    // raises.
    for (double level : *levels)
        if (!(level > 0.0 && level < 1.0))
            throw value_error("prediction interval levels must be finite values between 0 and 1");
}

void write_artifact(std::string_view class_name, const std::string& path, std::string_view text) {
    try {
        json::save_text(path, text);
    } catch (const zandrel::Error& e) {
        throw runtime_error("failed to write " + std::string(class_name) + " artifact: " + e.what());
    }
}

std::string read_artifact(std::string_view class_name, const std::string& path) {
    try {
        return json::read_text_file(path);
    } catch (const IoError& e) {
        raise_read_failure(class_name, e.message());
    }
}

void raise_serialize_failure(std::string_view class_name, const zandrel::Error& error) {
    throw runtime_error("failed to serialize " + std::string(class_name) + ": " + error.what());
}

void raise_parse_failure(std::string_view class_name, const json::ReadError& error) {
    throw value_error("failed to parse " + std::string(class_name) + " artifact: " + error.what());
}

} // namespace zandrel::py
