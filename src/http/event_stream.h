// Server-sent-event streams: OpenAI-style chunk frames ("data: <json>\n\n",
// closed by "data: [DONE]") and named event frames for the Anthropic-style
// stream. Every frame is flushed at once so that each token reaches the
// client as soon as it exists, unless the caller defers flushing for frames
// that are already waiting to be written anyway.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/http.h"
#include "types/types.h"

namespace quorvane::server {

class SSEWriter {
 public:
  // Sets the stream's headers; call before anything is written.
  explicit SSEWriter(ResponseWriter& w);

  // One chunk frame; an error only when the chunk cannot be encoded.
  base::Error WriteChunk(const types::ChatCompletionChunk& chunk);
  // A chunk frame of a stream whose chunks differ only in one string: the
  // template's parts around the value, escaped straight into the frame.
  void WriteChunk(const types::JsonTemplate& chunk, std::string_view value);
  // The same as a named event frame.
  void WriteEvent(std::string_view name, const types::JsonTemplate& json, std::string_view value);
  // The closing frame.
  void WriteDone();
  // An error chunk, then the closing frame. Besides the text as assistant
  // content, the chunk carries an "error" member so that SDKs raise an API
  // error instead of taking the failure for the model's answer.
  void WriteError(std::string_view errMsg);

  // "data: <json>\n\n".
  void WriteData(std::string_view json);
  // "event: <name>\ndata: <json>\n\n".
  void WriteEvent(std::string_view name, std::string_view json);

  // While deferred, frames are written but go to the client only with the
  // next Flush. Ending the deferral flushes what is pending.
  void DeferFlush(bool defer);
  // Sends the frames written since the last flush, if any.
  void Flush();

 private:
  // Sends frame_ and leaves it empty for the next frame.
  void SendFrame();
  void AppendTemplated(const types::JsonTemplate& json, std::string_view value);
  void Send(std::string_view frame);
  ResponseWriter& w_;
  // The frame being built; kept between frames so that its room is reused.
  std::string frame_;
  bool flush_;
  bool deferred_ = false;
  bool pending_ = false;
};

inline SSEWriter NewSSEWriter(ResponseWriter& w) { return SSEWriter(w); }

}  // namespace quorvane::server
