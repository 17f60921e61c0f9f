// Random and mutated documents: the readers must only ever fail with ReadError, never crash or throw anything
// else, and every value tree they accept must survive a write and a second read unchanged.
#include "fixtures.h"
#include "json/record.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace zandrel::json {
namespace {

using namespace fx;

class Generator {
public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    std::string text() {
        static const char* fragments[] = {"a",
                                          "Z",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\t",
                                          "\x01",
                                          "\x1f",
                                          "/",
                                          "\x7f",
                                          "\xc3\xa9",
                                          "\xe2\x82\xac",
                                          "\xf0\x9f\x98\x80",
                                          " ",
                                          "kind",
                                          "0"};
        std::string s;
        for (std::size_t n = below(6); n > 0; --n)
            s += fragments[below(std::size(fragments))];
        return s;
    }

    double finite_double() {
        for (;;) {
            std::uint64_t bits = rng_() | (static_cast<std::uint64_t>(rng_()) << 32);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            if (std::isfinite(d)) return d;
        }
    }

    Value value(int depth) {
        std::size_t kind = below(depth > 0 ? 9 : 6);
        switch (kind) {
        case 0:
            return Value();
        case 1:
            return Value(below(2) == 1);
        case 2:
            return Value::u64(rng_() | (static_cast<std::uint64_t>(rng_()) << below(33)));
        case 3:
            return Value::i64(-static_cast<std::int64_t>(rng_() % 1000000) - 1);
        case 4:
            return below(2) ? Value::f64(finite_double())
                            : Value::f64(static_cast<double>(below(1000)) / 8.0);
        case 5:
            return Value(text());
        case 6: {
            Value::Array items;
            for (std::size_t n = below(5); n > 0; --n)
                items.push_back(value(depth - 1));
            return Value(std::move(items));
        }
        default: {
            Value::Object members;
            for (std::size_t n = below(5); n > 0; --n)
                members.emplace_back(text(), value(depth - 1));
            return Value::sorted(std::move(members));
        }
        }
    }

    std::string mutate(std::string s) {
        static const char noise[] = "{}[],:\"\\-+.eE0123456789 \ntfnul\x01\xff";
        for (std::size_t n = 1 + below(3); n > 0; --n) {
            std::size_t at = s.empty() ? 0 : below(s.size());
            switch (below(5)) {
            case 0:
                s.resize(at);
                break;
            case 1:
                if (!s.empty()) s[at] = noise[below(sizeof noise - 1)];
                break;
            case 2:
                s.insert(at, 1, noise[below(sizeof noise - 1)]);
                break;
            case 3:
                if (!s.empty()) s.erase(at, 1 + below(4));
                break;
            default:
                s.insert(at, s.substr(below(s.size() + 1)).substr(0, 8));
                break;
            }
        }
        return s;
    }

private:
    std::mt19937 rng_;
};

// Runs `read`; a ReadError is an acceptable outcome, anything else escaping is a fault.
void survives(const std::string& doc, const std::function<void(const std::string&)>& read) {
    try {
        read(doc);
    } catch (const ReadError&) {
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << e.what() << " for " << doc;
    }
}

const std::vector<std::function<void(const std::string&)>>& readers() {
    static const std::vector<std::function<void(const std::string&)>> all = {
        [](const std::string& d) { parse(d); },
        [](const std::string& d) { read_text<Config>(d); },
        [](const std::string& d) { read_text<Holder>(d); },
        [](const std::string& d) { read_text<EncoderConfig>(d); },
        [](const std::string& d) { read_text<TableMetadata>(d); },
        [](const std::string& d) { read_text<Nest>(d); },
        [](const std::string& d) { read_text<std::vector<ArtifactFallbackKind>>(d); },
        [](const std::string& d) {
            Value v = parse(d);
            survives(d, [&](const std::string&) { read_value<Holder>(v); });
            survives(d, [&](const std::string&) { read_value<EncoderConfig>(v); });
            survives(d, [&](const std::string&) { read_value<TableMetadata>(v); });
        },
    };
    return all;
}

std::vector<std::string> seeds() {
    Config c;
    c.n = 3;
    c.note = "n";
    c.seed = 9;
    c.ids = {1, 2};
    c.weights = {{"w", 0.5f}};
    Holder h{PredictionTransform::Expm1,
             FuzzyKernel::Tricube,
             LeafPredictorKind::Linear,
             {FeatureKind(Periodic{7.0}), FeatureKind(std::in_place_index<1>)},
             LossConfig(HuberLossConfig{2.0})};
    TableMetadata m{"cafe", EmbeddingIdType::U64, ParentCell{3}};
    std::vector<std::string> docs = {
        write_text(c, Layout::Compact),
        write_text(c, Layout::Pretty),
        write_text(h, Layout::Compact),
        write_text(m, Layout::Pretty),
        write_text(EncoderConfig(Sage{2, {0.5f}, {1, 2, 3}}), Layout::Compact),
        R"(["graphsage",2,[0.5],[1,2,3]])",
        R"([{"params":{"parent_resolution":1},"strategy":"parent_cell"},["zero_vector",null]])",
        R"({"c":[{"c":[{"t":{"Expm1":null}}]},{"t":"Identity"}],"zzz":[1,{"a":"\ud83d\ude00"}]})",
    };
    return docs;
}

TEST(Fuzz, MutatedDocumentsOnlyEverFailWithReadError) {
    Generator gen(20261214);
    std::vector<std::string> docs = seeds();
    for (int i = 0; i < 40; ++i)
        docs.push_back(to_text(gen.value(5), i % 2 ? Layout::Pretty : Layout::Compact));
    int runs = 0;
    for (int round = 0; round < 60; ++round) {
        for (const std::string& doc : docs) {
            std::string bad = gen.mutate(doc);
            for (const auto& read : readers()) {
                survives(bad, read);
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 20000);
}

TEST(Fuzz, EveryTruncationFailsCleanly) {
    for (const std::string& doc : seeds()) {
        for (std::size_t cut = 0; cut < doc.size(); ++cut) {
            const std::string prefix = doc.substr(0, cut);
            for (const auto& read : readers())
                survives(prefix, read);
        }
    }
}

TEST(Fuzz, RandomBytesFailCleanly) {
    Generator gen(7);
    for (int i = 0; i < 3000; ++i) {
        std::string bytes;
        for (std::size_t n = gen.below(40); n > 0; --n)
            bytes += static_cast<char>(gen.below(256));
        for (const auto& read : readers())
            survives(bytes, read);
    }
}

TEST(Fuzz, RandomValueTreesRoundTripThroughBothLayouts) {
    Generator gen(42);
    for (int i = 0; i < 2000; ++i) {
        Value v = gen.value(6);
        for (Layout layout : {Layout::Compact, Layout::Pretty}) {
            std::string text = to_text(v, layout);
            Value back = parse(text);
            ASSERT_EQ(back, v) << text;
            ASSERT_EQ(to_text(back, layout), text);
        }
    }
}

} // namespace
} // namespace zandrel::json
