#include "openai/stream.h"

#include <string>

#include "base/json.h"

namespace quorvane::openai {

base::Error SSEWriter::WriteChunk(const types::ChatCompletionChunk& chunk) {
  // Encoded straight into the frame.
  std::string& frame = this->frame();
  frame += "data: ";
  base::json::Writer jw(frame);
  types::WriteJSON(jw, chunk);
  if (!jw.ok()) {
    frame.clear();
    return base::Error::Wrap("marshal chunk", base::Error::New("unsupported value"));
  }
  frame += "\n\n";
  SendFrame();
  return base::Error();
}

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

}  // namespace quorvane::openai
