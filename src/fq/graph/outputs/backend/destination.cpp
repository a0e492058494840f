/*
 * Sorts a batch of items by data type, converts them into archive, log, health and metric records,
 * and hands the resulting lists to one RepoSender. BatchPush drives this: log-like records start
 * from CreateTemplateLog and are completed by a method for their type, while metrics and
 * heartbeats go through GetDatapoint. An item that yields no record is left out without stopping
 * the batch. NewBackendDestination is the way to get a working object, since the constructor
 * builds the sender but does not start it. The stop hook, Stop and the destructor share StopStep.
 */
#include "fq/graph/outputs/backend/destination.h"

#include <mutex>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/item/typed.h"
#include "fq/model/k8s_event.h"
#include "fq/model/noop.h"
#include "fq/model/source_tags.h"
#include "fq/output/convert.h"
#include "fq/runtime/host.h"

namespace fq::graph::outputs::backend {

namespace repo = fq::backend::repo;
using stores::elastic::Log;

namespace {

// The source-tag names the backend's metric and label stores use.
const std::map<std::string, std::string, std::less<>>& SourceTagRenames() {
  // Callers drop a text tag that has no entry here, so "target" and "data_type" are listed under
  // their own names to let them through. The std::less<> comparator allows a lookup with a
  // string_view without building a std::string.
  static const std::map<std::string, std::string, std::less<>> kTable = {
      {"k8s_namespace", "namespace_name"},
      {"k8s_controller_kind", "controllerKind"},
      {"k8s_controller_name", "controllerName"},
      {"k8s_controller_logical_name", "controllerLogicalName"},
      {"k8s_pod_name", "pod_name"},
      {"k8s_pod_id", "pod_id"},
      {"k8s_container_name", "container_name"},
      {"k8s_container_image", "container_image"},
      {"k8s_docker_id", "docker_id"},
      {"ecs_cluster", "labels.com.amazonaws.ecs.cluster"},
      {"ecs_container_name", "labels.com.amazonaws.ecs.container-name"},
      {"ecs_task_version", "labels.com.amazonaws.ecs.task-definition-version"},
      {"ecs_task_family", "labels.com.amazonaws.ecs.task-definition-family"},
      {"docker_container_name", "containerName"},
      {"docker_image_name", "imageName"},
      {"file_glob_path", "globPath"},
      {"integration_name", "integrationName"},
      {"target", "target"},
      {"data_type", "data_type"},
  };
  return kTable;
}

// Renames the one user attribute that is sent under another name; other keys pass unchanged.
std::string UserAttributeKey(const std::string& key) {
  return key == "build_version" ? "buildVersion" : key;
}

// Metric-name prefixes sent whenever heartbeats are, never throttled.
bool ExemptFromThrottling(std::string_view prefix) {
  // The prefix is compared as a whole: "pod_count" is exempt, "pod_count_total" is not.
  return prefix == "heartbeat" || prefix == "incoming_lines" || prefix == "outgoing_lines" ||
         prefix == "incoming_bytes" || prefix == "outgoing_bytes" || prefix == "pod_count";
}

}  // namespace

model::Features FeaturesOf(const std::map<std::string, bool>& data_sets) {
  return fq::backend::pusher::FeaturesOf(data_sets);
}

// Wires the sender but starts nothing. The base class takes view.dest before the view is moved
// into view_, which is why the later initialisers read view_ and not the parameter. A missing
// logger or clock is replaced by a default. The hooks capture this, so the object has to stay at
// its address, as it does in the shared_ptr made by NewBackendDestination.
BackendDestination::BackendDestination(BackendDestinationView view, model::Features features,
                                       std::map<std::string, bool> data_sets, bool custom_labels)
    : StreamingDestination(view.dest, std::move(features), std::string(kStrategyName), "", ""),
      view_(std::move(view)),
      custom_labels_(custom_labels),
      org_id_(view_.dest.org_id),
      logger_(repo::LoggerOrDefault(view_.dest.logger)),
      clock_(view_.dest.clock != nullptr ? *view_.dest.clock : SystemClock()) {
  fq::backend::pusher::SenderView sv;
  sv.name = std::string(kStrategyName);
  sv.parts_name = "fq";
  sv.admin = view_.admin;
  sv.events = view_.dest.event_manager;
  sv.health = view_.dest.health_manager;
  sv.throttle = view_.throttle;
  sv.loader = view_.loader;
  sv.column_filter = view_.column_filter;
  sv.compactor = nullptr;  // the graph generation compacts no metrics
  sv.logger = logger_;
  sv.clock = &clock_;
  sv.streamer = view_.dest.ForStreamer();
  sv.tag = view_.dest.tag;
  sv.host = view_.dest.HostName();
  sv.org_id = org_id_;
  sv.agent_mode = view_.dest.agent_mode;
  // The start text is formatted here, as the feature list is already known. The two failure texts
  // are still templates, and their verbs have to keep this order: count then error for the hourly
  // one, error alone for the other.
  fq::backend::pusher::SenderTexts texts;
  texts.loop_started = Sprintf(
      "Fernquill push strategy started with features: %+v, discoveryFailureLimitPerHour: %v",
      Features().ToList(), fq::backend::pusher::kDiscoveryFailureLimitPerHour);
  texts.failures_in_hour = "Failed to get fernquill repos %d times in last hour, err: %v";
  texts.failure = "Failed to get fernquill repos, err: %v";
  texts.no_discovery_error = "<nil>";
  sender_ = std::make_shared<fq::backend::pusher::RepoSender>(std::move(sv), std::move(data_sets),
                                                              std::move(texts));
  // The streaming destination's stop hook is given no deadline: discovery stops without one.
  stop_hook_ = [this] { return StopStep(Background()); };
  // Adds the sender's state to the health report that the base class produces.
  core().health_hook = [this](fq::Health& h) { sender_->AddHealth(h); };
}

// Covers an owner that never called Stop. The sender has to be stopped while the members it was
// wired to still exist, and a destructor cannot return the error, so it is logged.
BackendDestination::~BackendDestination() {
  if (auto stopped = StopStep(Background()); !stopped) {
    logger_->Error("%s did not stop cleanly, err: %v", Name(), stopped.error());
  }
}

// Builds the destination and starts its sender. An empty organisation ID is not an error: the
// caller gets an object whose sender was never started.
Result<std::shared_ptr<BackendDestination>> NewBackendDestination(
    const Context& ctx, BackendDestinationView view, std::map<std::string, bool> data_sets,
    bool custom_labels) {
  // The features have to be derived before data_sets is moved into the constructor below.
  model::Features features = FeaturesOf(data_sets);
  auto s = std::make_shared<BackendDestination>(std::move(view), std::move(features),
                                                std::move(data_sets), custom_labels);
  if (!s->sender_->Enabled()) {
    s->logger_->Warn("Org ID is empty so fernquill push strategy will be disabled");
    return s;
  }
  if (auto started = s->sender_->Start(ctx); !started) {
    // A failed start may leave work behind, so it is stopped under the caller's context. The start
    // error is the one returned; a stop error is only logged.
    if (auto stopped = s->StopStep(ctx); !stopped) {
      s->logger_->Error("%s did not stop after its failed start, err: %v", s->Name(),
                        stopped.error());
    }
    return Errorf("failed to start fernquill push strategy, err: %v", started.error());
  }
  return s;
}

// May be reached several times for one object, for example from Stop and later from the
// destructor. When BeginStop returns false there is nothing to finish here, and the call succeeds.
Result<void> BackendDestination::StopStep(const Context& deadline) {
  if (!sender_->BeginStop()) return Ok();
  return sender_->FinishStop(deadline);
}

// Runs both steps even if the first one fails, and returns their errors combined.
Result<void> BackendDestination::Stop(const Context& deadline) {
  multierr::Error errs;
  errs.Append(StreamingDestination::Stop(deadline));
  errs.Append(StopStep(deadline));
  return errs.AsResult();
}

int64_t BackendDestination::TotalBytes() const { return sender_->TotalBytes(); }

std::optional<model::ArchiveStoreConf> BackendDestination::GetArchiveStoreConf() const {
  return sender_->GetArchiveStoreConf();
}

void BackendDestination::ProcessEvent(const model::EventData& event) {
  sender_->ProcessEvent(event);
}

// Records the error with the destination and logs it. The format text has to contain exactly one
// verb, which receives the error.
void BackendDestination::Fail(const Error& err, std::string_view format_text) {
  KeepTrack(err);
  logger_->Error(runtime::LogFormat(format_text), err);
}

// ---- submit ---------------------------------------------------------------------------------

Result<void> BackendDestination::BatchPush(item::ItemSpan items,
                                           const model::PushOptions& options) {
  // A sender that is not running makes the whole batch succeed without sending, so a disabled
  // output does not report errors to the flow.
  if (!sender_->Running()) return Ok();
  std::vector<model::ArchiveData> archives;
  std::vector<Log> fqac_logs;
  std::vector<model::HealthEntry> health;
  std::vector<Log> logs;
  std::vector<model::DataPoint> points;
  // Asked again for each record and not once per batch, so a change in the answer takes effect in
  // the middle of a batch.
  const auto log_repo_usable = [this] { return sender_->LogAllowed({}); };
  for (item::Item* it : items) {
    if (it == nullptr) continue;
    const std::string& type = it->DataType().Name;
    if (type == item::type::kArchive) {
      // Checked before the archive view is made, which spares the conversion when archives are not
      // allowed.
      if (!sender_->ArchiveAllowed()) continue;
      auto view = item_factory().NewArchiveItem(*it);
      if (!view) {
        Fail(view.error(), "Failed to get archive item, err: %v");
        continue;
      }
      if (auto data = output::CreateArchiveData(**view)) archives.push_back(std::move(*data));
      continue;
    }
    // Archives, metrics and heartbeats are handled above the template step because they do not
    // become Log records.
    if (type == item::type::kMetric || type == item::type::kHeartbeat) {
      if (auto p = GetDatapoint(*it)) points.push_back(std::move(*p));
      continue;
    }
    // From here on the record is a Log or a health entry. The template carries the fields common
    // to all log types; the branches fill in the rest. A type without a branch is dropped.
    auto tmpl = CreateTemplateLog(*it);
    if (!tmpl) continue;
    if (type == item::type::kLog) {
      // The conversion comes first in the condition, so a malformed item is reported through Fail
      // even while logs are not allowed.
      if (PopulateLogFromRawLog(*it, *tmpl) && log_repo_usable()) logs.push_back(std::move(*tmpl));
    } else if (type == item::type::kSignal) {
      if (PopulateLogFromAlert(*it, *tmpl) && log_repo_usable()) logs.push_back(std::move(*tmpl));
    } else if (type == item::type::kK8sEvent) {
      if (PopulateLogFromK8sEvent(*it, *tmpl) && log_repo_usable()) {
        logs.push_back(std::move(*tmpl));
      }
    } else if (type == item::type::kFqac) {
      if (PopulateLogFromFqac(*it, *tmpl)) fqac_logs.push_back(std::move(*tmpl));
    } else if (type == item::type::kHealth || type == item::type::kDiagnostic) {
      if (auto e = GetHealthEntry(*it)) health.push_back(std::move(*e));
    } else if (type == item::type::kClusterPatternAndSample) {
      // One item can give several logs, so this method appends to the list itself instead of
      // filling the template.
      CraftLogsFromClusterPatternSamples(*it, *tmpl, logs);
    }
  }

  // The sends are independent: a failure of one kind does not keep the others from being tried,
  // and the caller gets all the errors together.
  multierr::Error errs;
  errs.Append(sender_->SendArchives(std::move(archives), options));
  errs.Append(sender_->SendFqacLogs(std::move(fqac_logs), options));
  errs.Append(sender_->SendHealth(std::move(health), options));
  errs.Append(sender_->SendLogs(std::move(logs), options));
  errs.Append(sender_->SendMetrics(std::move(points), options));
  return errs.AsResult();
}

// ---- records --------------------------------------------------------------------------------

std::optional<Log> BackendDestination::CreateTemplateLog(item::Item& it) {
  auto d = item_factory().NewDefaultFQItem(it);
  if (!d) {
    Fail(Error("item has no default view"), "Failed to create template log, err: %v");
    return std::nullopt;
  }
  Log log;
  // The run's organisation: an item from another agent cannot stamp another one's data.
  log.OrgID = org_id_;
  log.ConfID = std::string(d->GetConfigID());
  log.Tag = std::string(d->GetTag());
  log.Host = std::string(d->GetHost());
  if (const ValueMap* data = it.GetData()) {
    // A "_timestamp" that does not convert to an integer gives 0; without the key, or without
    // data, the field keeps its default.
    if (const Value* ts = data->Find("_timestamp")) log.Timestamp = ts->AsInt64().value_or(0);
    for (const char* key : {"app", "environment", "region"}) {
      const Value* v = data->Find(key);
      // Only text values are taken: a region of "us-west-2" is copied, a region given as the
      // number 5 is ignored.
      if (v == nullptr || !v->IsText()) continue;
      std::string text(*v->AsText());
      if (std::string_view(key) == "app") log.App = text;
      if (std::string_view(key) == "environment") log.Environment = text;
      if (std::string_view(key) == "region") log.Region = text;
    }
  }
  log.SourceType = std::string(d->GetSourceType());
  log.SourceName = std::string(d->GetShortSourceName());
  // The item's type is only a starting value; Kubernetes events and cluster records replace it
  // later.
  log.Type = it.DataType().Name;
  log.CustomSourceTags = d->GetCustomSourceAttributes();
  log.LogicalSource = std::string(d->GetLogicalSource());
  if (custom_labels_) {
    if (auto labels = ExtractCustomLabels(it)) log.CustomLabels = std::move(*labels);
  }
  return log;
}

// Merges three sources into one map, where a later source wins on the same key: user attributes,
// then renamed source tags, then the fields of a log item. For example, the tag k8s_pod_name
// "web-1" is stored as pod_name "web-1" and replaces a user attribute named pod_name.
std::optional<std::map<std::string, std::string>> BackendDestination::ExtractCustomLabels(
    item::Item& it) {
  auto d = item_factory().NewDefaultFQItem(it);
  if (!d) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : d->GetUserAttributes()) {
    if (v.IsText()) out[std::string(k)] = std::string(*v.AsText());
  }
  const auto& renames = SourceTagRenames();
  for (const auto& [k, v] : d->GetAllButKnownSourceTags()) {
    if (v.empty()) continue;
    if (auto r = renames.find(k); r != renames.end()) out[r->second] = v;
  }
  // An item without a log view has no such fields, so a failure here is expected and not passed to
  // Fail.
  if (auto log = item_factory().NewLogItem(it)) {
    if (const TextMap* fields = (*log)->GetInternalFieldsMap()) {
      for (const auto& [k, v] : *fields) out[std::string(k)] = v;
    }
  }
  // No labels at all is reported as nullopt, which leaves CustomLabels of the template untouched.
  if (out.empty()) return std::nullopt;
  return out;
}

