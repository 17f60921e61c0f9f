/*
 * Checks how CoreError builds its display text from a kind prefix and a detail, and which
 * ErrorClass each kind reports. The factories invalid_input, model_io and serialization put a
 * prefix in front of the detail. The plain constructor keeps the given text as both what() and
 * detail() and reports InvalidInput.
 */
#include "core/data/matrix.h"
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zandrel::core {
namespace {

TEST(CoreError, InvalidInputDisplaysItsPrefixAndStaysAValueError) {
    try {
        FeatureMatrix::from_rows({});
        FAIL() << "expected a CoreError";
    } catch (const zandrel::Error& e) {
        EXPECT_STREQ(e.what(), "invalid input: dataset must contain at least one row");
        EXPECT_EQ(e.error_class(), ErrorClass::Value);
        // The error is caught through the zandrel::Error base, so this cast shows that the thrown
        // object really is a CoreError and not just another type that shares the base.
        const auto* core = dynamic_cast<const CoreError*>(&e);
        ASSERT_NE(core, nullptr);
        EXPECT_EQ(core->kind(), CoreErrorKind::InvalidInput);
        EXPECT_EQ(core->detail(), "dataset must contain at least one row");
    }
}

TEST(CoreError, ModelIoCarriesTheSystemTextAndBecomesAnOsError) {
    // os_error_text turns the errno value into the system message with its number appended, and
    // model_io puts the IO prefix in front of that text.
    const CoreError e = CoreError::model_io(os_error_text(ENOENT));
    EXPECT_STREQ(e.what(), "model IO error: No such file or directory (os error 2)");
    EXPECT_EQ(e.kind(), CoreErrorKind::ModelIo);
    EXPECT_EQ(e.error_class(), ErrorClass::IO);
}

TEST(CoreError, SerializationCarriesTheReaderText) {
    const CoreError e = CoreError::serialization("expected value at line 1 column 1");
    EXPECT_STREQ(e.what(), "serialization error: expected value at line 1 column 1");
    EXPECT_EQ(e.kind(), CoreErrorKind::Serialization);
    EXPECT_EQ(e.error_class(), ErrorClass::Value);
    EXPECT_EQ(e.detail(), "expected value at line 1 column 1");
}

TEST(CoreError, PlainConstructorKeepsTheCompleteTextAsGiven) {
    const CoreError e("invalid input: already complete");
    EXPECT_STREQ(e.what(), "invalid input: already complete");
    EXPECT_EQ(e.kind(), CoreErrorKind::InvalidInput);
    EXPECT_EQ(e.detail(), "invalid input: already complete");
    EXPECT_EQ(e.error_class(), ErrorClass::Value);
}

TEST(CoreError, AnEmptyMessageStillGetsItsPrefix) {
    // what() keeps the colon and space of the prefix, so the separator belongs to the prefix and
    // is not added only when the detail is nonempty.
    const CoreError e = CoreError::invalid_input("");
    EXPECT_STREQ(e.what(), "invalid input: ");
    EXPECT_EQ(e.detail(), "");
}

} // namespace
} // namespace zandrel::core
