// Whether a list of doubles holds only finite values, scanned at memory speed.
#pragma once

#include <span>

namespace zandrel::core {

bool all_finite(std::span<const double> values) noexcept;

} // namespace zandrel::core
