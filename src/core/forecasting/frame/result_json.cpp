// The two JSON forms of a forecast result: the flat table (one record per prediction, interval bounds as
// "prediction_lower_{label}"/"prediction_upper_{label}" members) that to_json writes, and the record form of
// the three lists, which is read only.
#include "core/forecasting/frame/result.h"

#include "base/checked_sort.h"
#include "core/error.h"
#include "core/forecasting/frame/row_blocks.h"
#include "core/forecasting/frame/timestamp_json.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

namespace zandrel::core {
namespace {

// A free JSON value kept whole (detail decompositions and metadata).
struct ValueCodec {
    using type = json::Value;
    // Takes the buffered value whole, so any JSON kind is accepted for these members, and writing
    // hands the same value back out.
    static void read(json::Input& in, json::Value& out) { out = in.take_buffered(); }
    static void write(json::Writer& w, const json::Value& v) { json::write_value(w, v); }
};

// The record form of a whole result, read before the constructors check it.
struct ResultRecord {
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastIntervalPrediction> intervals;
    std::vector<ForecastPredictionDetail> details;
};

// The pointer parameter is never read; it only selects this overload by type, here and in the
// three public overloads below.
const json::RecordDesc& json_record(const ResultRecord*) {
    // Built once, on the first call, as a function-local static; predictions is the only member
    // without OmitEmpty.
    static const json::RecordDesc desc = json::record("ForecastResult")
                                             .field<&ResultRecord::predictions>("predictions")
                                             .field<&ResultRecord::intervals, json::OmitEmpty>("intervals")
                                             .field<&ResultRecord::details, json::OmitEmpty>("details");
    return desc;
}

// Both prefixes are 17 characters long, and read_table relies on this when it cuts the suffix with
// kLowerPrefix.size() whichever prefix matched.
constexpr std::string_view kLowerPrefix = "prediction_lower_";
constexpr std::string_view kUpperPrefix = "prediction_upper_";

// Gathers every interval's level, sorts them, then keeps a level only when it lies at least 1e-12
// above the last one kept; for levels 0.8, 0.95 and 0.8000000000001 the kept list is 0.8, 0.95, so
// levels differing only by rounding share one pair of columns.
std::vector<double> distinct_levels(const std::vector<ForecastIntervalPrediction>& intervals) {
    std::vector<double> levels;
    for (std::size_t k = 0; k < intervals.size(); ++k) {
        // Only looks for Ctrl-C when k is a multiple of kRowsPerCheck (2048).
        check_interrupt_at_row(k);
        levels.push_back(intervals[k].level);
    }
    checked_sort_distinct(levels);
    std::vector<double> kept;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        check_interrupt_at_row(k);
        if (kept.empty() || std::fabs(levels[k] - kept.back()) >= 1e-12) kept.push_back(levels[k]);
    }
    return kept;
}

// Also used when a member is present but of the wrong kind, so the message says "missing" in both
// cases.
[[noreturn]] void missing(std::string_view member) {
    raise_invalid_input("forecast JSON missing " + std::string(member));
}

// The member must exist and be a JSON number; a value that is NaN or infinite after as_f64 is
// refused.
double read_json_number(const json::Value& record, std::string_view member) {
    const json::Value* v = record.find(member);
    if (v == nullptr || v->kind() != json::Kind::Number) missing(member);
    const double x = v->as_number().as_f64();
    if (!std::isfinite(x)) raise_invalid_input("forecast JSON " + std::string(member) + " must be finite");
    return x;
}

// The reference points into record and is valid only while record lives.
const std::string& read_json_text(const json::Value& record, std::string_view member) {
    const json::Value* v = record.find(member);
    if (v == nullptr || v->kind() != json::Kind::String) missing(member);
    return v->as_string();
}

// Decimal syntax with an optional sign, fraction and exponent; the whole text must be the number.
std::optional<double> parse_decimal(std::string_view text) {
    // std::from_chars refuses a leading '+', so one is stripped here; a second one, as in "++5",
    // and empty text are refused on the next line.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Text left over, as in "0.5x", makes the whole text invalid.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A suffix starting with 'p' is a percentage ("p95" gives 95 / 100 = 0.95); any other has its
// underscores turned into points ("0_95" gives 0.95).
double level_of_suffix(const std::string& suffix) {
    std::optional<double> level;
    if (!suffix.empty() && suffix.front() == 'p') {
        if (auto percent = parse_decimal(std::string_view(suffix).substr(1))) level = *percent / 100.0;
    } else {
        std::string text = suffix;
        std::replace(text.begin(), text.end(), '_', '.');
        level = parse_decimal(text);
    }
    if (!level) raise_invalid_input("forecast JSON interval suffix " + suffix + " is invalid");
    // The negated test also refuses NaN; "p100" gives 1.0 and "1_5" gives 1.5, both refused.
    if (!(*level > 0.0 && *level < 1.0))
        raise_invalid_input("forecast JSON interval suffix " + suffix + " must encode a level in (0, 1)");
    return *level;
}

// Table timestamps: the user forms, and also the fraction form to_json writes.
Timestamp table_timestamp(const std::string& text) {
    // The plain layout takes no fraction and RFC 3339 needs a zone, so a written
    // "2024-03-01T12:30:00.500" fails here and needs the fallback.
    try {
        return parse_forecast_timestamp(text);
    } catch (const CoreError&) {
        const DateTimeTextResult written = parse_forecast_datetime_text(text);
        // The fallback skips whitespace between fields, so it is used only when the text holds no
        // blank, tab, CR or LF; otherwise the first error is rethrown.
        if (!written.issue && text.find_first_of(" \t\r\n") == std::string::npos) return written.timestamp;
        throw;
    }
}

// Each record needs series_id, timestamp, horizon, model and prediction; each bound suffix becomes
// one interval under the prediction's key, and no other member, detail columns included, is read.
ForecastResult read_table(const json::Value::Array& records) {
    std::vector<ForecastPrediction> predictions;
    std::vector<ForecastIntervalPrediction> intervals;
    for (const json::Value& record : records) {
        // predictions.size() counts the records read so far, so it serves as the row index.
        check_interrupt_at_row(predictions.size());
        if (record.kind() != json::Kind::Object)
            raise_invalid_input("forecast record JSON must be an object");
        ForecastPrediction p;
        p.series_id = read_json_text(record, "series_id");
        p.timestamp = table_timestamp(read_json_text(record, "timestamp"));
        const json::Value* horizon = record.find("horizon");
        // Only a number held as U64 counts, so a negative horizon is reported as missing.
        if (horizon == nullptr || horizon->kind() != json::Kind::Number ||
            horizon->as_number().kind != json::Number::Kind::U64)
            missing("horizon");
        p.horizon = horizon->as_number().u;
        p.model = read_json_text(record, "model");
        p.mean = read_json_number(record, "prediction");

        // A std::set holds each suffix once although both its lower and upper member name it; a
        // bare prefix gives an empty suffix, which level_of_suffix refuses.
        std::set<std::string> suffixes;
        for (const auto& [name, value] : record.as_object()) {
            std::string_view n = name;
            if (n.size() >= kLowerPrefix.size() &&
                (n.starts_with(kLowerPrefix) || n.starts_with(kUpperPrefix)))
                suffixes.emplace(n.substr(kLowerPrefix.size()));
        }
        for (const std::string& suffix : suffixes) {
            const std::string lower_name = std::string(kLowerPrefix) + suffix;
            const std::string upper_name = std::string(kUpperPrefix) + suffix;
            // A lone bound makes the record invalid instead of being dropped.
            if (record.find(lower_name) == nullptr || record.find(upper_name) == nullptr)
                raise_invalid_input("forecast JSON interval " + suffix +
                                    " must include both lower and upper bounds");
            ForecastIntervalPrediction r;
            r.level = level_of_suffix(suffix);
            r.lower = read_json_number(record, lower_name);
            r.upper = read_json_number(record, upper_name);
            r.series_id = p.series_id;
            r.timestamp = p.timestamp;
            r.horizon = p.horizon;
            r.model = p.model;
            intervals.push_back(std::move(r));
        }
        predictions.push_back(std::move(p));
    }
    return ForecastResult::with_intervals(std::move(predictions), std::move(intervals));
}

} // namespace

// The record form names the value "mean", while the table form calls the same field "prediction".
const json::RecordDesc& json_record(const ForecastPrediction*) {
    using P = ForecastPrediction;
    static const json::RecordDesc desc = json::record("ForecastPrediction")
                                             .field<&P::series_id>("series_id")
                                             .field<&P::timestamp, TimestampCodec>("timestamp")
                                             .field<&P::horizon>("horizon")
                                             .field<&P::model>("model")
                                             .field<&P::mean>("mean");
    return desc;
}

const json::RecordDesc& json_record(const ForecastIntervalPrediction*) {
    using I = ForecastIntervalPrediction;
    static const json::RecordDesc desc = json::record("ForecastIntervalPrediction")
                                             .field<&I::series_id>("series_id")
                                             .field<&I::timestamp, TimestampCodec>("timestamp")
                                             .field<&I::horizon>("horizon")
                                             .field<&I::model>("model")
                                             .field<&I::level>("level")
                                             .field<&I::lower>("lower")
                                             .field<&I::upper>("upper");
    return desc;
}

// Besides the four optional members and the neighbor list marked for omission,
// component_decomposition and metadata are read and written whole through ValueCodec.
const json::RecordDesc& json_record(const ForecastPredictionDetail*) {
    using D = ForecastPredictionDetail;
    using OptionalValue = json::Optional<ValueCodec>;
    static const json::RecordDesc desc =
        json::record("ForecastPredictionDetail")
            .field<&D::series_id>("series_id")
            .field<&D::timestamp, TimestampCodec>("timestamp")
            .field<&D::horizon>("horizon")
            .field<&D::model>("model")
            .field<&D::base_mean, json::OptOmit, json::DefaultInit>("base_mean")
            .field<&D::spatial_correction, json::OptOmit, json::DefaultInit>("spatial_correction")
            .field<&D::kriging_variance, json::OptOmit, json::DefaultInit>("kriging_variance")
            .field<&D::selected_neighbors, json::OmitEmpty>("selected_neighbors")
            .field<&D::component_decomposition, OptionalValue, json::OptOmit, json::DefaultInit>(
                "component_decomposition")
            .field<&D::metadata, OptionalValue, json::OptOmit, json::DefaultInit>("metadata");
    return desc;
}

// Five fixed columns, one lower/upper pair per distinct level in ascending order, then all six
// detail columns once any detail exists, whether or not a record holds them; two levels and some
// details give 5 + 4 + 6 = 15 names.
std::vector<std::string> ForecastResult::columns() const {
    std::vector<std::string> names = {"series_id", "timestamp", "horizon", "model", "prediction"};
    for (double level : distinct_levels(intervals_)) {
        const std::string label = forecast_level_label(level);
        names.push_back(std::string(kLowerPrefix) + label);
        names.push_back(std::string(kUpperPrefix) + label);
    }
    if (!details_.empty())
        for (const char* name : {"base_mean", "spatial_correction", "kriging_variance", "selected_neighbors",
                                 "component_decomposition", "metadata"})
            names.emplace_back(name);
    return names;
}

json::Value ForecastResult::table_value() const {
    // Indexes intervals by the text key of series, timestamp, horizon and model, so each
    // prediction finds its bounds with one lookup; several intervals under one key keep their
    // input order.
    std::map<std::string, std::vector<const ForecastIntervalPrediction*>> intervals_by_key;
    for (std::size_t k = 0; k < intervals_.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastIntervalPrediction& r = intervals_[k];
        intervals_by_key[forecast_key_text(r.series_id, r.timestamp, r.horizon, r.model)].push_back(&r);
    }
    std::map<std::string, const ForecastPredictionDetail*> detail_by_key;
    for (std::size_t k = 0; k < details_.size(); ++k) {
        check_interrupt_at_row(k);
        const ForecastPredictionDetail& d = details_[k];
        // The assignment overwrites, so when two details share a key the later one is used.
        detail_by_key[forecast_key_text(d.series_id, d.timestamp, d.horizon, d.model)] = &d;
    }

    json::Value::Array records;
    records.reserve(predictions_.size());
    for (const ForecastPrediction& p : predictions_) {
        check_interrupt_at_row(records.size());
        json::Value::Object members;
        members.emplace_back("series_id", p.series_id);
        members.emplace_back("timestamp", forecast_datetime_text(p.timestamp));
        members.emplace_back("horizon", json::Value::u64(p.horizon));
        members.emplace_back("model", p.model);
        members.emplace_back("prediction", json::Value::f64(p.mean));
        const std::string key = forecast_key_text(p.series_id, p.timestamp, p.horizon, p.model);
        if (auto it = intervals_by_key.find(key); it != intervals_by_key.end())
            for (const ForecastIntervalPrediction* r : it->second) {
                const std::string label = forecast_level_label(r->level);
                members.emplace_back(std::string(kLowerPrefix) + label, json::Value::f64(r->lower));
                members.emplace_back(std::string(kUpperPrefix) + label, json::Value::f64(r->upper));
            }
        // Each detail member is written only when present, so records of one table can carry
        // different detail members.
        if (auto it = detail_by_key.find(key); it != detail_by_key.end()) {
            const ForecastPredictionDetail& d = *it->second;
            if (d.base_mean) members.emplace_back("base_mean", json::Value::f64(*d.base_mean));
            if (d.spatial_correction)
                members.emplace_back("spatial_correction", json::Value::f64(*d.spatial_correction));
            if (d.kriging_variance)
                members.emplace_back("kriging_variance", json::Value::f64(*d.kriging_variance));
            if (!d.selected_neighbors.empty()) {
                json::Value::Array neighbors(d.selected_neighbors.begin(), d.selected_neighbors.end());
                members.emplace_back("selected_neighbors", std::move(neighbors));
            }
            if (d.component_decomposition)
                members.emplace_back("component_decomposition", *d.component_decomposition);
            if (d.metadata) members.emplace_back("metadata", *d.metadata);
        }
        records.push_back(json::Value::sorted(std::move(members)));
    }
    // Columns come from all intervals, so a record lacks the bound members for levels its own
    // prediction has no interval for.
    const std::vector<std::string> names = columns();
    json::Value::Array column_values(names.begin(), names.end());
    json::Value::Object table;
    table.emplace_back("columns", std::move(column_values));
    table.emplace_back("records", std::move(records));
    // from_json recognizes this form by its "records" array.
    return json::Value::sorted(std::move(table));
}

std::string ForecastResult::to_json() const {
    // Any zandrel::Error from building or writing the tree is rethrown as a serialization
    // CoreError.
    try {
        return json::to_text(table_value(), json::Layout::Pretty);
    } catch (const zandrel::Error& e) {
        throw CoreError::serialization(e.what());
    }
}

ForecastResult ForecastResult::from_json(std::string_view text) {
    json::Value tree;
    ResultRecord record;
    try {
        tree = json::parse(text);
        // An object with a "records" array is read as the table; every other tree is read as the
        // record form of the three lists.
        if (tree.kind() == json::Kind::Object)
            if (const json::Value* records = tree.find("records");
                records != nullptr && records->kind() == json::Kind::Array)
                return read_table(records->as_array());
        record = json::read_value<ResultRecord>(tree);
    } catch (const json::ReadError& e) {
        throw CoreError::serialization(e.what());
    }
    // The record form goes through with_details after the try, so its checks are not rewrapped
    // either.
    return with_details(std::move(record.predictions), std::move(record.intervals),
                        std::move(record.details));
}

} // namespace zandrel::core
