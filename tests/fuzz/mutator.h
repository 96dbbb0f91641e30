// A small deterministic mutation engine for the fuzz tests: inputs grow out
// of a seed corpus by byte flips, inserts, deletes, splices of other corpus
// entries, truncation, replacement of whole JSON values (so that a decoder
// meets every member with every kind of value, not only syntax errors),
// deep nesting, long strings and bytes that are not valid UTF-8.
//
// Every run draws the same inputs: the generator is std::mt19937_64 (whose
// output the standard fixes) with a fixed seed per test, reduced with % only.
// QV_FUZZ_SCALE=N multiplies the rounds and QV_FUZZ_SEED=S shifts the seeds,
// for a longer campaign by hand; CI runs neither.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "support/sanitizers.h"

#if defined(QV_UNDER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace quorvane::fuzz {

// The input being tried, printed when a sanitizer stops the process, so that
// a crash names what caused it (the gtest trace is lost then).
inline std::string& CurrentInput() {
  static std::string input;
  return input;
}

inline std::string Shown(std::string_view s, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

inline void PrintCurrentInput() {
  const std::string shown = Shown(CurrentInput(), 4000);
  std::fprintf(stderr, "\nfuzz input at the failure: \"%s\"\n", shown.c_str());
}

}  // namespace quorvane::fuzz

#if defined(QV_UNDER_ASAN)
// UBSan calls this hook of its runtime (weak there) before each report; the
// tree stops at the first. Weak here too, as every fuzz source includes it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name for the hook
extern "C" __attribute__((weak)) void __ubsan_on_report() { quorvane::fuzz::PrintCurrentInput(); }
#endif

namespace quorvane::fuzz {

inline void InstallCrashReport() {
#if defined(QV_UNDER_ASAN)
  static bool installed = false;
  if (installed) return;
  installed = true;
  __sanitizer_set_death_callback(PrintCurrentInput);
#endif
}

inline std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Rounds of a test: base times QV_FUZZ_SCALE.
inline int Rounds(int base) {
  const std::uint64_t scale = EnvNumber("QV_FUZZ_SCALE", 1);
  return static_cast<int>(static_cast<std::uint64_t>(base) * (scale == 0 ? 1 : scale));
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> corpus)
      : rng_(seed + EnvNumber("QV_FUZZ_SEED", 0)), corpus_(std::move(corpus)) {
    for (const std::string& entry : corpus_) collectValues(entry);
    InstallCrashReport();
  }

  std::uint64_t Next() { return rng_(); }
  // A number in [0, n); n > 0.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  bool OneIn(std::size_t n) { return Below(n) == 0; }

  const std::vector<std::string>& Corpus() const { return corpus_; }
  const std::string& Pick() { return corpus_[Below(corpus_.size())]; }

  // A corpus entry with one to four mutations; now and then the entry as it is.
  std::string Input() {
    std::string s = Pick();
    if (OneIn(16)) return s;
    // One mutation half of the time, fewer inputs with many: most should
    // still get past the syntax.
    MutateOnce(s);
    for (int i = 0; i < 3 && OneIn(2); ++i) MutateOnce(s);
    return s;
  }

  void MutateOnce(std::string& s) {
    switch (Below(12)) {
      case 0:  // flip one bit
        if (!s.empty()) {
          // The bit is drawn before the byte, so that a seed keeps giving the same mutations.
          const unsigned bit = 1u << Below(8);
          char& c = s[Below(s.size())];
          c = static_cast<char>(static_cast<unsigned char>(c) ^ bit);
        }
        break;
      case 1:  // any byte
        if (!s.empty()) s[Below(s.size())] = static_cast<char>(Below(256));
        break;
      case 2:  // a token the readers look at
        s.insert(Below(s.size() + 1), Token());
        break;
      case 3: {  // delete a range
        if (s.empty()) break;
        const std::size_t at = Below(s.size());
        s.erase(at, 1 + Below(std::min<std::size_t>(s.size() - at, 32)));
        break;
      }
      case 4: {  // repeat a range
        if (s.empty()) break;
        const std::size_t at = Below(s.size());
        const std::size_t len = 1 + Below(std::min<std::size_t>(s.size() - at, 64));
        s.insert(at, s.substr(at, len));
        break;
      }
      case 5: {  // a piece of another entry
        const std::string& other = Pick();
        if (other.empty()) break;
        const std::size_t from = Below(other.size());
        const std::size_t len = 1 + Below(other.size() - from);
        s.insert(Below(s.size() + 1), other.substr(from, len));
        break;
      }
      case 6: {  // the head of this one, the tail of another
        const std::string& other = Pick();
        s = s.substr(0, Below(s.size() + 1)) + other.substr(Below(other.size() + 1));
        break;
      }
      case 7:  // truncate
        s.resize(Below(s.size() + 1));
        break;
      case 8:
      case 9:  // a whole value replaced (twice as likely: it reaches the decoders)
        ReplaceValue(s);
        break;
      case 10:  // bytes that are not UTF-8
        s.insert(Below(s.size() + 1), BadUtf8());
        break;
      default:  // something big
        s.insert(Below(s.size() + 1), Big());
        break;
    }
  }

  // Replaces one JSON value of s (when s parses) by another value: one from
  // the corpus, a scalar of an edge kind, a deep nest or a long string.
  void ReplaceValue(std::string& s) {
    auto doc = base::json::ParseFirst(s);
    if (!doc) {
      MutateOnce(s);
      return;
    }
    std::vector<std::string_view> spans;
    collectSpans(doc->root(), spans);
    const std::string_view victim = spans[Below(spans.size())];
    const std::size_t at = static_cast<std::size_t>(victim.data() - doc->text().data());
    s.replace(at, victim.size(), Value());
  }

