#include "server/sse.h"

#include <string>

#include "base/json.h"

namespace quorvane::server {

namespace {
constexpr std::size_t kKeptFrameRoom = 16 * 1024;
}  // namespace

SSEWriter::SSEWriter(ResponseWriter& w) : w_(w), flush_(w.CanFlush()) {
  Headers& h = w_.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
}

void SSEWriter::Send(std::string_view frame) {
  // A failed write means the client has gone; the request's context tells
  // the handler, so nothing is reported here.
  w_.Write(frame);
  if (deferred_) {
    pending_ = true;
  } else if (flush_) {
    w_.Flush();
  }
}

void SSEWriter::DeferFlush(bool defer) {
  deferred_ = defer;
  if (!defer) Flush();
}

void SSEWriter::Flush() {
  if (pending_ && flush_) w_.Flush();
  pending_ = false;
}

void SSEWriter::SendFrame() {
  Send(frame_);
  frame_.clear();
  // A very long frame does not keep its room for the rest of the stream.
  if (frame_.capacity() > kKeptFrameRoom) frame_.shrink_to_fit();
}

void SSEWriter::WriteData(std::string_view json) {
  frame_ += "data: ";
  frame_ += json;
  frame_ += "\n\n";
  SendFrame();
}

void SSEWriter::WriteEvent(std::string_view name, std::string_view json) {
  frame_ += "event: ";
  frame_ += name;
  frame_ += "\ndata: ";
  frame_ += json;
  frame_ += "\n\n";
  SendFrame();
}

base::Error SSEWriter::WriteChunk(const types::ChatCompletionChunk& chunk) {
  // Encoded straight into the frame.
  frame_ += "data: ";
  base::json::Writer jw(frame_);
  types::WriteJson(jw, chunk);
  if (!jw.ok()) {
    frame_.clear();
    return base::Error::Wrap("marshal chunk", base::Error::New("unsupported value"));
  }
  frame_ += "\n\n";
  SendFrame();
  return base::Error();
}

void SSEWriter::AppendTemplated(const types::JsonTemplate& json, std::string_view value) {
  frame_ += json.Prefix;
  base::json::AppendString(frame_, value);
  frame_ += json.Suffix;
  frame_ += "\n\n";
}

void SSEWriter::WriteChunk(const types::JsonTemplate& chunk, std::string_view value) {
  frame_ += "data: ";
  AppendTemplated(chunk, value);
  SendFrame();
}

void SSEWriter::WriteEvent(std::string_view name, const types::JsonTemplate& json,
                           std::string_view value) {
  frame_ += "event: ";
  frame_ += name;
  frame_ += "\ndata: ";
  AppendTemplated(json, value);
  SendFrame();
}

void SSEWriter::WriteDone() { Send("data: [DONE]\n\n"); }

void SSEWriter::WriteError(std::string_view errMsg) {
  types::Delta delta;
  delta.Content = std::string(errMsg);
  types::ChatCompletionChunk chunk = types::NewChatCompletionChunk("error", 0, "", delta);
  chunk.Choices[0].FinishReason = "stop";
  std::string json = types::ToJSON(chunk);
  // The chunk has no usage, so "choices" is its last member: the error member
  // goes right after it, inside the same object.
  json.pop_back();
  json += ",\"error\":{\"message\":";
  base::json::AppendString(json, errMsg);
  json += ",\"type\":\"internal_error\"}}";
  WriteData(json);
  WriteDone();
}

}  // namespace quorvane::server
