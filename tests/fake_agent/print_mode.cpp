#include "print_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "costs.h"
#include "real_shape.h"
#include "record.h"
#include "tool_text.h"

namespace fake_agent {

namespace json = quorvane::base::json;

namespace {

[[noreturn]] void HangForever() {
  // Until a signal ends the process; the service kills it.
  for (;;) ::pause();
}

// A helper that keeps stdout open for `seconds` after this process has gone.
// It leaves the agent's process group (as a detached helper would, so that a
// kill of the group does not reach it) and appends a record line of its own,
// argv ["hold_stdout"], so that a test can find and end it; the agent goes
// on only once it has.
void HoldStdout(const FakeInvocation& inv, int seconds) {
  int detached[2];
  if (::pipe(detached) != 0) return;
  if (::fork() == 0) {
    ::setsid();
    FakeInvocation helper = inv;
    helper.args = {"hold_stdout"};
    AppendRecord(helper);
    ::close(detached[0]);
    ::close(detached[1]);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    std::_Exit(0);
  }
  ::close(detached[1]);
  char c;
  while (::read(detached[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(detached[0]);
}

// NAME/inner/file in the working directory, then NAME/inner and NAME made
// read-only, as a tool the agent ran might leave them.
void MakeReadOnlyDir(const std::string& name) {
  const std::string inner = name + "/inner";
  ::mkdir(name.c_str(), 0755);
  ::mkdir(inner.c_str(), 0755);
  const int fd = ::open((inner + "/file").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
  if (fd >= 0) ::close(fd);
  ::chmod(inner.c_str(), 0555);
  ::chmod(name.c_str(), 0555);
}

// Closes stdout and runs on until killed (a minute at most, so that an agent
// whose caller failed to kill it does not linger).
[[noreturn]] void CloseStdoutAndRunOn() {
  ::close(1);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(0);
}

// Turns the two characters \n of an environment value into line feeds.
std::string UnescapeNewlines(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

int ExitFromEnv(const char* name, int fallback) {
  std::string v = EnvOr(name);
  if (v.empty()) return fallback;
  return std::atoi(v.c_str());
}

// A stand-in listing in the shape the real tool prints: a progress line, a
// heading, one model per line with colour escapes, and a tip.
constexpr const char* kDefaultModels =
    "\x1b[2K\x1b[GLoading models...\n"
    "\x1b[1mAvailable models\x1b[0m\n"
    "\n"
    "\x1b[36mauto\x1b[0m - Auto\n"
    "\x1b[36mgpt-5\x1b[0m - GPT 5\n"
    "\x1b[36mgpt-5.4-medium\x1b[0m - GPT 5.4\n"
    "\x1b[36mclaude-4.5-sonnet\x1b[0m - Claude 4.5 Sonnet\n"
    "\x1b[36mclaude-4.6-sonnet-medium\x1b[0m - Claude 4.6 Sonnet \x1b[2m(current)\x1b[0m\n"
    "\x1b[36mclaude-4.6-opus-high\x1b[0m - Claude 4.6 Opus\n"
    "\x1b[36mgemini-3.1-pro\x1b[0m - Gemini 3.1 Pro\n"
    "\n"
    "\x1b[2mTip: use --model <id> to pick one\x1b[0m\n";

// Writes lines to standard output, one write per line (so that a reader
// sees each line as soon as it is written), with the scripted delay, padding
// and line end, and in the real shape with raw characters.
class LineOut {
 public:
  explicit LineOut(const Script& s) : s_(s) {}
  void JSON(const std::string& json) {
    const std::string line = s_.shape == Script::Shape::Real ? RawCharacters(json) : json;
    Raw(s_.pad ? "   " + line + " \t " : line);
  }
  void Raw(const std::string& line) {
    if (s_.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s_.delay_ms));
    WriteText(1, line + (s_.crlf ? "\r\n" : "\n"));
  }

 private:
  const Script& s_;
};

std::string InitLine(const FakeInvocation& inv, const std::string& session_id) {
  std::string out;
  json::Writer w(out);
  char cwd[4096];
  w.BeginObject()
      .Key("type")
      .String("system")
      .Key("subtype")
      .String("init")
      .Key("apiKeySource")
      .String("login")
      .Key("cwd")
      .String(::getcwd(cwd, sizeof cwd) ? cwd : "")
      .Key("session_id")
      .String(session_id)
      .Key("model")
      .String(inv.has_model ? inv.model : "auto")
      .Key("permissionMode")
      .String("default")
      .EndObject();
  return out;
}

// A message line of the given role ("user" or "assistant"): type and role
// are the same word.
std::string MessageLine(const char* role, const std::string& text, const std::string& session_id,
                        const Stamp& stamp = {}) {
  std::string out;
  json::Writer w(out);
  w.BeginObject().Key("type").String(role).Key("message").BeginObject().Key("role").String(role);
  w.Key("content")
      .BeginArray()
      .BeginObject()
      .Key("type")
      .String("text")
      .Key("text")
      .String(text)
      .EndObject();
  w.EndArray().EndObject().Key("session_id").String(session_id);
  if (!stamp.model_call_id.empty()) w.Key("model_call_id").String(stamp.model_call_id);
  if (stamp.timestamp) w.Key("timestamp_ms").Int(NowMs());
  w.EndObject();
  return out;
}

std::string UserLine(const std::string& prompt, const std::string& session_id) {
  return MessageLine("user", prompt, session_id);
}

// An assistant line of exactly n bytes (when n can hold the JSON around the
// text; else n bytes of 'x', which is not JSON).
std::string BigLine(std::size_t n, const std::string& session_id) {
  std::string skeleton = AssistantLine("", session_id);
  if (n <= skeleton.size()) return std::string(n, 'x');
  return AssistantLine(std::string(n - skeleton.size(), 'x'), session_id);
}

std::string NoiseLine(int i) {
  return "fake agent: noise line " + std::to_string(i + 1) + " (not JSON)";
}

std::string BlankLine(int i) { return i % 2 == 0 ? "" : "  \t "; }

std::string FloodText(long i) { return std::string(1, static_cast<char>('0' + i % 10)); }

// text with every "{calls}" replaced by blocks, in one pass; found tells
// whether there was one.
std::string PlaceCalls(const std::string& text, const std::string& blocks, bool& found) {
  static constexpr std::string_view kCalls = "{calls}";
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (std::string_view(text).substr(i).starts_with(kCalls)) {
      out += blocks;
      found = true;
      i += kCalls.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The answer of a run, in segments: result_reply once the prompt holds a
// tool result; else the reply text (the default only when there are no
// calls) followed by the call blocks, each on lines of its own, or with the
// blocks in place of its "{calls}". Markers count in the scripted texts
// only: an echoed prompt, the call blocks and the results filled in are
// text as they are.
Segments Answer(const Script& s, const std::string& prompt) {
  auto each_piece = [](Segments segments, const auto& f) {
    for (Segment& segment : segments) {
      for (std::string& piece : segment.cuts) piece = f(piece);
    }
    return segments;
  };
  if (s.result_reply) {
    const std::vector<std::string> results = ToolResultBodies(prompt);
    if (!results.empty()) {
      return each_piece(SplitAtMarkers(*s.result_reply),
                        [&](const std::string& p) { return FillResultReply(p, results); });
    }
  }
  std::string blocks;
  for (std::size_t i = 0; i < s.calls.size(); ++i) blocks += (i > 0 ? "\n" : "") + s.calls[i];
  if (s.echo) return {Segment{{s.calls.empty() ? prompt : prompt + "\n" + blocks}}};
  if (!s.reply) return {Segment{{s.calls.empty() ? std::string(kDefaultReply) : blocks}}};
  bool placed = false;
  Segments segments = each_piece(SplitAtMarkers(*s.reply), [&](const std::string& p) {
    return PlaceCalls(p, blocks, placed);
  });
  if (!placed && !s.calls.empty()) segments.back().cuts.back() += "\n" + blocks;
  return segments;
}

// Text in two pieces at the character boundary nearest its middle, never
// inside a UTF-8 sequence; a text of one character stays whole.
std::vector<std::string> Halves(const std::string& text) {
  auto lead = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  // The first character boundary from the middle on, else the last before it.
  std::size_t mid = text.size() / 2;
  while (mid < text.size() && !lead(mid)) ++mid;
  if (mid == text.size()) {
    mid = text.size() / 2;
    while (mid > 0 && !lead(mid)) --mid;
  }
  if (mid == 0 || mid == text.size()) {  // at most one character
    return text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text};
  }
  return {text.substr(0, mid), text.substr(mid)};
}

// The deltas of one segment: split at its {cut} markers exactly, else into
// the scripted number of pieces; empty pieces are left out.
std::vector<std::string> DeltaPieces(const Segment& segment, int pieces) {
  if (segment.cuts.size() == 1) return SplitPieces(segment.cuts.front(), pieces);
  std::vector<std::string> out;
  for (const std::string& piece : segment.cuts) {
    if (!piece.empty()) out.push_back(piece);
  }
  return out;
}

// The answer as the real agent streams it (README.md): the reasoning, then
// each segment's deltas, and at each of the agent's own tool calls a flush
// of the segment and the lines of the call; last the final flush. Returns
// the text of the result line.
std::string WriteRealAnswer(LineOut& out, const Script& s, const Segments& segments,
                            const std::string& session_id) {
  if (s.thinking) {
    for (const std::string& piece : Halves(*s.thinking)) out.JSON(ThinkingLine(piece, session_id));
    out.JSON(ThinkingLine(std::nullopt, session_id));
  }
  int delta = 0;
  std::string full;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string text = segments[i].Text();
    full += text;
    for (const std::string& piece : DeltaPieces(segments[i], s.pieces)) {
      if (++delta != s.drop_delta) out.JSON(AssistantLine(piece, session_id, {"", true}));
    }
    if (i + 1 == segments.size()) break;
    const std::size_t call = i + 1;
    if (!text.empty()) out.JSON(AssistantLine(text, session_id, {ModelCallId(call), true}));
    out.JSON(ToolCallLine(false, call, session_id));
    // A tool that takes its time: nothing is printed while it runs.
    if (s.tool_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.tool_ms));
    if (s.reconnect) {
      out.JSON(ConnectionLine(session_id));
      out.JSON(RetryLine(session_id));
    }
    out.JSON(ToolCallLine(true, call, session_id));
  }
  std::string flush;
  switch (s.final_flush) {
    case Script::FinalFlush::Whole: flush = full; break;
    case Script::FinalFlush::Segment: flush = segments.back().Text(); break;
    case Script::FinalFlush::None: break;
  }
  if (!flush.empty()) out.JSON(AssistantLine(flush, session_id));
  return full;
}

}  // namespace

std::vector<std::string> SplitPieces(const std::string& text, int n) {
  std::vector<std::string> pieces;
  if (n < 1) n = 1;
  std::size_t pos = 0;
  for (int k = 0; k < n && pos < text.size(); ++k) {
    std::size_t end =
        k == n - 1 ? text.size()
                   : text.size() * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(n);
    if (end < pos) end = pos;
    // Never split a UTF-8 sequence: move to the next lead byte.
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    if (end > pos) pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

std::string AssistantLine(const std::string& text, const std::string& session_id,
                          const Stamp& stamp) {
  return MessageLine("assistant", text, session_id, stamp);
}

std::string ResultLine(const Script& s, const std::string& full_text, const std::string& prompt,
                       const std::string& session_id) {
  const bool failed = s.end == Script::End::Error;
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .Key("type")
      .String("result")
      .Key("subtype")
      .String(failed ? "error" : "success")
      .Key("is_error")
      .Bool(failed)
      .Key("duration_ms")
      .Int(1)
      .Key("result")
      .String(failed ? s.error_text : full_text)
      .Key("session_id")
      .String(session_id);
  const bool real = s.shape == Script::Shape::Real;
  if (real) w.Key("request_id").String("req-" + std::to_string(::getpid()));
  // The real agent reports its counts; the plain shape, an agent that does
  // not, reports them only when the script names them.
  if (!s.no_usage && (real || s.usage_in)) {
    auto estimate = [](std::size_t bytes) {
      return static_cast<std::int64_t>(bytes < 4 ? 1 : bytes / 4);
    };
    w.Key("usage").BeginObject();
    w.Key("inputTokens").Int(s.usage_in.value_or(estimate(prompt.size())));
    w.Key("outputTokens").Int(s.usage_out.value_or(estimate(full_text.size())));
    if (real || s.usage_cache_read) {
      w.Key("cacheReadTokens").Int(s.usage_cache_read.value_or(0));
      w.Key("cacheWriteTokens").Int(s.usage_cache_write.value_or(0));
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

int RunVersion() {
  const std::string mode = EnvOr("FAKE_AGENT_VERSION_MODE", "ok");
  if (mode == "hang") HangForever();
  if (const long ms = std::atol(EnvOr("FAKE_AGENT_VERSION_DELAY", "0").c_str()); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (mode == "fail") {
    WriteText(2, "fake agent: version check failed\n");
    return ExitFromEnv("FAKE_AGENT_VERSION_EXIT", 1);
  }
  WriteText(1, "2025.11.06-fake (stand-in agent)\n");
  return ExitFromEnv("FAKE_AGENT_VERSION_EXIT", 0);
}

int RunModels() {
  const std::string mode = EnvOr("FAKE_AGENT_MODELS_MODE", "ok");
  if (mode == "hang") HangForever();
  if (mode == "fail") {
    WriteText(2, "Error: could not load the model list\n");
    return ExitFromEnv("FAKE_AGENT_MODELS_EXIT", 1);
  }
  const char* custom = std::getenv("FAKE_AGENT_MODELS");
  WriteText(1, custom ? UnescapeNewlines(custom) : std::string(kDefaultModels));
  return ExitFromEnv("FAKE_AGENT_MODELS_EXIT", 0);
}

int RunPrint(const FakeInvocation& inv) {
  Script s;
  if (const char* defaults = std::getenv("FAKE_AGENT_DIRECTIVES")) {
    std::string body = defaults;
    std::string err = body.find("[[fake:") != std::string::npos ? ApplyDirectives(body, s)
                                                                : ApplyDirectiveBody(body, s);
    if (!err.empty()) {
      WriteText(2, "fake agent: FAKE_AGENT_DIRECTIVES: " + err + "\n");
      return 2;
    }
  }
  if (std::string err = ApplyDirectives(inv.prompt, s); !err.empty()) {
    WriteText(2, "fake agent: " + err + "\n");
    return 2;
  }

  const Segments answer = Answer(s, inv.prompt);
  const bool real = s.shape == Script::Shape::Real;
  const std::string session_id = "fake-session-" + std::to_string(::getpid());
  const bool stream = inv.output_format == "stream-json";
  LineOut out(s);

  PayStartCost();
  if (s.stderr_text) WriteText(2, *s.stderr_text + "\n");
  if (!s.readonly_dir.empty()) MakeReadOnlyDir(s.readonly_dir);
  if (s.hold_stdout > 0) HoldStdout(inv, s.hold_stdout);
  if (s.hang == Script::Hang::Before) HangForever();

  std::string full;
  if (stream) {
    out.JSON(InitLine(inv, session_id));
    out.JSON(UserLine(inv.prompt, session_id));
  }
  for (int i = 0; i < s.noise; ++i) out.Raw(NoiseLine(i));
  for (int i = 0; i < s.blank; ++i) out.Raw(BlankLine(i));
  // The model reads the prompt before its first token.
  PayFirstTokenCost(inv.prompt.size());

  if (s.flood > 0) {
    // As fast as possible: many lines per write.
    std::string buf;
    const std::string end = s.crlf ? "\r\n" : "\n";
    for (long i = 0; i < s.flood; ++i) {
      std::string text = FloodText(i);
      full += text;
      buf += stream ? AssistantLine(text, session_id) + end : text;
      if (buf.size() >= 64 * 1024) {
        WriteText(1, buf);
        buf.clear();
      }
    }
    if (!stream) buf += end;
    WriteText(1, buf);
  } else if (stream && real) {
    full = WriteRealAnswer(out, s, answer, session_id);
  } else if (stream) {
    for (const std::string& piece : SplitPieces(Glued(answer), s.pieces)) {
      full += piece;
      out.JSON(AssistantLine(s.mode == Script::Mode::Cumulative ? full : piece, session_id));
    }
    if (s.final_full) out.JSON(AssistantLine(full, session_id));
  } else {
    // The real agent's text output is its last message only: the text
    // after its last tool call.
    std::vector<std::string> pieces =
        SplitPieces(real ? answer.back().Text() : Glued(answer), s.pieces);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && s.delay_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
      WriteText(1, pieces[i]);
      full += pieces[i];
    }
    WriteText(1, s.crlf ? "\r\n" : "\n");
  }

  if (s.big_line > 0)
    out.Raw(stream ? BigLine(s.big_line, session_id) : std::string(s.big_line, 'x'));
  if (s.hang == Script::Hang::After) HangForever();

  int status = s.exit_status;
  bool explained = s.stderr_text.has_value();
  if (stream) {
    if (s.end != Script::End::None) out.JSON(ResultLine(s, full, inv.prompt, session_id));
  } else if (s.end == Script::End::Error) {
    // Text output has no result line: the failure is an explanation on
    // standard error and a non-zero status.
    WriteText(2, (s.error_text.empty() ? "fake agent: the agent reported an error" : s.error_text) +
                     "\n");
    explained = true;
    if (status == 0) status = 1;
  }
  if (status != 0 && !explained) {
    WriteText(2, "fake agent: exiting with status " + std::to_string(status) + "\n");
  }
  if (s.close_stdout) CloseStdoutAndRunOn();
  return status;
}

}  // namespace fake_agent
