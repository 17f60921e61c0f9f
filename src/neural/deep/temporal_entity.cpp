/*
 * Fits and runs a linear forecaster for each entity of a panel, where rows are time steps and
 * columns are entities, using fixed seeded attention read-outs as extra features. Each window of
 * lookback rows becomes one feature row. The mean series across entities, and its read-outs, are
 * computed once and shared by every entity's rows. Fitting forms X-transposed-X and
 * X-transposed-targets either in process or through the dense accelerator kernel, adds a ridge,
 * and solves one weight vector per horizon step and entity. Prediction rolls forward from the
 * stored last window, appending each forecast row so later steps read earlier forecasts, and the
 * artifact round-trips through JSON.
 */
#include "neural/deep/temporal_entity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/parallel_for.h>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/deep/deep_kernels.h"
#include "neural/error.h"
#include "json/record.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

// Fixed seeds for the query and key matrices, so fitting the same panel twice yields the same
// attention parameters.
constexpr std::uint64_t kQuerySeed = 0x17C9AA7F9E3779B9ull;
constexpr std::uint64_t kKeySeed = 0x6A09E667F3BCC909ull;
// Added to the Gram diagonal before solving, so the system stays well posed even when feature
// columns are collinear.
constexpr double kRidge = 0.0001;

// sum over i of (w[i] / Z) * x[i] with w = exp(s - max s) over the scores given, Z their sum (at least
// 1e-12); the scores are replaced by their weights.
double softmax_readout(std::span<double> scores, std::span<const double> x) {
    // Subtracting the largest score before exp keeps every exponent at or below zero, so no term
    // overflows.
    double top = -std::numeric_limits<double>::infinity();
    for (double s : scores)
        if (s > top) top = s; // NaN scores never win
    double z = 0.0;
    for (double& s : scores) {
        s = std::exp(s - top);
        z += s;
    }
    // The floor keeps the division finite when every weight underflows to zero or the score span
    // is empty.
    z = std::max(z, 1e-12);
    double out = 0.0;
    for (std::size_t i = 0; i < scores.size(); ++i)
        out += (scores[i] / z) * x[i];
    return out;
}

// The mean series of the history rows (each row's sum in column order over the first row's width) and,
// for windows [begin, end), its read-out under every head: shared by all entities.
struct MeanSeries {
    std::vector<double> g;
    Rows readouts;
};

MeanSeries mean_series(std::span<const std::vector<double>> rows, std::size_t lookback, const Rows& queries,
                       const Rows& keys, std::size_t begin, std::size_t end) {
    MeanSeries m;
    // Width comes from the first row only; an empty history gives zero, and the loop below then
    // never runs.
    const double width = rows.empty() ? 0.0 : static_cast<double>(rows.front().size());
    m.g.reserve(rows.size());
    InterruptBudget budget; // serial and sized by the history: looks every block of rows and of windows
    for (const auto& row : rows) {
        budget.spend(row.size() + 1);
        double sum = 0.0;
        for (double v : row)
            sum += v;
        // For example, a row {2, 4, 6} gives g = 4.
        m.g.push_back(sum / width);
    }
    m.readouts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        budget.spend(queries.size() * lookback + 1);
        std::vector<double> heads(queries.size());
        // Window i covers mean values g[i] through g[i + lookback - 1]. The callers' bounds checks
        // keep this inside g.
        const std::span<const double> window(m.g.data() + i, lookback);
        for (std::size_t j = 0; j < queries.size(); ++j)
            heads[j] = temporal_attention_readout(window, queries[j], keys[j]);
        m.readouts.push_back(std::move(heads));
    }
    return m;
}

