#include "acp_agent.h"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "costs.h"
#include "directives.h"
#include "print_mode.h"
#include "tool_text.h"

extern char** environ;

namespace fake_agent {
namespace {

namespace json = quorvane::base::json;

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Appends one line per event to $FAKE_AGENT_ACP_RECORD (one write per line,
// O_APPEND, so several agent processes can share one file).
void record(const std::string& line) {
  static const std::string path = envOr("FAKE_AGENT_ACP_RECORD");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  quorvane::base::WriteAll(fd, l.data(), l.size());
  ::close(fd);
}

void recordReceived(const std::string& line) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event").String("recv");
  w.Key("pid").Int(::getpid());
  if (json::ParseWhole(line)) {
    w.Key("msg").Raw(line);
  } else {
    w.Key("text").String(line);
  }
  w.EndObject();
  record(out);
}

void recordStart(int argc, char** argv) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("event").String("start");
  w.Key("pid").Int(::getpid());
  w.Key("args").BeginArray();
  for (int i = 1; i < argc; ++i) w.String(argv[i]);
  w.EndArray();
  char cwd[4096];
  w.Key("cwd").String(::getcwd(cwd, sizeof cwd) ? cwd : "");
  w.Key("env").BeginObject();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    w.Key(entry.substr(0, eq)).String(entry.substr(eq + 1));
  }
  w.EndObject();
  w.EndObject();
  record(out);
}

void writeLine(const std::string& line) {
  std::string l = line + "\n";
  if (!quorvane::base::WriteAll(1, l.data(), l.size())) std::_Exit(3);
}

// Standard input as lines, with a timeout for waits on the client's replies.
class Input {
 public:
  // False at the end of input or when timeout_ms (-1: none) passed first.
  bool Next(std::string& line, int timeout_ms, bool& timed_out) {
    timed_out = false;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        buf_.erase(0, nl + 1);
        return true;
      }
      if (eof_) {
        if (buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        return true;
      }
      pollfd p{0, POLLIN, 0};
      int r = ::poll(&p, 1, timeout_ms);
      if (r == 0) {
        timed_out = true;
        return false;
      }
      if (r < 0 && errno == EINTR) continue;
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  std::string buf_;
  bool eof_ = false;
};

// Member with exactly this name (the last one wins), or null.
const json::Node* get(const json::Node& obj, std::string_view name) {
  if (obj.kind() != json::Kind::Object) return nullptr;
  const json::Node* found = nullptr;
  for (const auto& [k, v] : obj.members()) {
    if (k == name) found = &v;
  }
  return found;
}

std::string getString(const json::Node& obj, std::string_view name) {
  const json::Node* v = get(obj, name);
  return v && v->kind() == json::Kind::String ? v->str() : std::string();
}

std::string quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

std::string replyLine(std::string_view rawId, std::string_view rawResult) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += rawId;
  out += R"(,"result":)";
  out += rawResult;
  out += "}";
  return out;
}

std::string errorLine(std::string_view rawId, std::int64_t code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += rawId;
  out += R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" + quote(message) + "}}";
  return out;
}

std::string updateLine(std::string_view sessionId, std::string_view rawUpdate) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)" + quote(sessionId) +
         R"(,"update":)" + std::string(rawUpdate) + "}}";
}

std::string chunkUpdate(std::string_view kind, std::string_view text) {
  return R"({"sessionUpdate":)" + quote(kind) + R"(,"content":{"type":"text","text":)" +
         quote(text) + "}}";
}

// The modes of a new session, as the real agent offers them.
constexpr std::string_view kSessionModes =
    R"({"currentModeId":"agent","availableModes":[)"
    R"({"id":"agent","name":"Agent","description":"Full agent capabilities with tool access"},)"
    R"({"id":"plan","name":"Plan","description":"Read-only mode for planning and designing"},)"
    R"({"id":"ask","name":"Ask","description":"Read-only mode for questions and explanations"}]})";

// The models of a new session in the ACP shape: "auto" and the model the
// agent was started with.
std::string sessionModels(const std::string& model) {
  const std::string current = model.empty() ? "auto" : model;
  std::string out = R"({"currentModelId":)" + quote(current) +
                    R"(,"availableModels":[{"modelId":"auto","name":"Auto"})";
  if (current != "auto")
    out += R"(,{"modelId":)" + quote(current) + R"(,"name":)" + quote(current) + "}";
  return out + "]}";
}

