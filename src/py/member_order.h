// The registration order of the module's public members.
#pragma once

#include <span>
#include <string_view>

namespace zandrel::py {

std::span<const std::string_view> native_member_order();

} // namespace zandrel::py
