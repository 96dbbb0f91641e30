/*
 * Turns log records into key=value lines and hands each finished line to a sink. Log drops records
 * below the minimum level, then puts the time in front of what FormatRecord builds and calls the
 * sink under the logger's mutex. FormatRecord sends message, keys and string values through one
 * quoting test, while numbers and booleans get their own bare forms. The process-wide logger is
 * shared state behind a separate mutex and is created on first request.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/duration.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace quorvane::base {

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    char32_t r;
    // A length of 0 must end the scan, since removing no bytes would loop forever.
    const std::size_t n = DecodeUTF8(s, r);
    // A literal U+FFFD is quoted too: it cannot be told apart from a
    // replaced invalid byte when read back.
    if (n == 0 || r == 0xFFFD || !IsPrint(r)) return true;
    s.remove_prefix(n);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Shortest round-trip digits, laid out as %g would with precision 6 for the
// choice of exponent form: 100000, 1e+06, 0.0001, 1e-05, 1.5.
void AppendDouble(std::string& out, double v) {
  // NaN and infinities have no exponent part in to_chars output, so they must leave before the
  // split at 'e' below.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char sci[64];
  // Without a precision, to_chars gives the fewest digits that read back the same; the longest
  // double takes about 24 characters, so the buffer suffices.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(res.ptr - sci));
  bool neg = false;
  if (!text.empty() && text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  const std::size_t epos = text.find('e');
  std::string digits;
  // Digits and exponent are kept apart so the point can be placed anew: 123.45 arrives as
  // 1.2345e+02 and becomes digits 12345 with exp 2.
  for (char c : text.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view e = text.substr(epos + 1);
  const bool eneg = e[0] == '-';
  // from_chars accepts no leading '+', so parsing starts after the sign, which is applied
  // separately.
  std::from_chars(e.data() + 1, e.data() + e.size(), exp);
  if (eneg) exp = -exp;
  if (v == 0) exp = 0;

  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00015 the digits are 15 and exp is -4, so three zeros go in before them.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto int_len = static_cast<std::size_t>(exp) + 1;
  // 1200 has digits 12 and int_len 4, so two zeros are filled in; 123.45 has int_len 3 and is
  // split after 123.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
}

void AppendLevel(std::string& out, Level l) {
  // Levels between the named ones print as the next lower name plus the offset.
  const int v = static_cast<int>(l);
  const char* name;
  int base;
  if (v < static_cast<int>(Level::Info)) {
    name = "DEBUG";
    base = static_cast<int>(Level::Debug);
  } else if (v < static_cast<int>(Level::Warn)) {
    name = "INFO";
    base = static_cast<int>(Level::Info);
  } else if (v < static_cast<int>(Level::Error)) {
    name = "WARN";
    base = static_cast<int>(Level::Warn);
  } else {
    name = "ERROR";
    base = static_cast<int>(Level::Error);
  }
  out += name;
  if (v != base) {
    // A negative offset brings its own sign from to_string. It occurs only below Debug: -6 prints
    // as DEBUG-2, while 2 prints as INFO+2.
    if (v > base) out += '+';
    out += std::to_string(v - base);
  }
}

void AppendValue(std::string& out, const Attr& a) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, v);
        } else {
          AppendText(out, FormatDuration(v));
        }
      },
      a.value);
}

// Goes on after a short write or an interrupted call; any other error drops the rest of the text.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::mutex g_default_mu;
std::shared_ptr<Logger> g_default;

}  // namespace

Logger::Logger(Sink sink, Level min_level) : sink_(std::move(sink)), min_(min_level) {}

std::shared_ptr<Logger> Logger::Stderr(Level min_level) {
  return std::make_shared<Logger>([](std::string_view line) { WriteAll(STDERR_FILENO, line); },
                                  min_level);
}

std::string Logger::FormatRecord(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(64);
  out += "level=";
  AppendLevel(out, l);
  out += " msg=";
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    AppendText(out, a.key);
    out += '=';
    AppendValue(out, a);
  }
  return out;
}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(l)) return;
  std::string line = "time=";
  line += FormatLogTime(std::chrono::system_clock::now());
  line += ' ';
  line += FormatRecord(l, msg, attrs);
  line += '\n';
  // The line is built before the lock is taken, so threads wait only for the sink, and lines may
  // come out slightly out of time order. The sink must not log through the same logger, because
  // this mutex is not recursive.
  std::lock_guard lock(mu_);
  sink_(line);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Floor so that times before the epoch keep a non-negative millisecond part.
  long long secs = ms_total / 1000;
  long long ms = ms_total % 1000;
  // For -1 ms the division gives 0 s and -1 ms, which becomes -1 s and 999 ms.
  if (ms < 0) {
    ms += 1000;
    --secs;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff / 60;
  // The sign is taken before the split into hours and minutes, so -330 minutes prints as -05:30.
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld%c%02ld:%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                sign, off / 60, off % 60);
  return buf;
}

// Callers that already hold the earlier logger keep it alive and go on using it. A null pointer
// makes the next DefaultLogger call create the standard error logger again.
void SetDefaultLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(l);
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lock(g_default_mu);
  // Creation happens under the lock, so threads racing on the first call share one logger.
  if (!g_default) g_default = Logger::Stderr(Level::Info);
  return g_default;
}

}  // namespace quorvane::base
