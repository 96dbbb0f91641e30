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
#include "base/surrogates.h"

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

// The agent's counts: input without the cache, as it counts them.
struct CursorUsage {
  std::int64_t InputTokens = 0;       // "inputTokens"
  std::int64_t OutputTokens = 0;      // "outputTokens"
  std::int64_t CacheReadTokens = 0;   // "cacheReadTokens"
  std::int64_t CacheWriteTokens = 0;  // "cacheWriteTokens"
};

struct CursorLine {
  std::string Type;                      // "type": "system", "user", "assistant", "result", ...
  std::string Subtype;                   // "subtype", never consulted
  std::optional<CursorMessage> Message;  // "message", on assistant lines
  std::string Result;                    // "result", error text of a failed result line
  bool IsError = false;                  // "is_error"
  std::optional<CursorUsage> Usage;      // "usage", on result lines
  // Whether "timestamp_ms" and "model_call_id" are there (not null). An
  // agent that stamps its lines writes new text only on assistant lines with
  // the first and without the second; its other assistant lines repeat text.
  bool HasTimestamp = false;
  bool HasModelCallID = false;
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
// The same for a line already parsed.
base::Result<CursorLine> DecodeCursorLine(const base::json::Document& doc);

// What an assistant line says besides its text: whether it has the members
// that tell new text from repeated text, and the lone surrogate escapes at
// the two ends of its text (the first and the last string that add to it).
struct AssistantShape {
  bool timestamp = false;
  bool modelCall = false;
  base::LoneSurrogates ends;
};

// Reads an assistant line of the usual shape without building a tree: true
// with the line's text in `text` (what ExtractContent gives for its message)
// and the rest in `shape` when the line is one. False, with `text` unspecified, for any other line
// and for anything in one that only the full decoder settles: other line types, member names with
// escapes or bytes outside UTF-8, names that match a known one only in letter case, repeated
// members, objects or lists in unknown members, syntax errors. Such lines go to DecodeCursorLine,
// so the fast reading never decides a rule; a text with escapes or bytes outside UTF-8 is read by
// the project's JSON reader, given its literal alone.
bool ScanAssistantLine(std::string_view line, std::string& text, AssistantShape& shape);

// ScanAssistantLine for the lines of one stream, which mostly differ only in
// their text: after a line whose text is one string literal without escapes,
// a line with the same bytes before and after its text has the same shape,
// and only the text between them is checked.
class AssistantLineReader {
 public:
  bool Read(std::string_view line, std::string& text, AssistantShape& shape);

 private:
  // The last such line up to its text and from the text's closing quote on,
  // and what it said besides its text.
  std::string before_;
  std::string after_;
  AssistantShape shape_;
};

// ---- Parser ----

// What one item gives: the new text alone. Exactly one of Text, Thinking,
// Activity, Done, Skip and Error holds.
struct ItemResult {
  // The new text, never empty; points into the parser and stays valid until
  // the parser's next call. Thinking and Activity alike.
  const std::string* Text = nullptr;
  // New text of the agent's reasoning (a "thinking" delta).
  const std::string* Thinking = nullptr;
  // The agent began one of its own tools: the line that names it
  // (activityLine), once per call.
  const std::string* Activity = nullptr;
  bool Done = false;  // the agent ended its turn successfully
  bool Skip = false;  // nothing to deliver
  base::Error Error;  // unusable item, or the agent's failure
  // With Error: the item is no stream-json line at all (it did not decode),
  // rather than the agent's report of a failure.
  bool Undecoded = false;
  std::optional<CursorUsage> Usage;  // with Done: the result line's usage
};

// The text of a message: the non-empty texts of its items, of any type,
// joined without separator; empty for an absent message.
std::string ExtractContent(const std::optional<CursorMessage>& message);

// The state of one streamed reply. Not shared between tasks.
//
// Two kinds of agent write assistant lines. One that never stamps them
// writes each line as either the whole text so far (cumulative) or a new
// piece (incremental), and a line that begins with all the text delivered so
// far is read as cumulative. One that does (its lines carry "timestamp_ms")
// writes new text only on lines with "timestamp_ms" and without
// "model_call_id" (deltas, taken as they are); its other assistant lines are
// flushes that repeat text: the segment before one of its own tool calls, or
// at the end the whole answer or its last segment. A flush adds only what it
// holds beyond the text it repeats (a delta that was lost). The first stamped
// line turns the second reading on for the rest of the stream.
//
// The agent's own tool calls ("tool_call" lines) end a segment: when neither
// side of the gap has white space, the next segment's text starts with a
// blank line; the first line of each call (its start, or its end when the
// start was lost) gives its Activity. "thinking" deltas give Thinking. Lines
// of any other type are no answer text.
class StreamParser {
 public:
  StreamParser() = default;

  // One stream-json item. A decoding failure is an Error whose message starts
  // "unmarshal error: "; the state is then unchanged so that the same item can
  // be retried with ReadRawText.
  ItemResult Read(std::string_view item);

  // One plain-text item, trimmed, delivered whole unless it repeats the last
  // one. Independent of the state Read keeps.
  ItemResult ReadRawText(std::string_view item);

  // The end of the stream (after its result line, or without one): the text
  // still held back (half of a character whose other half never came, as
  // U+FFFD), or Skip.
  ItemResult Finish();

  // All assistant text delivered so far through Read.
  const std::string& Accumulated() const { return accumulated; }
  // The last text delivered through ReadRawText.
  const std::string& LastRawText() const { return lastRawText; }

 private:
  // The item's result for the assistant line whose text is in content_.
  ItemResult assistantLine(const AssistantShape& shape);
  // The rule of unstamped lines, for the text in content_.
  ItemResult emitAssistantDelta();
  // A "tool_call" line, read off its tree.
  ItemResult toolCallLine(const base::json::Node& root, bool completed);
  // A stamped line that repeats text, whose text is in content_.
  ItemResult flushLine();
  // Delivers text (a stamped delta, or new text of a flush), with the blank
  // line that keeps it apart from the segment before; null when it is empty.
  const std::string* appendNew(std::string& text);
  // The half of a character held back, delivered as U+FFFD; null when none.
  const std::string* releaseHeld();

  std::string accumulated;
  std::string lastRawText;
  // The text of the current assistant line, then its new part; kept between
  // lines so that its room is reused.
  std::string content_;
  // Text made up here rather than taken from one line.
  std::string out_;
  AssistantLineReader assistantLines_;
  base::SurrogateJoiner joiner_;
  // The stream has shown a stamped assistant line.
  bool stamped_ = false;
  // Once stamped: the answer's text as the agent has it, without the blank
  // lines put between segments (what a final flush of the whole repeats).
  std::string whole_;
  // Where the current segment starts: in whole_ once stamped, in accumulated
  // before (the two are equal when the stream becomes stamped).
  std::size_t segmentStart_ = 0;
  bool toolCallSeen_ = false;
  // The call ids whose Activity has gone out; the last few are enough, as
  // a call's end follows its start closely.
  std::vector<std::string> activityIDs_;
};

StreamParser NewStreamParser();

}  // namespace quorvane::converter