// Feature rows of windows [begin, end) of one entity, the mean series' part taken from `mean`.
Rows window_rows(std::span<const std::vector<double>> rows, std::size_t entity, std::size_t lookback,
                 const Rows& queries, const Rows& keys, std::size_t begin, std::size_t end,
                 const MeanSeries& mean) {
    InterruptBudget budget; // one entity's whole series
    std::vector<double> x(rows.size());
    for (std::size_t t = 0; t < rows.size(); ++t) {
        budget.spend(1);
        // Column `entity` of each history row, giving that entity's own time series.
        x[t] = rows[t][entity];
    }
    Rows out;
    out.reserve(end - begin);
    const std::size_t heads = queries.size();
    for (std::size_t i = begin; i < end; ++i) {
        budget.spend(heads * lookback + 1);
        const std::span<const double> window(x.data() + i, lookback);
        std::vector<double> f;
        f.reserve(2 * heads + 3);
        // The layout here must match the 2 * heads + 3 feature count used in fitting and
        // prediction. The fixed features are the window's last value, the mean series at the same
        // time step, and a constant 1. Each head then adds a pair: this entity's read-out followed
        // by the mean's read-out. With 2 heads that gives 7 features.
        f.push_back(window[lookback - 1]);
        f.push_back(mean.g[i + lookback - 1]);
        f.push_back(1.0);
        for (std::size_t j = 0; j < heads; ++j) {
            f.push_back(temporal_attention_readout(window, queries[j], keys[j]));
            // Readouts are stored from `begin`, so window i sits at index i - begin.
            f.push_back(mean.readouts[i - begin][j]);
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Summing only over the shorter length lets a weight vector and a feature row of different sizes
// combine without reading past either one.
double dot_over_shorter(std::span<const double> a, std::span<const double> b) {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        sum += a[k] * b[k];
    return sum;
}

// X-transposed times X and times the targets through the dense kernel, in f32.
void gram_on_accelerator(const acc::BackendSelection& backend, const Rows& x, const Rows& targets,
                         std::size_t features, Rows& gram, Rows& rhs) {
    const std::size_t n = x.size(), steps = targets.empty() ? 0 : targets.front().size();
    // xt holds X transposed, with features rows of n values, and xr holds X row-major. Feeding xt
    // as input and xr as weights yields the features-by-features product read back below.
    std::vector<float> xt(checked_allocation_count<float>(static_cast<unsigned long long>(n) * features));
    std::vector<float> xr(xt.size()), y(n * steps);
    InterruptBudget budget;
    for (std::size_t i = 0; i < n; ++i) {
        budget.spend(features + steps);
        for (std::size_t a = 0; a < features; ++a) {
            // Each value is narrowed to float here, so the accelerator Gram is computed in single
            // precision, unlike the double-precision in-process path.
            xt[a * n + i] = static_cast<float>(x[i][a]);
            xr[i * features + a] = static_cast<float>(x[i][a]);
        }
        for (std::size_t h = 0; h < steps; ++h)
            y[i * steps + h] = static_cast<float>(targets[i][h]);
    }
    const auto input = acc::RowSet<float>::rectangular(xt, features, n);
    // Both kernel calls pass zero biases, so the outputs are the plain matrix products.
    const std::vector<float> g = with_accelerator_errors(
        [&] { return acc::dense_layer(backend, input, xr, std::vector<float>(features, 0.0f)); });
    const std::vector<float> r = with_accelerator_errors(
        [&] { return acc::dense_layer(backend, input, y, std::vector<float>(steps, 0.0f)); });
    gram.assign(features, std::vector<double>(features));
    for (std::size_t a = 0; a < features; ++a)
        for (std::size_t b = 0; b < features; ++b)
            gram[a][b] = static_cast<double>(g[a * features + b]);
    rhs.assign(steps, std::vector<double>(features));
    // The kernel output is features-by-steps; it is transposed into one row per horizon step so
    // that rhs[h] is a ready right-hand side.
    for (std::size_t a = 0; a < features; ++a)
        for (std::size_t h = 0; h < steps; ++h)
            rhs[h][a] = static_cast<double>(r[a * steps + h]);
}

void gram_in_process(const Rows& x, const Rows& targets, std::size_t features, Rows& gram, Rows& rhs) {
    const std::size_t steps = targets.empty() ? 0 : targets.front().size();
    gram.assign(features, std::vector<double>(features, 0.0));
    rhs.assign(steps, std::vector<double>(features, 0.0));
    InterruptBudget budget;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Each row costs one pass over feature pairs plus its targets.
        budget.spend(features * (features + steps));
        const std::vector<double>& f = x[i];
        for (std::size_t a = 0; a < features; ++a) {
            // Only the upper triangle (b >= a) is accumulated; the loop after the main pass
            // mirrors it into the lower triangle.
            for (std::size_t b = a; b < features; ++b)
                gram[a][b] += f[a] * f[b];
            for (std::size_t h = 0; h < steps; ++h)
                rhs[h][a] += f[a] * targets[i][h];
        }
    }
    for (std::size_t a = 0; a < features; ++a)
        for (std::size_t b = 0; b < a; ++b)
            gram[a][b] = gram[b][a];
}

void check_artifact_shapes(const DeepTemporalEntityArtifact& a) {
    const auto fail = [](const char* what) {
        throw invalid_argument(std::string("temporal entity artifact ") + what);
    };
    // The lookback is compared with the window size before the zero check. An artifact with
    // lookback 0 and an empty window therefore fails with the lookback message.
    if (a.last_window.size() != a.lookback) fail("last window does not match lookback");
    if (a.lookback == 0) fail("lookback must be positive");
    if (a.entity_count == 0) fail("entity_count must be positive");
    for (const auto& row : a.last_window)
        if (row.size() != a.entity_count) fail("last_window rows must hold entity_count values");
    if (a.decoder_weights.empty()) fail("decoder_weights must hold at least one step");
    for (const Rows& step : a.decoder_weights)
        if (step.size() < a.entity_count) fail("decoder_weights must hold entity_count rows per step");
    // Extra keys are allowed; each query j is paired with key j.
    if (a.attention_keys.size() < a.attention_queries.size())
        fail("attention_keys must hold a key per query");
}

} // namespace

const json::RecordDesc& json_record(const DeepTemporalEntityArtifact*) {
    using A = DeepTemporalEntityArtifact;
    static const json::RecordDesc desc =
        json::record("DeepTemporalEntityArtifact")
            .field<&A::model_class>("model_class")
            .field<&A::model_version>("model_version")
            .field<&A::lookback>("lookback")
            .field<&A::horizon>("horizon")
            .field<&A::entity_count>("entity_count")
            .field<&A::attention_heads>("attention_heads")
            .field<&A::attention_queries>("attention_queries")
            .field<&A::attention_keys>("attention_keys")
            .field<&A::decoder_weights>("decoder_weights")
            .field<&A::intercepts>("intercepts")
            .field<&A::residual_scales>("residual_scales")
            .field<&A::last_window>("last_window")
            .field<&A::schema_hash>("schema_hash")
            .field<&A::backend, json::Defaulted<&acc::auto_backend_selection>>("backend");
    return desc;
}

std::size_t temporal_attention_heads(std::uint64_t lookback) {
    // Clamps the lookback into [2, 6]: a lookback of 1 gives 2 heads, 4 gives 4, and 10 gives 6.
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(lookback, 2), 6));
}