bool BackendDestination::PopulateLogFromRawLog(item::Item& it, Log& log) {
  if (it.DataType().Name != item::type::kLog) return false;
  auto view = item_factory().NewLogItem(it);
  if (!view) {
    Fail(view.error(), "Failed to get log item, err: %v");
    return false;
  }
  // A log item without raw text is left out silently: it gives false without an error being
  // recorded.
  auto raw = (*view)->GetRaw();
  if (!raw) return false;
  log.Message = std::string(*raw);
  return true;
}

// Fills the log from the alert map. The map and the capture ID are required, and without either
// the alert is dropped; the other fields are optional.
bool BackendDestination::PopulateLogFromAlert(item::Item& it, Log& log) {
  auto view = item_factory().NewAlertItem(it);
  if (!view) {
    Fail(view.error(), "Failed to get alert item, err: %v");
    return false;
  }
  const ValueMap* alert = (*view)->GetInternalAlertMap();
  if (alert == nullptr) return false;
  auto id = (*view)->GetFqacID();
  if (!id) return false;
  std::string path;
  // The path is an extra: if there is no FQAC repo or the look-up fails, the alert is still sent
  // with an empty path, and a failed look-up is logged as a warning.
  if (auto fqac = sender_->FqacRepo()) {
    model::AlertRecord record;
    record.FQAC = Sprintf("%d", *id);
    record.Timestamp = (*view)->GetTimestamp();
    auto got = fqac->GetAlertFQACPath(Background(clock_), record);
    if (!got) {
      logger_->Warn("Failed to get fqac path for alert, err: %v", got.error());
    } else {
      path = *got;
    }
  }
  // Gives "" for a key that is missing or not text, so the fields below need no checks of their
  // own.
  auto text = [&](const char* key) -> std::string {
    const Value* v = alert->Find(key);
    return v != nullptr && v->IsText() ? std::string(*v->AsText()) : std::string();
  };
  log.Title = text("title");
  // An alert without a title gets one from its ID: for ID 42, "Fern Quill Anomaly Capture (FQAC:
  // 42)".
  if (log.Title.empty()) log.Title = Sprintf("Fern Quill Anomaly Capture (FQAC: %d)", *id);
  log.Name = text("name");
  log.FqacID = Sprintf("%d", *id);
  log.FqacPath = path;
  log.ThresholdType = text("threshold_type");
  log.CaptureFlushMode = text("capture_flush_mode");
  log.CaptureDuration = text("capture_duration");
  if (const Value* v = alert->Find("capture_size")) log.CaptureSize = v->AsInt64().value_or(0);
  if (const Value* v = alert->Find("capture_byte_size")) {
    if (auto n = v->AsInt64()) log.CaptureBytesize = *n;
  }
  // The attributes travel as one JSON text. If they cannot be encoded, the alert is sent without
  // Properties, and this shows only in the debug log.
  ValueMap user = (*view)->GetUserAttributes();
  if (!user.empty()) {
    if (auto json = codec::ToJson(Value(std::move(user)))) {
      log.Properties = *json;
    } else {
      logger_->Debug("Failed to marshal alert custom source tags into JSON, err: %v", json.error());
    }
  }
  return true;
}

