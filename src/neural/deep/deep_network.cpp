/*
 * Builds, trains and runs the one-hidden-layer tanh network behind the deep models. Training
 * starts from fixed deterministic weights. It either runs double-precision SGD on the CPU or packs
 * the parameters into a flat f32 list, which the accelerator trainer updates in place and which is
 * unpacked afterwards. Prediction centres rows on the stored means and runs the hidden layer or
 * the affine summary through the selected backend. It falls back to the CPU when a batch's known
 * work is small. Small per-row kernels turn scores into event, response and service-residual
 * prediction records.
 */
#include "neural/deep/deep_network.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>

#include "accelerator/kernels.h"
#include "base/allocation.h"
#include "base/interrupt.h"
#include "neural/error.h"

namespace zandrel::neural::deep {

namespace acc = zandrel::accelerator;

namespace {

// Decided by the selected name alone; any other name takes the accelerator paths below.
bool is_cpu(const acc::BackendSelection& selection) {
    return selection.selected == "cpu";
}

// The product of the counts, or none when it overflows.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
    // Checks each multiplication for overflow: {2^32, 2^32} gives none, and an empty list gives 1.
    std::uint64_t out = 1;
    for (std::uint64_t f : factors)
        if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
    return out;
}

void check_target_count(const Rows& rows, std::span<const double> targets) {
    if (targets.size() != rows.size()) throw invalid_argument("labels must match feature row count");
}

// Rows centred over their first min(width, number of means) columns, as f32, with their offsets.
struct CentredRows {
    // Centred values of every row, stored back to back.
    std::vector<float> values;
    // Row i occupies offsets[i] up to offsets[i + 1]; the leading 0 makes the row count
    // offsets.size() - 1. Example: two rows of width 3 with two means give {0, 2, 4}.
    std::vector<std::size_t> offsets{0};

    CentredRows(const Rows& rows, std::span<const double> means) {
        std::size_t total = 0;
        for (const auto& row : rows)
            total += std::min(row.size(), means.size());
        // Sized in a first pass so values need not regrow; the count goes through
        // checked_allocation_count before reserving.
        values.reserve(checked_allocation_count<float>(total));
        offsets.reserve(rows.size() + 1);
        InterruptBudget budget;
        for (const auto& row : rows) {
            const std::size_t n = std::min(row.size(), means.size());
            budget.spend(n + 1);
            for (std::size_t k = 0; k < n; ++k)
                values.push_back(static_cast<float>(row[k] - means[k]));
            offsets.push_back(values.size());
        }
    }
    // Passes the row count as offsets.size() - 1.
    acc::RowSet<float> row_set() const { return acc::RowSet<float>{values, offsets.size() - 1, 0, offsets}; }
};

} // namespace

std::size_t hidden_width(std::size_t input_width) {
    // Clamped to [2, 8]: width 1 gives 2 hidden units, 5 gives 5 and 20 gives 8.
    return std::min<std::size_t>(std::max<std::size_t>(input_width, 2), 8);
}

TanhNetwork initial_tanh_network(std::size_t input_width, double intercept) {
    const std::size_t hidden = hidden_width(input_width);
    TanhNetwork network;
    network.hidden_weights.assign(hidden, std::vector<double>(input_width));
    for (std::size_t j = 0; j < hidden; ++j) {
        for (std::size_t i = 0; i < input_width; ++i) {
            // step lies in [-3, 3], so every weight is one of seven values from -0.09 to 0.09. For
            // unit j = 1 and input i = 1, (2 * 4) % 7 = 1 gives step -2 and weight -0.06. The
            // pattern is fixed, so fits on the same data start identically.
            const auto step = static_cast<long long>(((j + 1) * (i + 3)) % 7) - 3;
            network.hidden_weights[j][i] = static_cast<double>(step) * 0.03;
        }
    }
    network.hidden_biases.assign(hidden, 0.0);
    network.output_weights.resize(hidden);
    for (std::size_t j = 0; j < hidden; ++j)
        network.output_weights[j] = j % 2 == 0 ? 0.05 : -0.05;
    network.intercept = intercept;
    return network;
}

