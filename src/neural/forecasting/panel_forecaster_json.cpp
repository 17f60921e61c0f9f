// JSON shapes of the neural panel forecaster: its configuration, scaler, networks, feature layout and whole
// state, the saved text, and the metadata report.
#include <utility>
#include <variant>

#include "core/error.h"
#include "neural/error.h"
#include "neural/forecasting/panel_forecaster.h"
#include "json/enum.h"
#include "json/error.h"
#include "json/record.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace zandrel::neural {

// The pointer parameter only selects this overload by type and is never read; the descriptor is
// built once, on the first call, and maps each enumerator to the name used in saved text.
const json::EnumDesc& json_enum(const NeuralPanelTrend*) {
    static const json::EnumDesc desc = json::enumeration<NeuralPanelTrend>("NeuralPanelTrend")
                                           .unit(NeuralPanelTrend::Off, "Off")
                                           .unit(NeuralPanelTrend::PiecewiseLinear, "PiecewiseLinear");
    return desc;
}

const json::EnumDesc& json_enum(const NeuralPanelComponentMode*) {
    static const json::EnumDesc desc = json::enumeration<NeuralPanelComponentMode>("NeuralPanelComponentMode")
                                           .unit(NeuralPanelComponentMode::Additive, "Additive")
                                           .unit(NeuralPanelComponentMode::Multiplicative, "Multiplicative");
    return desc;
}

const json::EnumDesc& json_enum(const NeuralPanelGlobalLocalMode*) {
    static const json::EnumDesc desc =
        json::enumeration<NeuralPanelGlobalLocalMode>("NeuralPanelGlobalLocalMode")
            .unit(NeuralPanelGlobalLocalMode::Global, "Global")
            .unit(NeuralPanelGlobalLocalMode::Local, "Local")
            .unit(NeuralPanelGlobalLocalMode::Glocal, "Glocal");
    return desc;
}

// Reading matches saved names against this table, so a saved loss setting can only be one of these
// four names.
const json::EnumDesc& json_enum(const NeuralPanelLoss*) {
    static const json::EnumDesc desc = json::enumeration<NeuralPanelLoss>("NeuralPanelLoss")
                                           .unit(NeuralPanelLoss::SmoothL1, "SmoothL1")
                                           .unit(NeuralPanelLoss::Mse, "Mse")
                                           .unit(NeuralPanelLoss::Mae, "Mae")
                                           .unit(NeuralPanelLoss::Pinball, "Pinball");
    return desc;
}