bool BackendDestination::PopulateLogFromK8sEvent(item::Item& it, Log& log) {
  auto view = item_factory().NewK8sEventItem(it);
  if (!view) {
    Fail(view.error(), "Failed to get k8s event item, err: %v");
    return false;
  }
  // The item carries a generic event object; nullptr means it holds no WatchedEvent, and the item
  // is skipped without an error.
  const auto* event = (*view)->GetWatchedEvent<model::WatchedEvent>();
  if (event == nullptr) return false;
  auto flat = event->Flatten();
  if (!flat) {
    Fail(flat.error(), "Failed to flatten k8s event object, err: %v");
    return false;
  }
  // The type and subtype replace the item's own type from the template. The flattened event
  // likewise replaces any custom labels the template collected and is not merged with them.
  log.Type = "event";
  log.SubType = "k8s_event";
  log.CustomLabels = std::move(*flat);
  log.EventID = event->Object.Metadata.UID;
  return true;
}

bool BackendDestination::PopulateLogFromFqac(item::Item& it, Log& log) {
  auto repo = sender_->FqacRepo();
  // Checked before the item is read, so a throttled repo costs no conversion. Dropping the record
  // for this reason is normal and is not reported as a failure.
  if (!repo || repo->IsThrottled()) return false;
  auto view = item_factory().NewFqacItem(it);
  if (!view) {
    Fail(view.error(), "Failed to get fqac item, err: %v");
    return false;
  }
  // Each field is optional, so a capture that lacks some of them is still sent with those left at
  // their defaults.
  if (auto id = (*view)->GetFqacID()) log.FqacID = Sprintf("%d", *id);
  if (auto raw = (*view)->GetRaw()) log.Message = std::string(*raw);
  if (auto name = (*view)->GetName()) log.Name = std::string(*name);
  if (auto stat = (*view)->GetStatType()) log.StatType = std::string(*stat);
  return true;
}

