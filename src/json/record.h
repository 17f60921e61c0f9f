// Declarative mapping of records to JSON. A record declares its member table once, in its *_json.cpp;
// generic code writes it (compact, pretty, file) and reads it from text, a file or a value tree, in the
// object or the array form.
//
//   // split.h needs only json/fwd.h; json_record is found by argument-dependent lookup
//   struct Split {
//       std::size_t feature;
//       double threshold;
//       std::optional<std::string> note;
//       std::vector<double> w;
//   };
//   const json::RecordDesc& json_record(const Split*);
//   std::string to_json(const Split& s, json::Layout layout);
//
//   // split_json.cpp: one line per member, in the record's order
//   const json::RecordDesc& json_record(const Split*) {
//       static const json::RecordDesc desc = json::record("Split")
//                                                .field<&Split::feature>("feature")     // "usize"
//                                                .field<&Split::threshold>("threshold") // "f64"
//                                                .field<&Split::note, json::OptOmit>("note")
//                                                .field<&Split::w, json::OmitEmpty>("w");
//       return desc;
//   }
//   std::string to_json(const Split& s, json::Layout layout) { return json::write_text(s, layout); }
//   Split split_from_json(std::string_view text) { return json::read_text<Split>(text); }
//
// Members are required unless an option says otherwise. Options, in any order:
// - a codec overriding the value kind: U64, U32, U8, I8, I64, F32, List<U64>, Optional<U64>, MapOf<F32>,
//   Pair<A, B>, Tuple<K, 3>, FixedArray<K, 4> (the default follows the member type: std::size_t is "usize");
// - OptNull / OptOmit: a std::optional written as null / left out when absent; absent reads as none;
// - OmitEmpty: a list left out when empty; absent reads as empty;
// - Defaulted<fn> (fn() called at read time), DefaultValue<v>, DefaultInit: absent reads as the default, in
//   both forms; null is still refused unless the member is optional.
// Enumerations are declared with json::enumeration (json/enum.h).
#pragma once