  // A JSON value to put somewhere.
  std::string Value() {
    switch (Below(6)) {
      case 0:
      case 1:
        if (!values_.empty()) return values_[Below(values_.size())];
        [[fallthrough]];
      case 2: {
        static const char* const scalars[] = {"null",
                                              "true",
                                              "false",
                                              "0",
                                              "-0",
                                              "1",
                                              "-1",
                                              "1.5",
                                              "1e3",
                                              "-1e-7",
                                              "1e999",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "-9223372036854775809",
                                              "123456789012345678901234567890",
                                              "\"\"",
                                              "\"x\"",
                                              "\"\\u0000\"",
                                              "\"\\ud800\"",
                                              "\"\\udc00\\ud800\"",
                                              "\"\\uD83D\\uDE00\"",
                                              "\"\\\"\"",
                                              "\"</tool_use>\"",
                                              "\"--help\"",
                                              "\"\\t--version\"",
                                              "[]",
                                              "{}",
                                              "[null]",
                                              "{\"\":null}",
                                              "\"text\"",
                                              "\"tool_use\"",
                                              "\"tool_result\"",
                                              "\"function\"",
                                              "\"assistant\"",
                                              "\"user\"",
                                              "\"system\"",
                                              "\"tool\"",
                                              "\"developer\"",
                                              "\"result\"",
                                              "\"session/update\"",
                                              "\"agent_message_chunk\"",
                                              "\"image_url\"",
                                              "\"input_text\"",
                                              "\"function_call\"",
                                              "\"function_call_output\"",
                                              "\"message\""};
        return scalars[Below(std::size(scalars))];
      }
      case 3: return Nest();
      case 4: {
        std::string v = "\"";
        v += Big();
        v += '"';
        return v;
      }
      default: {
        std::string v = "\"";
        v += BadUtf8();
        v += '"';
        return v;
      }
    }
  }

  // Nesting around the parser's limit of 1000 levels and the splitter's 64.
  std::string Nest() {
    static const std::size_t depths[] = {2, 63, 64, 65, 200, 999, 1000, 1001, 5000};
    const std::size_t d = depths[Below(std::size(depths))];
    std::string v;
    const bool objects = OneIn(2);
    for (std::size_t i = 0; i < d; ++i) v += objects ? "{\"a\":" : "[";
    v += OneIn(4) ? "" : "1";  // now and then left unfinished inside
    for (std::size_t i = 0; i < d; ++i) v += objects ? "}" : "]";
    return v;
  }

  // A long run, usually inside what becomes a string.
  std::string Big() {
    static const std::size_t sizes[] = {100, 4096, 65536, 70000};
    std::size_t n = sizes[Below(std::size(sizes))];
    if (OneIn(64)) n = (std::size_t{1} << 20) + 16;  // past the splitter's block limit
    switch (Below(4)) {
      case 0: return std::string(n, 'x');
      case 1: {
        std::string v;
        while (v.size() < n) v += "\\u00e9";
        return v;
      }
      case 2: {
        std::string v;
        while (v.size() < n) v += "\xe2\x98\x80";
        return v;
      }
      default: {
        std::string v;
        while (v.size() < n) v += "\\\"<>&";
        return v;
      }
    }
  }

  std::string BadUtf8() {
    using namespace std::string_view_literals;
    static const std::string_view bad[] = {"\xff"sv,
                                           "\xfe\xff"sv,
                                           "\x80"sv,
                                           "\xc3"sv,
                                           "\xe2\x98"sv,
                                           "\xf0\x9f\x98"sv,  // cut short
                                           "\xc0\xaf"sv,
                                           "\xe0\x80\xaf"sv,      // overlong
                                           "\xed\xa0\x80"sv,      // a surrogate
                                           "\xf4\x90\x80\x80"sv,  // past U+10FFFF
                                           "\xf8\x88\x80\x80\x80"sv,
                                           "\0"sv,
                                           "\x7f"sv,
                                           "\xc2\xa0"sv,
                                           "\xe2\x80\xa8"sv};
    return std::string(bad[Below(std::size(bad))]);
  }

  std::string Token() {
    static const char* const tokens[] = {
        "{",    "}",    "[",         "]",           "\"",  ":",        ",",
        " ",    "\n",   "\r\n",      "\\",          "\\u", "\\ud83d",  "\\n",
        "null", "true", "-",         "0",           "1e",  ".5",       "\"a\":",
        "<",    ">",    "<tool_use", "</tool_use>", "```", " name=\"", "\" id=\""};
    return tokens[Below(std::size(tokens))];
  }

 private:
  static void collectSpans(const base::json::Node& n, std::vector<std::string_view>& out) {
    out.push_back(n.raw());
    for (const base::json::Node& item : n.items()) collectSpans(item, out);
    for (const auto& member : n.members()) collectSpans(member.second, out);
  }

  void collectValues(const std::string& entry) {
    auto doc = base::json::ParseFirst(entry);
    if (!doc) return;
    std::vector<std::string_view> spans;
    collectSpans(doc->root(), spans);
    for (std::string_view v : spans) values_.emplace_back(v);
  }

  std::mt19937_64 rng_;
  std::vector<std::string> corpus_;
  std::vector<std::string> values_;  // every value of every corpus entry
};

}  // namespace quorvane::fuzz