double temporal_attention_readout(std::span<const double> series, std::span<const double> query,
                                  std::span<const double> key) {
    const std::size_t m = std::min({query.size(), series.size(), key.size()});
    // Any empty input yields a read-out of 0 instead of an empty softmax.
    if (m == 0) return 0.0;
    std::vector<double> scores = attention_score(query, series, key, 0, m);
    return softmax_readout(scores, series);
}

std::vector<double> temporal_entity_features(std::span<const std::vector<double>> window, std::size_t entity,
                                             const Rows& queries, const Rows& keys) {
    if (window.empty() || queries.size() > keys.size())
        throw invalid_argument("temporal entity window must hold rows and a key per query");
    // The whole window is treated as a single lookback, producing exactly one feature row (windows
    // [0, 1)).
    const MeanSeries mean = mean_series(window, window.size(), queries, keys, 0, 1);
    return window_rows(window, entity, window.size(), queries, keys, 0, 1, mean).front();
}

Rows entity_training_windows(std::span<const std::vector<double>> history, std::size_t entity,
                             std::size_t lookback, const Rows& queries, const Rows& keys, std::size_t begin,
                             std::size_t end) {
    // The last window starts at end - 1 and needs lookback rows, so end - 1 + lookback must not
    // exceed the history size. For example, with 10 rows and lookback 4, end may be at most 7.
    if (lookback == 0 || begin > end || end > history.size() || history.size() - end + 1 < lookback ||
        queries.size() > keys.size())
        throw invalid_argument("temporal entity windows must lie inside the history");
    const MeanSeries mean = mean_series(history, lookback, queries, keys, begin, end);
    return window_rows(history, entity, lookback, queries, keys, begin, end, mean);
}

