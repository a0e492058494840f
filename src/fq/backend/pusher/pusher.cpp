#include "fq/backend/pusher/pusher.h"

#include <mutex>
#include <set>

#include "fq/backend/records/records.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::backend::pusher {

using stores::elastic::Log;

namespace {

// Metric-name prefixes sent whenever heartbeats are, never throttled.
bool ExemptFromThrottling(std::string_view prefix) {
  return prefix == "heartbeat" || prefix == "incoming_lines" || prefix == "outgoing_lines" ||
         prefix == "incoming_bytes" || prefix == "outgoing_bytes" || prefix == "pod_count";
}

std::shared_ptr<metrics::Counter> HourCounter(const std::string& tag, const std::string& host,
                                              const char* name, Clock& clock) {
  metrics::FixedTagGauges gauges(tag);
  auto attr = std::make_shared<model::ObservationAttributes>();
  attr->Source = Sprintf("%s|stat|%s|agent|%s", tag, host, host);
  attr->SourceType = "agent";
  attr->SourceName = host;
  auto built = metrics::BuildCounter(gauges, {name, "count"})
                   .WithAttr(attr)
                   .WithRateAndResolution(metrics::kOneHour, 20)
                   .WithClock(clock)
                   .Build();
  return built ? *built : nullptr;
}

template <class L>
output::Item StreamerItem(L list, output::SubmitFn fn, const model::PushOptions& options) {
  output::Item item;
  item.Data = output::MakePayload(std::move(list));
  item.Do = std::move(fn);
  item.PushOptions = options;
  return item;
}

const std::string* Find(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Whether the observation carries an object; a null value carries none.
bool HasObject(const model::Observation& o) { return !o.Object.IsNull(); }

// The observation's object as a text map: a map of texts as such, a value map of texts only.
std::optional<std::map<std::string, std::string>> ObjectLabels(const model::Observation& o) {
  const Value* v = &o.Object;
  std::map<std::string, std::string> out;
  if (const TextMap* t = v->AsTextMap()) {
    for (const auto& [k, text] : *t) out[std::string(k)] = text;
    return out;
  }
  if (const ValueMap* m = v->AsMap()) {
    for (const auto& [k, item] : *m) {
      if (!item.IsText()) return std::nullopt;
      out[std::string(k)] = std::string(*item.AsText());
    }
    return out;
  }
  return std::nullopt;
}

void SetAppEnvironmentRegion(const std::map<std::string, std::string>& custom, Log& log) {
  if (const auto* v = Find(custom, "app")) log.App = *v;
  if (const auto* v = Find(custom, "environment")) log.Environment = *v;
  if (const auto* v = Find(custom, "region")) log.Region = *v;
}

}  // namespace

model::Features FeaturesOf(const std::map<std::string, bool>& data_sets) {
  static const std::set<std::string, std::less<>> kKnown = {
      "metric",    "fqac",    "log",  "alert",           "event",         "health",
      "heartbeat", "archive", "topk", "cluster_pattern", "cluster_sample"};
  std::string text;
  for (const auto& [name, on] : data_sets) {
    if (!on || !kKnown.contains(name)) continue;
    if (!text.empty()) text += ",";
    text += name;
  }
  if (text.empty()) text = "none";
  auto [features, err] = model::NewFeaturesPartial(text, {});
  return features;
}

Pusher::Pusher(PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
               std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
               std::shared_ptr<model::ICompactorClient> compactor)
    : rt_(std::move(rt)),
      host_(rt_.host.empty() ? runtime::Hostname() : rt_.host),
      data_sets_(std::move(data_sets)),
      features_(FeaturesOf(data_sets_)),
      custom_labels_(custom_labels),
      column_filter_(std::move(column_filter)),
      logger_(repo::LoggerOrDefault(rt_.logger)),
      clock_(rt_.clock != nullptr ? *rt_.clock : SystemClock()) {
  recent_get_repo_failures_ = HourCounter(rt_.tag, host_, "recent_get_repo_failures", clock_);
  throttled_archive_ = HourCounter(rt_.tag, host_, "throttled_archive", clock_);
  throttled_log_ = HourCounter(rt_.tag, host_, "throttled_log", clock_);
  throttled_metric_ = HourCounter(rt_.tag, host_, "throttled_metric", clock_);
  deps_.compactor = std::move(compactor);
}

Pusher::~Pusher() {
  (void)StopParts();
  for (auto& c :
       {recent_get_repo_failures_, throttled_archive_, throttled_log_, throttled_metric_}) {
    if (c) c->Stop();
  }
}

Result<std::shared_ptr<Pusher>> NewPusher(
    PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
    std::shared_ptr<model::ICompactorClient> compactor) {
  auto p = std::make_shared<Pusher>(std::move(rt), std::move(data_sets), custom_labels,
                                    std::move(column_filter), std::move(compactor));
  if (p->rt_.org_id.empty()) {
    p->logger_->Warn("Org ID is empty so fernquill pusher will be disabled");
    return p;
  }
  discover::DiscoveryView drt;
  drt.admin = p->rt_.admin;
  drt.events = p->rt_.events;
  drt.health = p->rt_.health;
  drt.throttle = p->rt_.throttle;
  drt.loader = p->rt_.loader;
  drt.logger = p->logger_;
  drt.clock = &p->clock_;
  drt.tag = p->rt_.tag;
  drt.host = p->host_;
  p->discovery_ = discover::NewManager(drt, p->Name());
  output::StreamerView srt;
  srt.logger = p->logger_;
  srt.health_manager = p->rt_.health;
  srt.tag = p->rt_.tag;
  srt.config_id = p->rt_.config_id;
  srt.org_id = p->rt_.org_id;
  srt.agent_mode = p->rt_.agent_mode;
  srt.host_name = p->host_;
  srt.clock = &p->clock_;
  p->factory_ = repo::NewFactory(srt, p->Name(),
                                 {repo::WithBufferSize(repo::kDefaultBufferSize),
                                  repo::WithParallelization(repo::kDefaultParallelization)});
  p->deps_.logger = p->logger_;
  p->deps_.discovery = p->discovery_;
  p->deps_.factory = p->factory_;
  p->deps_.health = p->rt_.health;
  p->deps_.events = p->rt_.events;
  p->deps_.org_id = p->rt_.org_id;
  p->deps_.clock = &p->clock_;
  if (auto started = p->Start(); !started) {
    (void)p->StopParts();
    return Errorf("failed to start pusher, err: %v", started.error());
  }
  return p;
}

Result<void> Pusher::Start() {
  if (!discovery_) return Ok();  // disabled: never started
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  logger_->Debug("%s starting", Name());
  if (auto started = discovery_->Start(); !started) {
    return Errorf("failed to start %s, err: %v", discovery_->Name(), started.error());
  }
  factory_->Start();
  auto found = DoWithExpBackoffC(
      Background(clock_), [this]() -> Result<void> { return DiscoverRepos(Background(clock_)); },
      kStartRetryInterval, kStartRetryTime);
  if (!found) {
    return Errorf("fernquill repo discovery failed after retrying for 10s, err: %v", found.error());
  }
  if (rt_.health) rt_.health->Register(Name(), shared_from_this());
  loop_started_ = true;
  task_ = runtime::StartTask(*logger_, Name(), [this] { Run(); });
  if (rt_.events) {
    if (auto subscribed =
            rt_.events->Subscribe(model::kBackendAlertTriggeredEvent, "", shared_from_this());
        !subscribed) {
      logger_->Debug("%s could not subscribe to event: %s, err: %v", Name(),
                     model::kBackendAlertTriggeredEvent, subscribed.error());
    }
  }
  started_at_ms_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
          .count();
  return Ok();
}

void Pusher::Run() {
  logger_->Debug(
      "Fernquill pusher started with features: %+v, DiscoveryInterval: %v, "
      "discoveryFailureLimitPerHour: %v",
      features_.ToList(), kDiscoveryInterval, kDiscoveryFailureLimitPerHour);
  auto ticker = clock_.NewTicker(kDiscoveryInterval);
  if (!ticker) return;
  while (true) {
    std::optional<WallTime> tick;
    std::optional<bool> stop;
    if (Select({RecvCase((*ticker)->C(), tick), RecvCase(stop_, stop)}) != 0) break;
    if (auto found = DiscoverRepos(Background(clock_)); !found) RecordDiscoveryFailure(found.error());
  }
  (*ticker)->Stop();
}

void Pusher::RecordDiscoveryFailure(const Error& err) {
  last_discovery_err_.Store(std::make_shared<const Error>(err));
  double count = 0;
  if (recent_get_repo_failures_) {
    recent_get_repo_failures_->Add(1);
    count = recent_get_repo_failures_->Get();
  }
  if (count >= kDiscoveryFailureLimitPerHour) {
    logger_->Error("Failed to discover fernquill backends %d times in last hour, err: %v",
                   static_cast<int64_t>(count), err);
  } else {
    logger_->Debug("Failed to discover fernquill backends, err: %v", err);
  }
}

bool Pusher::On(std::string_view data_set) const {
  auto it = data_sets_.find(std::string(data_set));
  return it != data_sets_.end() && it->second;
}

Result<void> Pusher::DiscoverRepos(const Context&) {
  logger_->Trace("%s discovering fernquill backends", Name());
  return repos_.Discover(
      deps_, [this](std::string_view data_set) { return On(data_set); }, rt_.agent_mode, *logger_);
}

Result<void> Pusher::StopParts() {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  logger_->Debug("%s stopping", Name());
  if (loop_started_) {
    (void)stop_.TrySend(true);
    if (task_.joinable()) task_.Join();
    loop_started_ = false;
  }
  if (rt_.events) rt_.events->Unsubscribe(model::kBackendAlertTriggeredEvent, "", *this);
  multierr::Error errs;
  if (discovery_) {
    if (auto stopped = discovery_->Stop(Background()); !stopped) {
      errs.Append(Errorf("failed to stop %s, err: %v", discovery_->Name(), stopped.error()));
    }
  }
  repos_.StopAll(errs);
  if (factory_) {
    // The streamers write what is still queued before they end.
    auto [deadline, cancel] = WithTimeout(Background(clock_), std::chrono::seconds(8));
    auto stopped = factory_->Stop(deadline);
    cancel();
    if (!stopped) {
      errs.Append(Errorf("failed to stop %s, err: %v", factory_->Name(), stopped.error()));
    }
  }
  if (rt_.health) rt_.health->Deregister(Name());
  logger_->Debug("%s stopped", Name());
  return errs.AsResult();
}

Result<void> Pusher::Stop(const Context&) { return StopParts(); }

int64_t Pusher::TotalBytes() const { return factory_ ? factory_->TotalBytes() : 0; }

std::optional<model::ArchiveStoreConf> Pusher::GetArchiveStoreConf() const {
  if (!running_.load()) return std::nullopt;
  auto r = repos_.archive.Get();
  if (!r) return std::nullopt;
  return r->ArchiveStoreConf();
}

double Pusher::ThrottledArchiveCount() const {
  return throttled_archive_ ? throttled_archive_->Get() : 0;
}
double Pusher::ThrottledLogCount() const { return throttled_log_ ? throttled_log_->Get() : 0; }
double Pusher::ThrottledMetricCount() const {
  return throttled_metric_ ? throttled_metric_->Get() : 0;
}
double Pusher::RecentGetRepoFailures() const {
  return recent_get_repo_failures_ ? recent_get_repo_failures_->Get() : 0;
}

model::Health Pusher::Health() {
  model::Health h;
  h.Status = "ok";
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value(std::string("pusher"));
  // Unix milliseconds; 0 while never started.
  h.Metrics["started_at"] = Value::Int64(started_at_ms_.load());
  auto err = last_discovery_err_.Get();
  h.Metrics["last_discovery_err"] = Value(err ? err->message() : std::string());
  auto count = [](const std::shared_ptr<metrics::Counter>& c) {
    return Value::Float64(c ? c->Get() : 0);
  };
  h.Metrics["recent_get_repo_failures.count.one_hour"] = count(recent_get_repo_failures_);
  h.Metrics["throttled_archive.count.one_hour"] = count(throttled_archive_);
  h.Metrics["throttled_log.count.one_hour"] = count(throttled_log_);
  h.Metrics["throttled_metric.count.one_hour"] = count(throttled_metric_);
  return h;
}

void Pusher::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kBackendAlertTriggeredEvent) return;
  const auto* alert = event.Payload.As<model::AlertRecord>();
  if (alert == nullptr) {
    logger_->Debug(
        "%s received event:BackendAlertTriggeredEvent with incompatible payload type: want: "
        "core.AlertRecord, got: %s",
        Name(), event.Payload.TypeName());
    return;
  }
  logger_->Trace("Received backend alert: %v", event.Payload);
  // Caches the capture's path, so its logs written later land where the backend expects them.
  if (auto fqac = repos_.fqac.Get()) (void)fqac->GetAlertFQACPath(Background(clock_), *alert);
}

