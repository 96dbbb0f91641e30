// The agent's stream-json output read as events: each line through the
// stream-json parser, a line that is no JSON at all as plain text. What the
// CLI transport hands on, and what a test that scripts such lines hands on
// alike.
#pragma once

#include <string_view>

#include "bridge/bridge.h"
#include "converter/convert.h"

namespace quorvane::bridge {

class StreamJSONEvents {
 public:
  // The events of one line (none, one, or the rest of a split character
  // and the end of the turn), each written into next(), which returns the
  // event to fill.
  template <class Next>
  void Line(std::string_view line, Next&& next) {
    converter::ItemResult r = parser_.Read(line);
    if (r.Skip) return;
    if (r.Error && r.Undecoded) r = parser_.ReadRawText(line);
    if (r.Text) {
      fill(next(), AgentEvent::Kind::Text, *r.Text);
    } else if (r.Thinking) {
      fill(next(), AgentEvent::Kind::Thinking, *r.Thinking);
    } else if (r.Activity) {
      fill(next(), AgentEvent::Kind::Activity, *r.Activity);
    } else if (r.Error) {
      fill(next(), AgentEvent::Kind::Failure, r.Error.message());
    } else if (r.Done) {
      Finish(next);
      AgentEvent& ev = next();
      fill(ev, AgentEvent::Kind::TurnDone, {});
      if (r.Usage) {
        ev.usage = AgentUsage{r.Usage->InputTokens, r.Usage->OutputTokens, r.Usage->CacheReadTokens,
                              r.Usage->CacheWriteTokens};
      }
    }
  }

  // The end of the output, or of the turn: the half of a character still
  // held back, if any.
  template <class Next>
  void Finish(Next&& next) {
    const converter::ItemResult rest = parser_.Finish();
    if (rest.Text) fill(next(), AgentEvent::Kind::Text, *rest.Text);
  }

 private:
  // Events may be reused storage: every member is set.
  static void fill(AgentEvent& ev, AgentEvent::Kind kind, std::string_view t) {
    ev.kind = kind;
    ev.text.assign(t);
    ev.usage.reset();
    ev.stop = StopReason::EndTurn;
  }

  converter::StreamParser parser_;
};

}  // namespace quorvane::bridge
