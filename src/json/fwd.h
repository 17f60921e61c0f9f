// What a record's header needs to declare its JSON entry points without including the mapping templates.
#pragma once

namespace zandrel::json {
enum class Layout : int;
struct RecordDesc;
struct EnumDesc;
class Value;
} // namespace zandrel::json
