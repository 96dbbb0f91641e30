// A small blocking HTTP/1.1 client for tests against a server on the
// loopback address: whole responses (chunked framing decoded), responses
// read piece by piece as they arrive (event streams), and raw bytes both ways.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;      // 0 when no response could be read; see error
  std::string error;   // why no (complete) response was read
  HeaderList headers;  // in order, with repeats
  std::string body;    // with any chunked framing removed
  bool chunked = false;
  bool keep_alive = true;  // whether the server keeps the connection open

  // First value of the header (names without regard to case), or "".
  std::string Header(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
};

struct RawRead {
  std::string data;
  bool closed = false;  // the server closed the connection (end of stream or reset)
};

class HttpClient {
 public:
  // Connects to 127.0.0.1:port; see connected() and error().
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool connected() const;
  const std::string& error() const;
  // Receive time limit of every read (default 30 s), so a test fails
  // rather than hangs.
  void SetTimeout(std::chrono::milliseconds t);

  // Sends one request. Adds "Host: 127.0.0.1:<port>" unless `headers` has a
  // Host, and Content-Length for a non-empty body unless `headers` has
  // Content-Length or Transfer-Encoding.
  bool Send(std::string_view method, std::string_view target, const HeaderList& headers = {},
            std::string_view body = {});
  // Reads the next whole response (interim 1xx responses are skipped).
  HttpResponse Read();
  HttpResponse Do(std::string_view method, std::string_view target, const HeaderList& headers = {},
                  std::string_view body = {});

  // Streaming: reads the status and headers of the next response only...
  HttpResponse ReadHead();
  // ...then its body bytes as they arrive; nullopt once the body has ended
  // (or could not be read: see error()).
  std::optional<std::string> ReadBodyPart();

  // Raw mode: arbitrary bytes out, whatever comes back in.
  bool SendRaw(std::string_view bytes);
  // Reads until the server closes the connection (or the time limit).
  RawRead ReadUntilClose();
  // Whatever arrives next (one read), without waiting for more.
  RawRead ReadSome();

  void ShutdownWrite();
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a connection of its own.
HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const HeaderList& headers = {}, std::string_view body = {});

}  // namespace quorvane::testing
