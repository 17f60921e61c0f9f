// The generic record and enumeration readers and writers, written once over Input and Writer, plus the scalar
// codecs. Sections in reading order: descriptions, scalars, records, enumerations, entry points.
#include "json/record.h"

#include "json/enum.h"
#include "json/error.h"
#include "json/text_reader.h"
#include "json/value_reader.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace zandrel::json {

// ---- descriptions
// -------------------------------------------------------------------------------------------

RecordDesc RecordBuilder::make() const {
    // Seen members are tracked in one 64-bit mask per object.
    if (fields_.size() > 64) throw std::logic_error("a JSON record holds at most 64 members");
    RecordDesc d;
    d.expecting = expecting_;
    // The length text is built once here, from the full size of the member table and not from the
    // count of required members, so that read_array can report a short array without formatting
    // anything while reading.
    d.length_text = msg::with_elements(expecting_, fields_.size());
    d.fields = fields_;
    return d;
}

// For example, record("Split") yields a builder whose expecting text is "struct Split".
// read_record passes that text to invalid_type when the value is neither an object nor an array.
RecordBuilder record(std::string_view name) {
    return RecordBuilder("struct " + std::string(name));
}

// For example, struct_variant("E", "V") gives "struct variant E::V". read_content uses this text
// when a struct variant's content is not an object.
RecordBuilder struct_variant(std::string_view enum_name, std::string_view variant) {
    std::string expecting = "struct variant ";
    expecting.append(enum_name).append("::").append(variant);
    return RecordBuilder(std::move(expecting));
}

// Each variant's name is listed, followed by its aliases, in declaration order. That list becomes
// the expected text of unknown-variant messages. External tagging keeps whatever expecting text
// the description already holds; the two other taggings overwrite it.
EnumDesc finish_enum(EnumDesc desc) {
    std::vector<std::string_view> names;
    for (const VariantDesc& v : desc.variants) {
        names.push_back(v.name);
        names.insert(names.end(), v.aliases.begin(), v.aliases.end());
    }
    desc.expected = msg::one_of(names.data(), names.size());
    if (desc.tagging == Tagging::Internal) desc.expecting = "internally tagged enum " + desc.name;
    if (desc.tagging == Tagging::Adjacent) desc.expecting = "adjacently tagged enum " + desc.name;
    return desc;
}

std::string tuple_expecting(std::size_t size) {
    return "a tuple of size " + std::to_string(size);
}

std::string array_expecting(std::size_t size) {
    return "an array of length " + std::to_string(size);
}

// For example, tuple_invalid_length(1, 2) is the invalid-length message for 1 element against "a
// tuple of size 2".
std::string tuple_invalid_length(std::size_t length, std::size_t size) {
    return msg::invalid_length(length, tuple_expecting(size));
}

// ---- scalars
// ------------------------------------------------------------------------------------------------

namespace {

// Reports the number in the form in which it was read, so a message shows 300, -1 or 2.5 rather
// than a converted value.
std::string found(const Number& n) {
    if (n.kind == Number::Kind::U64) return msg::found_u64(n.u);
    if (n.kind == Number::Kind::I64) return msg::found_i64(n.i);
    return msg::found_f64(n.f);
}

// The checks run in a fixed order. A non-number fails as a wrong type, and so does any float, even
// a whole one. An I64 number is refused outright, and a U64 number above max is refused as an
// invalid value. For example, 300 read as "u8" is U64 300 > 255, so it is an invalid value. The
// final return is reached only when every check has passed.
std::uint64_t read_unsigned(Input& in, std::uint64_t max, std::string_view expected) {
    if (in.peek() != Kind::Number) in.invalid_type(expected);
    Number n = in.take_number();
    if (n.kind == Number::Kind::F64) in.fail(msg::invalid_type(found(n), expected));
    if (n.kind == Number::Kind::I64 || n.u > max) in.fail(msg::invalid_value(found(n), expected));
    return n.u;
}

// A U64 number is compared against max before the cast, so the cast cannot wrap. For example, 200
// as "i8" fails because 200 > 127, and -129 as "i8" fails as an I64 below -128.
std::int64_t read_signed(Input& in, std::int64_t min, std::int64_t max, std::string_view expected) {
    if (in.peek() != Kind::Number) in.invalid_type(expected);
    Number n = in.take_number();
    if (n.kind == Number::Kind::F64) in.fail(msg::invalid_type(found(n), expected));
    if (n.kind == Number::Kind::U64) {
        if (n.u > static_cast<std::uint64_t>(max)) in.fail(msg::invalid_value(found(n), expected));
        return static_cast<std::int64_t>(n.u);
    }
    if (n.i < min || n.i > max) in.fail(msg::invalid_value(found(n), expected));
    return n.i;
}

// A number, or null for a value the writers put as null because it was not finite.
bool read_float(Input& in, std::string_view expected, Number& out) {
    // Any number kind is accepted, integers included. The caller converts the number with as_f64
    // or as_f32. A false result tells the caller to store a quiet NaN.
    Kind k = in.peek();
    if (k == Kind::Null) {
        in.take_null();
        return false;
    }
    if (k != Kind::Number) in.invalid_type(expected);
    out = in.take_number();
    return true;
}

} // namespace

