// The connection layer under the handlers: keep-alive, framing and
// flushing, size limits, malformed requests, failure recovery, request
// contexts that end with the connection, the listener, and descriptor flags.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "server/server.h"
#include "support/fake_bridge.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace quorvane::server {
namespace {

using quorvane::testing::HeaderList;
using quorvane::testing::HttpClient;
using quorvane::testing::HttpResponse;
using quorvane::testing::RawRead;
using quorvane::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Of type size_t, so sizes such as 32 * kMiB can be used with strings and lengths without a
// conversion. One unit is 1048576 bytes.
constexpr std::size_t kMiB = std::size_t{1} << 20;

// What the test routes tell the test.
struct Probe {
  base::Signal started;   // a waiting handler has begun
  base::Signal release;   // lets a waiting handler go on
  base::Signal finished;  // the waiting handler is done
  // Guards the two members below, which handlers write on the server's side while the test reads
  // them on its own thread.
  std::mutex mu;
  base::Context ctx = base::Context::Background();
  // Starts as true, so a test that expects false passes only when the handler has really stored
  // the result of its write.
  bool write_after_end = true;
};

TestServer::Options WithTestRoutes(const std::shared_ptr<Probe>& p) {
  TestServer::Options o;
  o.setup = [p](Server& s) {
    Router& m = s.mux();
    m.Handle("POST", "/len",
             [](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); });
    m.Handle("GET", "/header-len", [](ResponseWriter& w, Request& r) {
      w.Write(std::to_string(r.headers.Get("X-Big").size()));
    });
    // Writes, flushes, and waits for the test before writing the rest.
    m.Handle("GET", "/stream", [p](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.Write("first");
      w.Flush();
      p->started.Raise();
      p->release.WaitFor(10s);
      w.Write("second");
    });
    // Waits for the request's context to end, writing nothing meanwhile.
    m.Handle("GET", "/wait", [p](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lk(p->mu);
        p->ctx = r.ctx;
      }
      p->started.Raise();
      r.ctx.Done().WaitFor(10s);
      bool ok = w.Write("late");
      {
        std::lock_guard lk(p->mu);
        p->write_after_end = ok;
      }
      p->finished.Raise();
    });
    m.Handle("GET", "/ctx", [p](ResponseWriter& w, Request& r) {
      std::lock_guard lk(p->mu);
      p->ctx = r.ctx;
      w.Write("ok");
    });
    m.Handle("GET", "/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); });
    m.Handle("GET", "/boom-after-write", [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(201);
      w.Write("{\"partial\":");
      throw std::runtime_error("half done");
    });
    m.Handle("GET", "/boom-mid-stream", [](ResponseWriter& w, Request&) {
      w.Write("data: one\n\n");
      w.Flush();
      throw std::runtime_error("stream broke");
    });
    m.Handle("GET", "/throw-int", [](ResponseWriter&, Request&) { throw 42; });
    m.Handle("GET", "/abort", [](ResponseWriter& w, Request&) {
      w.Write("never sent");
      throw http::AbortResponse{};
    });
  };
  return o;
}

class ShellConnection : public ::testing::Test {
 protected:
  // Must stay above the server: members are built in the order of declaration, and the server's
  // options take a copy of this pointer.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  TestServer ts_{WithTestRoutes(probe_)};

  void ExpectStillServing() {
    HttpResponse r = ts_.Fetch("GET", "/health");
    EXPECT_EQ(r.status, 200) << r.error;
  }
};

TEST_F(ShellConnection, KeepsTheConnectionForFurtherRequests) {
  HttpClient c(ts_.port());
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = c.Do("GET", "/health");
    ASSERT_EQ(r.status, 200) << "request " << i << ": " << r.error;
    EXPECT_TRUE(r.keep_alive);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  }
  // One probe answers the three: they come within five seconds of it.
  EXPECT_EQ(ts_.fake().healthCalls(), 1);
}

