// The smaller calls clients make besides chatting, over the real server with
// a scripted bridge: one model by id in either listing shape, token counts,
// the usage chunk, n, JSON output, and configured model aliases.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "anthropic/prompt.h"
#include "anthropic/wire.h"
#include "base/json.h"
#include "chat/reply.h"
#include "openai/chat_completions.h"
#include "server/models.h"
#include "support/agent_lines.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

std::unique_ptr<TestServer> ServerWith(
    std::vector<std::pair<std::string, std::string>> aliases = {}) {
  TestServer::Options o;
  o.cfg.ModelAliases = std::move(aliases);
  auto srv = std::make_unique<TestServer>(std::move(o));
  srv->fake().SetModels(std::vector<std::string>{"auto", "claude-4.5-sonnet", "gpt-5"});
  return srv;
}

// Makes model replies comparable as text by swapping times for a bare T. The result is no longer
// valid JSON after the first replacement, so it suits string comparison, not parsing. A zero
// "created", or a "created_at" that is not whole seconds ending in Z, does not match, stays in the
// text and fails the comparison.
std::string Timeless(std::string s) {
  s = std::regex_replace(s, std::regex("\"created\":[1-9][0-9]*"), "\"created\":T");
  s = std::regex_replace(
      s, std::regex("\"created_at\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\""),
      "\"created_at\":\"T\"");
  // Members every Anthropic entry carries alike.
  return std::regex_replace(
      s,
      std::regex(R"(,"lifecycle":"active","capabilities":null,"deprecated_at":null,)"
                 R"("line":null,"max_input_tokens":null,"max_tokens":null,"retires_at":null)"),
      "");
}

