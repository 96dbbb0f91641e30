// Writing to a client connection: the ResponseWriter a handler answers one
// request through, and the answers sent when a request cannot be served.
//
// Everything here writes on the descriptor it is given, waiting while the
// client is slow, and never closes it; closing is the caller's. A send fails
// when the client acknowledges no byte for the socket's send time limit
// (SO_SNDTIMEO, set by the listener to the connection's stall limit), so a
// send cannot hang forever, however the kernel's send buffer grows.
// Framing (Content-Length, chunked, until close) is decided here: the
// framing headers a handler sets are dropped.
#pragma once

#include <atomic>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "http/http.h"

namespace quorvane::http {

// How one response's sends progress: the bytes written, and when the client
// last made progress: acknowledged a good part of what waited for it (a
// quarter of a MiB), or had nothing left waiting.
class SendWatch {
 public:
  void Wrote(long n) { written_ += n; }
  // Whether the client has made no progress for `stall` (never, for a zero
  // limit).
  bool Stalled(int fd, std::chrono::milliseconds stall);
  // Time left before the client counts as stalled.
  std::chrono::milliseconds Left() const;

 private:
  bool started_ = false;
  long baseline_ = 0;  // unacknowledged bytes when the watch began
  long written_ = 0;
  long acknowledged_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// Sends every part, in order, as few system calls as the kernel allows.
// Fails when the socket does, and when the client makes no progress for the
// socket's send time limit (the connection's stall limit), counted over the
// response's sends when `watch` follows them, else over this one.
bool sendAll(int fd, const std::vector<std::string_view>& parts, SendWatch* watch = nullptr);

// The response of one request on one connection. Buffers the body; the
// reply goes out whole with Content-Length at the end, unless the handler
// flushes, which sends the header with chunked framing (close-delimited for
// HTTP/1.0) and every flush after it as one chunk.
//
// One writer per request, used from the handler's thread only; `gone` may
// be set from another (the hang-up monitor) and makes writes report the
// client gone. Finish is called once, after the handler has returned.
class ConnWriter : public ResponseWriter {
 public:
  // `cancel` ends the request's context when a send fails: a client that
  // has stalled is treated as one that has gone.
  ConnWriter(int fd, bool head, bool http10, bool close, std::shared_ptr<std::atomic<bool>> gone,
             base::CancelFunc cancel)
      : fd_(fd),
        head_(head),
        http10_(http10),
        close_(close),
        gone_(std::move(gone)),
        cancel_(std::move(cancel)) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool CanFlush() const override { return true; }
  bool Flush() override;
  bool HeadersSent() const override { return headers_sent_; }
  bool Discard() override;

  // Completes the reply after the handler has returned. False when the
  // connection cannot carry another request.
  bool Finish();

 private:
  enum class Framing { None, Length, Chunked, UntilClose };

  bool gone() const { return failed_ || gone_->load(); }
  void send(const std::vector<std::string_view>& parts);
  void sendPending();
  std::string buildHead(bool whole);

  int fd_;
  bool head_;
  bool http10_;
  bool close_;
  std::shared_ptr<std::atomic<bool>> gone_;
  base::CancelFunc cancel_;
  Headers headers_;
  int status_ = 0;
  std::string buf_;
  std::size_t body_len_ = 0;
  bool headers_sent_ = false;
  bool failed_ = false;
  Framing framing_ = Framing::None;
  SendWatch watch_;
};

// Reads and drops, for a bounded time, what the client still sends after an
// error answer, so that closing does not reset the connection under the
// answer. Shuts the sending side: afterwards the descriptor is only fit to
// be closed.
void lingeringClose(int fd);

// Sends a whole answer with "Connection: close" (and the CORS headers when
// `cors`); the connection must end after it.
void sendErrorAnswer(int fd, int status, std::string_view content_type, std::string_view body,
                     bool cors);

// Answers a request that could not be read, where an answer makes sense.
// `ec` is the error of Beast's read; the connection must end after it.
void rejectRequest(int fd, const boost::beast::error_code& ec);

}  // namespace quorvane::http