TEST_F(ShellConnection, AnswersPipelinedRequestsInOrder) {
  HttpClient c(ts_.port());
  // Three requests go out in one piece before any reply is read. Their answers differ (404, then
  // the length 3, then 200), so a changed order would show. The body "abc" must also be consumed
  // exactly, or the third request line would be misread.
  ASSERT_TRUE(
      c.SendRaw("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                "POST /len HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
                "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(c.Read().status, 404);
  HttpResponse len = c.Read();
  EXPECT_EQ(len.status, 200);
  EXPECT_EQ(len.body, "3");
  EXPECT_EQ(c.Read().status, 200);
}

TEST_F(ShellConnection, ClosesWhenTheClientAsksOrSpeaksHTTP10) {
  struct Case {
    std::string name, request;
  };
  const std::vector<Case> cases = {
      {"Connection: close", "GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "GET /health HTTP/1.0\r\nHost: localhost\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ts_.port());
    ASSERT_TRUE(client.SendRaw(c.request));
    RawRead raw = client.ReadUntilClose();
    EXPECT_TRUE(raw.closed);
    // The HTTP/1.0 request is answered with an HTTP/1.1 status line too; what differs from a
    // normal reply is that the connection closes.
    EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(raw.data, HasSubstr("\r\nConnection: close\r\n"));
    // The health reply's last bytes are the last bytes received, so it arrives whole and nothing
    // follows it.
    EXPECT_THAT(raw.data, ::testing::EndsWith("\"version\":\"0.2.0\"}\n"));
  }
}

TEST_F(ShellConnection, FlushSendsAtOnceAsChunks) {
  HttpClient c(ts_.port());
  ASSERT_TRUE(c.Send("GET", "/stream"));
  HttpResponse head = c.ReadHead();
  ASSERT_EQ(head.status, 200);
  EXPECT_TRUE(head.chunked);
  // The full length is unknown when the head leaves, so chunks mark the end in its place.
  EXPECT_FALSE(head.Has("Content-Length"));
  EXPECT_EQ(head.Header("Content-Type"), "text/event-stream");
  // The handler is still waiting: this part came from the flush alone.
  auto first = c.ReadBodyPart();
  ASSERT_TRUE(first.has_value()) << c.error();
  EXPECT_EQ(*first, "first");
  // Shows that the test has not let the handler go on yet, so "first" cannot have come from its
  // return.
  EXPECT_FALSE(probe_->release.Raised());
  probe_->release.Raise();
  std::string rest;
  while (auto part = c.ReadBodyPart()) rest += *part;
  // The loop collects parts until the client reports no more, so the rest may arrive in one piece
  // or in several.
  EXPECT_EQ(rest, "second");
  // The final chunk ended the reply and the connection goes on.
  EXPECT_EQ(c.Do("GET", "/health").status, 200);
}

TEST_F(ShellConnection, HTTP10StreamIsDelimitedByClose) {
  HttpClient c(ts_.port());
  ASSERT_TRUE(c.SendRaw("GET /stream HTTP/1.0\r\nHost: localhost\r\n\r\n"));
  ASSERT_TRUE(probe_->started.WaitFor(10s));
  probe_->release.Raise();
  RawRead raw = c.ReadUntilClose();
  EXPECT_TRUE(raw.closed);
  EXPECT_THAT(raw.data, Not(HasSubstr("chunked")));
  // The body follows the blank line of the head directly, with no chunk sizes between the two
  // writes. HTTP/1.0 has no chunked framing, so closing the connection is the only mark of the
  // end.
  EXPECT_THAT(raw.data, ::testing::EndsWith("\r\n\r\nfirstsecond"));
}

TEST_F(ShellConnection, RequestContextEndsWhenTheClientLeaves) {
  struct Case {
    std::string name;
    bool half_close;
  };
  for (const Case& c : {Case{"close", false}, Case{"shutdown write", true}}) {
    SCOPED_TRACE(c.name);
    // Signals from the first case would still be raised in the second, so each case has its own
    // probe and server.
    auto p = std::make_shared<Probe>();
    TestServer ts(WithTestRoutes(p));
    HttpClient client(ts.port());
    ASSERT_TRUE(client.Send("GET", "/wait"));
    ASSERT_TRUE(p->started.WaitFor(10s));
    // Only the sending side is shut here, and the client could still read. The server is expected
    // to treat this as leaving too.
    if (c.half_close) {
      client.ShutdownWrite();
    } else {
      client.Close();
    }
    // The handler gives up by itself after 10 s. Waiting only 5 s makes sure that it was the
    // context's end that woke it.
    ASSERT_TRUE(p->finished.WaitFor(5s)) << "the handler still waits";
    std::lock_guard lk(p->mu);
    EXPECT_TRUE(p->ctx.Err().Is(base::ErrorKind::Canceled));
    EXPECT_FALSE(p->write_after_end) << "Write reports the client gone";
  }
}

TEST_F(ShellConnection, RequestContextEndsWhenTheHandlerReturns) {
  HttpClient c(ts_.port());
  ASSERT_EQ(c.Do("GET", "/ctx").status, 200);
  std::lock_guard lk(probe_->mu);
  // The client is still connected, so it is the handler's return that ended this context.
  EXPECT_TRUE(probe_->ctx.Ended());
}

TEST_F(ShellConnection, HandlersRunConcurrently) {
  constexpr int kClients = 16;
  // Shared pointers copied into the handler keep the lock, the condition and the counter alive for
  // as long as the route exists, and let its const lambda change what they point to.
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto arrived = std::make_shared<int>(0);
  TestServer::Options o;
  o.setup = [=](Server& s) {
    // Each answer waits for all clients to have arrived.
    s.mux().Handle("GET", "/gather", [=](ResponseWriter& w, Request&) {
      std::unique_lock lk(*mu);
      ++*arrived;
      cv->notify_all();
      // A server that took one request at a time would leave the first handler waiting for clients
      // that never get in; after 10 s it would answer "alone". The wait gives up the lock, so the
      // other handlers can raise the count.
      bool all = cv->wait_for(lk, 10s, [&] { return *arrived >= kClients; });
      w.Write(all ? "all" : "alone");
    });
  };
  TestServer ts(std::move(o));
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { bodies[static_cast<std::size_t>(i)] = ts.Fetch("GET", "/gather").body; });
  }
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "all");
}