Rows entity_prediction_inputs(std::span<const std::vector<double>> history, std::size_t start,
                              std::size_t first, std::size_t last, const Rows& queries, const Rows& keys) {
    if (start >= history.size() || first > last || queries.size() > keys.size())
        throw invalid_argument("temporal entity windows must lie inside the history");
    // Everything from `start` onward forms the single window, so its length becomes the lookback.
    const auto window = history.subspan(start);
    const std::size_t lookback = window.size();
    // The mean series and its read-outs are computed once here and reused for every entity in
    // [first, last).
    const MeanSeries mean = mean_series(window, lookback, queries, keys, 0, 1);
    Rows out;
    out.reserve(last - first);
    InterruptBudget budget; // a window's read-outs per entity
    for (std::size_t e = first; e < last; ++e) {
        budget.spend((queries.size() + 1) * lookback);
        out.push_back(window_rows(window, e, lookback, queries, keys, 0, 1, mean).front());
    }
    return out;
}

// Gauss-Jordan elimination with partial pivoting on copies of a and b. The result is b after each
// column has been normalised and eliminated from every other row.
std::vector<double> solve_linear_system(Rows a, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t p = col + 1; p < n; ++p)
            if (std::abs(a[p][col]) > std::abs(a[pivot][col])) pivot = p;
        if (pivot != col) {
            std::swap(a[col], a[pivot]);
            std::swap(b[col], b[pivot]);
        }
        const double head = a[col][col];
        // A near-zero pivot skips the column, leaving that unknown as whatever b holds, rather
        // than dividing by almost zero.
        if (std::abs(head) < 1e-12) continue;
        for (std::size_t j = col; j < n; ++j)
            a[col][j] /= head;
        b[col] /= head;
        for (std::size_t i = 0; i < n; ++i) {
            if (i == col || std::abs(a[i][col]) < 1e-12) continue;
            const double o = a[i][col];
            for (std::size_t j = col; j < n; ++j)
                a[i][j] -= o * a[col][j];
            b[i] -= o * b[col];
        }
    }
    return b;
}