// Runs the cases against one server, so the list fetched for the first request has to serve the
// later ones too. The same path is asked with and without the header; for an unknown id both give
// the same error body.
TEST(ModelShapes, TheAnthropicVersionHeaderPicksTheShape) {
  struct Case {
    const char* name;
    std::string target;
    // Whether the request carries an anthropic-version header; nothing else in the request differs
    // between the two shapes.
    bool anthropic;
    int status;
    // The expected reply after Timeless, without the line feed that ends each body; the comparison
    // adds it.
    std::string body;
  };
  const Case cases[] = {
      {"OpenAI list", "/v1/models", false, 200,
       R"({"object":"list","data":[{"id":"auto","object":"model","created":T,"owned_by":"cursor"},)"
       R"({"id":"claude-4.5-sonnet","object":"model","created":T,"owned_by":"cursor"},)"
       R"({"id":"gpt-5","object":"model","created":T,"owned_by":"cursor"},)"
       R"({"id":"claude-sonnet-4-5","object":"model","created":T,"owned_by":"cursor"},)"
       R"({"id":"fast","object":"model","created":T,"owned_by":"cursor"}]})"},
      {"Anthropic list", "/v1/models", true, 200,
       R"({"data":[{"type":"model","id":"auto","display_name":"auto","created_at":"T"},)"
       R"({"type":"model","id":"claude-4.5-sonnet","display_name":"claude-4.5-sonnet","created_at":"T"},)"
       R"({"type":"model","id":"gpt-5","display_name":"gpt-5","created_at":"T"},)"
       R"({"type":"model","id":"claude-sonnet-4-5","display_name":"Claude 4.5 Sonnet","created_at":"T"},)"
       R"({"type":"model","id":"fast","display_name":"fast","created_at":"T"}],)"
       R"("has_more":false,"first_id":"auto","last_id":"fast"})"},
      {"OpenAI entry of an agent id", "/v1/models/gpt-5", false, 200,
       R"({"id":"gpt-5","object":"model","created":T,"owned_by":"cursor"})"},
      {"Anthropic entry of an alias", "/v1/models/claude-sonnet-4-5", true, 200,
       R"({"type":"model","id":"claude-sonnet-4-5","display_name":"Claude 4.5 Sonnet","created_at":"T"})"},
      {"escaped id", "/v1/models/gpt%2D5", false, 200,
       R"({"id":"gpt-5","object":"model","created":T,"owned_by":"cursor"})"},
      {"unknown id", "/v1/models/gpt-9", false, 404,
       R"({"error":{"message":"model not found: gpt-9","type":"not_found_error"}})"},
      {"unknown id, Anthropic", "/v1/models/gpt-9", true, 404,
       R"({"error":{"message":"model not found: gpt-9","type":"not_found_error"}})"},
  };
  // A configured alias of a listed id is listed; one of an unlisted id is
  // not, nor one that names a listed id in other letters.
  auto srv = ServerWith({{"fast", "gpt-5"}, {"ghost", "gpt-9"}, {"GPT-5", "auto"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList headers;
    if (c.anthropic) headers.push_back({"anthropic-version", "2023-06-01"});
    HttpResponse r = srv->Fetch("GET", c.target, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Timeless(r.body), c.body + "\n");
  }
  // One agent query served them all.
  EXPECT_EQ(srv->fake().modelsCalls(), 1);

  // A known id with the wrong method gives 405 and names GET in Allow, while an extra path segment
  // or an empty id is a plain 404.
  HttpResponse post = srv->Fetch("POST", "/v1/models/gpt-5");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Allow"), "GET");
  EXPECT_EQ(srv->Fetch("GET", "/v1/models/gpt-5/more").status, 404);
  EXPECT_EQ(srv->Fetch("GET", "/v1/models/").status, 404);

  // Every Anthropic entry says what it cannot know as the SDK's types expect.
  HttpResponse one = srv->Fetch("GET", "/v1/models/gpt-5", {{"anthropic-version", "2023-06-01"}});
  // This has to look at the raw body. Timeless removes these members when they are present and
  // changes nothing when they are missing, so the comparisons above would pass either way.
  EXPECT_NE(one.body.find(R"("lifecycle":"active","capabilities":null)"), std::string::npos)
      << one.body;

  // A configured name replaces the built-in alias of the same name.
  auto over = ServerWith({{"claude-sonnet-4-5", "gpt-5"}});
  // The display name tells the two sources apart: a configured alias shows its own id, the
  // built-in one shows "Claude 4.5 Sonnet". Finding the first and not the second proves the
  // built-in entry was replaced, not listed alongside.
  HttpResponse listed = over->Fetch("GET", "/v1/models", {{"anthropic-version", "2023-06-01"}});
  EXPECT_NE(listed.body.find(R"("id":"claude-sonnet-4-5","display_name":"claude-sonnet-4-5")"),
            std::string::npos)
      << listed.body;
  EXPECT_EQ(listed.body.find("Claude 4.5 Sonnet"), std::string::npos) << listed.body;
}

TEST(CountTokens, TheEstimateOfThePromptTheMessagesEndpointBuilds) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"one message, no max_tokens", R"({"messages":[{"role":"user","content":"Hi"}]})"},
      {"system, tools and blocks",
       R"({"model":"claude-sonnet-4-5","system":"Be brief.","tools":[{"name":"get_weather","input_schema":{"type":"object"}}],)"
       R"("messages":[{"role":"user","content":[{"type":"text","text":"Weather?"},{"type":"image"}]}]})"},
  };
  for (bool toolCalls : {false, true}) {
    TestServer::Options o;
    o.cfg.ToolCalls = toolCalls;
    TestServer srv(std::move(o));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (toolCalls ? " (tool calls on)" : ""));
      auto req = types::DecodeAnthropicMessagesRequest(c.body);
      ASSERT_TRUE(req);
      chat::ToolSet tools;
      if (toolCalls) {
        for (const auto& t : req->Tools)
          tools.Tools.push_back({t.Name, t.Description, t.InputSchema});
      }
      const std::string prompt = anthropic::buildPromptFromAnthropicMessages(*req, &tools);
      HttpResponse r = srv.Fetch("POST", "/v1/messages/count_tokens", {}, c.body);
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body,
                "{\"input_tokens\":" + std::to_string(chat::estimateTokens(prompt.size())) + "}\n");
    }
    EXPECT_EQ(srv.fake().executeCalls() + srv.fake().executeCalls(), 0);
    HttpResponse empty = srv.Fetch("POST", "/v1/messages/count_tokens", {}, R"({"messages":[]})");
    EXPECT_EQ(empty.status, 400);
    EXPECT_NE(empty.body.find("messages must not be empty"), std::string::npos);
  }
}

