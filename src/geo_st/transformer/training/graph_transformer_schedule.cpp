/*
 * Drives one training run of the graph transformer over prepared fit data. The long-short profile
 * can first pretrain on masked patches. It then builds per-window frozen patch caches when they
 * fit the value limit, and trains in batches with a halving learning rate, clipped mean gradients
 * and the optimizer step. Other profiles train window by window at a fixed rate. The pretraining
 * and batch loops advance counters in the progress record, skip units a resumed run already did
 * and checkpoint after each unit; the window loop keeps no counter.
 */
#include "geo_st/transformer/training/graph_transformer_schedule.h"

#include "base/allocation.h"
#include "base/interrupt.h"
#include "base/parallel_tasks.h"
#include "geo_st/frame/dense_ops.h"
#include "geo_st/lsttn/lsttn_pretraining.h"
#include "geo_st/transformer/forward/frozen_patch_cache.h"
#include "geo_st/transformer/training/graph_transformer_optimizer.h"
#include "geo_st/transformer/model/parameter_blocks.h"
#include "geo_st/transformer/forward/spatial_shift_divisions.h"
#include "geo_st/transformer/training/supervised_window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include <tbb/parallel_for.h>

namespace zandrel::st {

namespace {

// The largest L2 norm a batch gradient keeps after clipping.
constexpr double kClipNorm = 3.0;
// 2^27 values, which at the 4 bytes per value charged below is 512 MiB.
constexpr std::uint64_t kCacheValueLimit = std::uint64_t{1} << 27;
constexpr std::uint64_t kCacheWindowsPerChunk = 16; // Ctrl-C is checked between chunks
// Each listed epoch the run has reached halves the rate again: epoch 0 runs at the full rate,
// epochs 1–17 at half, 18–35 at a quarter, and epoch 72 on at a 32nd.
constexpr std::array<std::uint64_t, 5> kHalvingEpochs = {1, 18, 36, 54, 72};

bool is_long_short(const PaperGraphTransformerConfig& config) {
    return config.profile == PaperGraphTransformerProfile::LongShortFusion;
}

// A value with `digits` decimals, non-finite values spelled NaN, inf and -inf.
std::string fixed(double value, int digits) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    // Most values fit the 64-byte buffer. A large magnitude such as 1e300 with 8 decimals needs
    // more, so the length n from the first call sizes a second call, and the terminator slot is
    // dropped afterwards.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) return buffer;
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.*f", digits, value);
    text.pop_back();
    return text;
}

void progress_line(const std::string& line) {
    std::cerr << line << '\n' << std::flush;
}

std::string fraction(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + "/" + std::to_string(total);
}

std::span<const std::vector<double>> window_rows(const Rows& rows, std::uint64_t origin,
                                                 std::uint64_t length) {
    // Bounds test written so origin + length cannot overflow. The returned span views the rows in
    // place.
    if (origin > rows.size() || length > rows.size() - origin)
        throw std::logic_error("training window beyond the history");
    return {rows.data() + origin, length};
}

void pretrain(const LsttnTrainingRun& run, const GraphTransformerFitData& data,
              LsttnTrainingProgress& progress) {
    const PaperGraphTransformerConfig& config = run.config;
    const std::uint64_t lookback = config.lookback;
    const std::vector<std::uint64_t> origins = pretraining_window_origins(data.history.size(), lookback);
    const std::uint64_t windows = origins.size(), epochs = lsttn_pretraining_epochs(config.epochs);
    const std::uint64_t total = saturating_product(windows, epochs);
    for (std::uint64_t e = 0; e < epochs; ++e)
        for (std::uint64_t i = 1; i <= windows; ++i) {
            // g numbers windows from 1 across all epochs, so it equals the count completed after
            // this window. With 3 windows, epoch 1 window 2 is g = 5, and a run resumed at 4 skips
            // the first four.
            const std::uint64_t g = e * windows + i;
            if (g <= progress.pretraining_completed) continue;
            check_interrupt();
            pretrain_masked_patches(progress.state, window_rows(data.history, origins[i - 1], lookback),
                                    lookback, data.backend, config.learning_rate, config.weight_decay);
            progress.pretraining_completed = g;
            progress_line("LSTTN pretrain epoch " + fraction(e + 1, epochs) + " window " +
                          fraction(i, windows) + " (" + fraction(g, total) + ")");
            // The checkpoint sees pretraining_completed already advanced, so a resume restarts
            // after this window.
            run.checkpoint(progress);
        }
}

// The frozen encodings of every supervised window, windows in parallel.
std::vector<FrozenPatchCache> build_window_caches(const TrainableGraphTransformerState& state,
                                                  const Rows& history, std::span<const std::uint64_t> origins,
                                                  std::uint64_t lookback) {
    // Within the value bound a cache of one-unit rows is mostly row overhead; refuse what cannot be held.
    const std::uint64_t rows = saturating_product(
        saturating_product(origins.size(), patch_count(lookback, state.layout().patch_width)), state.nodes);
    checked_allocation_bytes(rows, sizeof(std::vector<float>) + state.hidden * sizeof(float));
    std::vector<FrozenPatchCache> caches(origins.size());
    // Windows go in chunks of 16, so an interrupt is seen between chunks as well as inside each
    // parallel task. Each task writes only its own slot of caches.
    for (std::size_t first = 0; first < origins.size(); first += kCacheWindowsPerChunk) {
        check_interrupt();
        const std::size_t last = std::min<std::size_t>(origins.size(), first + kCacheWindowsPerChunk);
        tbb::parallel_for(first, last, [&](std::size_t w) {
            check_interrupt();
            caches[w] = build_frozen_patch_cache(state, window_rows(history, origins[w], lookback), lookback,
                                                 nullptr);
        });
    }
    return caches;
}

void train_windows(const LsttnTrainingRun& run, const GraphTransformerFitData& data,
                   std::span<const std::uint64_t> origins, TrainableGraphTransformerState& state) {
    const PaperGraphTransformerConfig& config = run.config;
    const std::uint64_t lookback = config.lookback, horizon = run.frame.horizon;
    const bool shifted = config.profile == PaperGraphTransformerProfile::SpatialShiftGraphonMoe;
    // This loop keeps no progress counter and calls no checkpoint, and its rate never halves.
    for (std::uint64_t epoch = 0; epoch < config.epochs; ++epoch)
        for (std::uint64_t s : origins) {
            check_interrupt();
            // Targets are rows s + lookback through s + lookback + horizon - 1 of the owner-masked
            // table, minus the last input row of the unmasked history. For s = 0, lookback 12 and
            // horizon 3 this is rows 12–14 minus row 11.
            const Rows targets =
                delta_target_rows(data.targets, data.history.at(s + lookback - 1), s + lookback, horizon);
            SupervisedWindow window;
            window.rows = window_rows(data.history, s, lookback);
            window.row_count = lookback;
            window.adjacency = &data.adjacency;
            window.targets = targets;
            window.origin = s;
            if (!shifted) {
                train_supervised_window(state, config, window, config.learning_rate, config.weight_decay,
                                        data.backend);
                continue;
            }
            // The shifted profile splits each window's rate over two updates. The second sets the
            // shift flag and takes the division at the step after the window: 4 divisions, s = 5
            // and lookback 12 give 17 mod 4 = 1.
            const double half = config.learning_rate * 0.5;
            train_supervised_window(state, config, window, half, config.weight_decay, data.backend);
            window.shift_flag = true;
            window.division = data.divisions.at((s + lookback) % data.divisions.size());
            train_supervised_window(state, config, window, half, config.weight_decay, data.backend);
        }
}

void train_batches(const LsttnTrainingRun& run, const GraphTransformerFitData& data,
                   std::span<const std::uint64_t> origins, const std::vector<FrozenPatchCache>* caches,
                   LsttnTrainingProgress& progress) {
    const PaperGraphTransformerConfig& config = run.config;
    // A batch size of 0 counts as 1. The batch count rounds up, so 10 origins in batches of 4 give
    // batches of 4, 4 and 2.
    const std::uint64_t batch_size = std::max<std::uint64_t>(config.batch_size, 1);
    const std::uint64_t batches = (origins.size() + batch_size - 1) / batch_size;
    const std::uint64_t total = saturating_product(batches, config.epochs);
    LsttnOriginData shared;
    shared.lookback = config.lookback;
    shared.origins = origins;
    shared.input_rows = &data.history;
    shared.target_rows = &data.targets;
    shared.frame = &run.frame;
    shared.adjacency = &data.adjacency;
    shared.time_features = data.time_features ? &*data.time_features : nullptr;
    shared.caches = caches;
    TrainableGraphTransformerState& state = progress.state;
    for (std::uint64_t e = 0; e < config.epochs; ++e) {
        const double rate = lsttn_epoch_learning_rate(config.learning_rate, e);
        for (std::uint64_t b = 0; b < batches; ++b) {
            // Unlike pretraining, g counts batches from 0 and the resume test is g < completed;
            // both skip exactly the completed units.
            const std::uint64_t g = batches * e + b;
            if (g < progress.supervised_batches_completed) continue;
            check_interrupt();
            const std::uint64_t first = b * batch_size;
            // The final batch takes only the origins that are left.
            const auto batch =
                origins.subspan(first, std::min<std::uint64_t>(batch_size, origins.size() - first));
            OriginGradient mean =
                mean_batch_gradient(batch_window_gradients(state, shared, batch), state.parameters.size());
            // Frozen-block gradients are zeroed before clipping, and in local adaptation so are
            // the shared groups. They then neither count toward the norm nor move their
            // parameters; in split mode an exactly zero entry also skips weight decay.
            zero_frozen_block_gradients(state.layout(), mean.gradient);
            if (run.phase == LsttnTrainingPhase::LocalAdaptation)
                zero_shared_group_gradients(state, mean.gradient);
            clip_gradient_norm(mean.gradient);
            apply_optimizer_step(state, mean.gradient, data.backend, rate, config.weight_decay);
            // Advanced before the checkpoint, so the saved progress already includes this batch.
            progress.supervised_batches_completed = g + 1;
            progress_line("LSTTN supervised epoch " + fraction(e + 1, config.epochs) + " batch " +
                          fraction(b + 1, batches) + " (" + fraction(g + 1, total) +
                          ") loss=" + fixed(mean.loss, 8));
            run.checkpoint(progress);
        }
    }
}

void zero_range(std::span<double> gradient, std::uint64_t start, std::uint64_t end) {
    // start == end is an empty range and zeroes nothing.
    if (start > end || end > gradient.size()) throw std::logic_error("gradient range outside the parameters");
    std::fill(gradient.begin() + static_cast<std::ptrdiff_t>(start),
              gradient.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
}

} // namespace

GraphTransformerFitData prepare_graph_transformer_fit(const PaperGraphTransformerConfig& config,
                                                      const GraphTemporalFrame& frame,
                                                      LsttnTrainingPhase phase,
                                                      const LsttnNormalization& normalization) {
    GraphTransformerFitData data;
    // targets gets a copy of history, because owner_masked_targets takes its rows by value.
    // history keeps the values of nodes that the owner mask leaves out.
    data.history = normalize_target_rows(frame, normalization.mean, normalization.scale);
    data.targets = owner_masked_targets(data.history, frame, normalization.mean, normalization.scale);
    data.time_features = frame_time_of_day_channel(frame);
    data.adjacency = frame.adjacency.row_normalized();
    data.backend = config.backend;
    // Local adaptation always runs on the CPU, whatever the configuration requests.
    if (phase == LsttnTrainingPhase::LocalAdaptation) data.backend.requested = data.backend.selected = "cpu";
    // Divisions come from the normalised history and are used only by the shifted profile's second
    // update.
    if (config.profile == PaperGraphTransformerProfile::SpatialShiftGraphonMoe)
        data.divisions = compute_spatial_shift_divisions(data.history, data.history.size(),
                                                         config.periodicity, config.experts);
    return data;
}

void zero_frozen_block_gradients(const ParameterLayout& layout, std::span<double> gradient) {
    // Zeroes [input projection start, spatial query projections start) and [mask token start,
    // parameter count). Parameters between the two ranges keep their gradient.
    zero_range(gradient, layout.start(kInputProjection), layout.start(kSpatialQueryProjections));
    zero_range(gradient, layout.start(kMaskToken), layout.parameter_count());
}

void zero_shared_group_gradients(const TrainableGraphTransformerState& state, std::span<double> gradient) {
    for (const ParameterGroup& group : state.parameter_groups())
        zero_range(gradient, group.start, group.end);
}

void clip_gradient_norm(std::span<double> gradient) {
    double squares = 0.0;
    for (double g : gradient)
        squares += g * g;
    const double norm = std::sqrt(squares);
    // The negated test also returns on a NaN norm, leaving the gradient unchanged. Gradient (3, 4)
    // has norm 5, gets factor 0.6 and becomes (1.8, 2.4).
    if (!(norm > kClipNorm)) return;
    const double factor = kClipNorm / norm;
    for (double& g : gradient)
        g *= factor;
}

std::uint64_t lsttn_pretraining_epochs(std::uint64_t epochs) {
    // 10 epochs give 2 pretraining epochs; anything below 8 gives 1.
    return std::max<std::uint64_t>(epochs / 4, 1);
}

// Epoch 40 has passed 1, 18 and 36, so its rate is an eighth of the base.
double lsttn_epoch_learning_rate(double learning_rate, std::uint64_t epoch) {
    double rate = learning_rate;
    for (std::uint64_t from : kHalvingEpochs)
        if (epoch >= from) rate *= 0.5;
    return rate;
}

std::uint64_t frozen_cache_values(const PaperGraphTransformerConfig& config, std::uint64_t windows,
                                  std::uint64_t nodes) {
    // Same width rule as the fit's lookback check. Periodicity 288, lookback 4032, 100 windows, 10
    // nodes and hidden 32 give 336 × 100 × 10 × 32 = 10,752,000 values, under the limit.
    const std::uint64_t width = std::max<std::uint64_t>(config.periodicity / 24, 1);
    return saturating_product(saturating_product(saturating_product(config.lookback / width, windows), nodes),
                              config.hidden_size);
}

bool frozen_cache_fits(std::uint64_t values) {
    return values <= kCacheValueLimit;
}

std::uint64_t fit_frozen_patch_cache_bytes(const PaperGraphTransformerConfig& config,
                                           const GraphTemporalFrame& frame, LsttnTrainingPhase phase) {
    // Zero whenever no cache is built: another profile, the pretraining phase, or a value count
    // over the limit. Otherwise 4 bytes per value.
    if (!is_long_short(config) || phase == LsttnTrainingPhase::Pretrain) return 0;
    const std::uint64_t windows =
        supervised_window_origins(frame.target.size(), config.lookback, frame.horizon).size();
    const std::uint64_t values = frozen_cache_values(config, windows, frame.node_ids.size());
    return frozen_cache_fits(values) ? saturating_product(4, values) : 0;
}

std::vector<OriginGradient> batch_window_gradients(const TrainableGraphTransformerState& state,
                                                   const LsttnOriginData& data,
                                                   std::span<const std::uint64_t> batch) {
    // The per-origin gradient vectors are checked as a whole through checked_allocation_bytes
    // before any is allocated.
    checked_allocation_bytes(batch.size(), state.parameters.size() * sizeof(double));
    std::vector<OriginGradient> out(batch.size());
    // A batch of large windows can take a while: each origin looks for Ctrl-C first.
    run_indexed_tasks(batch.size(), [&](std::size_t i) { out[i] = evaluate_lsttn_origin(state, data, batch[i]); });
    return out;
}

OriginGradient mean_batch_gradient(std::vector<OriginGradient> windows, std::size_t parameters) {
    OriginGradient mean;
    mean.gradient.assign(parameters, 0.0);
    // A shorter gradient adds into the leading entries only. An empty batch returns a zero
    // gradient and loss 0 rather than dividing by a zero count.
    for (const OriginGradient& w : windows) {
        if (w.gradient.size() > parameters)
            throw std::logic_error("window gradient longer than the parameters");
        mean.loss += w.loss;
        for (std::size_t i = 0; i < w.gradient.size(); ++i)
            mean.gradient[i] += w.gradient[i];
    }
    if (windows.empty()) return mean;
    const double share = 1.0 / static_cast<double>(windows.size());
    mean.loss *= share;
    for (double& g : mean.gradient)
        g *= share;
    return mean;
}

LsttnTrainingProgress run_graph_transformer_schedule(const LsttnTrainingRun& run,
                                                     const GraphTransformerFitData& data) {
    const PaperGraphTransformerConfig& config = run.config;
    // Starting from run.start lets the counters skip work a resumed run already did.
    LsttnTrainingProgress progress = run.start;
    const bool long_short = is_long_short(config);
    if (long_short && (run.phase == LsttnTrainingPhase::Both || run.phase == LsttnTrainingPhase::Pretrain))
        pretrain(run, data, progress);

    const std::vector<std::uint64_t> origins =
        supervised_window_origins(data.history.size(), config.lookback, run.frame.horizon);
    std::optional<std::vector<FrozenPatchCache>> caches;
    // The caches are built after pretraining, from the state it produced.
    if (long_short && run.phase != LsttnTrainingPhase::Pretrain) {
        const std::uint64_t values = frozen_cache_values(config, origins.size(), run.frame.node_ids.size());
        const double bytes = static_cast<double>(saturating_product(4, values));
        if (frozen_cache_fits(values)) {
            progress_line("LSTTN caching frozen MST patch representations for " +
                          std::to_string(origins.size()) + " supervised windows (" +
                          fixed(bytes / 1048576.0, 1) + " MiB)");
            caches = build_window_caches(progress.state, data.history, origins, config.lookback);
        } else {
            progress_line("LSTTN frozen MST cache would require " + fixed(bytes / 1073741824.0, 1) +
                          " GiB; using bounded per-window reconstruction");
        }
    }
    // A pretraining-only run stops here, with no supervised window trained.
    if (run.phase == LsttnTrainingPhase::Pretrain) return progress;

    // Without caches a null pointer is passed, the case the log line above calls per-window
    // reconstruction. The other profiles train progress.state directly, so their counters stay as
    // run.start set them.
    if (long_short)
        train_batches(run, data, origins, caches ? &*caches : nullptr, progress);
    else
        train_windows(run, data, origins, progress.state);
    return progress;
}

} // namespace zandrel::st
