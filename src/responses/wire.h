// OpenAI Responses API records: the request with its input items, and the
// response object with its output items, as the whole reply and inside the
// stream's events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvane::types {

// One part of a message's content or of a call's output: "input_text",
// "output_text" (Text), "input_image" (ImageURL or FileID), "input_file"
// (Filename or FileID); others are kept as read.
struct ResponsesContentPart {
  std::string Type;      // "type"
  std::string Text;      // "text"
  std::string ImageURL;  // "image_url"
  std::string FileID;    // "file_id"
  std::string Filename;  // "filename"
};

// A string on the wire (one "input_text" part; null reads as none) or a list
// of parts.
using ResponsesContent = std::vector<ResponsesContentPart>;

// One item of the input list. A message may come without "type" (just role
// and content).
struct ResponsesInputItem {
  std::string Type;          // "type": "message", "function_call", "function_call_output", ...
  std::string ID;            // "id" (item_reference: the item it stands for)
  std::string Role;          // "role" (message)
  ResponsesContent Content;  // "content" (message)
  std::string CallID;        // "call_id" (function_call, function_call_output)
  std::string Name;          // "name" (function_call)
  // "arguments" (function_call): JSON text, from a string or, tolerantly, any
  // other JSON value as its raw text.
  std::string Arguments;
  ResponsesContent Output;  // "output" (function_call_output)
};

struct ResponsesTool {
  std::string Type;         // "type"; only "function" tools are offered
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Parameters;   // "parameters", raw
};

struct ResponsesRequest {
  std::string Model;         // "model"
  std::string Instructions;  // "instructions" (a string; any other value is ignored)
  // "input": a string (one user message) or a list of items.
  std::vector<ResponsesInputItem> Input;
  std::vector<ResponsesTool> Tools;             // "tools"
  std::string ToolsRaw;                         // the "tools" member as sent, for the reply
  std::string ToolChoice;                       // "tool_choice", raw
  std::optional<bool> ParallelToolCalls;        // "parallel_tool_calls"
  bool Stream = false;                          // "stream"
  std::optional<bool> Store;                    // "store": accepted, nothing is stored
  std::string PreviousResponseID;               // "previous_response_id"
  std::optional<std::int64_t> MaxOutputTokens;  // "max_output_tokens", echoed only
  std::optional<double> Temperature;            // "temperature", echoed only
  std::string Metadata;                         // "metadata", raw, echoed only
  // "reasoning"."summary" ("auto", "concise", "detailed"), when it is a
  // string: the client asks for a summary of the model's reasoning.
  std::string ReasoningSummary;

  bool WantsReasoningSummary() const {
    return !ReasoningSummary.empty() && ReasoningSummary != "none";
  }
};

// The first JSON value of a request body (anything after it is ignored).
base::Result<ResponsesRequest> DecodeResponsesRequest(std::string_view body);

// ---- The response object ----

struct ResponsesOutputItem {
  std::string Type;    // "message", "function_call" or "reasoning"
  std::string ID;      // "id": "msg_…", "fc_…" or "rs_…"
  std::string Status;  // "status": "in_progress" or "completed"
  // message: the text of its one output_text part; with HasText false the
  // content list is empty (an item just opened). reasoning: the same for
  // its one summary_text part.
  bool HasText = false;
  std::string Text;
  // function_call
  std::string CallID;     // "call_id"
  std::string Name;       // "name"
  std::string Arguments;  // "arguments"
};

// An input count that includes the cached part, as OpenAI counts it.
struct ResponsesUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CachedTokens = 0;
};

struct ResponsesError {
  std::string Code;
  std::string Message;
};

struct ResponseObject {
  std::string ID;  // "resp_…"
  std::int64_t CreatedAt = 0;
  std::string Status;  // "in_progress", "completed", "incomplete", "failed"
  std::optional<ResponsesError> Error;
  // With "incomplete": incomplete_details.reason ("max_output_tokens",
  // "content_filter").
  std::string IncompleteReason;
  std::string Model;
  std::vector<ResponsesOutputItem> Output;
  std::optional<ResponsesUsage> Usage;  // null while in progress
  // Echoed from the request.
  std::string Instructions;
  std::optional<std::int64_t> MaxOutputTokens;
  bool ParallelToolCalls = true;
  std::optional<double> Temperature;
  std::string ToolChoice;  // raw; "auto" when empty
  std::string Tools;       // raw; [] when empty
  std::string Metadata;    // raw; {} when empty
};

// An output_text part: {"type":"output_text","text":…,"annotations":[]}.
void WriteOutputTextPart(base::json::Writer& w, std::string_view text);
// A summary part of a reasoning item: {"type":"summary_text","text":…}.
void WriteSummaryTextPart(base::json::Writer& w, std::string_view text);
void WriteJSON(base::json::Writer& w, const ResponsesOutputItem& v);
void WriteJSON(base::json::Writer& w, const ResponseObject& v);

}  // namespace quorvane::types
