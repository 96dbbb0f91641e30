// Stream-json lines in the shapes the real agent CLI writes with
// --stream-partial-output, and a table of such streams with the answer text
// a client must get from each: the parser's tests and the endpoints' tests
// share it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing::agent_lines {

std::string Init();
std::string User(std::string_view prompt);
// New text: an assistant line with "timestamp_ms" and no "model_call_id".
std::string Delta(std::string_view text);
// The same with the text member written as this JSON literal, as it stands.
std::string DeltaLiteral(std::string_view literal);
// The repeat of the segment before the agent's own tool call number n.
std::string PreToolFlush(std::string_view text, int n);
// The repeat at the end of the turn: neither member.
std::string FinalFlush(std::string_view text);
// An assistant line of an agent that stamps nothing, as the stand-in agent
// writes them.
std::string AssistantLine(std::string_view text);
// The shortest successful result line.
inline const std::string kResultLine =
    R"({"type":"result","subtype":"success","is_error":false,"result":"x"})";
// The agent's own tool call number n, started and completed.
std::string ToolStarted(int n);
std::string ToolCompleted(int n);
std::string Thinking(std::string_view text);
std::string ThinkingDone();
std::string Reconnecting();
std::string Retrying();
std::string Result(std::string_view text);

struct Row {
  std::string name;
  std::vector<std::string> lines;
  // The answer text a client gets (whole or streamed, before any tool-call
  // splitting).
  std::string want;
};

// Every shape of the real agent's stream worth telling apart.
const std::vector<Row>& Rows();

// The row of one reply with two of the agent's own tool calls.
const Row& TwoToolCalls();

}  // namespace quorvane::testing::agent_lines