// Layout, read back in the same order by unpack_network: hidden weights row by row, then hidden
// biases, output weights and the intercept.
std::vector<float> pack_network(const TanhNetwork& network) {
    std::vector<float> packed;
    for (const auto& row : network.hidden_weights)
        for (double w : row)
            packed.push_back(static_cast<float>(w));
    for (double b : network.hidden_biases)
        packed.push_back(static_cast<float>(b));
    for (double v : network.output_weights)
        packed.push_back(static_cast<float>(v));
    packed.push_back(static_cast<float>(network.intercept));
    return packed;
}

TanhNetwork unpack_network(std::span<const float> packed, std::size_t input_width, std::size_t hidden) {
    // The length must be hidden * input_width + 2 * hidden + 1; width 3 with 3 hidden units gives
    // 9 + 6 + 1 = 16.
    if (packed.size() != hidden * input_width + 2 * hidden + 1)
        throw invalid_argument("packed tanh-network parameters have the wrong length");
    TanhNetwork network;
    const float* p = packed.data();
    network.hidden_weights.assign(hidden, std::vector<double>(input_width));
    for (auto& row : network.hidden_weights)
        for (double& w : row)
            w = static_cast<double>(*p++);
    network.hidden_biases.resize(hidden);
    for (double& b : network.hidden_biases)
        b = static_cast<double>(*p++);
    network.output_weights.resize(hidden);
    for (double& v : network.output_weights)
        v = static_cast<double>(*p++);
    // The length check guarantees that p now points at the last value, the intercept.
    network.intercept = static_cast<double>(*p);
    return network;
}

void validate_feature_matrix(const Rows& rows) {
    // Width comes from the first row, which must be non-empty. Every later row must match it and
    // hold only finite values.
    if (rows.empty() || rows.front().empty()) throw invalid_argument("feature matrix must be non-empty");
    const std::size_t width = rows.front().size();
    InterruptBudget budget;
    for (const auto& row : rows) {
        budget.spend(row.size() + 1);
        bool ok = row.size() == width;
        for (std::size_t k = 0; ok && k < row.size(); ++k)
            ok = std::isfinite(row[k]);
        if (!ok) throw invalid_argument("feature matrix rows must be finite and have the same width");
    }
}

std::uint64_t deep_byte_hash(std::string_view bytes) {
    // Multiply-xor hash over the bytes with a fixed start value and multiplier, finally xored with
    // the count of distinct byte values. "event" has five bytes but four distinct values, so its
    // hash ends xored with 4.
    std::uint64_t h = 1469598103934665603ull;
    std::array<bool, 256> seen{};
    std::uint64_t distinct = 0;
    for (unsigned char b : bytes) {
        h = (h ^ b) * 1099511628211ull;
        if (!seen[b]) {
            seen[b] = true;
            ++distinct;
        }
    }
    return h ^ distinct;
}

std::string deep_schema_hash(std::string_view kind, std::uint64_t width) {
    // For kind "event" and width 3 this gives "event:3:" followed by the decimal hash of "event".
    // The hash covers the kind only; width enters as text.
    return std::string(kind) + ":" + std::to_string(width) + ":" + std::to_string(deep_byte_hash(kind));
}

std::vector<double> column_means(const Rows& rows) {
    if (rows.empty()) return {};
    // Width is taken from the first row. A shorter row adds nothing to its missing columns but
    // still counts in the divisor, so rows {1, 2} and {3} give means {2, 1}. Empty input returns
    // an empty list.
    std::vector<double> means(rows.front().size(), 0.0);
    InterruptBudget budget;
    for (const auto& row : rows) {
        budget.spend(means.size() + 1);
        for (std::size_t k = 0; k < means.size() && k < row.size(); ++k)
            means[k] += row[k];
    }
    for (double& m : means)
        m /= static_cast<double>(rows.size());
    return means;
}

