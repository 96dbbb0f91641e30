// An in-memory ResponseWriter for calling handlers and helpers directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quorvane::testing {

class RecordingWriter : public http::ResponseWriter {
 public:
  explicit RecordingWriter(bool can_flush = true) : can_flush_(can_flush) {}

  http::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    ++write_header_calls_;
  }
  bool Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return true;
  }
  bool CanFlush() const override { return can_flush_; }
  bool Flush() override {
    if (status_ == 0) status_ = 200;
    flushed_at_.push_back(body_.size());
    return can_flush_;
  }

  // 0 while nothing has been written.
  int status() const { return status_; }
  int writeHeaderCalls() const { return write_header_calls_; }
  const std::string& body() const { return body_; }
  const http::Headers& headers() const { return headers_; }
  // Body length at every Flush call.
  const std::vector<std::size_t>& flushedAt() const { return flushed_at_; }

 private:
  bool can_flush_;
  http::Headers headers_;
  int status_ = 0;
  int write_header_calls_ = 0;
  std::string body_;
  std::vector<std::size_t> flushed_at_;
};

}  // namespace quorvane::testing
