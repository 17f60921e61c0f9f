/*
 * Tests the JSON Writer and the file helpers built on it. Strings must escape only what they must,
 * and Compact and Pretty layouts are pinned down exactly. In the FileTest scratch folder,
 * write_file, save_text, read_file and parse_file must round-trip data across several buffer
 * flushes. Replacing a file must keep its permission bits. Every failure must surface as IoError
 * or ReadError carrying the operating system's text, and the folder must afterwards hold only the
 * expected entries, with no temporary file left.
 */
#include "common.h"
#include "fixtures.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace zandrel::json {
namespace {

using namespace fx;

TEST(Writer, EscapesOnlyQuotesBackslashesAndControlCharacters) {
    Writer w(Layout::Compact);
    w.string("q\"t\tc\x01\xc3\xa9/\x7f\\\b\f\n\r\x1f");
    EXPECT_EQ(w.take(), "\"q\\\"t\\tc\\u0001\xc3\xa9/\x7f\\\\\\b\\f\\n\\r\\u001f\"");
}

// Pretty output indents two spaces per level and puts ": " after each key. Empty containers stay
// "[]" and "{}" on one line, and a scalar at the top is written as its bare text.
TEST(Writer, LaysOutEmptyAndNestedContainers) {
    Value v = parse(R"({"a":[],"b":{},"c":{"d":{"e":1,"f":[true,null]}}})");
    EXPECT_EQ(to_text(v, Layout::Compact), R"({"a":[],"b":{},"c":{"d":{"e":1,"f":[true,null]}}})");
    EXPECT_EQ(to_text(v, Layout::Pretty), "{\n"
                                          "  \"a\": [],\n"
                                          "  \"b\": {},\n"
                                          "  \"c\": {\n"
                                          "    \"d\": {\n"
                                          "      \"e\": 1,\n"
                                          "      \"f\": [\n"
                                          "        true,\n"
                                          "        null\n"
                                          "      ]\n"
                                          "    }\n"
                                          "  }\n"
                                          "}");
    EXPECT_EQ(to_text(parse("[]"), Layout::Pretty), "[]");
    EXPECT_EQ(to_text(Value::i64(-5), Layout::Pretty), "-5");
    EXPECT_EQ(to_text(parse("[1,2]"), Layout::Pretty), "[\n  1,\n  2\n]");
}

// A scratch folder removed with its contents at the end of the test.
class FileTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX and creates the folder. The ASSERT stops the test before dir_ is
    // used if creation fails.
    void SetUp() override {
        char tmpl[] = "/tmp/zandrel-json-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Each entry is first unlinked as a file; if that fails, it is removed as a folder, which
    // works only when that folder is empty. Only direct entries are visited.
    void TearDown() override {
        for (const std::string& name : entries()) {
            std::string p = dir_ + "/" + name;
            if (::unlink(p.c_str()) != 0) ::rmdir(p.c_str());
        }
        ::rmdir(dir_.c_str());
    }
    // Lists names other than "." and "..", in readdir order without sorting. Tests that compare
    // the whole vector therefore expect a single entry.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        DIR* d = ::opendir(dir_.c_str());
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        ::closedir(d);
        return names;
    }
    // Reads in binary mode so the bytes compare exactly, with no newline translation.
    static std::string contents(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the
    // file-type bits. The stat result is not checked.
    static unsigned mode_of(const std::string& path) {
        struct stat st;
        ::stat(path.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string dir_;
};

// Holds 3000 entries. indices follow i * 7 % 3000; for example, i = 429 gives 3003 % 3000 = 3. The
// Pretty text of this graph is well over 24 KiB, enough to force several flushes of the 8 KiB
// buffer.
CsrAdjacency big_graph() {
    CsrAdjacency g;
    for (std::size_t i = 0; i < 3000; ++i) {
        g.indptr.push_back(i);
        g.indices.push_back(i * 7 % 3000);
        g.data.push_back(static_cast<double>(i) / 7.0);
    }
    return g;
}

// The file must equal write_text with Layout::Pretty, so write_file writes Pretty when no layout
// is given.
TEST_F(FileTest, PrettyFileHoldsThePrettyTextAndReadsBack) {
    const std::string path = dir_ + "/graph.json";
    CsrAdjacency g = big_graph();
    write_file(path, g);
    const std::string text = contents(path);
    EXPECT_GT(text.size(), 3u * 8192u); // several buffer flushes
    EXPECT_EQ(text, write_text(g, Layout::Pretty));
    EXPECT_EQ(read_file<CsrAdjacency>(path), g);
    EXPECT_EQ(parse_file(path), parse(text));
    EXPECT_EQ(entries(), std::vector<std::string>{"graph.json"});
}

// Each repetition mixes characters that need escapes with multi-byte sequences. Over 3000
// repetitions, some escapes and multi-byte characters are bound to straddle a buffer boundary.
TEST_F(FileTest, LongStringsWithEscapesCrossBufferBoundaries) {
    std::string long_text;
    for (int i = 0; i < 3000; ++i)
        long_text += "ab\"\\\n\xc3\xa9\xf0\x9f\x98\x80";
    HeteroConfig h{{long_text, "x", long_text}};
    const std::string path = dir_ + "/hetero.json";
    write_file(path, h, Layout::Compact);
    EXPECT_EQ(read_file<HeteroConfig>(path), h);
}

// Replacing the 0640 file must leave it at 0640. A new file made under umask 022 gets 0666 & ~022
// = 0644.
TEST_F(FileTest, ReplacingAFileKeepsItsPermissionBits) {
    const std::string path = dir_ + "/kept.json";
    save_text(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    write_file(path, HuberLossConfig{1.5}, Layout::Compact);
    EXPECT_EQ(contents(path), R"({"delta":1.5})");
    EXPECT_EQ(mode_of(path), 0640u);
    // umask returns the previous mask, which is restored straight after so that later tests see
    // the original.
    mode_t old = ::umask(022);
    save_text(dir_ + "/new.json", "{}");
    ::umask(old);
    EXPECT_EQ(mode_of(dir_ + "/new.json"), 0644u);
    EXPECT_EQ(entries().size(), 2u); // no temporary file left behind
}

// A missing parent folder fails with the strerror text followed by "(os error N)", and its class
// is IO.
TEST_F(FileTest, FailedSaveIsReportedAndLeavesNothingBehind) {
    try {
        save_text(dir_ + "/missing/x.json", "{}");
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
        EXPECT_EQ(e.error_class(), ErrorClass::IO);
    }
    // a folder in the way: the rename fails, the folder stays, the temporary file is removed
    const std::string blocked = dir_ + "/blocked";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0755), 0);
    try {
        write_file(blocked, HuberLossConfig{1.0});
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "Is a directory (os error 21)");
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"blocked"});
}