TanhNetwork train_tanh_network_sgd(const Rows& rows, std::span<const double> targets,
                                   std::span<const double> means, double initial_intercept, bool logistic) {
    validate_feature_matrix(rows);
    check_target_count(rows, targets);
    const std::size_t width = rows.front().size();
    // Means may be longer than the width; the extra ones are ignored.
    if (means.size() < width) throw invalid_argument("feature means must cover every feature column");
    const std::size_t hidden = hidden_width(width);
    TanhNetwork network = initial_tanh_network(width, initial_intercept);
    const double rate = logistic ? kLogisticRate : kRegressionRate;

    // Centred once: every epoch sees the same x[k] = row[k] - means[k].
    std::vector<double> x(
        checked_allocation_count<double>(static_cast<unsigned long long>(rows.size()) * width));
    InterruptBudget budget; // an epoch is a pass over every row: it looks within the pass
    for (std::size_t r = 0; r < rows.size(); ++r) {
        budget.spend(width);
        for (std::size_t k = 0; k < width; ++k)
            x[r * width + k] = rows[r][k] - means[k];
    }
    // The flat copy w holds hidden row j at j * width; it is updated during training and copied
    // back at the end. b and v alias the network's own vectors and change in place.
    std::vector<double> w(hidden * width);
    for (std::size_t j = 0; j < hidden; ++j)
        std::copy(network.hidden_weights[j].begin(), network.hidden_weights[j].end(), w.begin() + j * width);
    std::vector<double>& b = network.hidden_biases;
    std::vector<double>& v = network.output_weights;
    double intercept = network.intercept;
    std::vector<double> a(hidden);

    // Plain per-row SGD: each row's forward pass uses weights already changed by the rows before
    // it, in row order.
    for (std::size_t epoch = 0; epoch < kTrainingEpochs; ++epoch) {
        check_interrupt();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            budget.spend(4 * hidden * width + 16);
            const double* xr = x.data() + r * width;
            for (std::size_t j = 0; j < hidden; ++j) {
                const double* wj = w.data() + j * width;
                double s = 0.0;
                for (std::size_t k = 0; k < width; ++k)
                    s += wj[k] * xr[k];
                // a[j] is unit j's activation for this row, kept for the output update and the
                // backward step.
                a[j] = std::tanh(b[j] + s);
            }
            double y = intercept;
            for (std::size_t j = 0; j < hidden; ++j)
                y += v[j] * a[j];
            // e is the loss gradient with respect to y: sigmoid(y) - target for log loss, 2 * (y -
            // target) for squared error. Example: logistic y = 0 with target 1 gives e = -0.5.
            const double e = logistic ? 1.0 / (1.0 + std::exp(-y)) - targets[r] : 2.0 * (y - targets[r]);
            for (std::size_t j = 0; j < hidden; ++j) {
                // The old output weight is saved because d below must use the forward-pass value,
                // not the one just updated.
                const double vj = v[j];
                // Weight decay applies to output and hidden weights but not to biases or the
                // intercept.
                v[j] = vj - rate * (kWeightDecay * vj + e * a[j]);
                // d carries e back through v[j] and the tanh derivative 1 - a^2.
                const double d = (1.0 - a[j] * a[j]) * e * vj;
                b[j] = b[j] - rate * d;
                double* wj = w.data() + j * width;
                for (std::size_t k = 0; k < width; ++k)
                    wj[k] = wj[k] - rate * (kWeightDecay * wj[k] + xr[k] * d);
            }
            intercept = intercept - rate * e;
        }
    }
    for (std::size_t j = 0; j < hidden; ++j)
        std::copy(w.begin() + j * width, w.begin() + (j + 1) * width, network.hidden_weights[j].begin());
    network.intercept = intercept;
    return network;
}

TanhNetwork train_regression_network(const Rows& rows, std::span<const double> targets,
                                     std::span<const double> means, double initial_intercept,
                                     const acc::BackendSelection& selection) {
    // The CPU path keeps the whole fit in double precision; any other backend trains on f32
    // copies.
    if (is_cpu(selection)) return train_tanh_network_sgd(rows, targets, means, initial_intercept, false);
    validate_feature_matrix(rows);
    check_target_count(rows, targets);
    const std::size_t width = rows.front().size();
    const std::size_t hidden = hidden_width(width);
    // The same deterministic start as the CPU path, packed in the layout that unpack_network reads
    // back.
    std::vector<float> packed = pack_network(initial_tanh_network(width, initial_intercept));
    const CentredRows inputs(rows, means);
    std::vector<float> targets32(targets.begin(), targets.end());
    with_accelerator_errors([&] {
        // The trainer updates packed in place with the regression rate, and the result is unpacked
        // at the original width and hidden size.
        acc::train_tanh_mlp(selection, inputs.row_set(), targets32, hidden, kTrainingEpochs,
                            static_cast<float>(kRegressionRate), packed);
    });
    return unpack_network(packed, width, hidden);
}