// Copies the template for each record it adds, since one item can give a pattern record and
// several sample records. With both data sets on, a sample and two additional samples, it appends
// four logs: one pattern and three samples.
bool BackendDestination::CraftLogsFromClusterPatternSamples(item::Item& it, const Log& tmpl,
                                                            std::vector<Log>& out) {
  auto view = item_factory().NewClusterPatternSamplesItem(it);
  if (!view) {
    Fail(view.error(), "Failed to get cluster pattern samples item, err: %v");
    return false;
  }
  std::string pattern(view->get()->GetPattern().value_or(""));
  // The count goes to Value and the sentiment score to Score; either keeps its default when the
  // item has none.
  if (On("cluster_pattern")) {
    Log p = tmpl;
    p.Type = "cluster_pattern";
    p.Name = pattern;
    p.Message = pattern;
    if (auto count = (*view)->GetPatternCount()) p.Value = static_cast<double>(*count);
    if (auto score = (*view)->GetSentimentScore()) p.Score = *score;
    out.push_back(std::move(p));
  }
  const TextList* more = (*view)->GetAdditionalSamples();
  auto sample = (*view)->GetSample();
  if (On("cluster_sample") && (sample || (more != nullptr && !more->empty()))) {
    auto add = [&](std::string message) {
      Log s = tmpl;
      s.Type = "cluster_sample";
      // Every sample carries the pattern as its name, which ties it to the pattern record of the
      // same item.
      s.Name = pattern;
      s.Message = std::move(message);
      out.push_back(std::move(s));
    };
    add(std::string(sample.value_or("")));
    if (more != nullptr) {
      for (const auto& m : *more) add(m);
    }
  }
  return true;
}

