// POST /v1/responses: the Responses request becomes one prompt; the agent's
// answer comes back as a response object whose output is a message item for
// the text and a function_call item per call, whole or as typed events.
#include "responses/handler.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "bridge/bridge.h"
#include "chat/admission.h"
#include "chat/agent_start.h"
#include "chat/continuation.h"
#include "chat/prompt.h"
#include "chat/relay.h"
#include "chat/reply.h"
#include "chat/tool_prompt.h"
#include "chat/toolcalls.h"
#include "http/event_stream.h"
#include "http/replies.h"
#include "responses/convert.h"
#include "responses/wire.h"

namespace quorvane::responses {

namespace {

types::ResponsesOutputItem messageItem(std::string text) {
  types::ResponsesOutputItem item;
  item.Type = "message";
  item.ID = chat::newToolCallID("msg_");
  item.Status = "completed";
  item.HasText = true;
  item.Text = std::move(text);
  return item;
}

types::ResponsesOutputItem callItem(const chat::AgentToolCall& c) {
  types::ResponsesOutputItem item;
  item.Type = "function_call";
  item.ID = chat::newToolCallID("fc_");
  item.Status = "completed";
  item.CallID = chat::newToolCallID("call_");
  item.Name = c.Name;
  item.Arguments = c.Arguments;
  return item;
}

types::ResponsesOutputItem reasoningItem(std::string summary) {
  types::ResponsesOutputItem item;
  item.Type = "reasoning";
  item.ID = chat::newToolCallID("rs_");
  item.Status = "completed";
  item.HasText = true;
  item.Text = std::move(summary);
  return item;
}

// The agent's own counts when it gave them (OpenAI's counting: the input
// with its cache), else the estimate.
types::ResponsesUsage usageOfReply(const std::string& prompt, std::size_t outputBytes,
                                   const std::optional<bridge::AgentUsage>& agent) {
  const types::Usage u = chat::openAIUsage(prompt, outputBytes, agent);
  types::ResponsesUsage out;
  out.InputTokens = u.PromptTokens;
  out.OutputTokens = u.CompletionTokens;
  out.CachedTokens = u.CachedTokens.value_or(0);
  return out;
}

// The output as the client sends it back, read as its input is read: a
// message item begins an assistant message, a call joins the one before it;
// reasoning is no part of what was said.
std::vector<chat::Message> sentReply(const types::ResponseObject& resp) {
  std::vector<chat::Message> out;
  for (const types::ResponsesOutputItem& item : resp.Output) {
    if (item.Type == "message") {
      out.push_back(chat::assistantReply(item.Text, {}));
    } else if (item.Type == "function_call") {
      if (out.empty()) out.push_back(chat::assistantReply("", {}));
      out.back().Parts.push_back(chat::callPart(item.CallID, item.Name, item.Arguments));
    }
  }
  return out;
}

// A reply the agent cut short is incomplete, and says why.
void setStatus(types::ResponseObject& resp, bridge::StopReason stop) {
  resp.Status = "completed";
  switch (stop) {
    case bridge::StopReason::MaxTokens:
    case bridge::StopReason::MaxTurnRequests:
      resp.Status = "incomplete";
      resp.IncompleteReason = "max_output_tokens";
      break;
    case bridge::StopReason::Refusal:
      resp.Status = "incomplete";
      resp.IncompleteReason = "content_filter";
      break;
    case bridge::StopReason::EndTurn:
    case bridge::StopReason::Cancelled: break;
  }
}

// The events of one streamed response: each names its type on the event
// line and carries it, with the next sequence number, first in its data.
class ResponseEvents {
 public:
  ResponseEvents(http::EventStream& sse, types::ResponseObject& resp) : sse_(sse), resp_(resp) {}

  template <class Members>
  void Emit(std::string_view type, Members members) {
    json_.clear();
    base::json::Writer w(json_);
    w.BeginObject();
    w.Key("type").String(type);
    w.Key("sequence_number").Int(seq_++);
    members(w);
    w.EndObject();
    sse_.WriteEvent(type, json_);
  }

