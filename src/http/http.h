// The request and response surface that handlers see, independent of the
// HTTP library underneath.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace quorvane::http {

// Header fields in order; names compare without regard to case.
class Headers {
 public:
  // The first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the name (in the place of the first one).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// ASCII case-insensitive comparison, as header names compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A path segment with its %XX escapes decoded; a '%' not followed by two
// hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view s);

struct Request {
  std::string method;
  std::string target;  // request URI as sent: path and query
  std::string path;    // without the query string
  std::string version = "HTTP/1.1";
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:54321"
  // Ends when the client closes the connection or the handler has returned.
  base::Context ctx = base::Context::Background();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (status 200 if none was set). False once the client has gone.
  virtual bool Write(std::string_view data) = 0;
  // Whether Flush sends what was written at once.
  virtual bool CanFlush() const = 0;
  // Sends headers and the body written so far to the client now.
  virtual bool Flush() = 0;

  // Whether the status line has already gone to the client.
  virtual bool HeadersSent() const { return false; }
  // Forgets the status and the body written so far, provided nothing has gone
  // to the client yet; true when it did. Headers stay. Used to answer a
  // failure in place of a half-written reply.
  virtual bool Discard() { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Thrown by a handler to abort its response: the connection is closed
// without an answer (or without the rest of one). Deliberately not a
// std::exception, so that handlers catching those do not swallow it.
struct AbortResponse {};

}  // namespace quorvane::http