double binary_initial_intercept(double base_rate) {
    // Clamping keeps the log finite: base rate 0.8 gives log(4), about 1.386, and 0.5 gives 0.
    const double p = std::clamp(base_rate, 0.000001, 0.999999);
    return std::log(p / (1.0 - p));
}

double binary_regression_target(double label) {
    // Squeezes a label into [0.05, 0.95] before taking log-odds. Label 1 becomes log(19), about
    // 2.944, label 0 its negative, and 0.5 gives 0.
    const double c = std::clamp(0.9 * label + 0.05, 0.05, 0.95);
    return std::log(c / (1.0 - c));
}

TanhNetwork train_binary_network(const Rows& rows, std::span<const double> labels,
                                 std::span<const double> means, double base_rate,
                                 const acc::BackendSelection& selection) {
    const double intercept = binary_initial_intercept(base_rate);
    // On the CPU the labels are fitted directly with log loss. Elsewhere the accelerator trains
    // regression, so labels first become bounded log-odds targets; both paths start from the
    // base-rate log-odds intercept.
    if (is_cpu(selection)) return train_tanh_network_sgd(rows, labels, means, intercept, true);
    std::vector<double> targets(labels.size());
    std::transform(labels.begin(), labels.end(), targets.begin(), binary_regression_target);
    return train_regression_network(rows, targets, means, intercept, selection);
}

std::vector<double> linear_feature_weights(const Rows& hidden_weights, std::span<const double> output_weights,
                                           std::size_t input_width) {
    // weights[k] is the sum over j of output_weights[j] * hidden_weights[j][k], ignoring biases
    // and the tanh. Hidden rows too short to reach k and missing output weights add nothing.
    std::vector<double> weights(input_width, 0.0);
    for (std::size_t k = 0; k < input_width; ++k) {
        double sum = 0.0;
        for (std::size_t j = 0; j < hidden_weights.size(); ++j) {
            if (k >= hidden_weights[j].size()) continue;
            const double v = j < output_weights.size() ? output_weights[j] : 0.0;
            sum += v * hidden_weights[j][k];
        }
        weights[k] = sum;
    }
    return weights;
}

acc::BackendSelection prediction_backend(const acc::BackendSelection& selection,
                                         std::optional<std::uint64_t> work,
                                         acc::AcceleratorOperation operation) {
    // Known work below kMinimumOffloadWork moves to the CPU. Unknown work from an overflowing
    // product keeps the given selection, as does a CPU selection.
    if (!is_cpu(selection) && work && *work < kMinimumOffloadWork)
        return with_accelerator_errors([&] { return acc::select_backend_for_operation("cpu", operation); });
    return selection;
}

std::vector<double> predict_tanh_network_batch(const acc::BackendSelection& selection, const Rows& rows,
                                               std::span<const double> means, const Rows& hidden_weights,
                                               std::span<const double> hidden_biases,
                                               std::span<const double> output_weights,
                                               std::span<const double> offsets) {
    // Offsets need one entry per row, and biases one per hidden unit.
    if (rows.size() != offsets.size() || hidden_weights.size() != hidden_biases.size())
        throw invalid_argument("invalid batched tanh-network shape");
    // means.size() sets the input width; the centring drops row columns beyond it.
    const std::size_t inputs = means.size();
    const std::size_t hidden = hidden_weights.size();
    const CentredRows centred(rows, means);
    // Laid out input-major: entry k * hidden + j is unit j's weight on input k, and inputs a
    // hidden row lacks stay 0. An overflowing size becomes the largest count for
    // checked_allocation_count.
    std::vector<float> matrix(checked_allocation_count<float>(product({inputs, hidden}).value_or(~0ull)),
                              0.0f);
    for (std::size_t j = 0; j < hidden; ++j) {
        const auto& row = hidden_weights[j];
        for (std::size_t k = 0; k < inputs && k < row.size(); ++k)
            matrix[k * hidden + j] = static_cast<float>(row[k]);
    }
    std::vector<float> biases(hidden_biases.begin(), hidden_biases.end());
    const acc::BackendSelection backend = prediction_backend(
        selection, product({rows.size(), inputs, hidden}), acc::AcceleratorOperation::Dense);
    // pre holds hidden pre-activations per row, with row i starting at i * hidden.
    const std::vector<float> pre =
        with_accelerator_errors([&] { return acc::dense_layer(backend, centred.row_set(), matrix, biases); });
    std::vector<double> values(rows.size());
    InterruptBudget budget;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        budget.spend(4 * hidden);
        values[i] = tanh_output_score(std::span<const float>(pre).subspan(i * hidden, hidden), output_weights,
                                      offsets[i]);
    }
    return values;
}