// ---- throttling -----------------------------------------------------------------------------

bool Pusher::IsLogAllowed(const model::ObservationAttributes& a) {
  auto r = repos_.log.Get();
  if (!r) return false;
  if (!r->IsThrottled()) return true;
  if (logger_->TraceOn()) logger_->Trace("Log/event with name %s will be throttled", a.Name);
  if (throttled_log_) throttled_log_->Add(1);
  return false;
}

bool Pusher::IsMetricAllowed(const model::ObservationAttributes& a) {
  std::string_view name = a.Name;
  std::string_view prefix = name.substr(0, name.find('.'));
  const bool exempt = ExemptFromThrottling(prefix);
  if (exempt && !On("heartbeat")) return false;
  if (!exempt && !On("metric")) return false;
  if (exempt) {
    if (logger_->TraceOn()) logger_->Trace("Metric %s is exempt from throttling", a.Name);
    return true;
  }
  auto r = repos_.metric.Get();
  if (r && r->IsThrottled()) {
    if (logger_->TraceOn()) logger_->Trace("Metric %s will be throttled", a.Name);
    if (throttled_metric_) throttled_metric_->Add(1);
    return false;
  }
  if (logger_->TraceOn()) logger_->Trace("Metric %s is not throttled", a.Name);
  return true;
}

