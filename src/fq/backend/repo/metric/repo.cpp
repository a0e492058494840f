/*
 * Routes metric data points to several stores at once: each assigned backend becomes a member
 * repository, and MultiRepo pushes every item to all its members. The report configuration decides
 * per point whether a store receives it, and the Influx and Elasticsearch writers use that same
 * test for their statistics and their rows. CreateRepoIfNeeded compares backends through one code
 * for the whole list, and CreateRepo stops the members already built if a later one fails. When a
 * repository has been stopped, Successor finds a running one of the same type to take its place.
 */
#include "fq/backend/repo/metric/repo.h"

#include <mutex>

#include "fq/backend/discover/manager.h"
#include "fq/backend/repo/log/repo.h"
#include "fq/backend/repo/metric/s3.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"

namespace fq::backend::repo::metric {

namespace elastic = stores::elastic;

namespace {

// Picks the configuration entry that governs a point. The tests run in order and the first match
// wins, so the system category outranks the metric's name, and the name outranks its source type.
// The result points into conf and is valid only as long as conf is.
const model::BackendConfig* CategoryOf(const model::DataPoint& point,
                                       const model::MetricReportConfigurationPayload& conf) {
  // A missing attribute reads as an empty view, which matches none of the comparisons below.
  auto attr = [&](const char* key) -> std::string_view {
    auto it = point.Attributes.find(key);
    return it == point.Attributes.end() ? std::string_view() : std::string_view(it->second);
  };
  if (attr("metricCategory") == "systat") {
    // An "all" entry overrides entries for single metrics: if "all" enables S3 and the entry for
    // the point's name disables it, the point still goes to S3.
    if (auto it = conf.ResourceMetrics.find("all"); it != conf.ResourceMetrics.end()) {
      return &it->second;
    }
    if (auto it = conf.ResourceMetrics.find(point.Name); it != conf.ResourceMetrics.end()) {
      return &it->second;
    }
    // A system metric with no entry has no category, and the caller rejects it; it does not fall
    // through to ProcessorMetrics.
    return nullptr;
  }
  // Built once, on first use, and matched on the full name, so a name that merely begins like one
  // of these is not taken.
  static const std::set<std::string, std::less<>> kInOut = {"incoming_lines.count",
                                                            "incoming_bytes.sum",
                                                            "outgoing_lines.count",
                                                            "outgoing_bytes.sum",
                                                            "outgoing_uncompressed_bytes.sum",
                                                            "outgoing_raw_bytes.sum",
                                                            "pod_count.value"};
  if (kInOut.contains(point.Name)) return &conf.IncomingOutgoingMetrics;
  if (point.Name == "heartbeat") return &conf.Heartbeat;
  std::string_view source_type = attr("sourceType");
  if (source_type == "K8sTraffic") return &conf.EBPFMetrics;
  // The slash is part of the prefix: "K8s/pod" matches, while "K8sTraffic" was handled above and a
  // source type such as "K8sNode" goes on to ProcessorMetrics.
  if (source_type.starts_with("K8s/")) return &conf.K8sMetrics;
  return &conf.ProcessorMetrics;
}

}  // namespace

bool DataPointSupportedForBackend(const model::DataPoint& point,
                                  const model::MetricReportConfigurationPayload* conf,
                                  std::string_view store) {
  // With no configuration, every point is accepted for every store.
  if (conf == nullptr) return true;
  const model::BackendConfig* category = CategoryOf(point, *conf);
  if (category == nullptr) return false;
  // Only "s3" reads the S3 switch; any other store name, such as "influx" or "elastic", reads
  // OrgResource.
  return store == "s3" ? category->S3 : category->OrgResource;
}

// Counts only the points that the store accepts, so the numbers match what the writers send on.
// Points of 40 and 60 bytes and a heartbeat of 20, all accepted and from one source, give 120
// bytes in 3 lines, split into 100 in 2 for "metric" and 20 in 1 for "heartbeat".
model::StreamStats GenerateStats(const std::vector<model::DataPoint>& points,
                                 const model::MetricReportConfigurationPayload* conf,
                                 std::string_view store) {
  model::StreamStats stats;
  int64_t bytes = 0;
  int32_t lines = 0;
  for (const auto& p : points) {
    if (!DataPointSupportedForBackend(p, conf, store)) continue;
    int64_t size = p.ByteSize();
    auto it = p.Attributes.find("logicalSource");
    // Points without a logicalSource share one entry with an empty source. Heartbeats get a data
    // type of their own, apart from other metrics of the same source.
    model::OutgoingDataKey key{it == p.Attributes.end() ? "" : it->second,
                               p.Name == "heartbeat" ? "heartbeat" : "metric"};
    auto& entry = stats.GranularStats[key];
    // A new key starts as a null pointer and is filled in here before the sums are added.
    if (!entry) entry = std::make_shared<model::StreamStats>();
    entry->NumBytes += static_cast<int32_t>(size);
    entry->NumLines += 1;
    bytes += size;
    ++lines;
  }
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumLines = lines;
  return stats;
}

StoreRepo::StoreRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<model::ThrottleManager> tm,
                     std::optional<model::MetricReportConfigurationPayload> mrc)
    : base_(std::move(base)), tm_(std::move(tm)), mrc_(std::move(mrc)) {}