#include "json/fwd.h"
#include "json/input.h"
#include "json/writer.h"

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zandrel::json {

// ---- descriptions
// -------------------------------------------------------------------------------------------

struct FieldDesc {
    std::string_view name;
    void (*read)(Input&, void* record) = nullptr;
    void (*write)(Writer&, const void* record) = nullptr;
    bool (*omitted)(const void* record) = nullptr; // left out of the written object when true
    void (*absent)(void* record) = nullptr;        // what absence means; nullptr: "missing field"
    bool absent_in_array = false;                  // absence also allowed at the end of the array form
};

struct RecordDesc {
    std::string expecting;   // "struct X" or "struct variant E::V"
    std::string length_text; // expecting + " with N elements"
    std::vector<FieldDesc> fields;
};

void read_record(Input& in, const RecordDesc& desc, void* record);
void write_record(Writer& w, const RecordDesc& desc, const void* record);
void write_members(Writer& w, const RecordDesc& desc, const void* record); // into an object already open
void read_enum(Input& in, const EnumDesc& desc, void* value);
void write_enum(Writer& w, const EnumDesc& desc, const void* value);

template <class T>
concept JsonRecord = requires(const T* p) {
    { json_record(p) } -> std::same_as<const RecordDesc&>;
};
template <class T>
concept JsonEnum = requires(const T* p) {
    { json_enum(p) } -> std::same_as<const EnumDesc&>;
};

    // ---- codecs: how one value kind is read and written
    // ---------------------------------------------------------

#define ZANDREL_JSON_SCALAR(Name, Type)                                                                      \
    struct Name {                                                                                            \
        using type = Type;                                                                                   \
        static void read(Input& in, type& out);                                                              \
        static void write(Writer& w, type v);                                                                \
    }
ZANDREL_JSON_SCALAR(Usize, std::uint64_t); // counts, sizes, indices: "usize"
ZANDREL_JSON_SCALAR(U64, std::uint64_t);   // fixed 64-bit values: "u64"
ZANDREL_JSON_SCALAR(U32, std::uint32_t);
ZANDREL_JSON_SCALAR(U8, std::uint8_t);
ZANDREL_JSON_SCALAR(I8, std::int8_t);
ZANDREL_JSON_SCALAR(I32, std::int32_t);
ZANDREL_JSON_SCALAR(I64, std::int64_t);
ZANDREL_JSON_SCALAR(F64, double); // null reads as NaN: writers put null for non-finite values
ZANDREL_JSON_SCALAR(F32, float);  // likewise
ZANDREL_JSON_SCALAR(Bool, bool);
#undef ZANDREL_JSON_SCALAR
struct Str {
    using type = std::string;
    static void read(Input& in, std::string& out);
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <class T> struct Codec; // the codec of a member type when the table names none

template <class K> struct List {
    using type = std::vector<typename K::type>;
    static void read(Input& in, type& out) {
        if (in.peek() != Kind::Array) in.invalid_type("a sequence");
        out.clear();
        in.begin_array();
        while (in.next_element()) {
            typename K::type item{};
            K::read(in, item);
            out.push_back(std::move(item));
        }
    }
    static void write(Writer& w, const type& v) {
        w.begin_array();
        for (const auto& item : v)
            K::write(w, item);
        w.end_array();
    }
};

template <class K> struct Optional {
    using type = std::optional<typename K::type>;
    static void read(Input& in, type& out) {
        if (in.peek() == Kind::Null) {
            in.take_null();
            out.reset();
            return;
        }
        K::read(in, out.emplace());
    }
    static void write(Writer& w, const type& v) {
        if (v)
            K::write(w, *v);
        else
            w.null();
    }
};

// An object with free keys; a repeated key keeps its later value; written in byte-wise key order.
template <class K> struct MapOf {
    using type = std::map<std::string, typename K::type>;
    static void read(Input& in, type& out) {
        if (in.peek() != Kind::Object) in.invalid_type("a map");
        out.clear();
        in.begin_object();
        std::string_view key;
        while (in.next_key(key)) {
            std::string name(key);
            typename K::type item{};
            K::read(in, item);
            out.insert_or_assign(std::move(name), std::move(item));
        }
    }
    static void write(Writer& w, const type& v) {
        w.begin_object();
        for (const auto& [key, item] : v) {
            w.key(key);
            K::write(w, item);
        }
        w.end_object();
    }
};

std::string tuple_expecting(std::size_t size); // "a tuple of size N"
std::string tuple_invalid_length(std::size_t length,
                                 std::size_t size); // "invalid length 1, expected a tuple of size 2"

template <class A, class B> struct Pair {
    using type = std::pair<typename A::type, typename B::type>;
    static void read(Input& in, type& out) {
        if (in.peek() != Kind::Array) in.invalid_type(tuple_expecting(2));
        in.begin_array();
        if (!in.next_element()) in.fail(tuple_invalid_length(0, 2));
        A::read(in, out.first);
        if (!in.next_element()) in.fail(tuple_invalid_length(1, 2));
        B::read(in, out.second);
        in.finish_array(2);
    }
    static void write(Writer& w, const type& v) {
        w.begin_array();
        A::write(w, v.first);
        B::write(w, v.second);
        w.end_array();
    }
};

template <class K, std::size_t N> struct Tuple {
    using type = std::array<typename K::type, N>;
    static void read(Input& in, type& out) {
        if (in.peek() != Kind::Array) in.invalid_type(tuple_expecting(N));
        in.begin_array();
        for (std::size_t i = 0; i < N; ++i) {
            if (!in.next_element()) in.fail(tuple_invalid_length(i, N));
            K::read(in, out[i]);
        }
        in.finish_array(N);
    }
    static void write(Writer& w, const type& v) {
        w.begin_array();
        for (const auto& item : v)
            K::write(w, item);
        w.end_array();
    }
};

std::string array_expecting(std::size_t size); // "an array of length N"

// A fixed-length array of a member type that names itself as one ("an array of length 4"); a short array
// fails with "invalid length n, expected an array of length N", a long one with "trailing characters".
template <class K, std::size_t N> struct FixedArray {
    using type = std::array<typename K::type, N>;
    static void read(Input& in, type& out) {
        if (in.peek() != Kind::Array) in.invalid_type(array_expecting(N));
        in.begin_array();
        for (std::size_t i = 0; i < N; ++i) {
            if (!in.next_element()) in.fail(msg::invalid_length(i, array_expecting(N)));
            K::read(in, out[i]);
        }
        in.finish_array(N);
    }
    static void write(Writer& w, const type& v) { Tuple<K, N>::write(w, v); }
};

template <> struct Codec<bool> : Bool {};
template <> struct Codec<std::uint64_t> : Usize {}; // std::size_t is this type
template <> struct Codec<std::uint32_t> : U32 {};
template <> struct Codec<std::uint8_t> : U8 {};
template <> struct Codec<std::int8_t> : I8 {};
template <> struct Codec<std::int32_t> : I32 {};
template <> struct Codec<std::int64_t> : I64 {};
template <> struct Codec<double> : F64 {};
template <> struct Codec<float> : F32 {};
template <> struct Codec<std::string> : Str {};
template <class T> struct Codec<std::vector<T>> : List<Codec<T>> {};
template <class T> struct Codec<std::optional<T>> : Optional<Codec<T>> {};
template <class T> struct Codec<std::map<std::string, T>> : MapOf<Codec<T>> {};
template <class A, class B> struct Codec<std::pair<A, B>> : Pair<Codec<A>, Codec<B>> {};
template <class T, std::size_t N> struct Codec<std::array<T, N>> : Tuple<Codec<T>, N> {};

// Records and enumerations: whatever declares json_record or json_enum.
template <class T> struct Codec {
    static_assert(JsonRecord<T> || JsonEnum<T>,
                  "no JSON mapping: declare json_record or json_enum for this type");
    using type = T;
    static void read(Input& in, T& out) {
        if constexpr (JsonRecord<T>)
            read_record(in, json_record(static_cast<const T*>(nullptr)), &out);
        else
            read_enum(in, json_enum(static_cast<const T*>(nullptr)), &out);
    }
    static void write(Writer& w, const T& v) {
        if constexpr (JsonRecord<T>)
            write_record(w, json_record(static_cast<const T*>(nullptr)), &v);
        else
            write_enum(w, json_enum(static_cast<const T*>(nullptr)), &v);
    }
};

// ---- member options
// -----------------------------------------------------------------------------------------

struct OptNull {};                        // an optional member that is absent is written as null
struct OptOmit {};                        // an optional member that is absent is left out
struct OmitEmpty {};                      // a list left out when empty; absent reads as empty
struct DefaultInit {};                    // absent reads as a value-initialised member
template <auto F> struct Defaulted {};    // absent reads as F(), called at read time
template <auto V> struct DefaultValue {}; // absent reads as V

namespace detail {

template <class M> struct member_of;
template <class C, class M> struct member_of<M C::*> {
    using owner = C;
    using type = M;
};

template <class T>
concept CodecType = requires {
    typename T::type;
};

template <class M, class... Opts> struct pick_codec { using type = Codec<M>; };
template <class M, class O, class... Opts> struct pick_codec<M, O, Opts...> {
    using type = std::conditional_t<CodecType<O>, O, typename pick_codec<M, Opts...>::type>;
};

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};

template <class T> struct is_defaulted : std::false_type {};
template <auto F> struct is_defaulted<Defaulted<F>> : std::true_type {
    template <class M> static M make() { return F(); }
};
template <auto V> struct is_defaulted<DefaultValue<V>> : std::true_type {
    template <class M> static M make() { return static_cast<M>(V); }
};
template <> struct is_defaulted<DefaultInit> : std::true_type {
    template <class M> static M make() { return M{}; }
};

template <class M, auto Ptr, class O> void apply_default(void* record) {
    using C = typename member_of<decltype(Ptr)>::owner;
    static_cast<C*>(record)->*Ptr = is_defaulted<O>::template make<M>();
}

// The first defaulting option, or void.
template <class... Opts> struct find_default { using type = void; };
template <class O, class... Opts> struct find_default<O, Opts...> {
    using type = std::conditional_t<is_defaulted<O>::value, O, typename find_default<Opts...>::type>;
};

} // namespace detail

template <auto Ptr, class... Opts> constexpr FieldDesc field(std::string_view name) {
    using C = typename detail::member_of<decltype(Ptr)>::owner;
    using M = typename detail::member_of<decltype(Ptr)>::type;
    using K = typename detail::pick_codec<M, Opts...>::type;
    static_assert(std::is_same_v<typename K::type, M>, "the codec does not hold the member's type");
    constexpr bool opt_null = (std::is_same_v<Opts, OptNull> || ...);
    constexpr bool opt_omit = (std::is_same_v<Opts, OptOmit> || ...);
    constexpr bool omit_empty = (std::is_same_v<Opts, OmitEmpty> || ...);
    static_assert(!detail::is_optional<M>::value || opt_null != opt_omit,
                  "an optional member says how absence is written: OptNull or OptOmit");
    static_assert(detail::is_optional<M>::value || !(opt_null || opt_omit),
                  "OptNull/OptOmit need std::optional");

    FieldDesc f;
    f.name = name;
    f.read = [](Input& in, void* r) { K::read(in, static_cast<C*>(r)->*Ptr); };
    f.write = [](Writer& w, const void* r) { K::write(w, static_cast<const C*>(r)->*Ptr); };
    if constexpr (opt_omit)
        f.omitted = [](const void* r) { return !(static_cast<const C*>(r)->*Ptr).has_value(); };
    if constexpr (omit_empty)
        f.omitted = [](const void* r) { return (static_cast<const C*>(r)->*Ptr).empty(); };
    using D = typename detail::find_default<Opts...>::type;
    if constexpr (!std::is_void_v<D>) {
        f.absent = &detail::apply_default<M, Ptr, D>;
        f.absent_in_array = true;
    } else if constexpr (omit_empty) {
        f.absent = [](void* r) { (static_cast<C*>(r)->*Ptr).clear(); };
        f.absent_in_array = true;
    } else if constexpr (detail::is_optional<M>::value) {
        f.absent = [](void* r) { (static_cast<C*>(r)->*Ptr).reset(); }; // object form only
    }
    return f;
}

// Collects a record's member table in declaration order: json::record("X").field<&X::a>("a")...
class RecordBuilder {
public:
    explicit RecordBuilder(std::string expecting) : expecting_(std::move(expecting)) {}
    template <auto Ptr, class... Opts> RecordBuilder& field(std::string_view name) {
        fields_.push_back(json::field<Ptr, Opts...>(name));
        return *this;
    }
    // A member described by hand, for one that no single member pointer reaches (a field of a nested struct).
    RecordBuilder& member(FieldDesc f) {
        fields_.push_back(f);
        return *this;
    }
    operator RecordDesc() const { return make(); }
    RecordDesc make() const;

private:
    std::string expecting_;
    std::vector<FieldDesc> fields_;
};

// "struct X".
RecordBuilder record(std::string_view name);
// The record of an enumeration variant with members: "struct variant E::V".
RecordBuilder struct_variant(std::string_view enum_name, std::string_view variant);

// ---- entry points
// -------------------------------------------------------------------------------------------

namespace detail {
using ReadFn = void (*)(Input&, void*);
using WriteFn = void (*)(Writer&, const void*);
void read_text(std::string_view text, void* out, ReadFn read, int depth_budget);
void read_file(const std::string& path, void* out, ReadFn read, int depth_budget);
void read_value(const Value& v, void* out, ReadFn read);
std::string write_text(const void* v, WriteFn write, Layout layout);
void write_file(const std::string& path, const void* v, WriteFn write, Layout layout);
Value to_value(const void* v, WriteFn write);

template <class T> void read_into(Input& in, void* out) {
    Codec<T>::read(in, *static_cast<T*>(out));
}
template <class T> void write_from(Writer& w, const void* v) {
    Codec<T>::write(w, *static_cast<const T*>(v));
}
} // namespace detail

// Reads one value of T at the reader's position.
template <class T> T read(Input& in) {
    T v{};
    Codec<T>::read(in, v);
    return v;
}
template <class T> void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
}

