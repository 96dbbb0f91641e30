// UTF-16 surrogate pairs split between two JSON strings.
//
// An agent that writes its answer as JSON strings piece by piece may cut a
// character outside the Basic Multilingual Plane between its two UTF-16
// halves: one string ends in a high surrogate escape ("\ud83d") and the next
// begins with the low one ("\ude00"). The JSON reader reads each lone half as
// U+FFFD; SurrogateJoiner puts the two back together into one character.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::base {

// The lone surrogate escapes at the two ends of a JSON string literal (its
// quotes included), 0 where there is none: `leading` a low surrogate escape
// right after the opening quote, `trailing` a high surrogate escape right
// before the closing quote that no low one follows. A literal that is not
// well formed gives none.
struct LoneSurrogates {
  char16_t leading = 0;
  char16_t trailing = 0;
  bool any() const { return leading != 0 || trailing != 0; }
};
LoneSurrogates LiteralLoneSurrogates(std::string_view literal);

// Joins the pieces of one text: a piece whose literal ends in a lone high
// half gives that half's U+FFFD up and holds the half back; when the next
// piece's literal starts with a low half, the two make one character there,
// otherwise the held half goes out as the U+FFFD it was. One joiner serves
// one text, by one thread.
class SurrogateJoiner {
 public:
  // The decoded piece `text`, with the ends of its literal, made into what
  // goes out now (possibly empty).
  void Join(std::string& text, LoneSurrogates ends);
  // A held half, as the U+FFFD it reads as once no piece follows; nothing
  // when none is held.
  void Release(std::string& out);
  bool holding() const { return held_ != 0; }

 private:
  char16_t held_ = 0;
};

}  // namespace quorvane::base
