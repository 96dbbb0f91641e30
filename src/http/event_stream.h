// Server-sent-event streams: "data: <json>\n\n" frames, named
// "event: <name>\ndata: <json>\n\n" frames and the closing "data: [DONE]".
// Every frame is flushed at once so that each token reaches the client as
// soon as it exists, unless the caller defers flushing for frames that are
// already waiting to be written anyway. What the frames hold is the API's.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json_template.h"
#include "http/http.h"

namespace quorvane::http {

class EventStream {
 public:
  // Sets the stream's headers; call before anything is written.
  explicit EventStream(ResponseWriter& w);

  // "data: <json>\n\n".
  void WriteData(std::string_view json);
  // A data frame of a stream whose frames differ only in one string: the
  // template's parts around the value, escaped straight into the frame.
  void WriteData(const base::json::Template& json, std::string_view value);
  // "event: <name>\ndata: <json>\n\n", and the same with a template.
  void WriteEvent(std::string_view name, std::string_view json);
  void WriteEvent(std::string_view name, const base::json::Template& json, std::string_view value);
  // The closing frame.
  void WriteDone();
  // ": <text>\n\n", a comment line that clients pass over (a keep-alive),
  // flushed at once with whatever is pending.
  void WriteComment(std::string_view text);

  // How long since the stream last wrote anything (since its start when it
  // has written nothing).
  base::Duration SilentFor() const;

  // While deferred, frames are written but go to the client only with the
  // next Flush. Ending the deferral flushes what is pending.
  void DeferFlush(bool defer);
  // Sends the frames written since the last flush, if any.
  void Flush();

 protected:
  // The frame being built, for an API that encodes its JSON straight into
  // it; kept between frames so that its room is reused.
  std::string& frame() { return frame_; }
  // Sends frame() and leaves it empty for the next frame.
  void SendFrame();

 private:
  void Send(std::string_view frame);
  ResponseWriter& w_;
  std::string frame_;
  bool flush_;
  bool deferred_ = false;
  bool pending_ = false;
  base::Clock::time_point lastWrite_ = base::Clock::now();
};

}  // namespace quorvane::http