bool Pusher::IsArchiveAllowed() {
  auto r = repos_.archive.Get();
  if (!r || !r->IsThrottled()) return true;
  if (throttled_archive_) throttled_archive_->Add(1);
  return false;
}

// ---- pushing --------------------------------------------------------------------------------

Result<void> Pusher::BatchPush(const model::Observations& batch) {
  if (!running_.load()) return Ok();
  std::vector<model::ArchiveData> archives;
  std::vector<Log> fqac_logs;
  std::vector<Log> logs;
  std::vector<model::DataPoint> points;
  const bool metrics_on = On("metric") || On("heartbeat");
  for (const auto& group : batch.Groups) {
    if (!group || !group->Attributes) continue;
    const model::ObservationAttributes& a = *group->Attributes;
    for (const auto& op : group->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      const bool event = a.LogType == "event";
      const bool log_like = o.StringValue.has_value() || (event && HasObject(o));
      if (log_like && On(a.LogType)) {
        auto doc = event ? CreateEvent(a, o) : CreateLog(a, o);
        if (!doc) continue;
        if (!doc->FqacID.empty()) {
          if (auto fqac = repos_.fqac.Get()) {
            if (!fqac->IsThrottled()) fqac_logs.push_back(std::move(*doc));
            continue;
          }
        }
        if (IsLogAllowed(a)) logs.push_back(std::move(*doc));
        continue;
      }
      if (o.FloatValue.has_value() && repos_.metric.Get() && metrics_on) {
        if (IsMetricAllowed(a)) points.push_back(CreateMetric(a, o));
        continue;
      }
      if ((!o.Bytes.empty() || !o.FilePath.empty()) && o.IsArchive && On("archive")) {
        if (!IsArchiveAllowed()) continue;
        model::ArchiveData d;
        d.RawData = o.Bytes;
        d.RawDataFile = o.FilePath;
        d.Metadata = o.Metadata;
        d.LineCount = o.LineCount;
        d.PathPrefix = o.PathPrefix;
        archives.push_back(std::move(d));
      }
    }
  }
  // Only the way of sending: the acknowledgements of the inputs go with each list.
  const model::PushOptions& options = batch.PushOptions;
  multierr::Error errs;
  errs.Append(SendArchiveDatas(std::move(archives), options));
  errs.Append(SendFqacLogs(std::move(fqac_logs), options));
  errs.Append(SendLogs(std::move(logs), options));
  errs.Append(SendMetrics(std::move(points), options));
  return errs.AsResult();
}

