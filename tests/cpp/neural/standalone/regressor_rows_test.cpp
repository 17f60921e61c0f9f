/*
 * Checks the two helpers that build regressor inputs: embedding_feature_row puts the dense values
 * first and the float embedding, widened to double, after them, and regressor_input_rows calls a
 * row function for each sample from the start index up to, but not including, the end index.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../support.h"
#include "neural/standalone/regressor_rows.h"

namespace zandrel::neural {
namespace {

using testing::error_text;

TEST(RegressorRows, DenseValuesComeBeforeTheWidenedEmbedding) {
    EXPECT_EQ(embedding_feature_row(std::vector<double>{2.5, -1.0}, std::vector<float>{0.1f, 3.0f}),
              (std::vector<double>{2.5, -1.0, static_cast<double>(0.1f), 3.0}));
    EXPECT_EQ(embedding_feature_row({}, std::vector<float>{4.0f}), (std::vector<double>{4.0}));
}

TEST(RegressorRows, RowsKeepTheSampleOrderOverManyBlocks) {
    // Samples 3 to 5002 give 5000 rows; row k must hold sample k + 3 whatever block produced it.
    const auto rows = regressor_input_rows(3, 5003, [](std::size_t i) {
        return std::vector<double>{static_cast<double>(i), static_cast<double>(i % 7)};
    });
    ASSERT_EQ(rows.size(), 5000u);
    for (std::size_t k = 0; k < rows.size(); ++k)
        ASSERT_EQ(rows[k],
                  (std::vector<double>{static_cast<double>(k + 3), static_cast<double>((k + 3) % 7)}));
    // An equal start and end yield no rows.
    EXPECT_TRUE(regressor_input_rows(4, 4, [](std::size_t) { return std::vector<double>{}; }).empty());
}

TEST(RegressorRows, AFailingRowIsPassedOn) {
    EXPECT_EQ(error_text([] {
                  regressor_input_rows(0, 10, [](std::size_t i) -> std::vector<double> {
                      if (i == 6) throw invalid_argument("sample 6 has no embedding");
                      return {};
                  });
              }),
              "invalid argument: sample 6 has no embedding");
}

} // namespace
} // namespace zandrel::neural
