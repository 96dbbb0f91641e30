#include "directives.h"

#include <charconv>
#include <vector>

#include "tool_text.h"

namespace fake_agent {

namespace {

constexpr std::string_view kOpen = "[[fake:";

// Returns a narrower view of the same characters; nothing is copied, so the result lives only as
// long as the text behind s.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash that is the last character has nothing to escape and is kept as it stands.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 's': out += ' '; break;
      case ';':
      case ']':
      case '\\': out += c; break;
      // An unknown pair keeps its backslash: \d stays \d.
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// Splits a block body at the ';' not escaped by a backslash.
std::vector<std::string_view> SplitItems(std::string_view body) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\') {
      // Skips the escaped character, so in "a\;b;c" only the second ';' splits, giving "a\;b" and
      // "c".
      ++i;
    } else if (body[i] == ';') {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last ';' is pushed even when empty, so a body ending in ';' yields an empty
  // last item, which ParseDirectiveBody drops.
  items.push_back(body.substr(start));
  return items;
}

// T is deduced from both out and min, so the two must have exactly the same type; hence callers
// write std::size_t{1} or 0L for the wider fields.
template <typename T>
bool ParseNumber(const std::string& v, T& out, T min) {
  T n{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole string must be consumed: "3x", " 3", "+3" and an empty value all fail, as does a
  // number too large for T. out is untouched on failure.
  if (ec != std::errc() || p != v.data() + v.size() || n < min) return false;
  out = n;
  return true;
}

std::string Apply(const std::string& key, const std::string& value, Script& s) {
  auto bad = [&] { return "bad value \"" + value + "\" for " + key; };
  auto flag = [&](bool& b) {
    if (value == "1" || value == "true" || value == "yes") {
      b = true;
    } else if (value == "0" || value == "false" || value == "no") {
      b = false;
    } else {
      return bad();
    }
    return std::string();
  };
  if (key == "reply") {
    s.reply = value;
    s.echo = false;
  } else if (key == "echo") {
    return flag(s.echo);
  } else if (key == "call") {
    // An empty value adds nothing: a later block can drop earlier calls.
    if (!value.empty()) s.calls.push_back(CallBlock(value));
  } else if (key == "result_reply") {
    s.result_reply = value;
  } else if (key == "mode") {
    if (value == "incremental") {
      s.mode = Script::Mode::Incremental;
    } else if (value == "cumulative") {
      s.mode = Script::Mode::Cumulative;
    } else {
      return bad();
    }
  } else if (key == "pieces") {
    if (!ParseNumber(value, s.pieces, 1)) return bad();
  } else if (key == "final_full") {
    return flag(s.final_full);
  } else if (key == "end") {
    if (value == "result") {
      s.end = Script::End::Result;
    } else if (value == "error") {
      s.end = Script::End::Error;
    } else if (value == "none") {
      s.end = Script::End::None;
    } else {
      return bad();
    }
  } else if (key == "error") {
    // Shorthand: an is_error result line with this text.
    s.end = Script::End::Error;
    s.error_text = value == "1" ? "" : value;
  } else if (key == "error_text") {
    s.error_text = value;
  } else if (key == "exit") {
    if (!ParseNumber(value, s.exit_status, 0) || s.exit_status > 255) return bad();
  } else if (key == "stderr") {
    s.stderr_text = value;
  } else if (key == "bigline") {
    if (!ParseNumber(value, s.big_line, std::size_t{1})) return bad();
  } else if (key == "hang") {
    if (value == "1" || value == "after") {
      s.hang = Script::Hang::After;
    } else if (value == "before") {
      s.hang = Script::Hang::Before;
    } else if (value == "0" || value == "no") {
      s.hang = Script::Hang::No;
    } else {
      return bad();
    }
  } else if (key == "hold_stdout") {
    if (!ParseNumber(value, s.hold_stdout, 1)) return bad();
  } else if (key == "close_stdout") {
    return flag(s.close_stdout);
  } else if (key == "readonly_dir") {
    if (value.empty() || value.find('/') != std::string::npos || value == "." || value == "..")
      return bad();
    s.readonly_dir = value;
  } else if (key == "delay") {
    if (!ParseNumber(value, s.delay_ms, 0)) return bad();
  } else if (key == "noise") {
    if (!ParseNumber(value, s.noise, 0)) return bad();
  } else if (key == "blank") {
    if (!ParseNumber(value, s.blank, 0)) return bad();
  } else if (key == "pad") {
    return flag(s.pad);
  } else if (key == "crlf") {
    return flag(s.crlf);
  } else if (key == "flood") {
    if (!ParseNumber(value, s.flood, 0L)) return bad();
  } else if (key == "usage") {
    if (value == "none") {
      s.no_usage = true;
      return "";
    }
    // IN,OUT or IN,OUT,CACHE_READ,CACHE_WRITE.
    std::vector<std::int64_t> n;
    std::size_t from = 0;
    for (;;) {
      const std::size_t comma = value.find(',', from);
      std::int64_t v = 0;
      if (!ParseNumber(value.substr(from, comma - from), v, std::int64_t{0})) return bad();
      n.push_back(v);
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    if (n.size() != 2 && n.size() != 4) return bad();
    s.no_usage = false;
    s.usage_in = n[0];
    s.usage_out = n[1];
    s.usage_cache_read.reset();
    s.usage_cache_write.reset();
    if (n.size() == 4) {
      s.usage_cache_read = n[2];
      s.usage_cache_write = n[3];
    }
  } else if (key == "shape") {
    if (value == "plain") {
      s.shape = Script::Shape::Plain;
    } else if (value == "real") {
      s.shape = Script::Shape::Real;
    } else {
      return bad();
    }
  } else if (key == "thinking") {
    s.thinking = value;
  } else if (key == "final_flush") {
    if (value == "whole") {
      s.final_flush = Script::FinalFlush::Whole;
    } else if (value == "segment") {
      s.final_flush = Script::FinalFlush::Segment;
    } else if (value == "none") {
      s.final_flush = Script::FinalFlush::None;
    } else {
      return bad();
    }
  } else if (key == "drop_delta") {
    if (!ParseNumber(value, s.drop_delta, 0)) return bad();
  } else if (key == "reconnect") {
    return flag(s.reconnect);
  } else if (key == "tool_ms") {
    if (!ParseNumber(value, s.tool_ms, 0L)) return bad();
  } else {
    return "unknown directive key \"" + key + "\"";
  }
  return "";
}

}  // namespace

std::vector<DirectiveItem> ParseDirectiveBody(std::string_view body) {
  std::vector<DirectiveItem> items;
  for (std::string_view item : SplitItems(body)) {
    item = TrimBlanks(item);
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    // Only the first '=' separates, so "reply=a=b" gives the value "a=b". Trimming comes before
    // Unescape, which lets \s or \n at either end of a value survive.
    items.push_back(
        {std::string(TrimBlanks(item.substr(0, eq))),
         eq == std::string_view::npos ? "1" : Unescape(TrimBlanks(item.substr(eq + 1)))});
  }
  return items;
}

std::vector<std::string_view> DirectiveBlocks(std::string_view text, std::string& err) {
  std::vector<std::string_view> blocks;
  std::size_t pos = 0;
  while ((pos = text.find(kOpen, pos)) != std::string_view::npos) {
    std::size_t body_start = pos + kOpen.size();
    // The block ends at the first "]]" whose first ']' is not escaped.
    std::size_t end = std::string_view::npos;
    // For the text "a\]]]" the backslash hides the first ']', so the block closes at the next two
    // and its body is "a\]".
    for (std::size_t i = body_start; i + 1 < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == ']' && text[i + 1] == ']') {
        end = i;
        break;
      }
    }
    if (end == std::string_view::npos) {
      err = "directive block without closing ]]";
      return blocks;
    }
    blocks.push_back(text.substr(body_start, end - body_start));
    // The search resumes behind the closing brackets, so an opening marker inside a body does not
    // start a nested block.
    pos = end + 2;
  }
  return blocks;
}

// When a block is unclosed, err is set and the items of the complete blocks before it are still
// returned.
std::vector<DirectiveItem> ParseDirectiveItems(std::string_view text, std::string& err) {
  std::vector<DirectiveItem> items;
  for (std::string_view body : DirectiveBlocks(text, err)) {
    for (auto& item : ParseDirectiveBody(body)) items.push_back(std::move(item));
  }
  return items;
}

namespace {

// The items of one block. Its first "call" item drops the calls of earlier
// blocks: a conversation repeats earlier messages, and the calls a test
// scripts for the current turn must not pile up on those of earlier turns.
std::string ApplyBlock(const std::vector<DirectiveItem>& items, Script& script) {
  bool calls_replaced = false;
  for (const DirectiveItem& item : items) {
    // Clearing happens once per block, so two calls in one block both stay. "call=" clears the
    // list and adds nothing.
    if (item.key == "call" && !calls_replaced) {
      script.calls.clear();
      calls_replaced = true;
    }
    if (std::string err = Apply(item.key, item.value, script); !err.empty()) return err;
  }
  return "";
}

}  // namespace

std::string ApplyDirectiveBody(std::string_view body, Script& script) {
  return ApplyBlock(ParseDirectiveBody(body), script);
}

std::string ApplyDirectives(std::string_view text, Script& script) {
  std::string err;
  const std::vector<std::string_view> blocks = DirectiveBlocks(text, err);
  // Checked before anything is applied: one unclosed block leaves script untouched, even if valid
  // blocks precede it.
  if (!err.empty()) return err;
  for (std::string_view body : blocks) {
    if (err = ApplyDirectiveBody(body, script); !err.empty()) return err;
  }
  return "";
}

}  // namespace fake_agent
