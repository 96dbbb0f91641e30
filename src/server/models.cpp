// GET /v1/models: the agent's identifiers, then the Anthropic-style aliases
// of those among them that have one.
#include "server/models.h"

#include "converter/modelmap.h"
#include "server/handlers.h"
#include "server/server.h"
#include "types/types.h"

namespace quorvane::server {

base::Result<std::vector<std::string>> ModelCache::cachedListModels(const base::Context& ctx,
                                                                    bridge::Bridge& br) {
  std::lock_guard lk(modelCacheMu);
  if (modelCacheData && now_() - modelCacheAt < modelCacheTTL) return *modelCacheData;
  auto models = br.ListModels(ctx);
  if (!models) return models;
  if (models->empty()) {
    // Nothing listed: ask again next time rather than caching emptiness.
    modelCacheData.reset();
  } else {
    modelCacheData = *models;
  }
  modelCacheAt = now_();
  return models;
}

void ModelCache::Clear() {
  std::lock_guard lk(modelCacheMu);
  modelCacheData.reset();
}

ModelCache& processModelCache() {
  static ModelCache* cache = new ModelCache();
  return *cache;
}

void Server::handleListModels(ResponseWriter& w, Request& r) {
  auto models = processModelCache().cachedListModels(r.ctx, br());
  if (!models) {
    writeError(w, 500, models.error().message(), "internal_error");
    return;
  }
  std::int64_t created = unixSeconds();
  types::ModelList list;
  list.Object = "list";
  auto add = [&](const std::string& id) {
    types::ModelInfo info;
    info.ID = id;
    info.Object = "model";
    info.Created = created;
    info.OwnedBy = "cursor";
    list.Data.push_back(std::move(info));
  };
  for (const auto& id : *models) add(id);
  for (const auto& alias : converter::GetAnthropicModelAliases(*models)) add(alias.ID);
  writeJSON(w, 200, types::ToJSON(list));
}

}  // namespace quorvane::server