DeepTemporalEntityArtifact fit_deep_temporal_entity(const Rows& panel, std::uint64_t lookback,
                                                    std::uint64_t horizon,
                                                    const std::optional<std::string>& backend) {
    // The backend is resolved before the panel is validated, so a bad backend name is reported
    // first.
    const acc::BackendSelection selection = with_accelerator_errors([&] {
        return acc::select_backend_for_operation(backend ? std::optional<std::string_view>(*backend)
                                                         : std::nullopt,
                                                 acc::AcceleratorOperation::Dense);
    });
    if (panel.empty() || panel.front().empty()) throw invalid_argument("panel matrix must be non-empty");
    const std::size_t entities = panel.front().size();
    InterruptBudget budget;
    for (const auto& row : panel) {
        budget.spend(entities);
        if (row.size() != entities ||
            !std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); }))
            throw invalid_argument("panel rows must be finite and have the same width");
    }
    if (lookback == 0 || horizon == 0) throw invalid_argument("lookback and horizon must be positive");
    const std::uint64_t t = panel.size();
    if (lookback >= t) throw invalid_argument("panel history must exceed lookback");
    // With t = 10, lookback 3 and horizon 2, there are n = 6 windows. Window i reads rows i to i+2
    // and targets rows i+3 and i+4, so the last window (i = 5) targets rows 8 and 9.
    if (horizon >= t - lookback) throw invalid_argument("panel history must exceed lookback plus horizon");
    const std::size_t l = lookback, h_steps = horizon, n = t - l - h_steps + 1;
    const std::size_t heads = temporal_attention_heads(l);
    const std::size_t features = 2 * heads + 3;

    DeepTemporalEntityArtifact a;
    a.model_class = "TemporalEntityTransformer";
    a.model_version = "1";
    a.lookback = l;
    a.horizon = h_steps;
    a.entity_count = entities;
    a.attention_heads = heads;
    // Query and key entries are scaled by 1 / sqrt(lookback).
    const double scale = 1.0 / std::sqrt(static_cast<double>(l));
    std::uint64_t state = kQuerySeed;
    a.attention_queries = lcg_uniform_rows(heads, l, scale, state);
    state = kKeySeed;
    a.attention_keys = lcg_uniform_rows(heads, l, scale, state);
    // Checks the total decoder size, steps × entities × features, before the loop allocates it.
    checked_allocation_count<double>(static_cast<unsigned long long>(h_steps) * entities * features);
    a.decoder_weights.reserve(h_steps);
    for (std::size_t h = 0; h < h_steps; ++h) {
        budget.spend(entities * features);
        a.decoder_weights.emplace_back(entities, std::vector<double>(features, 0.0));
    }
    a.intercepts.assign(h_steps, std::vector<double>(entities, 0.0));
    a.residual_scales.assign(entities, 0.0);

    // The selection's name decides whether the Gram is built in process or on the accelerator; any
    // name other than "cpu" uses the accelerator.
    const bool cpu = selection.selected == "cpu";
    const MeanSeries mean = mean_series(panel, l, a.attention_queries, a.attention_keys, 0, n);
    // Entities are independent: each writes only its own decoder, intercept and scale slots.
    tbb::parallel_for(std::size_t{0}, entities, [&](std::size_t e) {
        check_interrupt();
        const Rows x = window_rows(panel, e, l, a.attention_queries, a.attention_keys, 0, n, mean);
        InterruptBudget entity_budget; // one entity's whole series per iteration
        Rows targets(n);
        for (std::size_t i = 0; i < n; ++i) {
            entity_budget.spend(h_steps);
            targets[i].resize(h_steps);
            for (std::size_t h = 0; h < h_steps; ++h)
                targets[i][h] = panel[i + l + h][e];
        }
        Rows gram, rhs;
        if (cpu)
            gram_in_process(x, targets, features, gram, rhs);
        else
            gram_on_accelerator(selection, x, targets, features, gram, rhs);
        for (std::size_t k = 0; k < features; ++k)
            gram[k][k] += kRidge;
        for (std::size_t h = 0; h < h_steps; ++h) {
            entity_budget.spend(n + features * features * features);
            // Each step reuses the same Gram and solves with its own right-hand side;
            // solve_linear_system copies its inputs, so gram is not modified here.
            a.decoder_weights[h][e] = solve_linear_system(gram, rhs[h]);
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                sum += targets[i][h];
            // The intercept is the mean of this step's targets over all n windows.
            a.intercepts[h][e] = sum / static_cast<double>(n);
        }
        double squared = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            entity_budget.spend(features);
            // The residual scale is the root-mean-square in-sample error of the first step only.
            const double err = targets[i][0] - dot_over_shorter(a.decoder_weights[0][e], x[i]);
            squared += err * err;
        }
        a.residual_scales[e] = std::sqrt(squared / static_cast<double>(n));
    });
    // The last lookback rows of the panel become the seed window for prediction.
    a.last_window.assign(panel.end() - static_cast<std::ptrdiff_t>(l), panel.end());
    a.schema_hash = deep_schema_hash("temporal_entity", entities);
    a.backend = selection;
    return a;
}