namespace {

// A custom seasonality is the pair [period, fourier order].
struct CustomSeasonalityCodec {
    using type = CustomSeasonality;
    using Pair = json::Pair<json::F64, json::Usize>;
    // The pair is read whole into a temporary before out is assigned, so a read that throws
    // part-way leaves out as it was; [7.0, 3] becomes period 7.0 with Fourier order 3.
    static void read(json::Input& in, CustomSeasonality& out) {
        Pair::type pair;
        Pair::read(in, pair);
        out = {pair.first, pair.second};
    }
    // Writes the same two-element order that read expects, period first.
    static void write(json::Writer& w, const CustomSeasonality& v) {
        Pair::write(w, {v.period, v.fourier_order});
    }
};

// The saved forms of the feature layout are externally tagged enumerations; these mirror types carry them.
struct DailyBasis {};
struct WeeklyBasis {};
struct YearlyBasis {};
// The only basis form that carries data; the other three are bare names.
struct CustomBasis {
    double period = 0.0;
};
using BasisForm = std::variant<DailyBasis, WeeklyBasis, YearlyBasis, CustomBasis>;

// Describes the Custom alternative of SeasonalityBasis as a record with the single member period.
const json::RecordDesc& json_record(const CustomBasis*) {
    static const json::RecordDesc desc =
        json::struct_variant("SeasonalityBasis", "Custom").field<&CustomBasis::period>("period");
    return desc;
}

// The indices are positions in BasisForm and must stay in the order Daily, Weekly, Yearly, Custom,
// because BasisCodec::read turns the variant index straight into a SeasonalityBasisKind by cast.
const json::EnumDesc& json_enum(const BasisForm*) {
    static const json::EnumDesc desc = json::enumeration<BasisForm>("SeasonalityBasis")
                                           .unit<0>("Daily")
                                           .unit<1>("Weekly")
                                           .unit<2>("Yearly")
                                           .record<3>("Custom");
    return desc;
}

struct BasisCodec {
    using type = SeasonalityBasis;
    // Every kind starts with period 0.0 and only Custom overwrites it: "Weekly" reads as kind
    // index 1 with period 0.0, while a Custom record with period 30.5 keeps 30.5.
    static void read(json::Input& in, SeasonalityBasis& out) {
        const BasisForm form = json::read<BasisForm>(in);
        out = {static_cast<SeasonalityBasisKind>(form.index()), 0.0};
        if (const auto* custom = std::get_if<CustomBasis>(&form)) out.period = custom->period;
    }
    // Only the Custom case writes a period, so a period left on a Daily, Weekly or Yearly basis is
    // not saved and reads back as 0.0.
    static void write(json::Writer& w, const SeasonalityBasis& v) {
        switch (v.kind) {
        case SeasonalityBasisKind::Daily:
            return json::write(w, BasisForm{DailyBasis{}});
        case SeasonalityBasisKind::Weekly:
            return json::write(w, BasisForm{WeeklyBasis{}});
        case SeasonalityBasisKind::Yearly:
            return json::write(w, BasisForm{YearlyBasis{}});
        case SeasonalityBasisKind::Custom:
            return json::write(w, BasisForm{CustomBasis{v.period}});
        }
    }
};

// Mirror of the seasonality members of FutureFeatureSpec; its member order is also the order of
// the aggregate initialiser in SpecCodec::write.
struct SeasonalitySpec {
    std::string name;
    SeasonalityBasis basis;
    std::uint64_t harmonic = 1;
    bool is_cosine = false;
    NeuralPanelComponentMode component_mode = NeuralPanelComponentMode::Additive;
    NeuralPanelGlobalLocalMode global_local_mode = NeuralPanelGlobalLocalMode::Global;
    std::optional<std::string> condition_name;
};
// The members that event and regressor specs share; RegressorSpec reuses them by deriving from
// this type.
struct EventSpec {
    std::string name;
    NeuralPanelComponentMode component_mode = NeuralPanelComponentMode::Additive;
    NeuralPanelGlobalLocalMode global_local_mode = NeuralPanelGlobalLocalMode::Global;
};
// A distinct type only so that SpecForm holds three different alternatives and the Event and
// Regressor forms can be told apart by index.
struct RegressorSpec : EventSpec {};
using SpecForm = std::variant<SeasonalitySpec, EventSpec, RegressorSpec>;

// Besides the shared members, a seasonality carries its basis through BasisCodec, its harmonic,
// whether it is the cosine term, and an optional condition name.
const json::RecordDesc& json_record(const SeasonalitySpec*) {
    using S = SeasonalitySpec;
    static const json::RecordDesc desc = json::struct_variant("FutureFeatureSpec", "Seasonality")
                                             .field<&S::name>("name")
                                             .field<&S::basis, BasisCodec>("basis")
                                             .field<&S::harmonic>("harmonic")
                                             .field<&S::is_cosine>("is_cosine")
                                             .field<&S::component_mode>("component_mode")
                                             .field<&S::global_local_mode>("global_local_mode")
                                             .field<&S::condition_name, json::OptNull>("condition_name");
    return desc;
}

// Returns a fresh description for the given variant name; each caller keeps its own static copy,
// so this runs once per variant name.
json::RecordDesc plain_spec_record(std::string_view variant) {
    return json::struct_variant("FutureFeatureSpec", variant)
        .field<&EventSpec::name>("name")
        .field<&EventSpec::component_mode>("component_mode")
        .field<&EventSpec::global_local_mode>("global_local_mode");
}

const json::RecordDesc& json_record(const EventSpec*) {
    static const json::RecordDesc desc = plain_spec_record("Event");
    return desc;
}

// A RegressorSpec is an EventSpec with another variant name; the member table reads through the base.
const json::RecordDesc& json_record(const RegressorSpec*) {
    static const json::RecordDesc desc = plain_spec_record("Regressor");
    return desc;
}

// The order Seasonality, Event, Regressor must match FutureFeatureKind, since SpecCodec::read
// casts the variant index to that kind.
const json::EnumDesc& json_enum(const SpecForm*) {
    static const json::EnumDesc desc = json::enumeration<SpecForm>("FutureFeatureSpec")
                                           .record<0>("Seasonality")
                                           .record<1>("Event")
                                           .record<2>("Regressor");
    return desc;
}

struct SpecCodec {
    using type = FutureFeatureSpec;
    // out is reset to a default FutureFeatureSpec first, so an Event or Regressor gets the default
    // basis, harmonic, cosine flag and condition name instead of values left from an earlier spec.
    static void read(json::Input& in, FutureFeatureSpec& out) {
        const SpecForm form = json::read<SpecForm>(in);
        out = FutureFeatureSpec{};
        out.kind = static_cast<FutureFeatureKind>(form.index());
        if (const auto* s = std::get_if<SeasonalitySpec>(&form)) {
            out.name = s->name;
            out.basis = s->basis;
            out.harmonic = s->harmonic;
            out.is_cosine = s->is_cosine;
            out.component_mode = s->component_mode;
            out.global_local_mode = s->global_local_mode;
            out.condition_name = s->condition_name;
            return;
        }
        // An index of 2 is a RegressorSpec, read through its EventSpec base so both plain kinds
        // share one copy path.
        const EventSpec& e =
            form.index() == 1 ? std::get<1>(form) : static_cast<const EventSpec&>(std::get<2>(form));
        out.name = e.name;
        out.component_mode = e.component_mode;
        out.global_local_mode = e.global_local_mode;
    }
    // plain is built before the switch for the Event and Regressor cases; for those kinds the
    // seasonality members of v are not written.
    static void write(json::Writer& w, const FutureFeatureSpec& v) {
        const EventSpec plain{v.name, v.component_mode, v.global_local_mode};
        switch (v.kind) {
        case FutureFeatureKind::Seasonality:
            return json::write(
                w, SpecForm{SeasonalitySpec{v.name, v.basis, v.harmonic, v.is_cosine, v.component_mode,
                                            v.global_local_mode, v.condition_name}});
        case FutureFeatureKind::Event:
            // in_place_index picks the alternative by position rather than by conversion, so the
            // choice never depends on how an EventSpec converts to the other alternatives.
            return json::write(w, SpecForm{std::in_place_index<1>, plain});
        case FutureFeatureKind::Regressor:
            // RegressorSpec{plain} initialises its EventSpec base from plain, giving the same
            // members under the Regressor name.
            return json::write(w, SpecForm{std::in_place_index<2>, RegressorSpec{plain}});
        }
    }
};

// A member of the nested trend state, written and read in the state's own member order.
template <auto Member, bool Required> json::FieldDesc trend_member(std::string_view name) {
    using M = std::remove_reference_t<decltype(std::declval<NeuralPanelTrendState&>().*Member)>;
    // The trend members live in the nested trend state, so each gets a hand-built field whose
    // accessors reach through the forecaster's trend member; in the saved text they sit among the
    // forecaster's own fields, with no nested trend object.
    json::FieldDesc f;
    f.name = name;
    // r points at the NeuralPanelForecaster being read, so this field is only valid inside the
    // forecaster's record.
    f.read = [](json::Input& in, void* r) {
        json::Codec<M>::read(in, static_cast<NeuralPanelForecaster*>(r)->trend.*Member);
    };
    f.write = [](json::Writer& w, const void* r) {
        json::Codec<M>::write(w, static_cast<const NeuralPanelForecaster*>(r)->trend.*Member);
    };
    // An optional member that is missing is reset to a value-initialised M rather than keeping
    // what the state held, and it may be left off the end of the array form.
    if constexpr (!Required) {
        f.absent = [](void* r) { static_cast<NeuralPanelForecaster*>(r)->trend.*Member = M{}; };
        f.absent_in_array = true;
    }
    return f;
}

// The networks may also be left off the end of the array form.
json::FieldDesc absent_in_array(json::FieldDesc f) {
    f.absent_in_array = true;
    return f;
}

// Gives load checks the same serialization error kind that from_json raises for unreadable text.
[[noreturn]] void refuse_state(const std::string& reason) {
    throw core::CoreError::serialization(reason);
}

// A network as a fit leaves it: the configured widths, and every layer shaped by its neighbours.
bool network_matches(const MlpState& net, std::uint64_t input, std::uint64_t output,
                     const std::vector<std::uint64_t>& hidden) {
    // Widths and the hidden-layer list must match exactly, and there must be one layer per hidden
    // width plus the output layer.
    if (net.input_width != input || net.output_width != output || net.hidden_layers != hidden) return false;
    if (net.layers.size() != hidden.size() + 1) return false;
    std::uint64_t width = input;
    for (std::size_t l = 0; l < net.layers.size(); ++l) {
        // Layer l has the next width as its row count and the previous width as each row's length:
        // input 3, hidden [8], output 2 needs 8 rows of 3 weights, then 2 rows of 8, each with as
        // many biases as rows.
        const std::uint64_t next = l < hidden.size() ? hidden[l] : output;
        const DenseLayer& layer = net.layers[l];
        if (layer.weights.size() != next || layer.biases.size() != next) return false;
        for (const std::vector<double>& row : layer.weights)
            if (row.size() != width) return false;
        width = next;
    }
    return true;
}

// The covariate network's input width is the total lag count of all lagged regressors: lags {a: 3,
// b: 2} give 5.
std::uint64_t saturating_lag_total(const NeuralPanelConfig& config) {
    std::uint64_t total = 0;
    for (const auto& [name, lags] : config.lagged_regressors)
        total = lags > UINT64_MAX - total ? UINT64_MAX : total + lags;
    return total;
}

// The reader takes every value as written; what it read must still be a state some configuration can
// hold, or a later forecast would meet an empty quantile list, a zero horizon or mis-shaped networks.
void check_loaded_state(const NeuralPanelForecaster& s) {
    // validate runs on a copy because it may rewrite the quantile list; comparing the copy's list
    // with the saved one afterwards refuses a list that was not already in the validated form,
    // instead of loading it changed.
    NeuralPanelConfig checked = s.config;
    try {
        checked.validate();
    } catch (const NeuralError& error) {
        // Strips the validator's own prefix so the text reads "invalid config: ..." rather than
        // carrying both prefixes.
        std::string_view message = error.message();
        constexpr std::string_view prefix = "invalid argument: ";
        if (message.starts_with(prefix)) message.remove_prefix(prefix.size());
        refuse_state("invalid config: " + std::string(message));
    }
    if (checked.quantiles != s.config.quantiles)
        refuse_state("config quantiles must be distinct ascending levels including 0.5");
    const NeuralPanelConfig& c = s.config;
    const std::uint64_t q = c.quantiles.size();
    // Each network outputs one value per forecast step and quantile, saturated on overflow: 7
    // steps with 3 quantiles give an output width of 21.
    const std::uint64_t outputs = c.n_forecasts > UINT64_MAX / q ? UINT64_MAX : c.n_forecasts * q;
    // A missing network passes; only a present one must have the configured shape.
    if (s.ar_net && !network_matches(*s.ar_net, c.n_lags, outputs, c.ar_layers))
        refuse_state("ar_net does not match the configuration");
    if (s.covar_net && !network_matches(*s.covar_net, saturating_lag_total(c), outputs, c.lagged_reg_layers))
        refuse_state("covar_net does not match the configuration");
    // A fit keeps at least one value a series, even with n_lags = 0.
    const std::uint64_t longest_tail = std::max<std::uint64_t>(c.n_lags, 1);
    // Each series' kept target values may be fewer than max(n_lags, 1) but never more: with n_lags
    // 0 a tail of one value is accepted.
    for (const auto& [id, tail] : s.target_tails)
        if (tail.size() > longest_tail)
            refuse_state("target tail of series '" + id + "' is longer than max(n_lags, 1)");
    for (const auto& [id, tails] : s.lagged_covariate_tails)
        for (const auto& [name, tail] : tails) {
            // A covariate tail must belong to a configured lagged regressor and hold at most its
            // lag count: with 3 lags, a tail of 4 values is refused.
            const auto lags = c.lagged_regressors.find(name);
            if (lags == c.lagged_regressors.end() || tail.size() > lags->second)
                refuse_state("lagged covariate tail '" + name + "' of series '" + id +
                             "' does not match the configured lagged regressors");
        }
    // Weights are keyed by regressor name, and a name outside the configuration is refused rather
    // than ignored.
    for (const auto& [name, weight] : s.covariate_weights)
        if (!c.lagged_regressors.contains(name))
            refuse_state("covariate weight '" + name + "' names no configured lagged regressor");
    for (const auto& [name, weight] : s.future_regressor_weights)
        if (!c.future_regressors.contains(name))
            refuse_state("future regressor weight '" + name + "' names no configured future regressor");
}

} // namespace

