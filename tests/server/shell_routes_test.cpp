// The server's answers as clients see them: routing, CORS headers, the
// loopback origin and host checks, /health, session keys, writeJSON and the
// request log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/timer.h"
#include "chat/session.h"
#include "server/health.h"
#include "server/server.h"
#include "support/fake_bridge.h"
#include "support/http_client.h"
#include "support/recording_writer.h"
#include "support/test_server.h"

namespace quorvane::server {
namespace {

using quorvane::testing::HeaderList;
using quorvane::testing::HttpClient;
using quorvane::testing::HttpResponse;
using quorvane::testing::RecordingWriter;
using quorvane::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Exact bytes of a healthy answer: members in alphabetical order, no spaces, one closing newline.
// They come to 59 bytes, the size the request log tests expect, so a change to the version or a
// member changes those tests too.
const char* const kHealthy = R"({"cursor_cli":"available","status":"ok","version":"0.2.0"})"
                             "\n";

// ElementsAre with one element demands a single value for the header name, so a layer that adds a
// CORS header a second time fails here just as one that leaves it out. The last two checks name
// the session header, which browser scripts may send and read across origins only when it is
// listed.
void ExpectCORSHeaders(const HttpResponse& r) {
  EXPECT_THAT(r.Values("Access-Control-Allow-Origin"), ElementsAre("*"));
  EXPECT_THAT(r.Values("Access-Control-Allow-Methods"), ElementsAre("GET, POST, OPTIONS"));
  EXPECT_THAT(r.Values("Access-Control-Allow-Headers"),
              ElementsAre("Content-Type, Authorization, X-Cursor-Session-ID, X-Cursor-Workspace"));
  EXPECT_THAT(r.Values("Access-Control-Expose-Headers"), ElementsAre("X-Cursor-Session-ID"));
}

// A route that shows what the router and the request saw.
TestServer::Options WithProbeRoute() {
  TestServer::Options o;
  o.setup = [](Server& s) {
    s.mux().Handle("GET", "/probe", [](ResponseWriter& w, Request& r) {
      w.Write("path=" + r.path + " target=" + r.target);
    });
    s.mux().Handle("POST", "/session",
                   [](ResponseWriter& w, Request& r) { w.Write(chat::ensureSessionHeader(w, r)); });
  };
  return o;
}

// OPTIONS gets 204 on any of these paths, even an unregistered one, so preflight is answered ahead
// of routing. Paths match whole: /health/ and /v1/model are unknown although /health and
// /v1/models exist. A known path with the wrong method gives 405 with an empty body rather than
// 404.
TEST(ShellRoutes, StatusBodyAndCORSHeadersOfEveryKindOfAnswer) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/v1/chat/completions", 204, ""},
      {"OPTIONS", "/anything", 204, ""},
      {"OPTIONS", "/health", 204, ""},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"POST", "/v1/model", 404, "404 page not found\n"},
      {"GET", "/health/", 404, "404 page not found\n"},
      {"GET", "/v1/chat/completions", 405, ""},
      {"GET", "/health", 200, kHealthy},
  };
  TestServer ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = ts.Fetch(c.method, c.target);
    // A failed exchange ends the test at once, since the status and body of an answer that never
    // arrived would only give misleading failures.
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    ExpectCORSHeaders(r);
  }
  EXPECT_EQ(ts.Fetch("GET", "/nothing").Header("Content-Type"), "text/plain; charset=utf-8");
}

// HEAD is not served by the GET route: HEAD /health gets 405 like POST does. The query of the last
// case is dropped before the lookup, so /v1/messages?beta=true still finds the POST route.
TEST(ShellRoutes, OtherMethodOnKnownPathNamesTheRegisteredOnes) {
  struct Case {
    std::string method, target;
    std::vector<std::string> allow;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/chat/completions", {"POST"}},
      {"POST", "/health", {"GET"}},
      {"HEAD", "/health", {"GET"}},
      {"POST", "/v1/models", {"GET"}},
      {"GET", "/v1/messages", {"POST"}},
      {"DELETE", "/v1/messages?beta=true", {"POST"}},
  };
  TestServer ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse r = ts.Fetch(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Values("Allow"), c.allow);
    EXPECT_EQ(r.body, "");
  }
}

