#include "fq/backend/repo/health/repo.h"

#include "fq/backend/repo/log/repo.h"
#include "fq/base/format.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::backend::repo::health {

namespace elastic = stores::elastic;

ElasticRepo::ElasticRepo(std::shared_ptr<BaseRepo> base,
                         std::shared_ptr<stores::health::DefaultRepo> store,
                         std::shared_ptr<elastic::DefaultClient> client,
                         std::shared_ptr<model::ThrottleManager> tm, Duration write_wait)
    : base_(std::move(base)),
      store_(std::move(store)),
      client_(std::move(client)),
      tm_(std::move(tm)),
      write_wait_(write_wait) {}

Result<void> ElasticRepo::Stop() {
  if (stopped_.exchange(true)) return Ok();
  base_->WaitForGracefulStop();
  return client_->Stop();
}

WriteOutcome ElasticRepo::WriteEntries(const Context& ctx, std::string_view data_set,
                                       const std::vector<model::HealthEntry>& entries) {
  WriteOutcome out;
  if (data_set == "diagnostic" || entries.empty()) return out;
  if (auto done = ctx.Err()) {
    out.Err = *done;
    return out;
  }
  auto sent = stores::logrepo::Send<model::HealthEntry>(
      ctx, entries, write_wait_,
      [this](const Context& c, const std::vector<model::HealthEntry>& d, elastic::FailureCallback f,
             elastic::SuccessCallback s) -> Result<void> {
        if (auto r = store_->BulkWriteHealthEntries(c, d, f, s); !r) {
          return Errorf("failed to send health data, err: %v", r.error());
        }
        return Ok();
      });
  if (!sent) out.Err = sent.error();
  return out;
}

Result<void> NoOpRepo::Push(output::Item) {
  if (logger_) logger_->Trace("Received streamer item to no-op health repo");
  return Ok();
}

Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload) {
  auto es = std::dynamic_pointer_cast<model::ElasticResourcePayload>(payload);
  if (!es) {
    return Errorf("health backend payload type: %s is not supported by this version of agent",
                  payload ? TypeName(typeid(*payload)) : std::string("<nil>"));
  }
  auto streamer = deps.factory->GetOrCreateStreamer(kElasticStreamer);
  if (!streamer) {
    return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
  }
  auto client = log::NewElasticClient(deps, *es, std::string(kIndex),
                                      Sprintf("%s-health-client", kElasticStreamer),
                                      {elastic::WithHealthBulkIndexerEnabled()});
  if (!client) return client.error();
  auto store = stores::health::NewRepo(std::string(stores::logrepo::kStoreName), *client);
  if (!es->CloudID.empty()) {
    deps.Log().Debug("Successfully changed health backend to elastic cloudID: %s",
                     elastic::MaskCloudID(es->CloudID));
  } else {
    std::vector<std::string> addresses;
    for (const auto& a : es->Addresses) addresses.push_back(elastic::StripUserInfo(a));
    deps.Log().Debug("Successfully changed health backend to elastic address: %v", addresses);
  }
  auto base = std::make_shared<BaseRepo>(es->UniqueCode(), deps.logger, *streamer, deps.GetClock());
  return std::shared_ptr<Repo>(std::make_shared<ElasticRepo>(
      std::move(base), std::move(store), *client, deps.discovery->GetThrottleManager()));
}

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous) {
  auto backends = deps.discovery->GetBackends("health");
  std::string wanted = backends && !backends->empty() ? (*backends)[0]->UniqueCode() : "";
  Selection<Repo> s{
      .kind = "health",
      .title = "Health",
      .trace_missing = true,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&] { return CreateRepo(deps, (*backends)[0]); }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::health
