// When relayed pieces go out: a piece never waits for an item that has not
// come yet, pieces of items that were already waiting share one flush, and
// nothing handed on is left unflushed when the relay returns.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/queue.h"
#include "chat/relay.h"
#include "support/agent_lines.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

using namespace std::chrono_literals;
using chat::RelayEnd;
using chat::RelayOutcome;

using testing::agent_lines::AssistantLine;

// The pieces the relay hands on and flushes, recorded on the relay's thread
// and read on the test's.
class FlushLog {
 public:
  // onPiece answers false (stop) for pieces after the first `stopAfter`.
  explicit FlushLog(std::size_t stopAfter = SIZE_MAX) : stop_after_(stopAfter) {}

  bool OnPiece(const std::string& piece) {
    std::lock_guard lk(mu_);
    pending_.push_back(piece);
    return ++pieces_ <= stop_after_;
  }
  void Flush() {
    std::lock_guard lk(mu_);
    flushes_.push_back(std::move(pending_));
    pending_.clear();
    changed_.notify_all();
  }
  // Waits until a flush has sent the piece; false after the timeout.
  bool WaitFlushed(const std::string& piece, base::Duration timeout) {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, timeout, [&] {
      for (const auto& f : flushes_) {
        for (const auto& p : f) {
          if (p == piece) return true;
        }
      }
      return false;
    });
  }
  std::vector<std::vector<std::string>> Flushes() const {
    std::lock_guard lk(mu_);
    return flushes_;
  }
  std::vector<std::string> Pending() const {
    std::lock_guard lk(mu_);
    return pending_;
  }

 private:
  const std::size_t stop_after_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t pieces_ = 0;
  std::vector<std::string> pending_;
  std::vector<std::vector<std::string>> flushes_;
};

struct Streams {
  std::shared_ptr<base::Queue<bridge::AgentEvent>> output;
  std::shared_ptr<base::Queue<base::Error>> errors;
  bridge::ExecuteStreams receivers() const {
    return {base::Receiver<bridge::AgentEvent>(output), base::Receiver<base::Error>(errors)};
  }
  // The events of a scripted item, as a transport hands them on.
  bool Push(AgentItemReader& reader, std::string item) const {
    for (bridge::AgentEvent& ev : reader.Item(std::move(item))) {
      if (!output->TrySend(std::move(ev))) return false;
    }
    return true;
  }
  void Close() const {
    errors->Close();
    output->Close();
  }
};

Streams MakeStreams(std::size_t capacity = bridge::kOutputQueueCapacity) {
  return {base::Queue<bridge::AgentEvent>::Make(capacity), base::Queue<base::Error>::Make(1)};
}

RelayOutcome Relay(const Streams& s, FlushLog& log) {
  return chat::relayReply(
      s.receivers(), [&](const std::string& p) { return log.OnPiece(p); }, [&] { log.Flush(); });
}

TEST(RelayFlush, LonePieceGoesOutWhileTheRelayWaitsForTheNextItem) {
  for (auto kind : {AgentItems::StreamJSONLines, AgentItems::TextFragments}) {
    const bool json = kind == AgentItems::StreamJSONLines;
    SCOPED_TRACE(json ? "stream-json lines" : "text fragments");
    Streams s = MakeStreams();
    FlushLog log;
    std::optional<RelayOutcome> outcome;
    AgentItemReader reader(kind);
    std::thread relay([&] { outcome = Relay(s, log); });
    ASSERT_TRUE(s.Push(reader, json ? AssistantLine("one") : "one"));
    // The next item only comes once the first piece has been flushed.
    EXPECT_TRUE(log.WaitFlushed("one", 10s));
    ASSERT_TRUE(s.Push(reader, json ? AssistantLine("two") : "two"));
    EXPECT_TRUE(log.WaitFlushed("two", 10s));
    s.Close();
    relay.join();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->end, RelayEnd::QueueClosed);
    EXPECT_EQ(log.Flushes(), (std::vector<std::vector<std::string>>{{"one"}, {"two"}}));
  }
}

TEST(RelayFlush, PiecesOfItemsAlreadyWaitingShareFlushesOfBoundedSize) {
  const std::size_t n = 2 * chat::kMaxPiecesPerFlush + 5;
  Streams s = MakeStreams(n);
  AgentItemReader reader(AgentItems::TextFragments);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < n; ++i) {
    want.push_back("p" + std::to_string(i) + " ");
    ASSERT_TRUE(s.Push(reader, want.back()));
  }
  s.Close();
  FlushLog log;
  EXPECT_EQ(Relay(s, log).end, RelayEnd::QueueClosed);
  const auto flushes = log.Flushes();
  ASSERT_EQ(flushes.size(), 3u);
  std::vector<std::string> got;
  for (const auto& f : flushes) {
    EXPECT_LE(f.size(), chat::kMaxPiecesPerFlush);
    got.insert(got.end(), f.begin(), f.end());
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(log.Pending().empty());
}

