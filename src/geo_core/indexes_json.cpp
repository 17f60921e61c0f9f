/*
 * Gives the three index records their JSON shape and their text round trip. Each json_record
 * overload builds its field list once, in a function-local static, using two field codecs defined
 * here: InstantText for timestamps and Coordinate for x and y. Reading goes through read_geo_json,
 * so parser failures surface as serialization errors, and the result is then checked. PanelIndex
 * and CoordinateMatrix pass through their create, while TimeIndex only rejects an empty timestamp
 * list. Writing produces compact JSON.
 */
#include "geo_core/indexes.h"
#include "geo_core/json_text.h"

namespace zandrel::geo {
namespace {

// An instant as RFC 3339 text in UTC; reading accepts only texts with an offset.
struct InstantText {
    using type = Instant;
    // A non-string fails as a type error before any text is taken; a string that does not read
    // fails with the text quoted in the message.
    static void read(json::Input& in, Instant& out) {
        if (in.peek() != json::Kind::String) in.invalid_type("an RFC 3339 formatted date and time string");
        const std::string_view text = in.take_string();
        std::optional<Instant> instant = parse_rfc3339_instant(text);
        if (!instant) in.fail("invalid RFC 3339 date and time \"" + std::string(text) + "\"");
        out = *instant;
    }
    // Z is RFC 3339's zero offset, so the written text carries the offset that reading requires.
    static void write(json::Writer& w, Instant v) { w.string(format_instant(v)); }
};

// A coordinate: null is not a number here.
struct Coordinate {
    using type = double;
    static void read(json::Input& in, double& out) {
        // Null is turned away as a type error naming f64 before the shared number reader sees it.
        if (in.peek() == json::Kind::Null) in.invalid_type("f64");
        json::F64::read(in, out);
    }
    static void write(json::Writer& w, double v) { w.f64(v); }
};

} // namespace

const json::RecordDesc& json_record(const TimeIndex*) {
    static const json::RecordDesc desc =
        json::record("TimeIndex")
            .field<&TimeIndex::timestamps, json::List<InstantText>>("timestamps")
            .field<&TimeIndex::frequency, json::OptNull>("frequency")
            .field<&TimeIndex::timezone>("timezone");
    return desc;
}

const json::RecordDesc& json_record(const PanelIndex*) {
    static const json::RecordDesc desc = json::record("PanelIndex")
                                             .field<&PanelIndex::entity_ids>("entity_ids")
                                             .field<&PanelIndex::time, json::OptNull>("time");
    return desc;
}

const json::RecordDesc& json_record(const CoordinateMatrix*) {
    static const json::RecordDesc desc = json::record("CoordinateMatrix")
                                             .field<&CoordinateMatrix::x, json::List<Coordinate>>("x")
                                             .field<&CoordinateMatrix::y, json::List<Coordinate>>("y")
                                             .field<&CoordinateMatrix::crs, json::OptNull>("crs")
                                             .field<&CoordinateMatrix::id_col, json::OptNull>("id_col");
    return desc;
}

std::string TimeIndex::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

TimeIndex TimeIndex::from_json(std::string_view text) {
    TimeIndex read = read_geo_json<TimeIndex>(text);
    // Only emptiness is checked here; frequency and timezone are kept as read.
    if (read.timestamps.empty()) raise_invalid_input("timestamps must not be empty");
    return read;
}

std::string PanelIndex::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

PanelIndex PanelIndex::from_json(std::string_view text) {
    PanelIndex read = read_geo_json<PanelIndex>(text);
    // Passing through create gives JSON input the same checks as constructed values.
    return create(std::move(read.entity_ids), std::move(read.time));
}

std::string CoordinateMatrix::to_json() const {
    return json::write_text(*this, json::Layout::Compact);
}

CoordinateMatrix CoordinateMatrix::from_json(std::string_view text) {
    CoordinateMatrix read = read_geo_json<CoordinateMatrix>(text);
    // Passing through create gives JSON input the same checks as constructed values.
    return create(std::move(read.x), std::move(read.y), std::move(read.crs), std::move(read.id_col));
}

} // namespace zandrel::geo
