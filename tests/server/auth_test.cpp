// The optional key: with one set, every route but /health and pre-flights
// needs it, in either header form, and anything else gets 401 in the
// envelope of the route's API; without one, nothing asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/test_server.h"

namespace quorvane::testing {
namespace {

struct Route {
  const char* method;
  const char* path;
  std::string body;
  bool anthropic;  // answered in the Anthropic envelope
};

std::vector<Route> Routes() {
  return {
      {"POST", "/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})", false},
      {"POST", "/v1/messages", R"({"max_tokens":9,"messages":[{"role":"user","content":"hi"}]})",
       true},
      {"POST", "/v1/messages/count_tokens", R"({"messages":[{"role":"user","content":"hi"}]})",
       true},
      {"POST", "/v1/responses", R"({"input":"hi"})", false},
      {"GET", "/v1/models", "", false},
      {"GET", "/v1/models/auto", "", false},
      {"GET", "/no/such/route", "", false},
  };
}

TEST(APIKey, EveryRouteButHealthNeedsIt) {
  TestServer::Options o;
  o.cfg.APIKey = "s3cret-key";
  TestServer srv(std::move(o));
  srv.fake().SetReply(std::string("fine"));
  srv.fake().SetModels(std::vector<std::string>{"auto"});
  struct Credential {
    const char* name;
    HeaderList headers;
    bool good;
  };
  const Credential credentials[] = {
      {"bearer", {{"Authorization", "Bearer s3cret-key"}}, true},
      {"bearer, any case", {{"Authorization", "bearer   s3cret-key "}}, true},
      {"x-api-key", {{"x-api-key", "s3cret-key"}}, true},
      {"no key", {}, false},
      {"a wrong key", {{"Authorization", "Bearer s3cret-kez"}}, false},
      {"a longer key", {{"x-api-key", "s3cret-key2"}}, false},
      {"a prefix", {{"x-api-key", "s3cret"}}, false},
      {"the key in the wrong scheme", {{"Authorization", "Basic s3cret-key"}}, false},
  };
  for (const Route& route : Routes()) {
    for (const Credential& c : credentials) {
      SCOPED_TRACE(std::string(route.path) + " / " + c.name);
      HttpResponse r = srv.Fetch(route.method, route.path, c.headers, route.body);
      if (c.good) {
        EXPECT_NE(r.status, 401) << r.body;
        continue;
      }
      ASSERT_EQ(r.status, 401) << r.body;
      auto doc = base::json::ParseWhole(r.body);
      ASSERT_TRUE(doc) << r.body;
      const base::json::Node* err = doc->root().Find("error");
      ASSERT_NE(err, nullptr) << r.body;
      EXPECT_EQ(err->Find("message")->str(), "invalid or missing API key");
      EXPECT_EQ(err->Find("type")->str(),
                route.anthropic ? "authentication_error" : "invalid_request_error");
      EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << "the key is never shown";
    }
  }
  EXPECT_EQ(srv.Fetch("GET", "/health").status, 200);
  EXPECT_EQ(
      srv.Fetch("OPTIONS", "/v1/chat/completions", {{"Origin", "http://localhost:3000"}}).status,
      204);
  for (const std::string& line : srv.LogLines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(APIKey, WithoutOneNothingAsksForIt) {
  TestServer srv;
  srv.fake().SetReply(std::string("fine"));
  for (const Route& route : Routes()) {
    SCOPED_TRACE(route.path);
    EXPECT_NE(srv.Fetch(route.method, route.path, {}, route.body).status, 401);
  }
}

}  // namespace
}  // namespace quorvane::testing
