/*
 * Fits one shared network for a whole panel of series and forecasts with it recursively, one step
 * at a time. fit reads every target into a single standard scaler, turns the frame's training
 * windows into flat scaled inputs, trains a fresh network on them, and keeps each series' last
 * window and last row. predict feeds each series' window through the network once per step and
 * slides the step's forecast into the window for the next step. Failures raised by the neural
 * layer reach callers as core invalid input. metadata reports the configuration.
 */
#include "neural/forecasting/nbeats.h"

#include "base/interrupt.h"
#include "core/error.h"
#include "core/forecasting/frame/frequency.h"
#include "neural/error.h"
#include "neural/forecasting/window_dataset.h"
#include "neural/forecasting/window_kernels.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

namespace zandrel::neural {
namespace {

// One value per variant; fresh_network picks by is_nhits and passes it as TanhMlp::create's last
// argument.
constexpr double kNBeatsPhase = 0.017;
constexpr double kNHiTSPhase = 0.031;
// advance_timestamp refuses more steps than this; a longer forecast could never finish.
constexpr std::uint64_t kMaxHorizon = 2147483647;

constexpr std::array kOperations{accelerator::AcceleratorOperation::TanhMlpTraining,
                                 accelerator::AcceleratorOperation::Dense};

// A neural failure reaches the caller as invalid input carrying its display text.
template <class F> decltype(auto) as_core_errors(F&& f) {
    // decltype(auto) keeps f's own return type, void included, so both fit's lambda and predict's
    // forward pass can use it. Exceptions other than NeuralError pass through unchanged.
    try {
        return f();
    } catch (const NeuralError& e) {
        throw core::CoreError::invalid_input(e.message());
    }
}

// The backend selection as a sorted object. The available names keep the selection's order.
json::Value selection_value(const accelerator::BackendSelection& selection) {
    json::Value::Array available;
    for (const std::string& name : selection.available)
        available.emplace_back(name);
    return json::Value::sorted({{"available", json::Value(std::move(available))},
                                {"requested", json::Value(selection.requested)},
                                {"selected", json::Value(selection.selected)}});
}

} // namespace

std::span<const accelerator::AcceleratorOperation> window_forecaster_operations() {
    return kOperations;
}

WindowForecaster WindowForecaster::create(WindowForecasterConfig config) {
    if (config.input_size == 0) throw invalid_argument("input_size must be positive");
    if (config.hidden_size == 0) throw invalid_argument("hidden_size must be positive");
    if (config.epochs == 0) throw invalid_argument("epochs must be positive");
    // The negated comparison rejects zero and negative rates alike.
    if (!std::isfinite(config.learning_rate) || !(config.learning_rate > 0.0))
        throw invalid_argument("learning_rate must be finite and positive");
    if (config.pooling_size && (*config.pooling_size < 1 || *config.pooling_size > config.input_size))
        throw invalid_argument("pooling_size must be between 1 and input_size");
    WindowForecaster model;
    model.config_ = std::move(config);
    // A network exists from creation, so network() is valid before any fit.
    model.network_ = model.fresh_network();
    return model;
}

std::uint64_t WindowForecaster::input_width() const {
    const std::uint64_t n = config_.input_size;
    if (!config_.pooling_size) return n;
    const std::uint64_t k = *config_.pooling_size;
    // Ceiling division without computing n + k - 1, which could overflow near the type's maximum.
    // For example, input_size 8 with pooling 3 gives 2 + 1 = 3.
    return n / k + (n % k != 0 ? 1 : 0);
}

TanhMlp WindowForecaster::fresh_network() const {
    return TanhMlp::create(input_width(), config_.hidden_size, config_.backend,
                           is_nhits() ? kNHiTSPhase : kNBeatsPhase);
}

// Dereferences the scaler, so it may only run after fit. Both branches standardise with the
// panel-wide mean and scale; the second also pools in groups of pooling_size.
std::vector<double> WindowForecaster::network_input(std::span<const double> window) const {
    const StandardScaler& s = *scaler_;
    return is_nhits() ? standardised_series_input(window, s.mean, s.scale, *config_.pooling_size)
                      : standardised_series_input(window, s.mean, s.scale);
}

void WindowForecaster::fit(const core::ForecastFrame& frame) {
    // Everything new is built aside and swapped in together, so a failure anywhere changes nothing.
    as_core_errors([&] {
        // The windows are built first, so a frame they reject fails before any other work.
        WindowDataset dataset = build_window_dataset(frame, config_.input_size);
        std::vector<double> targets_of_rows;
        targets_of_rows.reserve(frame.rows.size());
        InterruptBudget budget; // every pass over the rows and windows looks within it
        // All series feed one scaler, so every series is scaled with the same mean and scale.
        for (const core::ForecastRow& row : frame.rows) {
            budget.spend(1);
            targets_of_rows.push_back(row.target);
        }
        const StandardScaler scaler = StandardScaler::fit(targets_of_rows);
        targets_of_rows = {};

        const std::size_t width = static_cast<std::size_t>(input_width());
        std::vector<double> inputs;
        std::vector<double> targets;
        // Inputs are flat: window w takes the range from w * width to (w + 1) * width.
        inputs.reserve(dataset.windows.size() * width);
        targets.reserve(dataset.windows.size());
        for (const TrainingWindow& window : dataset.windows) {
            budget.spend(4 * window.inputs.size() + 16);
            StandardisedPair pair =
                is_nhits()
                    ? standardised_training_pair(window.inputs, window.target, scaler.mean, scaler.scale,
                                                 *config_.pooling_size)
                    : standardised_training_pair(window.inputs, window.target, scaler.mean, scaler.scale);
            inputs.insert(inputs.end(), pair.inputs.begin(), pair.inputs.end());
            targets.push_back(pair.target);
        }
        // The windows are released before training to lower peak memory; only last_windows is
        // still needed.
        dataset.windows = {};

        // Each fit trains a fresh network, so a refit never continues from the previous weights.
        TanhMlp network = fresh_network();
        network.train(inputs, targets, config_.epochs, config_.learning_rate);

        // last_series_row of every series id, gathered in one pass: asking the frame once per series would
        // scan every row once per series.
        std::map<std::string_view, const core::ForecastRow*> last_of;
        for (const core::ForecastRow& row : frame.rows) {
            budget.spend(64); // a keyed look-up
            // Later rows overwrite earlier ones, so each series keeps its last row in frame order.
            // The keys view the frame's ids and are copied into owned strings below.
            last_of[row.series_id] = &row;
        }
        std::map<std::string, core::ForecastRow> last_rows;
        for (const auto& [id, row] : last_of)
            last_rows.emplace(std::string(id), *row);

        network_ = std::move(network);
        scaler_ = scaler;
        frequency_ = dataset.frequency;
        last_windows_ = std::move(dataset.last_windows);
        last_rows_ = std::move(last_rows);
    });
}

core::ForecastResult WindowForecaster::predict(std::uint64_t horizon) const {
    if (horizon == 0) core::raise_invalid_input("forecast horizon must be positive");
    if (!is_fitted())
        core::raise_invalid_input(is_nhits() ? "NHiTSForecaster must be fit before predict"
                                             : "NBeatsForecaster must be fit before predict");
    const std::size_t series = last_windows_.size();
    std::vector<core::ForecastPrediction> predictions;
    // Ensures series * steps fits in the vector. The max with 1 avoids dividing by zero for an
    // empty panel.
    if (horizon > kMaxHorizon || horizon > predictions.max_size() / std::max<std::size_t>(series, 1))
        core::raise_invalid_input("forecast horizon is too large");
    const std::size_t steps = static_cast<std::size_t>(horizon);
    // Series-major layout: with horizon 3, step 2 of the second series goes to index 1 * 3 + 1 =
    // 4.
    predictions.resize(series * steps);

    std::vector<std::vector<double>> windows;
    std::vector<const core::ForecastRow*> anchors;
    windows.reserve(series);
    // The windows are copied so predict stays const. anchors matches windows by index. A missing
    // last row is stored as null and raised only when that series' first output is written.
    for (const auto& [id, window] : last_windows_) {
        windows.push_back(window);
        const auto found = last_rows_.find(id);
        anchors.push_back(found == last_rows_.end() ? nullptr : &found->second);
    }
    const StandardScaler& scaler = *scaler_;
    std::vector<std::vector<double>> inputs(series);
    for (std::size_t s = 1; s <= steps; ++s) {
        check_interrupt();
        InterruptBudget budget; // a step of many series is long on its own
        for (std::size_t i = 0; i < series; ++i) {
            budget.spend(4 * windows[i].size() + 16);
            inputs[i] = network_input(windows[i]);
        }
        // One batched forward pass per step covers every series.
        const std::vector<double> outputs = as_core_errors([&] { return nbeats_forward(network_, inputs); });
        std::size_t i = 0;
        // This walks the same map order as the setup loop, so i indexes the matching window,
        // anchor and output.
        for (const auto& entry : last_windows_) {
            budget.spend(entry.second.size() + 128); // a timestamp and a prediction record
            const std::string& id = entry.first;
            if (anchors[i] == nullptr)
                core::raise_invalid_input("missing fitted timestamp tail for series '" + id + "'");
            const double value = scaler.inverse_transform(outputs[i]);
            predictions[i * steps + (s - 1)] =
                core::ForecastPrediction{id, core::advance_timestamp(anchors[i]->timestamp, *frequency_, s),
                                         s, std::string(model_name()), value};
            // The window slides: the oldest value leaves and the forecast in target units enters.
            // network_input standardises it again, so step s + 1 builds on step s. An empty window
            // stays empty.
            std::vector<double>& window = windows[i];
            if (!window.empty()) {
                window.erase(window.begin());
                window.push_back(value);
            }
            ++i;
        }
    }
    return core::ForecastResult::create(std::move(predictions));
}

json::Value WindowForecaster::metadata() const {
    json::Value::Object members{
        {"backend", selection_value(config_.backend)},
        {"epochs", json::Value::u64(config_.epochs)},
        {"hidden_size", json::Value::u64(config_.hidden_size)},
        {"input_size", json::Value::u64(config_.input_size)},
        {"learning_rate", json::Value::f64(config_.learning_rate)},
        {"model", json::Value(std::string(model_name()))},
    };
    // Only N-HiTS adds pooling_size; sorting puts it among the other keys.
    if (config_.pooling_size) members.emplace_back("pooling_size", json::Value::u64(*config_.pooling_size));
    return json::Value::sorted(std::move(members));
}

} // namespace zandrel::neural
