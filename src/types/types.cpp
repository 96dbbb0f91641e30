#include "types/types.h"

#include <utility>

namespace quorvane::types {

using base::json::Writer;

ErrorResponse NewErrorResponse(std::string message, std::string errType, std::string code) {
  ErrorResponse r;
  r.Error.Message = std::move(message);
  r.Error.Type = std::move(errType);
  r.Error.Code = std::move(code);
  return r;
}

void WriteJSON(Writer& w, const Usage& v) {
  w.BeginObject();
  w.Key("prompt_tokens").Int(v.PromptTokens);
  w.Key("completion_tokens").Int(v.CompletionTokens);
  w.Key("total_tokens").Int(v.TotalTokens);
  if (v.CachedTokens) {
    w.Key("prompt_tokens_details").BeginObject();
    w.Key("cached_tokens").Int(*v.CachedTokens);
    w.EndObject();
  }
  w.EndObject();
}

void WriteJSON(Writer& w, const ErrorBody& v) {
  w.BeginObject();
  w.Key("message").String(v.Message);
  w.Key("type").String(v.Type);
  if (!v.Code.empty()) w.Key("code").String(v.Code);
  w.EndObject();
}

void WriteJSON(Writer& w, const ErrorResponse& v) {
  w.BeginObject();
  w.Key("error");
  WriteJSON(w, v.Error);
  w.EndObject();
}

}  // namespace quorvane::types
