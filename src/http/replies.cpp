#include "http/replies.h"

#include "base/json.h"

namespace quorvane::http {

void setCORSHeaders(Headers& h) {
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  h.Set("Access-Control-Allow-Headers",
        "Content-Type, Authorization, X-Cursor-Session-ID, X-Cursor-Workspace");
  h.Set("Access-Control-Expose-Headers", "X-Cursor-Session-ID");
}

std::string errorEnvelope(std::string_view message, std::string_view type) {
  std::string out;
  base::json::Writer jw(out);
  jw.BeginObject().Key("error").BeginObject();
  jw.Key("message").String(message).Key("type").String(type);
  jw.EndObject().EndObject();
  return out;
}

void writeJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  w.Write(body);
}

}  // namespace quorvane::http
