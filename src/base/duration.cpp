#include "base/duration.h"

#include <cstdint>

namespace quorvane::base {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped (and no
// point when nothing is left of it) in front of buf[0, w); returns the new w.
int PutFraction(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int PutInt(char* buf, int w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Unsigned so that the most negative value has a magnitude too.
  std::uint64_t u = ns < 0 ? ~static_cast<std::uint64_t>(ns) + 1 : static_cast<std::uint64_t>(ns);

  // Built from the right; 32 bytes hold the longest value, -2562047h47m16.854775808s.
  char buf[32];
  int w = sizeof buf;
  if (u < 1'000'000'000) {
    int prec = 0;
    if (u < 1'000) {
      buf[--w] = 's';
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      // U+00B5 MICRO SIGN, written from the right.
      buf[--w] = 's';
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
      prec = 3;
    } else {
      buf[--w] = 's';
      buf[--w] = 'm';
      prec = 6;
    }
    w = PutFraction(buf, w, u, prec);
    w = PutInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFraction(buf, w, u, 9);
    // u is now whole seconds.
    w = PutInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutInt(buf, w, u);
      }
    }
  }
  if (ns < 0) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

}  // namespace quorvane::base