TEST(ShellRoutes, OnePathWithTwoMethodsListsBothInAllow) {
  TestServer::Options o;
  o.setup = [](Server& s) {
    s.mux().Handle("GET", "/both", [](ResponseWriter& w, Request&) { w.Write("get"); });
    s.mux().Handle("POST", "/both", [](ResponseWriter& w, Request&) { w.Write("post"); });
  };
  TestServer ts(std::move(o));
  // Two separate Allow values are expected, not one "GET, POST" string; Values does not split at
  // commas, as the CORS checks show. Registration order and alphabetical order agree here, so this
  // test does not tell which of them decides.
  EXPECT_THAT(ts.Fetch("PUT", "/both").Values("Allow"), ElementsAre("GET", "POST"));
  EXPECT_EQ(ts.Fetch("POST", "/both").body, "post");
}

TEST(ShellRoutes, QueryStringPlaysNoPartInRouting) {
  TestServer ts(WithProbeRoute());
  HttpResponse r = ts.Fetch("GET", "/probe?beta=true&x=%2F");
  EXPECT_EQ(r.status, 200);
  // The path loses the query while the target keeps it as sent: %2F stays encoded and is not
  // turned into a slash. A handler that needs the query has to take it from the target.
  EXPECT_EQ(r.body, "path=/probe target=/probe?beta=true&x=%2F");
  EXPECT_EQ(ts.Fetch("GET", "/health?verbose=1").body, kHealthy);
  EXPECT_EQ(ts.Fetch("GET", "/v1/messages?beta=true").Values("Allow"),
            std::vector<std::string>{"POST"});
}

TEST(ShellHealth, ReportsTheAgentState) {
  struct Case {
    const char* name;
    base::Error probe;
    std::string body;
  };
  const Case cases[] = {
      {"available", base::Error(), kHealthy},
      {"unavailable",
       base::Error::New(R"(health check: exec: "agent": executable file not found in $PATH)"),
       R"({"cursor_cli":"unavailable: health check: exec: \"agent\": executable file not found in $PATH",)"
       R"("status":"ok","version":"0.2.0"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    ts.fake().SetHealth(c.probe);
    HttpResponse r = ts.Fetch("GET", "/health");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
}

// Requests that come while a probe runs, and those within five seconds of
// its answer, are answered with it: a client that polls starts no probe of
// its own.
TEST(ShellHealth, OneProbeAnswersConcurrentAndRepeatedRequests) {
  TestServer ts;
  ts.fake().SetHealth(base::Error::New("health check: exit status 1"), 300ms);
  constexpr int kClients = 16;
  std::vector<std::thread> clients;
  std::vector<HttpResponse> replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { replies[static_cast<std::size_t>(i)] = ts.Fetch("GET", "/health"); });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < 3; ++i) replies.push_back(ts.Fetch("GET", "/health"));
  for (const HttpResponse& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("cursor_cli":"unavailable: health check: exit status 1")"),
              std::string::npos)
        << r.body;
  }
  EXPECT_EQ(ts.fake().healthCalls(), 1);
}

// The reuse itself, with an age short enough to pass in a test: a result is
// answered until it is older than the age; a probe whose caller left before
// it ended is no result, and whoever still waits for it runs another.
TEST(RecentHealth, ReusesAProbeUntilItIsTooOld) {
  RecentHealth health(200ms);
  std::atomic<int> probes{0};
  auto probe = [&](const base::Context&) {
    ++probes;
    return base::Error::New("probe " + std::to_string(probes.load()));
  };
  EXPECT_EQ(health.Check(base::Context::Background(), probe).message(), "probe 1");
  EXPECT_EQ(health.Check(base::Context::Background(), probe).message(), "probe 1");
  base::Timer aged(300ms);
  aged.Fired().Wait();
  EXPECT_EQ(health.Check(base::Context::Background(), probe).message(), "probe 2");
  EXPECT_EQ(probes.load(), 2);
}

TEST(RecentHealth, AProbeWhoseCallerLeftIsNoResult) {
  RecentHealth health(5s);
  base::Signal underWay;
  std::atomic<int> probes{0};
  // The first probe waits until its caller goes; the next answers at once.
  auto probe = [&](const base::Context& ctx) {
    if (++probes == 1) {
      underWay.Raise();
      ctx.Done().Wait();
      return base::Error::Wrap("health check", ctx.Err());
    }
    return base::Error();
  };
  auto [leaving, leave] = base::WithCancel(base::Context::Background());
  base::Error first, second;
  std::thread runner([&, ctx = leaving] { first = health.Check(ctx, probe); });
  ASSERT_TRUE(underWay.WaitFor(5s));
  std::thread waiter([&] { second = health.Check(base::Context::Background(), probe); });
  leave();
  runner.join();
  waiter.join();
  EXPECT_EQ(first.message(), "health check: context canceled");
  EXPECT_FALSE(second) << second.message();
  EXPECT_EQ(probes.load(), 2);
  EXPECT_FALSE(health.Check(base::Context::Background(), probe)) << "the second is kept";
  EXPECT_EQ(probes.load(), 2);
}

