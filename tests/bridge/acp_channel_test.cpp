// The envelope, line writing and the pure handling of the agent's messages.
#include "bridge/acp_channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <limits>
#include <string>

#include "base/fd.h"
#include "fuzz/corpus.h"
#include "fuzz/mutator.h"

namespace quorvane::bridge {
namespace {

namespace json = base::json;

// Whole strings are compared, so member order is pinned along with content: the envelope keeps
// jsonrpc, id, method, params in that order, while the keys inside params come out sorted.
TEST(ACPRequestLineTest, EnvelopeOrderAndParams) {
  json::Value sorted = json::Value::MakeObject();
  sorted["zeta"] = 1;
  sorted["alpha"]["b"] = "<tag>&";
  sorted["alpha"]["a"] = json::Value::MakeArray();
  // JSON has no form for NaN, so this object cannot be serialised. Its row expects the request to
  // go out without params instead of failing.
  json::Value nan = json::Value::MakeObject();
  nan["x"] = std::numeric_limits<double>::quiet_NaN();

  struct Case {
    const char* name;
    std::int64_t id;
    std::string method;
    std::optional<json::Value> params;
    std::string want;
  };
  const Case cases[] = {
      {"keys sorted at every level, html characters escaped", 1, "session/new", sorted,
       R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"alpha":{"a":[],"b":"\u003ctag\u003e\u0026"},"zeta":1}})"},
      {"no params", 42, "initialize", std::nullopt,
       R"({"jsonrpc":"2.0","id":42,"method":"initialize"})"},
      {"params that cannot be serialised are left out", 3, "x", nan,
       R"({"jsonrpc":"2.0","id":3,"method":"x"})"},
      {"empty method left out", 4, "", std::nullopt, R"({"jsonrpc":"2.0","id":4})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(marshalACPRequest(c.id, c.method, c.params), c.want) << c.name;
  }
}

// Reads what was written to the write end of a pipe.
std::string drain(base::Fd& read_end) {
  std::string got;
  char buf[4096];
  ssize_t n;
  // Ends at end of file (0) or on a read error (-1). End of file comes only once the write end is
  // closed, so a caller that still holds it open would block here for good.
  while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// The senders return an error that is false on success, so EXPECT_FALSE means the line was
// written. SIGPIPE is ignored because a write to a pipe without a reader would otherwise kill the
// test process instead of returning an error.
TEST(ACPWriteTest, OneLineEachAndWriteErrorsReported) {
  ::signal(SIGPIPE, SIG_IGN);
  auto p = base::MakePipe();
  ASSERT_TRUE(p);
  json::Value result = json::Value::MakeObject();
  result["outcome"]["outcome"] = "selected";
  result["outcome"]["optionId"] = "reject-once";
  // Replies are ordered differently from requests: the expected text has id, jsonrpc, result,
  // which is the sorted order, where a request starts with jsonrpc.
  EXPECT_FALSE(respondACP(p->write.get(), 7, result));
  json::Value params = json::Value::MakeObject();
  params["methodId"] = "cursor_login";
  EXPECT_FALSE(sendACP(p->write.get(), 2, "authenticate", params));
  json::Value cancel = json::Value::MakeObject();
  cancel["sessionId"] = "s-1";
  EXPECT_FALSE(notifyACP(p->write.get(), "session/cancel", cancel));
  // Must come before drain, which reads until end of file. The three short lines fit in the pipe's
  // buffer, so no reader is needed while they are written.
  p->write.Close();
  EXPECT_EQ(
      drain(p->read),
      R"({"id":7,"jsonrpc":"2.0","result":{"outcome":{"optionId":"reject-once","outcome":"selected"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"authenticate","params":{"methodId":"cursor_login"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})"
      "\n");

  // Nobody reads any more: the write fails and says why.
  p->read.Close();
  // A second pipe is needed because the first one's write end is already closed, and writing to it
  // would fail for another reason than the one tested.
  auto q = base::MakePipe();
  ASSERT_TRUE(q);
  q->read.Close();
  base::Error e = sendACP(q->write.get(), 1, "initialize", std::nullopt);
  ASSERT_TRUE(e);
  // The first letter is left out so that the match holds for both "Broken pipe" and "broken pipe".
  EXPECT_NE(e.message().find("roken pipe"), std::string::npos) << e.message();
}

// Params and Result are checked as raw text, not as parsed values: the space in "[1, 2]" survives,
// a string result keeps its quotes, and a null result is the text "null", which differs from the
// empty string of an absent one.
TEST(ACPParseTest, EnvelopeMembers) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::optional<std::int64_t> id;
    std::string method, params, result;
    std::optional<std::string> error;
  };
  // A known member of the wrong type fails the whole line, with no conversion: the id "7" is not
  // read as 7 and 1.5 is not cut to 1. A null id or error counts as absent, and a second value
  // after the object is a failure too.
  const Case cases[] = {
      {"request",
       R"({"jsonrpc":"2.0","id":5,"method":"cursor/ask_question","params":{"a":[1, 2]}})", true, 5,
       "cursor/ask_question", R"({"a":[1, 2]})", "", std::nullopt},
      {"null result is present and kept as text", R"({"jsonrpc":"2.0","id":1,"result":null})", true,
       1, "", "", "null", std::nullopt},
      {"error reply", R"({"id":2,"error":{"code":-32000,"message":"Session not found"}})", true, 2,
       "", "", "", "Session not found"},
      {"result and error both", R"({"id":3,"result":{"x":1},"error":{"code":1,"message":"m"}})",
       true, 3, "", "", R"({"x":1})", "m"},
      {"null id and null error are absent", R"({"id":null,"error":null,"method":"n"})", true,
       std::nullopt, "n", "", "", std::nullopt},
      {"string result kept raw", R"({"id":4,"result":"ok"})", true, 4, "", "", R"("ok")",
       std::nullopt},
      {"unknown members ignored", R"({"id":6,"result":{},"extra":[1]})", true, 6, "", "", "{}",
       std::nullopt},
      {"string id", R"({"jsonrpc":"2.0","id":"7","result":{}})", false, std::nullopt, "", "", "",
       std::nullopt},
      {"fractional id", R"({"id":1.5,"result":{}})", false, std::nullopt, "", "", "", std::nullopt},
      {"method of the wrong type", R"({"id":1,"method":3})", false, std::nullopt, "", "", "",
       std::nullopt},
      {"error of the wrong type", R"({"id":1,"error":"boom"})", false, std::nullopt, "", "", "",
       std::nullopt},
      {"not an object", R"([1,2])", false, std::nullopt, "", "", "", std::nullopt},
      {"not json", "hello there", false, std::nullopt, "", "", "", std::nullopt},
      {"two values", R"({"id":1,"result":{}} {})", false, std::nullopt, "", "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto m = parseACPMessage(c.line);
    // ASSERT, not EXPECT, because the checks below dereference m; a mismatch ends the test before
    // they run.
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(m->ID, c.id) << c.name;
    EXPECT_EQ(m->Method, c.method) << c.name;
    EXPECT_EQ(m->Params, c.params) << c.name;
    EXPECT_EQ(m->Result, c.result) << c.name;
    // Presence has to agree before the message is compared, since the next check reads through
    // m->Error.
    ASSERT_EQ(m->Error.has_value(), c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(m->Error->Message, *c.error) << c.name;
    }
  }
}

// Every shape that yields no text gives an empty string, not an error. A sessionUpdate that is
// missing, empty or not a string still counts as message text; only a non-empty string without the
// agent_message prefix rules the text out.
TEST(ACPTextTest, OnlyAgentMessageTextCounts) {
  struct Case {
    const char* name;
    std::string params;
    std::string want;
  };
  // A bare string counts as text when it is the content itself ("plain"), but not as a list entry.
  // In the list row the first entry gives "a" through its nested content, the second gives "b"
  // through its own text, and "c" and {"x":1} give nothing, hence "ab".
  const Case cases[] = {
      {"chunk with text object",
       R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}})",
       "Hello"},
      {"any kind beginning with agent_message",
       R"({"update":{"sessionUpdate":"agent_message","content":"plain"}})", "plain"},
      {"white space kept",
       R"({"update":{"sessionUpdate":"agent_message_chunk","content":{"text":" \n\n "}}})",
       " \n\n "},
      {"thought", R"({"update":{"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}}})",
       ""},
      {"tool call", R"({"update":{"sessionUpdate":"tool_call","content":[{"text":"ls"}]}})", ""},
      {"no sessionUpdate reads as message text", R"({"update":{"content":{"text":"bare"}}})",
       "bare"},
      {"empty sessionUpdate reads as message text",
       R"({"update":{"sessionUpdate":"","content":"e"}})", "e"},
      {"sessionUpdate of another type reads as message text",
       R"({"update":{"sessionUpdate":5,"content":"n"}})", "n"},
      {"list: nested content, own text, bare string, neither",
       R"({"update":{"content":[{"content":{"text":"a"}},{"text":"b"},"c",{"x":1}]}})", "ab"},
      {"list entry whose content is not an object falls back to its text",
       R"({"update":{"content":[{"content":"no","text":"t"}]}})", "t"},
      {"text of the wrong type", R"({"update":{"content":{"text":3}}})", ""},
      {"content a number", R"({"update":{"content":3}})", ""},
      {"no content", R"({"update":{"sessionUpdate":"agent_message_chunk"}})", ""},
      {"update not an object", R"({"update":"x"})", ""},
      {"params not an object", R"([1])", ""},
      {"params not json", "{", ""},
      {"member names are exact", R"({"Update":{"content":"x"}})", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractACPText(c.params), c.want) << c.name;
    // Read with its line, the same params give the same text; another method gives none.
    const std::string line =
        R"({"jsonrpc":"2.0","method":"session/update","params":)" + c.params + "}";
    // The line is made by plain concatenation, so the params "{" leave the outer object unclosed
    // and the parse fails.
    if (auto m = parseACPMessage(line)) {
      EXPECT_EQ(m->UpdateText, c.want) << c.name;
      EXPECT_EQ(m->UpdateText, extractACPText(m->Params)) << c.name;
    } else {
      // A line that cannot be parsed has no text to compare, so such a row must be one that
      // expects none.
      EXPECT_EQ(c.want, "") << c.name;
    }
    std::string other = line;
    // 14 is the length of "session/update". The first match is the method, because it stands
    // before params in the line.
    other.replace(other.find("session/update"), 14, "session/other");
    if (auto m = parseACPMessage(other)) {
      EXPECT_EQ(m->UpdateText, "") << c.name;
    }
  }
}

