#include "neural/standalone/regressor_rows.h"

#include "base/interrupt.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace zandrel::neural {

std::vector<double> embedding_feature_row(std::span<const double> dense, std::span<const float> embedding) {
    std::vector<double> row;
    row.reserve(dense.size() + embedding.size());
    row.insert(row.end(), dense.begin(), dense.end());
    for (const float v : embedding)
        row.push_back(static_cast<double>(v));
    return row;
}

std::vector<std::vector<double>>
regressor_input_rows(std::size_t begin, std::size_t end,
                     const std::function<std::vector<double>(std::size_t)>& row_of) {
    std::vector<std::vector<double>> rows(end > begin ? end - begin : 0);
    // Each sample fills its own slot, so the order is the index order whatever the scheduling.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows.size(), 512),
                      [&](const tbb::blocked_range<std::size_t>& block) {
                          InterruptBudget budget; // a row costs about what it holds
                          for (std::size_t k = block.begin(); k != block.end(); ++k) {
                              rows[k] = row_of(begin + k);
                              budget.spend(4 * rows[k].size() + 16);
                          }
                      });
    return rows;
}

} // namespace zandrel::neural