Result<void> StoreRepo::Push(const std::shared_ptr<const RepoItem>& item) {
  if (!running_.load()) {
    return Errorf("unable to push to %s, repo already stopped", StoreLabel());
  }
  // The item is bound to a weak reference, so a queued item does not by itself keep the repository
  // alive. weak_from_this needs the object to be owned by a shared_ptr, which make_shared
  // provides.
  return base_->Push(BoundItem(item, weak_from_this()));
}

Result<void> StoreRepo::Stop() {
  bool expected = true;
  // Only the caller that turns the flag from true to false continues; others return Ok at once.
  // Clearing it first makes Push refuse new items while the drain below runs.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  base_->WaitForGracefulStop();
  // The client goes last, since draining items may still write through it.
  return StopClient();
}

InfluxRepo::InfluxRepo(std::shared_ptr<BaseRepo> base,
                       std::shared_ptr<stores::metric::DefaultRepo> store,
                       std::shared_ptr<const model::InfluxResourcePayload> payload,
                       std::shared_ptr<model::ThrottleManager> tm,
                       std::optional<model::MetricReportConfigurationPayload> mrc)
    : StoreRepo(std::move(base), std::move(tm), std::move(mrc)),
      store_(std::move(store)),
      payload_(std::move(payload)) {}

WriteOutcome InfluxRepo::WriteMetrics(const Context& ctx,
                                      const std::vector<model::DataPoint>& points) {
  // The statistics are filled in before the write and stay in the outcome if the write fails.
  WriteOutcome out{.Stats = GenerateStats(points, mrc(), "influx"), .Err = std::nullopt};
  std::vector<stores::influx::Point> rows;
  for (const auto& p : points) {
    if (DataPointSupportedForBackend(p, mrc(), "influx")) {
      rows.push_back(stores::metric::GetMetricFromDatapoint(p));
    }
  }
  // If the configuration filters out every point, the call succeeds without contacting the store.
  if (rows.empty()) return out;
  if (auto written = store_->WriteMetrics(ctx, payload_->BucketName, rows); !written) {
    out.Err = written.error();
  }
  return out;
}

// The organisation id is kept because WriteMetrics puts it into every document it generates.
ElasticRepo::ElasticRepo(std::shared_ptr<BaseRepo> base,
                         std::shared_ptr<stores::logrepo::DefaultRepo> store,
                         std::shared_ptr<elastic::DefaultClient> client, std::string org_id,
                         std::shared_ptr<model::ThrottleManager> tm,
                         std::optional<model::MetricReportConfigurationPayload> mrc,
                         Duration write_wait)
    : StoreRepo(std::move(base), std::move(tm), std::move(mrc)),
      store_(std::move(store)),
      client_(std::move(client)),
      org_id_(std::move(org_id)),
      write_wait_(write_wait) {}

WriteOutcome ElasticRepo::WriteMetrics(const Context& ctx,
                                       const std::vector<model::DataPoint>& points) {
  WriteOutcome out{.Stats = GenerateStats(points, mrc(), "elastic"), .Err = std::nullopt};
  std::vector<elastic::Metric> docs;
  for (const auto& p : points) {
    if (!DataPointSupportedForBackend(p, mrc(), "elastic")) continue;
    // A document is generated only for accepted points, by the same test that GenerateStats
    // applied, so docs and statistics cover the same points.
    docs.push_back(stores::logrepo::GenerateMetric(org_id_, p.Name, p.Nanosec, p.Tag, p.Host,
                                                   p.ConfigID, p.Source, p.Val, &p.Attributes));
  }
  if (docs.empty()) return out;
  auto sent = stores::logrepo::Send<elastic::Metric>(
      ctx, docs, write_wait_,
      [this](const Context& c, const std::vector<elastic::Metric>& d, elastic::FailureCallback f,
             elastic::SuccessCallback s) { return store_->WriteMetrics(c, d, f, s); });
  if (!sent) {
    // Refused documents only: the accepted ones are stored, so a retry would duplicate them.
    const std::string& text = sent.error().message();
    // The choice rests on the wording of the error: a text that starts with "failed to" is passed
    // on unchanged, and any other is marked as not to be retried. Rewording the errors that Send
    // returns would therefore change which batches are tried again.
    out.Err = text.starts_with("failed to") ? sent.error() : MarkNonRetryable(sent.error());
  }
  return out;
}