// The nesting budget of a document: at most 127 levels open at once. Model loaders pass a larger one so that
// every tree a fit can grow reads back.
inline constexpr int kDefaultDepthBudget = 128;

// A whole document: only whitespace may follow the value. Errors carry " at line L column C".
template <class T> T read_text(std::string_view text, int depth_budget = kDefaultDepthBudget) {
    T v{};
    detail::read_text(text, &v, &detail::read_into<T>, depth_budget);
    return v;
}
// Streamed through an 8 KiB buffer. IoError when the file cannot be opened; ReadError otherwise.
template <class T> T read_file(const std::string& path, int depth_budget = kDefaultDepthBudget) {
    T v{};
    detail::read_file(path, &v, &detail::read_into<T>, depth_budget);
    return v;
}
// From a value tree; errors carry no position.
template <class T> T read_value(const Value& tree) {
    T v{};
    detail::read_value(tree, &v, &detail::read_into<T>);
    return v;
}
template <class T> std::string write_text(const T& v, Layout layout) {
    return detail::write_text(&v, &detail::write_from<T>, layout);
}
// Pretty by default; the target is replaced only once the whole text is written and synced.
template <class T> void write_file(const std::string& path, const T& v, Layout layout = Layout::Pretty) {
    detail::write_file(path, &v, &detail::write_from<T>, layout);
}
// The value tree of a record: objects keyed in byte-wise order, single-precision floats as the doubles they
// equal.
template <class T> Value to_value(const T& v) {
    return detail::to_value(&v, &detail::write_from<T>);
}

} // namespace zandrel::json
