#include "real_shape.h"

#include <charconv>
#include <chrono>

#include "base/json.h"
#include "base/utf8.h"

namespace fake_agent {

namespace json = quorvane::base::json;

namespace {

constexpr std::string_view kTool = "{tool}";
constexpr std::string_view kCut = "{cut}";

}  // namespace

std::string Segment::Text() const {
  std::string out;
  for (const std::string& piece : cuts) out += piece;
  return out;
}

Segments SplitAtMarkers(std::string_view text) {
  Segments segments(1);
  segments.back().cuts.emplace_back();
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with(kTool)) {
      segments.emplace_back().cuts.emplace_back();
      i += kTool.size();
    } else if (text.substr(i).starts_with(kCut)) {
      segments.back().cuts.emplace_back();
      i += kCut.size();
    } else {
      segments.back().cuts.back() += text[i++];
    }
  }
  return segments;
}

std::string Glued(const Segments& segments) {
  std::string out;
  for (const Segment& segment : segments) out += segment.Text();
  return out;
}

std::string RawCharacters(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\' || i + 1 == json.size()) {
      out += json[i];
      continue;
    }
    // Every backslash of a JSON text starts an escape, so the pair is taken
    // whole and an escaped backslash before "u0026" stays as it is.
    if (json[i + 1] == 'u' && i + 6 <= json.size()) {
      unsigned code = 0;
      const char* first = json.data() + i + 2;
      auto [end, ec] = std::from_chars(first, first + 4, code, 16);
      const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
      if (ec == std::errc() && end == first + 4 && code >= 0x20 && !surrogate) {
        quorvane::base::AppendUTF8(out, static_cast<char32_t>(code));
        i += 5;
        continue;
      }
    }
    out += json[i];
    out += json[++i];
  }
  return out;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ThinkingLine(const std::optional<std::string>& text, const std::string& session_id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("type")
      .String("thinking")
      .Key("subtype")
      .String(text ? "delta" : "completed");
  if (text) w.Key("text").String(*text);
  w.Key("session_id").String(session_id).Key("timestamp_ms").Int(NowMs()).EndObject();
  return out;
}

std::string ModelCallId(std::size_t n) { return "mc-" + std::to_string(n); }

std::string ToolCallLine(bool completed, std::size_t n, const std::string& session_id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("type")
      .String("tool_call")
      .Key("subtype")
      .String(completed ? "completed" : "started")
      .Key("call_id")
      .String("toolu_" + std::to_string(n) + "\nread");
  w.Key("tool_call").BeginObject().Key("readToolCall").BeginObject();
  w.Key("args").BeginObject().Key("path").String("README.md").EndObject();
  if (completed) {
    w.Key("result").BeginObject().Key("success").BeginObject();
    w.Key("content").String("# quorvane\n").EndObject().EndObject();
  }
  w.EndObject().EndObject();
  w.Key("model_call_id").String(ModelCallId(n));
  w.Key("session_id").String(session_id).Key("timestamp_ms").Int(NowMs()).EndObject();
  return out;
}

std::string ConnectionLine(const std::string& session_id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("connection").Key("subtype").String("reconnecting");
  w.Key("session_id").String(session_id).EndObject();
  return out;
}

std::string RetryLine(const std::string& session_id) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String("retry").Key("subtype").String("starting");
  w.Key("attempt").Int(1).Key("session_id").String(session_id).EndObject();
  return out;
}

}  // namespace fake_agent
