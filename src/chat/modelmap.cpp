#include "chat/modelmap.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"

namespace quorvane::chat {
namespace {

// Requested names, lower case, to Cursor identifiers. Note: "claude-opus-4-20250514" deliberately
// reaches the 4.5 Opus identifier, and only "opus-4.6-max" reaches the Max one.
constexpr BuiltinModelName kShortAlias[] = {
    {"sonnet-4.6", "claude-4.6-sonnet-medium"},
    {"sonnet-4.6-thinking", "claude-4.6-sonnet-medium-thinking"},
    {"opus-4.6", "claude-4.6-opus-high"},
    {"opus-4.6-thinking", "claude-4.6-opus-high-thinking"},
    {"opus-4.6-max", "claude-4.6-opus-max"},
    {"sonnet-4.5", "claude-4.5-sonnet"},
    {"sonnet-4.5-thinking", "claude-4.5-sonnet-thinking"},
    {"opus-4.5", "claude-4.5-opus-high"},
    {"opus-4.5-thinking", "claude-4.5-opus-high-thinking"},
    {"sonnet-4", "claude-4-sonnet"},
    {"sonnet-4-thinking", "claude-4-sonnet-thinking"},
    {"claude-opus-4-6", "claude-4.6-opus-high"},
    {"claude-opus-4.6", "claude-4.6-opus-high"},
    {"claude-sonnet-4-6", "claude-4.6-sonnet-medium"},
    {"claude-sonnet-4.6", "claude-4.6-sonnet-medium"},
    {"claude-opus-4-5", "claude-4.5-opus-high"},
    {"claude-opus-4.5", "claude-4.5-opus-high"},
    {"claude-sonnet-4-5", "claude-4.5-sonnet"},
    {"claude-sonnet-4.5", "claude-4.5-sonnet"},
    {"claude-sonnet-4", "claude-4-sonnet"},
    {"claude-opus-4-6-thinking", "claude-4.6-opus-high-thinking"},
    {"claude-sonnet-4-6-thinking", "claude-4.6-sonnet-medium-thinking"},
    {"claude-opus-4-5-thinking", "claude-4.5-opus-high-thinking"},
    {"claude-sonnet-4-5-thinking", "claude-4.5-sonnet-thinking"},
    {"claude-sonnet-4-thinking", "claude-4-sonnet-thinking"},
    {"claude-sonnet-4-20250514", "claude-4-sonnet"},
    {"claude-opus-4-20250514", "claude-4.5-opus-high"},
    {"gpt-5.4", "gpt-5.4-medium"},
    {"gpt-5.4-fast", "gpt-5.4-medium-fast"},
    {"gemini-3.1", "gemini-3.1-pro"},
};

const std::unordered_map<std::string_view, std::string_view>& shortAlias() {
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    std::unordered_map<std::string_view, std::string_view> m;
    for (const BuiltinModelName& e : kShortAlias) m.emplace(e.Requested, e.CursorID);
    return m;
  }();
  return table;
}

// In the order the listing advertises them.
constexpr BuiltinModelAlias kReverseAliases[] = {
    {"claude-4.6-opus-high", "claude-opus-4-6", "Claude 4.6 Opus"},
    {"claude-4.6-opus-high-thinking", "claude-opus-4-6-thinking", "Claude 4.6 Opus (Thinking)"},
    {"claude-4.6-sonnet-medium", "claude-sonnet-4-6", "Claude 4.6 Sonnet"},
    {"claude-4.6-sonnet-medium-thinking", "claude-sonnet-4-6-thinking",
     "Claude 4.6 Sonnet (Thinking)"},
    {"claude-4.5-opus-high", "claude-opus-4-5", "Claude 4.5 Opus"},
    {"claude-4.5-opus-high-thinking", "claude-opus-4-5-thinking", "Claude 4.5 Opus (Thinking)"},
    {"claude-4.5-sonnet", "claude-sonnet-4-5", "Claude 4.5 Sonnet"},
    {"claude-4.5-sonnet-thinking", "claude-sonnet-4-5-thinking", "Claude 4.5 Sonnet (Thinking)"},
    {"claude-4-sonnet", "claude-sonnet-4", "Claude 4 Sonnet"},
    {"claude-4-sonnet-thinking", "claude-sonnet-4-thinking", "Claude 4 Sonnet (Thinking)"},
};

// Build the lookup at program start, before any request can read it.
[[maybe_unused]] const bool kTablesBuilt = (shortAlias(), true);

}  // namespace

std::string ModelKey(std::string_view name) {
  // Lower-case: ASCII letters, plus the two non-ASCII letters whose lower
  // case is an ASCII letter of a key (KELVIN SIGN, and I WITH DOT ABOVE).
  std::string key;
  std::string_view trimmed = base::TrimSpace(name);
  key.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if (trimmed.substr(i, 3) == "\xE2\x84\xAA") {
      key += 'k';
      i += 2;
    } else if (trimmed.substr(i, 2) == "\xC4\xB0") {
      key += 'i';
      i += 1;
    } else {
      key += base::LowerASCII(trimmed[i]);
    }
  }
  return key;
}

std::string ResolveToCursorModel(std::string_view requested) {
  if (requested.empty()) return {};
  if (auto it = shortAlias().find(ModelKey(requested)); it != shortAlias().end()) {
    return std::string(it->second);
  }
  return std::string(requested);
}

std::string ResolveToCursorModel(std::string_view requested, const ConfiguredAliases& configured) {
  if (!configured.empty() && !requested.empty()) {
    const std::string key = ModelKey(requested);
    for (const auto& [name, target] : configured) {
      if (ModelKey(name) == key) return target;
    }
  }
  return ResolveToCursorModel(requested);
}

std::vector<ModelAlias> GetAnthropicModelAliases(
    const std::vector<std::string>& availableCursorIDs) {
  const std::unordered_set<std::string_view> available(availableCursorIDs.begin(),
                                                       availableCursorIDs.end());
  std::vector<ModelAlias> out;
  for (const BuiltinModelAlias& e : kReverseAliases) {
    if (available.contains(e.CursorID)) {
      out.push_back(ModelAlias{std::string(e.AliasID), std::string(e.Name)});
    }
  }
  return out;
}

std::span<const BuiltinModelName> BuiltinModelNames() { return kShortAlias; }

std::span<const BuiltinModelAlias> BuiltinModelAliases() { return kReverseAliases; }

}  // namespace quorvane::chat
