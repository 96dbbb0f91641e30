#include "support/agent_lines.h"

#include "base/json.h"

namespace quorvane::testing::agent_lines {

namespace {

constexpr std::string_view kSession = R"("session_id":"c6b62c6f-7ead-4fd6-9922-e952131177ff")";

std::string Quoted(std::string_view text) {
  std::string out;
  base::json::AppendString(out, text);
  return out;
}

// The real agent writes characters as they are; the project's writer escapes
// <, > and &, which reads the same.
std::string AssistantLine(std::string_view literal, std::string_view tail) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":)" +
         std::string(literal) + "}]}," + std::string(kSession) + std::string(tail) + "}";
}

std::string ToolLine(std::string_view subtype, int n, std::string_view payload) {
  const std::string id = std::to_string(n);
  return R"({"type":"tool_call","subtype":")" + std::string(subtype) + R"(","call_id":"toolu_)" +
         id + R"(\nread","tool_call":{"readToolCall":{"args":{"path":"README.md"})" +
         std::string(payload) + R"(}},"model_call_id":"mc-)" + id + R"(",)" +
         std::string(kSession) + R"(,"timestamp_ms":1767366000)" + id + "}";
}

}  // namespace

std::string Init() {
  return R"({"type":"system","subtype":"init","apiKeySource":"login","cwd":"/tmp/w",)" +
         std::string(kSession) + R"(,"model":"Auto","permissionMode":"default"})";
}

std::string User(std::string_view prompt) {
  return R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":)" +
         Quoted(prompt) + "}]}," + std::string(kSession) + "}";
}

std::string Delta(std::string_view text) { return DeltaLiteral(Quoted(text)); }

std::string DeltaLiteral(std::string_view literal) {
  return AssistantLine(literal, R"(,"timestamp_ms":1767366000123)");
}

std::string PreToolFlush(std::string_view text, int n) {
  return AssistantLine(Quoted(text), R"(,"model_call_id":"mc-)" + std::to_string(n) +
                                         R"(","timestamp_ms":1767366000456)");
}

std::string FinalFlush(std::string_view text) { return AssistantLine(Quoted(text), ""); }

std::string AssistantLine(std::string_view text) {
  return R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":)" +
         Quoted(text) + "}]}}";
}

std::string ToolStarted(int n) { return ToolLine("started", n, ""); }

