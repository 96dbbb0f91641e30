// The quorvane command: flags, configuration, the agent probe, the warm
// start of the transport, then the server, until SIGINT or SIGTERM stops it.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bridge/bridge.h"
#include "chat/modelmap.h"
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
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage:\n  quorvane [flags]\n";
  }
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return app->get_description() + "\n\n" + usage(app);
  }
  std::string usage(const CLI::App* app) const {
    return make_usage(app, "") + make_groups(app, CLI::AppFormatMode::Normal);
  }
};

constexpr auto kHealthProbeLimit = std::chrono::seconds(5);
// From the first signal to the end of the process, whatever is left then.
constexpr auto kShutdownLimit = std::chrono::milliseconds(4500);

// SIGINT and SIGTERM reach a thread of their own through a pipe: the
// handler does nothing but write the signal's number there.
int g_signalPipe[2] = {-1, -1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signalPipe[1], &b, 1);
  errno = saved;
}

// Waits up to `limit` (forever when negative) for a signal; 0 when none came.
int awaitSignal(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int wait = -1;
    if (limit.count() >= 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      wait = static_cast<int>(left.count());
    }
    pollfd p{g_signalPipe[0], POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return 0;
    if (r <= 0) continue;
    unsigned char b = 0;
    if (::read(g_signalPipe[0], &b, 1) == 1) return b;
  }
}

std::string signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : std::to_string(sig);
}

// Installs the handlers and starts the thread: the first signal calls
// `stop` there; a second one ends the process at once, and so does the end
// of kShutdownLimit after the first.
base::Error handleStopSignals(std::function<void()> stop) {
  if (::pipe2(g_signalPipe, O_CLOEXEC) != 0)
    return base::Error::New("signal pipe: " + base::ErrnoText(errno));
  // A full pipe drops the byte instead of blocking the handler; one is enough.
  ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([stop = std::move(stop)] {
      const int first = awaitSignal(std::chrono::milliseconds(-1));
      base::DefaultLogger()->Info("Shutting down", {{"signal", signalName(first)}});
      stop();
      const int second = awaitSignal(kShutdownLimit);
      if (second != 0) {
        base::DefaultLogger()->Warn("Second signal, exiting at once",
                                    {{"signal", signalName(second)}});
        std::fflush(nullptr);
        std::_Exit(128 + second);
      }
      base::DefaultLogger()->Error("Shutdown did not finish in time, exiting",
                                   {{"limit", base::Duration(kShutdownLimit)}});
      std::fflush(nullptr);
      std::_Exit(1);
    }).detach();
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("signal thread: ") + e.what());
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return base::Error::New("sigaction: " + base::ErrnoText(errno));
  }
  return base::Error();
}

// The start-up sequence and the service; returns with an error, or without
// one once a signal has stopped it and nothing of it is left.
base::Error run(const Flags& f) {
  auto logger = base::Logger::Stderr(f.debug ? base::Level::Debug : base::Level::Info);
  base::SetDefaultLogger(logger);

  // Ended by the first signal: the probe and the server stop with it.
  auto stopping = base::WithCancel(base::Context::Background());
  if (base::Error err =
          handleStopSignals([cancel = stopping.cancel] { cancel(base::ShuttingDownError()); })) {
    return err;
  }

  auto loaded = config::Load(f.configPath);
  if (!loaded) return base::Error::Wrap("load config", loaded.error());
  config::Config cfg = std::move(*loaded);

  // After validation on purpose: a --port out of range fails at the listener.
  if (f.port > 0) cfg.Port = f.port;
  if (f.useACP) cfg.UseACP = true;
  if (f.toolCalls) cfg.ToolCalls = true;
  if (f.chatOnlySet) cfg.ChatOnlyWorkspace = f.chatOnlyFlag;
  // The environment's key wins over the file's, so that a key need not be
  // written into a file others may read.
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once at start-up, before any thread.
  if (const char* key = std::getenv("QUORVANE_API_KEY"); key != nullptr && *key != '\0') {
    cfg.APIKey = key;
  }

  auto br = bridge::NewBridge(cfg.CursorCLIPath, logger, cfg.UseACP, cfg.ChatOnlyWorkspace,
                              cfg.MaxConcurrent, std::chrono::seconds(cfg.Timeout),
                              std::chrono::seconds(cfg.QueueTimeout));
  {
    auto probe = base::WithTimeout(stopping.ctx, kHealthProbeLimit);
    base::ScopedCancel release(probe.cancel);
    base::Error err = br->CheckHealth(probe.ctx);
    if (stopping.ctx.Ended()) return base::Error();
    if (err) return base::Error::Wrap("cursor cli not available", err);
  }
  logger->Info("Cursor CLI OK");
  // The agents start while the server does, for the model most calls ask for.
  br->Warm(chat::ResolveToCursorModel(cfg.DefaultModel, cfg.ModelAliases));

  auto shared = std::make_shared<const config::Config>(std::move(cfg));
  std::shared_ptr<server::Server> srv = server::New(shared, br);
  logger->Info("Starting quorvane", {{"port", shared->Port},
                                     {"mode", shared->UseACP ? "ACP" : "CLI"},
                                     {"chat_only_workspace", shared->ChatOnlyWorkspace},
                                     {"tool_calls", shared->ToolCalls}});
  // At once when the signal came already.
  base::Registration stopServer = stopping.ctx.OnDone([srv] { srv->Stop(); });
  base::Error err = srv->Run();
  if (!stopping.ctx.Ended()) return err;
  // Every request has ended; what the transport keeps goes now.
  br->Shutdown();
  logger->Info("Stopped");
  return base::Error();
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): one that gets this far is a fault; terminate reports it.
int main(int argc, char** argv) {
  // A client or agent that goes away mid-write must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Every stream has threads of its own, and glibc would give each new
  // thread an arena of its own up to eight per CPU, each keeping the memory
  // it once held; a few shared ones hold far less per open stream, and each
  // stream's allocations are small and brief.
  mallopt(M_ARENA_MAX, 4);  // NOLINT(concurrency-mt-unsafe): no other thread exists yet.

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
  app.add_flag(
      "--tool-calls", f.toolCalls,
      "offer the caller's tools to the agent and return its calls as structured tool calls");
  app.add_flag(
      "--chat-only-workspace", f.chatOnlyFlag,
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
  // Stopped by a signal. Threads of calls that have ended may still be
  // unwinding; the process ends without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
