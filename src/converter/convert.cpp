#include "converter/convert.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/json_decode.h"
#include "base/strings.h"
#include "base/surrogates.h"
#include "base/utf8.h"
#include "converter/activity.h"

namespace quorvane::converter {

using base::Error;
using base::json::Node;

// ---- Decoding ----

Error DecodeCursorContent(const Node& v, std::string_view field, CursorContent& out) {
  Error err;
  if (!base::json::BeginRecord(v, field, "CursorContent", err)) return err;
  if ((err = base::json::GetString(v, "type", out.Type))) return err;
  return base::json::GetString(v, "text", out.Text);
}

Error DecodeFlexibleContent(const Node& v, std::string_view field, FlexibleContent& out) {
  return base::json::DecodeStringOrList(
      v, field, "[]CursorContent", out,
      [](std::string text) {
        return CursorContent{"text", std::move(text)};
      },
      DecodeCursorContent);
}

Error DecodeCursorMessage(const Node& v, std::string_view field, CursorMessage& out) {
  Error err;
  if (!base::json::BeginRecord(v, field, "CursorMessage", err)) return err;
  if ((err = base::json::GetString(v, "role", out.Role))) return err;
  return base::json::GetRecord(v, "content", out.Content, DecodeFlexibleContent);
}

Error DecodeCursorUsage(const Node& v, std::string_view field, CursorUsage& out) {
  Error err;
  if (!base::json::BeginRecord(v, field, "CursorUsage", err)) return err;
  if ((err = base::json::GetInt64(v, "inputTokens", out.InputTokens))) return err;
  if ((err = base::json::GetInt64(v, "outputTokens", out.OutputTokens))) return err;
  if ((err = base::json::GetInt64(v, "cacheReadTokens", out.CacheReadTokens))) return err;
  return base::json::GetInt64(v, "cacheWriteTokens", out.CacheWriteTokens);
}

Error DecodeCursorLine(const Node& v, std::string_view field, CursorLine& out) {
  Error err;
  if (!base::json::BeginRecord(v, field, "CursorLine", err)) return err;
  if ((err = base::json::GetString(v, "type", out.Type))) return err;
  if ((err = base::json::GetString(v, "subtype", out.Subtype))) return err;
  if ((err = base::json::GetOptionalRecord(v, "message", out.Message, DecodeCursorMessage)))
    return err;
  if ((err = base::json::GetString(v, "result", out.Result))) return err;
  if ((err = base::json::GetBool(v, "is_error", out.IsError))) return err;
  // Only whether these are there counts, whatever their values.
  auto present = [&](std::string_view name) {
    const Node* m = v.Find(name);
    return m && !m->is_null();
  };
  out.HasTimestamp = present("timestamp_ms");
  out.HasModelCallID = present("model_call_id");
  return base::json::GetOptionalRecord(v, "usage", out.Usage, DecodeCursorUsage);
}

base::Result<CursorLine> DecodeCursorLine(const base::json::Document& doc) {
  return base::json::DecodeRoot<CursorLine>(
      doc.root(),
      [](const Node& n, std::string_view f, CursorLine& l) { return DecodeCursorLine(n, f, l); });
}

base::Result<CursorLine> DecodeCursorLine(std::string_view text) {
  auto doc = base::json::ParseWhole(text);
  if (!doc) return base::Fail(doc.error());
  return DecodeCursorLine(*doc);
}

// ---- The usual assistant line, read without a tree ----

namespace {

constexpr std::string_view kLineMembers[] = {
    "type", "subtype", "message", "result", "is_error", "usage", "timestamp_ms", "model_call_id"};
enum LineMember { kType, kSubtype, kMessage, kResult, kIsError, kUsage, kTimestamp, kModelCallID };
constexpr std::string_view kMessageMembers[] = {"role", "content"};
enum MessageMember { kRole, kContent };
constexpr std::string_view kItemMembers[] = {"type", "text"};
enum ItemMember { kItemType, kItemText };

// The bytes that end a run of plain bytes in a string literal: the closing
// quote, a backslash and the control characters, which are errors there.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The length of the run of bytes at the start of s that stand for
// themselves in a string literal; `high` collects their high bits.
std::size_t PlainRun(std::string_view s, unsigned char& high) {
  unsigned char seen = 0;
  std::size_t i = 0;
  while (i < s.size() && !kStringStop[static_cast<unsigned char>(s[i])]) {
    seen |= static_cast<unsigned char>(s[i++]);
  }
  high |= seen;
  return i;
}

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    const std::size_t n = base::DecodeUTF8(s.substr(i), r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Reads the line left to right and gives up (false) at the first thing it
// does not settle itself. Every token it accepts is checked the way the full
// parser checks it, so a line it reads is one the full decoder reads alike.
class AssistantScanner {
 public:
  explicit AssistantScanner(std::string_view t) : t_(t) {}

  bool Line(std::string& text, AssistantShape& shape) {
    text.clear();
    shape = AssistantShape{};
    shape_ = &shape;
    bool assistant = false;
    Space();
    if (!Eat('{')) return false;
    const bool read = Members(kLineMembers, [&](std::size_t m) {
      switch (m) {
        case kType: {
          // Other line types are few; the full decoder reads them.
          std::string_view type;
          if (!PlainString(type) || type != "assistant") return false;
          assistant = true;
          return true;
        }
        case kSubtype:
        case kResult: return StringOrNull();
        case kIsError: return Literal("true") || Literal("false") || Literal("null");
        case kUsage: return Literal("null");
        case kMessage: return Eat('{') && Message(text);
        case kTimestamp:
        case kModelCallID: {
          // Only whether the member is there counts, whatever its value.
          if (Literal("null")) return true;
          (m == kTimestamp ? shape.timestamp : shape.modelCall) = true;
          return Scalar();
        }
      }
      return false;
    });
    Space();
    return read && assistant && pos_ == t_.size();
  }

  // After Line: where the text lies when a single string literal without
  // escapes holds all of it, from begin to the literal's closing quote at end.
  bool SoleText(std::size_t& begin, std::size_t& end) const {
    if (texts_ != 1 || !plainText_) return false;
    begin = textBegin_;
    end = t_.find('"', begin);
    return true;
  }

 private:
  bool Message(std::string& text) {
    return Members(kMessageMembers, [&](std::size_t m) {
      if (m == kRole) return StringOrNull();
      if (Literal("null")) return true;
      if (Peek('"')) return Text(text);
      return Eat('[') && Items(text);
    });
  }

  bool Items(std::string& text) {
    Space();
    if (Eat(']')) return true;
    for (;;) {
      Space();
      if (!Literal("null") && !(Eat('{') && Item(text))) return false;
      Space();
      if (Eat(',')) continue;
      return Eat(']');
    }
  }

  bool Item(std::string& text) {
    return Members(kItemMembers, [&](std::size_t m) {
      if (m == kItemType) return StringOrNull();
      return Literal("null") || (Peek('"') && Text(text));
    });
  }

  // The members of an object whose opening brace has been read; value(i)
  // reads the value of the known member known[i]. Members a record does not
  // know must be scalars; repeated members and names that match a known one
  // only in letter case are left to the decoder's lookup rules.
  template <std::size_t N, class F>
  bool Members(const std::string_view (&known)[N], F value) {
    static_assert(N <= 32);
    std::uint32_t seen = 0;
    Space();
    if (Eat('}')) return true;
    for (;;) {
      Space();
      std::string_view name;
      bool ascii = false;
      if (!PlainString(name, &ascii)) return false;
      Space();
      if (!Eat(':')) return false;
      Space();
      std::size_t m = 0;
      while (m < N && known[m] != name) ++m;
      if (m < N) {
        if (seen & (1u << m)) return false;
        seen |= 1u << m;
        if (!value(m)) return false;
      } else {
        // Letter case aside, only the Kelvin sign and the long s fold onto
        // ASCII letters: an ASCII name matches only names of its length.
        for (std::string_view k : known) {
          if ((!ascii || name.size() == k.size()) && base::json::EqualFold(name, k)) return false;
        }
        if (!Scalar()) return false;
      }
      Space();
      if (Eat(',')) continue;
      return Eat('}');
    }
  }

  void Space() {
    // Lines without white space between tokens are the usual ones.
    if (pos_ < t_.size() && static_cast<unsigned char>(t_[pos_]) > ' ') return;
    while (pos_ < t_.size()) {
      const char c = t_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool Peek(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool Eat(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool Literal(std::string_view word) {
    if (t_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string literal without escapes and with only ASCII bytes or valid
  // UTF-8, which reads as its own bytes; `ascii` tells which.
  bool PlainString(std::string_view& out, bool* ascii = nullptr) {
    if (!Eat('"')) return false;
    unsigned char high = 0;
    const std::size_t n = PlainRun(t_.substr(pos_), high);
    if (pos_ + n == t_.size() || t_[pos_ + n] != '"') return false;
    out = std::string_view(t_.data() + pos_, n);
    pos_ += n + 1;
    if (ascii) *ascii = high < 0x80;
    return high < 0x80 || ValidUTF8(out);
  }

  // A string value appended to text as the full parser reads it.
  bool Text(std::string& text) {
    const std::size_t start = pos_;
    std::string_view plain;
    ++texts_;
    plainText_ = PlainString(plain);
    if (plainText_) {
      textBegin_ = start + 1;
      if (!plain.empty()) shape_->ends.trailing = 0;
      text += plain;
      return true;
    }
    // Escapes are left to the project's reader, given the literal alone.
    pos_ = start;
    if (!SkipString()) return false;
    const std::string_view raw = t_.substr(start, pos_ - start);
    auto literal = base::json::ParseWhole(raw);
    if (!literal || literal->root().kind() != base::json::Kind::String) return false;
    const std::string& value = literal->root().str();
    if (!value.empty()) {
      const base::LoneSurrogates ends = base::LiteralLoneSurrogates(raw);
      if (text.empty()) shape_->ends.leading = ends.leading;
      shape_->ends.trailing = ends.trailing;
    }
    text += value;
    return true;
  }

  bool StringOrNull() { return Literal("null") || SkipString(); }

  // Any valid string literal, whose value nobody reads.
  bool SkipString() {
    if (!Eat('"')) return false;
    for (;;) {
      unsigned char high = 0;
      pos_ += PlainRun(t_.substr(pos_), high);
      if (pos_ == t_.size()) return false;
      const char c = t_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || pos_ == t_.size()) return false;  // a control character, or the end
      const char e = t_[pos_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++pos_) {
          if (pos_ == t_.size() || !IsHex(t_[pos_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
  }

  static bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A string, literal or number; objects and arrays are left to the decoder.
  bool Scalar() {
    if (Peek('"')) return SkipString();
    if (Literal("true") || Literal("false") || Literal("null")) return true;
    return Number();
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < t_.size() && t_[pos_] >= '0' && t_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    Eat('-');
    if (!Eat('0') && !(pos_ < t_.size() && t_[pos_] >= '1' && t_[pos_] <= '9' && Digits())) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view t_;
  std::size_t pos_ = 0;
  AssistantShape* shape_ = nullptr;
  // The string values read into the text, and where the last one began.
  std::size_t texts_ = 0;
  std::size_t textBegin_ = 0;
  bool plainText_ = false;
};

}  // namespace

bool ScanAssistantLine(std::string_view line, std::string& text, AssistantShape& shape) {
  return AssistantScanner(line).Line(text, shape);
}

bool AssistantLineReader::Read(std::string_view line, std::string& text, AssistantShape& shape) {
  if (!before_.empty() && line.size() >= before_.size() + after_.size() &&
      line.starts_with(before_) && line.ends_with(after_)) {
    // Without a quote, backslash or control character the text is one
    // literal, between the same tokens as in the line the parts came from.
    const std::string_view middle =
        line.substr(before_.size(), line.size() - before_.size() - after_.size());
    unsigned char high = 0;
    if (PlainRun(middle, high) == middle.size() && (high < 0x80 || ValidUTF8(middle))) {
      text.assign(middle);
      shape = shape_;
      return true;
    }
  }
  AssistantScanner scan(line);
  if (!scan.Line(text, shape)) return false;
  std::size_t begin = 0;
  std::size_t end = 0;
  if (scan.SoleText(begin, end)) {
    before_.assign(line.substr(0, begin));
    after_.assign(line.substr(end));
    shape_ = shape;
  }
  return true;
}

// ---- Parser ----

std::string ExtractContent(const std::optional<CursorMessage>& message) {
  if (!message) return {};
  std::string text;
  for (const CursorContent& c : message->Content) text += c.Text;
  return text;
}

StreamParser NewStreamParser() { return StreamParser(); }

namespace {

ItemResult skip() {
  ItemResult r;
  r.Skip = true;
  return r;
}

ItemResult textResult(const std::string* text) {
  if (!text) return skip();
  ItemResult r;
  r.Text = text;
  return r;
}

// The lone surrogates at the ends of a decoded line's text, read off the
// tree: the first and the last string that add to the text, as
// ExtractContent joins them.
base::LoneSurrogates treeTextEnds(const Node& root) {
  base::LoneSurrogates ends;
  const Node* message = root.Find("message");
  const Node* content = message ? message->Find("content") : nullptr;
  if (!content) return ends;
  if (content->kind() == base::json::Kind::String) {
    return base::LiteralLoneSurrogates(content->raw());
  }
  bool first = true;
  for (const Node& item : content->items()) {
    const Node* text = item.Find("text");
    if (!text || text->kind() != base::json::Kind::String || text->str().empty()) continue;
    const base::LoneSurrogates e = base::LiteralLoneSurrogates(text->raw());
    if (first) ends.leading = e.leading;
    ends.trailing = e.trailing;
    first = false;
  }
  return ends;
}

bool endsInSpace(std::string_view s) {
  // The last character, decoded backwards over its continuation bytes.
  std::size_t start = s.size();
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return false;
  --start;
  char32_t c = 0;
  return base::DecodeUTF8(s.substr(start), c) == s.size() - start && base::IsUnicodeSpace(c);
}

bool startsWithSpace(std::string_view s) {
  char32_t c = 0;
  return base::DecodeUTF8(s, c) > 0 && base::IsUnicodeSpace(c);
}

}  // namespace

ItemResult StreamParser::Read(std::string_view item) {
  // A line that starts and ends with a brace, the usual one, has nothing to trim.
  const std::string_view text =
      item.starts_with('{') && item.ends_with('}') ? item : base::TrimSpace(item);
  if (text.empty()) return skip();

  // Nearly every line is an assistant line of one shape.
  AssistantShape shape;
  if (assistantLines_.Read(text, content_, shape)) return assistantLine(shape);

  // The tree is kept: the ends of the text's literals are read off it.
  auto doc = base::json::ParseWhole(text);
  base::Result<CursorLine> line =
      doc ? DecodeCursorLine(*doc) : base::Result<CursorLine>(base::Fail(doc.error()));
  if (!line) {
    ItemResult r;
    r.Error = Error::Wrap("unmarshal error", line.error());
    r.Undecoded = true;
    return r;
  }

  if (line->Type == "assistant") {
    content_ = ExtractContent(line->Message);
    shape.timestamp = line->HasTimestamp;
    shape.modelCall = line->HasModelCallID;
    shape.ends = treeTextEnds(doc->root());
    return assistantLine(shape);
  }
  if (line->Type == "tool_call") {
    // One of the agent's own tools: the text after it is a new segment.
    toolCallSeen_ = true;
    segmentStart_ = stamped_ ? whole_.size() : accumulated.size();
    return toolCallLine(doc->root(), line->Subtype == "completed");
  }
  if (line->Type == "thinking") {
    // Read off the tree: "text" is no member of the other lines, whose
    // reading it must not change.
    const Node* t = doc->root().Find("text");
    if (line->Subtype == "completed" || !t || t->kind() != base::json::Kind::String ||
        t->str().empty()) {
      return skip();
    }
    out_ = t->str();
    ItemResult r;
    r.Thinking = &out_;
    return r;
  }
  if (line->Type == "result") {
    ItemResult r;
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

ItemResult StreamParser::Finish() { return textResult(releaseHeld()); }

ItemResult StreamParser::toolCallLine(const Node& root, bool completed) {
  // The start and the end of a call share its id; either may be lost in a
  // reconnect, so whichever comes first names the call.
  std::string id;
  if (const Node* v = root.Find("call_id"); v && v->kind() == base::json::Kind::String) {
    id = v->str();
  }
  if (id.empty()) {
    // Without an id only a start names a call.
    if (completed) return skip();
  } else {
    for (const std::string& seen : activityIDs_) {
      if (seen == id) return skip();
    }
    constexpr std::size_t kRemembered = 16;
    if (activityIDs_.size() == kRemembered) activityIDs_.erase(activityIDs_.begin());
    activityIDs_.push_back(id);
  }
  // {"readToolCall":{"args":{…},"result":…}}: the one member names the tool.
  const Node* call = root.Find("tool_call");
  if (!call || call->kind() != base::json::Kind::Object || call->members().empty()) return skip();
  const auto& [name, body] = call->members().front();
  const Node* args = body.kind() == base::json::Kind::Object ? body.Find("args") : nullptr;
  out_ = activityLine(name, args);
  if (out_.empty()) return skip();
  ItemResult r;
  r.Activity = &out_;
  return r;
}

ItemResult StreamParser::assistantLine(const AssistantShape& shape) {
  if (shape.timestamp && !stamped_) {
    // From here on the agent's own rule holds; what came before is the
    // start of the answer.
    stamped_ = true;
    whole_ = accumulated;
  }
  if (!stamped_) {
    joiner_.Join(content_, shape.ends);
    return emitAssistantDelta();
  }
  if (shape.timestamp && !shape.modelCall) {
    // A delta: new text as it is, even when it happens to begin with all
    // that was said before.
    joiner_.Join(content_, shape.ends);
    return textResult(appendNew(content_));
  }
  return flushLine();
}

ItemResult StreamParser::flushLine() {
  // A flush repeats text already streamed: the current segment (before one
  // of the agent's tool calls), or at the end of the turn the whole answer
  // or its last segment. Only what it holds beyond that is new: a delta the
  // stream lost.
  const std::string* held = releaseHeld();
  const std::string_view segment = std::string_view(whole_).substr(segmentStart_);
  std::size_t known = 0;
  if (std::string_view(content_).starts_with(whole_)) {
    known = whole_.size();
  } else if (!segment.empty() && std::string_view(content_).starts_with(segment)) {
    known = segment.size();
  } else {
    known = content_.size();
  }
  content_.erase(0, known);
  if (!held) return textResult(appendNew(content_));
  if (appendNew(content_)) out_ += content_;
  return textResult(&out_);
}

const std::string* StreamParser::releaseHeld() {
  if (!joiner_.holding()) return nullptr;
  out_.clear();
  joiner_.Release(out_);
  if (stamped_) return appendNew(out_);
  accumulated += out_;
  return &out_;
}

const std::string* StreamParser::appendNew(std::string& text) {
  if (text.empty()) return nullptr;
  // After one of the agent's tool calls, a blank line keeps the segments
  // apart, unless white space already does.
  const bool separate = toolCallSeen_ && segmentStart_ == whole_.size() && !accumulated.empty() &&
                        !endsInSpace(accumulated) && !startsWithSpace(text);
  whole_ += text;
  if (separate) text.insert(0, "\n\n");
  accumulated += text;
  return &text;
}

ItemResult StreamParser::emitAssistantDelta() {
  if (content_.empty() || content_ == accumulated) return skip();
  if (!accumulated.empty() && content_.starts_with(accumulated)) {
    // Cumulative: the line repeats everything so far and adds a tail. A
    // piece that merely happens to begin with the text so far is read this
    // way too.
    const std::size_t delivered = accumulated.size();
    accumulated = content_;
    content_.erase(0, delivered);
  } else {
    accumulated += content_;
  }
  if (content_.empty()) return skip();
  ItemResult r;
  r.Text = &content_;
  return r;
}

ItemResult StreamParser::ReadRawText(std::string_view item) {
  const std::string_view text = base::TrimSpace(item);
  if (text.empty() || text == lastRawText) return skip();
  lastRawText.assign(text);
  ItemResult r;
  r.Text = &lastRawText;
  return r;
}

}  // namespace quorvane::converter
