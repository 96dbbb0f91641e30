// The OpenAI-style chat completion stream: chunk frames on an event stream,
// closed by "data: [DONE]", and its error frame.
#pragma once

#include <string_view>

#include "base/error.h"
#include "http/event_stream.h"
#include "openai/wire.h"

namespace quorvane::openai {

class SSEWriter : public http::EventStream {
 public:
  using http::EventStream::EventStream;

  // One chunk frame; an error only when the chunk cannot be encoded.
  base::Error WriteChunk(const types::ChatCompletionChunk& chunk);
  // A chunk frame of a stream whose chunks differ only in one string.
  void WriteChunk(const types::JSONTemplate& chunk, std::string_view value) {
    WriteData(chunk, value);
  }
  // An error chunk, then the closing frame. Besides the text as assistant
  // content, the chunk carries an "error" member so that SDKs raise an API
  // error instead of taking the failure for the model's answer.
  void WriteError(std::string_view errMsg);
};

inline SSEWriter NewSSEWriter(http::ResponseWriter& w) { return SSEWriter(w); }

}  // namespace quorvane::openai
