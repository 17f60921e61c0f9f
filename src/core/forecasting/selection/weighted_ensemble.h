// The fixed-weight ensemble: named forecasters with weights normalised at construction, fitted on the same
// frame and combined into the weighted sum of their forecasts, with a per-key record of every member's share.
// Members are held by value behind the Forecaster interface, so an ensemble copies deeply.
#pragma once

#include "accelerator/backend.h"
#include "core/forecasting/local/local.h"
#include "core/forecasting/piecewise/piecewise_model.h"

#include "json/value.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace zandrel::core {

inline constexpr std::string_view kWeightedEnsembleModelName = "weighted_ensemble";
// Above this many member forecasts a non-CPU backend combines them with its dense kernel.
inline constexpr std::uint64_t kEnsembleDenseThreshold = 16383;

// The piecewise-linear seasonal record behind the Forecaster interface.
class PiecewiseForecasterMember final : public Forecaster {
public:
    explicit PiecewiseForecasterMember(PiecewiseLinearSeasonalForecaster model) : model_(std::move(model)) {}

    void fit(const ForecastFrame& frame) override { model_.fit(frame); }
    ForecastResult predict(std::uint64_t horizon) const override;
    std::string_view kind_name() const noexcept override { return kPiecewiseModelName; }
    json::Value metadata() const override { return model_.metadata(); }

    const PiecewiseLinearSeasonalForecaster& model() const noexcept { return model_; }

private:
    PiecewiseLinearSeasonalForecaster model_;
};

// A forecaster of any kind, owned, that copies as the value it holds (a fitted source gives a fitted copy).
class EnsembleMember {
public:
    template <class T> static EnsembleMember of(T value) {
        return EnsembleMember(std::make_unique<T>(std::move(value)), [](const Forecaster& f) {
            return std::unique_ptr<Forecaster>(std::make_unique<T>(static_cast<const T&>(f)));
        });
    }

    EnsembleMember(const EnsembleMember& other)
        : forecaster_(other.copy_(*other.forecaster_)), copy_(other.copy_) {}
    EnsembleMember(EnsembleMember&&) noexcept = default;
    EnsembleMember& operator=(const EnsembleMember& other) {
        if (this != &other) *this = EnsembleMember(other);
        return *this;
    }
    EnsembleMember& operator=(EnsembleMember&&) noexcept = default;

    Forecaster& operator*() const noexcept { return *forecaster_; }
    Forecaster* operator->() const noexcept { return forecaster_.get(); }

private:
    using Copy = std::unique_ptr<Forecaster> (*)(const Forecaster&);
    EnsembleMember(std::unique_ptr<Forecaster> forecaster, Copy copy)
        : forecaster_(std::move(forecaster)), copy_(copy) {}

    std::unique_ptr<Forecaster> forecaster_;
    Copy copy_;
};

struct WeightedEnsembleMember {
    std::string name;
    EnsembleMember forecaster;
    double weight = 0.0;
};

// ---- the combination's kernels

// (series id, timestamp, horizon) of a forecast row.
using EnsembleKey = std::tuple<std::string, Timestamp, std::uint64_t>;

struct MemberForecastPair {
    std::string_view name;
    double weight = 0.0;
    ForecastResult forecast;
};

// Each member's name and weight with its forecast; both lists in member order.
std::vector<MemberForecastPair>
pair_member_forecasts(const std::vector<const WeightedEnsembleMember*>& members,
                      std::vector<ForecastResult> forecasts);
// A member's detail rows keyed by forecast key, each as its JSON record.
std::map<EnsembleKey, json::Value> member_detail_values(const std::vector<ForecastPredictionDetail>& details);
// One prediction per key in list order, under the model name.
std::vector<ForecastPrediction> ensemble_mean_rows(const std::vector<std::pair<EnsembleKey, double>>& means,
                                                   std::string_view model);
// One detail per key listing its member contributions.
std::vector<ForecastPredictionDetail>
ensemble_contribution_details(std::vector<std::pair<EnsembleKey, json::Value::Array>> contributions,
                              std::string_view model);

// The weighted sum of the pairs' forecasts; keys and interval keys must match the first pair's. The dense
// kernel of `selection` replaces the sums when it is not "cpu" and pairs x keys exceeds the threshold.
ForecastResult combine_member_forecasts(std::vector<MemberForecastPair> pairs, std::string_view model,
                                        const accelerator::BackendSelection& selection);

class WeightedEnsemble {
public:
    // Checks in order: the backend, at least one member, per member a non-blank name, a name not seen before
    // (compared untrimmed) and a finite non-negative weight; then a positive weight and a normalisable sum.
    // Weights become (w / max) / sum(w / max).
    static WeightedEnsemble create(std::vector<WeightedEnsembleMember> members, std::string_view backend);

    // Fits the members of positive weight on copies, in parallel; all of them replace the members only when
    // every fit succeeded (the lowest failing member's error otherwise).
    void fit(const ForecastFrame& frame);
    // "forecast horizon must be positive", then the positive-weight members' forecasts combined.
    ForecastResult predict(std::uint64_t horizon) const;
    // {"backend", "model", "weights"} with every member's normalised weight.
    json::Value metadata() const;

    const std::vector<WeightedEnsembleMember>& members() const noexcept { return members_; }
    const accelerator::BackendSelection& backend() const noexcept { return backend_; }

private:
    WeightedEnsemble() = default;

    std::vector<WeightedEnsembleMember> members_;
    accelerator::BackendSelection backend_;
};

} // namespace zandrel::core
