/*
 * Checks the neural error type in two ways. Each factory must build an error whose kind, what()
 * text and debug text match a fixed table, and whose class is Value. with_accelerator_errors must
 * turn an accelerator failure into an invalid-argument error, pass a NeuralError and any other
 * Error through unchanged, and return the wrapped call's value when nothing throws.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "accelerator/error.h"
#include "core/error.h"
#include "neural/error.h"

namespace zandrel::neural {
namespace {

// One row of the table: the built error plus the kind, what() text and debug text it must report.
struct DisplayCase {
    NeuralError error;
    NeuralErrorKind kind;
    std::string display;
    std::string debug;
};

TEST(NeuralError, EachKindDisplaysItsTextAndDebugForm) {
    // The duplicate-id case uses the largest uint64, so the id must be printed in full as an
    // unsigned decimal in both forms.
    const DisplayCase cases[] = {
        {invalid_argument("input_size must be positive"), NeuralErrorKind::InvalidArgument,
         "invalid argument: input_size must be positive", "InvalidArgument(\"input_size must be positive\")"},
        {io_error("No such file or directory (os error 2)"), NeuralErrorKind::Io,
         "io error: No such file or directory (os error 2)",
         "Io(\"No such file or directory (os error 2)\")"},
        {json_error("expected value at line 1 column 1"), NeuralErrorKind::Json,
         "json error: expected value at line 1 column 1", "Json(\"expected value at line 1 column 1\")"},
        {checksum_mismatch("ab", "cd"), NeuralErrorKind::ChecksumMismatch,
         "checksum mismatch: expected ab, got cd", "ChecksumMismatch { expected: \"ab\", actual: \"cd\" }"},
        {duplicate_id(std::numeric_limits<std::uint64_t>::max()), NeuralErrorKind::DuplicateId,
         "duplicate embedding id: 18446744073709551615", "DuplicateId(18446744073709551615)"},
        {invalid_row_count(3, 2), NeuralErrorKind::InvalidRowCount, "row count mismatch: expected 3, got 2",
         "InvalidRowCount { expected: 3, actual: 2 }"},
    };
    for (const DisplayCase& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(std::string(c.error.what()), c.display);
        EXPECT_EQ(c.error.debug_text(), c.debug);
        // All six kinds share the Value error class.
        EXPECT_EQ(c.error.error_class(), ErrorClass::Value);
    }
}

// Runs f and names what escaped: a NeuralError by its debug text, any other Error by "other: "
// plus what(), and "<nothing>" when f returns. NeuralError is caught first, so a type matching
// both handlers is reported by its debug text.
std::string caught(const std::function<void()>& f) {
    try {
        f();
    } catch (const NeuralError& e) {
        return e.debug_text();
    } catch (const Error& e) {
        return std::string("other: ") + e.what();
    }
    return "<nothing>";
}

TEST(NeuralError, AcceleratorFailuresBecomeInvalidArgumentsAndOthersPassUnchanged) {
    EXPECT_EQ(caught([] {
                  with_accelerator_errors([]() -> int { throw accelerator::AcceleratorError("bad kernel"); });
              }),
              "InvalidArgument(\"bad kernel\")");
    EXPECT_EQ(caught([] { with_accelerator_errors([]() -> int { throw duplicate_id(7); }); }),
              "DuplicateId(7)");
    // An IoError is not remapped: it escapes as itself and lands in the Error handler.
    EXPECT_EQ(caught([] { with_accelerator_errors([]() -> int { throw IoError("disk"); }); }), "other: disk");
    // With no throw the wrapper is transparent and returns the lambda's result.
    EXPECT_EQ(with_accelerator_errors([] { return 5; }), 5);
}

} // namespace
} // namespace zandrel::neural
