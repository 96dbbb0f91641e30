#include "server/sse.h"

#include <string>

#include "base/json.h"

namespace quorvane::server {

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

void SSEWriter::WriteData(std::string_view json) {
  std::string frame;
  frame.reserve(json.size() + 8);
  frame += "data: ";
  frame += json;
  frame += "\n\n";
  Send(frame);
}

void SSEWriter::WriteEvent(std::string_view name, std::string_view json) {
  std::string frame;
  frame.reserve(name.size() + json.size() + 16);
  frame += "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += json;
  frame += "\n\n";
  Send(frame);
}

base::Error SSEWriter::WriteChunk(const types::ChatCompletionChunk& chunk) {
  std::string json;
  base::json::Writer jw(json);
  types::WriteJson(jw, chunk);
  if (!jw.ok()) return base::Error::Wrap("marshal chunk", base::Error::New("unsupported value"));
  WriteData(json);
  return base::Error();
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