// The text read with a mutated update line is the text its raw params give.
TEST(ACPTextTest, TextReadWithTheLineEqualsTheTextOfItsParams) {
  fuzz::Mutator m(0xac9, fuzz::ACPLines());
  const int rounds = fuzz::Rounds(3000);
  int updates = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string line = m.Input();
    fuzz::CurrentInput() = line;
    auto msg = parseACPMessage(line);
    // Mutation can break the JSON. Such lines have no message to compare and are skipped, which is
    // why the updates are counted.
    if (!msg) continue;
    if (msg->Method != "session/update") {
      ASSERT_EQ(msg->UpdateText, "") << fuzz::Shown(line);
      continue;
    }
    ++updates;
    ASSERT_EQ(msg->UpdateText, extractACPText(msg->Params)) << fuzz::Shown(line);
  }
  // Keeps the test from passing on skipped lines alone: with 3000 rounds, more than 150 lines must
  // have parsed as updates.
  EXPECT_GT(updates, rounds / 20);
}

// Thoughts and the starts of the agent's own tools are read with their line;
// a tool's later updates, its output among them, give nothing.
TEST(ACPTextTest, ThoughtsAndToolStartsAreReadApartFromText) {
  struct Case {
    const char* name;
    std::string update;
    std::string thought;
    std::string activity;
  };
  const Case cases[] = {
      {"thought", R"({"sessionUpdate":"agent_thought_chunk","content":{"text":"hmm"}})", "hmm", ""},
      {"thought as a list",
       R"({"sessionUpdate":"agent_thought_chunk","content":[{"text":"a"},{"text":"b"}]})", "ab",
       ""},
      {"tool with a title",
       R"({"sessionUpdate":"tool_call","title":"Read\nREADME.md","kind":"read","rawInput":{"path":"x"}})",
       "", "Read README.md"},
      {"tool without a title: kind and input",
       R"({"sessionUpdate":"tool_call","kind":"execute","rawInput":{"command":"make test"}})", "",
       "execute make test"},
      {"tool without input: its first location",
       R"({"sessionUpdate":"tool_call","kind":"edit","locations":[{"path":"a.cpp","line":3}]})", "",
       "edit a.cpp"},
      {"tool with nothing to name it", R"({"sessionUpdate":"tool_call"})", "", "tool"},
      {"a tool's output is not read",
       R"({"sessionUpdate":"tool_call_update","status":"completed","content":[{"content":{"text":"secret"}}]})",
       "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line =
        R"({"jsonrpc":"2.0","method":"session/update","params":{"update":)" + c.update + "}}";
    auto m = parseACPMessage(line);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->UpdateText, "");
    EXPECT_EQ(m->UpdateThought, c.thought);
    EXPECT_EQ(m->UpdateActivity, c.activity);
  }
}

