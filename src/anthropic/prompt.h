// The Anthropic-style messages endpoint: the request as the core's
// conversation, which the one prompt builder writes in the sectioned form
// (system text and tool declarations first, then one labelled block per
// message, then an open "Assistant:" label), and the two ways of answering
// it, whole or as an event stream.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "anthropic/wire.h"
#include "base/json.h"
#include "chat/admission.h"
#include "chat/conversation.h"
#include "chat/prompt.h"
#include "chat/service.h"
#include "chat/toolcalls.h"
#include "http/event_stream.h"
#include "http/http.h"

namespace quorvane::anthropic {

// The tools of an Anthropic-style request with its tool_choice; no tools
// when it declares none. An error (for a 400) when a name is empty or
// repeated, or tool_choice names an undeclared tool.
base::Result<chat::ToolSet> toolSetFromAnthropic(const types::AnthropicMessagesRequest& req);

// ---- The conversation and its prompt (pure: no state, nothing is rejected) ----

// A messages request is written in the sectioned form whether or not the
// agent is offered calls.
inline constexpr chat::PlainForm kAnthropicPlainForm = chat::PlainForm::Sectioned;

// The system text blocks; the messages, only exactly "assistant" being the
// assistant, with their blocks in order (text, image, document, tool_use
// with its input as sent, tool_result with its body); blocks of other types
// are left out. The declared tools are listed for an agent that is not
// offered `tools` to call.
chat::Conversation conversationFromAnthropic(const types::AnthropicMessagesRequest& req,
                                             const chat::ToolSet& tools);

// The whole prompt, always in the sectioned form. With a tool set that
// declares tools, the agent is offered them to call (toolCallSection)
// instead of being told to describe its calls.
std::string buildPromptFromAnthropicMessages(const types::AnthropicMessagesRequest& req,
                                             const chat::ToolSet* tools = nullptr);

// The body of a "tool_result" block from the raw JSON of its "content", as
// the prompt writes it: a string, the text items of a list (sanitised), or
// the raw text of anything else, as sent.
std::string toolResultBody(std::string_view raw);

// The tools section of the system part; "" when there are no tools.
std::string toolsToSystemText(const std::vector<types::AnthropicTool>& tools);

// A double-quoted literal with escapes, as attributes of the tool tags are
// written (id=%q): \" and \\; \a \b \f \n \r \t \v; \xNN for other ASCII
// controls, DEL and bytes that are not valid UTF-8; \uNNNN / \UNNNNNNNN for
// every other rune that is not printable, every space but the ASCII blank
// among them; anything else as is. Printability follows the general
// categories of Unicode 14 (base::Quote): letters, marks, numbers,
// punctuation and symbols print; controls (C1 ones as \u0080..\u009f),
// format characters such as U+00AD, U+200B..U+200F, U+2060..U+2064 and
// U+FEFF, separators, private use, surrogates, noncharacters and code points
// unassigned in Unicode 14 do not, so a character assigned later is escaped.
std::string quoteAttr(std::string_view s);

// ---- The endpoint's two branches (the route handlers are in messages.h) ----

// One event frame: "event: <the event's type>", its compact JSON (keys in
// ascending order) on a "data: " line, an empty line; flushed at once. An
// event that cannot be serialised is not written.
void writeAnthropicSSE(http::EventStream& sse, const base::json::Value& event);

// With tools that declare at least one tool, the reply's call blocks come
// back as tool_use blocks; with none, the reply is one text block. With
// thinking, the agent's reasoning before its answer comes first, in a
// thinking block.
void streamAnthropicMessages(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                             const chat::Admitted& turn, const std::string& msgID,
                             const chat::ToolSet& tools, bool thinking);
void nonStreamAnthropicMessages(const chat::Service& s, http::ResponseWriter& w, http::Request& r,
                                const chat::Admitted& turn, const std::string& msgID,
                                const chat::ToolSet& tools, bool thinking);

}  // namespace quorvane::anthropic