TEST(RelayFlush, EveryEndingFlushesWhatWasHandedOn) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::size_t stopAfter;
    RelayEnd end;
    std::vector<std::string> flushed;
  };
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":false,"result":"x"})";
  const std::string failed = R"({"type":"result","is_error":true,"result":"quota"})";
  const std::vector<Case> cases = {
      {"turn done",
       {AssistantLine("a"), AssistantLine("ab"), result, AssistantLine("never")},
       SIZE_MAX,
       RelayEnd::TurnDone,
       {"a", "b"}},
      {"agent error",
       {AssistantLine("a"), failed, AssistantLine("never")},
       SIZE_MAX,
       RelayEnd::AgentError,
       {"a"}},
      {"stopped by the writer",
       {AssistantLine("a"), AssistantLine("b"), AssistantLine("never")},
       1,
       RelayEnd::Stopped,
       {"a", "b"}},
      {"queue closed",
       {AssistantLine("a"), "plain"},
       SIZE_MAX,
       RelayEnd::QueueClosed,
       {"a", "plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Streams s = MakeStreams();
    AgentItemReader reader(AgentItems::StreamJSONLines);
    for (const auto& item : c.items) ASSERT_TRUE(s.Push(reader, item));
    // Held open: only the relay's own ending can flush.
    if (c.end == RelayEnd::QueueClosed) s.Close();
    FlushLog log(c.stopAfter);
    EXPECT_EQ(Relay(s, log).end, c.end);
    std::vector<std::string> flushed;
    for (const auto& f : log.Flushes()) flushed.insert(flushed.end(), f.begin(), f.end());
    EXPECT_EQ(flushed, c.flushed);
    EXPECT_TRUE(log.Pending().empty());
  }
}

bridge::AgentEvent Event(bridge::AgentEvent::Kind kind, std::string text = {}) {
  bridge::AgentEvent ev;
  ev.kind = kind;
  ev.text = std::move(text);
  return ev;
}

// Reasoning goes to its own handler, the agent's tools each on a line of
// their own, and never to the answer; without a handler it is passed over.
// The end of the turn brings the agent's counts and stop reason along.
TEST(RelayReasoning, ThoughtsAndToolLinesGoToTheirOwnHandler) {
  using Kind = bridge::AgentEvent::Kind;
  for (const bool withHandler : {true, false}) {
    SCOPED_TRACE(withHandler ? "with a reasoning handler" : "without one");
    Streams s = MakeStreams();
    for (auto ev :
         {Event(Kind::Thinking, "Let me look"), Event(Kind::Activity, "read a.md"),
          Event(Kind::Activity, "ls ."), Event(Kind::Text, "It is "), Event(Kind::Thinking, "so."),
          Event(Kind::Activity, "grep \"x\""), Event(Kind::Text, "fine.")}) {
      ASSERT_TRUE(s.output->TrySend(std::move(ev)));
    }
    bridge::AgentEvent done = Event(Kind::TurnDone);
    done.usage = bridge::AgentUsage{10, 2, 300, 4};
    done.stop = bridge::StopReason::MaxTokens;
    ASSERT_TRUE(s.output->TrySend(std::move(done)));
    std::string text;
    std::vector<std::string> reasoning;
    chat::RelayHandlers h;
    h.onPiece = [&](const std::string& p) {
      text += p;
      return true;
    };
    if (withHandler) {
      h.onReasoning = [&](const std::string& p) {
        reasoning.push_back(p);
        return true;
      };
    }
    const RelayOutcome outcome = chat::relayReply(s.receivers(), h);
    EXPECT_EQ(outcome.end, RelayEnd::TurnDone);
    ASSERT_TRUE(outcome.usage);
    EXPECT_EQ(outcome.usage->CacheReadTokens, 300);
    EXPECT_EQ(outcome.stop, bridge::StopReason::MaxTokens);
    EXPECT_EQ(text, "It is fine.");
    if (withHandler) {
      EXPECT_EQ(reasoning, (std::vector<std::string>{"Let me look", "\nread a.md\n", "ls .\n",
                                                     "so.", "\ngrep \"x\"\n"}));
    } else {
      EXPECT_TRUE(reasoning.empty());
    }
  }
}

// A turn the agent says it cancelled itself is no answer, on every endpoint.
TEST(RelayReasoning, ATurnTheAgentCancelledIsAFailure) {
  Streams s = MakeStreams();
  ASSERT_TRUE(s.output->TrySend(Event(bridge::AgentEvent::Kind::Text, "half")));
  bridge::AgentEvent done = Event(bridge::AgentEvent::Kind::TurnDone);
  done.stop = bridge::StopReason::Cancelled;
  ASSERT_TRUE(s.output->TrySend(std::move(done)));
  s.Close();
  auto whole = chat::collectReply(s.receivers());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "the agent cancelled the turn");
}

