// Model names: what clients ask for, mapped onto the identifiers the Cursor
// agent understands, and the Anthropic-style names advertised in the model
// listing for identifiers the agent reports.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::chat {

// One advertised alias: the Anthropic-style name and a display name.
struct ModelAlias {
  std::string ID;
  std::string Name;

  bool operator==(const ModelAlias&) const = default;
};

// The identifier to hand to the agent for a requested model name. Known
// names match after trimming and lower-casing; anything else comes back
// exactly as given. The empty name stays empty.
std::string ResolveToCursorModel(std::string_view requested);

// A client's model name and the Cursor id it stands for, as configured.
using ConfiguredAliases = std::vector<std::pair<std::string, std::string>>;
// The same, with the configured names looked up first (matched the same way).
std::string ResolveToCursorModel(std::string_view requested, const ConfiguredAliases& configured);

// The form in which names are matched: trimmed, letters in lower case.
std::string ModelKey(std::string_view name);

// The aliases of the identifiers in availableCursorIDs, in the fixed table
// order, each at most once.
std::vector<ModelAlias> GetAnthropicModelAliases(
    const std::vector<std::string>& availableCursorIDs);

// The built-in tables, so that checks can run over every entry.
// A requested name in its matching form (see ModelKey) and its Cursor identifier.
struct BuiltinModelName {
  std::string_view Requested;
  std::string_view CursorID;
};
std::span<const BuiltinModelName> BuiltinModelNames();
// An advertised alias of a Cursor identifier, in listing order.
struct BuiltinModelAlias {
  std::string_view CursorID;
  std::string_view AliasID;
  std::string_view Name;
};
std::span<const BuiltinModelAlias> BuiltinModelAliases();

}  // namespace quorvane::chat
