/*
 * Validates booster settings and parses their texts into core values. Numeric hyperparameters are
 * range-checked. Loss, splitter, leaf predictor and fuzzy kernel texts are matched against fixed
 * names and aliases, with splitter texts also allowing a histogram bin count or a period after a
 * colon. The row graph is checked for presence and length, then built as a CSR graph and wrapped
 * as leaf smoothing, with core failures turned into ValueError. Name functions map the core enums
 * back to the stored texts.
 */
#include "py/boosting/booster_settings.h"

#include "core/error.h"
#include "py/frame/error.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace zandrel::py {
namespace {

// A NaN fails both checks because every comparison with NaN is false, and infinities fail the
// isfinite test.
bool positive_finite(double v) {
    return v > 0.0 && std::isfinite(v);
}
bool finite_non_negative(double v) {
    return std::isfinite(v) && v >= 0.0;
}

// Raises a ValueError with a fixed message text.
[[noreturn]] void refuse(const char* message) {
    throw PythonError::fixed(ExcClass::Value, message);
}

[[noreturn]] void refuse_splitter(std::string_view text) {
    throw value_error("unknown splitter " + std::string(text) +
                      "; expected one of 'auto', 'axis', 'axis_histogram', 'diagonal_2d', 'gaussian_2d', "
                      "'periodic_time', or 'sparse_set'");
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_bin_count(std::string_view s) {
    // The '+' is dropped here because std::from_chars does not accept a leading plus sign, e.g.
    // "+32" parses as 32, while "" and "+" give nullopt.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // The digit-only scan rejects a '-' and any other character before from_chars runs.
    for (char c : s)
        if (!is_digit(c)) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A value beyond 64 bits comes back from from_chars as out of range and gives nullopt.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Sign, digits with an optional fraction, an optional exponent; nothing else (no words, no blanks).
std::optional<double> parse_decimal(std::string_view s) {
    // The scan checks the grammar by hand before conversion, e.g. "12.5e-1", ".5" and "5." pass,
    // while "e3" (no mantissa digits), "1e" (no exponent digits) and "1.5x" (trailing text) give
    // nullopt.
    std::size_t i = 0;
    const std::size_t n = s.size();
    bool negative = false;
    // The sign is consumed here and applied at the end because from_chars does not take a leading
    // '+'; the conversion then starts after the sign.
    if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t number_start = i;
    std::size_t digits = 0;
    while (i < n && is_digit(s[i]))
        ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && is_digit(s[i]))
            ++i, ++digits;
    }
    // Integer and fraction digits are counted together, so a lone "." or an empty string is
    // rejected.
    if (digits == 0) return std::nullopt;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < n && is_digit(s[i]))
            ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != n) return std::nullopt;
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data() + number_start, s.data() + n, value);
    if (end != s.data() + n) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // too large reads as infinite, too small as zero: both are refused as periods anyway
        value = std::abs(value) >= 1.0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// Exact names and aliases are tried first, then the forms with a parameter after a colon; any
// other text is refused with the unknown-splitter ValueError.
core::SplitterKind parse_splitter(std::string_view t) {
    using core::SplitterKind;
    using Tag = SplitterKind::Tag;
    if (t == "auto") return SplitterKind::of(Tag::Auto);
    if (t == "axis") return SplitterKind::of(Tag::Axis);
    if (t == "axis_hist" || t == "histogram" || t == "axis_histogram")
        return SplitterKind::axis_histogram(64);
    if (t == "diagonal2d" || t == "diagonal_2d") return SplitterKind::of(Tag::Diagonal2D);
    if (t == "gaussian2d" || t == "gaussian_2d" || t == "radial") return SplitterKind::of(Tag::Gaussian2D);
    // The named periodic forms use a fixed period of 24.
    if (t == "periodic_24" || t == "periodic_time") return SplitterKind::periodic(24.0);
    if (t == "sparse" || t == "sparse_set") return SplitterKind::of(Tag::SparseSet);
    for (std::string_view prefix : {std::string_view("axis_histogram:"), std::string_view("axis_hist:")}) {
        if (t.starts_with(prefix)) {
            std::optional<std::uint64_t> bins = parse_bin_count(t.substr(prefix.size()));
            // A bin count below 2, a missing count or a malformed count is refused, e.g.
            // "axis_hist:32" gives 32 bins but "axis_hist:1" and "axis_hist:" throw.
            if (!bins || *bins < 2) refuse_splitter(t);
            return SplitterKind::axis_histogram(*bins);
        }
    }
    if (t.starts_with("periodic:")) {
        // The offset 9 is the length of "periodic:", so "periodic:7.5" reads a period of 7.5,
        // while "periodic:0" and "periodic:-1" are refused.
        std::optional<double> period = parse_decimal(t.substr(9));
        if (!period || !positive_finite(*period)) refuse_splitter(t);
        return SplitterKind::periodic(*period);
    }
    refuse_splitter(t);
}

