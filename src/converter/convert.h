// Turns the agent's streamed output, one item at a time, into chat-completion
// chunks that carry only the text not yet delivered.
//
// Items are normally stream-json lines of the agent CLI. Assistant lines may
// repeat the whole answer so far (cumulative) or carry only a new piece
// (incremental); the parser accepts both. Items that are not JSON at all can
// be passed through as plain text with ParseRawText.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace quorvane::converter {

// ---- The stream-json line, as far as it is read ----

struct CursorContent {
  std::string Type;  // "type"
  std::string Text;  // "text"
};

// A JSON string (one "text" item; null reads as "") or a list of items.
using FlexibleContent = std::vector<CursorContent>;

struct CursorMessage {
  std::string Role;         // "role"
  FlexibleContent Content;  // "content"
};

struct CursorUsage {
  std::int64_t InputTokens = 0;   // "inputTokens"
  std::int64_t OutputTokens = 0;  // "outputTokens"
};

struct CursorLine {
  std::string Type;                      // "type": "system", "user", "assistant", "result", ...
  std::string Subtype;                   // "subtype", never consulted
  std::optional<CursorMessage> Message;  // "message", on assistant lines
  std::string Result;                    // "result", error text of a failed result line
  bool IsError = false;                  // "is_error"
  std::optional<CursorUsage> Usage;      // "usage", on result lines
};

base::Error DecodeCursorContent(const base::json::Node& v, std::string_view field,
                                CursorContent& out);
base::Error DecodeFlexibleContent(const base::json::Node& v, std::string_view field,
                                  FlexibleContent& out);
base::Error DecodeCursorMessage(const base::json::Node& v, std::string_view field,
                                CursorMessage& out);
base::Error DecodeCursorUsage(const base::json::Node& v, std::string_view field, CursorUsage& out);
base::Error DecodeCursorLine(const base::json::Node& v, std::string_view field, CursorLine& out);
// The whole text as one JSON value; text after it, a value that is not an
// object (null aside, which gives the empty line) or a member of the wrong
// type is an error.
base::Result<CursorLine> DecodeCursorLine(std::string_view text);

// ---- Parser ----

// What one item gives; exactly one of Chunk, Done, Skip and Error holds.
struct ConvertResult {
  std::optional<types::ChatCompletionChunk> Chunk;  // new text, in the delta's Content
  bool Done = false;                                // the agent ended its turn successfully
  bool Skip = false;                                // nothing to deliver
  base::Error Error;                                // unusable item, or the agent's failure
  std::optional<CursorUsage> Usage;                 // with Done: the result line's usage
};

// The text of a message: the non-empty texts of its items, of any type,
// joined without separator; empty for an absent message.
std::string ExtractContent(const std::optional<CursorMessage>& message);

// The state of one streamed reply. Not shared between tasks.
class StreamParser {
 public:
  explicit StreamParser(std::string chatID);

  // One stream-json item. A decoding failure is an Error whose message starts
  // "unmarshal error: "; the state is then unchanged so that the same item can
  // be retried with ParseRawText.
  ConvertResult Parse(std::string_view item);

  // One plain-text item, trimmed, delivered whole unless it repeats the last
  // one. Independent of the state Parse keeps.
  ConvertResult ParseRawText(std::string_view item);

  const std::string& ChatID() const { return chatID; }
  // All assistant text delivered so far through Parse.
  const std::string& Accumulated() const { return accumulated; }
  // The last text delivered through ParseRawText.
  const std::string& LastRawText() const { return lastRawText; }

 private:
  ConvertResult emitAssistantDelta(const std::string& content);
  ConvertResult chunkOf(std::string text) const;

  std::string chatID;
  std::string accumulated;
  std::string lastRawText;
};

StreamParser NewStreamParser(std::string chatID);

}  // namespace quorvane::converter