TEST(ShellHealth, ProbeHasFiveSecondDeadlineAndIsReleased) {
  TestServer ts;
  // The deadline is set somewhere between these two clock readings, so it must lie between before
  // + 5s and after + 5s. If the fetch takes 20 ms, that leaves a window of 20 ms and needs no
  // guessed tolerance.
  auto before = base::Clock::now();
  ASSERT_EQ(ts.Fetch("GET", "/health").status, 200);
  auto after = base::Clock::now();
  auto calls = ts.fake().HealthLog();
  ASSERT_EQ(calls.size(), 1u);
  auto deadline = calls[0].ctx.Deadline();
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + 5s);
  EXPECT_LE(*deadline, after + 5s);
  // Released once the handler is done.
  EXPECT_TRUE(calls[0].ctx.Ended());
}

// The fake is given 60s, far beyond the waits used here, so the probe cannot finish by itself and
// has to be ended from outside.
TEST(ShellHealth, ProbeEndsWhenTheClientGoesAway) {
  TestServer ts;
  ts.fake().SetHealth(base::Error(), 60s);
  {
    // The client lives only in this block. Its destruction at the closing brace is the disconnect,
    // so the wait for the probe has to stay inside; otherwise the client could leave before the
    // handler had started.
    HttpClient c(ts.port());
    ASSERT_TRUE(c.Send("GET", "/health"));
    // Leave once the probe is under way.
    ASSERT_TRUE(ts.fake().WaitHealthCalls(1, 10s));
  }
  auto calls = ts.fake().HealthLog();
  // The server notices the disconnect some time after the client is gone, hence a wait instead of
  // an immediate check. The probe's own five-second deadline could end the context too, so the
  // error kind is checked to show that the disconnect did it.
  ASSERT_TRUE(calls[0].ctx.Done().WaitFor(5s));
  EXPECT_TRUE(calls[0].ctx.Err().Is(base::ErrorKind::Canceled));
}

TEST(ShellOrigins, OnlyLoopbackOrConfiguredOriginsMayCall) {
  struct Case {
    std::string method;
    // Absent and empty differ: nullopt sends no Origin header and passes, while an empty string
    // sends the header with no value and gets 403.
    std::optional<std::string> origin;
    std::vector<std::string> allowed;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, {}, 200},
      {"GET", "http://localhost", {}, 200},
      {"GET", "http://localhost:3000", {}, 200},
      {"GET", "https://127.0.0.1:3000", {}, 200},
      {"GET", "http://127.9.8.7", {}, 200},
      {"GET", "http://[::1]:8080", {}, 200},
      {"GET", "http://[::1]", {}, 200},
      {"GET", "HTTP://LocalHost:5173", {}, 200},
      {"OPTIONS", "http://localhost:3000", {}, 204},
      {"GET", "null", {}, 403},
      {"GET", "", {}, 403},
      {"GET", "http://localhost.evil.com", {}, 403},
      {"GET", "http://evil.com", {}, 403},
      {"GET", "https://127.0.0.1.evil.com", {}, 403},
      {"GET", "http://128.0.0.1", {}, 403},
      {"GET", "http://127.0.0", {}, 403},
      {"GET", "http://[::2]:8080", {}, 403},
      {"GET", "http://user@localhost", {}, 403},
      {"GET", "http://localhost:99999", {}, 403},
      {"GET", "http://localhost/path", {}, 403},
      {"GET", "ftp://localhost", {}, 403},
      {"GET", "localhost", {}, 403},
      {"OPTIONS", "http://evil.com", {}, 403},
      {"GET", "https://app.example.com", {"https://app.example.com"}, 200},
      {"OPTIONS", "https://app.example.com", {"https://app.example.com"}, 204},
      {"GET", "https://app.example.com:443", {"https://app.example.com"}, 403},
      {"GET", "http://localhost:3000", {"https://app.example.com"}, 200},
      {"GET", "http://evil.com", {"*"}, 200},
      {"GET", "null", {"*"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " Origin: " + c.origin.value_or("(none)") +
                 " allowed: " + ::testing::PrintToString(c.allowed));
    TestServer::Options o;
    o.cfg.AllowedOrigins = c.allowed;
    // The allowed list belongs to the configuration a server starts with, so each case builds its
    // own. That also starts the fake's count of health calls at zero for the check below.
    TestServer ts(std::move(o));
    HeaderList h;
    if (c.origin) h.emplace_back("Origin", *c.origin);
    HttpResponse r = ts.Fetch(c.method, "/health", h);
    EXPECT_EQ(r.status, c.status);
    // Refusals carry the CORS headers as well; without them a browser would hide the 403 and its
    // JSON error from the calling page.
    ExpectCORSHeaders(r);
    if (c.status == 403) {
      EXPECT_EQ(r.Header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, R"({"error":{"message":"origin not allowed","type":"permission_error"}})"
                        "\n");
      // The origin check comes before the handler, so a refused request must not start a health
      // probe.
      EXPECT_EQ(ts.fake().healthCalls(), 0);
    }
  }
}

