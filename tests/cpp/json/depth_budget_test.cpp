// A read may carry its own nesting budget (model loaders do); everything else keeps 128.
#include "common.h"
#include "json/record.h"
#include "json/value.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace zandrel::json::fx {
namespace {

// Builds `levels` opening brackets followed by as many closing ones, so arrays(3) is "[[[]]]": the
// nesting depth equals `levels`, and the innermost '[' sits at column `levels`.
std::string arrays(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(DepthBudget, AReadsOwnBudgetAdmitsOneLevelLessThanItself) {
    // For budget 2, arrays(1) "[]" must read, while arrays(2) "[[]]" must fail at column 2, the
    // second '['. A budget of N therefore admits depth N-1.
    for (int budget : {2, 128, 300}) {
        EXPECT_NO_THROW(parse(arrays(budget - 1), budget)) << budget;
        EXPECT_EQ(error_of([&] { parse(arrays(budget), budget); }),
                  "recursion limit exceeded at line 1 column " + std::to_string(budget));
    }
    // the default stays 128
    EXPECT_NO_THROW(parse(arrays(127)));
    EXPECT_EQ(error_of([] { parse(arrays(128)); }), "recursion limit exceeded at line 1 column 128");
}

TEST(DepthBudget, RecordReadsFromTextAndFilesPassTheBudgetOn) {
    using Grid = std::vector<std::vector<double>>;
    EXPECT_EQ(read_text<Grid>("[[1,2],[3]]", 3), (Grid{{1, 2}, {3}}));
    EXPECT_EQ(error_of([] { read_text<Grid>("[[1,2],[3]]", 2); }),
              "recursion limit exceeded at line 1 column 2");

    char path[] = "/tmp/zandrel-depth-XXXXXX";
    // mkstemp rewrites the XXXXXX of `path` in place and creates the file. The descriptor is
    // closed at once because the file is rewritten through std::ofstream.
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream out(path);
        out << "[[1],\n[2]]";
    }
    EXPECT_EQ(read_file<Grid>(path, 3), (Grid{{1}, {2}}));
    EXPECT_EQ(error_of([&] { read_file<Grid>(path, 2); }), "recursion limit exceeded at line 1 column 2");
    std::string deep = arrays(200);
    {
        std::ofstream out(path);
        out << deep;
    }
    // Two hundred levels need a budget of 201; parse_file without a budget keeps 128 and stops at
    // column 128.
    EXPECT_NO_THROW(parse_file(path, 201));
    EXPECT_EQ(error_of([&] { parse_file(path); }), "recursion limit exceeded at line 1 column 128");
    std::remove(path);
}

} // namespace
} // namespace zandrel::json::fx
