#include "sanitize/sanitize.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace quorvane::sanitize {
namespace {

// One rewriting step: every non-overlapping match of pattern becomes the
// literal text replace.
struct rule {
  std::unique_ptr<const RE2> pattern;
  std::string replace;  // already escaped for RE2's rewrite syntax
};

// RE2's defaults give exactly the dialect the patterns are written for:
// UTF-8 with Unicode simple case folding under (?i), leftmost-first greedy
// matching, \s as [\t\n\f\r ] (no vertical tab), \b on ASCII word characters,
// and ^ only at the start of the whole text.
std::vector<rule> compileRules() {
  struct ruleText {
    const char* pattern;
    const char* replace;
  };
  static constexpr ruleText kRules[] = {
      // A billing header line, with its line break when it has one.
      {R"((?i)x-anthropic-billing-header:[^\n]*\n?)", ""},
      // Header fields, each with one trailing separator and the blanks after it.
      {R"((?i)\bcc_version=[^\s;,\n]+[;,]?\s*)", ""},
      {R"((?i)\bcc_entrypoint=[^\s;,\n]+[;,]?\s*)", ""},
      {R"((?i)\bcch=[a-f0-9]+[;,]?\s*)", ""},
      // The product name must go before the self-description is matched, and
      // the self-description before the bare vendor name, or the phrase would
      // come out half rewritten.
      {R"(\bClaude Code\b)", "Cursor"},
      {R"((?i)Anthropic['\x{2019}]s official CLI for Claude)", "Cursor AI assistant"},
      {R"(\bAnthropic\b)", "Cursor"},
      {R"((?i)anthropic\.com)", "cursor.com"},
      {R"((?i)claude\.ai)", "cursor.sh"},
      // Whatever separators the removals above left at the very start.
      {R"(^[;,\s]+)", ""},
  };

  RE2::Options opts;
  opts.set_log_errors(false);
  std::vector<rule> out;
  out.reserve(std::size(kRules));
  for (const ruleText& s : kRules) {
    auto re = std::make_unique<const RE2>(s.pattern, opts);
    if (!re->ok()) {
      std::fprintf(stderr, "sanitize: cannot compile rule %s: %s\n", s.pattern,
                   re->error().c_str());
      std::abort();
    }
    // GlobalReplace reads \0..\9 and \\ in the rewrite; the replacements are
    // literal, so any backslash is doubled.
    std::string replace;
    for (const char* p = s.replace; *p != '\0'; ++p) {
      if (*p == '\\') replace += '\\';
      replace += *p;
    }
    out.push_back(rule{std::move(re), std::move(replace)});
  }
  return out;
}

const std::vector<rule>& rules() {
  static const std::vector<rule> compiled = compileRules();
  return compiled;
}

// Compile at program start so that a bad pattern stops start-up rather than
// the first request.
[[maybe_unused]] const std::vector<rule>& kCompiledAtStart = rules();

}  // namespace

std::string Text(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  for (const rule& r : rules()) {
    RE2::GlobalReplace(&out, *r.pattern, r.replace);
  }
  return out;
}

}  // namespace quorvane::sanitize
