// A small lane panel for the market tests, given in log primary values.
#pragma once

#include "geo_st/market/market_frame.h"
#include "geo_st/market/market_model.h"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zandrel::st {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const std::string kPrefix = "invalid graph temporal frame: ";

// A panel given in log primary values (NaN: not observed); every lane has its own origin and destination, no
// group and zero coordinates unless a test says otherwise.
struct Panel {
    std::vector<std::string> lanes;
    std::vector<std::int64_t> stamps;
    MarketPanelFrame::Rows log_primary; // [time][lane]
    MarketPanelFrame::Rows secondary;   // [time][lane]; zeros when left empty
    std::vector<std::string> origins;
    std::vector<std::string> destinations;
    std::vector<std::vector<std::string>> groups;
    std::vector<std::array<double, 4>> coordinates;
    MarketPanelFrame::Rows calendar; // empty rows when left empty
    std::optional<std::vector<MarketPanelFrame::Rows>> mix;
    std::vector<ExpertRelationshipPrior> priors;
    std::vector<ExpertEventLabel> labels;
    std::uint64_t horizon = 1;

    Panel(std::vector<std::string> ids, std::vector<std::int64_t> steps, MarketPanelFrame::Rows logs)
        : lanes(std::move(ids)), stamps(std::move(steps)), log_primary(std::move(logs)) {}

    MarketPanelFrame build() const {
        const std::size_t n = lanes.size();
        const std::size_t t = stamps.size();
        MarketPanelFrame::Rows primary = log_primary;
        for (auto& row : primary)
            for (double& v : row)
                v = std::isnan(v) ? kNaN : std::exp(v);
        std::vector<std::string> o = origins;
        std::vector<std::string> d = destinations;
        for (std::size_t l = o.size(); l < n; ++l)
            o.push_back("o" + lanes[l]);
        for (std::size_t l = d.size(); l < n; ++l)
            d.push_back("d" + lanes[l]);
        std::vector<std::vector<std::string>> g = groups;
        g.resize(n);
        std::vector<std::array<double, 4>> c = coordinates;
        c.resize(n, {0.0, 0.0, 0.0, 0.0});
        return MarketPanelFrame::make(
            lanes, stamps, {"rate", "volume"}, primary,
            secondary.empty() ? MarketPanelFrame::Rows(t, std::vector<double>(n, 0.0)) : secondary, o, d, g,
            c, calendar.empty() ? MarketPanelFrame::Rows(t) : calendar, mix, priors, labels, horizon,
            "daily");
    }
};

inline MarketStructureConfig plain_config() {
    MarketStructureConfig config;
    config.calibrate_intervals = false;
    config.neural_epochs = 0;
    return config;
}

} // namespace zandrel::st
