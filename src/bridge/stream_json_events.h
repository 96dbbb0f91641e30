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
      text(next(), *r.Text);
    } else if (r.Error) {
      AgentEvent& ev = next();
      ev.kind = AgentEvent::Kind::Failure;
      ev.text = r.Error.message();
      ev.usage.reset();
    } else if (r.Done) {
      Finish(next);
      AgentEvent& ev = next();
      ev.kind = AgentEvent::Kind::TurnDone;
      ev.text.clear();
      ev.usage.reset();
      if (r.Usage) ev.usage = AgentUsage{r.Usage->InputTokens, r.Usage->OutputTokens};
    }
  }

  // The end of the output, or of the turn: the half of a character still
  // held back, if any.
  template <class Next>
  void Finish(Next&& next) {
    const converter::ItemResult rest = parser_.Finish();
    if (rest.Text) text(next(), *rest.Text);
  }

 private:
  static void text(AgentEvent& ev, const std::string& t) {
    ev.kind = AgentEvent::Kind::Text;
    ev.text.assign(t);
    ev.usage.reset();
  }

  converter::StreamParser parser_;
};

}  // namespace quorvane::bridge