// What a session's modes are: the one it runs in and the ids offered.
// Without modes the session runs in the agent's own default, "agent".
struct SessionState {
  std::string mode = "agent";
  std::set<std::string> offered;
  // Every prompt the session has been sent, as the agent remembers them.
  std::string conversation;
};

SessionState sessionStateOf(const json::Node& modes) {
  SessionState s;
  if (modes.kind() != json::Kind::Object) return s;
  if (const json::Node* cur = get(modes, "currentModeId"); cur && cur->kind() == json::Kind::String)
    s.mode = cur->str();
  if (const json::Node* list = get(modes, "availableModes");
      list && list->kind() == json::Kind::Array) {
    for (const json::Node& m : list->items()) {
      if (const json::Node* id = get(m, "id"); id && id->kind() == json::Kind::String)
        s.offered.insert(id->str());
    }
  }
  return s;
}

// The updates of the real agent that carry no answer text.
constexpr std::string_view kCommandsUpdate =
    R"({"sessionUpdate":"available_commands_update","availableCommands":[)"
    R"({"name":"plan","description":"Switch to plan mode"},)"
    R"({"name":"ask","description":"Switch to ask mode","input":{"hint":"question"}}]})";
constexpr std::string_view kPlanUpdate =
    R"({"sessionUpdate":"plan","entries":[)"
    R"({"content":"Read the file","priority":"high","status":"completed"},)"
    R"({"content":"Answer the question","priority":"medium","status":"in_progress"}]})";
// Its tool call ids join a call id and an item id with a line feed.
constexpr std::string_view kRealToolCallId = "call_fake01\nfc_fake01";

// A tool call of the agent's own, then its end: the call with its rawInput,
// the update that completes it with rawOutput and content text, which is
// the tool's output and not answer text.
std::vector<std::string> toolCallUpdates() {
  const std::string id = quote(kRealToolCallId);
  return {
      R"({"sessionUpdate":"tool_call","toolCallId":)" + id +
          R"(,"title":"Read README.md","kind":"read","status":"pending",)"
          R"("rawInput":{"path":"README.md"},"locations":[{"path":"README.md"}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":)" + id +
          R"(,"status":"completed","rawOutput":{"content":"tool output text"},)"
          R"("content":[{"type":"content","content":{"type":"text","text":"tool output text"}}]})",
  };
}

// One step of a prompt's script: an item of a [[fake: ...]] block, in the
// syntax of the --print directives; in ACP mode the items are steps run in
// order.
using Step = DirectiveItem;

// The steps of the last block in text: a conversation repeats its earlier
// messages, and with them their blocks, which must not run again. `found`
// tells whether there was a block; err is set for a block without its "]]".
std::vector<Step> lastBlockSteps(std::string_view text, bool& found, std::string& err) {
  const std::vector<std::string_view> blocks = DirectiveBlocks(text, err);
  found = !blocks.empty();
  if (!err.empty() || blocks.empty()) return {};
  return ParseDirectiveBody(blocks.back());
}

// With a tool result in the prompt, a block's result_reply (the last one)
// stands for all its steps, with the result filled in; pieces and delay
// still apply.
std::vector<Step> answerToResults(std::vector<Step> steps, std::string_view prompt) {
  const Step* answer = nullptr;
  for (const Step& s : steps) {
    if (s.key == "result_reply") answer = &s;
  }
  if (!answer) return steps;
  const std::vector<std::string> results = ToolResultBodies(prompt);
  if (results.empty()) return steps;
  return {{"reply", FillResultReply(answer->value, results)}};
}

// The --print keys that mean nothing in ACP mode; accepted so that one prompt
// can script both transports.
bool printOnlyKey(const std::string& k) {
  static const std::set<std::string> keys = {"mode",     "final_full",  "end",        "error_text",
                                             "stderr",   "bigline",     "noise",      "blank",
                                             "pad",      "crlf",        "usage",      "shape",
                                             "thinking", "final_flush", "drop_delta", "reconnect"};
  return keys.count(k) > 0;
}

