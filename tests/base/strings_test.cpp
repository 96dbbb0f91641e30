/*
 * Runs TrimSpace over a table of inputs spelled as raw UTF-8 bytes, checking which code points are
 * trimmed and that malformed bytes stay put.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::base {
namespace {

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* name;
    // A std::string carries its length, so the NUL case really holds two bytes; built from a bare
    // literal it would end at the NUL and compare empty with empty.
    std::string in;
    std::string want;
  };
  // A hex escape swallows every hex digit after it, so the letter following one must not be a to
  // f; x and t end it.
  const Case cases[] = {
      {"empty", "", ""},
      {"only ascii space", " \t\n\v\f\r", ""},
      {"ascii around", "  \tabc \r\n", "abc"},
      {"inner space kept", " a b\tc ", "a b\tc"},
      {"next line U+0085", "\xC2\x85x\xC2\x85", "x"},
      {"no-break space U+00A0", "\xC2\xA0x\xC2\xA0", "x"},
      {"ogham space U+1680", "\xE1\x9A\x80x", "x"},
      {"en quad and hair space", "\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"line and paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"multibyte text kept", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
      {"lone continuation byte stops the trim", "\x85 x \xA0", "\x85 x \xA0"},
      {"overlong space is not space", "\xC0\xA0x", "\xC0\xA0x"},
      {"truncated sequence at end kept", "x \xE2\x80", "x \xE2\x80"},
      {"NUL is not space", std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvane::base
