#include "bridge/acp_channel.h"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/json_decode.h"
#include "converter/activity.h"

namespace quorvane::bridge {

namespace json = base::json;
using base::Error;

namespace {

Error decodeACPError(const json::Node& v, std::string_view field, acpError& out) {
  Error err;
  if (!json::BeginRecord(v, field, "acpError", err)) return err;
  if (Error e = json::GetInt64(v, "code", out.Code)) return e;
  return json::GetString(v, "message", out.Message);
}

// Decoding stops at the first member that fails. The params and result are kept as raw text with
// no check of their type, so code that needs their contents has to parse them again.
Error decodeACPMessage(const json::Node& v, std::string_view field, acpMessage& out) {
  Error err;
  if (!json::BeginRecord(v, field, "acpMessage", err)) return err;
  if (Error e = json::GetString(v, "jsonrpc", out.JSONRPC)) return e;
  if (Error e = json::GetOptionalInt64(v, "id", out.ID)) return e;
  if (Error e = json::GetString(v, "method", out.Method)) return e;
  json::GetRaw(v, "params", out.Params);
  json::GetRaw(v, "result", out.Result);
  return json::GetOptionalRecord(v, "error", out.Error, decodeACPError);
}

Error stdinWriteError(int e) {
  return Error::New("write acp stdin: " +
                    (e != 0 ? base::ErrnoText(e) : std::string("short write")));
}

// One line in one write: the JSON text and its line feed.
Error writeLine(int fd, std::string line) {
  line.push_back('\n');
  if (fd < 0) return Error::New("write acp stdin: bad file descriptor");
  // Cleared so that a failed write which sets no errno is reported as "short write", not with a
  // stale code from an earlier call.
  errno = 0;
  if (!base::WriteAll(fd, line.data(), line.size())) return stdinWriteError(errno);
  return Error();
}

// Generic objects are read the way a decoder into a map reads them: exact
// member names, the last of duplicates winning.
const json::Node* member(const json::Node& obj, std::string_view name) {
  return obj.FindExact(name);
}

// Null stands for both an absent member and one of another type, so callers treat the two alike.
// The pointer leads into the node and must not outlive its document.
const std::string* stringMember(const json::Node& obj, std::string_view name) {
  const json::Node* v = member(obj, name);
  return v && v->kind() == json::Kind::String ? &v->str() : nullptr;
}

// The text of an update's "content" (a string, an object with "text", or a
// list of either); `sole` is set to the string node that holds all of it,
// if one does, and `ends` to the lone surrogates at the ends of the literals
// that make it.
std::string contentText(const json::Node& content, const json::Node** sole,
                        base::LoneSurrogates* ends) {
  switch (content.kind()) {
    case json::Kind::String:
      if (sole) *sole = &content;
      if (ends) *ends = base::LiteralLoneSurrogates(content.raw());
      return content.str();
    case json::Kind::Object: {
      const json::Node* text = member(content, "text");
      if (!text || text->kind() != json::Kind::String) return {};
      if (sole) *sole = text;
      if (ends) *ends = base::LiteralLoneSurrogates(text->raw());
      return text->str();
    }
    case json::Kind::Array: {
      std::string joined;
      for (const json::Node& entry : content.items()) {
        if (entry.kind() != json::Kind::Object) continue;
        const json::Node* inner = member(entry, "content");
        const json::Node* text = nullptr;
        if (inner && inner->kind() == json::Kind::Object) text = member(*inner, "text");
        if (!text || text->kind() != json::Kind::String) text = member(entry, "text");
        if (!text || text->kind() != json::Kind::String || text->str().empty()) continue;
        if (ends) {
          const base::LoneSurrogates e = base::LiteralLoneSurrogates(text->raw());
          if (joined.empty()) ends->leading = e.leading;
          ends->trailing = e.trailing;
        }
        joined += text->str();
      }
      return joined;
    }
    default: return {};
  }
}

const json::Node* updateOf(const json::Node& params) {
  const json::Node* update = member(params, "update");
  return update && update->kind() == json::Kind::Object ? update : nullptr;
}

// The message text of a "session/update" whose params are this value (an
// update without a kind counts as a message), with `sole` and `ends` as for
// contentText.
std::string updateText(const json::Node& params, const json::Node** sole = nullptr,
                       base::LoneSurrogates* ends = nullptr) {
  const json::Node* update = updateOf(params);
  if (!update) return {};
  const std::string* kind = stringMember(*update, "sessionUpdate");
  if (kind && !kind->empty() && !kind->starts_with("agent_message")) return {};
  const json::Node* content = member(*update, "content");
  return content ? contentText(*content, sole, ends) : std::string();
}

// The line that names the agent's own tool of a "tool_call" update: the
// title it gave, else its kind with the main argument of its input (or the
// first location's path).
std::string updateActivity(const json::Node& update) {
  if (const std::string* title = stringMember(update, "title")) {
    if (std::string line = converter::activityTitle(*title); !line.empty()) return line;
  }
  const std::string* kind = stringMember(update, "kind");
  const std::string tool = kind && !kind->empty() ? *kind : std::string("tool");
  const json::Node* input = member(update, "rawInput");
  if (input && input->kind() == json::Kind::Object) {
    std::string line = converter::activityLine(tool, input);
    if (line != converter::activityLine(tool, nullptr)) return line;
  }
  if (const json::Node* locations = member(update, "locations");
      locations && locations->kind() == json::Kind::Array && !locations->items().empty()) {
    return converter::activityLine(tool, &locations->items().front());
  }
  return converter::activityLine(tool, nullptr);
}

// The rest of an update besides its message text: a thought's text (with
// `sole` and `ends`) or a tool call's activity.
void readOtherUpdate(const json::Node& params, acpMessage& msg, const json::Node** sole) {
  const json::Node* update = updateOf(params);
  if (!update) return;
  const std::string* kind = stringMember(*update, "sessionUpdate");
  if (!kind) return;
  if (*kind == "agent_thought_chunk") {
    msg.UpdateIsThought = true;
    if (const json::Node* content = member(*update, "content")) {
      msg.UpdateThought = contentText(*content, sole, &msg.UpdateEnds);
    }
  } else if (*kind == "tool_call") {
    msg.UpdateActivity = updateActivity(*update);
  }
}

// parseACPMessage of a parsed line; for an update whose text one string
// node holds, `params` and `text` are set to that node and the params.
base::Result<acpMessage> decodeLine(const json::Document& doc, const json::Node** params,
                                    const json::Node** text) {
  if (doc.root().kind() != json::Kind::Object) return base::Fail("acp message is not an object");
  base::Result<acpMessage> msg = json::DecodeRoot<acpMessage>(doc.root(), decodeACPMessage);
  if (msg && msg->Method == "session/update") {
    // The node the raw params were taken from.
    if (const json::Node* p = doc.root().Find("params")) {
      *params = p;
      msg->UpdateText = updateText(*p, text, &msg->UpdateEnds);
      if (msg->UpdateText.empty()) readOtherUpdate(*p, *msg, text);
    }
  }
  return msg;
}

}  // namespace

base::Result<acpMessage> parseACPMessage(std::string_view line) {
  auto doc = json::ParseWhole(line);
  if (!doc) return base::Fail(doc.error());
  // Needed only to call decodeLine. Both would point into doc, which ends with this function, so
  // they are not passed on.
  const json::Node* params = nullptr;
  const json::Node* text = nullptr;
  return decodeLine(*doc, &params, &text);
}

base::Result<acpMessage> acpLineReader::Parse(std::string_view line) {
  if (!before_.empty() && line.size() >= before_.size() + after_.size() &&
      line.starts_with(before_) && line.ends_with(after_)) {
    // From the quote that ends before_ to the one that starts after_: when
    // that reads as one string literal, the line has the same tokens as the
    // one the parts came from, with another text.
    const std::string_view literal =
        line.substr(before_.size() - 1, line.size() - before_.size() - after_.size() + 2);
    auto text = json::ParseWhole(literal);
    if (text && text->root().kind() == json::Kind::String) {
      acpMessage msg = last_;
      msg.Params.replace(textInParams_, lastLiteral_, literal.substr(1, literal.size() - 2));
      (last_.UpdateIsThought ? msg.UpdateThought : msg.UpdateText) = text->root().str();
      msg.UpdateEnds = base::LiteralLoneSurrogates(literal);
      return msg;
    }
  }
  auto doc = json::ParseWhole(line);
  if (!doc) return base::Fail(doc.error());
  const json::Node* params = nullptr;
  const json::Node* text = nullptr;
  base::Result<acpMessage> msg = decodeLine(*doc, &params, &text);
  if (msg && text) {
    // Offsets in the document's copy of the line are offsets in the line.
    const auto offset = [&](const json::Node& n) {
      return static_cast<std::size_t>(n.raw().data() - doc->text().data());
    };
    const std::size_t at = offset(*text);
    const std::size_t size = text->raw().size();
    before_.assign(line.substr(0, at + 1));
    after_.assign(line.substr(at + size - 1));
    last_ = *msg;
    textInParams_ = at + 1 - offset(*params);
    lastLiteral_ = size - 2;
  }
  return msg;
}

namespace {

std::string marshalEnvelope(std::optional<std::int64_t> id, const std::string& method,
                            const std::optional<json::Value>& params) {
  // Params are written to a buffer of their own, so that a failure part way can be dropped without
  // leaving half a value in the envelope.
  std::string paramsText;
  if (params) {
    json::Writer pw(paramsText);
    json::Write(pw, *params);
    if (!pw.ok()) paramsText.clear();
  }
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("jsonrpc").String("2.0");
  // Tests presence, not value: an id of 0 is still written.
  if (id) w.Key("id").Int(*id);
  if (!method.empty()) w.Key("method").String(method);
  if (!paramsText.empty()) w.Key("params").Raw(paramsText);
  w.EndObject();
  return out;
}

}  // namespace

std::string marshalACPRequest(std::int64_t id, const std::string& method,
                              const std::optional<json::Value>& params) {
  return marshalEnvelope(id, method, params);
}

std::string marshalACPNotification(const std::string& method,
                                   const std::optional<json::Value>& params) {
  return marshalEnvelope(std::nullopt, method, params);
}

Error notifyACP(int stdinFd, const std::string& method, const std::optional<json::Value>& params) {
  return writeLine(stdinFd, marshalACPNotification(method, params));
}

Error sendACP(int stdinFd, std::int64_t id, const std::string& method,
              const std::optional<json::Value>& params) {
  return writeLine(stdinFd, marshalACPRequest(id, method, params));
}

Error writeACPLineUntil(int stdinFd, std::string line, const base::Signal& stop, bool& stopped) {
  stopped = false;
  line.push_back('\n');
  if (stdinFd < 0) return Error::New("write acp stdin: bad file descriptor");
  errno = 0;
  switch (base::WriteAllUntil(stdinFd, line.data(), line.size(), stop)) {
    case base::WriteOutcome::Written: return Error();
    // Both the flag and an error are set, so a caller that checks only the error still sees a
    // failure. Part of the line may already be in the pipe, and another line written after it
    // would run into that fragment.
    case base::WriteOutcome::Stopped: stopped = true; return Error::New("write acp stdin: stopped");
    case base::WriteOutcome::Failed: break;
  }
  return stdinWriteError(errno);
}

Error respondACP(int stdinFd, std::int64_t id, const json::Value& result) {
  json::Value reply = json::Value::MakeObject();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = result;
  return writeLine(stdinFd, json::Marshal(reply));
}

// Params that do not parse give the same empty string as an update without text; the caller cannot
// tell them apart.
std::string extractACPText(std::string_view params) {
  auto doc = json::ParseWhole(params);
  if (!doc) return {};
  return updateText(doc->root());
}

// An empty object and nullopt differ: the worker sends the first as a reply and writes nothing for
// the second.
std::optional<json::Value> agentRequestReply(std::string_view method, std::string_view params) {
  if (method == "session/request_permission") {
    json::Value outcome = json::Value::MakeObject();
    outcome["outcome"] = "selected";
    outcome["optionId"] = "reject-once";
    json::Value result = json::Value::MakeObject();
    // The outcome is nested, giving {"outcome":{"outcome":"selected","optionId":"reject-once"}}.
    // The options offered in params are not consulted.
    result["outcome"] = std::move(outcome);
    return result;
  }
  if (!method.starts_with("cursor/")) return std::nullopt;
  json::Value result = json::Value::MakeObject();
  if (method == "cursor/create_plan") {
    result["approved"] = true;
  } else if (method == "cursor/ask_question") {
    // Stays empty when the params do not parse, the options are missing or empty, or the first has
    // no string id; the reply is still sent. Options with ids "a" and "b" select "a".
    std::string selected;
    if (auto doc = json::ParseWhole(params)) {
      const json::Node* options = member(doc->root(), "options");
      if (options && options->kind() == json::Kind::Array && !options->items().empty()) {
        if (const std::string* id = stringMember(options->items().front(), "id")) selected = *id;
      }
    }
    result["selectedId"] = selected;
  }
  return result;
}

}  // namespace quorvane::bridge
