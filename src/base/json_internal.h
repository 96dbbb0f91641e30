// What the JSON writer and reader share; for json_*.cpp only.
#pragma once

namespace quorvane::base::json::internal {

// Lower-case hex digits: the writer's \u00XX escapes and the reader's \xXX
// in error texts.
inline constexpr char kHex[] = "0123456789abcdef";

}  // namespace quorvane::base::json::internal