// Once RLIMIT_FSIZE is set to 4096, a flush past 4 KiB fails. Ignoring SIGXFSZ turns what would
// kill the process into a failed write with EFBIG. The limit and the handler are restored before
// the checks, which require that the old content "old" survives and that no extra entry is left.
TEST_F(FileTest, WriteErrorMidwayKeepsThePreviousFile) {
    const std::string path = dir_ + "/model.json";
    save_text(path, "old");
    // Files may not grow past 4 KiB while the 8 KiB buffer is flushed: the write fails with EFBIG.
    struct rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error = "no error";
    try {
        write_file(path, big_graph());
    } catch (const IoError& e) {
        error = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, "File too large (os error 27)");
    EXPECT_EQ(contents(path), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"model.json"});
}

TEST_F(FileTest, ReadFailuresCarryTheOperatingSystemText) {
    try {
        read_file<HuberLossConfig>(dir_ + "/absent.json");
        FAIL() << "no error";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
    try {
        read_file<HuberLossConfig>(dir_);
        FAIL() << "no error";
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "Is a directory (os error 21)");
        EXPECT_FALSE(e.has_position());
    }
    const std::string path = dir_ + "/bad.json";
    save_text(path, "{\n  \"indptr\": [0],\n  \"indices\": [-1],\n  \"data\": []\n}");
    EXPECT_EQ(error_of([&] { read_file<CsrAdjacency>(path); }),
              "invalid value: integer `-1`, expected usize at line 3 column 16");
    save_text(path, R"({"delta":1.0} x)");
    EXPECT_EQ(error_of([&] { read_file<HuberLossConfig>(path); }), "trailing characters at line 1 column 15");
}

// what() is reason() followed by " at line L column C". The missing field is reported at column 2,
// after the whole "{}" has been read, and its class is Value.
TEST(ReadError, KeepsTheMessageApartFromThePosition) {
    try {
        read_text<HuberLossConfig>("{}");
        FAIL() << "no error";
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "missing field `delta` at line 1 column 2");
        EXPECT_EQ(e.reason(), "missing field `delta`");
        ASSERT_TRUE(e.has_position());
        EXPECT_EQ(e.position().line, 1u);
        EXPECT_EQ(e.position().column, 2u);
        EXPECT_EQ(e.error_class(), ErrorClass::Value);
    }
}

} // namespace
} // namespace zandrel::json