TEST_F(ShellConnection, BodiesUpToTheLimitAreReadWhole) {
  // An empty body, a single byte and exactly the limit of 32 MiB, which is 33554432 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, 32 * kMiB}) {
    SCOPED_TRACE(size);
    HttpResponse r = ts_.Fetch("POST", "/len", {{"Content-Length", std::to_string(size)}},
                               std::string(size, 'x'));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, std::to_string(size));
  }
  // Chunked framing counts the same.
  HttpClient c(ts_.port());
  // Two chunks of 16 MiB reach the limit exactly. Each size line reads 1000000, which is 16777216
  // in hexadecimal.
  std::string chunk(16 * kMiB, 'y');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  ASSERT_TRUE(
      c.SendRaw("POST /len HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                std::string(size_line) + chunk + "\r\n" + size_line + chunk + "\r\n0\r\n\r\n"));
  HttpResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  // Only the data counts toward the limit. If the size lines and line breaks were included, this
  // request would be over it.
  EXPECT_EQ(r.body, std::to_string(32 * kMiB));
}

TEST_F(ShellConnection, LargerBodiesGet413AndTheConnectionCloses) {
  // One byte above the limit: 33554433, or 2000001 as a chunk size.
  const std::string body(32 * kMiB + 1, 'x');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  struct Case {
    std::string name, request;
  };
  // The last case sends a length and no body at all, so the refusal has to come from the header
  // alone and not from counting what arrives.
  const std::vector<Case> cases = {
      {"content-length", "POST /len HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "POST /len HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      std::string(size_line) + body + "\r\n0\r\n\r\n"},
      {"announced only",
       "POST /len HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ts_.port());
    // The server may stop reading early; what it answers is what counts.
    client.SendRaw(c.request);
    HttpResponse r = client.Read();
    EXPECT_EQ(r.status, 413) << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.body,
              R"({"error":{"message":"request body too large","type":"invalid_request_error"}})"
              "\n");
    // The rest of the refused body may be unread and could be mistaken for a next request, so the
    // connection cannot be used again.
    EXPECT_TRUE(client.ReadUntilClose().closed);
  }
  ExpectStillServing();
}

TEST_F(ShellConnection, HeadersUpToTheLimitAreReadLargerGet431) {
  // A single value of 65536 bytes has to pass together with the other header lines.
  HttpResponse fits = ts_.Fetch("GET", "/header-len", {{"X-Big", std::string(64 * 1024, 'h')}});
  EXPECT_EQ(fits.status, 200) << fits.error;
  EXPECT_EQ(fits.body, std::to_string(64 * 1024));

  HttpClient c(ts_.port());
  // The result of sending is not checked, because the server may answer and stop reading before
  // the whole header is out.
  c.Send("GET", "/header-len", {{"X-Big", std::string(128 * 1024, 'h')}});
  HttpResponse big = c.Read();
  EXPECT_EQ(big.status, 431) << big.error;
  EXPECT_TRUE(c.ReadUntilClose().closed);

  // Many fields add up the same way.
  HeaderList many;
  for (int i = 0; i < 200; ++i)
    many.emplace_back("X-Field-" + std::to_string(i), std::string(1000, 'v'));
  // No single field is large here, but 200 values of 1000 bytes make 200000 bytes before the names
  // are added. The limit therefore applies to the whole header and not to each field.
  EXPECT_EQ(ts_.Fetch("GET", "/health", many).status, 431);
  ExpectStillServing();
}

TEST_F(ShellConnection, MalformedRequestsGet400AndOthersAreStillServed) {
  // Opened before the bad requests and used again after them, to show that they do not disturb a
  // connection that is already established.
  HttpClient bystander(ts_.port());
  ASSERT_EQ(bystander.Do("GET", "/health").status, 200);
  // The cases cover the request line, header lines without a colon or with a blank in the name, a
  // length that is no number, two different lengths, a bad chunk size, two hosts and a control
  // character in the host. In the last one the escape ends after 01, because "h" is no hexadecimal
  // digit.
  const std::vector<std::string> requests = {
      "GARBAGE\r\n\r\n",
      "GET /health HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: localhost\r\nBad Name: x\r\n\r\n",
      "POST /len HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
      "POST /len HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /len HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /health HTTP/1.1\r\nHost: localhost\r\nHost: evil.com\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: local\x01host\r\n\r\n",
  };
  for (const auto& req : requests) {
    // Prints line breaks and the control character as escapes, which keeps the failure message
    // readable.
    SCOPED_TRACE(::testing::PrintToString(req));
    HttpClient c(ts_.port());
    ASSERT_TRUE(c.SendRaw(req));
    RawRead raw = c.ReadUntilClose();
    EXPECT_THAT(raw.data, StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(raw.closed);
  }
  EXPECT_EQ(bystander.Do("GET", "/health").status, 200);
  ExpectStillServing();
}

TEST_F(ShellConnection, ExpectContinueGetsAnInterimAnswer) {
  HttpClient c(ts_.port());
  ASSERT_TRUE(
      c.SendRaw("POST /len HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n"
                "Expect: 100-continue\r\n\r\n"));
  // The client sends its body only after the interim answer.
  std::string interim;
  // The interim answer may arrive in several pieces, so reading goes on until its blank line is
  // there.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    RawRead part = c.ReadSome();
    ASSERT_FALSE(part.data.empty()) << c.error();
    interim += part.data;
  }
  // An exact match also shows that no final reply was sent before the body.
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.SendRaw("abcd"));
  HttpResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "4");
}