// Builds an entry for health and diagnostic items alike. Without a health repo, or while it is
// throttled, the item is dropped before any conversion.
std::optional<model::HealthEntry> BackendDestination::GetHealthEntry(item::Item& it) {
  auto repo = sender_->HealthRepo();
  if (!repo || repo->IsThrottled()) return std::nullopt;
  auto view = item_factory().NewHealthItem(it);
  if (!view) {
    Fail(view.error(), "Failed to get health item, err: %v");
    return std::nullopt;
  }
  const ValueMap* h = (*view)->GetInternalHealthMap();
  if (h == nullptr) return std::nullopt;
  const ValueMap* props = nullptr;
  if (const Value* p = h->Find("properties")) props = p->AsMap();
  // An item without properties, or with properties that cannot be encoded, sends an empty JSON
  // object and not an empty text.
  std::string properties = "{}";
  if (props != nullptr) {
    if (auto json = codec::ToJson(Value(*props))) properties = *json;
  }
  auto text = [&](const char* key) -> std::string {
    const Value* v = h->Find(key);
    return v != nullptr && v->IsText() ? std::string(*v->AsText()) : std::string();
  };
  // Reads from the nested properties map, while text reads from the top level. A missing map, a
  // missing key or a value that is not a number gives 0.
  auto number = [&](const char* key) -> double {
    if (props == nullptr) return 0;
    const Value* v = props->Find(key);
    return v != nullptr ? v->AsFloat64().value_or(0) : 0;
  };
  model::HealthEntry e;
  e.IP = std::string((*view)->GetIP());
  // An item that does not say where it comes from is given the address of the host this process
  // runs on.
  if (e.IP.empty()) e.IP = runtime::GetHostIP();
  e.OrgID = org_id_;
  e.ConfID = std::string((*view)->GetConfigID());
  e.Tag = std::string((*view)->GetTag());
  e.Host = std::string((*view)->GetHost());
  e.Type = text("type");
  e.Name = text("name");
  e.Component = text("component");
  e.Status = text("status");
  if (const Value* v = h->Find("running")) e.Running = v->AsBool().value_or(false);
  e.ErrorCount = number("error.count");
  e.ErrorCountTenMinutes = number("error.count.ten_minutes");
  e.SuccessCount = number("success.count");
  e.SuccessCountTenMinutes = number("success.count.ten_minutes");
  e.Properties = std::move(properties);
  e.Timestamp = (*view)->GetTimestamp();
  return e;
}

