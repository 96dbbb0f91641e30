// Mutated agent output through its readers: stream-json lines through the
// stream parser (and its text through the tool-call splitter, as a streamed
// reply with tools goes), replies through the splitter fed in random pieces,
// and ACP lines through the message reader and the handling of the agent's
// messages. Besides surviving every input, each reader keeps the promises
// its header makes.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "bridge/acp_channel.h"
#include "chat/toolcalls.h"
#include "converter/activity.h"
#include "converter/convert.h"
#include "fuzz/corpus.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/mutator.h"
#include "openai/wire.h"

namespace quorvane::fuzz {
namespace {

using chat::ReplyEvent;
using chat::SplitReply;
using chat::ToolChoice;
using chat::ToolSet;
using converter::ItemResult;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

ToolSet Tools(ToolChoice choice, bool parallel, std::string named = {}) {
  ToolSet t;
  t.Tools = {{"get_weather", "", ""},
             {"read_file", "", ""},
             {"we\"ird\nname", "", ""},
             {"m\xc3\xa9t\xc3\xa9o", "", ""}};
  t.Choice = choice;
  t.Parallel = parallel;
  t.ChoiceName = std::move(named);
  return t;
}

const std::vector<ToolSet>& ToolSets() {
  static const std::vector<ToolSet> sets = {Tools(ToolChoice::Auto, true),
                                            Tools(ToolChoice::Auto, false),
                                            Tools(ToolChoice::None, true),
                                            Tools(ToolChoice::Required, true),
                                            Tools(ToolChoice::Named, true, "read_file"),
                                            ToolSet{}};
  return sets;
}

SplitReply Joined(const std::vector<ReplyEvent>& events) {
  SplitReply out;
  for (const ReplyEvent& e : events) {
    if (e.IsCall) {
      out.Calls.push_back(e.Call);
    } else {
      out.Text += e.Text;
    }
  }
  return out;
}

AssertionResult SameSplit(const SplitReply& streamed, const SplitReply& whole) {
  if (streamed.Text != whole.Text) {
    return AssertionFailure() << "text differs\n  streamed: " << Shown(streamed.Text)
                              << "\n  whole:    " << Shown(whole.Text);
  }
  if (streamed.Calls.size() != whole.Calls.size()) {
    return AssertionFailure() << "calls differ: " << streamed.Calls.size() << " streamed, "
                              << whole.Calls.size() << " whole";
  }
  for (std::size_t i = 0; i < whole.Calls.size(); ++i) {
    if (streamed.Calls[i].Name != whole.Calls[i].Name ||
        streamed.Calls[i].Arguments != whole.Calls[i].Arguments) {
      return AssertionFailure() << "call " << i << " differs: " << Shown(streamed.Calls[i].Name)
                                << " " << Shown(streamed.Calls[i].Arguments) << " vs "
                                << Shown(whole.Calls[i].Name) << " "
                                << Shown(whole.Calls[i].Arguments);
    }
  }
  return AssertionSuccess();
}

// The calls a reply may hold under a tool set.
AssertionResult AllowedCalls(const SplitReply& r, const ToolSet& tools) {
  if (!r.Calls.empty() && !tools.AllowsCall(0)) {
    return AssertionFailure() << r.Calls.size() << " calls where none are allowed";
  }
  if (!tools.Parallel && r.Calls.size() > 1) {
    return AssertionFailure() << r.Calls.size() << " calls with parallel calls off";
  }
  for (const chat::AgentToolCall& c : r.Calls) {
    if (!tools.Declares(c.Name)) return AssertionFailure() << "undeclared call " << Shown(c.Name);
    if (AssertionResult ok = IsCallArguments(c.Arguments); !ok) return ok;
  }
  return AssertionSuccess();
}

// Exactly one of Text, Done, Skip and Error; usage only with Done; a text
// is never empty, and an error always says what it is.
AssertionResult OneOutcome(const ItemResult& r) {
  const int n = (r.Text ? 1 : 0) + (r.Thinking ? 1 : 0) + (r.Activity ? 1 : 0) + (r.Done ? 1 : 0) +
                (r.Skip ? 1 : 0) + (r.Error ? 1 : 0);
  if (n != 1) return AssertionFailure() << n << " outcomes";
  if (r.Thinking && r.Thinking->empty()) return AssertionFailure() << "an empty thought";
  if (r.Activity && (r.Activity->empty() || r.Activity->size() > converter::kMaxActivityBytes ||
                     r.Activity->find_first_of("\r\n\t") != std::string::npos)) {
    return AssertionFailure() << "not one short line: " << *r.Activity;
  }
  if (r.Usage && !r.Done) return AssertionFailure() << "usage without Done";
  if (r.Error && r.Error.message().empty()) return AssertionFailure() << "error without message";
  if (r.Text && r.Text->empty()) return AssertionFailure() << "an empty text";
  return AssertionSuccess();
}

std::string Delta(const ItemResult& r) { return *r.Text; }

// A streamed reply: a few mutated lines through one parser, with the raw-text
// fallback the endpoints use for a line that does not decode, and the text
// through the splitter piece by piece.
TEST(FuzzAgentOutput, StreamJSONLines) {
  Mutator m(0x5eed0004, StreamJSONLines());
  const int replies = Rounds(600);
  int lines = 0, decodedLines = 0, fallbacks = 0, chunks = 0;
  for (int i = 0; i < replies; ++i) {
    converter::StreamParser p = converter::NewStreamParser();
    const ToolSet& tools = ToolSets()[m.Below(ToolSets().size())];
    chat::ToolCallSplitter splitter(tools);
    std::vector<ReplyEvent> events;
    const std::size_t count = 1 + m.Below(12);
    std::string trace;
    for (std::size_t n = 0; n < count; ++n) {
      ++lines;
      const std::string line = m.Input();
      CurrentInput() = line;
      trace += Shown(line, 300) + "\n";
      const std::string before = p.Accumulated();
      const ItemResult r = p.Read(line);
      ASSERT_TRUE(OneOutcome(r)) << Where(i, line);
      if (r.Text) {
        ++chunks;
        ASSERT_EQ(p.Accumulated(), before + Delta(r)) << Where(i, line);
        splitter.Feed(Delta(r), events);
      } else {
        ASSERT_EQ(p.Accumulated(), before) << Where(i, line);
      }
      if (!r.Error || !r.Error.message().starts_with("unmarshal error: ")) {
        ++decodedLines;
        continue;
      }
      ++fallbacks;
      const std::string lastRaw = p.LastRawText();
      const ItemResult raw = p.ReadRawText(line);
      ASSERT_TRUE(OneOutcome(raw)) << Where(i, line);
      ASSERT_FALSE(raw.Error) << Where(i, line);
      const std::string_view trimmed = base::TrimSpace(line);
      if (raw.Text) {
        ASSERT_EQ(Delta(raw), trimmed) << Where(i, line);
        ASSERT_EQ(p.LastRawText(), trimmed) << Where(i, line);
      } else {
        ASSERT_TRUE(trimmed.empty() || trimmed == lastRaw) << Where(i, line);
      }
      ASSERT_EQ(p.Accumulated(), before) << Where(i, line);
    }
    splitter.Finish(events);
    ASSERT_TRUE(SameSplit(Joined(events), chat::SplitToolCalls(p.Accumulated(), tools)))
        << "reply " << i << ", lines:\n"
        << trace;
  }
  EXPECT_GT(decodedLines, lines / 10);
  EXPECT_GT(fallbacks, lines / 10);
  EXPECT_GT(chunks, lines / 50);
  RecordProperty("lines", lines);
  RecordProperty("decoded", decodedLines);
  RecordProperty("chunks", chunks);
}

// Replies fed in random pieces (empty ones too) agree with the whole reply;
// a reply without calls comes out byte for byte; text events are whole
// characters when the reply is valid UTF-8; calls are what the set allows.
TEST(FuzzAgentOutput, ToolCallSplitterPieces) {
  Mutator m(0x5eed0005, Replies());
  const int rounds = Rounds(3000);
  int withCalls = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string reply = m.Input();
    CurrentInput() = reply;
    const ToolSet& tools = ToolSets()[m.Below(ToolSets().size())];
    const SplitReply whole = chat::SplitToolCalls(reply, tools);
    ASSERT_TRUE(AllowedCalls(whole, tools)) << Where(i, reply);
    if (whole.Calls.empty()) {
      ASSERT_EQ(whole.Text, reply) << Where(i, reply);
    } else {
      ++withCalls;
    }
    // Pieces of up to 8 bytes, or up to a 64th of a long reply; now and then
    // an empty one.
    const std::size_t most = std::max<std::size_t>(8, reply.size() / 64);
    chat::ToolCallSplitter splitter(tools);
    std::vector<ReplyEvent> events;
    for (std::size_t at = 0; at < reply.size();) {
      const std::size_t len = m.OneIn(10) ? 0 : 1 + m.Below(most);
      splitter.Feed(std::string_view(reply).substr(at, len), events);
      at += len;
    }
    splitter.Finish(events);
    ASSERT_TRUE(SameSplit(Joined(events), whole)) << Where(i, reply);
    ASSERT_EQ(splitter.Calls(), whole.Calls.size()) << Where(i, reply);
    if (WholeUtf8(reply)) {
      for (const ReplyEvent& e : events) {
        if (!e.IsCall) {
          ASSERT_TRUE(WholeUtf8(e.Text))
              << "split character in " << Shown(e.Text) << "; " << Where(i, reply);
        }
      }
    }
  }
  EXPECT_GT(withCalls, rounds / 20);
  RecordProperty("with_calls", withCalls);
}

// ACP lines as the reader takes them (one line, trimmed), then what the
// worker does with the message: the text of an update, the fixed reply to an
// agent request (which must write as JSON). A message with an id and a
// method, written again as a request, reads back the same.
TEST(FuzzAgentOutput, ACPMessages) {
  Mutator m(0x5eed0006, ACPLines());
  const int rounds = Rounds(3000);
  int parsed = 0, replies = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string line = m.Input();
    CurrentInput() = line;
    auto msg = bridge::parseACPMessage(base::TrimSpace(line));
    if (!msg) {
      ASSERT_FALSE(msg.error().message().empty()) << Where(i, line);
      continue;
    }
    ++parsed;
    if (msg->Method == "session/update") (void)bridge::extractACPText(msg->Params);
    if (std::optional<base::json::Value> reply =
            bridge::agentRequestReply(msg->Method, msg->Params)) {
      ++replies;
      const std::string written = base::json::Marshal(*reply);
      ASSERT_TRUE(base::json::ParseWhole(written)) << Shown(written) << "; " << Where(i, line);
    }
    if (!msg->ID || msg->Method.empty()) continue;
    std::optional<base::json::Value> params;
    if (!msg->Params.empty()) {
      auto doc = base::json::ParseWhole(msg->Params);
      ASSERT_TRUE(doc) << "params kept as text that is no JSON; " << Where(i, line);
      auto value = base::json::ToValue(doc->root());
      if (!value) continue;  // a number too large for a double
      params = std::move(*value);
    }
    const std::string request = bridge::marshalACPRequest(*msg->ID, msg->Method, params);
    auto back = bridge::parseACPMessage(request);
    ASSERT_TRUE(back) << back.error().message() << "; " << Shown(request) << "; " << Where(i, line);
    ASSERT_EQ(back->ID, msg->ID) << Where(i, line);
    ASSERT_EQ(back->Method, msg->Method) << Where(i, line);
    if (params) {
      auto doc = base::json::ParseWhole(back->Params);
      ASSERT_TRUE(doc) << Where(i, line);
      auto value = base::json::ToValue(doc->root());
      ASSERT_TRUE(value) << Where(i, line);
      ASSERT_EQ(base::json::Marshal(*value), base::json::Marshal(*params)) << Where(i, line);
    }
  }
  EXPECT_GT(parsed, rounds / 10);
  EXPECT_GT(replies, rounds / 50);
  RecordProperty("parsed", parsed);
  RecordProperty("replies", replies);
}

}  // namespace
}  // namespace quorvane::fuzz
