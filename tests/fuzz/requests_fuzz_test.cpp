// Mutated request bodies of the three APIs through what the endpoints do
// with a body before any agent runs: the decoder, the tool set and the
// prompt. Besides surviving every input (the sanitizer tree catches memory
// errors and undefined behaviour), a decoder either gives a record or a
// message, a decoded record written back reads back as itself, the prompt
// keeps its closing label, and every call block the prompt writes for an
// earlier call reads back as that call.
#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "anthropic/prompt.h"
#include "anthropic/wire.h"
#include "base/json.h"
#include "chat/conversation.h"
#include "chat/tool_prompt.h"
#include "chat/toolcalls.h"
#include "fuzz/corpus.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/mutator.h"
#include "openai/conversation.h"
#include "openai/tools.h"
#include "openai/wire.h"
#include "responses/convert.h"
#include "responses/wire.h"
#include "sanitize/sanitize.h"

namespace quorvane::fuzz {
namespace {

using chat::ToolChoice;
using chat::ToolSet;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// A record written, read back and written again gives the same JSON. The
// texts may still differ where a raw member held bytes that are not UTF-8:
// the writer escapes each as \ufffd the first time and writes the character
// itself the second; from then on the text is fixed.
template <class Decode>
AssertionResult ReadsBackAsItself(const std::string& once, Decode decode) {
  auto again = decode(once);
  if (!again) {
    return AssertionFailure() << "written record does not decode: " << again.error().message()
                              << "\n  written: " << Shown(once);
  }
  const std::string twice = types::ToJSON(*again);
  if (twice == once) return AssertionSuccess();
  auto a = base::json::ParseWhole(once);
  auto b = base::json::ParseWhole(twice);
  if (!a || !b || base::json::Compact(a->root()) != base::json::Compact(b->root())) {
    return AssertionFailure() << "record changed on the way back\n  first:  " << Shown(once)
                              << "\n  second: " << Shown(twice);
  }
  auto third = decode(twice);
  if (!third || types::ToJSON(*third) != twice) {
    return AssertionFailure() << "record still changing after two rounds: " << Shown(twice);
  }
  return AssertionSuccess();
}

AssertionResult WellFormedToolSet(const ToolSet& set) {
  std::set<std::string> seen;
  for (const chat::ToolDeclaration& t : set.Tools) {
    if (t.Name.empty()) return AssertionFailure() << "a tool without a name";
    if (!seen.insert(t.Name).second) return AssertionFailure() << "tool twice: " << Shown(t.Name);
  }
  if (set.Choice == ToolChoice::Named && !set.Declares(set.ChoiceName)) {
    return AssertionFailure() << "named choice not declared: " << Shown(set.ChoiceName);
  }
  return AssertionSuccess();
}

// The splitter reads a tag of at most 4 KiB (its own bound, kept in its
// source); a longer one is text by design.
constexpr std::size_t kTagBytes = 4096;

// The block the prompt writes for an earlier call of a declared tool reads
// back as that call when the agent repeats it, whatever the id and name
// hold: the quoting of the attributes and the splitter agree. Blocks beyond
// the splitter's bounds stay text by design and are left out.
AssertionResult HistoryBlockReadsBack(std::string_view id, const std::string& name,
                                      std::string_view rawArgs, const ToolSet& declared) {
  if (!declared.Declares(name)) return AssertionSuccess();
  const std::string args = chat::callArguments(rawArgs);
  auto doc = base::json::ParseWhole(args);
  if (!doc || doc->root().kind() != base::json::Kind::Object || Depth(doc->root()) > 32) {
    return AssertionSuccess();
  }
  const std::string block = chat::toolUseBlock(id, name, args);
  const std::size_t tagBytes =
      block.size() - args.size() - std::string_view("\n\n</tool_use>").size();
  if (block.size() + 64 > chat::kMaxCallBlockBytes || tagBytes + 64 > kTagBytes) {
    return AssertionSuccess();
  }
  ToolSet open = declared;
  open.Choice = ToolChoice::Auto;
  open.Parallel = true;
  const chat::SplitReply got = chat::SplitToolCalls(block, open);
  if (got.Calls.size() != 1 || !got.Text.empty() || got.Calls[0].Name != name ||
      got.Calls[0].Arguments != args) {
    return AssertionFailure() << "block does not read back as its call: " << Shown(block)
                              << "\n  calls: " << got.Calls.size() << ", text: " << Shown(got.Text);
  }
  return AssertionSuccess();
}

AssertionResult ClosesWithAssistantLabel(const std::string& prompt) {
  if (prompt.ends_with("\n\nAssistant:")) return AssertionSuccess();
  return AssertionFailure() << "prompt does not end with the open label: " << Shown(prompt);
}

// Decoded, errored and prompts built with tools: a run that reaches none of
// them has lost its corpus.
struct Reach {
  int decoded = 0;
  int failed = 0;
  int withTools = 0;
  void Check(int rounds) const {
    EXPECT_GT(decoded, rounds / 10) << "too few inputs decode";
    EXPECT_GT(failed, rounds / 10) << "too few inputs fail";
    EXPECT_GT(withTools, rounds / 50) << "too few inputs reach the tool prompt";
    ::testing::Test::RecordProperty("decoded", decoded);
    ::testing::Test::RecordProperty("failed", failed);
    ::testing::Test::RecordProperty("with_tools", withTools);
  }
};

TEST(FuzzRequests, ChatCompletions) {
  Mutator m(0x5eed0001, ChatBodies());
  const int rounds = Rounds(3000);
  Reach reach;
  for (int i = 0; i < rounds; ++i) {
    const std::string body = m.Input();
    CurrentInput() = body;
    auto req = types::DecodeChatCompletionRequest(body);
    if (!req) {
      ++reach.failed;
      ASSERT_FALSE(req.error().message().empty()) << Where(i, body);
      continue;
    }
    ++reach.decoded;
    ASSERT_TRUE(ReadsBackAsItself(types::ToJSON(*req), [](std::string_view t) {
      return types::DecodeChatCompletionRequest(t);
    })) << Where(i, body);
    auto set = openai::toolSetFromChat(*req);
    if (!set) {
      ASSERT_FALSE(set.error().message().empty()) << Where(i, body);
      continue;
    }
    ASSERT_TRUE(WellFormedToolSet(*set)) << Where(i, body);
    if (set->Tools.empty()) {
      // The endpoint's plain prompt: each message's text through the sanitiser.
      for (const types::ChatMessage& msg : req->Messages) (void)sanitize::Text(msg.Content);
      continue;
    }
    ++reach.withTools;
    ASSERT_TRUE(ClosesWithAssistantLabel(openai::buildPromptFromChat(*req, *set)))
        << Where(i, body);
    for (const types::ChatMessage& msg : req->Messages) {
      for (const types::ToolCall& call : msg.ToolCalls) {
        ASSERT_TRUE(
            HistoryBlockReadsBack(call.ID, call.Function.Name, call.Function.Arguments, *set))
            << Where(i, body);
      }
    }
  }
  reach.Check(rounds);
}

TEST(FuzzRequests, AnthropicMessages) {
  Mutator m(0x5eed0002, AnthropicBodies());
  const int rounds = Rounds(3000);
  Reach reach;
  for (int i = 0; i < rounds; ++i) {
    const std::string body = m.Input();
    CurrentInput() = body;
    auto req = types::DecodeAnthropicMessagesRequest(body);
    if (!req) {
      ++reach.failed;
      ASSERT_FALSE(req.error().message().empty()) << Where(i, body);
      continue;
    }
    ++reach.decoded;
    ASSERT_TRUE(ReadsBackAsItself(types::ToJSON(*req), [](std::string_view t) {
      return types::DecodeAnthropicMessagesRequest(t);
    })) << Where(i, body);
    // Without tool calls on (the service's option), tools are only described.
    ASSERT_TRUE(ClosesWithAssistantLabel(anthropic::buildPromptFromAnthropicMessages(*req)))
        << Where(i, body);
    auto set = anthropic::toolSetFromAnthropic(*req);
    if (!set) {
      ASSERT_FALSE(set.error().message().empty()) << Where(i, body);
      continue;
    }
    ASSERT_TRUE(WellFormedToolSet(*set)) << Where(i, body);
    if (set->Tools.empty()) continue;
    ++reach.withTools;
    ASSERT_TRUE(ClosesWithAssistantLabel(anthropic::buildPromptFromAnthropicMessages(*req, &*set)))
        << Where(i, body);
    for (const types::AnthropicMessage& msg : req->Messages) {
      for (const types::AnthropicBlock& b : msg.Content) {
        if (b.Type != "tool_use") continue;
        ASSERT_TRUE(HistoryBlockReadsBack(b.ID, b.Name, b.Input, *set)) << Where(i, body);
      }
    }
  }
  reach.Check(rounds);
}

TEST(FuzzRequests, Responses) {
  Mutator m(0x5eed0003, ResponsesBodies());
  const int rounds = Rounds(3000);
  Reach reach;
  for (int i = 0; i < rounds; ++i) {
    const std::string body = m.Input();
    CurrentInput() = body;
    auto req = types::DecodeResponsesRequest(body);
    if (!req) {
      ++reach.failed;
      ASSERT_FALSE(req.error().message().empty()) << Where(i, body);
      continue;
    }
    ++reach.decoded;
    // Every call among the items is a call of the conversation they make,
    // in order and as sent.
    const chat::Conversation conversation = responses::conversationFromResponses(*req, {});
    std::vector<const chat::Part*> calls;
    for (const chat::Message& msg : conversation.Messages) {
      for (const chat::Part& p : msg.Parts) {
        if (p.Kind == chat::PartKind::Call) calls.push_back(&p);
      }
    }
    std::size_t seen = 0;
    for (const types::ResponsesInputItem& item : req->Input) {
      if (item.Type != "function_call") continue;
      ASSERT_LT(seen, calls.size()) << Where(i, body);
      const chat::Part& call = *calls[seen++];
      ASSERT_TRUE(call.ID == item.CallID && call.Name == item.Name &&
                  call.Arguments == item.Arguments)
          << Where(i, body);
    }
    ASSERT_EQ(seen, calls.size()) << Where(i, body);
    auto set = responses::toolSetFromResponses(*req);
    if (!set) {
      ASSERT_FALSE(set.error().message().empty()) << Where(i, body);
      continue;
    }
    ASSERT_TRUE(WellFormedToolSet(*set)) << Where(i, body);
    const std::string prompt = responses::buildPromptFromResponses(*req, *set);
    if (set->Tools.empty()) continue;
    ++reach.withTools;
    ASSERT_TRUE(ClosesWithAssistantLabel(prompt)) << Where(i, body);
    for (const chat::Part* call : calls) {
      ASSERT_TRUE(HistoryBlockReadsBack(call->ID, call->Name, call->Arguments, *set))
          << Where(i, body);
    }
  }
  reach.Check(rounds);
}

}  // namespace
}  // namespace quorvane::fuzz
