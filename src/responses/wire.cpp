#include "responses/wire.h"

#include <utility>

#include "types/decode.h"

namespace quorvane::types {

using base::json::Writer;

// ---- Reading ----

namespace {

Error decodePart(const Node& v, std::string_view field, ResponsesContentPart& out) {
  Error err;
  if (!BeginRecord(v, field, "ResponsesContentPart", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  if ((err = GetString(v, "text", out.Text))) return err;
  if ((err = GetString(v, "image_url", out.ImageURL))) return err;
  if ((err = GetString(v, "file_id", out.FileID))) return err;
  return GetString(v, "filename", out.Filename);
}

Error decodeContent(const Node& v, std::string_view field, ResponsesContent& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  return DecodeStringOrList(
      v, field, "[]ResponsesContentPart", out,
      [](std::string text) {
        return ResponsesContentPart{"input_text", std::move(text), {}, {}, {}};
      },
      decodePart);
}

Error decodeItem(const Node& v, std::string_view field, ResponsesInputItem& out) {
  Error err;
  if (!BeginRecord(v, field, "ResponsesInputItem", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  if ((err = GetString(v, "id", out.ID))) return err;
  if ((err = GetString(v, "role", out.Role))) return err;
  if ((err = GetRecord(v, "content", out.Content, decodeContent))) return err;
  if ((err = GetString(v, "call_id", out.CallID))) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  if (const Node* a = v.Find("arguments"); a && !a->is_null()) {
    if (a->kind() == base::json::Kind::String) {
      out.Arguments = a->str();
    } else {
      DecodeRaw(*a, out.Arguments);
    }
  }
  return GetRecord(v, "output", out.Output, decodeContent);
}

// A Responses tool is flat: its type beside what a chat tool's function
// holds, read the same way.
Error decodeTool(const Node& v, std::string_view field, ResponsesTool& out) {
  Error err;
  if (!BeginRecord(v, field, "ResponsesTool", err)) return err;
  if ((err = GetString(v, "type", out.Type))) return err;
  if ((err = GetString(v, "name", out.Name))) return err;
  if ((err = GetString(v, "description", out.Description))) return err;
  GetRaw(v, "parameters", out.Parameters);
  return {};
}

Error decodeRequest(const Node& v, std::string_view field, ResponsesRequest& out) {
  Error err;
  if (!BeginRecord(v, field, "ResponsesRequest", err)) return err;
  if ((err = GetString(v, "model", out.Model))) return err;
  // Instructions may also come as a list of items, which is not read.
  if (const Node* i = v.Find("instructions"); i && i->kind() == base::json::Kind::String) {
    out.Instructions = i->str();
  }
  if (const Node* in = v.Find("input"); in && !in->is_null()) {
    if (in->kind() == base::json::Kind::String) {
      // An empty string is no input at all.
      if (!in->str().empty()) {
        ResponsesInputItem item;
        item.Type = "message";
        item.Role = "user";
        item.Content.push_back({"input_text", in->str(), {}, {}, {}});
        out.Input.push_back(std::move(item));
      }
    } else if ((err = DecodeList(*in, "input", "[]ResponsesInputItem", out.Input, decodeItem))) {
      return err;
    }
  }
  if ((err = GetList(v, "tools", "[]ResponsesTool", out.Tools, decodeTool))) return err;
  GetRaw(v, "tools", out.ToolsRaw);
  GetRaw(v, "tool_choice", out.ToolChoice);
  if ((err = GetOptionalBool(v, "parallel_tool_calls", out.ParallelToolCalls))) return err;
  if ((err = GetBool(v, "stream", out.Stream))) return err;
  if ((err = GetOptionalBool(v, "store", out.Store))) return err;
  if ((err = GetString(v, "previous_response_id", out.PreviousResponseID))) return err;
  if ((err = GetOptionalInt64(v, "max_output_tokens", out.MaxOutputTokens))) return err;
  if ((err = GetOptionalDouble(v, "temperature", out.Temperature))) return err;
  GetRaw(v, "metadata", out.Metadata);
  // Read tolerantly: an odd value asks for no summary rather than failing.
  if (const Node* reasoning = v.Find("reasoning");
      reasoning && reasoning->kind() == base::json::Kind::Object) {
    if (const Node* summary = reasoning->Find("summary");
        summary && summary->kind() == base::json::Kind::String) {
      out.ReasoningSummary = summary->str();
    }
  }
  return {};
}

}  // namespace

base::Result<ResponsesRequest> DecodeResponsesRequest(std::string_view body) {
  auto doc = base::json::ParseFirst(body);
  if (!doc) return base::Fail(doc.error());
  return DecodeRoot<ResponsesRequest>(doc->root(), decodeRequest);
}

// ---- Writing ----

namespace {

void rawOr(Writer& w, const std::string& raw, std::string_view fallback) {
  w.Raw(raw.empty() || raw == "null" ? fallback : std::string_view(raw));
}

}  // namespace

void WriteOutputTextPart(Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("type").String("output_text");
  w.Key("text").String(text);
  w.Key("annotations").BeginArray().EndArray();
  w.EndObject();
}

void WriteSummaryTextPart(Writer& w, std::string_view text) {
  w.BeginObject();
  w.Key("type").String("summary_text");
  w.Key("text").String(text);
  w.EndObject();
}

void WriteJSON(Writer& w, const ResponsesOutputItem& v) {
  w.BeginObject();
  w.Key("type").String(v.Type);
  w.Key("id").String(v.ID);
  w.Key("status").String(v.Status);
  if (v.Type == "reasoning") {
    w.Key("summary").BeginArray();
    if (v.HasText) WriteSummaryTextPart(w, v.Text);
    w.EndArray();
  } else if (v.Type == "function_call") {
    w.Key("call_id").String(v.CallID);
    w.Key("name").String(v.Name);
    w.Key("arguments").String(v.Arguments);
  } else {
    w.Key("role").String("assistant");
    w.Key("content").BeginArray();
    if (v.HasText) WriteOutputTextPart(w, v.Text);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(Writer& w, const ResponseObject& v) {
  w.BeginObject();
  w.Key("id").String(v.ID);
  w.Key("object").String("response");
  w.Key("created_at").Int(v.CreatedAt);
  w.Key("status").String(v.Status);
  w.Key("error");
  if (v.Error) {
    w.BeginObject();
    w.Key("code").String(v.Error->Code);
    w.Key("message").String(v.Error->Message);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("incomplete_details");
  if (v.IncompleteReason.empty()) {
    w.Null();
  } else {
    w.BeginObject().Key("reason").String(v.IncompleteReason).EndObject();
  }
  w.Key("instructions");
  if (v.Instructions.empty()) {
    w.Null();
  } else {
    w.String(v.Instructions);
  }
  w.Key("max_output_tokens");
  if (v.MaxOutputTokens) {
    w.Int(*v.MaxOutputTokens);
  } else {
    w.Null();
  }
  w.Key("model").String(v.Model);
  w.Key("output").BeginArray();
  for (const ResponsesOutputItem& item : v.Output) WriteJSON(w, item);
  w.EndArray();
  w.Key("parallel_tool_calls").Bool(v.ParallelToolCalls);
  w.Key("previous_response_id").Null();
  w.Key("store").Bool(false);
  w.Key("temperature");
  if (v.Temperature) {
    w.Double(*v.Temperature);
  } else {
    w.Null();
  }
  w.Key("tool_choice");
  rawOr(w, v.ToolChoice, "\"auto\"");
  w.Key("tools");
  rawOr(w, v.Tools, "[]");
  w.Key("top_p").Null();
  w.Key("truncation").String("disabled");
  w.Key("usage");
  if (v.Usage) {
    w.BeginObject();
    w.Key("input_tokens").Int(v.Usage->InputTokens);
    w.Key("input_tokens_details")
        .BeginObject()
        .Key("cached_tokens")
        .Int(v.Usage->CachedTokens)
        .EndObject();
    w.Key("output_tokens").Int(v.Usage->OutputTokens);
    w.Key("output_tokens_details").BeginObject().Key("reasoning_tokens").Int(0).EndObject();
    w.Key("total_tokens").Int(v.Usage->InputTokens + v.Usage->OutputTokens);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("metadata");
  rawOr(w, v.Metadata, "{}");
  w.EndObject();
}

}  // namespace quorvane::types
