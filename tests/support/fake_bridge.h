// A scriptable in-memory Bridge for server tests: each operation answers
// what the test set, after an optional delay that gives up when the
// caller's context ends, and every call is recorded with its context.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "bridge/bridge.h"
#include "bridge/stream_json_events.h"

namespace quorvane::testing {

// How a FakeBridge's scripted items read: as the agent CLI's stream-json
// lines, turned into events as the CLI transport turns them, or as the ACP
// transport's text fragments, each a text event, and the end of the turn
// after the last one when the call succeeds.
enum class AgentItems { StreamJSONLines, TextFragments };

// Scripted items of one stream turned into the events a transport hands on.
class AgentItemReader {
 public:
  explicit AgentItemReader(AgentItems kind) : kind_(kind) {}
  // The events of one item.
  std::vector<bridge::AgentEvent> Item(std::string item);
  // The events of the end of the items, when the call succeeds: the rest
  // of a split character (lines), or the end of the turn (fragments).
  std::vector<bridge::AgentEvent> End();

 private:
  AgentItems kind_;
  bridge::StreamJSONEvents lines_;
};

class FakeBridge : public bridge::Bridge {
 public:
  // What one Execute call delivers: after start_delay the agent starts on
  // the call (`started` is raised), then the items in order (each after
  // item_delay), then after end_delay `error` on the error queue if set.
  // With start_error the call fails before the agent starts: that error and
  // nothing else. With hold_open the producer, after the items, waits for
  // the caller's context to end and sends its error. A context that ends
  // early stops the producer, which then sends the context's error. Both
  // queues are closed at the end, errors first, once `started` is raised.
  struct Stream {
    std::vector<std::string> items;
    base::Error error{};
    base::Duration item_delay{};
    base::Duration end_delay{};  // after the items, before the end
    bool hold_open = false;
    // `error` goes out before the first item, as a transport may fail while
    // the relay still reads what came before.
    bool error_first = false;
    base::Duration start_delay{};  // before the agent starts on the call
    base::Error start_error{};     // the call never gets an agent
  };

  struct Call {
    std::string prompt;
    std::string model;
    std::string sessionKey;
    base::Context ctx = base::Context::Background();
    base::Clock::time_point at;
    // Execute only: raised when the producer has closed both queues.
    base::Signal finished;
  };

  FakeBridge() = default;
  ~FakeBridge() override;  // joins the producers

  // CheckHealth answers `err` (empty: healthy) after `delay`; when the
  // context ends first, "health check: " and the context's error.
  void SetHealth(base::Error err, base::Duration delay = {});
  void SetExecute(Stream s);
  // Execute delivers the whole reply `reply` as the agent would, after
  // `delay`: one assistant line and a result line (stream-json lines), or
  // one fragment (text fragments); a failure is the error of the call.
  void SetReply(base::Result<std::string> reply, base::Duration delay = {});
  // ListModels answers `models` after `delay`, or the context's error.
  void SetModels(base::Result<std::vector<std::string>> models, base::Duration delay = {});
  void SetItemKind(AgentItems k);

  base::Error CheckHealth(const base::Context& ctx) override;
  bridge::ExecuteStreams Execute(const base::Context& ctx, const std::string& prompt,
                                 const std::string& model, const std::string& sessionKey) override;
  base::Result<std::vector<std::string>> ListModels(const base::Context& ctx) override;

  int healthCalls() const { return health_calls_.load(); }
  int executeCalls() const { return execute_calls_.load(); }
  int modelsCalls() const { return models_calls_.load(); }

  // Wait until at least n calls of the kind have been made; false after
  // `timeout`.
  bool WaitHealthCalls(int n, base::Duration timeout) const;
  bool WaitExecuteCalls(int n, base::Duration timeout) const;
  bool WaitModelsCalls(int n, base::Duration timeout) const;

  // Copies of the recorded calls, in call order.
  std::vector<Call> HealthLog() const;
  std::vector<Call> ExecuteLog() const;
  std::vector<Call> ModelsLog() const;

 private:
  // Waits d or until ctx ends; false when ctx ended first.
  static bool Pause(const base::Context& ctx, base::Duration d);
  static void Produce(const base::Context& ctx, Stream s, AgentItems kind,
                      const std::shared_ptr<base::Queue<bridge::AgentEvent>>& out,
                      const std::shared_ptr<base::Queue<base::Error>>& errs,
                      const base::Signal& started, const base::Signal& finished);

  bool WaitCalls(const std::atomic<int>& counter, int n, base::Duration timeout) const;
  void Called(std::atomic<int>& counter);
  // The stream of the reply SetReply set; mu_ held.
  Stream replyStream() const;

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  base::Error health_err_;
  base::Duration health_delay_{};
  Stream stream_;
  // Set by SetReply: the stream is made of it in the item kind of the call.
  std::optional<base::Result<std::string>> reply_;
  base::Duration reply_delay_{};
  base::Result<std::vector<std::string>> models_ = std::vector<std::string>();
  base::Duration models_delay_{};
  AgentItems kind_ = AgentItems::StreamJSONLines;

  std::vector<Call> health_log_, execute_log_, models_log_;
  std::atomic<int> health_calls_{0}, execute_calls_{0}, models_calls_{0};
  std::vector<std::thread> producers_;
};

}  // namespace quorvane::testing