// Usize and U64 share the same bounds and differ only in the type name that error messages quote.
void Usize::read(Input& in, type& out) {
    out = read_unsigned(in, UINT64_MAX, "usize");
}
void Usize::write(Writer& w, type v) {
    w.u64(v);
}
void U64::read(Input& in, type& out) {
    out = read_unsigned(in, UINT64_MAX, "u64");
}
void U64::write(Writer& w, type v) {
    w.u64(v);
}
void U32::read(Input& in, type& out) {
    // The narrowing cast keeps every value, because read_unsigned has already refused anything
    // above UINT32_MAX.
    out = static_cast<type>(read_unsigned(in, UINT32_MAX, "u32"));
}
void U32::write(Writer& w, type v) {
    w.u64(v);
}
void U8::read(Input& in, type& out) {
    out = static_cast<type>(read_unsigned(in, UINT8_MAX, "u8"));
}
void U8::write(Writer& w, type v) {
    w.u64(v);
}
void I8::read(Input& in, type& out) {
    out = static_cast<type>(read_signed(in, INT8_MIN, INT8_MAX, "i8"));
}
void I8::write(Writer& w, type v) {
    w.i64(v);
}
void I32::read(Input& in, type& out) {
    out = static_cast<type>(read_signed(in, INT32_MIN, INT32_MAX, "i32"));
}
void I32::write(Writer& w, type v) {
    w.i64(v);
}
void I64::read(Input& in, type& out) {
    out = read_signed(in, INT64_MIN, INT64_MAX, "i64");
}
void I64::write(Writer& w, type v) {
    w.i64(v);
}

void F64::read(Input& in, type& out) {
    Number n;
    // A null becomes NaN whatever non-finite value was written. An infinity that was written out
    // as null therefore reads back as NaN.
    out = read_float(in, "f64", n) ? n.as_f64() : std::numeric_limits<double>::quiet_NaN();
}
void F64::write(Writer& w, type v) {
    w.f64(v);
}

void F32::read(Input& in, type& out) {
    Number n;
    out = read_float(in, "f32", n) ? n.as_f32() : std::numeric_limits<float>::quiet_NaN();
}
void F32::write(Writer& w, type v) {
    w.f32(v);
}

void Bool::read(Input& in, type& out) {
    if (in.peek() != Kind::Bool) in.invalid_type("a boolean");
    out = in.take_bool();
}
void Bool::write(Writer& w, type v) {
    w.boolean(v);
}

void Str::read(Input& in, std::string& out) {
    if (in.peek() != Kind::String) in.invalid_type("a string");
    out.assign(in.take_string());
}

// ---- records
// ------------------------------------------------------------------------------------------------

namespace {

// This is the not-found result of find_field; no member table can reach this index.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The search is a linear scan over the member table in declaration order, so the first entry with
// the name wins.
std::size_t find_field(const RecordDesc& d, std::string_view key) {
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (d.fields[i].name == key) return i;
    return npos;
}

// Members in any order; unknown ones skipped; a repeat fails before its value is read; absences are settled
// at the closing brace in declaration order.
void read_object(Input& in, const RecordDesc& d, void* record) {
    // Bit i of seen stands for member i, which is why make() caps a table at 64 members. For
    // example, with members a, b, c and the input {"b":1,"b":2}, the second "b" finds bit 1
    // already set and fails before 2 is read. An unknown key is skipped however often it repeats.
    // After the closing brace, each member whose bit is unset either fails as missing or has its
    // absent hook fill it in.
    in.begin_object();
    std::uint64_t seen = 0;
    std::string_view key;
    while (in.next_key(key)) {
        std::size_t i = find_field(d, key);
        if (i == npos) {
            in.skip_value();
            continue;
        }
        if ((seen >> i) & 1) in.fail(msg::duplicate_field(d.fields[i].name));
        seen |= std::uint64_t{1} << i;
        d.fields[i].read(in, record);
    }
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        if ((seen >> i) & 1) continue;
        const FieldDesc& f = d.fields[i];
        if (f.absent == nullptr) in.fail(msg::missing_field(f.name));
        f.absent(record);
    }
}

