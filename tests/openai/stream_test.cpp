// Frames written from a stream's template are byte for byte the records
// written whole, whatever the strings in them hold.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "openai/stream.h"
#include "openai/wire.h"
#include "support/recording_writer.h"

namespace quorvane {
namespace {

using testing::RecordingWriter;

struct Stamp {
  std::string id;
  std::int64_t created;
  std::string model;
};

TEST(SSEContentChunk, TemplateFramesEqualWholeChunks) {
  const std::vector<Stamp> stamps = {
      {"chatcmpl-1766392000123456789", 1766392000, "gpt-4o"},
      // No model: the member is left out.
      {"c1", 0, ""},
      // Texts that look like the cut point, and bytes the writer escapes.
      {"id\"content\":\"\"", -5, "m\"content\":\"\"},\"x"},
      {"<&>\xe2\x80\xa8", 1, "\xff\xfe bad utf-8"},
  };
  const std::vector<std::string> contents = {"",
                                             "a",
                                             "Hello, world",
                                             "\"content\":\"\"",
                                             "line\nbreak\t\\ </script> & \xe2\x80\xa9",
                                             "h\xc3\xa9\xf0\x9f\x98\x80",
                                             "bad \xff byte \xe6\x97",
                                             std::string("nul\0byte", 8),
                                             "\x01\x1f"};
  for (const Stamp& s : stamps) {
    SCOPED_TRACE(s.id + " / " + s.model);
    const types::JSONTemplate tmpl = types::NewContentChunkTemplate(s.id, s.created, s.model);
    RecordingWriter viaTemplate(true);
    RecordingWriter whole(true);
    openai::SSEWriter a(viaTemplate);
    openai::SSEWriter b(whole);
    for (const std::string& content : contents) {
      a.WriteChunk(tmpl, content);
      types::Delta delta;
      delta.Content = content;
      ASSERT_FALSE(b.WriteChunk(types::NewChatCompletionChunk(s.id, s.created, s.model, delta)));
    }
    EXPECT_EQ(viaTemplate.body(), whole.body());
    EXPECT_EQ(viaTemplate.flushedAt(), whole.flushedAt());
  }
}

TEST(SSEContentChunk, EventFramesCutAtAnEmptyStringMember) {
  using base::json::Value;
  // A text member after others whose names or values look like it.
  const auto event = [](std::string text) {
    return Value::Object{
        {"a", Value::Object{{"x", "\"text\":\"\""}, {"text\"", "t"}}},
        {"delta", Value::Object{{"text", std::move(text)}, {"type", "text_delta"}}},
        {"index", 3},
        {"type", "content_block_delta"},
    };
  };
  const types::JSONTemplate tmpl =
      base::json::CutAtEmptyString(base::json::Marshal(event("")), "text");
  RecordingWriter viaTemplate(true);
  RecordingWriter whole(true);
  openai::SSEWriter a(viaTemplate);
  openai::SSEWriter b(whole);
  for (const std::string text : {"", "a", "\"text\":\"\"", "<\n\xff\xe2\x80\xa8>"}) {
    a.WriteEvent("content_block_delta", tmpl, text);
    b.WriteEvent("content_block_delta", base::json::Marshal(event(text)));
  }
  EXPECT_EQ(viaTemplate.body(), whole.body());
  EXPECT_THROW(base::json::CutAtEmptyString(R"({"text":"x"})", "text"), std::logic_error);
}

}  // namespace
}  // namespace quorvane