// One throttled member throttles the whole set, because Push hands each item to all members and
// cannot hold back just one.
bool MultiRepo::IsThrottled() {
  for (const auto& r : repos_) {
    if (r->IsThrottled()) return true;
  }
  return false;
}

Result<void> MultiRepo::Push(const std::shared_ptr<const RepoItem>& item) {
  multierr::Error errs;
  // The loop does not end at a failure, so a member that refuses the item does not keep it from
  // the others. All members share the same item, and their errors are returned together.
  for (const auto& r : repos_) errs.Append(r->Push(item));
  return errs.AsResult();
}

// True as soon as one member has stopped, even if others still run; an empty set counts as not
// stopped.
bool MultiRepo::Stopped() const {
  for (const auto& r : repos_) {
    if (r->Stopped()) return true;
  }
  return false;
}

Result<void> MultiRepo::Stop() {
  if (repos_.empty()) return Ok();
  multierr::Error errs;
  std::mutex mu;
  // One worker per member lets the members drain side by side, so a slow one does not delay the
  // start of the others. Without a pool they are stopped one after the other.
  auto pool = workerpool::Pool::NewWorkerPool(static_cast<int>(repos_.size()));
  if (!pool) {
    for (const auto& r : repos_) errs.Append(r->Stop());
    return errs.AsResult();
  }
  // Each task captures its own copy of the shared pointer, while errs and mu are captured by
  // reference; the Wait below must finish before they go out of scope.
  for (const auto& r : repos_) {
    (*pool)->Execute([&, r] {
      // Stopping happens outside the lock, which covers only the append; taking it earlier would
      // make the members stop one at a time.
      auto stopped = r->Stop();
      std::lock_guard lock(mu);
      errs.Append(stopped);
    });
  }
  (*pool)->Wait();
  return errs.AsResult();
}

// Finds the repository that should take over from one that has stopped. With a current set of
// Influx and S3 members and a stopped S3 repository, the result is the set's S3 member if it is
// running. A null stopped gives current.
std::shared_ptr<Repo> Successor(const std::shared_ptr<Repo>& current,
                                const std::shared_ptr<Repo>& stopped) {
  if (!stopped) return current;
  if (auto multi = std::dynamic_pointer_cast<MultiRepo>(current)) {
    for (const auto& r : multi->repos()) {
      if (r->RepoType() == stopped->RepoType() && !r->Stopped()) return r;
    }
    // No running member of that type exists, so the caller gets the stopped repository back and
    // not a store of another type.
    return stopped;
  }
  // Covers a current repository that is not a set; current may be null here.
  if (current && current->RepoType() == stopped->RepoType() && !current->Stopped()) {
    return current;
  }
  return stopped;
}

Result<void> NoOpRepo::Push(const std::shared_ptr<const RepoItem>&) {
  if (logger_) logger_->Trace("Received streamer item to no-op metric repo");
  return Ok();
}

