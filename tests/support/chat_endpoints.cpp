#include "support/chat_endpoints.h"

#include <regex>

#include "base/json.h"

namespace quorvane::testing {

namespace {

using base::json::Kind;
using base::json::Node;

std::string Str(const Node* n) { return n && n->kind() == Kind::String ? n->str() : ""; }

// The text of every data frame of an event stream, parsed.
template <class F>
void EachData(const std::string& body, F f) {
  std::size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    pos += 6;
    const std::size_t end = body.find('\n', pos);
    auto doc = base::json::ParseWhole(body.substr(pos, end - pos));
    if (doc && doc->root().kind() == Kind::Object) f(doc->root());
  }
}

}  // namespace

const std::vector<ChatEndpoint>& ChatEndpoints() {
  static const std::vector<ChatEndpoint> endpoints = {
      {"chat completions", "/v1/chat/completions", ChatApi::Chat},
      {"messages", "/v1/messages", ChatApi::Messages},
      {"responses", "/v1/responses", ChatApi::Responses},
  };
  return endpoints;
}

std::string ChatRequestBody(ChatApi api, bool stream, std::string_view content,
                            std::string_view extra) {
  std::string quoted;
  base::json::AppendString(quoted, content);
  const std::string head = std::string(R"({"model":"auto","stream":)") +
                           (stream ? "true" : "false") + std::string(extra);
  switch (api) {
    case ChatApi::Chat: return head + R"(,"messages":[{"role":"user","content":)" + quoted + "}]}";
    case ChatApi::Messages:
      return head + R"(,"max_tokens":64,"messages":[{"role":"user","content":)" + quoted + "}]}";
    case ChatApi::Responses: return head + R"(,"input":)" + quoted + "}";
  }
  return {};
}

std::string AnswerText(ChatApi api, bool stream, const std::string& body) {
  std::string text;
  if (stream) {
    EachData(body, [&](const Node& e) {
      switch (api) {
        case ChatApi::Chat:
          // The error frame's content repeats its error: no answer text.
          if (e.Find("error")) break;
          if (const Node* choices = e.Find("choices"); choices && !choices->items().empty()) {
            const Node* delta = choices->items()[0].Find("delta");
            if (delta) text += Str(delta->Find("content"));
          }
          break;
        case ChatApi::Messages:
          if (const Node* delta = e.Find("delta");
              delta && Str(delta->Find("type")) == "text_delta") {
            text += Str(delta->Find("text"));
          }
          break;
        case ChatApi::Responses:
          if (Str(e.Find("type")) == "response.output_text.delta") text += Str(e.Find("delta"));
          break;
      }
    });
    return text;
  }
  auto doc = base::json::ParseWhole(body);
  if (!doc) return "<not JSON>";
  const Node& root = doc->root();
  switch (api) {
    case ChatApi::Chat:
      if (const Node* choices = root.Find("choices"); choices && !choices->items().empty()) {
        const Node* message = choices->items()[0].Find("message");
        if (message) text = Str(message->Find("content"));
      }
      break;
    case ChatApi::Messages:
      if (const Node* content = root.Find("content")) {
        for (const Node& block : content->items()) {
          if (Str(block.Find("type")) == "text") text += Str(block.Find("text"));
        }
      }
      break;
    case ChatApi::Responses:
      if (const Node* output = root.Find("output")) {
        for (const Node& item : output->items()) {
          const Node* content = item.Find("content");
          if (!content) continue;
          for (const Node& part : content->items()) {
            if (Str(part.Find("type")) == "output_text") text += Str(part.Find("text"));
          }
        }
      }
      break;
  }
  return text;
}

std::vector<std::string> EventFrames(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      out.push_back("<incomplete: " + body.substr(pos) + ">");
      break;
    }
    out.push_back(body.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::string NormalizeIds(std::string body) {
  body = std::regex_replace(body, std::regex(R"("chatcmpl-[0-9]+")"), "\"chatcmpl-ID\"");
  body = std::regex_replace(body, std::regex(R"("msg_[0-9]+")"), "\"msg_ID\"");
  for (const char* prefix : {"resp_", "msg_", "fc_", "call_", "toolu_", "rs_", "sig_"}) {
    body = std::regex_replace(body, std::regex(std::string("\"") + prefix + "[A-Za-z0-9]{24}\""),
                              std::string("\"") + prefix + "ID\"");
  }
  return std::regex_replace(body, std::regex(R"re("(created|created_at)":[1-9][0-9]*)re"),
                            "\"$1\":T");
}

}  // namespace quorvane::testing