// Members' values in declaration order; defaulted members may be left off at the end.
void read_array(Input& in, const RecordDesc& d, void* record) {
    // open turns false at the first missing element, and next_element is never called again after
    // that. Every remaining member must then allow absence in the array form. For example, with 4
    // members of which the last two are defaulted, [1, 2] fills the last two with their defaults.
    // [1] fails with invalid_length(1, length_text) when member 1 is required. An optional member
    // without a default is required here even though the object form lets it be absent.
    in.begin_array();
    bool open = true;
    for (std::size_t i = 0; i < d.fields.size(); ++i) {
        const FieldDesc& f = d.fields[i];
        if (open && in.next_element()) {
            f.read(in, record);
            continue;
        }
        open = false;
        if (!f.absent_in_array) in.fail(msg::invalid_length(i, d.length_text));
        f.absent(record);
    }
    if (open) in.finish_array(d.fields.size());
}

} // namespace

// Any record can be read in either form from any reader. The form is chosen by the kind of the
// next value alone.
void read_record(Input& in, const RecordDesc& d, void* record) {
    Kind k = in.peek();
    if (k == Kind::Object)
        read_object(in, d, record);
    else if (k == Kind::Array)
        read_array(in, d, record);
    else
        in.invalid_type(d.expecting);
}

// Members are written in declaration order, and a member is skipped when its omitted hook returns
// true. Internal tagging calls this directly so that the members sit beside the tag in one object.
void write_members(Writer& w, const RecordDesc& d, const void* record) {
    for (const FieldDesc& f : d.fields) {
        if (f.omitted != nullptr && f.omitted(record)) continue;
        w.key(f.name);
        f.write(w, record);
    }
}

void write_record(Writer& w, const RecordDesc& d, const void* record) {
    w.begin_object();
    write_members(w, d, record);
    w.end_object();
}

// ---- enumerations
// -------------------------------------------------------------------------------------------

const VariantDesc& match_variant(Input& in, const EnumDesc& e, std::string_view name) {
    // Names and aliases are tried variant by variant in declaration order, and the first match is
    // returned. When nothing matches, the failure lists e.expected, the list that finish_enum
    // built.
    for (const VariantDesc& v : e.variants) {
        if (v.name == name) return v;
        for (std::string_view alias : v.aliases)
            if (alias == name) return v;
    }
    in.fail(msg::unknown_variant(name, e.expected));
}

