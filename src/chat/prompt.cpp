#include "chat/prompt.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "chat/caller_text.h"
#include "chat/reply.h"
#include "chat/tool_prompt.h"
#include "sanitize/sanitize.h"

namespace quorvane::chat {

namespace {

bool isAttachment(PartKind k) {
  return k == PartKind::Image || k == PartKind::Document || k == PartKind::File;
}

bool isContent(PartKind k) {
  return k == PartKind::Text || k == PartKind::Verbatim || isAttachment(k);
}

// Reasoning is written by no form, so it parts no run of content.
bool inContentStretch(PartKind k) { return isContent(k) || k == PartKind::Reasoning; }

std::string placeholder(const Part& p) {
  switch (p.Kind) {
    case PartKind::Image: return "[Image]";
    case PartKind::Document: return "[Document: " + (p.Text.empty() ? "Document" : p.Text) + "]";
    case PartKind::File: return "[File: " + (p.Text.empty() ? "File" : p.Text) + "]";
    default: return "";
  }
}

// One piece of a message's text before it is written: caller text still to
// be sanitised, caller text written as it came (made neutral all the same),
// or the prompt's own blocks, already made of neutral parts.
struct Piece {
  enum Kind { Caller, CallerVerbatim, Own };
  std::string text;
  Kind kind = Caller;