// The loopback origin comes first on purpose: a check that read just the first of several Origin
// headers would let this request through.
TEST(ShellOrigins, EveryOriginHeaderMustPass) {
  TestServer ts;
  HttpResponse r =
      ts.Fetch("GET", "/health", {{"Origin", "http://localhost"}, {"Origin", "http://evil.com"}});
  EXPECT_EQ(r.status, 403);
}

// A foreign name can resolve to a loopback address and so reach this server, but the request still
// carries that name in Host; this is why 127.0.0.1.nip.io is refused. The port need not be the
// server's own, so LOCALHOST:1 passes, but it must be a number. An empty name, an unclosed bracket
// or text after the bracket is refused.
TEST(ShellHosts, OnlyLoopbackHostNamesAreServed) {
  struct Case {
    std::string method;
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "localhost:8976", 200},
      {"GET", "localhost", 200},
      {"GET", "LOCALHOST:1", 200},
      {"GET", "127.0.0.1", 200},
      {"GET", "127.5.6.7:1", 200},
      {"GET", "[::1]:8976", 200},
      {"GET", "[::1]", 200},
      {"OPTIONS", "localhost:8976", 204},
      {"GET", "evil.com", 403},
      {"GET", "evil.com:8976", 403},
      {"GET", ":8976", 403},
      {"GET", "127.0.0.1.nip.io", 403},
      {"GET", "localhost.evil.com:8976", 403},
      {"GET", "10.0.0.1:8976", 403},
      {"GET", "[::1", 403},
      {"GET", "[::1]x", 403},
      {"GET", "localhost:port", 403},
      {"OPTIONS", "evil.com", 403},
  };
  TestServer ts;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " Host: " + c.host);
    HttpResponse r = ts.Fetch(c.method, "/health", {{"Host", c.host}});
    EXPECT_EQ(r.status, c.status);
    ExpectCORSHeaders(r);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":{"message":"host not allowed","type":"permission_error"}})"
                        "\n");
    }
  }
}