// Decides whether a metric may be sent. Exempt prefixes follow the "heartbeat" data set and ignore
// throttling; other names follow "metric" and are held back while metrics are throttled. So
// "incoming_lines.total" is dropped when "heartbeat" is off, even if "metric" is on.
bool BackendDestination::MetricAndHeartbeatCheck(std::string_view prefix, std::string_view name) {
  if (ExemptFromThrottling(prefix)) {
    if (!On("heartbeat")) return false;
    logger_->Trace("Metric: %s is exempt from throttling", name);
    return true;
  }
  if (!On("metric")) return false;
  if (sender_->MetricThrottled()) {
    logger_->Trace("Metric: %s will be throttled", name);
    return false;
  }
  logger_->Trace("Metric: %s is not throttled", name);
  return true;
}

// Flattens the source attributes into the given map, overwriting entries with the same key. Text
// values are kept only if the rename table knows them. Nested text maps are spread out: k8s_labels
// {app: web} becomes "labels.app" = "web", while maps that are not labels keep their bare inner
// keys. Annotations are left out.
void BackendDestination::AssignSourceAttributes(
    const item::DefaultItem& d, std::map<std::string, std::string>& attributes) const {
  const auto& renames = SourceTagRenames();
  for (const auto& [k, v] : d.GetSourceAttributes()) {
    if (v.IsText()) {
      if (auto r = renames.find(k); r != renames.end()) attributes[r->second] = *v.AsText();
    } else if (const TextMap* m = v.AsTextMap(); m != nullptr && k != "k8s_annotations") {
      bool labels = k == "k8s_labels" || k == "ecs_labels";
      for (const auto& [mk, mv] : *m) {
        attributes[labels ? "labels." + std::string(mk) : std::string(mk)] = mv;
      }
    }
  }
  // When there is a parent source both keys are written, with an empty text for a part it lacks.
  if (const TextMap* parent = d.GetParentSourceInformation(); parent && !parent->empty()) {
    const std::string* type = parent->Find("src_type");
    const std::string* src = parent->Find("__short_src_name");
    attributes["parent_src_type"] = type ? *type : "";
    attributes["parent_src"] = src ? *src : "";
  }
}

