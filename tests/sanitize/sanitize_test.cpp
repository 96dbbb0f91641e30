/*
 * Feeds input strings to Text and compares the whole result, so each expected string also fixes
 * what must stay untouched. One parameterised body runs every table row; the three tables cover
 * the billing line and its fields, the renamed products and domains, and the leading separators
 * with plain texts. Some rows pin the order in which the rules run, because one rule's output can
 * stop a later rule from matching. A last test calls Text from several threads on one shared
 * input.
 */
#include "sanitize/sanitize.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvane::sanitize {
namespace {

// One table row. The name becomes part of the test's name, so it may hold only ASCII letters,
// digits and underscores and must be unique within its table.
struct Case {
  const char* name;
  std::string in;
  std::string want;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Without it, a failing row would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// An empty fixture that only carries the parameter. The table prefix keeps the names apart, as in
// Billing/SanitizeText.Rewrites/empty against Edges/SanitizeText.Rewrites/empty.
class SanitizeText : public ::testing::TestWithParam<Case> {};

// Rule order shows in the row product_name_then_vendor: "Claude Code" turns into "Cursor" first,
// the self-description then no longer matches, and the vendor rule gives "Cursor's official CLI
// for Cursor".
TEST_P(SanitizeText, Rewrites) {
  const Case& c = GetParam();
  // Partial matches count as well: "cch=12ffz; more" loses "cch=12ff" up to the first non-hex
  // character, and the "; " stays because it does not directly follow the digits.
  EXPECT_EQ(Text(c.in), c.want) << "input: " << c.in;
}

// Billing header line and its fields.
INSTANTIATE_TEST_SUITE_P(
    Billing, SanitizeText,
    ::testing::Values(
        Case{"header_line_with_break",
             "x-anthropic-billing-header: cc_version=2.1; cch=00ff\nHello", "Hello"},
        Case{"header_name_any_case", "X-Anthropic-Billing-HEADER: abc\nsecond line\nthird",
             "second line\nthird"},
        Case{"header_only_without_break", "X-ANTHROPIC-BILLING-HEADER: cc_version=1.0.0", ""},
        Case{"header_later_keeps_earlier_lines", "first\nx-anthropic-billing-header: v\nlast",
             "first\nlast"},
        Case{"only_one_line_break_taken", "a\nx-anthropic-billing-header: v\n\nbody", "a\n\nbody"},
        Case{"three_fields_run",
             "cc_version=2.0.14.abc; cc_entrypoint=cli; cch=9f3a0c; Hello there", "Hello there"},
        Case{"fields_any_case_comma_separated",
             "CC_VERSION=1,CC_Entrypoint=sdk-ts,\tCCH=ABCdef, rest", "rest"},
        Case{"field_inside_a_word_stays", "xcc_version=1; keep", "xcc_version=1; keep"},
        Case{"field_without_value_stays", "cc_version=; keep", "cc_version=; keep"},
        Case{"version_value_ends_at_blank", "cc_version=1.2 tail", "tail"},
        Case{"cch_only_hex_prefix_removed", "cch=12ffz; more", "z; more"},
        Case{"cch_separator_only_right_after_digits", "x cch=abc ;next", "x ;next"},
        Case{"cch_blank_after_digits_removed", "x cch=abc  next", "x next"},
        Case{"cch_non_hex_value_stays", "cch=xyz12; more", "cch=xyz12; more"},
        Case{"cch_mixed_case_hex", "a cch=DeadBeef;b", "a b"}),
    CaseName);

// Names, the self-description and the domains.
INSTANTIATE_TEST_SUITE_P(
    Names, SanitizeText,
    ::testing::Values(
        Case{"self_description", "You are Claude Code, Anthropic's official CLI for Claude.",
             "You are Cursor, Cursor AI assistant."},
        Case{"self_description_typographic_apostrophe",
             "You are Claude Code, Anthropic\u2019s official CLI for Claude.",
             "You are Cursor, Cursor AI assistant."},
        Case{"self_description_any_case", "ANTHROPIC'S OFFICIAL CLI FOR CLAUDE",
             "Cursor AI assistant"},
        // (?i) folds Unicode simple cases: the long s U+017F folds to s.
        Case{"self_description_unicode_folding", "Anthropic'\u017F official CLI for Claude",
             "Cursor AI assistant"},
        Case{"self_description_other_apostrophe_stays", "Anthropic`s official CLI for Claude",
             "Cursor`s official CLI for Claude"},
        Case{"product_name_lower_case_stays",
             "You are claude code, Anthropic's official CLI for Claude.",
             "You are claude code, Cursor AI assistant."},
        Case{"product_name_whole_words_only", "Claude Codex and MyClaude Code",
             "Claude Codex and MyClaude Code"},
        Case{"product_name_then_vendor", "Anthropic's official CLI for Claude Code",
             "Cursor's official CLI for Cursor"},
        Case{"vendor_whole_word", "Made by Anthropic, (Anthropic).", "Made by Cursor, (Cursor)."},
        Case{"vendor_capitals_stay", "ANTHROPIC and anthropic", "ANTHROPIC and anthropic"},
        Case{"vendor_inside_word_stays", "Anthropics Anthropic_x Anthropic2 preAnthropic",
             "Anthropics Anthropic_x Anthropic2 preAnthropic"},
        // The word boundary is ASCII: a non-ASCII letter counts as a non-word character.
        Case{"vendor_next_to_non_ascii_letter", "\u00e9Anthropic\u00e9", "\u00e9Cursor\u00e9"},
        Case{"main_domain_lower", "see https://anthropic.com/news", "see https://cursor.com/news"},
        Case{"main_domain_capitals", "ANTHROPIC.COM and docs.AnThRoPiC.CoM",
             "cursor.com and docs.cursor.com"},
        // The whole-word vendor rule reaches the capitalised label first.
        Case{"main_domain_capitalised_label", "Anthropic.com", "Cursor.com"},
        Case{"chat_domain_mixed_case", "open claude.ai or https://Claude.AI/chat",
             "open cursor.sh or https://cursor.sh/chat"},
        Case{"domain_dot_is_literal", "anthropicxcom claudeXai", "anthropicxcom claudeXai"}),
    CaseName);

// Leading separators, and texts that come through untouched.
INSTANTIATE_TEST_SUITE_P(
    Edges, SanitizeText,
    ::testing::Values(
        Case{"leading_separators_removed", " ;, \t\n\r\f;word; and, more", "word; and, more"},
        Case{"separators_later_stay", "word ;, more", "word ;, more"},
        // \s does not include the vertical tab.
        Case{"vertical_tab_not_white_space", "\v;word", "\v;word"},
        Case{"separator_only_becomes_empty", " ; , ", ""},
        Case{"field_removal_then_leading_separator", "; cc_version=1 ;x", "x"},
        Case{"empty", "", ""},
        Case{"no_match", "Plain text\nwith lines, claude and code.",
             "Plain text\nwith lines, claude and code."},
        Case{"non_ascii_passes_through", "\u00fcber \u2019quoted\u2019 \xe6\x97\xa5\xe6\x9c\xac",
             "\u00fcber \u2019quoted\u2019 \xe6\x97\xa5\xe6\x9c\xac"}),
    CaseName);

// The rules are shared, read-only state: concurrent callers must all get the
// same answer (meaningful under the thread sanitizer).
TEST(SanitizeConcurrent, SameResultOnEveryThread) {
  // One input that needs three rules: the header line goes with its line break, then the product
  // name and the vendor name are replaced.
  const std::string in = "x-anthropic-billing-header: a\nYou are Claude Code, by Anthropic.";
  const std::string want = "You are Cursor, by Cursor.";
  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread writes only its own element, which needs no lock.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    // Capturing g by reference binds to the vector element, not to the loop variable, so it
    // outlives the iteration.
    threads.emplace_back([&g, &in] {
      // Repeating the call makes the threads overlap; each round overwrites the slot, so the last
      // result is the one compared.
      for (int i = 0; i < 200; ++i) g = Text(in);
    });
  }
  // Joining makes the writes visible to the reads below, and destroying a thread that is still
  // joinable would end the program.
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace quorvane::sanitize
