// Anthropic-style wire records: the messages request with its content blocks
// and tool declarations, and the non-streamed reply. The error envelope is
// the shared ErrorResponse of types.h; stream events are built as free-form
// JSON objects by the endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "types/types.h"

namespace quorvane::types {

// A model in the Anthropic listing shape. The members the service cannot
// know are written as clients' types declare them when unknown: "lifecycle"
// "active", and null for "capabilities", "deprecated_at", "line",
// "max_input_tokens", "max_tokens" and "retires_at".
struct AnthropicModelInfo {
  std::string Type;         // "type", "model"
  std::string ID;           // "id"
  std::string DisplayName;  // "display_name"
  std::string CreatedAt;    // "created_at", RFC 3339
};

struct AnthropicModelList {
  std::vector<AnthropicModelInfo> Data;  // "data"
  bool HasMore = false;                  // "has_more"
  // "first_id" and "last_id": the ids of the first and last entries, null
  // when there are none.
};

// One content block; a single record serves every block type ("text",
// "image", "document", "tool_use", "tool_result", others kept as read).
// Raw members hold the verbatim JSON text of the value, empty when absent.
struct AnthropicBlock {
  std::string Type;       // "type"
  std::string Text;       // "text", omitted when empty
  std::string ID;         // "id", omitted when empty (tool_use)
  std::string Name;       // "name", omitted when empty (tool_use)
  std::string Input;      // "input", raw, omitted when empty (tool_use)
  std::string ToolUseID;  // "tool_use_id", omitted when empty (tool_result)
  std::string Content;    // "content", raw, omitted when empty (tool_result)
  bool IsError = false;   // "is_error", omitted when false (tool_result)
  std::string Source;     // "source", raw, omitted when empty; never examined
  std::string Title;      // "title", omitted when empty (document)
};

// Both read with one tolerant decoder: a JSON string becomes one "text" block
// (null gives one with empty text), otherwise a list of blocks.
using AnthropicContent = std::vector<AnthropicBlock>;
using AnthropicSystem = std::vector<AnthropicBlock>;

struct AnthropicMessage {
  std::string Role;          // "role"
  AnthropicContent Content;  // "content"
};

struct AnthropicTool {
  std::string Name;         // "name"
  std::string Description;  // "description", omitted when empty
  std::string InputSchema;  // "input_schema", raw, omitted when empty
};

// "tool_choice": "auto", "any", "tool" (with Name) or "none".
struct AnthropicToolChoice {
  std::string Type;                     // "type"
  std::string Name;                     // "name", omitted when empty
  bool DisableParallelToolUse = false;  // "disable_parallel_tool_use", omitted when false
};

struct AnthropicMessagesRequest {
  std::string Model;                              // "model"
  std::int64_t MaxTokens = 0;                     // "max_tokens"
  std::vector<AnthropicMessage> Messages;         // "messages"
  AnthropicSystem System;                         // "system", omitted when empty
  bool Stream = false;                            // "stream"
  std::vector<AnthropicTool> Tools;               // "tools", omitted when empty
  std::optional<AnthropicToolChoice> ToolChoice;  // "tool_choice", omitted when absent
  // "thread", raw, omitted when empty: a server-held conversation, which
  // this service does not keep.
  std::string Thread;
  // "thinking", raw, omitted when empty: {"type":"enabled",...} (or
  // "adaptive") asks for the model's reasoning in thinking blocks.
  std::string Thinking;

  bool WantsThinking() const;
};

// A content block of a reply: "text", "tool_use" with its call, or
// "thinking" with the reasoning and its signature (both always written).
struct AnthropicTextBlock {
  std::string Type;   // "type"
  std::string Text;   // "text", omitted when empty
  std::string ID;     // "id", omitted when empty (tool_use)
  std::string Name;   // "name", omitted when empty (tool_use)
  std::string Input;  // "input", raw, omitted when empty (tool_use)
  std::string Thinking{};
  std::string Signature{};
};

struct AnthropicUsage {
  std::int64_t InputTokens = 0;   // "input_tokens"
  std::int64_t OutputTokens = 0;  // "output_tokens"
  // "cache_creation_input_tokens" and "cache_read_input_tokens", omitted
  // when absent (the counts are estimates).
  std::optional<std::int64_t> CacheCreationInputTokens = std::nullopt;
  std::optional<std::int64_t> CacheReadInputTokens = std::nullopt;
};

struct AnthropicMessagesResponse {
  std::string ID;                           // "id"
  std::string Type;                         // "type", "message"
  std::string Role;                         // "role", "assistant"
  std::vector<AnthropicTextBlock> Content;  // "content"
  std::string Model;                        // "model"
  std::string StopReason;                   // "stop_reason", "end_turn"
  AnthropicUsage Usage;                     // "usage"
};

// ---- Writing ----

void WriteJSON(base::json::Writer& w, const AnthropicBlock& v);
void WriteJSON(base::json::Writer& w, const AnthropicMessage& v);
void WriteJSON(base::json::Writer& w, const AnthropicTool& v);
void WriteJSON(base::json::Writer& w, const AnthropicToolChoice& v);
void WriteJSON(base::json::Writer& w, const AnthropicMessagesRequest& v);
void WriteJSON(base::json::Writer& w, const AnthropicTextBlock& v);
void WriteJSON(base::json::Writer& w, const AnthropicUsage& v);
void WriteJSON(base::json::Writer& w, const AnthropicModelInfo& v);
void WriteJSON(base::json::Writer& w, const AnthropicModelList& v);
void WriteJSON(base::json::Writer& w, const AnthropicMessagesResponse& v);

// ---- Reading ----

// The shared decoder of AnthropicContent and AnthropicSystem; the text form
// takes the raw JSON of the value.
base::Error DecodeAnthropicContent(const base::json::Node& v, std::string_view field,
                                   std::vector<AnthropicBlock>& out);
base::Error DecodeAnthropicContent(std::string_view raw_json, std::vector<AnthropicBlock>& out);

base::Error DecodeAnthropicBlock(const base::json::Node& v, std::string_view field,
                                 AnthropicBlock& out);
base::Error DecodeAnthropicMessage(const base::json::Node& v, std::string_view field,
                                   AnthropicMessage& out);
base::Error DecodeAnthropicTool(const base::json::Node& v, std::string_view field,
                                AnthropicTool& out);
base::Error DecodeAnthropicToolChoice(const base::json::Node& v, std::string_view field,
                                      AnthropicToolChoice& out);
base::Error DecodeAnthropicMessagesRequest(const base::json::Node& v, std::string_view field,
                                           AnthropicMessagesRequest& out);

// The first JSON value of a request body (anything after it is ignored).
base::Result<AnthropicMessagesRequest> DecodeAnthropicMessagesRequest(std::string_view body);

}  // namespace quorvane::types