using testing::agent_lines::AssistantLine;

TEST(ChatOptions, UsageChunkOnlyWhenAskedFor) {
  for (bool include : {false, true}) {
    SCOPED_TRACE(include);
    TestServer srv;
    srv.fake().SetExecute({{AssistantLine("Hello")}});
    // Left without its closing brace, so the next line can either add stream_options and close the
    // object or just close it.
    std::string body = R"({"stream":true,"messages":[{"role":"user","content":"Hi"}])";
    body += include ? R"(,"stream_options":{"include_usage":true}})" : "}";
    HttpResponse r = srv.Fetch("POST", "/v1/chat/completions", {}, body);
    ASSERT_EQ(r.status, 200);
    const std::string usage =
        R"("usage":{"prompt_tokens":2,"completion_tokens":1,"total_tokens":3}})";
    // The chunk with the finish reason carries the usage figures whether or not they were asked
    // for, so it is checked in both rounds. The option adds a further chunk with an empty choices
    // list.
    const std::string final =
        R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)" + usage;
    const std::string alone = R"("choices":[],)" + usage;
    EXPECT_NE(r.body.find(final + "\n\n"), std::string::npos) << r.body;
    const std::size_t at = r.body.find(alone);
    if (include) {
      ASSERT_NE(at, std::string::npos) << r.body;
      // The extra chunk must be the last event before [DONE]; the blank line after each ends an
      // event in the stream.
      EXPECT_TRUE(r.body.substr(at).ends_with(alone + "\n\ndata: [DONE]\n\n")) << r.body;
    } else {
      EXPECT_EQ(at, std::string::npos) << r.body;
    }
  }
}

TEST(ChatOptions, MoreThanOneChoiceIsRefused) {
  TestServer srv;
  srv.fake().SetReply(std::string("ok"));
  for (const char* n : {"1", "null"}) {
    HttpResponse r =
        srv.Fetch("POST", "/v1/chat/completions", {},
                  std::string(R"({"n":)") + n + R"(,"messages":[{"role":"user","content":"Hi"}]})");
    EXPECT_EQ(r.status, 200) << n;
  }
  HttpResponse r = srv.Fetch("POST", "/v1/chat/completions", {},
                             R"({"n":2,"messages":[{"role":"user","content":"Hi"}]})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"error":{"message":"n greater than 1 is not supported","type":"invalid_request_error"}})"
      "\n");
}

