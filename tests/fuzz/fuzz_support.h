// Checks shared by the fuzz tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"
#include "chat/toolcalls.h"
#include "fuzz/mutator.h"

namespace quorvane::fuzz {

// What a failure shows: the round (with the fixed seed, enough to draw the
// input again) and the input.
inline std::string Where(int round, std::string_view input) {
  return "round " + std::to_string(round) + ", input \"" + Shown(input) + "\"";
}

inline bool WholeUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    const std::size_t n = base::DecodeUTF8(s, r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Nesting depth of a parsed value (a scalar is 0).
inline int Depth(const base::json::Node& n) {
  int deepest = 0;
  for (const base::json::Node& item : n.items()) deepest = std::max(deepest, Depth(item));
  for (const auto& member : n.members()) deepest = std::max(deepest, Depth(member.second));
  const bool container =
      n.kind() == base::json::Kind::Array || n.kind() == base::json::Kind::Object;
  return deepest + (container ? 1 : 0);
}

// Arguments as the splitter hands them out: one JSON object, written
// compactly, so free of raw tag brackets.
inline ::testing::AssertionResult IsCallArguments(std::string_view args) {
  auto doc = base::json::ParseWhole(args);
  if (!doc) return ::testing::AssertionFailure() << "arguments are not JSON: " << Shown(args);
  if (doc->root().kind() != base::json::Kind::Object) {
    return ::testing::AssertionFailure() << "arguments are not an object: " << Shown(args);
  }
  if (args.find_first_of("<>") != std::string_view::npos) {
    return ::testing::AssertionFailure() << "raw tag bracket in arguments: " << Shown(args);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace quorvane::fuzz