std::string ToolCompleted(int n) {
  return ToolLine("completed", n, R"(,"result":{"success":{"content":"# quorvane\n"}})");
}

std::string Thinking(std::string_view text) {
  return R"({"type":"thinking","subtype":"delta","text":)" + Quoted(text) + "," +
         std::string(kSession) + R"(,"timestamp_ms":1767366000001})";
}

std::string ThinkingDone() {
  return R"({"type":"thinking","subtype":"completed",)" + std::string(kSession) +
         R"(,"timestamp_ms":1767366000002})";
}

std::string Reconnecting() {
  return R"({"type":"connection","subtype":"reconnecting",)" + std::string(kSession) + "}";
}

std::string Retrying() {
  return R"({"type":"retry","subtype":"starting","attempt":1,)" + std::string(kSession) + "}";
}

std::string Result(std::string_view text) {
  return R"({"type":"result","subtype":"success","is_error":false,"duration_ms":1234,"result":)" +
         Quoted(text) + "," + std::string(kSession) +
         R"(,"request_id":"req-1","usage":{"inputTokens":120,"outputTokens":30,"cacheReadTokens":0,"cacheWriteTokens":0}})";
}

const Row& TwoToolCalls() {
  static const Row row = [] {
    const std::string a = "I'll read README.md first.";
    const std::string b = "It says the project is **quorvane**.";
    const std::string c = "Done: nothing else to change.";
    return Row{
        "two agent tool calls",
        {Init(), User("what is this project?"), Delta("I'll read "), Delta("README.md first."),
         PreToolFlush(a, 1), ToolStarted(1), ToolCompleted(1), Delta("It says the project "),
         Delta("is **quorvane**."), PreToolFlush(b, 2), ToolStarted(2), ToolCompleted(2), Delta(c),
         FinalFlush(a + b + c), Result(a + b + c)},
        a + "\n\n" + b + "\n\n" + c};
  }();
  return row;
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      TwoToolCalls(),
      {"CJK deltas whose second begins with the first",
       {Init(), Delta("谢"), Delta("谢！很高兴"), Delta("帮到你。😀"),
        FinalFlush("谢谢！很高兴帮到你。😀"), Result("谢谢！很高兴帮到你。😀")},
       "谢谢！很高兴帮到你。😀"},
      {"final flush of the last segment only",
       {Delta("Looking."), PreToolFlush("Looking.", 1), ToolStarted(1), ToolCompleted(1),
        Delta("Found "), Delta("it."), FinalFlush("Found it."), Result("Looking.Found it.")},
       "Looking.\n\nFound it."},
      {"a lost delta recovered from the flush before a tool call",
       {Delta("Let me "), PreToolFlush("Let me check.", 1), ToolStarted(1), ToolCompleted(1),
        Delta("OK."), FinalFlush("Let me check.OK."), Result("Let me check.OK.")},
       "Let me check.\n\nOK."},
      {"a lost last delta recovered from the final flush",
       {Delta("All "), FinalFlush("All good."), Result("All good.")},
       "All good."},
      {"a lost first delta after a tool call, recovered from the final flush",
       {Delta("Reading."), ToolStarted(1), ToolCompleted(1), FinalFlush("Reading.Done."),
        Result("Reading.Done.")},
       "Reading.\n\nDone."},
      {"reconnect lines mid-reply",
       {Delta("Part one, "), Reconnecting(), Retrying(), Delta("part two."),
        Result("Part one, part two.")},
       "Part one, part two."},
      {"thinking before text",
       {Init(), Thinking("Let me think"), Thinking(" about it."), ThinkingDone(), Delta("Answer."),
        Result("Answer.")},
       "Answer."},
      {"segments apart by white space already",
       {Delta("First line.\n"), ToolStarted(1), ToolCompleted(1), Delta("Second."), ToolStarted(2),
        ToolCompleted(2), Delta(" Third.")},
       "First line.\nSecond. Third."},
      {"a tool call before any text",
       {Init(), ToolStarted(1), ToolCompleted(1), Delta("Hi.")},
       "Hi."},
      {"two tool calls in a row make one gap",
       {Delta("A."), ToolStarted(1), ToolCompleted(1), ToolStarted(2), ToolCompleted(2),
        Delta("B.")},
       "A.\n\nB."},
      {"a surrogate pair split across two deltas",
       {DeltaLiteral(R"("smile \ud83d")"), DeltaLiteral(R"("\ude00 ok")"), Result("smile 😀 ok")},
       "smile 😀 ok"},
      {"a high half whose low half never comes",
       {DeltaLiteral(R"("a\ud83d")"), Delta("b")},
       "a\xEF\xBF\xBD"
       "b"},
      {"a high half at the very end", {DeltaLiteral(R"("a\ud83d")")}, "a\xEF\xBF\xBD"},
      {"a lone low half",
       {Delta("a"), DeltaLiteral(R"("\ude00b")")},
       "a\xEF\xBF\xBD"
       "b"},
      {"an agent that stamps nothing keeps the prefix rule",
       {AssistantLine("Hel"), AssistantLine("Hello"), AssistantLine(" world"),
        AssistantLine("Hello world")},
       "Hello world"},
      {"a call block between two agent tool calls",
       {Delta("Checking."), PreToolFlush("Checking.", 1), ToolStarted(1), ToolCompleted(1),
        Delta("<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>"),
        PreToolFlush("<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>", 2),
        ToolStarted(2), ToolCompleted(2),
        FinalFlush("Checking.<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>")},
       "Checking.\n\n<tool_use name=\"get_weather\">\n{\"city\": \"Paris\"}\n</tool_use>"},
  };
  return rows;
}

}  // namespace quorvane::testing::agent_lines