Result<void> Pusher::SendArchiveDatas(std::vector<model::ArchiveData> list,
                                      const model::PushOptions& options) {
  auto r = repos_.archive.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(StreamerItem(
      std::move(list),
      [this](const Context& ctx, const output::Payload& data) {
        return records::PostArchiveData(ctx, &data, rt_.tag, host_, repos_.archive.Get());
      },
      options));
}

Result<void> Pusher::SendFqacLogs(std::vector<Log> list, const model::PushOptions& options) {
  auto r = repos_.fqac.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(StreamerItem(
      std::move(list),
      [this](const Context& ctx, const output::Payload& data) {
        return records::PostFqacLogs(ctx, &data, repos_.fqac.Get());
      },
      options));
}

Result<void> Pusher::SendLogs(std::vector<Log> list, const model::PushOptions& options) {
  auto r = repos_.log.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(StreamerItem(
      std::move(list),
      [this](const Context& ctx, const output::Payload& data) {
        return records::PostLogs(ctx, &data, repos_.log.Get());
      },
      options));
}

Result<void> Pusher::SendMetrics(std::vector<model::DataPoint> list,
                                 const model::PushOptions& options) {
  auto r = repos_.metric.Get();
  if (list.empty() || !r) return Ok();
  if (column_filter_) {
    for (auto& p : list) column_filter_->DropAttributeColumns(p.Attributes, p.Name);
  }
  auto item = std::make_shared<repo::metric::RepoItem>();
  item->IntItem = StreamerItem(
      std::move(list),
      [this](const Context& ctx, const output::Payload& data) {
        return records::PostMetrics(ctx, &data, repos_.metric.Get(), *logger_);
      },
      options);
  // Each member writes through itself; a member replaced meanwhile hands its items to the
  // kind's current repository, so none is lost to a replacement.
  item->RepoFn = [this](const Context& ctx, const output::Payload& data,
                        const std::shared_ptr<repo::metric::Repo>& bound) {
    std::shared_ptr<repo::metric::Repo> target = bound;
    if (!target || target->Stopped()) {
      target = repo::metric::Successor(repos_.metric.Get(), bound);
    }
    return records::PostMetrics(ctx, &data, target, *logger_);
  };
  return r->Push(item);
}