TEST(ShellHosts, AbsoluteTargetsNameTheHost) {
  // The authority of an absolute-form target counts instead of the Host
  // header, for the check, the routing and the request log alike.
  struct Case {
    std::string target;
    std::string host;
    int status;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"http://evil.com/health", "localhost", 403, "\"GET http://evil.com/health HTTP/1.1\""},
      {"http://127.0.0.1:8976/health?x=1", "evil.com", 200,
       "\"GET http://127.0.0.1:8976/health?x=1 HTTP/1.1\""},
      {"http://localhost", "localhost", 404, "\"GET http://localhost/ HTTP/1.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A new server per case keeps the log to the one line checked below.
    TestServer ts;
    HttpClient client(ts.port());
    // Sent as raw text because the request line and the Host header have to name different hosts.
    ASSERT_TRUE(client.SendRaw("GET " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n"));
    HttpResponse r = client.Read();
    EXPECT_EQ(r.status, c.status);
    auto lines = ts.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
}

// HTTP/1.1 requires a Host header, HTTP/1.0 does not; a body in a transfer
// coding other than chunked is not read as if it were plain.
TEST(ShellHosts, RequestsAsCarefulServersAnswerThem) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\n\r\n", 400,
       "400 Bad Request: missing required Host header"},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200, kHealthy},
      {"gzip before chunked",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, "
       "chunked\r\n\r\n0\r\n\r\n",
       501, "501 Not Implemented: unsupported transfer coding"},
      {"chunked alone",
       "POST /health HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
       405, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    HttpClient client(ts.port());
    ASSERT_TRUE(client.SendRaw(c.raw));
    HttpResponse r = client.Read();
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// A pre-flight from an origin that may call gets the headers it asks for
// after the usual ones, each a header name and none twice; other answers
// keep the usual list.
TEST(ShellCORS, PreflightAllowsTheHeadersItAsksFor) {
  const std::string usual = "Content-Type, Authorization, X-Cursor-Session-ID, X-Cursor-Workspace";
  struct Case {
    const char* name;
    std::string method;
    HeaderList headers;
    std::string want;
  };
  const Case cases[] = {
      {"an SDK's headers",
       "OPTIONS",
       {{"Origin", "http://localhost:3000"},
        {"Access-Control-Request-Headers",
         "x-api-key, anthropic-version, anthropic-beta, x-stainless-os, content-type"}},
       usual + ", x-api-key, anthropic-version, anthropic-beta, x-stainless-os"},
      {"no request list", "OPTIONS", {{"Origin", "http://localhost:3000"}}, usual},
      {"what is no header name is left out",
       "OPTIONS",
       {{"Access-Control-Request-Headers", "x-ok, bad header, x(y), , x-OK"}},
       usual + ", x-ok"},
      {"not a pre-flight", "GET", {{"Access-Control-Request-Headers", "x-api-key"}}, usual},
  };
  TestServer ts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = ts.Fetch(c.method, "/health", c.headers);
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), c.want);
  }
}

TEST(ShellSession, EnsureSessionHeader) {
  struct Case {
    std::string name;
    std::optional<std::string> request_key;
    std::optional<std::string> expose_before;
    std::string want_key;  // empty: a generated key
    std::string want_expose;
  };
  const std::vector<Case> cases = {
      {"trimmed", "  abc  ", std::nullopt, "abc", "X-Cursor-Session-ID"},
      {"tabs and newlines", "\t\nk-1 \r\n", std::nullopt, "k-1", "X-Cursor-Session-ID"},
      {"kept exactly", "Sess ID/ä", std::nullopt, "Sess ID/ä", "X-Cursor-Session-ID"},
      {"absent", std::nullopt, std::nullopt, "", "X-Cursor-Session-ID"},
      {"blank", "   ", std::nullopt, "", "X-Cursor-Session-ID"},
      {"after CORS", "abc", "X-Cursor-Session-ID", "abc", "X-Cursor-Session-ID"},
      {"named in other case", "abc", "Foo, x-cursor-session-id", "abc", "Foo, x-cursor-session-id"},
      {"appended", "abc", "Content-Length", "abc", "Content-Length, X-Cursor-Session-ID"},
  };
  const auto generated = MatchesRegex("csess_[0-9]{16,}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    if (c.request_key) r.headers.Add("x-cursor-session-id", *c.request_key);
    RecordingWriter w;
    w.Header().Set("X-Cursor-Session-ID", "stale");
    if (c.expose_before) w.Header().Set("Access-Control-Expose-Headers", *c.expose_before);
    std::string key = chat::ensureSessionHeader(w, r);
    if (c.want_key.empty()) {
      EXPECT_THAT(key, generated);
    } else {
      EXPECT_EQ(key, c.want_key);
    }
    EXPECT_THAT(w.headers().Values("X-Cursor-Session-ID"), ElementsAre(key));
    EXPECT_THAT(w.headers().Values("Access-Control-Expose-Headers"), ElementsAre(c.want_expose));
    EXPECT_EQ(w.status(), 0) << "writes no status";
  }
}

// Here the CORS layer has already exposed the session header when the handler runs, so the name
// must not appear a second time.
TEST(ShellSession, GeneratedKeyIsEchoedBehindTheCORSLayer) {
  TestServer ts(WithProbeRoute());
  HttpResponse r = ts.Fetch("POST", "/session");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, MatchesRegex("csess_[0-9]+"));
  EXPECT_THAT(r.Values("X-Cursor-Session-ID"), ElementsAre(r.body));
  EXPECT_THAT(r.Values("Access-Control-Expose-Headers"), ElementsAre("X-Cursor-Session-ID"));

  HttpResponse given = ts.Fetch("POST", "/session", {{"X-Cursor-Session-ID", "abc"}});
  EXPECT_EQ(given.body, "abc");
  EXPECT_THAT(given.Values("X-Cursor-Session-ID"), ElementsAre("abc"));
}

