#include "chat/toolcalls.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"

namespace quorvane::chat {

namespace {

constexpr std::string_view kOpen = "<tool_use";
constexpr std::string_view kClose = "</tool_use>";
// An opening tag longer than this is not one.
constexpr std::size_t kMaxTagBytes = 4096;
// Nor is a fence whose info string ("xml", "json") is longer than this.
constexpr std::size_t kMaxFenceInfoBytes = 32;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isFenceInfo(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '+' || c == '.';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes at the end of s that begin a UTF-8 character not complete yet.
std::size_t unfinishedCharBytes(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

// The name of an opening tag's attributes (the text between "<tool_use"
// and ">"): name="..." once, id="..." at most once, nothing else.
std::optional<std::string> tagName(std::string_view attrs) {
  std::optional<std::string> name;
  bool haveID = false;
  std::size_t i = 0;
  for (;;) {
    while (i < attrs.size() && isSpace(attrs[i])) ++i;
    if (i == attrs.size()) break;
    std::size_t keyEnd = i;
    while (keyEnd < attrs.size() && attrs[keyEnd] >= 'a' && attrs[keyEnd] <= 'z') ++keyEnd;
    std::string_view key = attrs.substr(i, keyEnd - i);
    if (keyEnd >= attrs.size() || attrs[keyEnd] != '=' || keyEnd + 1 >= attrs.size() ||
        attrs[keyEnd + 1] != '"') {
      return std::nullopt;
    }
    // The closing quote: the first one not escaped.
    std::size_t j = keyEnd + 2;
    while (j < attrs.size() && attrs[j] != '"') j += attrs[j] == '\\' ? 2u : 1u;
    if (j >= attrs.size()) return std::nullopt;
    std::optional<std::string> value = UnquoteAttr(attrs.substr(keyEnd + 1, j - keyEnd));
    if (!value) return std::nullopt;
    if (key == "name" && !name) {
      name = std::move(*value);
    } else if (key == "id" && !haveID) {
      haveID = true;
    } else {
      return std::nullopt;
    }
    i = j + 1;
    // Attributes are apart.
    if (i < attrs.size() && !isSpace(attrs[i])) return std::nullopt;
  }
  return name;
}

}  // namespace

bool ToolSet::Declares(std::string_view name) const {
  for (const ToolDeclaration& t : Tools) {
    if (t.Name == name) return true;
  }
  return false;
}

bool ToolSet::AllowsCall(std::size_t made) const {
  return !Tools.empty() && Choice != ToolChoice::None && (Parallel || made == 0);
}

std::optional<std::string> UnquoteAttr(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < q.size(); ++i) {
    char c = q[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= q.size()) return std::nullopt;  // a backslash before the closing quote
    char e = q[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + digits > q.size() - 2) return std::nullopt;
        char32_t v = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
          int h = hexValue(q[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<char32_t>(h);
        }
        i += digits;
        if (e == 'x') {
          out += static_cast<char>(v);  // a byte, as written
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          base::AppendUTF8(out, v);
        }
        break;
      }
      default: return std::nullopt;
    }
  }
  return out;
}

ToolCallSplitter::ToolCallSplitter(const ToolSet& tools) : tools_(tools) {}

void ToolCallSplitter::Feed(std::string_view piece, std::vector<ReplyEvent>& out) {
  buf_.append(piece);
  drain(false, out);
}

void ToolCallSplitter::Finish(std::vector<ReplyEvent>& out) {
  drain(true, out);
  // Only white space can be left, or the start of an unfinished character.
  const std::size_t left = buf_.size() - head_;
  if (calls_ > 0 && unfinishedCharBytes(buf_) == 0) {
    consume(left);
  } else {
    emitText(left, out);
  }
  buf_.clear();
  head_ = scanned_ = 0;
  heldSpace_ = 0;
}

std::size_t ToolCallSplitter::findCandidate(Kind& kind) const {
  if (!tools_.AllowsCall(calls_)) return std::string::npos;
  for (std::size_t i = scanned_; i < buf_.size(); ++i) {
    if (buf_[i] == '<') {
      kind = Kind::Block;
      return i;
    }
    if (buf_[i] == '`' && (i == head_ ? prev_ : buf_[i - 1]) == '\n') {
      kind = Kind::Fence;
      return i;
    }
  }
  return std::string::npos;
}

void ToolCallSplitter::drain(bool final, std::vector<ReplyEvent>& out) {
  for (;;) {
    if (!cand_) {
      Kind kind = Kind::Block;
      const std::size_t at = findCandidate(kind);
      if (at == std::string::npos) {
        // Nothing here can start a block; hold only white space at the end
        // (it goes with a block that may follow) or an unfinished character.
        const std::size_t pending = buf_.size() - head_;
        std::size_t keep = std::min(unfinishedCharBytes(buf_), pending);
        std::size_t space = 0;
        if (keep == 0) {
          // Only the bytes after the white space already held need a look,
          // so that white space streamed a byte at a time costs no more
          // than any other text.
          const std::size_t known = std::min(heldSpace_, pending);
          const std::size_t fresh = pending - known;
          while (space < fresh && isSpace(buf_[buf_.size() - 1 - space])) ++space;
          if (space == fresh) space += known;
          // Held white space counts against the bound of what may wait.
          if (space > kMaxCallBlockBytes) space = 0;
          keep = space;
        }
        emitText(pending - keep, out);
        heldSpace_ = space;
        scanned_ = buf_.size();
        break;
      }
      heldSpace_ = 0;
      // White space before a candidate waits with it.
      std::size_t ws = at;
      while (ws > head_ && isSpace(buf_[ws - 1])) --ws;
      emitText(ws - head_, out);
      cand_ = Candidate{};
      cand_->kind = kind;
      cand_->start = at;
      scanned_ = at;
    }

    Status st = Status::More;
    while (scanned_ < buf_.size() && st == Status::More) st = step(scanned_++);
    if (scanned_ - cand_->start > kMaxCallBlockBytes || (st == Status::More && final)) {
      st = Status::Invalid;
    }
    if (st == Status::More) break;

    std::vector<AgentToolCall> calls;
    if (st == Status::Done) {
      if (cand_->kind == Kind::Fence) {
        calls = std::move(cand_->calls);
      } else if (std::optional<AgentToolCall> call = callOf(*cand_->inner, cand_->start)) {
        calls.push_back(std::move(*call));
      }
    }
    if (calls.empty()) {
      // Not a call: its first byte is text, and the search goes on after it.
      emitText(cand_->start + 1 - head_, out);
      scanned_ = head_;
    } else {
      consume(scanned_ - head_);  // the white space before it included
      for (AgentToolCall& c : calls) {
        ReplyEvent e;
        e.IsCall = true;
        e.Call = std::move(c);
        out.push_back(std::move(e));
        ++calls_;
      }
    }
    cand_.reset();
  }

  // Drop what was handed out.
  buf_.erase(0, head_);
  scanned_ -= head_;
  if (cand_) {
    cand_->start -= head_;
    if (cand_->kind == Kind::Fence && cand_->inner) cand_->innerStart -= head_;
  }
  head_ = 0;
}

ToolCallSplitter::Status ToolCallSplitter::step(std::size_t at) {
  Candidate& c = *cand_;
  if (c.kind == Kind::Block) {
    if (!c.inner) c.inner = Block{};
    return stepBlock(*c.inner, c.start, at, calls_);
  }
  const char ch = buf_[at];
  switch (c.fencePhase) {
    case 0:  // the opening backticks
      if (ch != '`') return Status::Invalid;
      if (++c.ticks == 3) c.fencePhase = 1;
      return Status::More;
    case 1:  // the info string, to the end of the line
      if (ch == '\n') {
        c.fencePhase = 2;
        return Status::More;
      }
      if (!isFenceInfo(ch) || ++c.infoBytes > kMaxFenceInfoBytes) return Status::Invalid;
      return Status::More;
    case 2:  // between blocks
      if (isSpace(ch)) return Status::More;
      if (ch == '<') {
        c.inner = Block{};
        c.innerStart = at;
        c.fencePhase = 3;
        return stepBlock(*c.inner, c.innerStart, at, calls_ + c.calls.size());
      }
      if (ch == '`' && !c.calls.empty()) {
        c.ticks = 1;
        c.fencePhase = 4;
        return Status::More;
      }
      return Status::Invalid;
    case 3: {  // in a block
      Status st = stepBlock(*c.inner, c.innerStart, at, calls_ + c.calls.size());
      if (st != Status::Done) return st;
      std::optional<AgentToolCall> call = callOf(*c.inner, c.innerStart);
      if (!call) return Status::Invalid;
      c.calls.push_back(std::move(*call));
      c.inner.reset();
      c.fencePhase = 2;
      return Status::More;
    }
    default:  // the closing backticks
      if (ch != '`') return Status::Invalid;
      return ++c.ticks == 3 ? Status::Done : Status::More;
  }
}

// Follows double-quoted strings (with backslash escapes) through a block:
// true when ch is part of one, its quotes included.
bool ToolCallSplitter::inQuotes(Block& b, char ch) {
  if (b.quoted) {
    if (b.escaped) {
      b.escaped = false;
    } else if (ch == '\\') {
      b.escaped = true;
    } else if (ch == '"') {
      b.quoted = false;
    }
    return true;
  }
  if (ch != '"') return false;
  b.quoted = true;
  return true;
}

ToolCallSplitter::Status ToolCallSplitter::stepBlock(Block& b, std::size_t blockStart,
                                                     std::size_t at, std::size_t callsBefore) {
  const char ch = buf_[at];
  const std::size_t k = at - blockStart;
  enum { Open, Tag, BeforeJSON, JSON, AfterJSON, Close };
  switch (b.phase) {
    case Open:
      if (k < kOpen.size()) return ch == kOpen[k] ? Status::More : Status::Invalid;
      if (ch != ' ' && ch != '\t') return Status::Invalid;
      b.phase = Tag;
      return Status::More;
    case Tag: {
      if (k > kMaxTagBytes) return Status::Invalid;
      if (inQuotes(b, ch)) return Status::More;
      // A tag stands on one line and holds no other tag.
      if (ch == '<' || ch == '\n') return Status::Invalid;
      if (ch != '>') return Status::More;
      b.tagEnd = k;
      std::string_view attrs(buf_.data() + blockStart + kOpen.size(), k - kOpen.size());
      std::optional<std::string> name = tagName(attrs);
      if (!name || !tools_.Declares(*name) || !tools_.AllowsCall(callsBefore)) {
        return Status::Invalid;
      }
      b.name = std::move(*name);
      b.phase = BeforeJSON;
      return Status::More;
    }
    case BeforeJSON:
      if (isSpace(ch)) return Status::More;
      if (ch != '{') return Status::Invalid;
      b.jsonBegin = k;
      b.depth = 1;
      b.phase = JSON;
      return Status::More;
    case JSON:
      if (inQuotes(b, ch)) return Status::More;
      if (ch == '{' || ch == '[') {
        if (++b.depth > kMaxArgumentDepth) return Status::Invalid;
      } else if (ch == '}' || ch == ']') {
        if (--b.depth == 0) {
          b.jsonEnd = k + 1;
          b.phase = AfterJSON;
        }
      }
      return Status::More;
    case AfterJSON:
      if (isSpace(ch)) return Status::More;
      if (ch != '<') return Status::Invalid;
      b.closeMatched = 1;
      b.phase = Close;
      return Status::More;
    default:  // Close
      if (ch != kClose[b.closeMatched]) return Status::Invalid;
      return ++b.closeMatched == kClose.size() ? Status::Done : Status::More;
  }
}

std::optional<AgentToolCall> ToolCallSplitter::callOf(const Block& b,
                                                      std::size_t blockStart) const {
  std::string_view json(buf_.data() + blockStart + b.jsonBegin, b.jsonEnd - b.jsonBegin);
  auto doc = base::json::ParseWhole(json);
  if (!doc || doc->root().kind() != base::json::Kind::Object) return std::nullopt;
  return AgentToolCall{b.name, base::json::Compact(doc->root())};
}

void ToolCallSplitter::emitText(std::size_t n, std::vector<ReplyEvent>& out) {
  if (n == 0) return;
  std::string_view text(buf_.data() + head_, n);
  if (!out.empty() && !out.back().IsCall) {
    out.back().Text.append(text);
  } else {
    ReplyEvent e;
    e.Text.assign(text);
    out.push_back(std::move(e));
  }
  consume(n);
}

void ToolCallSplitter::consume(std::size_t n) {
  if (n == 0) return;
  head_ += n;
  prev_ = buf_[head_ - 1];
}

SplitReply SplitToolCalls(std::string_view reply, const ToolSet& tools) {
  ToolCallSplitter splitter(tools);
  std::vector<ReplyEvent> events;
  splitter.Feed(reply, events);
  splitter.Finish(events);
  SplitReply out;
  for (ReplyEvent& e : events) {
    if (e.IsCall) {
      out.Calls.push_back(std::move(e.Call));
    } else {
      out.Text += e.Text;
    }
  }
  return out;
}

}  // namespace quorvane::chat