namespace {

// Builds one member per payload, in list order, into the caller's vector. Filling that vector and
// not a local one lets CreateRepo reach the finished members when a later payload fails.
Result<std::shared_ptr<Repo>> CreateMembers(
    const Deps& deps, const std::vector<std::shared_ptr<model::BackendPayload>>& backends,
    std::vector<std::shared_ptr<Repo>>& repos) {
  std::optional<model::MetricReportConfigurationPayload> mrc;
  // Without ingestion settings mrc stays empty. It is handed to the Influx and Elasticsearch
  // members, while the S3 member takes its configuration from its own payload.
  if (auto settings = deps.discovery->MetricsIngestionSettings()) mrc = *settings;
  auto tm = deps.discovery->GetThrottleManager();
  for (const auto& payload : backends) {
    if (auto influx = std::dynamic_pointer_cast<model::InfluxResourcePayload>(payload)) {
      auto streamer = deps.factory->GetOrCreateStreamer(kInfluxStreamer);
      if (!streamer) {
        return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
      }
      auto client = stores::influx::DefaultClient::NewClient(
          {stores::influx::WithEndpoint(
               {.Host = influx->Host, .OrgID = influx->InfluxOrgID, .Token = influx->Token}),
           stores::influx::WithLogger(LoggerOrDefault(deps.logger))});
      if (!client) return client.error();
      auto store = stores::metric::NewRepo(
          *client, {.clock = &deps.GetClock(), .logger = LoggerOrDefault(deps.logger)});
      auto base =
          std::make_shared<BaseRepo>(influx->UniqueCode(), deps.logger, *streamer, deps.GetClock());
      deps.Log().Debug("Successfully created influx repo for metrics with host: %s, bucket: %s",
                       influx->Host, influx->BucketName);
      repos.push_back(
          std::make_shared<InfluxRepo>(std::move(base), std::move(store), influx, tm, mrc));
    } else if (auto es = std::dynamic_pointer_cast<model::ElasticResourcePayload>(payload)) {
      auto streamer = deps.factory->GetOrCreateStreamer(kElasticStreamer);
      if (!streamer) {
        return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
      }
      // Uses the log kind's client builder with the payload's own index, and adds the metric bulk
      // indexer.
      auto client =
          log::NewElasticClient(deps, *es, es->Index, Sprintf("%s-metric-client", kElasticStreamer),
                                {elastic::WithMetricBulkIndexerEnabled()});
      if (!client) return client.error();
      auto store = stores::logrepo::NewRepo(std::string(stores::logrepo::kStoreName), *client,
                                            {.logger = LoggerOrDefault(deps.logger)});
      if (!es->CloudID.empty()) {
        deps.Log().Debug("Successfully created elastic repo for metrics. Elastic cloudID: %s",
                         elastic::MaskCloudID(es->CloudID));
      } else {
        std::vector<std::string> addresses;
        for (const auto& a : es->Addresses) addresses.push_back(elastic::StripUserInfo(a));
        deps.Log().Debug("Successfully created elastic repo for metrics. Elastic address: %v",
                         addresses);
      }
      auto base =
          std::make_shared<BaseRepo>(es->UniqueCode(), deps.logger, *streamer, deps.GetClock());
      repos.push_back(std::make_shared<ElasticRepo>(std::move(base), std::move(store), *client,
                                                    deps.org_id, tm, mrc));
    } else if (auto report = std::dynamic_pointer_cast<discover::MetricReportPayload>(payload)) {
      auto streamer = deps.factory->GetOrCreateStreamer(kS3Streamer);
      if (!streamer) {
        return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
      }
      auto base =
          std::make_shared<BaseRepo>(report->UniqueCode(), deps.logger, *streamer, deps.GetClock());
      repos.push_back(NewS3Repo({.admin = deps.discovery->GetAdminClient(),
                                 .conf = report->conf(),
                                 .logger = deps.logger,
                                 .tm = tm,
                                 .events = deps.events,
                                 .org_id = deps.org_id,
                                 .clock = deps.clock},
                                std::move(base), deps.compactor));
      deps.Log().Debug("Successfully created S3 repo for metrics");
    } else {
      // One unsupported or null payload fails the entire set; the remaining backends are not built
      // without it.
      return Errorf("metric backend payload type: %s is not supported by this version of agent",
                    payload ? TypeName(typeid(*payload)) : std::string("<nil>"));
    }
  }
  // The set's code comes from the full backend list, through the same function that
  // CreateRepoIfNeeded uses for the wanted code, so the two can be compared.
  return std::shared_ptr<Repo>(
      std::make_shared<MultiRepo>(std::move(repos), UniqueCodeForBackends(backends)));
}

}  // namespace

Result<std::shared_ptr<Repo>> CreateRepo(
    const Deps& deps, const std::vector<std::shared_ptr<model::BackendPayload>>& backends) {
  std::vector<std::shared_ptr<Repo>> repos;
  auto made = CreateMembers(deps, backends, repos);
  if (!made) {
    // The members made before the failure own clients and tasks (an S3 member its buffer task
    // and event subscription), and the selection is tried again every minute.
    for (const auto& r : repos) (void)r->Stop();
  }
  return made;
}

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous) {
  auto backends = deps.discovery->GetBackends("metric");
  // The code covers the entire list, so adding or replacing any backend can change it, where the
  // log and health kinds look at the first backend alone.
  std::string wanted = backends ? UniqueCodeForBackends(*backends) : "";
  // The callbacks capture this frame by reference and are for use during the call only; create
  // dereferences backends, so it needs a lookup that succeeded.
  Selection<Repo> s{
      .kind = "metric",
      .title = "Metric",
      .trace_missing = true,
      .changed_with_code = true,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&] { return CreateRepo(deps, *backends); }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::metric