namespace {

// An id missing from the table means the value in memory lies outside the description. That is
// raised as a logic_error, not as a read error.
const VariantDesc& by_id(const EnumDesc& e, std::uint64_t id) {
    for (const VariantDesc& v : e.variants)
        if (v.id == id) return v;
    throw std::logic_error("value outside the enumeration " + e.name);
}

void read_null(Input& in, std::string_view expected) {
    if (in.peek() != Kind::Null) in.invalid_type(expected);
    in.take_null();
}

// A variant name given as a JSON string only (internal tags, the first element of array forms).
const VariantDesc& read_identifier(Input& in, const EnumDesc& e) {
    if (in.peek() != Kind::String) in.invalid_type("variant identifier");
    return match_variant(in, e, in.take_string());
}

// The value after a variant name in the object form.
void read_variant_data(Input& in, const VariantDesc& v, void* value) {
    // A unit variant takes null as its value. For a struct variant, text input is passed straight
    // to read_record, which takes either form. A tree reader accepts only an object, and a
    // buffered reader also accepts an array. emplace selects the variant and returns the storage
    // that read_record fills.
    switch (v.kind) {
    case VariantKind::Unit:
        read_null(in, "unit");
        v.emplace(value, v.id);
        return;
    case VariantKind::Struct:
        // A value tree holds a variant's members as an object only; a buffered member also as an array.
        if (in.mode() != Mode::Text) {
            Kind k = in.peek();
            if (k != Kind::Object && !(k == Kind::Array && in.mode() == Mode::Buffered))
                in.invalid_type("struct variant");
        }
        [[fallthrough]];
    case VariantKind::Newtype:
        read_record(in, v.record(), v.emplace(value, v.id));
        return;
    }
}

// open_enum yields the variant name and tells whether data follows it. A bare name can only stand
// for a unit variant. close_enum is called only on the path that opened data.
void read_external(Input& in, const EnumDesc& e, void* value) {
    bool has_data = false;
    const VariantDesc& v = match_variant(in, e, in.open_enum(has_data));
    if (!has_data) {
        if (v.kind == VariantKind::Struct)
            in.fail(msg::invalid_type(msg::found_unit_variant, "struct variant"));
        if (v.kind == VariantKind::Newtype)
            in.fail(msg::invalid_type(msg::found_unit_variant, "newtype variant"));
        v.emplace(value, v.id);
        return;
    }
    read_variant_data(in, v, value);
    in.close_enum();
}

// The tag's value first, the rest buffered in document order; the variant is then read from the buffer.
void read_internal(Input& in, const EnumDesc& e, void* value) {
    // In the object form, the tag is read straight from the stream. Every other member is buffered
    // in document order, so the tag may come anywhere in the object. In the array form, the first
    // element is the tag and the rest are buffered as an array. The variant is then read from
    // content through a Buffered reader.
    const VariantDesc* v = nullptr;
    Value content;
    Kind k = in.peek();
    if (k == Kind::Object) {
        Value::Object members;
        in.begin_object();
        std::string_view key;
        while (in.next_key(key)) {
            if (key == e.tag) {
                if (v != nullptr) in.fail(msg::duplicate_field(e.tag));
                v = &read_identifier(in, e);
                continue;
            }
            // The member name is copied into an owned string, because the buffered tree keeps its
            // member names.
            std::string name(key);
            members.emplace_back(std::move(name), in.take_buffered());
        }
        if (v == nullptr) in.fail(msg::missing_field(e.tag));
        content = Value(std::move(members));
    } else if (k == Kind::Array) {
        in.begin_array();
        if (!in.next_element()) in.fail(msg::missing_field(e.tag));
        v = &read_identifier(in, e);
        Value::Array rest;
        while (in.next_element())
            rest.push_back(in.take_buffered());
        content = Value(std::move(rest));
    } else {
        in.invalid_type(e.expecting);
    }
    ValueInput buffered(content, Mode::Buffered, &in);
    // For example, ["A", 1] for a unit variant A fails with invalid_length(1, ...) against a
    // sequence of 0 elements. Extra object members are accepted and dropped.
    if (v->kind == VariantKind::Unit) {
        // a unit variant ignores other members but holds no elements
        if (content.kind() == Kind::Array && !content.as_array().empty())
            buffered.fail(msg::invalid_length(content.as_array().size(), msg::elements_in_sequence(0)));
        v->emplace(value, v->id);
        return;
    }
    read_record(buffered, v->record(), v->emplace(value, v->id));
}

// The tag's value names a variant as a string or as a one-member object whose value is null.
const VariantDesc& read_tag_name(Input& in, const EnumDesc& e) {
    // Both "V" and {"V": null} name the same variant, because open_enum reports a one-member
    // object as data, and that data must be null.
    bool has_data = false;
    const VariantDesc& v = match_variant(in, e, in.open_enum(has_data));
    if (has_data) {
        read_null(in, "unit");
        in.close_enum();
    }
    return v;
}

// Unlike read_variant_data, a struct variant here must be an object; the array form is refused
// with the record's own expecting text.
void read_content(Input& in, const EnumDesc& e, const VariantDesc& v, void* value) {
    switch (v.kind) {
    case VariantKind::Unit:
        read_null(in, "unit variant " + e.name + "::" + std::string(v.ident));
        v.emplace(value, v.id);
        return;
    case VariantKind::Struct:
        if (in.peek() != Kind::Object) in.invalid_type(v.record().expecting);
        [[fallthrough]];
    case VariantKind::Newtype:
        read_record(in, v.record(), v.emplace(value, v.id));
        return;
    }
}

// The array form is exactly [tag, content], and finish_array(2) ends it. In the object form, the
// tag and content keys may come in either order, and other keys are skipped. Content met before
// the tag is buffered into early and read once the tag is known. Content met after the tag is read
// straight from the stream.
void read_adjacent(Input& in, const EnumDesc& e, void* value) {
    Kind k = in.peek();
    if (k == Kind::Array) {
        in.begin_array();
        if (!in.next_element()) in.fail(msg::invalid_length(0, e.expecting));
        const VariantDesc& v = read_identifier(in, e);
        if (!in.next_element()) in.fail(msg::invalid_length(1, e.expecting));
        read_content(in, e, v, value);
        in.finish_array(2);
        return;
    }
    if (k != Kind::Object) in.invalid_type(e.expecting);
    in.begin_object();
    const VariantDesc* v = nullptr;
    bool has_content = false;
    Value early; // content met before the tag
    bool early_held = false;
    std::string_view key;
    while (in.next_key(key)) {
        if (key == e.tag) {
            if (v != nullptr) in.fail(msg::duplicate_field(e.tag));
            v = &read_tag_name(in, e);
            if (early_held) {
                ValueInput buffered(early, Mode::Buffered, &in);
                read_content(buffered, e, *v, value);
            }
        } else if (key == e.content) {
            if (has_content) in.fail(msg::duplicate_field(e.content));
            has_content = true;
            if (v != nullptr) {
                read_content(in, e, *v, value);
            } else {
                early = in.take_buffered();
                early_held = true;
            }
        } else {
            in.skip_value();
        }
    }
    if (v == nullptr) in.fail(msg::missing_field(e.tag));
    // A missing content member is allowed only for a unit variant, which is then set without
    // reading anything.
    if (!has_content) {
        if (v->kind != VariantKind::Unit) in.fail(msg::missing_field(e.content));
        v->emplace(value, v->id);
    }
}

} // namespace