// Empty when the two readings of a line are the same message; else what differs.
std::string MessageDifference(const base::Result<acpMessage>& a,
                              const base::Result<acpMessage>& b) {
  if (a.has_value() != b.has_value()) return "only one reading fails";
  if (!a) return {};
  if (a->JSONRPC != b->JSONRPC) return "jsonrpc";
  if (a->ID != b->ID) return "id";
  if (a->Method != b->Method) return "method";
  if (a->Params != b->Params) return "params: " + a->Params + " / " + b->Params;
  if (a->Result != b->Result) return "result";
  if (a->Error.has_value() != b->Error.has_value()) return "error";
  if (a->Error && (a->Error->Code != b->Error->Code || a->Error->Message != b->Error->Message)) {
    return "error";
  }
  if (a->UpdateText != b->UpdateText) return "text: " + a->UpdateText + " / " + b->UpdateText;
  if (a->UpdateIsThought != b->UpdateIsThought || a->UpdateThought != b->UpdateThought) {
    return "thought: " + a->UpdateThought + " / " + b->UpdateThought;
  }
  if (a->UpdateActivity != b->UpdateActivity) {
    return "activity: " + a->UpdateActivity + " / " + b->UpdateActivity;
  }
  return {};
}

// The reader of an agent's lines reads each line as parseACPMessage does,
// whatever line came before: an update, then the same line changed, or
// with any bytes in the place of its text.
TEST(ACPLineReaderTest, ReadsEveryLineAsTheLineParserDoes) {
  const std::vector<std::string> updates = {
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"content":"Hello"}}})",
      R"({"method":"session/update","id":4,"params":{"update":{"content":{"text":"Hello","text":"Hello"}}},"result":[1]})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"content":{"text":"Hello"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Hello"}}}})",
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call","title":"Hello","kind":"read"}}})",
  };
  std::vector<std::string> corpus = fuzz::ACPLines();
  corpus.insert(corpus.end(), updates.begin(), updates.end());
  fuzz::Mutator m(0xac1, corpus);
  acpLineReader reader;
  const int rounds = fuzz::Rounds(3000);
  int texts = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::string& base = updates[m.Below(updates.size())];
    std::vector<std::string> lines = {base, base, m.Input()};
    m.MutateOnce(lines[1]);
    const std::size_t at = base.find("\"Hel");
    const std::size_t end = base.find('"', at + 1);
    lines.push_back(base.substr(0, at + 1) + m.Pick().substr(0, m.Below(24)) + base.substr(end));
    for (const std::string& line : lines) {
      fuzz::CurrentInput() = line;
      const base::Result<acpMessage> expected = parseACPMessage(line);
      const std::string why = MessageDifference(reader.Parse(line), expected);
      ASSERT_TRUE(why.empty()) << why << "\nline: " << fuzz::Shown(line);
      if (expected && (!expected->UpdateText.empty() || !expected->UpdateThought.empty() ||
                       !expected->UpdateActivity.empty())) {
        ++texts;
      }
    }
  }
  EXPECT_GT(texts, rounds);
}