std::vector<double> predict_affine_batch(const acc::BackendSelection& selection, const Rows& rows,
                                         std::span<const double> means,
                                         std::span<const double> feature_weights,
                                         std::span<const double> offsets) {
    // Rows are flattened uncentred; the means go to affine_scores together with the weights and
    // offsets.
    const acc::BackendSelection backend = prediction_backend(
        selection, product({rows.size(), feature_weights.size()}), acc::AcceleratorOperation::Affine);
    std::vector<double> values;
    std::vector<std::size_t> offsets_of_rows{0};
    offsets_of_rows.reserve(rows.size() + 1);
    std::size_t total = 0;
    // offsets_of_rows uses the same running-total layout as CentredRows, but over full row widths.
    for (const auto& row : rows)
        offsets_of_rows.push_back(total += row.size());
    values.reserve(checked_allocation_count<double>(total));
    InterruptBudget budget;
    for (const auto& row : rows) {
        budget.spend(row.size() + 1);
        values.insert(values.end(), row.begin(), row.end());
    }
    const acc::RowSet<double> set{values, rows.size(), 0, offsets_of_rows};
    return with_accelerator_errors(
        [&] { return acc::affine_scores(backend, set, means, feature_weights, offsets); });
}

// ---- row kernels

double logistic(double x) {
    return 1.0 / (1.0 + std::exp(-x));
}

double tanh_output_score(std::span<const float> pre_activations, std::span<const double> output_weights,
                         double base) {
    // Uses the shorter of the two lists; tanh runs on the float value, which is widened
    // afterwards.
    const std::size_t n = std::min(pre_activations.size(), output_weights.size());
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j)
        sum += static_cast<double>(std::tanh(pre_activations[j])) * output_weights[j];
    return base + sum;
}

std::vector<float> centred_feature_row_f32(std::span<const double> row, std::span<const double> means) {
    // Truncates to the shorter of row and means, whereas centred_feature_row throws when the means
    // are shorter than the row.
    const std::size_t n = std::min(row.size(), means.size());
    std::vector<float> out(n);
    for (std::size_t k = 0; k < n; ++k)
        out[k] = static_cast<float>(row[k] - means[k]);
    return out;
}

std::vector<double> centred_feature_row(std::span<const double> row, std::span<const double> means) {
    if (means.size() < row.size()) throw invalid_argument("feature means must cover every feature column");
    std::vector<double> out(row.size());
    for (std::size_t k = 0; k < row.size(); ++k)
        out[k] = row[k] - means[k];
    return out;
}

EventPrediction event_outcome_prediction_row(double score, double temperature) {
    // max(T, 1e-6) with NaN counting as below the floor
    const double t = temperature > 0.000001 ? temperature : 0.000001;
    // Holds the raw score, its logistic and the logistic of score / t. With T = 2, score 2 gives
    // about 0.881 plain and 0.731 calibrated.
    return EventPrediction{score, logistic(score), logistic(score / t)};
}

ResponsePrediction response_prediction_row(std::optional<std::string> group_id,
                                           std::optional<std::string> candidate_id, double candidate_value,
                                           double score, std::string_view response_type) {
    ResponsePrediction out{std::move(group_id), std::move(candidate_id), candidate_value, score, {}, {}};
    // Only "binary" gets probabilities, with the calibrated one equal to the plain one; other
    // types leave both empty. Score 0 gives 0.5.
    if (response_type == "binary") {
        out.response_probability = logistic(score);
        out.calibrated_probability = out.response_probability;
    }
    return out;
}

ServiceResidualPrediction service_residual_prediction_row(double baseline_value, double residual,
                                                          double baseline_weight, double residual_scale) {
    // Holds the prediction, the residual and a symmetric band of kServiceBandZ * residual_scale.
    // Baseline 10, weight 1 and residual 2 give prediction 12, and scale 0 collapses the band to
    // 12.
    const double prediction = baseline_value * baseline_weight + residual;
    return ServiceResidualPrediction{prediction, residual, prediction - kServiceBandZ * residual_scale,
                                     prediction + kServiceBandZ * residual_scale};
}

} // namespace zandrel::neural::deep