TEST(ShellWriteJSON, ReplacesContentTypeSetsStatusAndEndsWithNewline) {
  RecordingWriter w;
  w.Header().Add("Content-Type", "text/plain");
  w.Header().Add("Content-Type", "text/html");
  base::json::Value v = base::json::Value::MakeObject();
  v["message"] = "a <b> & c";
  writeJSON(w, 418, base::json::Marshal(v));
  EXPECT_EQ(w.status(), 418);
  EXPECT_THAT(w.headers().Values("Content-Type"), ElementsAre("application/json"));
  EXPECT_EQ(w.body(), "{\"message\":\"a \\u003cb\\u003e \\u0026 c\"}\n");
}

TEST(ShellRequestLog, OneLinePerRequestInTheLogFormat) {
  TestServer ts(WithProbeRoute());
  ASSERT_EQ(ts.Fetch("GET", "/health?x=1").status, 200);
  ASSERT_EQ(ts.Fetch("GET", "/nothing").status, 404);
  // With its own Host, this request shows that the logged URL is built from that header and not
  // from the address the server listens on. It also shows that a preflight is logged, with 0B for
  // its empty body.
  ASSERT_EQ(ts.Fetch("OPTIONS", "/v1/messages", {{"Host", "localhost:8976"}}).status, 204);
  auto lines = ts.LogLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string port = std::to_string(ts.port());
  // These patterns must match the entire line, its newline included. Bracket sets, counts and
  // groups need POSIX extended expressions or RE2; GoogleTest's own simple syntax lacks them.
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const std::string elapsed = " in [0-9.]+(ns|µs|ms|s)\n";
  EXPECT_THAT(
      lines[0],
      MatchesRegex(stamp + "\"GET http://127\\.0\\.0\\.1:" + port +
                   "/health\\?x=1 HTTP/1\\.1\" from 127\\.0\\.0\\.1:[0-9]+ - 200 59B" + elapsed));
  EXPECT_THAT(lines[1], MatchesRegex(stamp + "\"GET http://127\\.0\\.0\\.1:" + port +
                                     "/nothing HTTP/1\\.1\" from 127\\.0\\.0\\.1:[0-9]+ - 404 19B" +
                                     elapsed));
  EXPECT_THAT(lines[2],
              MatchesRegex(stamp +
                           "\"OPTIONS http://localhost:8976/v1/messages HTTP/1\\.1\" from "
                           "127\\.0\\.0\\.1:[0-9]+ - 204 0B" +
                           elapsed));
}

// The status is bold, green for 200 and yellow for 404, while the elapsed time is plain green even
// after a 404. The duration varies, so the checks stop at the colour code in front of it.
TEST(ShellRequestLog, ColouredStatusAndElapsedTime) {
  TestServer::Options o;
  o.log_color = true;
  TestServer ts(std::move(o));
  ASSERT_EQ(ts.Fetch("GET", "/health").status, 200);
  ASSERT_EQ(ts.Fetch("GET", "/nothing").status, 404);
  auto lines = ts.LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(" - \x1b[1;32m200\x1b[0m 59B in \x1b[32m"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(" - \x1b[1;33m404\x1b[0m 19B in \x1b[32m"));
  // The colour is reset before the newline, so it cannot run on into the next line of a terminal.
  EXPECT_THAT(lines[1], ::testing::EndsWith("\x1b[0m\n"));
}

TEST(ShellRequestLog, GoesToStandardOutputByDefault) {
  ::testing::internal::CaptureStdout();
  std::string out;
  {
    TestServer::Options o;
    o.capture_log = false;
    TestServer ts(std::move(o));
    ASSERT_EQ(ts.Fetch("GET", "/health").status, 200);
    // Ends the capture while the server is still running, so the line has to reach standard output
    // without waiting for shutdown.
    out = ::testing::internal::GetCapturedStdout();
  }
  // The leading .* takes in the time stamp. The last set accepts any character but ESC, so a
  // coloured elapsed time would not match: by default the line is plain.
  EXPECT_THAT(out, ::testing::MatchesRegex(".*\"GET http://127.0.0.1:[0-9]+/health HTTP/1.1\" from "
                                           "127.0.0.1:[0-9]+ - 200 59B in [^\x1b]*\n"));
}

}  // namespace
}  // namespace quorvane::server
