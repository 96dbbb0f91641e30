// The service's configuration record, its defaults, loader and validation.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::config {

struct Config {
  std::int64_t Port = 8976;
  std::string CursorCLIPath = "agent";
  std::string DefaultModel = "auto";
  std::int64_t Timeout = 300;  // whole seconds
  std::int64_t MaxConcurrent = 5;
  bool UseACP = false;
  bool ChatOnlyWorkspace = true;
  // Offers a request's declared tools to the agent and turns the call blocks
  // it writes into the API's structured tool calls.
  bool ToolCalls = false;
  // A request without a session key continues the agent session whose
  // conversation its messages begin with (ACP).
  bool ContinueConversations = true;
  // How long a request may wait for a slot or worker before it is answered
  // 503; whole seconds.
  std::int64_t QueueTimeout = 300;
  // When set, every route but /health and CORS pre-flights needs this key
  // (Authorization: Bearer, or x-api-key). Never logged.
  std::string APIKey;
  std::string LogLevel = "INFO";
  std::vector<std::string> AvailableModels;
  // Exact browser origins allowed besides loopback ones; "*" allows all.
  std::vector<std::string> AllowedOrigins;
  // A client's model name and the Cursor model id it stands for, in file
  // order; consulted before the built-in table.
  std::vector<std::pair<std::string, std::string>> ModelAliases;

  // The first rule broken, or empty.
  base::Error validate() const;
};

Config Defaults();

// An empty path means ~/.quorvane/config.yaml. A missing file gives the defaults.
base::Result<Config> Load(const std::string& path);

}  // namespace quorvane::config
