/*
 * Writes batches of log documents to an assigned Elasticsearch deployment and returns byte and
 * line statistics with each outcome. CreateRepoIfNeeded passes the current assignment to
 * SelectRepo, whose create callback runs CreateRepo and, through it, CreateElasticRepo. That
 * function joins a shared streamer, a new client and a store into one repository. NewElasticClient
 * is also what the health and metric kinds build their clients with, so a change to its options
 * reaches them too.
 */
#include "fq/backend/repo/log/repo.h"

#include "fq/base/format.h"

namespace fq::backend::repo::log {

namespace elastic = stores::elastic;

ElasticRepo::ElasticRepo(std::shared_ptr<BaseRepo> base,
                         std::shared_ptr<stores::logrepo::DefaultRepo> store,
                         std::shared_ptr<elastic::DefaultClient> client,
                         std::shared_ptr<const model::ElasticResourcePayload> payload,
                         std::shared_ptr<model::ThrottleManager> tm, Duration write_wait)
    : base_(std::move(base)),
      store_(std::move(store)),
      client_(std::move(client)),
      payload_(std::move(payload)),
      tm_(std::move(tm)),
      write_wait_(write_wait) {}

Result<void> ElasticRepo::Stop() {
  if (stopped_.exchange(true)) return Ok();
  // New work ends first, then the client: items still in flight may need it. The flag above lets
  // only the first call get here.
  base_->WaitForGracefulStop();
  return client_->Stop();
}

// Documents of 100 and 50 bytes from one source and type, plus one of 30 from another source, give
// totals of 180 bytes and 3 lines, with entries of 150 bytes in 2 lines and 30 in 1.
model::StreamStats LogStats(const std::vector<elastic::Log>& docs) {
  model::StreamStats stats;
  int64_t total = 0;
  for (const auto& doc : docs) {
    int64_t size = doc.ByteSize();
    // Indexing the map creates a null entry for a new key, which the next line replaces before it
    // is used.
    auto& entry = stats.GranularStats[{doc.LogicalSource, doc.Type}];
    if (!entry) entry = std::make_shared<model::StreamStats>();
    entry->NumBytes += static_cast<int32_t>(size);
    entry->NumLines += 1;
    total += size;
  }
  stats.NumBytes = static_cast<int32_t>(total);
  stats.NumLines = static_cast<int32_t>(docs.size());
  return stats;
}

WriteOutcome ElasticRepo::WriteLogs(const Context& ctx, const std::vector<elastic::Log>& docs) {
  // The statistics are taken from the whole batch before sending, so they are returned even when
  // the send fails.
  WriteOutcome out{.Stats = LogStats(docs), .Err = std::nullopt};
  if (docs.empty()) return out;
  // Send does the waiting, up to write_wait_; the lambda only starts the store's write with the
  // callbacks that Send supplies.
  auto sent = stores::logrepo::Send<elastic::Log>(
      ctx, docs, write_wait_,
      [this](const Context& c, const std::vector<elastic::Log>& d, elastic::FailureCallback f,
             elastic::SuccessCallback s) { return store_->WriteLogs(c, d, f, s); });
  if (!sent) out.Err = sent.error();
  return out;
}

Result<void> NoOpRepo::Push(output::Item) {
  if (logger_) logger_->Trace("Received streamer item to no-op log repo");
  return Ok();
}

Result<std::shared_ptr<elastic::DefaultClient>> NewElasticClient(
    const Deps& deps, const model::ElasticResourcePayload& payload, std::string index,
    std::string component, std::vector<elastic::Option> extra) {
  // The token and the user name and password are all passed on as given; nothing here chooses
  // between them.
  elastic::Endpoint endpoint{.CloudID = payload.CloudID,
                             .Addresses = payload.Addresses,
                             .Token = payload.Token,
                             .Username = payload.Username,
                             .Password = payload.Password,
                             .Index = std::move(index),
                             .Region = "",
                             .RoleARN = "",
                             .ExternalID = ""};
  std::vector<elastic::Option> options{elastic::WithEndpoint(std::move(endpoint))};
  // The caller's extra options, such as the bulk indexer that the health and metric kinds enable,
  // sit between the endpoint and the common settings.
  for (auto& option : extra) options.push_back(std::move(option));
  options.push_back(elastic::WithLogger(LoggerOrDefault(deps.logger)));
  options.push_back(elastic::WithTLS(payload.TLS));
  options.push_back(elastic::WithClock(deps.GetClock()));
  // Without a health reporter in deps the client is built with no reporting option, and component
  // goes unused.
  if (deps.health) {
    options.push_back(elastic::WithHealthReportingEnabled(deps.health, std::move(component)));
  }
  return elastic::DefaultClient::NewClient(std::move(options));
}

Result<std::shared_ptr<ElasticRepo>> CreateElasticRepo(
    const Deps& deps, const std::shared_ptr<model::BackendPayload>& payload,
    std::string_view client_suffix, std::string_view label) {
  // The cast gives null for a null payload as well as for another type; the error text tells them
  // apart by printing "<nil>" for the first.
  auto es = std::dynamic_pointer_cast<model::ElasticResourcePayload>(payload);
  if (!es) {
    return Errorf("%s backend payload type: %s is not supported by this version of agent", label,
                  payload ? TypeName(typeid(*payload)) : std::string("<nil>"));
  }
  // Taken before the client is created, so an early return here has no client to clean up.
  auto streamer = deps.factory->GetOrCreateStreamer(kElasticStreamer);
  if (!streamer) {
    return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
  }
  // The index comes from the payload, and the suffix becomes part of the component name that
  // health reports use.
  auto client = NewElasticClient(deps, *es, es->Index,
                                 Sprintf("%s-%s-client", kElasticStreamer, client_suffix));
  if (!client) return client.error();
  auto store = stores::logrepo::NewRepo(std::string(stores::logrepo::kStoreName), *client,
                                        {.logger = LoggerOrDefault(deps.logger)});
  if (!es->CloudID.empty()) {
    deps.Log().Debug("Successfully changed %s backend to elastic cloudID: %s", label,
                     elastic::MaskCloudID(es->CloudID));
  } else {
    std::vector<std::string> addresses;
    for (const auto& a : es->Addresses) addresses.push_back(elastic::StripUserInfo(a));
    deps.Log().Debug("Successfully changed %s backend to elastic address: %v", label, addresses);
  }
  auto base = std::make_shared<BaseRepo>(es->UniqueCode(), deps.logger, *streamer, deps.GetClock());
  return std::make_shared<ElasticRepo>(std::move(base), std::move(store), *client, es,
                                       deps.discovery->GetThrottleManager());
}

// CreateElasticRepo returns the concrete type, which gives access to store() and base(); here it
// is converted to the interface type that SelectRepo works with.
Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload) {
  auto made = CreateElasticRepo(deps, payload);
  if (!made) return made.error();
  return std::shared_ptr<Repo>(*made);
}

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous) {
  auto backends = deps.discovery->GetBackends("log");
  std::string wanted = backends && !backends->empty() ? (*backends)[0]->UniqueCode() : "";
  // The callbacks refer to deps and backends in this frame and are valid only during the call.
  // create indexes the first backend, so it needs a successful, non-empty lookup.
  Selection<Repo> s{
      .kind = "log",
      .title = "Log",
      .trace_missing = true,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&] { return CreateRepo(deps, (*backends)[0]); }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::log