// The rows separate an empty reply from no reply: an unknown method under cursor/ is answered with
// {}, while fs/ and terminal/ requests give nullopt.
TEST(ACPAgentRequestTest, FixedReplies) {
  struct Case {
    const char* name;
    std::string method;
    std::string params;
    std::optional<std::string> want;  // marshalled result; nullopt: no reply
  };
  // The permission reply does not depend on the options offered: reject-once is chosen even where
  // allow-always is the only one listed. For a question only the first option is looked at, so a
  // first id of 1 gives an empty selectedId and not the "b" of the second option.
  const Case cases[] = {
      {"permission is always rejected once", "session/request_permission",
       R"({"options":[{"optionId":"allow-always","kind":"allow_always"}]})",
       R"({"outcome":{"optionId":"reject-once","outcome":"selected"}})"},
      {"permission without params", "session/request_permission", "",
       R"({"outcome":{"optionId":"reject-once","outcome":"selected"}})"},
      {"plan approved", "cursor/create_plan", R"({"plan":"do it"})", R"({"approved":true})"},
      {"question takes the first option", "cursor/ask_question",
       R"({"options":[{"id":"first","label":"A"},{"id":"second"}]})", R"({"selectedId":"first"})"},
      {"question without options", "cursor/ask_question", R"({})", R"({"selectedId":""})"},
      {"question with an empty list", "cursor/ask_question", R"({"options":[]})",
       R"({"selectedId":""})"},
      {"question whose first id is a number", "cursor/ask_question",
       R"({"options":[{"id":1},{"id":"b"}]})", R"({"selectedId":""})"},
      {"question whose first option is not an object", "cursor/ask_question",
       R"({"options":["a",{"id":"b"}]})", R"({"selectedId":""})"},
      {"question with params that are not an object", "cursor/ask_question", "[1]",
       R"({"selectedId":""})"},
      {"other cursor method", "cursor/update_todos", R"({"todos":[]})", "{}"},
      {"file system request", "fs/read_text_file", R"({"path":"/etc/passwd"})", std::nullopt},
      {"terminal request", "terminal/create", "{}", std::nullopt},
      {"prefix must match exactly", "Cursor/create_plan", "{}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = agentRequestReply(c.method, c.params);
    // Checked with ASSERT so that c.want is known to hold a value whenever got does, before both
    // are dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(json::Marshal(*got), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvane::bridge