// Each target throws before anything is flushed, so a whole 500 is still possible and the
// connection can go on. The exception's text goes to stderr and not to the client.
TEST_F(ShellConnection, RecovererAnswers500AndServingGoesOn) {
  struct Case {
    std::string target;
    std::string panic;
  };
  const std::vector<Case> cases = {
      {"/boom", "panic: boom\n"},
      {"/boom-after-write", "panic: half done\n"},
      {"/throw-int", "panic: unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpClient client(ts_.port());
    ::testing::internal::CaptureStderr();
    // The server runs in this same process, so its output is caught here as well. The capture has
    // to begin before the request and is read after the reply.
    HttpResponse r = client.Do("GET", c.target);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, 500) << r.error;
    // For /boom-after-write this means that the partial JSON written before the throw is gone.
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_THAT(err, StartsWith(c.panic));
    // The message takes one line, so more than two line breaks mean that something follows it.
    EXPECT_GT(std::count(err.begin(), err.end(), '\n'), 2) << "a stack trace follows";
    // Same connection, next request.
    EXPECT_EQ(client.Do("GET", "/health").status, 200);
  }
  auto lines = ts_.LogLines();
  ASSERT_FALSE(lines.empty());
  // The first log line belongs to /boom, the first request made to this fixture's server. It must
  // show the 500 that was sent and a size of 0 bytes, although the handler never set a status.
  EXPECT_THAT(lines[0], HasSubstr("\"GET http://127.0.0.1:" + std::to_string(ts_.port()) +
                                  "/boom HTTP/1.1\" from "));
  EXPECT_THAT(lines[0], HasSubstr(" - 500 0B in "));
}

