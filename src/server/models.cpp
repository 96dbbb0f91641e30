// GET /v1/models: the agent's identifiers, then the Anthropic-style aliases
// of those among them that have one.
#include "server/models.h"

#include <algorithm>
#include <ctime>

#include "anthropic/wire.h"
#include "chat/modelmap.h"
#include "chat/reply.h"
#include "openai/wire.h"
#include "server/server.h"

namespace quorvane::server {

base::Result<std::vector<std::string>> ModelCache::cachedListModels(const base::Context& ctx,
                                                                    bridge::Bridge& br) {
  for (;;) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      base::MutexLock lk(modelCacheMu);
      const Clock::time_point now = now_();
      if (modelCacheData && now - modelCacheAt < modelCacheTTL) return *modelCacheData;
      if (failure_ && now - failedAt_ < failureTTL) return base::Fail(failure_);
      if (!running_) {
        running_ = std::make_shared<Flight>();
        mine = true;
      }
      flight = running_;
    }
    if (mine) {
      auto models = br.ListModels(ctx);
      {
        base::MutexLock lk(modelCacheMu);
        // A listing cut short by its caller's end says nothing of the agent.
        if (!ctx.Ended()) {
          if (!models) {
            failure_ = models.error();
            failedAt_ = now_();
          } else {
            failure_ = base::Error();
            // Nothing listed: ask again next time rather than caching emptiness.
            if (models->empty()) {
              modelCacheData.reset();
            } else {
              modelCacheData = *models;
            }
            modelCacheAt = now_();
          }
          flight->result = models;
        }
        running_.reset();
      }
      flight->done.Raise();
      return models;
    }
    enum : std::size_t { kListed, kCallerGone };
    if (base::WaitFirst({&flight->done, &ctx}) == kCallerGone) {
      return base::Fail(base::Error::Wrap("list models", ctx.Err()));
    }
    base::MutexLock lk(modelCacheMu);
    if (flight->result) return *flight->result;
  }
}

namespace {

struct ModelEntry {
  std::string ID;
  std::string DisplayName;
};

// The agent's identifiers, then the built-in aliases of those among them,
// then the configured names whose target is among them. A configured name
// takes the place of a built-in alias of the same name (requests for it go
// where the configuration says), and a name is listed once, whatever its
// letter case, as requests match it.
std::vector<ModelEntry> modelEntries(const std::vector<std::string>& models,
                                     const chat::ConfiguredAliases& configured) {
  auto isConfigured = [&](const std::string& name) {
    const std::string key = chat::ModelKey(name);
    return std::any_of(configured.begin(), configured.end(),
                       [&](const auto& c) { return chat::ModelKey(c.first) == key; });
  };
  std::vector<ModelEntry> out;
  out.reserve(models.size());
  for (const auto& id : models) out.push_back({id, id});
  for (const auto& alias : chat::GetAnthropicModelAliases(models)) {
    if (!isConfigured(alias.ID)) out.push_back({alias.ID, alias.Name});
  }
  for (const auto& [name, target] : configured) {
    const bool targetListed = std::find(models.begin(), models.end(), target) != models.end();
    const std::string key = chat::ModelKey(name);
    const bool nameListed = std::any_of(
        out.begin(), out.end(), [&](const ModelEntry& e) { return chat::ModelKey(e.ID) == key; });
    if (targetListed && !nameListed) out.push_back({name, name});
  }
  return out;
}

// Anthropic's SDKs send this header with every request, and read models in
// their own shape.
bool wantsAnthropicShape(const Request& r) { return r.headers.Has("anthropic-version"); }

// "2026-01-02T15:04:05Z" for seconds since the epoch.
std::string rfc3339(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

types::ModelInfo openAIModel(const ModelEntry& e, std::int64_t created) {
  return types::ModelInfo{e.ID, "model", created, "cursor"};
}

types::AnthropicModelInfo anthropicModel(const ModelEntry& e, std::int64_t created) {
  return types::AnthropicModelInfo{"model", e.ID, e.DisplayName, rfc3339(created)};
}

}  // namespace

void Server::handleListModels(ResponseWriter& w, Request& r) {
  auto models = models_.cachedListModels(r.ctx, br());
  if (!models) {
    chat::writeError(w, 500, models.error().message(), "internal_error");
    return;
  }
  std::int64_t created = chat::unixSeconds();
  const std::vector<ModelEntry> entries = modelEntries(*models, cfg().ModelAliases);
  if (wantsAnthropicShape(r)) {
    types::AnthropicModelList list;
    for (const ModelEntry& e : entries) list.Data.push_back(anthropicModel(e, created));
    writeJSON(w, 200, types::ToJSON(list));
    return;
  }
  types::ModelList list;
  list.Object = "list";
  for (const ModelEntry& e : entries) list.Data.push_back(openAIModel(e, created));
  writeJSON(w, 200, types::ToJSON(list));
}

void Server::handleGetModel(ResponseWriter& w, Request& r) {
  const std::string id = http::PercentDecode(r.path.substr(std::string_view("/v1/models/").size()));
  auto models = models_.cachedListModels(r.ctx, br());
  if (!models) {
    chat::writeError(w, 500, models.error().message(), "internal_error");
    return;
  }
  std::int64_t created = chat::unixSeconds();
  for (const ModelEntry& e : modelEntries(*models, cfg().ModelAliases)) {
    if (e.ID != id) continue;
    if (wantsAnthropicShape(r)) {
      writeJSON(w, 200, types::ToJSON(anthropicModel(e, created)));
    } else {
      writeJSON(w, 200, types::ToJSON(openAIModel(e, created)));
    }
    return;
  }
  chat::writeError(w, 404, "model not found: " + id, "not_found_error");
}

}  // namespace quorvane::server
