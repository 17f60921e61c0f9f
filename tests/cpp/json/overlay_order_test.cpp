/*
 * Tests the order of weighted result rows. Rows are objects with an optional boost_score and id: a
 * higher score comes first, equal scores fall back to the id compared byte by byte, and fully
 * equal rows keep their input order. A missing, non-numeric, NaN or negative-infinite score ranks
 * after every real score. The helpers tag each row so the sorted order can be read back as a list
 * of labels.
 */
#include "json/overlay_order.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zandrel::json {
namespace {

// "tag" is always the first member. A null score or id leaves that member out, which is how a case
// models a missing member.
Value row(std::string tag, Value score, Value id = Value()) {
    Value::Object members{{"tag", Value(std::move(tag))}};
    if (!score.is_null()) members.emplace_back("boost_score", std::move(score));
    if (!id.is_null()) members.emplace_back("id", std::move(id));
    return Value(std::move(members));
}

// Reads each tag through front(), which works only because row puts "tag" first. The rows are
// taken by value, so the case data stays unsorted.
std::vector<std::string> tags_after_sort(std::vector<Value> rows) {
    sort_weighted_result_rows(rows);
    std::vector<std::string> tags;
    for (const Value& r : rows)
        tags.push_back(r.as_object().front().second.as_string());
    return tags;
}

struct OrderCase {
    const char* name;
    std::vector<Value> rows;
    std::vector<std::string> expected;
};

// The cases trace the rules. Integer 3 outranks float 2.5. A -inf score ties with a missing one,
// so id "a" decides. A numeric or absent id counts as the empty string and sorts before "a", and
// those two rows then tie fully and keep their input order. In the byte case the leading byte 0xc3
// read unsigned is above 'z', so "z" comes first.
TEST(WeightedResultRowOrder, SortsByScoreThenIdKeepingTies) {
    const double inf = INFINITY;
    const std::vector<OrderCase> cases = {
        {"higher score first, integers and floats alike",
         {row("2.0", Value::f64(2.0), "x"), row("3", Value::u64(3), "x"), row("2.5", Value::f64(2.5), "x")},
         {"3", "2.5", "2.0"}},
        {"equal scores: smaller id first",
         {row("b", Value::f64(1), "b"), row("a", Value::f64(1), "a")},
         {"a", "b"}},
        {"a prefix sorts before the longer id",
         {row("b", Value::u64(1), "b"), row("ab", Value::u64(1), "ab"), row("a", Value::u64(1), "a")},
         {"a", "ab", "b"}},
        {"ids compare as unsigned bytes",
         {row("high", Value::u64(1), "\xc3\xa9"), row("low", Value::u64(1), "z")},
         {"low", "high"}},
        {"missing or non-numeric score last, however negative the others",
         {row("missing", Value()), row("text", Value("high")), row("neg", Value::i64(-5)),
          row("min", Value::f64(-1e308))},
         {"neg", "min", "missing", "text"}},
        {"negative infinity ties with a missing score and falls to the id",
         {row("missing", Value(), "b"), row("neginf", Value::f64(-inf), "a")},
         {"neginf", "missing"}},
        {"missing or non-string id counts as empty",
         {row("named", Value::u64(1), "a"), row("number id", Value::u64(1), Value::u64(7)),
          row("no id", Value::u64(1))},
         {"number id", "no id", "named"}},
        {"equal rows keep input order",
         {row("first", Value::f64(2), "k"), row("second", Value::u64(2), "k"),
          row("third", Value::f64(2), "k")},
         {"first", "second", "third"}},
    };
    for (const OrderCase& c : cases)
        EXPECT_EQ(tags_after_sort(c.rows), c.expected) << c.name;
}

// The comparison is irreflexive, and any object row precedes a non-object value but not the
// reverse, so a mixed list still sorts consistently.
TEST(WeightedResultRowOrder, IsStrictForEqualRowsAndNonObjects) {
    const Value a = row("a", Value::f64(1), "x");
    EXPECT_FALSE(weighted_result_row_before(a, a));
    EXPECT_TRUE(weighted_result_row_before(a, Value("not an object")));
    EXPECT_FALSE(weighted_result_row_before(Value("not an object"), a));
    // a NaN score is ranked with the missing ones, so the order stays strict
    const Value nan_row = row("nan", Value::f64(NAN), "a");
    EXPECT_TRUE(weighted_result_row_before(a, nan_row));
    EXPECT_FALSE(weighted_result_row_before(nan_row, a));
}

// Integer 1 and float 1.0 count as equal scores, so ids break the tie: "c" (score 2) first, then
// "a", then "b".
TEST(WeightedResultRowOrder, ReadsParsedRows) {
    Value rows =
        parse(R"([{"id":"b","boost_score":1},{"id":"a","boost_score":1.0},{"id":"c","boost_score":2}])");
    // Copies the array out of the parsed tree, so sorting leaves rows untouched.
    std::vector<Value> list = rows.as_array();
    sort_weighted_result_rows(list);
    std::vector<std::string> ids;
    for (const Value& r : list)
        ids.push_back(r.find("id")->as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

} // namespace
} // namespace zandrel::json
