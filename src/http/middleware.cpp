#include "http/middleware.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/strings.h"

namespace quorvane::http {

namespace {

// Writes all of `s` to a descriptor; one write() unless the kernel takes less.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void reportPanic(std::string_view what) {
  std::string report = "panic: ";
  report += what;
  report += "\n";
  void* frames[64];
  int n = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      report += "\t";
      report += symbols[i];
      report += "\n";
    }
    std::free(symbols);
  }
  // One write, so that reports from concurrent requests do not interleave.
  writeAll(2, report);
}

void answerFailure(ResponseWriter& w, const Request& r) {
  if (r.headers.Get("Connection") == "Upgrade") throw AbortResponse{};
  // Half a stream is already with the client: ending it cleanly would pass
  // the truncated reply off as complete, so the connection is cut instead.
  if (w.HeadersSent()) throw AbortResponse{};
  w.Discard();
  w.WriteHeader(500);
}

// Counts status and body bytes for the log line; still flushes.
class loggingWriter : public ResponseWriter {
 public:
  explicit loggingWriter(ResponseWriter& inner) : inner_(inner) {}
  Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes_ += data.size();
    return inner_.Write(data);
  }
  bool CanFlush() const override { return inner_.CanFlush(); }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    return inner_.Flush();
  }
  bool HeadersSent() const override { return inner_.HeadersSent(); }
  bool Discard() override {
    if (!inner_.Discard()) return false;
    status_ = 0;
    bytes_ = 0;
    return true;
  }

  int status() const { return status_ == 0 ? 200 : status_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
};

bool validPort(std::string_view p) {
  if (p.size() > 5) return false;
  unsigned value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Four dotted decimal parts of at most three digits each, the first 127.
bool isLoopbackIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t dot = s.find('.');
    std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool isLoopbackIPv6(std::string_view s) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  std::string text(s);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
  return std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

bool originAllowed(std::string_view origin, const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (a == "*" || a == origin) return true;
  }
  return isLoopbackOrigin(origin);
}

const char* statusColor(int status) {
  if (status < 200) return "\x1b[1;34m";
  if (status < 300) return "\x1b[1;32m";
  if (status < 400) return "\x1b[1;36m";
  if (status < 500) return "\x1b[1;33m";
  return "\x1b[1;31m";
}

const char* elapsedColor(base::Duration d) {
  using namespace std::chrono_literals;
  if (d < 500ms) return "\x1b[32m";
  if (d < 5s) return "\x1b[33m";
  return "\x1b[31m";
}

constexpr const char* kReset = "\x1b[0m";

}  // namespace

Handler recoverer(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    try {
      next(w, r);
    } catch (const AbortResponse&) {
      throw;
    } catch (const std::exception& e) {
      reportPanic(e.what());
      answerFailure(w, r);
    } catch (...) {
      reportPanic("unknown exception");
      answerFailure(w, r);
    }
  };
}

std::string formatRequestLogLine(const Request& r, int status, std::uint64_t bytes,
                                 base::Duration elapsed, bool color) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);

  std::string line = stamp;
  line += " \"";
  line += r.method;
  line += " http://";
  line += r.headers.Get("Host");
  line += r.target;
  line += " ";
  line += r.version;
  line += "\" from ";
  line += r.remote_addr;
  line += " - ";
  if (color) line += statusColor(status);
  line += std::to_string(status);
  if (color) line += kReset;
  line += " ";
  line += std::to_string(bytes);
  line += "B in ";
  if (color) line += elapsedColor(elapsed);
  line += base::FormatDuration(elapsed);
  if (color) line += kReset;
  line += "\n";
  return line;
}

Handler requestLogger(Handler next, const RequestLogSink* sink, const bool* color) {
  return [next = std::move(next), sink, color](ResponseWriter& w, Request& r) {
    const auto start = base::Clock::now();
    loggingWriter lw(w);
    auto emit = [&](int status, std::uint64_t bytes) {
      std::string line = formatRequestLogLine(r, status, bytes, base::Clock::now() - start, *color);
      if (*sink) {
        (*sink)(line);
      } else {
        writeAll(1, line);
      }
    };
    try {
      next(lw, r);
    } catch (...) {
      // What the client gets: the recoverer answers 500 unless the reply
      // has already begun.
      if (w.HeadersSent()) {
        emit(lw.status(), lw.bytes());
      } else {
        emit(500, 0);
      }
      throw;
    }
    emit(lw.status(), lw.bytes());
  };
}

namespace {

bool headerToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The comma-separated items of a header value, trimmed.
std::vector<std::string_view> items(std::string_view v) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= v.size();) {
    std::size_t comma = v.find(',', at);
    if (comma == std::string_view::npos) comma = v.size();
    out.push_back(base::TrimSpace(v.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

void allowRequestedHeaders(Headers& h, const std::vector<std::string>& requested) {
  std::string allowed = h.Get("Access-Control-Allow-Headers");
  std::vector<std::string> have;
  for (std::string_view part : items(allowed)) have.push_back(base::LowerASCII(std::string(part)));
  for (const std::string& value : requested) {
    for (std::string_view name : items(value)) {
      // Only header names: nothing else may reach the answer's header.
      if (!headerToken(name)) continue;
      const std::string folded = base::LowerASCII(std::string(name));
      if (std::find(have.begin(), have.end(), folded) != have.end()) continue;
      have.push_back(folded);
      allowed += ", ";
      allowed += name;
    }
  }
  h.Set("Access-Control-Allow-Headers", allowed);
}

Handler corsMiddleware(Handler next, const std::vector<std::string>* allowed_origins) {
  return [next = std::move(next), allowed_origins](ResponseWriter& w, Request& r) {
    setCORSHeaders(w.Header());
    // A web page may reach a loopback service too; only pages served from
    // loopback origins (or configured ones) may use it, and a foreign Host
    // marks a DNS-rebinding attempt.
    for (const auto& origin : r.headers.Values("Origin")) {
      if (!originAllowed(origin, *allowed_origins)) {
        writeJSON(w, 403, errorEnvelope("origin not allowed", "permission_error"));
        return;
      }
    }
    if (r.headers.Has("Host") && !isLoopbackHost(r.headers.Get("Host"))) {
      writeJSON(w, 403, errorEnvelope("host not allowed", "permission_error"));
      return;
    }
    if (r.method == "OPTIONS") {
      // A browser SDK asks for its own headers (x-api-key, anthropic-version,
      // x-stainless-*, ...); an origin allowed to call may send them.
      allowRequestedHeaders(w.Header(), r.headers.Values("Access-Control-Request-Headers"));
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

bool isLoopbackHost(std::string_view hostport) {
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      has_port = true;
      port = rest.substr(1);
    }
    if (has_port && !validPort(port)) return false;
    return isLoopbackIPv6(host);
  }
  std::size_t colon = hostport.find(':');
  host = hostport.substr(0, colon);
  if (colon != std::string_view::npos && !validPort(hostport.substr(colon + 1))) return false;
  return EqualFoldASCII(host, "localhost") || isLoopbackIPv4(host);
}

bool isLoopbackOrigin(std::string_view origin) {
  std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!EqualFoldASCII(scheme, "http") && !EqualFoldASCII(scheme, "https")) return false;
  return isLoopbackHost(origin.substr(sep + 3));
}

}  // namespace quorvane::http
