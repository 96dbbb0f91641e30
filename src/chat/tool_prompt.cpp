#include "chat/tool_prompt.h"

#include <mutex>
#include <random>
#include <set>
#include <utility>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "chat/caller_text.h"
#include "sanitize/sanitize.h"

namespace quorvane::chat {

base::Error checkToolSet(const ToolSet& set, std::string_view nameField) {
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < set.Tools.size(); ++i) {
    const std::string& name = set.Tools[i].Name;
    const std::string where = "tools[" + std::to_string(i) + "]." + std::string(nameField);
    if (name.empty()) return base::Error::New(where + " must not be empty");
    if (!seen.insert(name).second) {
      return base::Error::New(where + " " + base::Quote(name) + " is declared more than once");
    }
  }
  if (set.Choice == ToolChoice::Named && !set.Declares(set.ChoiceName)) {
    return base::Error::New("tool_choice names the tool " + base::Quote(set.ChoiceName) +
                            ", which is not declared");
  }
  return {};
}

// Choices of other kinds (of tools that are not offered) leave the agent
// free.
base::Error readOpenAIToolChoice(std::string_view raw, ToolSet& set) {
  if (raw.empty()) return {};
  auto doc = base::json::ParseWhole(raw);
  if (!doc) return {};
  const base::json::Node& v = doc->root();
  if (v.kind() == base::json::Kind::String) {
    if (v.str() == "none") {
      set.Choice = ToolChoice::None;
    } else if (v.str() == "required") {
      set.Choice = ToolChoice::Required;
    } else if (v.str() != "auto") {
      return base::Error::New(
          "tool_choice must be \"none\", \"auto\", \"required\" or a function, got " +
          base::Quote(v.str()));
    }
    return {};
  }
  if (v.kind() != base::json::Kind::Object) return {};
  const base::json::Node* type = v.Find("type");
  if (!type || type->kind() != base::json::Kind::String || type->str() != "function") return {};
  set.Choice = ToolChoice::Named;
  // The chat API nests the name ({"type":"function","function":{"name":…}}),
  // the Responses API does not ({"type":"function","name":…}).
  const base::json::Node* holder = v.Find("function");
  if (!holder || holder->kind() != base::json::Kind::Object) holder = &v;
  if (const base::json::Node* name = holder->Find("name");
      name && name->kind() == base::json::Kind::String) {
    set.ChoiceName = name->str();
  }
  return {};
}

std::string schemaText(std::string_view raw, SchemaLayout layout) {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty()) return "{}";
  auto doc = base::json::ParseWhole(trimmed);
  if (!doc) return std::string(trimmed);
  if (layout == SchemaLayout::Compact) return base::json::Compact(doc->root());
  auto value = base::json::ToValue(doc->root());
  if (!value) return std::string(trimmed);
  return base::json::MarshalIndent(*value);
}

namespace {

const char* choiceLine(const ToolSet& tools) {
  switch (tools.Choice) {
    case ToolChoice::None: return "Do not call any tool in this answer: answer in plain text.";
    case ToolChoice::Required: return "You must call at least one of the tools in this answer.";
    case ToolChoice::Named: return nullptr;  // names the tool
    case ToolChoice::Auto: break;
  }
  return "Call a tool when you need one; when you need none, answer in plain text.";
}

}  // namespace

std::string toolCallSection(const ToolSet& tools) {
  std::string out =
      "Tools (they belong to the caller, not to you; the caller runs a tool when you call it "
      "and sends you its result):\n";
  for (const ToolDeclaration& t : tools.Tools) {
    out += "\nFunction: " + neutralText(base::Quote(t.Name));
    out += "\nDescription: " +
           (t.Description.empty() ? std::string() : neutralText(sanitize::Text(t.Description)));
    out += "\nParameters: " + neutralJSON(schemaText(t.Parameters, SchemaLayout::Compact));
    out += '\n';
  }
  out +=
      "\nTo call tools, answer with nothing but one or more blocks of exactly this form, one "
      "per call, and end your answer there:\n"
      "<tool_use name=\"TOOL_NAME\">\n"
      "{\"ARGUMENT\": \"VALUE\"}\n"
      "</tool_use>\n"
      "The name is one of the tools above, in double quotes; the arguments are one JSON object "
      "that fits the tool's parameters. The caller answers each call with a tool_result block "
      "that names it; then go on. Earlier calls and their results appear in the conversation in "
      "that same form. Use these tools, not tools of your own, for what they do.\n";
  if (const char* line = choiceLine(tools)) {
    out += line;
  } else {
    out += "You must call the tool " + base::Quote(tools.ChoiceName) + " in this answer.";
  }
  if (!tools.Parallel && tools.Choice != ToolChoice::None) {
    out += "\nCall at most one tool in this answer.";
  }
  return out;
}

std::string toolListing(const std::vector<ToolDeclaration>& tools) {
  if (tools.empty()) return "";
  std::vector<std::string> lines = {
      "Available tools (they belong to the caller, not to you; describe your",
      "intended call in plain text and the caller will execute it):",
      "",
  };
  for (const ToolDeclaration& t : tools) {
    std::string description =
        t.Description.empty() ? "" : neutralText(sanitize::Text(t.Description));
    lines.push_back("Function: " + neutralName(t.Name));
    lines.push_back("Description: " + description);
    lines.push_back("Parameters: " + neutralJSON(schemaText(t.Parameters, SchemaLayout::Indented)));
    lines.push_back("");
  }
  std::string out = base::Join(lines, "\n");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string toolUseBlock(std::string_view id, std::string_view name, std::string_view args) {
  std::string out = "<tool_use id=" + neutralText(base::Quote(id)) +
                    " name=" + neutralText(base::Quote(name)) + ">\n";
  out += args;
  out += "\n</tool_use>";
  return out;
}

std::string toolResultBlock(std::string_view id, bool isError, std::string_view body) {
  std::string out = "<tool_result tool_use_id=" + neutralText(base::Quote(id));
  if (isError) out += " is_error=\"true\"";
  out += ">\n";
  out += body;
  out += "\n</tool_result>";
  return out;
}

std::string callArguments(std::string_view json) {
  std::string_view trimmed = base::TrimSpace(json);
  if (trimmed.empty()) return "{}";
  if (auto doc = base::json::ParseWhole(trimmed)) return base::json::Compact(doc->root());
  std::string out;
  base::json::AppendString(out, json);
  return out;
}

std::string newToolCallID(std::string_view prefix) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // One generator for the process: ids are made rarely, and a thread-local
  // one would sit in the memory of every thread, also those that never call.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string id(prefix);
  std::lock_guard lk(mu);
  for (int i = 0; i < 24; ++i) id += kAlphabet[pick(rng)];
  return id;
}

}  // namespace quorvane::chat