// A graph failure of the core carries its "invalid input: " display into the ValueError.
template <class F> auto graph_step(F&& step) {
    try {
        return step();
    } catch (const core::CoreError& e) {
        throw value_error(e.what());
    }
}

core::CsrGraph make_graph(const GraphArguments& g) {
    // The node count is the offset count minus one, e.g. indptr [0, 2, 3] gives 2 nodes; callers
    // must first ensure that all three arrays are present and that indptr has at least two
    // entries, since it dereferences all three.
    return graph_step(
        [&] { return core::CsrGraph::make(g.indptr->size() - 1, *g.indptr, *g.indices, *g.weights); });
}

} // namespace

void validate_booster_hyperparameters(std::uint64_t n_estimators, std::uint64_t min_samples_leaf,
                                      double learning_rate, double min_gain, double l2_regularization,
                                      double constant_l2_regularization, double fuzzy_bandwidth,
                                      double quantile_alpha, double huber_delta, double log_offset) {
    // The checks run in this order, so the first failing setting decides the message.
    if (n_estimators == 0) refuse("n_estimators must be positive");
    if (!positive_finite(learning_rate)) refuse("learning_rate must be positive and finite");
    if (min_samples_leaf == 0) refuse("min_samples_leaf must be positive");
    if (!finite_non_negative(min_gain)) refuse("min_gain must be finite and non-negative");
    if (!finite_non_negative(l2_regularization)) refuse("l2_regularization must be finite and non-negative");
    if (!finite_non_negative(constant_l2_regularization))
        refuse("constant_l2_regularization must be finite and non-negative");
    if (!finite_non_negative(fuzzy_bandwidth)) refuse("fuzzy_bandwidth must be finite and non-negative");
    // quantile_alpha must lie strictly between 0 and 1, so both 0 and 1 are refused.
    if (!positive_finite(quantile_alpha) || quantile_alpha >= 1.0)
        refuse("quantile_alpha must be finite and in (0, 1)");
    if (!positive_finite(huber_delta)) refuse("huber_delta must be positive and finite");
    if (!positive_finite(log_offset)) refuse("log_offset must be positive and finite");
}

core::LossConfig parse_loss_config(std::string_view t, double quantile_alpha, double huber_delta,
                                   double log_offset) {
    // Each loss accepts several aliases; the name of the loss decides which single parameter is
    // checked.
    if (t == "l2" || t == "squared_error") return core::L2Loss{};
    if (t == "l1" || t == "mae" || t == "lad" || t == "absolute_error" || t == "least_absolute_deviation")
        return core::L1Loss{};
    if (t == "huber") {
        if (!positive_finite(huber_delta)) refuse("huber_delta must be positive and finite");
        return core::HuberLossConfig{huber_delta};
    }
    if (t == "log" || t == "log_l2" || t == "log_squared_error") {
        if (!positive_finite(log_offset)) refuse("log_offset must be positive and finite");
        // Only an offset within 1e-12 of 1.0 is accepted for the log loss.
        if (std::abs(log_offset - 1.0) > 1e-12) refuse("log_l2 currently supports log_offset=1.0");
        return core::LogL2LossConfig{log_offset};
    }
    if (t == "quantile" || t == "pinball") {
        if (!positive_finite(quantile_alpha) || quantile_alpha >= 1.0)
            refuse("quantile_alpha must be finite and in (0, 1)");
        return core::QuantileLossConfig{quantile_alpha};
    }
    // The unknown name appears unquoted in the message.
    throw value_error("unknown loss " + std::string(t) +
                      "; expected 'l2', 'l1', 'huber', 'log_l2', or 'quantile'");
}

std::vector<core::SplitterKind> parse_splitter_kinds(const std::vector<std::string>& texts) {
    // An empty list yields a single Auto kind.
    if (texts.empty()) return {core::SplitterKind::of(core::SplitterKind::Tag::Auto)};
    std::vector<core::SplitterKind> kinds;
    kinds.reserve(texts.size());
    for (const std::string& text : texts)
        kinds.push_back(parse_splitter(text));
    return kinds;
}

