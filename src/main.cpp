// The quorvane command: flags, configuration, the agent probe, then the server.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "config/config.h"
#include "server/server.h"

namespace {

using namespace quorvane;

struct Flags {
  std::string configPath;
  std::int64_t port = 0;
  bool debug = false;
  bool useACP = false;
  bool toolCalls = false;
  bool chatOnlyFlag = true;
  bool chatOnlySet = false;
  std::vector<std::string> ignored;  // positional arguments have no meaning
};

// Help: the description, then the usage text that also follows every error.
class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(26); }
  std::string make_usage(const CLI::App*, std::string) const override { return "Usage:\n  quorvane [flags]\n"; }
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return app->get_description() + "\n\n" + usage(app);
  }
  std::string usage(const CLI::App* app) const {
    return make_usage(app, "") + make_groups(app, CLI::AppFormatMode::Normal);
  }
};

constexpr auto kHealthProbeLimit = std::chrono::seconds(5);

// The start-up sequence; returns only with an error (the server's own error
// once it has started).
base::Error run(const Flags& f) {
  auto logger = base::Logger::Stderr(f.debug ? base::Level::Debug : base::Level::Info);
  base::SetDefaultLogger(logger);

  auto loaded = config::Load(f.configPath);
  if (!loaded) return base::Error::Wrap("load config", loaded.error());
  config::Config cfg = std::move(*loaded);

  // After validation on purpose: a --port out of range fails at the listener.
  if (f.port > 0) cfg.Port = f.port;
  if (f.useACP) cfg.UseACP = true;
  if (f.toolCalls) cfg.ToolCalls = true;
  if (f.chatOnlySet) cfg.ChatOnlyWorkspace = f.chatOnlyFlag;

  auto br = bridge::NewBridge(cfg.CursorCLIPath, logger, cfg.UseACP, cfg.ChatOnlyWorkspace,
                              cfg.MaxConcurrent, std::chrono::seconds(cfg.Timeout));
  {
    auto probe = base::WithTimeout(base::Context::Background(), kHealthProbeLimit);
    base::ScopedCancel release(probe.cancel);
    if (base::Error err = br->CheckHealth(probe.ctx)) return base::Error::Wrap("cursor cli not available", err);
  }
  logger->Info("Cursor CLI OK");

  auto shared = std::make_shared<const config::Config>(std::move(cfg));
  auto srv = server::New(shared, br);
  logger->Info("Starting quorvane", {{"port", shared->Port},
                                     {"mode", shared->UseACP ? "ACP" : "CLI"},
                                     {"chat_only_workspace", shared->ChatOnlyWorkspace},
                                     {"tool_calls", shared->ToolCalls}});
  return srv->Run();
}

}  // namespace

int main(int argc, char** argv) {
  // A client or agent that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);

  Flags f;
  CLI::App app("OpenAI-compatible proxy for Cursor CLI", "quorvane");
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.option_defaults()->group("Flags");
  app.set_help_flag("-h,--help", "help for quorvane");
  app.add_option("-c,--config", f.configPath, "config file path (default: ~/.quorvane/config.yaml)")
      ->type_name("string")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("-p,--port", f.port, "server port (overrides config)")
      ->type_name("int")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_flag("--debug", f.debug, "enable debug logging");
  app.add_flag("--use-acp", f.useACP, "use Cursor ACP transport instead of CLI stream-json");
  app.add_flag("--tool-calls", f.toolCalls,
               "offer the caller's tools to the agent and return its calls as structured tool calls");
  app.add_flag("--chat-only-workspace", f.chatOnlyFlag,
               "isolate Cursor CLI in an empty temp workspace with overridden HOME/CURSOR_CONFIG_DIR "
               "(set to false to let Cursor agent see the adapter's cwd)");
  app.add_option("args", f.ignored)->group("");  // accepted, never used

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << formatter->usage(&app);
    return 1;
  }
  f.chatOnlySet = app.count("--chat-only-workspace") > 0;

  if (base::Error err = run(f)) {
    std::cerr << "Error: " << err.message() << "\n" << formatter->usage(&app);
    return 1;
  }
  return 0;
}