void read_enum(Input& in, const EnumDesc& e, void* value) {
    switch (e.tagging) {
    case Tagging::External:
        read_external(in, e, value);
        return;
    case Tagging::Internal:
        read_internal(in, e, value);
        return;
    case Tagging::Adjacent:
        read_adjacent(in, e, value);
        return;
    }
}

// The writers always emit v.name, so aliases only widen what the readers accept. For a unit
// variant, External writes a bare string, and the two tagged layouts leave out everything but the
// tag.
void write_enum(Writer& w, const EnumDesc& e, const void* value) {
    const VariantDesc& v = by_id(e, e.current(value));
    switch (e.tagging) {
    case Tagging::External:
        if (v.kind == VariantKind::Unit) {
            w.string(v.name);
            return;
        }
        w.begin_object();
        w.key(v.name);
        write_record(w, v.record(), v.data(value));
        w.end_object();
        return;
    case Tagging::Internal:
        w.begin_object();
        w.key(e.tag);
        w.string(v.name);
        if (v.kind != VariantKind::Unit) write_members(w, v.record(), v.data(value));
        w.end_object();
        return;
    case Tagging::Adjacent:
        w.begin_object();
        w.key(e.tag);
        w.string(v.name);
        if (v.kind != VariantKind::Unit) {
            w.key(e.content);
            write_record(w, v.record(), v.data(value));
        }
        w.end_object();
        return;
    }
}

// ---- entry points
// -------------------------------------------------------------------------------------------

namespace detail {

// finish runs after the value has been read, so content left after it fails the whole read.
void read_text(std::string_view text, void* out, ReadFn read, int depth_budget) {
    TextInput in(text, depth_budget);
    read(in, out);
    in.finish();
}

void read_file(const std::string& path, void* out, ReadFn read, int depth_budget) {
    FileSource file(path);
    TextInput in(file, depth_budget);
    read(in, out);
    in.finish();
}

// No finish step is taken here; the reader works on the tree in Tree mode.
void read_value(const Value& v, void* out, ReadFn read) {
    ValueInput in(v, Mode::Tree);
    read(in, out);
}

std::string write_text(const void* v, WriteFn write, Layout layout) {
    Writer w(layout);
    write(w, v);
    return w.take();
}

// commit is the last step, after flush. An exception from write or flush never reaches commit.
void write_file(const std::string& path, const void* v, WriteFn write, Layout layout) {
    AtomicFile file(path);
    Writer w(layout, file);
    write(w, v);
    w.flush();
    file.commit();
}

// The value is written as compact text and parsed back, so the tree is built by the same parser
// that reads documents.
Value to_value(const void* v, WriteFn write) {
    Writer w(Layout::Compact);
    w.set_exact_f32(true);
    write(w, v);
    return parse(w.take());
}

} // namespace detail
} // namespace zandrel::json