// A whole reply is held in memory: past its bound the relay stops reading
// (the caller then ends the agent) and the reply fails naming the bound.
// The output is left open: a relay that did not stop would wait for ever.
TEST(RelayReasoning, AWholeReplyPastItsBoundFails) {
  const std::size_t piece = std::size_t{1} << 20;
  const std::size_t pieces = chat::kMaxWholeReplyBytes / piece + 8;
  Streams s = MakeStreams(pieces);
  for (std::size_t i = 0; i < pieces; ++i) {
    ASSERT_TRUE(s.output->TrySend(Event(bridge::AgentEvent::Kind::Text, std::string(piece, 'x'))));
  }
  auto whole = chat::collectWholeReply(s.receivers());
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), "the agent's reply exceeds the 32 MiB limit of a whole reply");
  s.Close();
}

// While the agent is silent the relay asks for keep-alives as often as the
// writer says; once events flow it does not.
TEST(RelayKeepAlive, AskedOnlyWhileTheAgentIsSilent) {
  Streams s = MakeStreams();
  std::mutex mu;
  std::condition_variable asked;
  int calls = 0;
  chat::RelayHandlers h;
  h.onPiece = [](const std::string&) { return true; };
  h.keepAliveAfter = 20ms;
  h.keepAlive = [&] {
    std::lock_guard lk(mu);
    ++calls;
    asked.notify_all();
    return base::Duration(20ms);
  };
  std::optional<RelayOutcome> outcome;
  std::thread relay([&] { outcome = chat::relayReply(s.receivers(), h); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(asked.wait_for(lk, 10s, [&] { return calls >= 3; }));
  }
  ASSERT_TRUE(s.output->TrySend(Event(bridge::AgentEvent::Kind::TurnDone)));
  relay.join();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->end, RelayEnd::TurnDone);
  // A relay whose events are all there never waits, so never asks.
  Streams ready = MakeStreams();
  ASSERT_TRUE(ready.output->TrySend(Event(bridge::AgentEvent::Kind::TurnDone)));
  const int before = calls;
  h.keepAliveAfter = 0ms;
  EXPECT_EQ(chat::relayReply(ready.receivers(), h).end, RelayEnd::TurnDone);
  EXPECT_EQ(calls, before);
}

// Over the real server: the frame of the only item reaches the client while
// the handler still waits for the agent's next item.
TEST(RelayFlush, LoneFrameReachesTheClientOfBothStreamingEndpoints) {
  struct Case {
    const char* path;
    std::string body;
    std::string frameText;
  };
  const std::vector<Case> cases = {
      {"/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"("delta":{"content":"lone"})"},
      {"/v1/messages",
       R"({"max_tokens":16,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"("delta":{"text":"lone")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TestServer srv;
    FakeBridge::Stream stream{{AssistantLine("lone")}};
    // After its item the producer keeps the queue open until the request ends.
    stream.hold_open = true;
    srv.fake().SetExecute(stream);
    HttpClient client(srv.port());
    ASSERT_TRUE(client.connected()) << client.error();
    client.SetTimeout(10s);
    ASSERT_TRUE(client.Send("POST", c.path, {{"Content-Type", "application/json"}}, c.body));
    HttpResponse head = client.ReadHead();
    ASSERT_EQ(head.status, 200) << head.error;
    std::string body;
    while (body.find(c.frameText) == std::string::npos) {
      std::optional<std::string> part = client.ReadBodyPart();
      ASSERT_TRUE(part) << "stream ended or stalled before the frame: " << client.error() << "\n"
                        << body;
      body += *part;
    }
    // Still open: the frame did not wait for the end of the reply.
    EXPECT_EQ(body.find("[DONE]"), std::string::npos) << body;
    EXPECT_EQ(body.find("message_stop"), std::string::npos) << body;
    EXPECT_EQ(srv.fake().ExecuteLog().size(), 1u);
    EXPECT_FALSE(srv.fake().ExecuteLog()[0].ctx.Ended());
    client.Close();
  }
}

}  // namespace
}  // namespace quorvane::testing
