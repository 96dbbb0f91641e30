#include "anthropic/wire.h"

#include <utility>

#include "types/decode.h"

namespace quorvane::types {

using base::json::Writer;

// ---- Writing ----

namespace {

void OmitEmptyString(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

void OmitEmptyRaw(Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).Raw(v);
}

}  // namespace

void WriteJSON(Writer& w, const AnthropicBlock& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  OmitEmptyString(w, "text", v.Text);
  OmitEmptyString(w, "id", v.ID);
  OmitEmptyString(w, "name", v.Name);
  OmitEmptyRaw(w, "input", v.Input);
  OmitEmptyString(w, "tool_use_id", v.ToolUseID);
  OmitEmptyRaw(w, "content", v.Content);
  if (v.IsError) w.Key("is_error").Bool(true);
  OmitEmptyRaw(w, "source", v.Source);
  OmitEmptyString(w, "title", v.Title);
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicMessage& v) {
  w.BeginObject();
  w.Key("role").String(v.Role);
  w.Key("content");
  WriteJSON(w, v.Content);
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicTool& v) {
  w.BeginObject();
  w.Key("name").String(v.Name);
  OmitEmptyString(w, "description", v.Description);
  OmitEmptyRaw(w, "input_schema", v.InputSchema);
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicToolChoice& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  OmitEmptyString(w, "name", v.Name);
  if (v.DisableParallelToolUse) w.Key("disable_parallel_tool_use").Bool(true);
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicMessagesRequest& v) {
  w.BeginObject();
  w.Key("model").String(v.Model);
  w.Key("max_tokens").Int(v.MaxTokens);
  w.Key("messages");
  WriteJSON(w, v.Messages);
  if (!v.System.empty()) {
    w.Key("system");
    WriteJSON(w, v.System);
  }
  w.Key("stream").Bool(v.Stream);
  if (!v.Tools.empty()) {
    w.Key("tools");
    WriteJSON(w, v.Tools);
  }
  if (v.ToolChoice) {
    w.Key("tool_choice");
    WriteJSON(w, *v.ToolChoice);
  }
  OmitEmptyRaw(w, "thread", v.Thread);
  OmitEmptyRaw(w, "thinking", v.Thinking);
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicTextBlock& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  OmitEmptyString(w, "text", v.Text);
  OmitEmptyString(w, "id", v.ID);
  OmitEmptyString(w, "name", v.Name);
  OmitEmptyRaw(w, "input", v.Input);
  if (v.Type == "thinking") {
    w.Key("thinking").String(v.Thinking);
    w.Key("signature").String(v.Signature);
  }
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicUsage& v) {
  w.BeginObject();
  w.Key("input_tokens").Int(v.InputTokens);
  w.Key("output_tokens").Int(v.OutputTokens);
  if (v.CacheCreationInputTokens) {
    w.Key("cache_creation_input_tokens").Int(*v.CacheCreationInputTokens);
  }
  if (v.CacheReadInputTokens) w.Key("cache_read_input_tokens").Int(*v.CacheReadInputTokens);
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicMessagesResponse& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("type").String(v.Type);
  w.Key("role").String(v.Role);
  w.Key("content");
  WriteJSON(w, v.Content);
  w.Key("model").String(v.Model);
  w.Key("stop_reason").String(v.StopReason);
  w.Key("usage");
  WriteJSON(w, v.Usage);
  w.EndObject();
}

// ---- Reading ----

Error DecodeAnthropicBlock(const Node& v, std::string_view field, AnthropicBlock& out) {
  Error err;
  if (!BeginRecord(v, field, "AnthropicBlock", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  if ((err = GetString(v, "text", out.Text))) return err;
  if ((err = GetString(v, "id", out.ID))) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  GetRaw(v, "input", out.Input);
  if ((err = GetString(v, "tool_use_id", out.ToolUseID))) return err;
  GetRaw(v, "content", out.Content);
  if ((err = GetBool(v, "is_error", out.IsError))) return err;
  GetRaw(v, "source", out.Source);
  return GetString(v, "title", out.Title);
}

Error DecodeAnthropicContent(const Node& v, std::string_view field,
                             std::vector<AnthropicBlock>& out) {
  return DecodeStringOrList(
      v, field, "[]AnthropicBlock", out,
      [](std::string text) {
        AnthropicBlock b;
        b.Type = "text";
        b.Text = std::move(text);
        return b;
      },
      DecodeAnthropicBlock);
}

Error DecodeAnthropicContent(std::string_view raw_json, std::vector<AnthropicBlock>& out) {
  auto doc = base::json::ParseWhole(raw_json);
  if (!doc) return doc.error();
  return DecodeAnthropicContent(doc->root(), "content", out);
}

Error DecodeAnthropicMessage(const Node& v, std::string_view field, AnthropicMessage& out) {
  Error err;
  if (!BeginRecord(v, field, "AnthropicMessage", err)) return err;
  if ((err = GetString(v, "role", out.Role))) return err;
  return GetRecord(v, "content", out.Content,
                   [](const Node& n, std::string_view f, std::vector<AnthropicBlock>& c) {
                     return DecodeAnthropicContent(n, f, c);
                   });
}

Error DecodeAnthropicTool(const Node& v, std::string_view field, AnthropicTool& out) {
  Error err;
  if (!BeginRecord(v, field, "AnthropicTool", err)) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  if ((err = GetString(v, "description", out.Description))) return err;
  GetRaw(v, "input_schema", out.InputSchema);
  return {};
}

Error DecodeAnthropicToolChoice(const Node& v, std::string_view field, AnthropicToolChoice& out) {
  Error err;
  if (!BeginRecord(v, field, "AnthropicToolChoice", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  return GetBool(v, "disable_parallel_tool_use", out.DisableParallelToolUse);
}

Error DecodeAnthropicMessagesRequest(const Node& v, std::string_view field,
                                     AnthropicMessagesRequest& out) {
  Error err;
  if (!BeginRecord(v, field, "AnthropicMessagesRequest", err)) return err;
  if ((err = GetString(v, "model", out.Model))) return err;
  if ((err = GetInt64(v, "max_tokens", out.MaxTokens))) return err;
  if ((err = GetList(v, "messages", "[]AnthropicMessage", out.Messages, DecodeAnthropicMessage))) {
    return err;
  }
  if ((err = GetRecord(v, "system", out.System,
                       [](const Node& n, std::string_view f, std::vector<AnthropicBlock>& s) {
                         return DecodeAnthropicContent(n, f, s);
                       }))) {
    return err;
  }
  if ((err = GetBool(v, "stream", out.Stream))) return err;
  if ((err = GetList(v, "tools", "[]AnthropicTool", out.Tools, DecodeAnthropicTool))) return err;
  GetRaw(v, "thread", out.Thread);
  GetRaw(v, "thinking", out.Thinking);
  return GetOptionalRecord(v, "tool_choice", out.ToolChoice, DecodeAnthropicToolChoice);
}

bool AnthropicMessagesRequest::WantsThinking() const {
  if (Thinking.empty()) return false;
  auto doc = base::json::ParseWhole(Thinking);
  if (!doc || doc->root().kind() != base::json::Kind::Object) return false;
  const Node* type = doc->root().Find("type");
  return type && type->kind() == base::json::Kind::String &&
         (type->str() == "enabled" || type->str() == "adaptive");
}

base::Result<AnthropicMessagesRequest> DecodeAnthropicMessagesRequest(std::string_view body) {
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());
  return DecodeRoot<AnthropicMessagesRequest>(
      doc->root(), [](const Node& n, std::string_view f, AnthropicMessagesRequest& r) {
        return DecodeAnthropicMessagesRequest(n, f, r);
      });
}

void WriteJSON(Writer& w, const AnthropicModelInfo& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  w.Key("id").String(v.ID);
  w.Key("display_name").String(v.DisplayName);
  w.Key("created_at").String(v.CreatedAt);
  w.Key("lifecycle").String("active");
  for (const char* unknown :
       {"capabilities", "deprecated_at", "line", "max_input_tokens", "max_tokens", "retires_at"}) {
    w.Key(unknown).Null();
  }
  w.EndObject();
}

void WriteJSON(Writer& w, const AnthropicModelList& v) {
  w.BeginObject();
  w.Key("data");
  WriteJSON(w, v.Data);
  w.Key("has_more").Bool(v.HasMore);
  w.Key("first_id");
  if (v.Data.empty()) {
    w.Null();
  } else {
    w.String(v.Data.front().ID);
  }
  w.Key("last_id");
  if (v.Data.empty()) {
    w.Null();
  } else {
    w.String(v.Data.back().ID);
  }
  w.EndObject();
}

}  // namespace quorvane::types