TEST_F(ShellConnection, FailuresThatCannotBeAnsweredCloseTheConnection) {
  struct Case {
    std::string name, target;
    HeaderList headers;
    std::string received;  // what the client gets before the connection closes
  };
  // The second case uses /boom, which gets a 500 in the test above. With the upgrade headers the
  // same failure must close the connection without a single byte.
  const std::vector<Case> cases = {
      {"abort", "/abort", {}, ""},
      {"upgrade request", "/boom", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(ts_.port());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(client.Send("GET", c.target, c.headers));
    RawRead raw = client.ReadUntilClose();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(raw.closed);
    EXPECT_EQ(raw.data, c.received);
  }
  // A stream that breaks half way ends without its final chunk.
  HttpClient client(ts_.port());
  ::testing::internal::CaptureStderr();
  HttpResponse r = client.Do("GET", "/boom-mid-stream");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), StartsWith("panic: stream broke\n"));
  // The status and the first data had left before the throw, so they stay valid; only the missing
  // final chunk tells the client of the failure.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: one\n\n");
  // The client reports an error because it waits for a final chunk that never comes. With that
  // chunk, a broken reply could not be told from a finished one.
  EXPECT_NE(r.error, "") << "the reply must not look complete";
  ExpectStillServing();
}

TEST_F(ShellConnection, ServerSocketsAreCloseOnExecAndAcceptedOnesNoDelay) {
  HttpClient c(ts_.port());
  // The waiting handler keeps one accepted connection open while the descriptors are examined.
  ASSERT_TRUE(c.Send("GET", "/wait"));
  ASSERT_TRUE(probe_->started.WaitFor(10s));
  int accepted = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // The entries "." and ".." become 0 in atoi and are skipped with the standard streams. The
    // descriptor used for reading this directory is left out as well.
    if (fd <= 2 || fd == ::dirfd(d)) continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no end mark, so the array starts as zeros and its last byte is kept out of
    // reach.
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    std::string what = target;
    if (what.rfind("socket:", 0) != 0 && what.find("eventpoll") == std::string::npos) continue;
    // A descriptor without this flag would be inherited by every program the process starts, and
    // could hold a connection open after the server has closed it.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd << " " << what;
    // An epoll descriptor has no address and no TCP options, so its check ends here.
    if (what.rfind("socket:", 0) != 0) continue;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
      continue;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen);
    // Both ends of the connection live in this process. Only the server's end has the server's
    // port as its local port, and the listener, which has it too, is left out by its own flag.
    if (ntohs(local.sin_port) != ts_.port() || listening) continue;
    int nodelay = 0;
    optlen = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &optlen), 0);
    EXPECT_TRUE(nodelay) << "accepted fd " << fd;
    ++accepted;
  }
  ::closedir(d);
  // Makes sure that the loop really met the connection; with none found, the check for no delay
  // would pass without having been run.
  EXPECT_EQ(accepted, 1);
  // Closing ends the request's context, so the waiting handler finishes before the fixture is
  // taken down.
  c.Close();
  EXPECT_TRUE(probe_->finished.WaitFor(5s));
}

TEST(ShellListener, RunFailsWithTheListenerError) {
  // Hold a port so that the server cannot have it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the system picks a free one, and getsockname below tells which.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);

  struct Case {
    // Wider than a port number on purpose of the second case: 70000 does not fit in 16 bits and
    // would turn into 4464.
    std::int64_t port;
    std::string error;
  };
  // The first port is taken, so binding it fails. The second is above 65535 and is refused as a
  // number, with a message that names no host.
  const std::vector<Case> cases = {
      {port, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {70000, "listen tcp: address 70000: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto cfg = std::make_shared<config::Config>();
    cfg->Port = c.port;
    auto srv = New(cfg, std::make_shared<quorvane::testing::FakeBridge>());
    // Run has to return here by itself: in both cases the listener fails, so there is nothing to
    // serve.
    base::Error err = srv->Run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
  }
  ::close(holder);
}

}  // namespace
}  // namespace quorvane::server
