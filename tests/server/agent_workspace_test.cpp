// Chat-only workspaces over the real server, run without root's file-mode
// override as a service run by an ordinary user is: a workspace in which the
// agent left read-only directories is still removed, on both reply paths.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "support/captured_log.h"
#include "support/fake_agent_record.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/test_server.h"
#include "workspace/without_file_capabilities.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentWorkspace, ReadOnlyDirectoriesTheAgentLeftAreRemoved) {
  std::string pattern = (fs::temp_directory_path() / "qv-agent-ws-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const std::string record = (root / "record.jsonl").string();
  const fs::path tmp = root / "tmp";
  fs::create_directory(tmp);
  {
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    ScopedEnv rec("FAKE_AGENT_RECORD", record.c_str());
    CapturedLog log;
    ASSERT_TRUE(WithoutFileModeOverride([&] {
      TestServer::Options o;
      o.bridge = bridge::NewBridge(FakeAgentPath(), base::DefaultLogger(), false, true, 2, 30s);
      TestServer ts(std::move(o));
      for (const char* stream : {"false", "true"}) {
        SCOPED_TRACE(std::string("stream ") + stream);
        HttpResponse r = ts.Fetch(
            "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
            std::string(R"({"model":"auto","stream":)") + stream +
                R"(,"messages":[{"role":"user","content":"[[fake: readonly_dir=left; reply=done]]"}]})");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_THAT(r.body, ::testing::HasSubstr("done"));
      }
    }));
    auto runs = ReadFakeAgentRecord(record);
    ASSERT_TRUE(runs) << runs.error().message();
    ASSERT_EQ(runs->size(), 2u);
    for (const auto& run : *runs)
      EXPECT_EQ(fs::path(run.cwd).parent_path(), tmp) << "ran in a workspace";
    // A streamed reply is complete before its call has cleaned up.
    std::vector<std::string> left;
    for (int i = 0; i < 100; ++i) {
      left.clear();
      for (const auto& e : fs::directory_iterator(tmp))
        left.push_back(e.path().filename().string());
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
    EXPECT_EQ(log.text().find("level=WARN"), std::string::npos) << log.text();
  }
  // What a failed run left, made removable.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quorvane::testing
