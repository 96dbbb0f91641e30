// Structured key=value logging: one text line per record,
//   time=2026-01-02T15:04:05.000+01:00 level=INFO msg="Starting quorvane" port=8976
// attributes in the order given. A string (msg, key or value) is written
// double-quoted with escapes (see base/quote.h) when it is empty or holds a
// space, '=', '"', a control character, a non-printable or space rune, or
// bytes that are not valid UTF-8; otherwise bare.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/signal.h"

namespace quorvane::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute. Numbers and booleans are written bare; strings, errors (their
// message) and durations (in the duration notation) are quoted when needed.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::int64_t v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, std::uint64_t v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& v) : key(std::move(k)), value(v.message()) {}
  Attr(std::string k, Duration v) : key(std::move(k)), value(v) {}

  std::string key;
  std::variant<std::string, std::int64_t, bool, double, Duration> value;
};

class Logger {
 public:
  // Writes each line (with its final newline) through `sink` in one call.
  using Sink = std::function<void(std::string_view line)>;
  Logger(Sink sink, Level min_level);
  // A logger writing to standard error.
  static std::shared_ptr<Logger> Stderr(Level min_level);

  bool Enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Debug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Info, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Warn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::Error, msg, attrs);
  }

  // The line a record would produce, without the time member and without the
  // final newline (for tests and reuse). Doubles are written in the shortest
  // form that reads back the same (1.5, 1e+06, 1e-05, +Inf, NaN).
  static std::string FormatRecord(Level l, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  Sink sink_;
  Level min_;
  std::mutex mu_;
};

// The time member's text: local time, RFC 3339 with milliseconds and a numeric
// offset (2026-01-02T15:04:05.000+01:00; +00:00 in UTC).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// The process-wide default logger (standard error at Info until replaced).
void SetDefaultLogger(std::shared_ptr<Logger> l);
std::shared_ptr<Logger> DefaultLogger();

}  // namespace quorvane::base
