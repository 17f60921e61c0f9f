// Input rows of the standalone embedding regressors: each sample's dense features followed by its embedding.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

namespace zandrel::neural {

// The dense values (none when the sample has none), then the embedding widened to f64.
std::vector<double> embedding_feature_row(std::span<const double> dense, std::span<const float> embedding);

// row_of(i) for every i in [begin, end), in index order, built on the worker pool; the rows do not depend
// on the thread count. A failure of row_of is passed on.
std::vector<std::vector<double>>
regressor_input_rows(std::size_t begin, std::size_t end,
                     const std::function<std::vector<double>(std::size_t)>& row_of);

} // namespace zandrel::neural