Result<void> Pusher::SaveHealth(const Context&, const std::vector<model::HealthEntry>& entries) {
  if (!running_.load() || !On("health")) return Ok();
  auto r = repos_.health.Get();
  if (entries.empty() || !r) return Ok();
  output::Item item;
  item.Data = output::MakePayload(entries);
  item.Do = [this](const Context& ctx, const output::Payload& data) {
    return records::PostHealthLogs(ctx, &data, repos_.health.Get());
  };
  return r->Push(std::move(item));
}

Result<void> Pusher::SaveAlert(const model::AlertRecord& alert,
                               const model::ObservationAttributes&) {
  if (!running_.load() || !On("alert")) return Ok();
  auto r = repos_.log.Get();
  if (!r) return Ok();
  if (alert.FQAC.empty()) return Errorf("AlertRecord must have FQAC");
  model::AlertRecord a = alert;
  if (auto fqac = repos_.fqac.Get()) {
    auto path = fqac->GetAlertFQACPath(Background(clock_), a);
    if (path) {
      a.FqacPath = *path;
    } else {
      logger_->Warn("Failed to get fqac path for alert, err: %v", path.error());
    }
  }
  Log doc = AlertLog(a);
  logger_->Debug("Saving alert with fqac %q, timestamp: %v", a.FQAC, a.Timestamp);
  output::Item item;
  item.Data = output::MakePayload(std::vector<Log>{std::move(doc)});
  item.Do = [this](const Context& ctx, const output::Payload& data) {
    return records::PostLogs(ctx, &data, repos_.log.Get());
  };
  return r->Push(std::move(item));
}

