#include "bridge/bridge.h"

#include <chrono>
#include <string>

#include "base/duration.h"
#include "base/strings.h"
#include "bridge/acp_bridge.h"
#include "bridge/cli_bridge.h"

namespace quorvane::bridge {

namespace {
// Compiled at program start; RE2 is safe for concurrent use.
const re2::RE2 kAnsiEscape(R"(\x1b\[[0-9;]*[A-Za-z])");

const base::Error& sessionLostSentinel() {
  static const base::Error e = base::Error::New("agent session lost");
  return e;
}
}  // namespace

const re2::RE2& ansiEscapeRe() { return kAnsiEscape; }

std::string normalizeModel(std::string_view m) {
  const std::string_view t = base::TrimSpace(m);
  if (t.empty() || t == "default") return "auto";
  return std::string(t);
}

StopReason stopReasonFromACP(std::string_view name) {
  if (name == "max_tokens") return StopReason::MaxTokens;
  if (name == "max_turn_requests") return StopReason::MaxTurnRequests;
  if (name == "refusal") return StopReason::Refusal;
  if (name == "cancelled") return StopReason::Cancelled;
  return StopReason::EndTurn;
}

base::Error checkModelArgument(std::string_view model) {
  // Judged by the value the agent is given: the ACP transport passes the
  // model as normalizeModel makes it, trimmed, so white space before a dash
  // must not hide an option.
  if (normalizeModel(model).starts_with('-') || model.find('\0') != std::string_view::npos) {
    return base::Error::New("invalid model name");
  }
  return base::Error();
}

base::Error overloadedError(base::Duration waited) {
  // In whole seconds, as the limit is configured; a shorter one as it is.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited);
  const std::string how = secs == waited && secs.count() > 0 ? std::to_string(secs.count()) + "s"
                                                             : base::FormatDuration(waited);
  return base::Error::New("overloaded: waited " + how + " for an agent",
                          base::ErrorKind::Overloaded);
}

base::Error sessionLostError(const std::string& why) {
  return base::Error::Wrapf("", sessionLostSentinel(), ": " + why);
}

bool isSessionLost(const base::Error& e) {
  for (base::Error c = e; c; c = c.Unwrap()) {
    if (c.SameAs(sessionLostSentinel())) return true;
  }
  return false;
}

std::shared_ptr<Bridge> NewBridge(const std::string& cursorPath,
                                  std::shared_ptr<base::Logger> logger, bool useACP, bool chatOnly,
                                  std::int64_t maxConcurrent, base::Duration timeout,
                                  base::Duration queueTimeout) {
  const std::size_t n = maxConcurrent > 0 ? static_cast<std::size_t>(maxConcurrent) : 1;
  if (useACP)
    return NewACPBridge(cursorPath, std::move(logger), timeout, chatOnly, n, queueTimeout);
  return NewCLIBridge(cursorPath, n, timeout, chatOnly, {}, queueTimeout);
}

}  // namespace quorvane::bridge
