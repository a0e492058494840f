#include "fq/backend/pusher/pusher.h"

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"
#include "fq/runtime/host.h"

namespace fq::backend::pusher {

using stores::elastic::Log;

namespace {

// Metric-name prefixes sent whenever heartbeats are, never throttled.
bool ExemptFromThrottling(std::string_view prefix) {
  return prefix == "heartbeat" || prefix == "incoming_lines" || prefix == "outgoing_lines" ||
         prefix == "incoming_bytes" || prefix == "outgoing_bytes" || prefix == "pod_count";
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

Pusher::Pusher(PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
               std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
               std::shared_ptr<model::ICompactorClient> compactor)
    : rt_(std::move(rt)),
      host_(rt_.host.empty() ? runtime::Hostname() : rt_.host),
      features_(FeaturesOf(data_sets)),
      custom_labels_(custom_labels),
      logger_(repo::LoggerOrDefault(rt_.logger)),
      clock_(rt_.clock != nullptr ? *rt_.clock : SystemClock()) {
  SenderView view;
  view.name = std::string(kPusherName);
  view.parts_name = std::string(kPusherName);
  view.admin = rt_.admin;
  view.events = rt_.events;
  view.health = rt_.health;
  view.throttle = rt_.throttle;
  view.loader = rt_.loader;
  view.column_filter = std::move(column_filter);
  view.compactor = std::move(compactor);
  view.logger = logger_;
  view.clock = &clock_;
  view.streamer.health_manager = rt_.health;
  view.streamer.tag = rt_.tag;
  view.streamer.config_id = rt_.config_id;
  view.streamer.org_id = rt_.org_id;
  view.streamer.agent_mode = rt_.agent_mode;
  view.streamer.host_name = host_;
  view.tag = rt_.tag;
  view.host = host_;
  view.org_id = rt_.org_id;
  view.agent_mode = rt_.agent_mode;
  SenderTexts texts;
  texts.loop_started = Sprintf(
      "Fernquill pusher started with features: %+v, DiscoveryInterval: %v, "
      "discoveryFailureLimitPerHour: %v",
      features_.ToList(), kDiscoveryInterval, kDiscoveryFailureLimitPerHour);
  texts.discovery_trace = "%s discovering fernquill backends";
  texts.failures_in_hour = "Failed to discover fernquill backends %d times in last hour, err: %v";
  texts.failure = "Failed to discover fernquill backends, err: %v";
  texts.no_discovery_error = "";
  sender_ = std::make_shared<RepoSender>(std::move(view), std::move(data_sets), std::move(texts));
}

Pusher::~Pusher() {
  if (auto stopped = StopParts(Background()); !stopped) {
    logger_->Error("%s did not stop cleanly, err: %v", Name(), stopped.error());
  }
}

Result<std::shared_ptr<Pusher>> NewPusher(
    const Context& ctx, PusherView rt, std::map<std::string, bool> data_sets, bool custom_labels,
    std::shared_ptr<model::MetricColumnFilterConfigurator> column_filter,
    std::shared_ptr<model::ICompactorClient> compactor) {
  auto p = std::make_shared<Pusher>(std::move(rt), std::move(data_sets), custom_labels,
                                    std::move(column_filter), std::move(compactor));
  if (!p->sender_->Enabled()) {
    p->logger_->Warn("Org ID is empty so fernquill pusher will be disabled");
    return p;
  }
  if (auto started = p->Start(ctx); !started) {
    if (auto stopped = p->StopParts(ctx); !stopped) {
      p->logger_->Error("%s did not stop after its failed start, err: %v", p->Name(),
                        stopped.error());
    }
    return Errorf("failed to start pusher, err: %v", started.error());
  }
  return p;
}

Result<void> Pusher::Start(const Context& ctx) {
  if (!sender_->Enabled() || sender_->Running()) return Ok();
  if (auto started = sender_->Start(ctx); !started) return started;
  if (rt_.health) rt_.health->Register(Name(), shared_from_this());
  return Ok();
}

Result<void> Pusher::StopParts(const Context& deadline) {
  if (!sender_->BeginStop()) return Ok();
  logger_->Debug("%s stopping", Name());
  auto stopped = sender_->FinishStop(deadline);
  if (rt_.health) rt_.health->Deregister(Name());
  logger_->Debug("%s stopped", Name());
  return stopped;
}

Result<void> Pusher::Stop(const Context& deadline) { return StopParts(deadline); }

int64_t Pusher::TotalBytes() const { return sender_->TotalBytes(); }

std::optional<model::ArchiveStoreConf> Pusher::GetArchiveStoreConf() const {
  return sender_->GetArchiveStoreConf();
}

model::Health Pusher::Health() {
  model::Health h;
  h.Status = "ok";
  h.Metrics["running"] = Value(sender_->Running());
  h.Metrics["component"] = Value(std::string("pusher"));
  sender_->AddHealth(h);
  return h;
}

void Pusher::ProcessEvent(const model::EventData& event) { sender_->ProcessEvent(event); }

// ---- throttling -----------------------------------------------------------------------------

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
  if (sender_->MetricThrottled()) {
    if (logger_->TraceOn()) logger_->Trace("Metric %s will be throttled", a.Name);
    return false;
  }
  if (logger_->TraceOn()) logger_->Trace("Metric %s is not throttled", a.Name);
  return true;
}

// ---- pushing --------------------------------------------------------------------------------

Result<void> Pusher::BatchPush(const model::Observations& batch) {
  if (!sender_->Running()) return Ok();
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
          if (auto fqac = sender_->FqacRepo()) {
            if (!fqac->IsThrottled()) fqac_logs.push_back(std::move(*doc));
            continue;
          }
        }
        if (sender_->LogAllowed(a.Name)) logs.push_back(std::move(*doc));
        continue;
      }
      if (o.FloatValue.has_value() && sender_->MetricRepo() && metrics_on) {
        if (IsMetricAllowed(a)) points.push_back(CreateMetric(a, o));
        continue;
      }
      if ((!o.Bytes.empty() || !o.FilePath.empty()) && o.IsArchive && On("archive")) {
        if (!sender_->ArchiveAllowed()) continue;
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
  errs.Append(sender_->SendArchives(std::move(archives), options));
  errs.Append(sender_->SendFqacLogs(std::move(fqac_logs), options));
  errs.Append(sender_->SendLogs(std::move(logs), options));
  errs.Append(sender_->SendMetrics(std::move(points), options));
  return errs.AsResult();
}

Result<void> Pusher::SaveHealth(const Context&, const std::vector<model::HealthEntry>& entries) {
  if (!sender_->Running() || !On("health")) return Ok();
  return sender_->SendHealth(entries, {});
}

Result<void> Pusher::SaveAlert(const model::AlertRecord& alert,
                               const model::ObservationAttributes&) {
  if (!sender_->Running() || !On("alert")) return Ok();
  if (!sender_->LogRepo()) return Ok();
  if (alert.FQAC.empty()) return Errorf("AlertRecord must have FQAC");
  model::AlertRecord a = alert;
  if (auto fqac = sender_->FqacRepo()) {
    auto path = fqac->GetAlertFQACPath(Background(clock_), a);
    if (path) {
      a.FqacPath = *path;
    } else {
      logger_->Warn("Failed to get fqac path for alert, err: %v", path.error());
    }
  }
  Log doc = AlertLog(a);
  logger_->Debug("Saving alert with fqac %q, timestamp: %v", a.FQAC, a.Timestamp);
  return sender_->SendLogs(std::vector<Log>{std::move(doc)}, {});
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
  if (logger_->TraceOn()) logger_->Trace("%s created metric dp: %+v", Name(), p);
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
    // Texts only: their JSON object is always written.
    codec::JsonWriter w(log.Properties);
    w.BeginObject();
    for (const auto& [k, v] : alert.CustomTags) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    w.Finish();
  }
  return log;
}

}  // namespace fq::backend::pusher