// ---- records --------------------------------------------------------------------------------

std::optional<Log> Pusher::CreateLog(const model::ObservationAttributes& a,
                                     const model::Observation& o) const {
  Log log;
  log.Timestamp = o.UnixMilliTimestamp();
  log.OrgID = rt_.org_id;
  log.ConfID = rt_.config_id;
  log.Tag = rt_.tag;
  log.Host = host_;
  log.SourceType = a.SourceType;
  log.SourceName = a.SourceName;
  log.StatType = a.StatType;
  log.Name = a.Name;
  log.Message = o.StringValue.value_or("");
  const std::string& type = a.LogType;
  if (type == "fqac") {
    const auto* id = Find(o.Tags, "capture_id");
    if (id == nullptr) return std::nullopt;
    log.FqacID = *id;
  } else if (type == "cluster_sample") {
    log.Name = a.LogPattern;
  } else if (type == "cluster_pattern") {
    const auto* count = Find(o.Tags, "pattern_count");
    if (count == nullptr) return std::nullopt;
    auto value = utils::ParseFloatText(*count);
    if (!value) return std::nullopt;
    log.Value = *value;
    log.Score = 0;
    if (const auto* score = Find(o.Tags, "sentiment_score")) {
      auto s = utils::ParseFloatText(*score);
      if (!s) return std::nullopt;
      log.Score = *s;
    }
    log.Name = a.LogPattern;
    log.Message = a.LogPattern;
  } else if (type != "log") {
    return std::nullopt;
  }
  log.Type = type;
  log.CustomSourceTags = model::MapToSourceTags(a.SourceType, &a.CustomTags);
  log.LogicalSource = model::GetOrConstructLogicalSource(&a.CustomTags, a.SourceType,
                                                         a.SourceName, log.CustomSourceTags);
  SetAppEnvironmentRegion(a.CustomTags, log);
  if (custom_labels_) {
    if (auto labels = ExtractCustomLabels(a, o)) log.CustomLabels = std::move(*labels);
  }
  return log;
}