Rows predict_deep_temporal_entity(const DeepTemporalEntityArtifact& a, std::uint64_t steps) {
    check_artifact_shapes(a);
    // A request for 0 steps means the fitted horizon.
    if (steps == 0) steps = a.horizon;
    const std::size_t l = a.lookback, entities = a.entity_count;
    // The product is taken in 128 bits so it cannot wrap. Values above the 64-bit range are
    // clamped to the largest value, which the allocation check then sees as too large.
    const unsigned __int128 cells = static_cast<unsigned __int128>(steps) * entities;
    checked_allocation_count<double>(cells > std::numeric_limits<unsigned long long>::max()
                                         ? std::numeric_limits<unsigned long long>::max()
                                         : static_cast<unsigned long long>(cells));
    // The feature count comes from the stored query count, matching the layout produced by
    // window_rows.
    const std::size_t features = 2 * a.attention_queries.size() + 3;
    std::optional<std::uint64_t> work;
    // Entities² × features is passed as the work size when it fits in 64 bits; otherwise no size
    // is given.
    if (unsigned __int128 w = static_cast<unsigned __int128>(entities) * entities * features;
        w <= std::numeric_limits<std::uint64_t>::max())
        work = static_cast<std::uint64_t>(w);
    const acc::BackendSelection backend =
        prediction_backend(a.backend, work, acc::AcceleratorOperation::Dense);
    const bool in_process = backend.selected == "cpu";

    Rows window = a.last_window;
    Rows out;
    out.reserve(checked_allocation_count<std::vector<double>>(steps));
    std::vector<float> block;
    for (std::uint64_t s = 0; s < steps; ++s) {
        check_interrupt();
        // Features always come from the last lookback rows of the window, which include earlier
        // forecasts once prediction is under way.
        const Rows f = entity_prediction_inputs(window, window.size() - l, 0, entities, a.attention_queries,
                                                a.attention_keys);
        // Steps beyond the fitted horizon reuse the last step's decoder.
        const Rows& decoder = a.decoder_weights[std::min<std::uint64_t>(s, a.decoder_weights.size() - 1)];
        std::vector<double> row(entities);
        if (in_process) {
            for (std::size_t e = 0; e < entities; ++e)
                row[e] = dot_over_shorter(decoder[e], f[e]);
        } else {
            // One input row of E * F values against a block-diagonal (E * F) x E matrix.
            const std::size_t width = entities * features;
            if (block.empty()) {
                // Row j * features + k of the block has column j set to decoder[j][k], so each
                // entity's output reads only its own feature slice.
                block.assign(
                    checked_allocation_count<float>(static_cast<unsigned long long>(width) * entities), 0.0f);
                for (std::size_t j = 0; j < entities; ++j)
                    for (std::size_t k = 0; k < features && k < decoder[j].size(); ++k)
                        block[(j * features + k) * entities + j] = static_cast<float>(decoder[j][k]);
            }
            std::vector<float> input(width);
            for (std::size_t j = 0; j < entities; ++j)
                for (std::size_t k = 0; k < features; ++k)
                    input[j * features + k] = static_cast<float>(f[j][k]);
            const auto rows = acc::RowSet<float>::rectangular(input, 1, width);
            const std::vector<float> y = with_accelerator_errors(
                [&] { return acc::dense_layer(backend, rows, block, std::vector<float>(entities, 0.0f)); });
            for (std::size_t e = 0; e < entities; ++e)
                row[e] = static_cast<double>(y[e]);
            // Once s reaches the last decoder step, the clamped decoder no longer changes, so the
            // block is kept. With a horizon of 3 and 5 steps, the block is rebuilt for steps 0, 1
            // and 2, and then reused for steps 3 and 4.
            if (s + 1 < a.decoder_weights.size()) block.clear(); // the next step has its own decoder
        }
        // The forecast row is appended to the window, so the next step's features are read from
        // it.
        window.push_back(row);
        // The window grows to at most 2 * lookback rows, then is cut back to its last lookback
        // rows. This bounds its size without trimming on every step.
        if (window.size() > 2 * l)
            window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(l));
        out.push_back(std::move(row));
    }
    return out;
}

DeepTemporalEntityArtifact parse_temporal_entity_artifact(std::string_view text) {
    return json::read_text<DeepTemporalEntityArtifact>(text);
}

std::string write_temporal_entity_artifact(const DeepTemporalEntityArtifact& artifact) {
    // The artifact is written in compact layout using the field names registered in json_record.
    return json::write_text(artifact, json::Layout::Compact);
}

std::string write_forecast_rows(const Rows& rows) {
    // Forecast rows are written in the compact JSON layout, with one inner array per step.
    return json::write_text(rows, json::Layout::Compact);
}

} // namespace zandrel::neural::deep