  void Response(std::string_view type) {
    Emit(type, [&](base::json::Writer& w) {
      w.Key("response");
      types::WriteJSON(w, resp_);
    });
  }

  void Item(std::string_view type, std::size_t index) {
    Emit(type, [&](base::json::Writer& w) {
      w.Key("output_index").Int(static_cast<std::int64_t>(index));
      w.Key("item");
      types::WriteJSON(w, resp_.Output[index]);
    });
  }

  // Members of the events about one part of a message item.
  void Part(base::json::Writer& w, std::size_t index) {
    w.Key("item_id").String(resp_.Output[index].ID);
    w.Key("output_index").Int(static_cast<std::int64_t>(index));
    w.Key("content_index").Int(0);
  }

  // Members of the events about the summary part of a reasoning item.
  void SummaryPart(base::json::Writer& w, std::size_t index) {
    w.Key("item_id").String(resp_.Output[index].ID);
    w.Key("output_index").Int(static_cast<std::int64_t>(index));
    w.Key("summary_index").Int(0);
  }

 private:
  http::EventStream& sse_;
  types::ResponseObject& resp_;
  std::string json_;
  std::int64_t seq_ = 0;
};

void streamResponses(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                     const chat::Admitted& turn, const chat::ToolSet& tools, bool summary,
                     types::ResponseObject resp) {
  const std::string& prompt = turn.prompt;
  auto [ctx, cancel] = chat::agentContext(r);
  base::ScopedCancel release(cancel);

  // A call that got no agent in time is answered before the stream opens.
  std::optional<bridge::ExecuteStreams> started = chat::startTurn(s, w, ctx, turn);
  if (!started) return;
  const bridge::ExecuteStreams& streams = *started;
  http::EventStream sse(w);

  ResponseEvents events(sse, resp);
  resp.Status = "in_progress";
  events.Response("response.created");
  events.Response("response.in_progress");

  // The message item taking text, if one is open: its place in the output.
  std::optional<std::size_t> text;
  // The same for the reasoning item, before the answer.
  std::optional<std::size_t> reasoning;
  // Text or a call has gone out: later reasoning is not sent, so that the
  // summary stays before the answer.
  bool answered = false;
  std::size_t outputBytes = 0;
  auto closeReasoning = [&] {
    if (!reasoning) return;
    const std::size_t i = *reasoning;
    types::ResponsesOutputItem& item = resp.Output[i];
    events.Emit("response.reasoning_summary_text.done", [&](base::json::Writer& jw) {
      events.SummaryPart(jw, i);
      jw.Key("text").String(item.Text);
    });
    events.Emit("response.reasoning_summary_part.done", [&](base::json::Writer& jw) {
      events.SummaryPart(jw, i);
      jw.Key("part");
      types::WriteSummaryTextPart(jw, item.Text);
    });
    item.Status = "completed";
    events.Item("response.output_item.done", i);
    reasoning.reset();
  };
  auto closeText = [&] {
    if (!text) return;
    const std::size_t i = *text;
    types::ResponsesOutputItem& item = resp.Output[i];
    events.Emit("response.output_text.done", [&](base::json::Writer& jw) {
      events.Part(jw, i);
      jw.Key("text").String(item.Text);
      jw.Key("logprobs").BeginArray().EndArray();
    });
    events.Emit("response.content_part.done", [&](base::json::Writer& jw) {
      events.Part(jw, i);
      jw.Key("part");
      types::WriteOutputTextPart(jw, item.Text);
    });
    item.Status = "completed";
    events.Item("response.output_item.done", i);
    text.reset();
  };
  chat::ReplySplitter pieces(
      tools,
      [&](const std::string& piece) {
        answered = true;
        closeReasoning();
        if (!text) {
          text = resp.Output.size();
          types::ResponsesOutputItem item = messageItem("");
          item.Status = "in_progress";
          item.HasText = false;
          resp.Output.push_back(std::move(item));
          events.Item("response.output_item.added", *text);
          resp.Output[*text].HasText = true;
          events.Emit("response.content_part.added", [&](base::json::Writer& jw) {
            events.Part(jw, *text);
            jw.Key("part");
            types::WriteOutputTextPart(jw, "");
          });
        }
        resp.Output[*text].Text += piece;
        outputBytes += piece.size();
        events.Emit("response.output_text.delta", [&](base::json::Writer& jw) {
          events.Part(jw, *text);
          jw.Key("delta").String(piece);
          jw.Key("logprobs").BeginArray().EndArray();
        });
        return true;
      },
      [&](const chat::AgentToolCall& c) {
        answered = true;
        closeReasoning();
        closeText();
        const std::size_t i = resp.Output.size();
        resp.Output.push_back(callItem(c));
        types::ResponsesOutputItem& item = resp.Output[i];
        item.Status = "in_progress";
        item.Arguments.clear();
        events.Item("response.output_item.added", i);
        auto argsMembers = [&](base::json::Writer& jw) {
          jw.Key("item_id").String(item.ID);
          jw.Key("output_index").Int(static_cast<std::int64_t>(i));
        };
        events.Emit("response.function_call_arguments.delta", [&](base::json::Writer& jw) {
          argsMembers(jw);
          jw.Key("delta").String(c.Arguments);
        });
        events.Emit("response.function_call_arguments.done", [&](base::json::Writer& jw) {
          argsMembers(jw);
          jw.Key("name").String(c.Name);
          jw.Key("arguments").String(c.Arguments);
        });
        item.Arguments = c.Arguments;
        item.Status = "completed";
        events.Item("response.output_item.done", i);
        outputBytes += c.Arguments.size();
        return true;
      });

  chat::RelayHandlers handlers;
  handlers.onPiece = [&](const std::string& piece) { return pieces.Piece(piece); };
  if (summary) {
    handlers.onReasoning = [&](const std::string& piece) {
      if (answered) return true;
      if (!reasoning) {
        reasoning = resp.Output.size();
        types::ResponsesOutputItem item = reasoningItem("");
        item.Status = "in_progress";
        item.HasText = false;
        resp.Output.push_back(std::move(item));
        events.Item("response.output_item.added", *reasoning);
        resp.Output[*reasoning].HasText = true;
        events.Emit("response.reasoning_summary_part.added", [&](base::json::Writer& jw) {
          events.SummaryPart(jw, *reasoning);
          jw.Key("part");
          types::WriteSummaryTextPart(jw, "");
        });
      }
      resp.Output[*reasoning].Text += piece;
      events.Emit("response.reasoning_summary_text.delta", [&](base::json::Writer& jw) {
        events.SummaryPart(jw, *reasoning);
        jw.Key("delta").String(piece);
      });
      return true;
    };
  }
  // Events of items that are already waiting share one flush.
  handlers.flush = [&] { sse.Flush(); };
  handlers.keepAlive = chat::keepAliveBy(sse, [&] { sse.WriteComment("keep-alive"); });
  sse.DeferFlush(true);
  chat::RelayOutcome outcome = chat::relayReply(streams, handlers);
  sse.DeferFlush(false);
  pieces.Finish();

  if (base::Error failure = chat::replyFailure(outcome, streams)) {
    // Never "completed": the answer is not whole.
    resp.Status = "failed";
    resp.Error = types::ResponsesError{"server_error", failure.message()};
    events.Response("response.failed");
    return;
  }
  closeReasoning();
  closeText();
  setStatus(resp, outcome.stop);
  resp.Usage = usageOfReply(prompt, outputBytes, outcome.usage);
  events.Response(resp.Status == "incomplete" ? "response.incomplete" : "response.completed");
  turn.succeeded(sentReply(resp));
}

void nonStreamResponses(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                        const chat::Admitted& turn, const chat::ToolSet& tools, bool summary,
                        types::ResponseObject resp) {
  const std::string& prompt = turn.prompt;
  auto [ctx, cancel] = chat::agentContext(r);
  base::ScopedCancel release(cancel);
  base::Result<chat::CollectedReply> reply = chat::wholeTurn(s, ctx, turn);
  if (!reply) {
    chat::writeAgentError(w, reply.error(), "internal_error");
    return;
  }
  if (summary && !reply->reasoning.empty()) {
    resp.Output.push_back(reasoningItem(std::move(reply->reasoning)));
  }
  chat::SplitReply split;
  if (tools.Tools.empty()) {
    split.Text = std::move(reply->text);
  } else {
    split = chat::SplitToolCalls(reply->text, tools);
  }
  std::size_t outputBytes = split.Text.size();
  // Only white space around the calls is no answer text.
  if (!split.Text.empty() && (split.Calls.empty() || !base::TrimSpace(split.Text).empty())) {
    resp.Output.push_back(messageItem(std::move(split.Text)));
  }
  for (const chat::AgentToolCall& c : split.Calls) {
    outputBytes += c.Arguments.size();
    resp.Output.push_back(callItem(c));
  }
  setStatus(resp, reply->stop);
  resp.Usage = usageOfReply(prompt, outputBytes, reply->usage);
  http::writeJSON(w, 200, types::ToJSON(resp));
  turn.succeeded(sentReply(resp));
}

}  // namespace

void HandleResponses(const chat::Service& s, http::ResponseWriter& w, http::Request& r) {
  auto req = types::DecodeResponsesRequest(r.body);
  if (!req) {
    chat::writeError(w, 400, "invalid request body: " + req.error().message(),
                     "invalid_request_error");
    return;
  }
  // Earlier turns live only with the server that stored them; answering
  // the new input alone would lose them without a word.
  if (!req->PreviousResponseID.empty()) {
    chat::writeError(
        w, 400,
        "previous_response_id is not supported: responses are not stored; send the whole "
        "conversation in input",
        "invalid_request_error");
    return;
  }
  if (req->Input.empty()) {
    chat::writeError(w, 400, "input must not be empty", "invalid_request_error");
    return;
  }
  chat::ToolSet tools;
  if (s.cfg().ToolCalls) {
    auto set = toolSetFromResponses(*req);
    if (!set) {
      chat::writeError(w, 400, set.error().message(), "invalid_request_error");
      return;
    }
    tools = std::move(*set);
  }
  const chat::Conversation conversation = conversationFromResponses(*req, tools);
  // Items of kinds that are not read (reasoning, nulls) leave nothing to
  // answer: the agent would be run on an empty conversation.
  if (conversation.Messages.empty()) {
    chat::writeError(w, 400, "input holds no message, call or call output to answer",
                     "invalid_request_error");
    return;
  }
  std::optional<chat::Admitted> admitted =
      chat::admit(s, w, r, req->Model, conversation, kResponsesPlainForm, "responses");
  if (!admitted) return;

  types::ResponseObject resp;
  resp.ID = chat::newToolCallID("resp_");
  resp.CreatedAt = chat::unixSeconds();
  resp.Model = admitted->displayModel;
  resp.Instructions = req->Instructions;
  resp.MaxOutputTokens = req->MaxOutputTokens;
  resp.ParallelToolCalls = req->ParallelToolCalls.value_or(true);
  resp.Temperature = req->Temperature;
  resp.ToolChoice = req->ToolChoice;
  resp.Tools = req->ToolsRaw;
  resp.Metadata = req->Metadata;
  const bool summary = req->WantsReasoningSummary();
  if (req->Stream) {
    streamResponses(s, w, r, *admitted, tools, summary, std::move(resp));
  } else {
    nonStreamResponses(s, w, r, *admitted, tools, summary, std::move(resp));
  }
}

}  // namespace quorvane::responses