// The members are written in this order; custom_seasonalities goes through MapOf with
// CustomSeasonalityCodec, so each map value is a [period, fourier order] pair.
const json::RecordDesc& json_record(const NeuralPanelConfig*) {
    using C = NeuralPanelConfig;
    static const json::RecordDesc desc =
        json::record("NeuralPanelConfig")
            .field<&C::n_lags>("n_lags")
            .field<&C::n_forecasts>("n_forecasts")
            .field<&C::quantiles>("quantiles")
            .field<&C::trend>("trend")
            .field<&C::n_changepoints>("n_changepoints")
            .field<&C::changepoints_range>("changepoints_range")
            .field<&C::daily_fourier_order>("daily_fourier_order")
            .field<&C::weekly_fourier_order>("weekly_fourier_order")
            .field<&C::yearly_fourier_order>("yearly_fourier_order")
            .field<&C::custom_seasonalities, json::MapOf<CustomSeasonalityCodec>>("custom_seasonalities")
            .field<&C::custom_seasonality_conditions>("custom_seasonality_conditions")
            .field<&C::seasonality_mode>("seasonality_mode")
            .field<&C::events>("events")
            .field<&C::event_mode>("event_mode")
            .field<&C::future_regressors>("future_regressors")
            .field<&C::lagged_regressors>("lagged_regressors")
            .field<&C::ar_layers>("ar_layers")
            .field<&C::lagged_reg_layers>("lagged_reg_layers")
            .field<&C::trend_mode>("trend_mode")
            .field<&C::seasonality_global_local>("seasonality_global_local")
            .field<&C::event_global_local, json::DefaultInit>("event_global_local")
            .field<&C::regressor_global_local, json::DefaultInit>("regressor_global_local")
            .field<&C::local_l2>("local_l2")
            .field<&C::seed>("seed")
            .field<&C::loss>("loss")
            .field<&C::epochs>("epochs")
            .field<&C::learning_rate>("learning_rate")
            .field<&C::weight_decay>("weight_decay")
            .field<&C::newer_sample_weight>("newer_sample_weight")
            .field<&C::backend, json::Defaulted<&accelerator::auto_backend_selection>>("backend");
    return desc;
}

