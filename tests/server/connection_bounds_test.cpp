// What a connection may hold the service for, with the limits lowered: the
// time its headers (and body) may take, an idle kept-alive connection, a
// client that accepts nothing of its answer, the number of connections, the
// hang-up monitor that must exist before serving, and a graceful stop with
// requests in flight.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "server/server.h"
#include "support/captured_log.h"
#include "support/descriptors.h"
#include "support/fake_bridge.h"
#include "support/http_client.h"
#include "support/sanitizers.h"
#include "support/test_server.h"

namespace quorvane::server {
namespace {

using quorvane::testing::AgentItems;
using quorvane::testing::FakeBridge;
using quorvane::testing::HttpClient;
using quorvane::testing::HttpResponse;
using quorvane::testing::RawRead;
using quorvane::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

// What the flooding handler saw.
struct Flood {
  base::Signal started, finished;
  std::mutex mu;
  base::Error ctxErr;
  bool writeFailed = false;
};

// Writes 64 KiB pieces, flushed, until a write fails or (unless it ignores
// its context) the request's context ends; at most 1 GiB.
Handler FloodHandler(const std::shared_ptr<Flood>& f, bool ignoreContext = false) {
  // The lambda holds its own reference to the record, so the handler can still write to it
  // whatever the test's own pointer does.
  return [f, ignoreContext](ResponseWriter& w, Request& r) {
    const std::string piece(64 * 1024, 'x');
    f->started.Raise();
    bool failed = false;
    // With ignoreContext the short-circuit skips the context test altogether, so before the 16384
    // pieces run out only a failed write ends the loop.
    for (int i = 0; i < 16 * 1024 && (ignoreContext || !r.ctx.Ended()); ++i) {
      if (!w.Write(piece) || !w.Flush()) {
        failed = true;
        break;
      }
    }
    {
      // The results are stored before finished is raised, so a test that has waited for the signal
      // finds both set. The inner scope releases the mutex first, so the woken test does not run
      // into a lock still held here.
      std::lock_guard lk(f->mu);
      f->ctxErr = r.ctx.Err();
      f->writeFailed = failed;
    }
    f->finished.Raise();
  };
}

// Builds the options that lower the limits and, when a flood record is given, add the /flood route
// that fills it.
TestServer::Options WithLimits(ConnectionLimits limits,
                               const std::shared_ptr<Flood>& flood = nullptr) {
  TestServer::Options o;
  // Both values are captured by copy because the hook runs after this function and its parameters
  // are gone.
  o.setup = [limits, flood](Server& s) {
    s.SetConnectionLimits(limits);
    if (flood) s.mux().Handle("GET", "/flood", FloodHandler(flood));
  };
  return o;
}

// Lowers three limits and leaves the others at their defaults. The tests using it wait for
// seconds, so these limits run out well before a test's own timeout does.
ConnectionLimits Short() {
  ConnectionLimits l;
  l.headerTimeout = 300ms;
  l.idleTimeout = 300ms;
  l.stallTimeout = 200ms;
  return l;
}

// The cast drops the fraction, so 250.9 ms counts as 250 ms.
std::chrono::milliseconds Since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

// Each case gets its own connection and leaves its request unfinished in another way. A client
// that sent nothing sees a bare close, while one that began a request gets a 408 before the close.
TEST(ConnectionBounds, RequestsThatDoNotArriveInTimeAreCut) {
  TestServer ts(WithLimits(Short()));
  struct Case {
    std::string name;
    std::string sent;      // at once
    std::string trickled;  // then a byte every 50 ms
    std::string answer;    // what the client gets before the close
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", "", ""},
      {"half a request line", "GET /health HT", "", "HTTP/1.1 408 Request Timeout\r\n"},
      {"headers a byte at a time", "GET /health HTTP/1.1\r\nHost: localhost\r\n",
       "X-Slow: " + std::string(200, 'a'), "HTTP/1.1 408 Request Timeout\r\n"},
      {"a body that stops coming",
       "POST /health HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", "",
       "HTTP/1.1 408 Request Timeout\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ts.port());
    // The client has already connected here, so the server's 300 ms may have begun a little
    // earlier. The lower bound of 250 ms below leaves room for that.
    const auto start = Clock::now();
    ASSERT_TRUE(c.sent.empty() || client.SendRaw(c.sent));
    std::atomic<bool> stop{false};
    // The slow header is 8 + 200 = 208 bytes, which at 50 ms each would take about 10.4 s. If
    // every byte restarted the header time, the connection would outlast the 3 s bound below, so
    // this case shows that the limit covers the headers as a whole. For the other cases the string
    // is empty and the thread ends at once.
    std::thread trickle([&] {
      for (char ch : c.trickled) {
        // A failed send means the connection is gone, and the thread then has nothing left to do.
        if (stop || !client.SendRaw(std::string(1, ch))) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    RawRead raw = client.ReadUntilClose();
    // Set before the join, which might otherwise wait for the rest of the trickled bytes. The join
    // itself must come before the client and the flag, both used by the thread, go out of scope.
    stop = true;
    trickle.join();
    EXPECT_TRUE(raw.closed);
    EXPECT_THAT(raw.data, StartsWith(c.answer));
    // StartsWith with an empty string matches whatever was read, so the silent client needs this
    // exact check.
    if (c.answer.empty()) {
      EXPECT_EQ(raw.data, "");
    }
    EXPECT_GE(Since(start), 250ms);
    EXPECT_LT(Since(start), 3s);
  }
  // Not one of the cut requests got as far as asking the bridge for its health, not even the POST
  // whose headers were complete.
  EXPECT_EQ(ts.fake().healthCalls(), 0);
  EXPECT_EQ(ts.Fetch("GET", "/health").status, 200) << "a request in time is served";
}

TEST(ConnectionBounds, IdleKeptAliveConnectionIsClosed) {
  TestServer ts(WithLimits(Short()));
  HttpClient c(ts.port());
  // Each request starts the idle time anew.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.Do("GET", "/health").status, 200) << "request " << i;
    // The requests go out at about 0, 150 and 300 ms, and the loop ends near 450 ms. An idle time
    // counted once from the opening of the connection would be over by then, while one counted
    // from the last request has about 150 ms left.
    std::this_thread::sleep_for(150ms);
  }
  const auto start = Clock::now();
  RawRead raw = c.ReadUntilClose();
  EXPECT_TRUE(raw.closed);
  // An idle connection is closed without a word: no 408 is sent when no new request has begun.
  EXPECT_EQ(raw.data, "");
  EXPECT_LT(Since(start), 2s);
}

// The stall limit of 200 ms is what ends this request. The waits of 5 s and 10 s only keep a
// failing test from hanging.
TEST(ConnectionBounds, ClientThatAcceptsNothingCountsAsGone) {
  auto flood = std::make_shared<Flood>();
  TestServer ts(WithLimits(Short(), flood));
  HttpClient c(ts.port());
  ASSERT_TRUE(c.Send("GET", "/flood"));
  ASSERT_TRUE(flood->started.WaitFor(5s));
  // The client reads nothing; once the buffers between are full the
  // handler is told, by a failed write and its context.
  ASSERT_TRUE(flood->finished.WaitFor(10s));
  std::lock_guard lk(flood->mu);
  EXPECT_TRUE(flood->writeFailed);
  EXPECT_TRUE(flood->ctxErr.Is(base::ErrorKind::Canceled)) << flood->ctxErr.message();
}

TEST(ConnectionBounds, StalledStreamEndsTheAgentCall) {
  TestServer ts(WithLimits(Short()));
  FakeBridge::Stream s;
  s.items.assign(400, std::string(64 * 1024, 'y'));
  s.hold_open = true;
  ts.fake().SetExecute(s);
  ts.fake().SetItemKind(AgentItems::TextFragments);
  HttpClient c(ts.port());
  ASSERT_TRUE(
      c.Send("POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
             R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(ts.fake().WaitExecuteCalls(1, 5s));
  const auto call = ts.fake().ExecuteLog()[0];
  ASSERT_TRUE(call.finished.WaitFor(10s)) << "the call still runs for a client that reads nothing";
  EXPECT_TRUE(call.ctx.Err().Is(base::ErrorKind::Canceled)) << call.ctx.Err().message();
}

// Two connections fill the limit, two more are refused, and closing one of the first two must let
// a new one in.
TEST(ConnectionBounds, ConnectionsBeyondTheLimitGet503) {
  ConnectionLimits limits;
  limits.maxConnections = 2;
  quorvane::testing::CapturedLog log;
  TestServer ts(WithLimits(limits));
  // Held by pointer so that the test can close this connection halfway through, while b stays
  // open.
  auto a = std::make_unique<HttpClient>(ts.port());
  HttpClient b(ts.port());
  // A finished request on each connection proves that the server has accepted both, and keep-alive
  // leaves them open. Without this the next client might be counted before them.
  ASSERT_EQ(a->Do("GET", "/health").status, 200);
  ASSERT_EQ(b.Do("GET", "/health").status, 200);
  for (int i = 0; i < 2; ++i) {
    HttpClient over(ts.port());
    // The client sends no request: the refusal is for the connection itself, so the 503 can be
    // read straight away.
    HttpResponse r = over.Read();
    EXPECT_EQ(r.status, 503) << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"error":{"message":"too many open connections","type":"overloaded_error"}})"
              "\n");
    EXPECT_TRUE(over.ReadUntilClose().closed);
  }
  EXPECT_EQ(b.Do("GET", "/health").status, 200) << "the connections within the limit go on";
  const std::string text = log.text();
  const std::string warning =
      "level=WARN msg=\"connection limit reached, refusing connections\" limit=2\n";
  ASSERT_THAT(text, HasSubstr(warning));
  // The first and last positions agree only if the line occurs once, although two connections were
  // refused. The assertion before it rules out that both are npos.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "one line while the limit holds";

  // A connection that ends makes room.
  a.reset();
  HttpResponse r;
  // The server learns of the closed connection in its own time, so a refusal is tried again, with
  // pauses adding up to 2 s at most.
  for (int i = 0; i < 100 && r.status != 200; ++i) {
    r = ts.Fetch("GET", "/health");
    if (r.status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(r.status, 200);
}

// A listening loopback socket with a port the kernel picks.
int ListenEphemeral(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The port in the zeroed address is 0, which asks the kernel for a free one; getsockname then
  // reads back which it was. The checks are EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

// Serve and Run are both started with no descriptor to spare, and each must report the failed
// epoll instance instead of serving without a monitor.
TEST(ConnectionBounds, HangupMonitorThatCannotBeMadeFailsTheStart) {
#if defined(QV_UNDER_ASAN) || defined(QV_UNDER_TSAN)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  int port = 0;
  // Made before the descriptor table is filled, because the socket needs a descriptor too.
  const int listening = ListenEphemeral(&port);
  auto cfg = std::make_shared<config::Config>();
  cfg->Port = port;
  auto srv = New(cfg, std::make_shared<FakeBridge>());
  base::Error served, ran;
  {
    // The table is full only inside this scope. It has to be released before the fetch at the end,
    // which needs a socket of its own.
    quorvane::testing::FullDescriptorTable none;
    ASSERT_TRUE(none.filled());
    served = srv->Serve(listening);
  }
  ::close(listening);  // the port is free for Run now
  {
    quorvane::testing::FullDescriptorTable none;
    ASSERT_TRUE(none.filled());
    ran = srv->Run();
  }
  EXPECT_EQ(served.message(), "hang-up monitor: epoll_create1: too many open files");
  EXPECT_EQ(ran.message(), "hang-up monitor: epoll_create1: too many open files");
  // Status 0 stands for no answer at all, as when the connection is refused.
  EXPECT_EQ(quorvane::testing::Fetch(port, "GET", "/health").status, 0)
      << "Run must not have listened";
}

// A server serving on a thread of its own, with Serve's result kept.
class Serving {
 public:
  explicit Serving(ConnectionLimits limits, const std::function<void(Server&)>& setup = {}) {
    // The socket listens from here on, so a client may connect right after Start: the kernel
    // queues the connection until Serve accepts it.
    listen_fd_ = ListenEphemeral(&port_);
    srv_ = New(std::make_shared<config::Config>(), fake_);
    srv_->SetConnectionLimits(limits);
    srv_->SetRequestLog([](std::string_view) {}, false);
    if (setup) setup(*srv_);
  }
  // The order matters: Stop makes Serve return, the join waits for that, and only then is the
  // descriptor Serve was using closed. The thread is joinable only if Start was called. Tests that
  // have stopped the server themselves cause a second Stop here, which must do no harm.
  ~Serving() {
    srv_->Stop();
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  void Start() {
    thread_ = std::thread([this] {
      // The error is stored before the signal is raised and read only after waiting for it, so it
      // needs no mutex.
      err_ = srv_->Serve(listen_fd_);
      returned_.Raise();
    });
  }
  int port() const { return port_; }
  Server& srv() { return *srv_; }
  FakeBridge& fake() { return *fake_; }
  // Serve's error, once it has returned within `limit`.
  std::optional<base::Error> Returned(base::Duration limit) {
    if (!returned_.WaitFor(limit)) return std::nullopt;
    return err_;
  }

 private:
  std::shared_ptr<FakeBridge> fake_ = std::make_shared<FakeBridge>();
  std::unique_ptr<Server> srv_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  base::Error err_;
  base::Signal returned_;
};

TEST(ServerStop, EndsEveryOpenRequestAndReturnsWithoutError) {
  Serving s(ConnectionLimits{});
  FakeBridge::Stream stream;
  stream.items = {
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"partial"}]}})"};
  stream.hold_open = true;
  // The whole reply waits on the same held stream.
  s.fake().SetExecute(stream);
  s.Start();

  HttpClient idle(s.port());
  ASSERT_EQ(idle.Do("GET", "/health").status, 200);
  HttpClient streaming(s.port()), whole(s.port());
  const quorvane::testing::HeaderList json = {{"Content-Type", "application/json"}};
  ASSERT_TRUE(streaming.Send(
      "POST", "/v1/chat/completions", json,
      R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(
      whole.Send("POST", "/v1/messages", json,
                 R"({"model":"auto","max_tokens":9,"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_EQ(streaming.ReadHead().status, 200);
  ASSERT_TRUE(s.fake().WaitExecuteCalls(2, 5s));
  std::string body;
  while (body.find("partial") == std::string::npos) {
    auto part = streaming.ReadBodyPart();
    ASSERT_TRUE(part) << streaming.error();
    body += *part;
  }

  const auto start = Clock::now();
  s.srv().Stop();
  auto returned = s.Returned(5s);
  ASSERT_TRUE(returned) << "Serve still runs";
  EXPECT_FALSE(*returned) << returned->message();
  EXPECT_LT(Since(start), 2s);

  while (auto part = streaming.ReadBodyPart()) body += *part;
  EXPECT_THAT(body,
              HasSubstr(R"("error":{"message":"service shutting down","type":"internal_error"})"));
  EXPECT_THAT(body, ::testing::EndsWith("data: [DONE]\n\n"));
  HttpResponse r = whole.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_THAT(r.body, HasSubstr(R"("message":"service shutting down")"));
  EXPECT_TRUE(idle.ReadUntilClose().closed);
  EXPECT_TRUE(s.fake().ExecuteLog()[0].ctx.Err().Is(base::ErrorKind::ShuttingDown));
  // Nothing is accepted any more.
  EXPECT_EQ(quorvane::testing::Fetch(s.port(), "GET", "/health").status, 0);
}

TEST(ServerStop, BeforeServingMakesServeReturnAtOnce) {
  Serving s(ConnectionLimits{});
  // The stop comes before Serve has run at all, so it must be remembered and not just passed to a
  // running loop.
  s.srv().Stop();
  s.Start();
  auto returned = s.Returned(2s);
  ASSERT_TRUE(returned);
  EXPECT_FALSE(*returned);
  EXPECT_EQ(s.fake().healthCalls(), 0);
}

TEST(ServerStop, ClientThatReadsNothingHoldsItOnlyForTheGrace) {
  ConnectionLimits limits;  // the stall limit stays at a minute
  limits.shutdownGrace = 300ms;
  auto flood = std::make_shared<Flood>();
  // A handler that goes on writing when its context ends is blocked by the
  // full connection until the grace is over.
  Serving s(limits,
            [flood](Server& srv) { srv.mux().Handle("GET", "/flood", FloodHandler(flood, true)); });
  s.Start();
  HttpClient c(s.port());
  ASSERT_TRUE(c.Send("GET", "/flood"));
  // Stop must find the handler already running, since the grace is for requests in progress.
  ASSERT_TRUE(flood->started.WaitFor(5s));
  const auto start = Clock::now();
  s.srv().Stop();
  auto returned = s.Returned(10s);
  ASSERT_TRUE(returned);
  EXPECT_FALSE(*returned);
  EXPECT_GE(Since(start), 250ms) << "a handler writing its answer gets the grace";
  // Far below the one-minute stall limit, so it was the end of the 300 ms grace that freed the
  // handler.
  EXPECT_LT(Since(start), 3s);
  // Checked without waiting: Serve may return only after its handlers have ended.
  EXPECT_TRUE(flood->finished.Raised());
  std::lock_guard lk(flood->mu);
  EXPECT_TRUE(flood->writeFailed) << "the connection was shut down under the write";
}

}  // namespace
}  // namespace quorvane::server
