#include "bridge/health.h"

#include "base/process.h"
#include "bridge/cli_bridge.h"

namespace quorvane::bridge {

base::Error checkAgentVersion(const base::Context& ctx, const std::string& cursorPath) {
  base::ProcessOptions opts;
  opts.program = cursorPath;
  opts.args = {"--version"};
  // The output says nothing the service needs; only the exit status counts.
  auto [out, err] = base::RunCollect(ctx, std::move(opts), /*join_stderr=*/true);
  (void)out;
  return base::Error::Wrap("health check", err);
}

base::Result<std::vector<std::string>> listAgentModels(const base::Context& ctx,
                                                       const std::string& cursorPath) {
  base::ProcessOptions opts;
  opts.program = cursorPath;
  opts.args = {"models"};
  auto [out, err] = base::RunCollect(ctx, std::move(opts), /*join_stderr=*/true);
  if (err) return base::Fail(base::Error::Wrap("list models", err));
  return parseModelsOutput(out.out);
}

}  // namespace quorvane::bridge