std::optional<Log> Pusher::CreateEvent(const model::ObservationAttributes& a,
                                       const model::Observation& o) const {
  Log log;
  log.CustomSourceTags = model::MapToSourceTags(a.SourceType, &a.CustomTags);
  log.Type = "event";
  log.Timestamp = o.UnixMilliTimestamp();
  log.OrgID = rt_.org_id;
  log.ConfID = rt_.config_id;
  log.Tag = rt_.tag;
  log.Host = host_;
  log.SourceType = a.SourceType;
  log.SourceName = a.SourceName;
  log.Name = a.Name;
  if (HasObject(o)) {
    // An object of another shape carries no labels; the event is still sent.
    if (auto labels = ObjectLabels(o)) log.CustomLabels = std::move(*labels);
  } else if (o.StringValue) {
    log.Properties = *o.StringValue;
  }
  if (const auto* v = Find(o.Tags, "EventType")) log.SubType = *v;
  if (const auto* v = Find(o.Tags, "EventID")) log.EventID = *v;
  log.LogicalSource = model::GetOrConstructLogicalSource(&a.CustomTags, a.SourceType,
                                                         a.SourceName, log.CustomSourceTags);
  SetAppEnvironmentRegion(a.CustomTags, log);
  if (logger_->TraceOn()) logger_->Trace("Created event object: %+v", log);
  return log;
}

std::optional<std::map<std::string, std::string>> Pusher::ExtractCustomLabels(
    const model::ObservationAttributes& a, const model::Observation& o) const {
  std::map<std::string, std::string> out = model::AllButKnownSourceTags(a.SourceType, &a.CustomTags);
  out.erase("logicalSource");
  for (const auto& [k, v] : o.Tags) {
    if (k == "pattern_count" || k == "capture_id" || k == "sentiment_score") continue;
    out[k] = v;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

model::DataPoint Pusher::CreateMetric(const model::ObservationAttributes& a,
                                      const model::Observation& o) const {
  model::DataPoint p;
  p.Name = a.Name;
  p.Nanosec = o.UnixNanoTimestamp();
  p.Tag = rt_.tag;
  p.Host = host_;
  p.ConfigID = rt_.config_id;
  p.Val = o.FloatValue.value_or(0);
  for (const auto& [k, v] : a.CustomTags) p.Attributes[k] = v;
  for (const auto& [k, v] : o.Tags) p.Attributes[k == "build_version" ? "buildVersion" : k] = v;
  p.Attributes["source"] = a.SourceName;
  p.Attributes["sourceType"] = a.SourceType;
  p.Attributes["statType"] = a.StatType;
  if (logger_->TraceOn()) logger_->Trace("%s created metric dp: %+v", Name(), p.Name);
  return p;
}

Log Pusher::AlertLog(const model::AlertRecord& alert) const {
  Log log;
  log.Timestamp = alert.Timestamp;
  // The run's organisation: an alert from another agent cannot stamp another one's data.
  log.OrgID = rt_.org_id;
  log.ConfID = alert.ConfigID;
  log.Tag = alert.Tag;
  log.Host = alert.Host;
  log.SourceType = alert.SourceType;
  log.SourceName = alert.SourceName;
  log.Type = "alert";
  log.Name = alert.MetricName;
  log.FqacID = alert.FQAC;
  log.FqacPath = alert.FqacPath;
  log.StatType = alert.StatType;
  log.Title = alert.Title;
  log.CustomSourceTags = alert.CustomSourceTags;
  log.LogicalSource = model::GetOrConstructLogicalSource(&alert.CustomTags, alert.SourceType,
                                                         alert.SourceName, alert.CustomSourceTags);
  log.ThresholdDescription = alert.ThresholdDescription;
  log.ThresholdType = alert.ThresholdType;
  log.CaptureFlushMode = alert.CaptureFlushMode;
  log.CaptureBytesize = alert.CaptureBytesize;
  log.CaptureSize = alert.CaptureSize;
  log.CaptureDuration = alert.CaptureDuration;
  log.Environment = alert.Environment;
  log.App = alert.App;
  log.Region = alert.Region;
  if (!alert.CustomTags.empty()) {
    ValueMap tags;
    for (const auto& [k, v] : alert.CustomTags) tags.Set(k, Value(v));
    if (auto json = codec::ToJson(Value(std::move(tags)))) {
      log.Properties = *json;
    } else {
      logger_->Debug("Failed to marshal alert custom source tags into JSON, err: %v", json.error());
    }
  }
  return log;
}

}  // namespace fq::backend::pusher