// A child that keeps the output open for a while after this process has gone.
// It leaves the agent's process group, as a detached helper would, so that a
// kill of the group does not reach it; the agent goes on only once it has.
void holdStdout(std::int64_t seconds) {
  int detached[2];
  if (::pipe(detached) != 0) return;
  if (::fork() == 0) {
    ::setsid();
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

// Never reads its input again, so the client's writes fill the pipe and then
// block. Ends when killed, or after a minute, so that an agent whose client
// failed to kill it does not linger.
[[noreturn]] void stopReading() {
  std::this_thread::sleep_for(std::chrono::seconds(60));
  std::_Exit(0);
}

class Agent {
 public:
  explicit Agent(std::string model) : model_(std::move(model)) {
    std::string script = envOr("FAKE_AGENT_ACP_SCRIPT");
    if (!script.empty()) {
      auto doc = json::ParseWhole(script);
      if (doc) script_ = std::move(*doc);
    }
  }

  int Serve() {
    std::string line;
    bool timed_out;
    for (;;) {
      if (!backlog_.empty()) {
        line = std::move(backlog_.front());
        backlog_.pop_front();
      } else {
        if (!in_.Next(line, -1, timed_out)) return 0;
        recordReceived(line);
      }
      handle(line);
    }
  }

 private:
  void handle(const std::string& line) {
    auto doc = json::ParseWhole(line);
    if (!doc || doc->root().kind() != json::Kind::Object) return;
    const json::Node& msg = doc->root();
    const json::Node* id = get(msg, "id");
    std::string method = getString(msg, "method");
    const json::Node* params = get(msg, "params");
    static const json::Node kNull;
    const json::Node& p = params ? *params : kNull;
    if (method == "session/cancel" && (!id || id->is_null())) {
      cancel(getString(p, "sessionId"));
      return;
    }
    if (method.empty() || !id || id->is_null()) return;  // notifications and stray replies
    const json::Node* action = scriptAction(method);
    if (action && !reshapesReply(*action)) {
      applyScript(action, id->raw());
      return;
    }
    if (method == "initialize") {
      // Recent agents say they close sessions; FAKE_AGENT_ACP_NO_CLOSE plays
      // one that does not.
      const std::string sessionCaps =
          closesSessions() ? R"(,"sessionCapabilities":{"close":{}})" : "";
      writeLine(replyLine(id->raw(),
                          R"({"agentCapabilities":{"loadSession":false,)" +
                              std::string(R"("promptCapabilities":{"image":false})") + sessionCaps +
                              R"(},"authMethods":[{"id":"cursor_login","name":"Cursor login"}],)" +
                              R"("protocolVersion":1})"));
    } else if (method == "session/close" && closesSessions()) {
      const std::string sid = getString(p, "sessionId");
      if (sessions_.erase(sid) == 0) {
        writeLine(errorLine(id->raw(), -32000, "Session not found: " + sid));
      } else {
        writeLine(replyLine(id->raw(), "{}"));
      }
    } else if (method == "authenticate") {
      if (getString(p, "methodId") == "cursor_login") {
        writeLine(replyLine(id->raw(), "{}"));
      } else {
        writeLine(errorLine(id->raw(), -32602, "unknown auth method"));
      }
    } else if (method == "session/new") {
      const json::Node* cwd = get(p, "cwd");
      const json::Node* mcp = get(p, "mcpServers");
      if (!cwd || cwd->kind() != json::Kind::String || !mcp || mcp->kind() != json::Kind::Array) {
        writeLine(errorLine(id->raw(), -32602, "invalid params"));
        return;
      }
      // Distinct across processes, so that a session id of an earlier
      // process is never taken for one of this process.
      std::string sid = "sess-" + std::to_string(::getpid()) + "-" + std::to_string(nextSession_++);
      std::string modes(kSessionModes);
      std::string models = sessionModels(model_);
      // A script may replace either member, or leave it out with null.
      if (action) {
        if (const json::Node* m = get(*action, "modes")) modes = m->is_null() ? "" : m->raw();
        if (const json::Node* m = get(*action, "models")) models = m->is_null() ? "" : m->raw();
      }
      auto offered = json::ParseWhole(modes);
      sessions_[sid] = offered ? sessionStateOf(offered->root()) : SessionState{};
      std::string result = R"({"sessionId":)" + quote(sid);
      if (!modes.empty()) result += R"(,"modes":)" + modes;
      if (!models.empty()) result += R"(,"models":)" + models;
      writeLine(replyLine(id->raw(), result + "}"));
    } else if (method == "session/set_mode") {
      const std::string sid = getString(p, "sessionId");
      const std::string mode = getString(p, "modeId");
      auto it = sessions_.find(sid);
      if (it == sessions_.end()) {
        writeLine(errorLine(id->raw(), -32000, "Session not found: " + sid));
      } else if (!it->second.offered.count(mode)) {
        writeLine(errorLine(id->raw(), -32602, "Invalid mode: " + mode));
      } else {
        it->second.mode = mode;
        writeLine(replyLine(id->raw(), "{}"));
      }
    } else if (method == "session/prompt") {
      prompt(id->raw(), p);
    } else {
      writeLine(errorLine(id->raw(), -32601, "Method not found: " + method));
    }
  }

  static bool closesSessions() { return envOr("FAKE_AGENT_ACP_NO_CLOSE").empty(); }

  // The action of FAKE_AGENT_ACP_SCRIPT for this request, if any; one with
  // "once" counts for the method's first request only.
  const json::Node* scriptAction(const std::string& method) {
    if (!script_) return nullptr;
    const json::Node* action = get(script_->root(), method);
    if (!action || action->kind() != json::Kind::Object) return nullptr;
    const json::Node* once = get(*action, "once");
    if (once && once->boolean() && !scriptUsed_.insert(method).second) return nullptr;
    return action;
  }

  // "modes" and "models" (of "session/new") change members of the normal
  // reply instead of replacing it.
  static bool reshapesReply(const json::Node& action) {
    return get(action, "modes") || get(action, "models");
  }

  // FAKE_AGENT_ACP_SCRIPT: {"<method>": {"before": [lines], "hold_stdout": seconds,
  // "exit": n, "stall": true, "sleep": ms, "result": <json>, "error": "message",
  // "flood_requests": n, "stop_reading": true}}; the last two act after the
  // reply ("once" is read by scriptAction).
  void applyScript(const json::Node* action, std::string_view rawId) {
    if (const json::Node* before = get(*action, "before");
        before && before->kind() == json::Kind::Array) {
      for (const json::Node& l : before->items())
        writeLine(l.kind() == json::Kind::String ? l.str() : std::string(l.raw()));
    }
    if (const json::Node* hold = get(*action, "hold_stdout"))
      holdStdout(hold->AsInt64().value_or(1));
    if (const json::Node* code = get(*action, "exit")) {
      auto n = code->AsInt64();
      std::_Exit(n ? static_cast<int>(*n) : 1);
    }
    if (const json::Node* stall = get(*action, "stall"); stall && stall->boolean()) return;
    if (const json::Node* ms = get(*action, "sleep")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms->AsInt64().value_or(0)));
    }
    const json::Node* result = get(*action, "result");
    std::string error = getString(*action, "error");
    std::string out = R"({"jsonrpc":"2.0","id":)" + std::string(rawId);
    if (result) out += R"(,"result":)" + std::string(result->raw());
    if (!error.empty()) out += R"(,"error":{"code":-32000,"message":)" + quote(error) + "}";
    if (!result && error.empty()) out += R"(,"result":{})";
    out += "}";
    writeLine(out);
    if (const json::Node* n = get(*action, "flood_requests")) flood(n->AsInt64().value_or(0), "");
    if (const json::Node* stop = get(*action, "stop_reading"); stop && stop->boolean())
      stopReading();
  }

  // n permission requests at once, none waited for: the client's replies
  // pile up unread.
  void flood(std::int64_t n, const std::string& sid) {
    const std::string params =
        R"({"sessionId":)" + quote(sid) +
        R"(,"toolCall":{"toolCallId":"call-1","title":"write file"},"options":[]})";
    for (std::int64_t i = 0; i < n; ++i) request("session/request_permission", params, false);
  }

  // Sends a request of the agent's own and waits (10 s at most) for the
  // client's reply; other messages read meanwhile are handled afterwards.
  // Its id is the next of the stand-in's own count (from 1000), or of the
  // real agent's count (from 0) with `real`.
  std::optional<std::string> request(const std::string& method, const std::string& rawParams,
                                     bool wait, bool real = false) {
    const std::int64_t id = real ? nextRealId_++ : nextOwnId_++;
    std::string line =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" + quote(method);
    if (!rawParams.empty()) line += R"(,"params":)" + rawParams;
    line += "}";
    writeLine(line);
    if (!wait) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string got;
    bool timed_out;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || !in_.Next(got, static_cast<int>(left), timed_out)) return std::nullopt;
      recordReceived(got);
      auto doc = json::ParseWhole(got);
      if (doc && doc->root().kind() == json::Kind::Object && !get(doc->root(), "method")) {
        const json::Node* rid = get(doc->root(), "id");
        if (rid && rid->raw() == std::to_string(id)) {
          if (const json::Node* r = get(doc->root(), "result")) return std::string(r->raw());
          if (const json::Node* e = get(doc->root(), "error")) return std::string(e->raw());
          return std::string();
        }
      }
      backlog_.push_back(got);
    }
  }

  // A permission request for an edit, as the real agent asks it.
  static std::string realPermissionParams(const std::string& sid) {
    return R"({"sessionId":)" + quote(sid) + R"(,"toolCall":{"toolCallId":)" +
           quote(kRealToolCallId) +
           R"(,"title":"Edit README.md","kind":"edit","status":"pending",)"
           R"("rawInput":{"path":"README.md"}},"options":[)"
           R"({"optionId":"allow-once","name":"Allow once","kind":"allow_once"},)"
           R"({"optionId":"allow-always","name":"Allow always","kind":"allow_always"},)"
           R"({"optionId":"reject-once","name":"Reject","kind":"reject_once"}]})";
  }

  // One chunk line of exactly n bytes before its line feed (text of "x").
  static std::string longLine(const std::string& sid, std::size_t n) {
    std::string head = updateLine(sid, chunkUpdate("agent_message_chunk", ""));
    // head ends with the empty text "" followed by "}}}}"; fill the text.
    const std::size_t tail = std::string_view(R"("}}}})").size();
    std::string line = head.substr(0, head.size() - tail);
    if (n > head.size()) line.append(n - head.size(), 'x');
    line += head.substr(head.size() - tail);
    return line;
  }

  // The after_reply* steps of a turn, in order, once its reply is out.
  static void afterReply(const std::string& sid, const std::vector<Step>& late, int delayMs) {
    for (const Step& s : late) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      if (s.key == "after_reply") {
        writeLine(updateLine(sid, chunkUpdate("agent_message_chunk", s.value)));
      } else if (s.key == "after_reply_long_line") {
        writeLine(longLine(sid, std::strtoull(s.value.c_str(), nullptr, 10)));
      } else if (s.key == "after_reply_exit") {
        std::_Exit(std::atoi(s.value.c_str()));
      }
    }
  }

  // "session/cancel": a prompt waiting for it (until_cancel) gets its
  // cancel_chunk updates and the reply with stopReason "cancelled"; for any
  // other session it does nothing.
  void cancel(const std::string& sid) {
    auto it = awaitingCancel_.find(sid);
    if (it == awaitingCancel_.end()) return;
    Awaiting a = std::move(it->second);
    awaitingCancel_.erase(it);
    for (const std::string& t : a.cancelChunks) {
      writeLine(updateLine(sid, chunkUpdate("agent_message_chunk", t)));
    }
    writeLine(replyLine(a.rawId, R"({"stopReason":"cancelled"})"));
    afterReply(sid, a.late, a.delayMs);
  }

  void prompt(std::string_view rawId, const json::Node& p) {
    const std::string sid = getString(p, "sessionId");
    if (!sessions_.count(sid)) {
      writeLine(errorLine(rawId, -32000, "Session not found: " + sid));
      return;
    }
    std::string text;
    if (const json::Node* blocks = get(p, "prompt");
        blocks && blocks->kind() == json::Kind::Array) {
      for (const json::Node& b : blocks->items()) {
        if (getString(b, "type") == "text") text += getString(b, "text");
      }
    }
    // The directives hold for the whole conversation the session has seen,
    // as a real agent remembers the earlier turns it is not sent again.
    SessionState& session = sessions_[sid];
    // The model reads this prompt, and the session's earlier ones again,
    // before its first token (it reads no other request meanwhile).
    PayFirstTokenCost(text.size(), session.conversation.size());
    session.conversation += text;
    const std::string seen = session.conversation;
    session.conversation += "\n\n";
    std::string err;
    bool found = false;
    std::vector<Step> steps = lastBlockSteps(seen, found, err);
    if (!found && err.empty()) {
      // Without a block in the prompt, the defaults (a body or whole blocks).
      const std::string defaults = envOr("FAKE_AGENT_DIRECTIVES");
      if (defaults.find("[[fake:") != std::string::npos) {
        steps = lastBlockSteps(defaults, found, err);
      } else {
        steps = ParseDirectiveBody(defaults);
      }
    }
    if (!err.empty()) {
      writeLine(errorLine(rawId, -32602, "fake agent: " + err));
      return;
    }
    int pieces = 1;
    int delayMs = 0;
    for (const Step& s : steps) {
      if (s.key == "pieces") pieces = std::atoi(s.value.c_str());
      if (s.key == "delay") delayMs = std::atoi(s.value.c_str());
    }
    if (steps.empty()) {
      steps.push_back({"reply", kDefaultReply});
      pieces = 3;
    }
    steps = answerToResults(std::move(steps), text);
    // Every "session/update" goes out through here, after the delay.
    auto emit = [&](const std::string& update) {
      if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      writeLine(updateLine(sid, update));
    };
    // Whether answer text went out this turn: a call block after it starts
    // on a line of its own, as in a --print answer.
    bool answered = false;
    auto chunk = [&](const std::string& t) {
      answered = answered || !t.empty();
      emit(chunkUpdate("agent_message_chunk", t));
    };
    std::optional<std::string> failWith;
    std::string stopReason = "end_turn";
    std::vector<Step> late;
    std::vector<std::string> cancelChunks;
    bool stall = false;
    bool untilCancel = false;
    // Chunk i of a flood or a burst, with its line end: the digit i mod 10.
    auto digitChunkLine = [&sid](long i) {
      return updateLine(sid,
                        chunkUpdate("agent_message_chunk", std::string(1, char('0' + i % 10)))) +
             '\n';
    };
    for (const Step& d : steps) {
      if (d.key == "chunk") {
        chunk(d.value);
      } else if (d.key == "reply") {
        for (const std::string& piece : SplitPieces(d.value, pieces)) chunk(piece);
      } else if (d.key == "echo") {
        for (const std::string& piece : SplitPieces(text, pieces)) chunk(piece);
      } else if (d.key == "call") {
        const std::string block = (answered ? "\n" : "") + CallBlock(d.value);
        for (const std::string& piece : SplitPieces(block, pieces)) chunk(piece);
      } else if (d.key == "flood") {
        // As in --print mode: chunk i holds the digit i mod 10, many lines per
        // write and no delay, so that a relay's cost per line shows.
        const long n = std::atol(d.value.c_str());
        std::string buf;
        for (long i = 0; i < n; ++i) {
          buf += digitChunkLine(i);
          if (buf.size() >= 64 * 1024 || i + 1 == n) {
            if (!quorvane::base::WriteAll(1, buf.data(), buf.size())) std::_Exit(3);
            buf.clear();
          }
        }
        answered = answered || n > 0;
      } else if (d.key == "burst") {
        // Chunks 0 to N-1 (digits, as in a flood) and the reply in one write,
        // so that a reader gets the end of the turn with the last pieces.
        const long n = std::atol(d.value.c_str());
        std::string buf;
        for (long i = 0; i < n; ++i) buf += digitChunkLine(i);
        buf += replyLine(rawId, R"({"stopReason":"end_turn"})");
        buf += '\n';
        if (!quorvane::base::WriteAll(1, buf.data(), buf.size())) std::_Exit(3);
        return;
      } else if (d.key == "mode" && d.value == "1") {
        // Bare: the session's mode. With a value it is the --print key.
        chunk("mode: " + sessions_[sid].mode);
      } else if (d.key == "result_reply" || d.key == "pieces" || d.key == "delay" ||
                 printOnlyKey(d.key)) {
        // Read above (a tool result's reply when the prompt holds one), or meant for --print runs.
      } else if (d.key == "thought") {
        emit(chunkUpdate("agent_thought_chunk", d.value));
      } else if (d.key == "tool_call") {
        emit(R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":)" + quote(d.value) +
             R"(,"kind":"read","status":"pending"})");
      } else if (d.key == "tool_call_update") {
        for (const std::string& u : toolCallUpdates()) emit(u);
      } else if (d.key == "plan") {
        emit(std::string(kPlanUpdate));
      } else if (d.key == "commands") {
        emit(std::string(kCommandsUpdate));
      } else if (d.key == "real_permission") {
        auto reply = request("session/request_permission", realPermissionParams(sid), true, true);
        chunk("permission: " + reply.value_or("no reply"));
      } else if (d.key == "real") {
        // A turn as the real agent writes it; only the answer is text.
        const std::string answer = d.value == "1" ? kDefaultReply : d.value;
        const std::vector<std::string> parts = SplitPieces(answer, 4);
        const std::size_t half = (parts.size() + 1) / 2;
        emit(std::string(kCommandsUpdate));
        emit(chunkUpdate("agent_thought_chunk", "The user wants"));
        emit(chunkUpdate("agent_thought_chunk", " a short answer."));
        for (std::size_t i = 0; i < half; ++i) chunk(parts[i]);
        for (const std::string& u : toolCallUpdates()) emit(u);
        emit(std::string(kPlanUpdate));
        (void)request("session/request_permission", realPermissionParams(sid), true, true);
        for (std::size_t i = half; i < parts.size(); ++i) chunk(parts[i]);
      } else if (d.key == "update") {
        emit(d.value);
      } else if (d.key == "raw") {
        writeLine(d.value);
      } else if (d.key == "permission") {
        std::string params =
            R"({"sessionId":)" + quote(sid) +
            R"(,"toolCall":{"toolCallId":"call-1","title":"write file"},)"
            R"("options":[{"optionId":"allow-once","name":"Allow","kind":"allow_once"},)"
            R"({"optionId":"allow-always","name":"Always","kind":"allow_always"}]})";
        auto reply = request("session/request_permission", params, true);
        chunk("permission: " + reply.value_or("no reply"));
      } else if (d.key == "flood_requests") {
        flood(std::atoll(d.value.c_str()), sid);
      } else if (d.key == "stop_reading") {
        stopReading();
      } else if (d.key == "request" || d.key == "request_echo" || d.key == "request_nowait") {
        auto sp = d.value.find(' ');
        std::string method = d.value.substr(0, sp);
        std::string params = sp == std::string::npos ? "" : d.value.substr(sp + 1);
        auto reply = request(method, params, d.key != "request_nowait");
        if (d.key == "request_echo") chunk(method + ": " + reply.value_or("no reply"));
      } else if (d.key == "long_line") {
        writeLine(longLine(sid, std::strtoull(d.value.c_str(), nullptr, 10)));
      } else if (d.key == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(d.value.c_str())));
      } else if (d.key == "hold_stdout") {
        holdStdout(std::atoll(d.value.c_str()));
      } else if (d.key == "exit") {
        std::_Exit(std::atoi(d.value.c_str()));
      } else if (d.key == "error") {
        failWith = d.value == "1" ? "fake agent error" : d.value;
      } else if (d.key == "stall" || d.key == "hang") {
        stall = true;
      } else if (d.key == "stop_reason") {
        stopReason = d.value;
      } else if (d.key == "until_cancel") {
        untilCancel = true;
      } else if (d.key == "cancel_chunk") {
        cancelChunks.push_back(d.value);
      } else if (d.key == "after_reply" || d.key == "after_reply_long_line" ||
                 d.key == "after_reply_exit") {
        late.push_back(d);
      } else {
        writeLine(errorLine(rawId, -32602, "fake agent: unknown directive key \"" + d.key + "\""));
        return;
      }
    }
    if (stall) return;
    if (untilCancel) {
      awaitingCancel_[sid] =
          Awaiting{std::string(rawId), std::move(cancelChunks), std::move(late), delayMs};
      return;
    }
    if (failWith) {
      writeLine(errorLine(rawId, -32000, *failWith));
    } else {
      writeLine(replyLine(rawId, R"({"stopReason":)" + quote(stopReason) + "}"));
    }
    afterReply(sid, late, delayMs);
  }

  // A prompt that waits for "session/cancel" of its session.
  struct Awaiting {
    std::string rawId;
    std::vector<std::string> cancelChunks;
    std::vector<Step> late;
    int delayMs = 0;
  };
  std::map<std::string, Awaiting> awaitingCancel_;

  std::optional<json::Document> script_;
  Input in_;
  std::deque<std::string> backlog_;
  const std::string model_;
  std::map<std::string, SessionState> sessions_;
  std::set<std::string> scriptUsed_;  // methods whose "once" action has run
  int nextSession_ = 1;
  std::int64_t nextOwnId_ = 1000;
  std::int64_t nextRealId_ = 0;
};

}  // namespace

int RunAcpAgent(const FakeInvocation& inv) {
  recordStart(inv.argc, inv.argv);
  Agent agent(inv.has_model ? inv.model : "");
  return agent.Serve();
}

}  // namespace fake_agent
