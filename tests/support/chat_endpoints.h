// The three chat endpoints as a test drives them: a request body for one
// user message, and the answer text read back out of a whole reply or a
// stream, each in its API's own shape.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

enum class ChatApi { Chat, Messages, Responses };

struct ChatEndpoint {
  const char* name;
  const char* path;
  ChatApi api;
};

const std::vector<ChatEndpoint>& ChatEndpoints();

// A request with one user message; `extra` is spliced in as further members
// (",\"tools\":[...]", say).
std::string ChatRequestBody(ChatApi api, bool stream, std::string_view content,
                            std::string_view extra = "");

// The answer text of a reply: the content of a whole reply's message or
// text blocks or output text, or the joined text deltas of a stream.
std::string AnswerText(ChatApi api, bool stream, const std::string& body);

// The frames of an event stream, each without the blank line that ends it;
// a last frame without one comes as "<incomplete: ...>".
std::vector<std::string> EventFrames(const std::string& body);

// The body with every generated id and time in fixed names, so that two
// replies can be compared byte for byte.
std::string NormalizeIds(std::string body);

}  // namespace quorvane::testing