// Converts a metric or heartbeat item into a data point. A metric without a name or a value gives
// nothing; a heartbeat needs neither, as both are fixed below.
std::optional<model::DataPoint> BackendDestination::GetDatapoint(item::Item& it) {
  if (!sender_->MetricRepo()) return std::nullopt;
  const bool heartbeat = it.DataType().Name == item::type::kHeartbeat;
  std::unique_ptr<item::BaseItem> base;
  std::optional<std::string_view> name;
  std::optional<double> value;
  std::optional<std::string_view> stat_type;
  std::optional<std::string_view> category;
  if (heartbeat) {
    auto view = item_factory().NewHeartbeatItem(it);
    if (!view) {
      Fail(view.error(), "Failed to get heartbeat item, err: %v");
      return std::nullopt;
    }
    if (!MetricAndHeartbeatCheck("heartbeat", "heartbeat")) return std::nullopt;
    base = std::move(*view);
  } else {
    auto view = item_factory().NewMetricItem(it);
    if (!view) {
      Fail(view.error(), "Failed to get metric item, err: %v");
      return std::nullopt;
    }
    name = (*view)->GetName();
    if (!name) return std::nullopt;
    // The prefix is the text before the first dot, "cpu" for "cpu.usage". Without a dot find
    // returns npos, and substr then takes the whole name.
    std::string_view prefix = name->substr(0, name->find('.'));
    if (!MetricAndHeartbeatCheck(prefix, *name)) return std::nullopt;
    value = (*view)->GetValue();
    if (!value) return std::nullopt;
    stat_type = (*view)->GetStatType();
    category = (*view)->GetMetricCategory();
    // Only ownership moves to base; the view object itself stays alive, so the string views taken
    // from it above are not left dangling by this move.
    base = std::move(*view);
  }
  model::DataPoint p;
  p.Name = heartbeat ? "heartbeat" : std::string(*name);
  p.Val = heartbeat ? 1 : *value;
  // Scales milliseconds to nanoseconds: 1,500 becomes 1,500,000,000.
  p.Nanosec = base->GetTimestamp() * 1'000'000;
  p.Tag = std::string(base->GetTag());
  p.Host = std::string(base->GetHost());
  p.ConfigID = std::string(base->GetConfigID());
  // The attributes are written in order of rising priority: user attributes first, then the
  // category, then the source attributes, and for metrics the three source and stat keys last. A
  // user attribute named "source" on a metric is therefore overwritten.
  for (const auto& [k, v] : base->GetUserAttributes()) {
    if (v.IsText()) p.Attributes[UserAttributeKey(std::string(k))] = std::string(*v.AsText());
  }
  if (!heartbeat && category) p.Attributes["metricCategory"] = std::string(*category);
  AssignSourceAttributes(*base, p.Attributes);
  if (!heartbeat) {
    p.Attributes["source"] = std::string(base->GetShortSourceName());
    p.Attributes["sourceType"] = std::string(base->GetSourceType());
    p.Attributes["statType"] = std::string(stat_type.value_or(""));
  }
  // The guard skips the call, and the formatting of the whole point, when tracing is off, as this
  // runs for every point.
  if (logger_->TraceOn()) {
    logger_->Trace(heartbeat ? "%s created heartbeat dp: %+v" : "%s created metric dp: %+v", Name(),
                   p);
  }
  return p;
}

}  // namespace fq::graph::outputs::backend
