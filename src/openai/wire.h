// OpenAI-style wire records: chat-completion requests, replies and stream
// chunks, and the model list; the usage and the error envelope every API
// shares are types/types.h's.
//
// Writing: WriteJSON(w, record) writes the members in declared order and
// leaves out the omit-when-empty ones; ToJSON(record) gives the compact text.
// Reading: DecodeChatCompletionRequest reads the first JSON value of a body
// (see decode.h for the member rules).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_template.h"
#include "types/types.h"

namespace quorvane::types {

// Content of a chat message: a string on the wire, or a list of parts that
// the decoder flattens to the concatenated text of its "text" parts, with
// "[Image]" for an "image_url" part and "[File]" for an "input_audio" or
// "file" part in its place.
using ChatMessageContent = std::string;

struct ChatMessageContentPart {
  std::string Type;  // "type"
  std::string Text;  // "text", omitted when empty
};

struct FunctionCall {
  std::string Name;  // "name", omitted when empty
  // "arguments": the arguments object as JSON text. Read from a JSON string
  // (or, tolerantly, from any other JSON value as its raw text).
  std::string Arguments;
};

// A call of one of the caller's tools. In a stream delta it carries the
// position of the call in the reply (Index); elsewhere Index is absent.
struct ToolCall {
  std::optional<std::int64_t> Index;  // "index", omitted when absent
  std::string ID;                     // "id", omitted when empty
  std::string Type;                   // "type", omitted when empty ("function")
  FunctionCall Function;              // "function"
};

struct ChatMessage {
  std::string Role;  // "role"
  // "content", written as a string; as null when it is empty and the
  // message carries tool calls (a reply that only calls tools).
  ChatMessageContent Content;
  std::vector<ToolCall> ToolCalls;  // "tool_calls", omitted when empty
  std::string ToolCallID;           // "tool_call_id", omitted when empty
  // "reasoning_content", omitted when empty: the agent's reasoning, on a
  // reply; never read from a request.
  std::string ReasoningContent{};
};

struct FunctionDefinition {
  std::string Name;         // "name"
  std::string Description;  // "description", omitted when empty
  std::string Parameters;   // "parameters", raw, omitted when empty
};

// One declared tool; only "function" tools are offered to the agent.
struct ChatTool {
  std::string Type;             // "type"
  FunctionDefinition Function;  // "function"
};

struct ChatCompletionRequest {
  std::string Model;                  // "model"
  std::vector<ChatMessage> Messages;  // "messages"
  bool Stream = false;                // "stream"
  std::optional<double> Temperature;  // "temperature", omitted when absent; never used
  std::vector<ChatTool> Tools;        // "tools", omitted when empty
  // "tool_choice", raw (a string or an object), omitted when empty.
  std::string ToolChoice;
  std::optional<bool> ParallelToolCalls;  // "parallel_tool_calls", omitted when absent
  std::optional<std::int64_t> N;          // "n", omitted when absent
  // "stream_options.include_usage": one more chunk with the usage at the end.
  bool IncludeUsage = false;
  std::string ResponseFormat;  // "response_format", raw, omitted when empty
};

struct Choice {
  std::int64_t Index = 0;                   // "index"
  ChatMessage Message;                      // "message"
  std::optional<std::string> FinishReason;  // "finish_reason", null when absent
};

struct ChatCompletionResponse {
  std::string ID;               // "id"
  std::string Object;           // "object"
  std::int64_t Created = 0;     // "created", Unix seconds
  std::string Model;            // "model"
  std::vector<Choice> Choices;  // "choices"
  types::Usage Usage;           // "usage"
};

struct Delta {
  std::optional<std::string> Role;     // "role", omitted when absent
  std::optional<std::string> Content;  // "content", omitted when absent
  std::vector<ToolCall> ToolCalls;     // "tool_calls", omitted when empty
  // "reasoning_content" (written after "content"), omitted when absent.
  std::optional<std::string> ReasoningContent = std::nullopt;
};

struct ChunkChoice {
  std::int64_t Index = 0;                   // "index"
  types::Delta Delta;                       // "delta"
  std::optional<std::string> FinishReason;  // "finish_reason", null when absent
};

struct ChatCompletionChunk {
  std::string ID;                     // "id"
  std::string Object;                 // "object"
  std::int64_t Created = 0;           // "created"
  std::string Model;                  // "model", omitted when empty
  std::vector<ChunkChoice> Choices;   // "choices"
  std::optional<types::Usage> Usage;  // "usage", omitted when absent
};

struct ModelInfo {
  std::string ID;            // "id"
  std::string Object;        // "object"
  std::int64_t Created = 0;  // "created", Unix seconds
  std::string OwnedBy;       // "owned_by"
};

struct ModelList {
  std::string Object;           // "object"
  std::vector<ModelInfo> Data;  // "data"
};

// A "chat.completion.chunk" with one choice (index 0, the delta, no finish
// reason) and no usage; callers set those afterwards when they need them.
ChatCompletionChunk NewChatCompletionChunk(std::string id, std::int64_t created, std::string model,
                                           Delta delta);

// The template of the content chunks of one stream: with the content as the
// value it is exactly ToJSON of NewChatCompletionChunk(id, created, model, a
// delta holding only that content).
JSONTemplate NewContentChunkTemplate(std::string id, std::int64_t created, std::string model);
// The same for the chunks of the reasoning: only their reasoning_content changes.
JSONTemplate NewReasoningChunkTemplate(std::string id, std::int64_t created, std::string model);

// ---- Writing ----

void WriteJSON(base::json::Writer& w, const ChatMessageContentPart& v);
void WriteJSON(base::json::Writer& w, const FunctionCall& v);
void WriteJSON(base::json::Writer& w, const ToolCall& v);
void WriteJSON(base::json::Writer& w, const FunctionDefinition& v);
void WriteJSON(base::json::Writer& w, const ChatTool& v);
void WriteJSON(base::json::Writer& w, const ChatMessage& v);
void WriteJSON(base::json::Writer& w, const ChatCompletionRequest& v);
void WriteJSON(base::json::Writer& w, const Choice& v);
void WriteJSON(base::json::Writer& w, const ChatCompletionResponse& v);
void WriteJSON(base::json::Writer& w, const Delta& v);
void WriteJSON(base::json::Writer& w, const ChunkChoice& v);
void WriteJSON(base::json::Writer& w, const ChatCompletionChunk& v);
void WriteJSON(base::json::Writer& w, const ModelInfo& v);
void WriteJSON(base::json::Writer& w, const ModelList& v);

// A list of records as a JSON array.
// ---- Reading ----

// The content decoder: a JSON string (null reads as ""), else a list of
// parts whose "text" parts are concatenated. The text form takes the raw
// JSON of the value.
base::Error DecodeChatMessageContent(const base::json::Node& v, std::string_view field,
                                     ChatMessageContent& out);
base::Error DecodeChatMessageContent(std::string_view raw_json, ChatMessageContent& out);

base::Error DecodeChatMessageContentPart(const base::json::Node& v, std::string_view field,
                                         ChatMessageContentPart& out);
base::Error DecodeFunctionCall(const base::json::Node& v, std::string_view field,
                               FunctionCall& out);
base::Error DecodeToolCall(const base::json::Node& v, std::string_view field, ToolCall& out);
base::Error DecodeFunctionDefinition(const base::json::Node& v, std::string_view field,
                                     FunctionDefinition& out);
base::Error DecodeChatTool(const base::json::Node& v, std::string_view field, ChatTool& out);
base::Error DecodeChatMessage(const base::json::Node& v, std::string_view field, ChatMessage& out);
base::Error DecodeChatCompletionRequest(const base::json::Node& v, std::string_view field,
                                        ChatCompletionRequest& out);

// The first JSON value of a request body (anything after it is ignored).
base::Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body);

}  // namespace quorvane::types
