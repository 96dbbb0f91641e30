// The wire vocabulary every API shares: records are written compactly in
// their declared member order by WriteJSON overloads (ToJSON gives the
// text), the usage counts and the error envelope the chat core answers with,
// and the template of stream frames that differ in one string. Each API's
// own records are in its folder (openai/wire.h, anthropic/wire.h,
// responses/wire.h), in this namespace too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_template.h"

namespace quorvane::types {

struct Usage {
  std::int64_t PromptTokens = 0;      // "prompt_tokens"
  std::int64_t CompletionTokens = 0;  // "completion_tokens"
  std::int64_t TotalTokens = 0;       // "total_tokens"
  // "prompt_tokens_details": {"cached_tokens": N}, omitted when absent (the
  // counts are estimates).
  std::optional<std::int64_t> CachedTokens = std::nullopt;
};

struct ErrorBody {
  std::string Message;  // "message"
  std::string Type;     // "type"
  std::string Code;     // "code", omitted when empty
};

struct ErrorResponse {
  ErrorBody Error;  // "error"
};

// The error envelope; every caller passes an empty code.
ErrorResponse NewErrorResponse(std::string message, std::string errType, std::string code);

// A JSON text cut around one string value, for the frames of a stream that
// differ only in that value, so that the rest is encoded once: Prefix, the
// value written as a JSON string (base::json::AppendString), then Suffix.
using JSONTemplate = base::json::Template;

void WriteJSON(base::json::Writer& w, const Usage& v);
void WriteJSON(base::json::Writer& w, const ErrorBody& v);
void WriteJSON(base::json::Writer& w, const ErrorResponse& v);

template <class T>
void WriteJSON(base::json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const T& item : items) WriteJSON(w, item);
  w.EndArray();
}

// Compact JSON text of any record of this library.
template <class T>
std::string ToJSON(const T& v) {
  std::string out;
  base::json::Writer w(out);
  WriteJSON(w, v);
  return out;
}

}  // namespace quorvane::types