// The scaler's mean and scale as saved; metadata_value reports the same vectors as center and
// scale.
const json::RecordDesc& json_record(const StandardScaler*) {
    static const json::RecordDesc desc = json::record("StandardScaler")
                                             .field<&StandardScaler::mean>("mean")
                                             .field<&StandardScaler::scale>("scale");
    return desc;
}

// Weights are saved as one row per output unit, each row as long as the layer's input width, the
// shape network_matches checks after loading.
const json::RecordDesc& json_record(const DenseLayer*) {
    static const json::RecordDesc desc = json::record("DenseLayer")
                                             .field<&DenseLayer::weights>("weights")
                                             .field<&DenseLayer::biases>("biases");
    return desc;
}

// The recorded widths are kept alongside the layers so check_loaded_state can compare both with
// the configuration.
const json::RecordDesc& json_record(const MlpState*) {
    static const json::RecordDesc desc = json::record("MlpState")
                                             .field<&MlpState::input_width>("input_width")
                                             .field<&MlpState::output_width>("output_width")
                                             .field<&MlpState::hidden_layers>("hidden_layers")
                                             .field<&MlpState::layers>("layers");
    return desc;
}

// The order of members here is the written order; the trend members are spliced in between
// series_ids and target_tails, and from_json checks the whole result afterwards with
// check_loaded_state.
const json::RecordDesc& json_record(const NeuralPanelForecaster*) {
    using S = NeuralPanelForecaster;
    using T = NeuralPanelTrendState;
    static const json::RecordDesc desc =
        json::record("NeuralPanelForecaster")
            .field<&S::config>("config")
            .field<&S::scaler, json::OptNull>("scaler")
            .field<&S::frequency, json::OptNull>("frequency")
            .field<&S::last_rows>("last_rows")
            .field<&S::fitted_rows, json::DefaultInit>("fitted_rows")
            .field<&S::series_ids>("series_ids")
            .member(trend_member<&T::global_level, true>("global_level"))
            .member(trend_member<&T::global_slope, true>("global_slope"))
            .member(trend_member<&T::local_levels, true>("local_levels"))
            .member(trend_member<&T::local_slopes, true>("local_slopes"))
            .member(trend_member<&T::series_lengths, false>("series_lengths"))
            .member(trend_member<&T::trend_changepoints, false>("trend_changepoints"))
            .member(trend_member<&T::global_trend_coefficients, false>("global_trend_coefficients"))
            .member(trend_member<&T::local_trend_coefficients, false>("local_trend_coefficients"))
            .field<&S::target_tails, json::DefaultInit>("target_tails")
            .field<&S::lagged_covariate_tails, json::DefaultInit>("lagged_covariate_tails")
            .field<&S::ar_weights>("ar_weights")
            .field<&S::covariate_weights>("covariate_weights")
            .field<&S::feature_weights, json::DefaultInit>("feature_weights")
            .field<&S::local_feature_weights, json::DefaultInit>("local_feature_weights")
            .member(absent_in_array(json::field<&S::ar_net, json::OptNull>("ar_net")))
            .member(absent_in_array(json::field<&S::covar_net, json::OptNull>("covar_net")))
            .field<&S::quantile_output_order, json::DefaultInit>("quantile_output_order")
            .field<&S::quantile_residual_diffs, json::DefaultInit>("quantile_residual_diffs")
            .field<&S::future_regressor_weights>("future_regressor_weights")
            .field<&S::feature_schema>("feature_schema")
            .field<&S::future_feature_specs, json::List<SpecCodec>, json::DefaultInit>("future_feature_specs")
            .field<&S::feature_weight_values, json::DefaultInit>("feature_weight_values")
            .field<&S::local_feature_weight_values, json::DefaultInit>("local_feature_weight_values")
            .field<&S::static_future_covariates, json::DefaultInit>("static_future_covariates")
            .field<&S::train_cutoff, json::OptNull>("train_cutoff");
    return desc;
}