std::vector<std::string> default_splitter_names() {
    return {"auto"};
}

core::LeafPredictorKind parse_leaf_predictor(std::string_view t) {
    if (t == "constant") return core::LeafPredictorKind::Constant;
    if (t == "linear") return core::LeafPredictorKind::Linear;
    throw value_error("unknown leaf_predictor " + std::string(t) + "; expected 'constant' or 'linear'");
}

core::FuzzyKernel parse_fuzzy_kernel(std::string_view t) {
    using core::FuzzyKernel;
    if (t == "linear" || t == "triangular") return FuzzyKernel::Linear;
    if (t == "gaussian") return FuzzyKernel::Gaussian;
    if (t == "exponential") return FuzzyKernel::Exponential;
    if (t == "bisquare") return FuzzyKernel::Bisquare;
    if (t == "epanechnikov") return FuzzyKernel::Epanechnikov;
    if (t == "tricube") return FuzzyKernel::Tricube;
    throw value_error(
        "unknown fuzzy_kernel " + std::string(t) +
        "; expected 'linear', 'gaussian', 'exponential', 'bisquare', 'epanechnikov', or 'tricube'");
}

void validate_graph_arguments(const GraphArguments& g) {
    // Smoothing is checked even when no graph is given.
    if (!finite_non_negative(g.smoothing)) refuse("graph_smoothing must be finite and non-negative");
    if (!g.indptr && !g.indices && !g.weights) return;
    // Giving only one or two of the three arrays is refused.
    if (!g.indptr || !g.indices || !g.weights)
        refuse("graph_indptr, graph_indices, and graph_weights must be provided together");
    // Zero iterations is refused only when a graph is present.
    if (g.iterations == 0) refuse("graph_smoothing_iterations must be positive when a graph is provided");
    if (g.indptr->size() < 2) refuse("graph_indptr must contain at least two offsets");
    (void)make_graph(g);
}

std::optional<core::GraphLeafSmoothing> build_graph_leaf_smoothing(const GraphArguments& g) {
    // validate_graph_arguments builds the graph once to check it, and the return path builds it
    // again to keep.
    validate_graph_arguments(g);
    if (!g.indptr) return std::nullopt;
    core::CsrGraph graph = make_graph(g);
    return graph_step(
        [&] { return core::GraphLeafSmoothing::make(std::move(graph), g.iterations, g.smoothing); });
}

std::optional<core::GraphLeafSmoothing> regressor_graph_leaf_smoothing(const GraphArguments& g) {
    // Unlike validate_graph_arguments, smoothing and iterations are not checked here before
    // construction.
    if (!g.indptr && !g.indices && !g.weights) return std::nullopt;
    if (!g.indptr || !g.indices || !g.weights)
        refuse("graph_indptr, graph_indices, and graph_weights must be provided together");
    if (g.indptr->size() < 2) refuse("graph_indptr must contain at least two offsets");
    core::CsrGraph graph = make_graph(g);
    return graph_step(
        [&] { return core::GraphLeafSmoothing::make(std::move(graph), g.iterations, g.smoothing); });
}

std::string_view loss_name(const core::LossConfig& loss) {
    switch (core::loss_kind(loss)) {
    case core::LossKind::L2:
        return "l2";
    case core::LossKind::L1:
        return "l1";
    case core::LossKind::Huber:
        return "huber";
    case core::LossKind::LogL2:
        return "log_l2";
    case core::LossKind::Quantile:
        return "quantile";
    }
    // Reached only for a LossKind outside the listed enumerators.
    return "l2";
}

std::string_view leaf_predictor_name(core::LeafPredictorKind kind) {
    // Every kind other than Linear maps to "constant".
    return kind == core::LeafPredictorKind::Linear ? "linear" : "constant";
}

std::string_view fuzzy_kernel_name(core::FuzzyKernel kernel) {
    using core::FuzzyKernel;
    switch (kernel) {
    case FuzzyKernel::Linear:
        return "linear";
    case FuzzyKernel::Gaussian:
        return "gaussian";
    case FuzzyKernel::Exponential:
        return "exponential";
    case FuzzyKernel::Bisquare:
        return "bisquare";
    case FuzzyKernel::Epanechnikov:
        return "epanechnikov";
    case FuzzyKernel::Tricube:
        return "tricube";
    }
    // Reached only for a kernel value outside the listed enumerators.
    return "linear";
}

} // namespace zandrel::py
