#include "http/event_stream.h"

#include <string>

namespace quorvane::http {

namespace {
constexpr std::size_t kKeptFrameRoom = 16 * 1024;
}  // namespace

EventStream::EventStream(ResponseWriter& w) : w_(w), flush_(w.CanFlush()) {
  Headers& h = w_.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

void EventStream::Send(std::string_view frame) {
  // A failed write means the client has gone; the request's context tells
  // the handler, so nothing is reported here.
  w_.Write(frame);
  lastWrite_ = base::Clock::now();
  if (deferred_) {
    pending_ = true;
  } else if (flush_) {
    w_.Flush();
  }
}

void EventStream::DeferFlush(bool defer) {
  deferred_ = defer;
  if (!defer) Flush();
}

void EventStream::Flush() {
  if (pending_ && flush_) w_.Flush();
  pending_ = false;
}

void EventStream::SendFrame() {
  Send(frame_);
  frame_.clear();
  // A very long frame does not keep its room for the rest of the stream.
  if (frame_.capacity() > kKeptFrameRoom) frame_.shrink_to_fit();
}

void EventStream::WriteData(std::string_view json) {
  frame_ += "data: ";
  frame_ += json;
  frame_ += "\n\n";
  SendFrame();
}

void EventStream::WriteEvent(std::string_view name, std::string_view json) {
  frame_ += "event: ";
  frame_ += name;
  frame_ += "\ndata: ";
  frame_ += json;
  frame_ += "\n\n";
  SendFrame();
}

void EventStream::WriteData(const base::json::Template& json, std::string_view value) {
  frame_ += "data: ";
  base::json::AppendTemplated(frame_, json, value);
  frame_ += "\n\n";
  SendFrame();
}

void EventStream::WriteEvent(std::string_view name, const base::json::Template& json,
                             std::string_view value) {
  frame_ += "event: ";
  frame_ += name;
  frame_ += "\ndata: ";
  base::json::AppendTemplated(frame_, json, value);
  frame_ += "\n\n";
  SendFrame();
}

void EventStream::WriteDone() { Send("data: [DONE]\n\n"); }

void EventStream::WriteComment(std::string_view text) {
  frame_ += ": ";
  frame_ += text;
  frame_ += "\n\n";
  SendFrame();
  Flush();
}

base::Duration EventStream::SilentFor() const {
  return base::Duration(base::Clock::now() - lastWrite_);
}

}  // namespace quorvane::http