// Pretty layout, read back by from_json.
std::string NeuralPanelForecaster::to_json() const {
    return json::write_text(*this, json::Layout::Pretty);
}

// A parse failure becomes a CoreError serialization error; text that parses but describes an
// inconsistent state fails in check_loaded_state, so a state is returned only after both steps
// pass.
NeuralPanelForecaster NeuralPanelForecaster::from_json(std::string_view text) {
    NeuralPanelForecaster state;
    try {
        state = json::read_text<NeuralPanelForecaster>(text);
    } catch (const json::ReadError& error) {
        throw core::CoreError::serialization(error.what());
    }
    check_loaded_state(state);
    return state;
}

// Builds a report, not the saved form: some members are renamed (covariate_weights as
// lagged_regressor_weights, feature_weights as nonstationary_feature_weights, series_ids as
// series_id_map), absent networks become an empty Value, and every object is built through
// Value::sorted.
json::Value NeuralPanelForecaster::metadata_value() const {
    using json::Value;
    const NeuralPanelTrendState& t = trend;
    Value params = Value::sorted({
        {"ar_net", ar_net ? json::to_value(*ar_net) : Value()},
        {"ar_weights", json::to_value(ar_weights)},
        {"covar_net", covar_net ? json::to_value(*covar_net) : Value()},
        {"future_regressor_weights", json::to_value(future_regressor_weights)},
        {"global_level", json::to_value(t.global_level)},
        {"global_slope", json::to_value(t.global_slope)},
        {"global_trend_coefficients", json::to_value(t.global_trend_coefficients)},
        {"lagged_regressor_weights", json::to_value(covariate_weights)},
        {"local_levels", json::to_value(t.local_levels)},
        {"local_nonstationary_feature_weights", json::to_value(local_feature_weights)},
        {"local_slopes", json::to_value(t.local_slopes)},
        {"local_trend_coefficients", json::to_value(t.local_trend_coefficients)},
        {"nonstationary_feature_weights", json::to_value(feature_weights)},
        {"quantile_output_order", json::to_value(quantile_output_order)},
        {"quantile_residual_diffs", json::to_value(quantile_residual_diffs)},
        {"series_lengths", json::to_value(t.series_lengths)},
        {"target_tails", json::to_value(target_tails)},
        {"trend_changepoints", json::to_value(t.trend_changepoints)},
    });
    // The scaler's mean is reported as center; with no scaler the whole entry is an empty Value.
    Value normalization = scaler ? Value::sorted({{"center", json::to_value(scaler->mean)},
                                                  {"scale", json::to_value(scaler->scale)}})
                                 : Value();
    // changepoints, lag settings, quantiles and seed repeat values from config at the top level
    // next to the full config.
    return Value::sorted({
        {"changepoints", Value::u64(config.n_changepoints)},
        {"component_params", std::move(params)},
        {"config", json::to_value(config)},
        {"feature_schema", json::to_value(feature_schema)},
        {"lag_config", Value::sorted({{"lagged_regressors", json::to_value(config.lagged_regressors)},
                                      {"n_lags", Value::u64(config.n_lags)}})},
        {"model", Value(std::string(kNeuralPanelModelName))},
        {"normalization", std::move(normalization)},
        {"quantiles", json::to_value(config.quantiles)},
        {"seed", Value::u64(config.seed)},
        {"series_id_map", json::to_value(series_ids)},
        {"static_future_covariates", json::to_value(static_future_covariates)},
        {"train_cutoff", train_cutoff ? Value(*train_cutoff) : Value()},
    });
}

// Compact layout, unlike the pretty text of to_json.
std::string NeuralPanelForecaster::metadata_json() const {
    return json::to_text(metadata_value(), json::Layout::Compact);
}

} // namespace zandrel::neural
