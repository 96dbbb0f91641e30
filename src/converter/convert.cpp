#include "converter/convert.h"

#include <utility>

#include "base/strings.h"
#include "types/decode.h"

namespace quorvane::converter {

using base::Error;
using base::json::Node;

// ---- Decoding ----

Error DecodeCursorContent(const Node& v, std::string_view field, CursorContent& out) {
  Error err;
  if (!types::BeginRecord(v, field, "CursorContent", err)) return err;
  if ((err = types::GetString(v, "type", out.Type))) return err;
  return types::GetString(v, "text", out.Text);
}

Error DecodeFlexibleContent(const Node& v, std::string_view field, FlexibleContent& out) {
  return types::DecodeStringOrList(
      v, field, "[]CursorContent", out,
      [](std::string text) {
        return CursorContent{"text", std::move(text)};
      },
      DecodeCursorContent);
}

Error DecodeCursorMessage(const Node& v, std::string_view field, CursorMessage& out) {
  Error err;
  if (!types::BeginRecord(v, field, "CursorMessage", err)) return err;
  if ((err = types::GetString(v, "role", out.Role))) return err;
  return types::GetRecord(v, "content", out.Content, DecodeFlexibleContent);
}

Error DecodeCursorUsage(const Node& v, std::string_view field, CursorUsage& out) {
  Error err;
  if (!types::BeginRecord(v, field, "CursorUsage", err)) return err;
  if ((err = types::GetInt64(v, "inputTokens", out.InputTokens))) return err;
  return types::GetInt64(v, "outputTokens", out.OutputTokens);
}

Error DecodeCursorLine(const Node& v, std::string_view field, CursorLine& out) {
  Error err;
  if (!types::BeginRecord(v, field, "CursorLine", err)) return err;
  if ((err = types::GetString(v, "type", out.Type))) return err;
  if ((err = types::GetString(v, "subtype", out.Subtype))) return err;
  if ((err = types::GetOptionalRecord(v, "message", out.Message, DecodeCursorMessage))) return err;
  if ((err = types::GetString(v, "result", out.Result))) return err;
  if ((err = types::GetBool(v, "is_error", out.IsError))) return err;
  return types::GetOptionalRecord(v, "usage", out.Usage, DecodeCursorUsage);
}

base::Result<CursorLine> DecodeCursorLine(std::string_view text) {
  auto doc = base::json::ParseWhole(text);
  if (!doc) return base::Fail(doc.error());
  return types::DecodeRoot<CursorLine>(
      doc->root(),
      [](const Node& n, std::string_view f, CursorLine& l) { return DecodeCursorLine(n, f, l); });
}

// ---- Parser ----

std::string ExtractContent(const std::optional<CursorMessage>& message) {
  if (!message) return {};
  std::string text;
  for (const CursorContent& c : message->Content) text += c.Text;
  return text;
}

StreamParser::StreamParser(std::string chatID) : chatID(std::move(chatID)) {}

StreamParser NewStreamParser(std::string chatID) { return StreamParser(std::move(chatID)); }

ConvertResult StreamParser::chunkOf(std::string text) const {
  types::Delta delta;
  delta.Content = std::move(text);
  ConvertResult r;
  // Created and Model are the caller's to stamp.
  r.Chunk = types::NewChatCompletionChunk(chatID, 0, std::string(), std::move(delta));
  return r;
}

namespace {
ConvertResult skip() {
  ConvertResult r;
  r.Skip = true;
  return r;
}
}  // namespace

ConvertResult StreamParser::Parse(std::string_view item) {
  const std::string_view text = base::TrimSpace(item);
  if (text.empty()) return skip();

  base::Result<CursorLine> line = DecodeCursorLine(text);
  if (!line) {
    ConvertResult r;
    r.Error = Error::Wrap("unmarshal error", line.error());
    return r;
  }

  if (line->Type == "assistant") return emitAssistantDelta(ExtractContent(line->Message));
  if (line->Type == "result") {
    ConvertResult r;
    if (!line->IsError) {
      r.Done = true;
      r.Usage = line->Usage;
      return r;
    }
    const std::string why = line->Result.empty() ? "unknown cursor error" : line->Result;
    r.Error = Error::New("cursor error: " + why);
    return r;
  }
  return skip();
}

ConvertResult StreamParser::emitAssistantDelta(const std::string& content) {
  if (content.empty() || content == accumulated) return skip();
  std::string delta;
  if (!accumulated.empty() && content.starts_with(accumulated)) {
    // Cumulative: the line repeats everything so far and adds a tail. A
    // piece that merely happens to begin with the text so far is read this
    // way too.
    delta = content.substr(accumulated.size());
    accumulated = content;
  } else {
    delta = content;
    accumulated += content;
  }
  if (delta.empty()) return skip();
  return chunkOf(std::move(delta));
}

ConvertResult StreamParser::ParseRawText(std::string_view item) {
  const std::string_view text = base::TrimSpace(item);
  if (text.empty() || text == lastRawText) return skip();
  lastRawText.assign(text);
  return chunkOf(lastRawText);
}

}  // namespace quorvane::converter