  bool callerText() const { return kind == Caller; }
  std::string written() const {
    switch (kind) {
      case Caller: return neutralText(sanitize::Text(text));
      case CallerVerbatim: return neutralText(text);
      case Own: break;
    }
    return text;
  }
};

// The pieces of content parts, in order; parts of other kinds are skipped
// and interrupt nothing.
void appendContent(const std::vector<Part>& parts, std::size_t from, std::size_t to,
                   ContentLayout layout, std::vector<Piece>& out) {
  if (layout == ContentLayout::Pieces) {
    for (std::size_t i = from; i < to; ++i) {
      const Part& p = parts[i];
      if (p.Kind == PartKind::Text) {
        if (!p.Text.empty()) out.push_back({p.Text, Piece::Caller});
      } else if (p.Kind == PartKind::Verbatim) {
        if (!p.Text.empty()) out.push_back({p.Text, Piece::CallerVerbatim});
      } else if (isAttachment(p.Kind)) {
        // The names in a placeholder are the caller's.
        out.push_back({placeholder(p), Piece::CallerVerbatim});
      }
    }
    return;
  }
  // Runs: the attachments' placeholders are part of the one caller text.
  std::string run;
  bool lastWasText = false;
  auto endRun = [&] {
    if (!run.empty()) out.push_back({std::move(run), Piece::Caller});
    run.clear();
    lastWasText = false;
  };
  for (std::size_t i = from; i < to; ++i) {
    const Part& p = parts[i];
    if (p.Kind == PartKind::Verbatim) {
      endRun();
      if (!p.Text.empty()) out.push_back({p.Text, Piece::CallerVerbatim});
      continue;
    }
    const bool isText = p.Kind == PartKind::Text;
    if (!isText && !isAttachment(p.Kind)) continue;
    if (!run.empty() && !(isText && lastWasText)) run += '\n';
    run += isText ? p.Text : placeholder(p);
    lastWasText = isText;
  }
  endRun();
}

std::string joinWritten(const std::vector<Piece>& pieces) {
  std::vector<std::string> written;
  written.reserve(pieces.size());
  for (const Piece& p : pieces) written.push_back(p.written());
  return base::Join(written, "\n");
}

std::vector<Piece> contentPieces(const std::vector<Part>& parts, ContentLayout layout) {
  std::vector<Piece> pieces;
  appendContent(parts, 0, parts.size(), layout, pieces);
  return pieces;
}

// Content that adds nothing: no attachment, and caller text of blanks only.
bool blank(const std::vector<Piece>& pieces) {
  for (const Piece& p : pieces) {
    if (!p.callerText() || !base::TrimSpace(p.text).empty()) return false;
  }
  return true;
}

bool has(const Message& m, PartKind kind) {
  for (const Part& p : m.Parts) {
    if (p.Kind == kind) return true;
  }
  return false;
}

// ---- The sectioned form ----

// The arguments of an earlier call: written as the agent's own calls are
// when it is offered calls (it reads them as examples of its own), else
// exactly as the client sent them, so that nothing is re-formatted.
std::string sectionedArguments(const Part& call, bool offersCalls) {
  if (offersCalls) return neutralJSON(callArguments(call.Arguments));
  std::string_view sent = base::TrimSpace(call.Arguments);
  return neutralJSON(sent.empty() ? std::string_view("{}") : sent);
}

// A message's parts in order, joined with line feeds; consecutive content
// parts are taken together, so that the layout can run them into one text.
std::string sectionedText(const Message& m, const Conversation& c) {
  std::vector<Piece> pieces;
  const std::vector<Part>& parts = m.Parts;
  for (std::size_t i = 0; i < parts.size();) {
    const Part& p = parts[i];
    if (inContentStretch(p.Kind)) {
      std::size_t end = i;
      while (end < parts.size() && inContentStretch(parts[end].Kind)) ++end;
      appendContent(parts, i, end, c.Content, pieces);
      i = end;
      continue;
    }
    if (p.Kind == PartKind::Call) {
      pieces.push_back(
          {toolUseBlock(p.ID, p.Name, sectionedArguments(p, c.OffersCalls())), Piece::Own});
    } else if (p.Kind == PartKind::Result) {
      pieces.push_back(
          {toolResultBlock(p.ID, p.IsError, contentText(p.Body, c.Content)), Piece::Own});
    }
    ++i;
  }
  return joinWritten(pieces);
}

// "System:\n" and the system parts (when there are any), the conversation
// blocks, "\n\nAssistant:".
std::string sectionedPrompt(const std::vector<std::string>& system,
                            const std::vector<std::string>& conversation) {
  std::string prompt;
  if (!system.empty()) {
    prompt += "System:\n";
    prompt += base::Join(system, "\n\n");
    prompt += "\n\n";
  }
  prompt += base::Join(conversation, "\n\n");
  prompt += "\n\nAssistant:";
  return prompt;
}

std::string sectioned(const Conversation& c, bool toolSection) {
  // A system part of blanks adds nothing; one that the sanitiser empties
  // still holds its place.
  std::vector<std::string> system;
  for (const std::string& s : c.System) {
    if (!base::TrimSpace(s).empty()) system.push_back(neutralText(sanitize::Text(s)));
  }
  for (const Message& m : c.Messages) {
    if (m.Role != Role::System) continue;
    std::vector<Piece> pieces = contentPieces(m.Parts, c.Content);
    if (!blank(pieces)) system.push_back(joinWritten(pieces));
  }
  if (!toolSection) {
    // The session has the tools already.
  } else if (c.OffersCalls()) {
    system.push_back(toolCallSection(c.Tools));
  } else if (!c.ListedTools.empty()) {
    system.push_back(toolListing(c.ListedTools));
  }

  // Results sent as messages of their own, one after another, answer one
  // turn of calls: they make one user block, as results in one message do.
  std::vector<std::string> blocks;
  bool lastWasResults = false;
  for (const Message& m : c.Messages) {
    if (m.Role == Role::System) {
      lastWasResults = false;
      continue;
    }
    std::string text = sectionedText(m, c);
    if (m.Role == Role::Tool) {
      if (lastWasResults) {
        blocks.back() += "\n" + text;
      } else {
        blocks.push_back("User: " + text);
      }
      lastWasResults = true;
      continue;
    }
    lastWasResults = false;
    // A message with nothing to write is left out, label and all.
    if (text.empty()) continue;
    blocks.push_back((m.Role == Role::Assistant ? "Assistant: " : "User: ") + text);
  }
  return sectionedPrompt(system, blocks);
}

// ---- The line forms ----

const char* roleWord(Role r) {
  switch (r) {
    case Role::System: return "system";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
    case Role::User: break;
  }
  return "user";
}

std::string roleLines(const Conversation& c) {
  std::vector<std::string> lines;
  for (const std::string& s : c.System) {
    lines.push_back("system: " + neutralText(sanitize::Text(s)));
  }
  for (const Message& m : c.Messages) {
    std::vector<std::string> texts;
    if (std::string content = contentText(m.Parts, c.Content); !content.empty()) {
      texts.push_back(std::move(content));
    }
    for (const Part& p : m.Parts) {
      if (p.Kind == PartKind::Result) texts.push_back(contentText(p.Body, c.Content));
    }
    // The role is the client's too: on one line, and neutral.
    std::string role = m.SentRole;
    for (char& ch : role) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    lines.push_back(neutralText(role) + ": " + base::Join(texts, "\n"));
  }
  return base::Join(lines, "\n");
}

std::string labelledLines(const Conversation& c) {
  std::vector<std::string> lines;
  for (const std::string& s : c.System) {
    lines.push_back("system: " + neutralText(sanitize::Text(s)));
  }
  for (const Message& m : c.Messages) {
    std::vector<Piece> content = contentPieces(m.Parts, c.Content);
    // A message that only calls or only answers calls has no line of its
    // own; any other has one, empty or not.
    if (!content.empty() || (!has(m, PartKind::Call) && !has(m, PartKind::Result))) {
      lines.push_back(std::string(roleWord(m.Role)) + ": " + joinWritten(content));
    }
    for (const Part& p : m.Parts) {
      if (p.Kind == PartKind::Call) {
        lines.push_back("assistant: [called " + neutralText(base::Quote(p.Name)) + " with " +
                        neutralJSON(callArguments(p.Arguments)) + ", call id " +
                        neutralText(base::Quote(p.ID)) + "]");
      } else if (p.Kind == PartKind::Result) {
        lines.push_back("tool: [result of call " + neutralText(base::Quote(p.ID)) + "] " +
                        contentText(p.Body, c.Content));
      }
    }
  }
  return base::Join(lines, "\n");
}

}  // namespace

std::string contentText(const std::vector<Part>& parts, ContentLayout layout) {
  return joinWritten(contentPieces(parts, layout));
}

std::string buildPrompt(const Conversation& whole, PlainForm plain, const PromptScope& scope) {
  // The part of the conversation to write; the whole one when it is all.
  Conversation part;
  const bool all = scope.fromMessage == 0 && scope.systemSection;
  if (!all) {
    part.Content = whole.Content;
    part.Tools = whole.Tools;
    part.ListedTools = whole.ListedTools;
    part.JSONOutput = whole.JSONOutput;
    if (scope.systemSection) part.System = whole.System;
    const std::size_t from = std::min(scope.fromMessage, whole.Messages.size());
    part.Messages.assign(whole.Messages.begin() + static_cast<std::ptrdiff_t>(from),
                         whole.Messages.end());
  }
  const Conversation& c = all ? whole : part;
  std::string prompt;
  if (c.OffersCalls() || plain == PlainForm::Sectioned) {
    prompt = sectioned(c, scope.systemSection);
  } else if (plain == PlainForm::RoleLines) {
    prompt = roleLines(c);
  } else {
    prompt = labelledLines(c);
  }
  // The instruction holds the caller's schema.
  if (c.JSONOutput) {
    prompt = withJSONOutputInstruction(std::move(prompt), neutralText(*c.JSONOutput));
  }
  return prompt;
}

}  // namespace quorvane::chat