TEST(ChatOptions, JSONOutputEndsThePromptAndUnwrapsAFencedReply) {
  const std::string plain =
      "Answer with a single JSON value and nothing else: no text around it and no code fence.";
  struct Case {
    const char* name;
    std::string format;  // the response_format member, "" for none
    std::string promptEnd;
  };
  const Case cases[] = {
      {"absent", "", "user: Hi"},
      {"text", R"(,"response_format":{"type":"text"})", "user: Hi"},
      {"an unknown kind", R"(,"response_format":{"type":"xml"})", "user: Hi"},
      {"json_object", R"(,"response_format":{"type":"json_object"})", "user: Hi\n\n" + plain},
      {"json_schema",
       R"(,"response_format":{"type":"json_schema","json_schema":{"name":"w","strict":true,)"
       R"("schema":{"type": "object", "properties": {"city": {"type": "string"}}}}})",
       "user: Hi\n\nAnswer with a single JSON value that matches this JSON schema, and nothing else: no "
       "text around it and no code fence. Schema: {\"type\":\"object\",\"properties\":{\"city\":{\"type\":\"string\"}}}"},
      {"json_schema without a schema",
       R"(,"response_format":{"type":"json_schema","json_schema":{"name":"w"}})",
       "user: Hi\n\n" + plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer srv;
    srv.fake().SetReply(std::string("```json\n{\"city\": \"Paris\"}\n```\n"));
    HttpResponse r = srv.Fetch("POST", "/v1/chat/completions", {},
                               R"({"messages":[{"role":"user","content":"Hi"}])" + c.format + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(srv.fake().ExecuteLog().at(0).prompt, c.promptEnd);
    auto doc = base::json::ParseWhole(r.body);
    ASSERT_TRUE(doc);
    const std::string content =
        doc->root().Find("choices")->items().at(0).Find("message")->Find("content")->str();
    EXPECT_EQ(content, c.promptEnd == "user: Hi" ? "```json\n{\"city\": \"Paris\"}\n```"
                                                 : "{\"city\": \"Paris\"}");
  }

  // Only one fenced JSON value is unwrapped.
  struct Fence {
    std::string reply;
    std::string want;
  };
  const Fence fences[] = {
      {"```\n[1, 2]\n```", "[1, 2]"},
      {"  {\"a\":1}  ", "  {\"a\":1}  "},
      {"Here:\n```json\n{}\n```", "Here:\n```json\n{}\n```"},
      {"```json\n{}\n```\n```json\n{}\n```", "```json\n{}\n```\n```json\n{}\n```"},
      {"```json\nnot json\n```", "```json\nnot json\n```"},
      {"```json {}```", "```json {}```"},
  };
  for (const Fence& f : fences) EXPECT_EQ(chat::unwrapJSONFence(f.reply), f.want) << f.reply;

  // In the sectioned prompt of a request with tools the instruction comes
  // before the open label.
  EXPECT_EQ(chat::withJSONOutputInstruction("User: Hi\n\nAssistant:", plain),
            "User: Hi\n\n" + plain + "\n\nAssistant:");
}

TEST(ConfiguredAliases, EveryEndpointHandsTheAgentTheTarget) {
  struct Case {
    const char* name;
    std::string model;
    std::string agentGets;
  };
  const Case cases[] = {
      {"a configured name", "claude-opus-5-6", "claude-4.6-opus-high"},
      {"matched as built-in names are", "  Claude-Opus-5-6 ", "claude-4.6-opus-high"},
      {"configured before the built-in table", "sonnet-4.5", "gpt-5"},
      {"the built-in table still serves", "claude-sonnet-4-5", "claude-4.5-sonnet"},
      {"unknown names pass as they are", "my-model", "my-model"},
  };
  auto srv = ServerWith({{"claude-opus-5-6", "claude-4.6-opus-high"}, {"sonnet-4.5", "gpt-5"}});
  srv->fake().SetReply(std::string("ok"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = "\"model\":\"" + c.model + "\",";
    const struct {
      const char* path;
      std::string body;
    } calls[] = {
        {"/v1/chat/completions", "{" + model + R"("messages":[{"role":"user","content":"Hi"}]})"},
        {"/v1/messages",
         "{" + model + R"("max_tokens":5,"messages":[{"role":"user","content":"Hi"}]})"},
        {"/v1/responses", "{" + model + R"("input":"Hi"})"},
    };
    for (const auto& call : calls) {
      const std::size_t before = srv->fake().ExecuteLog().size();
      HttpResponse r = srv->Fetch("POST", call.path, {}, call.body);
      ASSERT_EQ(r.status, 200) << call.path << ": " << r.body;
      ASSERT_EQ(srv->fake().ExecuteLog().size(), before + 1);
      EXPECT_EQ(srv->fake().ExecuteLog().back().model, c.agentGets) << call.path;
      // The reply names the model as the client did.
      EXPECT_NE(r.body.find("\"model\":\"" + c.model + "\""), std::string::npos) << r.body;
    }
  }
}

}  // namespace
}  // namespace quorvane::testing
