#include "openai/wire.h"

#include <stdexcept>
#include <utility>

#include "types/decode.h"

namespace quorvane::types {

using base::json::Writer;

ChatCompletionChunk NewChatCompletionChunk(std::string id, std::int64_t created, std::string model,
                                           Delta delta) {
  ChatCompletionChunk c;
  c.ID = std::move(id);
  c.Object = "chat.completion.chunk";
  c.Created = created;
  c.Model = std::move(model);
  ChunkChoice choice;
  choice.Index = 0;
  choice.Delta = std::move(delta);
  c.Choices.push_back(std::move(choice));
  return c;
}

JSONTemplate NewContentChunkTemplate(std::string id, std::int64_t created, std::string model) {
  Delta delta;
  delta.Content.emplace();
  return base::json::CutAtEmptyString(
      ToJSON(NewChatCompletionChunk(std::move(id), created, std::move(model), std::move(delta))),
      "content");
}

JSONTemplate NewReasoningChunkTemplate(std::string id, std::int64_t created, std::string model) {
  Delta delta;
  delta.ReasoningContent.emplace();
  return base::json::CutAtEmptyString(
      ToJSON(NewChatCompletionChunk(std::move(id), created, std::move(model), std::move(delta))),
      "reasoning_content");
}

// ---- Writing ----

namespace {

void OptionalString(Writer& w, const std::optional<std::string>& v) {
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

}  // namespace

void WriteJSON(Writer& w, const ChatMessageContentPart& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  if (!v.Text.empty()) w.Key("text").String(v.Text);
  w.EndObject();
}

void WriteJSON(Writer& w, const FunctionCall& v) {
  w.BeginObject();
  if (!v.Name.empty()) w.Key("name").String(v.Name);
  w.Key("arguments").String(v.Arguments);
  w.EndObject();
}

void WriteJSON(Writer& w, const ToolCall& v) {
  w.BeginObject();
  if (v.Index) w.Key("index").Int(*v.Index);
  if (!v.ID.empty()) w.Key("id").String(v.ID);
  if (!v.Type.empty()) w.Key("type").String(v.Type);
  w.Key("function");
  WriteJSON(w, v.Function);
  w.EndObject();
}

void WriteJSON(Writer& w, const FunctionDefinition& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  if (!v.Description.empty()) w.Key("description").String(v.Description);
  if (!v.Parameters.empty()) w.Key("parameters").Raw(v.Parameters);
  w.EndObject();
}

void WriteJSON(Writer& w, const ChatTool& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  w.Key("function");
  WriteJSON(w, v.Function);
  w.EndObject();
}

void WriteJSON(Writer& w, const ChatMessage& v) {
  w.BeginObject();
  w.Key("role").String(v.Role);
  w.Key("content");
  if (v.Content.empty() && !v.ToolCalls.empty()) {
    w.Null();
  } else {
    w.String(v.Content);
  }
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    WriteJSON(w, v.ToolCalls);
  }
  if (!v.ToolCallID.empty()) w.Key("tool_call_id").String(v.ToolCallID);
  if (!v.ReasoningContent.empty()) w.Key("reasoning_content").String(v.ReasoningContent);
  w.EndObject();
}

void WriteJSON(Writer& w, const ChatCompletionRequest& v) {
  w.BeginObject();
  w.Key("model").String(v.Model);
  w.Key("messages");
  WriteJSON(w, v.Messages);
  w.Key("stream").Bool(v.Stream);
  if (v.Temperature) w.Key("temperature").Double(*v.Temperature);
  if (!v.Tools.empty()) {
    w.Key("tools");
    WriteJSON(w, v.Tools);
  }
  if (!v.ToolChoice.empty()) w.Key("tool_choice").Raw(v.ToolChoice);
  if (v.ParallelToolCalls) w.Key("parallel_tool_calls").Bool(*v.ParallelToolCalls);
  if (v.N) w.Key("n").Int(*v.N);
  if (v.IncludeUsage)
    w.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  if (!v.ResponseFormat.empty()) w.Key("response_format").Raw(v.ResponseFormat);
  w.EndObject();
}

void WriteJSON(Writer& w, const Choice& v) {
  w.BeginObject();
  w.Key("index").Int(v.Index);
  w.Key("message");
  WriteJSON(w, v.Message);
  w.Key("finish_reason");
  OptionalString(w, v.FinishReason);
  w.EndObject();
}

void WriteJSON(Writer& w, const ChatCompletionResponse& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("object").String(v.Object);
  w.Key("created").Int(v.Created);
  w.Key("model").String(v.Model);
  w.Key("choices");
  WriteJSON(w, v.Choices);
  w.Key("usage");
  WriteJSON(w, v.Usage);
  w.EndObject();
}

void WriteJSON(Writer& w, const Delta& v) {
  w.BeginObject();
  if (v.Role) w.Key("role").String(*v.Role);
  if (v.Content) w.Key("content").String(*v.Content);
  if (v.ReasoningContent) w.Key("reasoning_content").String(*v.ReasoningContent);
  if (!v.ToolCalls.empty()) {
    w.Key("tool_calls");
    WriteJSON(w, v.ToolCalls);
  }
  w.EndObject();
}

void WriteJSON(Writer& w, const ChunkChoice& v) {
  w.BeginObject();
  w.Key("index").Int(v.Index);
  w.Key("delta");
  WriteJSON(w, v.Delta);
  w.Key("finish_reason");
  OptionalString(w, v.FinishReason);
  w.EndObject();
}

void WriteJSON(Writer& w, const ChatCompletionChunk& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("object").String(v.Object);
  w.Key("created").Int(v.Created);
  if (!v.Model.empty()) w.Key("model").String(v.Model);
  w.Key("choices");
  WriteJSON(w, v.Choices);
  if (v.Usage) {
    w.Key("usage");
    WriteJSON(w, *v.Usage);
  }
  w.EndObject();
}

void WriteJSON(Writer& w, const ModelInfo& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("object").String(v.Object);
  w.Key("created").Int(v.Created);
  w.Key("owned_by").String(v.OwnedBy);
  w.EndObject();
}

void WriteJSON(Writer& w, const ModelList& v) {
  w.BeginObject();
  w.Key("object").String(v.Object);
  w.Key("data");
  WriteJSON(w, v.Data);
  w.EndObject();
}

// ---- Reading ----

Error DecodeChatMessageContentPart(const Node& v, std::string_view field,
                                   ChatMessageContentPart& out) {
  Error err;
  if (!BeginRecord(v, field, "ChatMessageContentPart", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  return GetString(v, "text", out.Text);
}

Error DecodeChatMessageContent(const Node& v, std::string_view field, ChatMessageContent& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (v.kind() == base::json::Kind::String) {
    out = v.str();
    return {};
  }
  std::vector<ChatMessageContentPart> parts;
  if (Error e =
          DecodeList(v, field, "[]ChatMessageContentPart", parts, DecodeChatMessageContentPart)) {
    return e;
  }
  std::string text;
  for (const ChatMessageContentPart& p : parts) {
    if (p.Type == "text") {
      text += p.Text;
    } else if (p.Type == "image_url") {
      text += "[Image]";
    } else if (p.Type == "input_audio" || p.Type == "file") {
      text += "[File]";
    }
  }
  out = std::move(text);
  return {};
}

Error DecodeChatMessageContent(std::string_view raw_json, ChatMessageContent& out) {
  auto doc = base::json::ParseWhole(raw_json);
  if (!doc) return doc.error();
  return DecodeChatMessageContent(doc->root(), "content", out);
}

Error DecodeFunctionCall(const Node& v, std::string_view field, FunctionCall& out) {
  Error err;
  if (!BeginRecord(v, field, "FunctionCall", err)) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  // Some clients send the arguments as an object rather than its JSON text.
  if (const Node* a = v.Find("arguments"); a && !a->is_null()) {
    if (a->kind() == base::json::Kind::String) {
      out.Arguments = a->str();
    } else {
      DecodeRaw(*a, out.Arguments);
    }
  }
  return {};
}

Error DecodeToolCall(const Node& v, std::string_view field, ToolCall& out) {
  Error err;
  if (!BeginRecord(v, field, "ToolCall", err)) return err;
  if ((err = GetOptionalInt64(v, "index", out.Index))) return err;
  if ((err = GetString(v, "id", out.ID))) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  return GetRecord(v, "function", out.Function, DecodeFunctionCall);
}

Error DecodeFunctionDefinition(const Node& v, std::string_view field, FunctionDefinition& out) {
  Error err;
  if (!BeginRecord(v, field, "FunctionDefinition", err)) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  if ((err = GetString(v, "description", out.Description))) return err;
  GetRaw(v, "parameters", out.Parameters);
  return {};
}

Error DecodeChatTool(const Node& v, std::string_view field, ChatTool& out) {
  Error err;
  if (!BeginRecord(v, field, "ChatTool", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  return GetRecord(v, "function", out.Function, DecodeFunctionDefinition);
}

Error DecodeChatMessage(const Node& v, std::string_view field, ChatMessage& out) {
  Error err;
  if (!BeginRecord(v, field, "ChatMessage", err)) return err;
  if ((err = GetString(v, "role", out.Role))) return err;
  if ((err = GetRecord(v, "content", out.Content,
                       [](const Node& n, std::string_view f, ChatMessageContent& c) {
                         return DecodeChatMessageContent(n, f, c);
                       }))) {
    return err;
  }
  if ((err = GetList(v, "tool_calls", "[]ToolCall", out.ToolCalls, DecodeToolCall))) return err;
  return GetString(v, "tool_call_id", out.ToolCallID);
}

Error DecodeChatCompletionRequest(const Node& v, std::string_view field,
                                  ChatCompletionRequest& out) {
  Error err;
  if (!BeginRecord(v, field, "ChatCompletionRequest", err)) return err;
  if ((err = GetString(v, "model", out.Model))) return err;
  if ((err = GetList(v, "messages", "[]ChatMessage", out.Messages, DecodeChatMessage))) return err;
  if ((err = GetBool(v, "stream", out.Stream))) return err;
  if ((err = GetOptionalDouble(v, "temperature", out.Temperature))) return err;
  if ((err = GetList(v, "tools", "[]ChatTool", out.Tools, DecodeChatTool))) return err;
  GetRaw(v, "tool_choice", out.ToolChoice);
  if ((err = GetOptionalBool(v, "parallel_tool_calls", out.ParallelToolCalls))) return err;
  if ((err = GetOptionalInt64(v, "n", out.N))) return err;
  if (const Node* so = v.Find("stream_options"); so && so->kind() == base::json::Kind::Object) {
    if ((err = GetBool(*so, "include_usage", out.IncludeUsage))) return err;
  }
  GetRaw(v, "response_format", out.ResponseFormat);
  return {};
}

base::Result<ChatCompletionRequest> DecodeChatCompletionRequest(std::string_view body) {
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());
  return DecodeRoot<ChatCompletionRequest>(
      doc->root(), [](const Node& n, std::string_view f, ChatCompletionRequest& r) {
        return DecodeChatCompletionRequest(n, f, r);
      });
}

}  // namespace quorvane::types
