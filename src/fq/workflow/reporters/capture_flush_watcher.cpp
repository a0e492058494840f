/*
 * Turns alerts into log capture requests for the pipelines related to them. Alerts arrive from the
 * event bus and from pollers of the backend or the aggregator, and pass through one queue to a
 * main task. That task picks pipeline definitions by the configured mode and hands a request to
 * the store of each one's workflow, which has to be registered by then. Backend findings take a
 * second queue and leave as bus events. Definition events maintain indexes by rule and by label;
 * one mutex guards these, the workflow map and the stop context.
 */
#include <algorithm>

#include "aggregator.pb.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/model/proto_convert.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/start_task.h"
#include "fq/workflow/reporters/reporters.h"

namespace fq::workflow::reporters {
namespace {

constexpr std::string_view kName = "CaptureFlushWatcher";
// The types ProcessEvent handles. The backend-alert event that Deliver emits is not among them, so
// a polled alert does not come back over the bus and get queued twice.
constexpr std::string_view kEventTypes[] = {model::kAlertTriggeredEvent,
                                            model::kPipelineDefAddedEvent,
                                            model::kPipelineDefRemovedEvent};

constexpr Duration kBackendCheckInterval = std::chrono::seconds(10);
constexpr Duration kAggregatorCheckInterval = std::chrono::seconds(5);
constexpr Duration kBackendFindingCheckInterval = std::chrono::seconds(60);
// Longer than the two alert poll periods, so a slow query can outlast several ticks. It holds up
// just its own poller, as each poller has a task of its own.
constexpr Duration kQueryTimeout = std::chrono::seconds(30);
// Timestamps of polled records are in milliseconds, the cursors in nanoseconds; NextCursor
// converts with this.
constexpr int64_t kMsNs = 1'000'000;
constexpr int64_t kHourNs = 3'600'000'000'000;

int64_t UnixNs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
WallTime FromUnixNs(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}
// UTC with milliseconds.
std::string TimeText(int64_t ns) {
  // Floors rather than truncates, so a time before 1970 also gets a day and a time of day that are
  // not negative. 1,500,000,000 ns gives 1970-01-01T00:00:01.500Z.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(FromUnixNs(ns));
  const auto day = std::chrono::floor<std::chrono::days>(ms);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{ms - day};
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                 hms.subseconds().count());
}

// Absent toggles, or toggles without an alert entry, count as off, which also turns off the polls
// that depend on alert ingest.
bool AlertIngest(const model::DataPreferences& p) {
  if (!p.Toggles) return false;
  auto it = p.Toggles->find(std::string(model::dataset::kAlert));
  return it != p.Toggles->end() && it->second.Ingest;
}

// The rule is the part of the metric name before the first dot: "checkout.count.high" gives
// "checkout". Without a dot find returns npos and the whole name is the rule.
std::string RuleOf(std::string_view metric) {
  return std::string(metric.substr(0, metric.find('.')));
}

// The index key of an alert as the trace lines show it.
std::string KeyText(std::string_view rule, std::string_view src_type, std::string_view logical) {
  return Sprintf("{ruleName:%s srcType:%s logicalSrcName:%s}", rule, src_type, logical);
}

// The bus holds subscribers weakly; this one forwards to the watcher while it lives.
class WatcherRelay final : public model::Subscriber {
 public:
  explicit WatcherRelay(std::weak_ptr<CaptureFlushWatcher> w) : w_(std::move(w)) {}
  std::string Name() const override { return std::string(kName); }
  void ProcessEvent(const model::EventData& e) override {
    // The locked pointer keeps the watcher alive for the length of the call; once the watcher is
    // gone, events are ignored.
    if (auto w = w_.lock()) w->ProcessEvent(e);
  }

 private:
  std::weak_ptr<CaptureFlushWatcher> w_;
};

}  // namespace

// The parameter is moved into rt_ and the other members are read through rt_, so the class has to
// declare rt_ before them: members are initialized in declaration order, not in the order of this
// list.
CaptureFlushWatcher::CaptureFlushWatcher(RuntimePtr rt)
    : rt_(std::move(rt)),
      mode_(rt_->GetCaptureFlushMode()),
      fallback_(rt_->GetCaptureFlushFallbackMode()),
      label_groups_(rt_->GetCaptureFlushCustom().LabelGroupMap()),
      attrs_(rt_->GetAttributeProvider()),
      events_(rt_->GetEventManager()),
      health_(rt_->GetHealthManager()),
      agent_mode_(rt_->GetAgentMode()),
      host_(rt_->Host()),
      alert_log_enabled_(AlertIngest(rt_->GetDataPreferences())),
      flush_on_finding_(rt_->GetArchiveFlushOnMetricFinding()) {
  // Both cursors begin two seconds in the past, so records made shortly before the start still
  // fall in the first window.
  const auto start = UnixNs(rt_->GetClock().Now() - std::chrono::seconds(2));
  last_sibling_alert_ns_.store(start);
  last_finding_ns_.store(start);
}

// The tasks use a raw `this`, so each has to be joined before the members are destroyed. After a
// Stop they are joined already and the joinable checks pass over them.
CaptureFlushWatcher::~CaptureFlushWatcher() {
  sibling_.Stop();
  aggregator_.Stop();
  finding_.Stop();
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
}

// The compare-and-swap lets one caller through; a second Start without a Stop between returns Ok
// and does nothing. The watcher must be owned by a shared_ptr here, or weak_from_this is empty and
// the relay and the health reporter have nothing to forward to.
Result<void> CaptureFlushWatcher::Start(const Context&) {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  auto& log = rt_->Logger();
  // running_ is 1 in this mode too, so Health reports running and Stop finds its matching branch.
  // Nothing is registered, subscribed or started, and Stop must leave the same things alone.
  if (agent_mode_ == "aggregator") {
    log.Debug("%s is started in no-op mode because agent mode is aggregator", kName);
    return Ok();
  }
  if (health_) health_->Register(kName, ptypes::ReporterOf(std::weak_ptr<Component>(weak_from_this())));
  relay_ = std::make_shared<WatcherRelay>(weak_from_this());
  if (events_) {
    for (auto type : kEventTypes) {
      if (auto r = events_->Subscribe(type, "", relay_); !r) {
        log.Error("%s could not subscribe to event type %q. Contextual log flushing might be broken",
                  kName, type);
      }
    }
  }
  auto [ctx, cancel] = WithCancel(Background());
  {
    // ProcessEvent and Enqueue copy stop_ctx_ from other threads, hence the lock. Pollers get
    // contexts of their own, which lets Stop end them before the main task.
    std::lock_guard lock(mu_);
    stop_ctx_ = ctx;
  }
  cancel_ = cancel;
  task_ = runtime::StartTask(log, std::string(kName), [this, ctx = ctx] { Run(ctx); });
  // A poller that cannot start is logged and the rest go on; Start still returns Ok.
  auto started = [&](Result<void> r, std::string_view what) {
    if (!r) log.Error("%s could not start %s, err: %v", kName, what, r.error());
  };
  if (SiblingPolling()) {
    started(StartPoller(sibling_, "checkBackendAlerts", kBackendCheckInterval,
                        &CaptureFlushWatcher::CheckBackendAlerts),
            "checkBackendAlerts()");
  }
  if (AggregatorPolling()) {
    started(StartPoller(aggregator_, "checkAggregatorAlerts", kAggregatorCheckInterval,
                        &CaptureFlushWatcher::CheckAggregatorAlerts),
            "checkAggregatorAlerts()");
  }
  if (FindingPolling()) {
    started(StartPoller(finding_, "checkBackendFindings", kBackendFindingCheckInterval,
                        &CaptureFlushWatcher::CheckBackendFindings),
            "checkBackendFindings()");
  }
  log.Debug("%s started with mode %s", kName, mode_);
  return Ok();
}

Result<void> CaptureFlushWatcher::Stop(const Context&) {
  int32_t expected = 1;
  // running_ drops to 0 before anything is torn down, so ProcessEvent turns away events that
  // arrive during the shutdown.
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  auto& log = rt_->Logger();
  if (agent_mode_ == "aggregator") {
    log.Debug("%s stopped. It was in no-op mode because agent mode is aggregator", kName);
    return Ok();
  }
  if (events_ && relay_) {
    for (auto type : kEventTypes) events_->Unsubscribe(type, "", *relay_);
  }
  // The pollers first: a poll in progress ends (its query cut short); what it fetched goes on
  // the queue while there is room, and is dropped (counted) when it would have to wait.
  sibling_.Stop();
  if (log.TraceOn() && SiblingPolling()) log.Trace("%s stopped checkBackendAlerts()", kName);
  aggregator_.Stop();
  if (log.TraceOn() && AggregatorPolling()) log.Trace("%s stopped checkAggregatorAlerts()", kName);
  finding_.Stop();
  if (log.TraceOn() && FindingPolling()) log.Trace("%s stopped checkBackendFindings()", kName);
  // Ends the main task and every hand-over that waits: the queue's senders and a flush waiting
  // on a store.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
  // With the main task joined nobody receives from the queue any more, so the alerts left in it
  // are taken out and counted as dropped.
  size_t left = 0;
  while (alerts_.TryReceive()) ++left;
  if (left > 0) {
    dropped_.fetch_add(static_cast<int64_t>(left));
    log.Warn("%s dropped %d alerts that were waiting at stop", kName, left);
  }
  if (health_) health_->Deregister(kName);
  log.Debug("%s stopped", kName);
  return Ok();
}

// The status is OK even when the watcher is stopped; the "running" metric tells the difference.
// The counters are loaded one by one, so a report taken during a poll may mix values from before
// and after it.
fq::Health CaptureFlushWatcher::Health() {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("running", Value(running_.load() == 1));
  h.Metrics.Set("component", Value("capture_flush_watcher"));
  h.Metrics.Set("mode", Value(mode_));
  h.Metrics.Set("lastSiblingAlertNanosec", Value::Int64(last_sibling_alert_ns_.load()));
  h.Metrics.Set("siblingAlertCount", Value::Int64(sibling_alert_count_.load()));
  h.Metrics.Set("aggregatorAlertCount", Value::Int64(aggregator_alert_count_.load()));
  h.Metrics.Set("aggregatorMissedAlertCount", Value::Int64(aggregator_missed_alert_count_.load()));
  h.Metrics.Set("dropped_alert_count", Value::Int64(dropped_.load()));
  return h;
}

void CaptureFlushWatcher::RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> workflow) {
  if (!workflow) return;
  std::lock_guard lock(mu_);
  // Registering a name again replaces the earlier workflow. Enqueue finds the store by this name,
  // which therefore has to equal the Workflow of the pipeline definitions.
  workflows_[workflow->Name] = std::move(workflow);
}

void CaptureFlushWatcher::ProcessEvent(const model::EventData& e) {
  auto& log = rt_->Logger();
  if (log.TraceOn()) log.Trace("%s got an event %#v", kName, e);
  if (running_.load() != 1) return;
  if (e.Type == model::kAlertTriggeredEvent) {
    std::shared_ptr<const model::AlertRecord> record;
    // A record passed by value is copied, because the queue holds it after the event is gone; one
    // passed by shared pointer is shared. A null shared pointer ends in the error branch like a
    // wrong type.
    if (const auto* r = e.Payload.As<model::AlertRecord>()) {
      record = std::make_shared<const model::AlertRecord>(*r);
    } else if (const auto* p = e.Payload.As<std::shared_ptr<model::AlertRecord>>(); p && *p) {
      record = *p;
    } else {
      log.Error("%s got an alert-triggered event with invalid payload type %s", kName,
                e.Payload.TypeName());
      return;
    }
    Context stop;
    {
      // The context is copied and the lock released before Send. Waiting on a full queue with mu_
      // held would deadlock: the main task, which empties the queue, takes mu_ itself to look up
      // definitions.
      std::lock_guard lock(mu_);
      stop = stop_ctx_;
    }
    // Waits while the queue is full; a stop ends the wait and the alert is dropped.
    if (!alerts_.Send(stop, std::move(record))) {
      dropped_.fetch_add(1);
      log.Warn("%s dropped an alert because it is stopping", kName);
    }
    return;
  }
  if (e.Type == model::kPipelineDefAddedEvent || e.Type == model::kPipelineDefRemovedEvent) {
    const auto* def = e.Payload.As<model::PipelineDef>();
    if (def == nullptr) {
      log.Error("%s got a %s event with invalid payload type %s", kName, e.Type,
                e.Payload.TypeName());
      return;
    }
    if (e.Type == model::kPipelineDefAddedEvent) {
      Add(*def);
    } else {
      Remove(*def);
    }
  }
}

// One key for each rule of the definition, all with the same source type and logical source. Names
// go through ToMetricFriendlyName so that they compare equal to the rule part of an alert's metric
// name. Add and Remove both build keys here, and a removal finds its entries only if the
// definition and its tags still give the keys it was added under.
std::vector<CaptureFlushWatcher::Key> CaptureFlushWatcher::KeysOf(const model::PipelineDef& def) {
  std::string logical;
  if (attrs_) {
    auto tags = attrs_->GetCustomTags(def.Source.GroupName());
    if (auto it = tags.Tags.find("logicalSource"); it != tags.Tags.end()) logical = it->second;
  }
  std::vector<std::string> names;
  const auto& r = def.Rule;
  for (const auto& x : r.Traces) names.push_back(x.Name);
  for (const auto& x : r.Regexes) names.push_back(x.Name);
  for (const auto& x : r.Ratios) names.push_back(x.Name);
  for (const auto& x : r.Securities) names.push_back(x.Name);
  for (const auto& x : r.TopKs) names.push_back(x.Name);
  for (const auto& x : r.StatAnomalies) names.push_back(x.Name);
  std::vector<Key> keys;
  for (const auto& n : names) keys.push_back({metrics::ToMetricFriendlyName(n), def.Source.Type, logical});
  return keys;
}

void CaptureFlushWatcher::Add(const model::PipelineDef& def) {
  auto keys = KeysOf(def);
  // One immutable copy is shared by all index entries, so a flush can keep using it after the lock
  // is released or the definition is removed.
  auto shared = std::make_shared<const model::PipelineDef>(def);
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    if (rt_->Logger().TraceOn()) {
      rt_->Logger().Trace("%s adding rule source: {ruleName:%s srcType:%s logicalSrcName:%s}",
                          kName, k.rule, k.src_type, k.logical);
    }
    by_rule_[k].push_back(shared);
  }
  // Just the label's key is indexed; its value is not looked at here, in Remove or in GroupFlush.
  for (const auto& [label, on] : def.Source.Labels) by_label_[label].push_back(shared);
}

void CaptureFlushWatcher::Remove(const model::PipelineDef& def) {
  auto keys = KeysOf(def);
  const std::string name = def.Source.Name();
  // Definitions are matched by source name, not by pointer, since the event carries its own copy
  // and not the object stored by Add.
  auto same = [&](const std::shared_ptr<const model::PipelineDef>& d) {
    return d->Source.Name() == name;
  };
  std::lock_guard lock(mu_);
  for (const auto& k : keys) {
    auto it = by_rule_.find(k);
    if (it == by_rule_.end()) continue;
    std::erase_if(it->second, same);
    // Emptied lists are erased, so a key in the index has at least one definition and the prefix
    // search in SourceDefs cannot settle on an empty one.
    if (it->second.empty()) by_rule_.erase(it);
  }
  for (const auto& [label, on] : def.Source.Labels) {
    auto it = by_label_.find(label);
    if (it == by_label_.end()) continue;
    std::erase_if(it->second, same);
    if (it->second.empty()) by_label_.erase(it);
  }
}

void CaptureFlushWatcher::Run(const Context& stop) {
  auto& log = rt_->Logger();
  for (;;) {
    std::optional<std::shared_ptr<const model::AlertRecord>> alert;
    std::optional<std::vector<model::FindingRecord>> findings;
    // Select returns the index of the case that fired: 0 for stop, 1 for an alert, 2 for findings.
    // Reordering the list means changing the checks below. An optional still empty after its
    // receive ends the loop as well.
    const int got = Select({DoneCase(stop), RecvCase(alerts_, alert), RecvCase(findings_, findings)});
    if (got == 0) break;
    if (got == 2) {
      if (!findings) break;
      if (log.TraceOn()) log.Trace("%s is going to trigger findings event because it got finding", kName);
      if (events_) {
        events_->Emit(model::EventData{.Type = std::string(model::kFindingTriggeredEvent),
                                       .Scope = "",
                                       .Payload = model::Payload(std::move(*findings))});
      }
      continue;
    }
    if (!alert) break;
    if (log.TraceOn())
      log.Trace("%s is going to trigger flush because it got alert: %#v", kName, **alert);
    Flush(**alert, mode_);
  }
  if (log.TraceOn()) log.Trace("%s stopped run()", kName);
}

// The tag and local forms of a mode share a path here. They differ in SiblingPolling, which polls
// for the tag forms, and in the narrowing SourceFlush does for local_per_source. A mode not listed
// flushes nothing. The mode is a parameter because GroupFlush calls back with the fallback.
void CaptureFlushWatcher::Flush(const model::AlertRecord& alert,
                                const model::CaptureFlushMode& mode) {
  if (mode == "tag_all" || mode == "local_all") {
    AllFlush(alert);
  } else if (mode == "tag_per_source" || mode == "local_per_source") {
    SourceFlush(alert, mode);
  } else if (mode == "custom_local_per_group") {
    GroupFlush(alert);
  }
}

// Finds the definitions an alert belongs to, first by exact key, then by rule prefix. The list is
// returned by value, so callers can filter it and use it without the lock. An empty optional means
// that no rule matched.
std::optional<CaptureFlushWatcher::Defs> CaptureFlushWatcher::SourceDefs(
    const model::AlertRecord& alert) {
  auto& log = rt_->Logger();
  const Key key{RuleOf(alert.MetricName), alert.SourceType, alert.LogicalSourceName};
  std::lock_guard lock(mu_);
  if (auto it = by_rule_.find(key); it != by_rule_.end()) return it->second;
  // The longest rule name that begins the alert's, ties broken by byte order (the map's).
  const Defs* best = nullptr;
  std::string best_rule;
  // Source type and logical source must be equal; only the rule may be a prefix. For an alert rule
  // "api_errors_total" with "api" and "api_errors" indexed, both are prefixes and the longer
  // "api_errors" is taken.
  for (const auto& [k, defs] : by_rule_) {
    if (k.src_type != key.src_type || k.logical != key.logical) continue;
    if (!key.rule.starts_with(k.rule)) continue;
    if (best == nullptr || k.rule.size() > best_rule.size()) {
      best = &defs;
      best_rule = k.rule;
    }
  }
  if (best != nullptr) {
    if (log.TraceOn()) {
      log.Trace(
          "%s found pipeDefs with prefix search. alert's metric prefix: %q matched with pipedefs "
          "for rule: %q",
          kName, key.rule, best_rule);
    }
    return *best;
  }
  if (log.TraceOn()) {
    log.Trace(
        "%s didn't find pipedefs of ruleAndSource: {ruleName:%s srcType:%s logicalSrcName:%s} so "
        "cannot locate corresponding alerter",
        kName, key.rule, key.src_type, key.logical);
  }
  return std::nullopt;
}

void CaptureFlushWatcher::SourceFlush(const model::AlertRecord& alert,
                                      const model::CaptureFlushMode& mode) {
  auto defs = SourceDefs(alert);
  if (!defs) return;
  // One rule can be indexed for several sources of the same type, so the local mode keeps those
  // whose short group name is the alert's source. A processor agent skips this and keeps them all.
  // The erase works on the copy from SourceDefs, not on the index.
  if (mode == "local_per_source" && agent_mode_ != "processor") {
    std::erase_if(*defs, [&](const std::shared_ptr<const model::PipelineDef>& d) {
      return d->Source.Type != alert.SourceType || d->Source.ShortGroupName() != alert.SourceName;
    });
  }
  if (rt_->Logger().TraceOn()) {
    std::string list = "[";
    for (const auto& d : *defs) {
      if (list.size() > 1) list += ' ';
      list += Sprintf("{Workflow:%s Source:%s}", d->Workflow, d->Source.Name());
    }
    rt_->Logger().Trace(
        "%s found following pipeline definitions for rulesource: %+v: %v", kName,
        KeyText(RuleOf(alert.MetricName), alert.SourceType, alert.LogicalSourceName), list + "]");
  }
  // The result is ignored on purpose: a definition whose workflow is not registered does not hold
  // back the others.
  for (const auto& d : *defs) (void)Enqueue(alert, *d);
}

// Collects the labels of the alert's own sources, then the labels linked to them by the configured
// groups, and flushes the sources carrying either.
void CaptureFlushWatcher::GroupFlush(const model::AlertRecord& alert) {
  auto defs = SourceDefs(alert);
  if (!defs) return;
  std::set<std::string> own, linked;
  for (const auto& d : *defs) {
    for (const auto& [label, on] : d->Source.Labels) own.insert(label);
  }
  for (const auto& l : own) {
    if (auto it = label_groups_.find(l); it != label_groups_.end()) {
      for (const auto& other : it->second) {
        // A label's group may list the label itself, which is not a link. With own label "a" and
        // the group {a, b, c}, linked becomes {b, c}; with the group {a} it stays empty and the
        // fallback applies.
        if (other != l) linked.insert(other);
      }
    }
  }
  if (linked.empty()) {
    // The fallback has to be a mode other than custom_local_per_group, which would lead straight
    // back here with the same labels.
    Flush(alert, fallback_);
    return;
  }
  Defs candidates;
  {
    std::lock_guard lock(mu_);
    // Linked labels go first. A source reachable through both sets is queued once, for the first
    // definition found, so this order decides which workflow gets it.
    for (const auto* set : {&linked, &own}) {
      for (const auto& l : *set) {
        if (auto it = by_label_.find(l); it != by_label_.end()) {
          candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        }
      }
    }
  }
  EnqueueOncePerSource(alert, candidates);
}

// The rule index lists a definition under each of its rules, so the candidates hold repeats that
// EnqueueOncePerSource removes. A definition without an indexed rule is not reached.
void CaptureFlushWatcher::AllFlush(const model::AlertRecord& alert) {
  Defs candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, defs] : by_rule_) candidates.insert(candidates.end(), defs.begin(), defs.end());
  }
  EnqueueOncePerSource(alert, candidates);
}

void CaptureFlushWatcher::EnqueueOncePerSource(const model::AlertRecord& alert,
                                               const Defs& candidates) {
  // The first definition of a source wins. Two workflows reading the same source yield one
  // request, to the workflow that comes first among the candidates.
  std::map<std::string, std::string> done;  // source name -> workflow
  for (const auto& d : candidates) {
    const std::string name = d->Source.Name();
    if (auto it = done.find(name); it != done.end()) {
      if (rt_->Logger().TraceOn()) {
        rt_->Logger().Trace(
            "%s is skipping enqueueing an alert for srcName in workflow %s because it was already "
            "enqueued in workflow %s. Alert: %+v",
            kName, d->Workflow, it->second, alert);
      }
      continue;
    }
    if (!Enqueue(alert, *d)) return;
    done[name] = d->Workflow;
  }
}

// Builds a capture request for one definition and gives it to its workflow's store. False means
// that no store was found; a hand-over that fails is counted as dropped and still returns true.
bool CaptureFlushWatcher::Enqueue(const model::AlertRecord& alert, const model::PipelineDef& def) {
  auto& log = rt_->Logger();
  std::shared_ptr<ptypes::MetricProvider> store;
  Context stop;
  {
    // Copying the shared pointer keeps the store alive after unlocking. EnqueueAlert below can
    // wait, and events and other lookups need mu_ meanwhile.
    std::lock_guard lock(mu_);
    if (auto it = workflows_.find(def.Workflow); it != workflows_.end() && it->second) {
      store = it->second->Store;
    }
    stop = stop_ctx_;
  }
  if (!store) {
    if (log.TraceOn()) {
      log.Trace(
          "%s didn't find a registered workflow with name: %s so cannot locate corresponding "
          "alerter",
          kName, def.Workflow);
    }
    return false;
  }
  auto a = std::make_shared<metrics::Alert>();
  a->SkipNotify = true;
  a->FQAC = alert.FQAC;
  auto m = std::make_shared<metrics::Metric>();
  // Rule, statistic type and visible name come from the alert, but the source fields come from the
  // definition: the logs to capture are those of this pipeline's source, which may differ from the
  // source that alerted.
  m->Name = RuleOf(alert.MetricName);
  m->Type = alert.StatType;
  m->VisibleName = alert.MetricName;
  m->Source = def.Source.GroupName();
  m->SourceType = def.Source.Type;
  m->SourceName = def.Source.ShortGroupName();
  metrics::TriggeredMetric tm;
  tm.Metric = std::move(m);
  // The time of this request, not of the alert, which may have reached this host later through a
  // poll.
  tm.Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     rt_->GetClock().Now().time_since_epoch())
                     .count();
  a->Metrics.push_back(std::move(tm));
  if (log.TraceOn()) {
    log.Trace("%s is enqueueing new alert: %+v, source: %s", kName, *a, def.Source.Name());
  }
  // The store's hand-over ends when the store or this watcher stops.
  if (auto r = store->EnqueueAlert(stop, std::move(a)); !r) {
    dropped_.fetch_add(1);
    log.Warn("%s dropped a capture request for workflow %s, err: %v", kName, def.Workflow,
             r.error());
  }
  return true;
}

std::shared_ptr<CaptureFlushWatcher> NewCaptureFlushWatcher(RuntimePtr rt) {
  return std::make_shared<CaptureFlushWatcher>(std::move(rt));
}

// Cancels before joining, since the join would otherwise wait for a task that has no reason to
// end. On a poller that was not started, cancel is empty and the task not joinable, so nothing
// happens.
void CaptureFlushWatcher::Poller::Stop() {
  if (cancel) cancel();
  if (task.joinable()) task.Join();
}

// An empty agent mode counts as standalone. A processor agent gets alerts from the aggregator poll
// instead, so the two alert polls do not run together.
bool CaptureFlushWatcher::SiblingPolling() const {
  return (agent_mode_.empty() || agent_mode_ == "standalone") &&
         (mode_ == "tag_per_source" || mode_ == "tag_all") && alert_log_enabled_;
}
bool CaptureFlushWatcher::AggregatorPolling() const { return agent_mode_ == "processor"; }
bool CaptureFlushWatcher::FindingPolling() const { return flush_on_finding_ && alert_log_enabled_; }

// If the ticker cannot be made, the poller is left untouched and Stop on it does nothing. The task
// owns its ticker but has a bare `this`, so the poller must be stopped before the watcher goes
// away.
Result<void> CaptureFlushWatcher::StartPoller(Poller& p, std::string_view name, Duration period,
                                              void (CaptureFlushWatcher::*poll)(const Context&)) {
  auto ticker = rt_->GetClock().NewTicker(period);
  if (!ticker) return std::unexpected(ticker.error());
  auto [ctx, cancel] = WithCancel(Background(rt_->GetClock()));
  p.cancel = std::move(cancel);
  p.task = runtime::StartTask(
      rt_->Logger(), Sprintf("%s.%s", kName, name),
      [this, poll, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
        RunEvery(ctx, *t, [&] { (this->*poll)(ctx); });
      });
  return Ok();
}

// Where the next query window starts. After a record at 5,000 ms it is 5,001,000,000 ns, one
// millisecond on, so the same record is not fetched again; the window's end caps it. Without
// records the cursor stays, so late arrivals can still be found, but it trails the end by at most
// an hour: an end at 10:00 lifts a cursor of 08:30 to 09:00.
int64_t CaptureFlushWatcher::NextCursor(int64_t cursor, std::optional<int64_t> newest_ms,
                                        WallTime window_end) {
  const int64_t end = UnixNs(window_end);
  if (newest_ms) return std::min((*newest_ms + 1) * kMsNs, end);
  return std::max(cursor, end - kHourNs);
}

// Announces a polled alert on the bus, then queues it for the main task. TrySend goes first
// because it takes no context: a free slot is used even after the poller was cancelled, and only a
// full queue leads to the wait that stopping cuts short.
void CaptureFlushWatcher::Deliver(const Context& stop, model::AlertRecord alert) {
  auto record = std::make_shared<const model::AlertRecord>(std::move(alert));
  if (events_) {
    events_->Emit(model::EventData{.Type = std::string(model::kBackendAlertTriggeredEvent),
                                   .Scope = "",
                                   .Payload = model::Payload(*record),
                                   .SyncMode = true});
  }
  // Waits while the queue is full; the watcher's stop ends the wait and the alert is dropped.
  if (alerts_.TrySend(record)) return;
  if (!alerts_.Send(stop, std::move(record))) {
    dropped_.fetch_add(1);
    rt_->Logger().Warn("%s dropped an alert because it is stopping", kName);
  }
}

// Fetches alerts between the cursor and now and delivers those of other hosts. A failed query
// leaves the cursor alone, so the next poll covers the same period again.
void CaptureFlushWatcher::CheckBackendAlerts(const Context& stop) {
  auto& log = rt_->Logger();
  auto client = rt_->FQClient();
  if (!client) return;
  const int64_t cursor = last_sibling_alert_ns_.load();
  const WallTime now = rt_->GetClock().Now();
  // Derived from the poller's context, so a stop cuts the query short without waiting for the
  // timeout.
  auto [ctx, cancel] = WithTimeout(stop, kQueryTimeout);
  auto alerts = client->GetAlertsByTag(ctx, FromUnixNs(cursor), now);
  cancel();
  if (!alerts) {
    log.Warn("%s failed to get alerts. Log flushing for same tag alerts might be delayed until this "
             "issue is resolved, err: %v",
             kName, alerts.error());
    return;
  }
  std::vector<model::AlertRecord> kept;
  std::optional<int64_t> newest;
  for (const auto& a : *alerts) {
    // Skipped before newest is updated: a window holding nothing but this host's alerts moves the
    // cursor as an empty one does.
    if (a.Host == host_) continue;
    kept.push_back(a);
    newest = std::max(newest.value_or(a.Timestamp), a.Timestamp);
  }
  const int64_t next = NextCursor(cursor, newest, now);
  // Stored before delivery, so an alert dropped below because of a stop is not fetched again.
  last_sibling_alert_ns_.store(next);
  if (newest && log.TraceOn()) {
    log.Trace("%s got %d alerts from backend for the same tag. %d of them were from siblings (rest "
              "is from this host)",
              kName, alerts->size(), kept.size());
    log.Trace("%s set lastSiblingAlertNanosec to %v => %v", kName, next, TimeText(next));
  }
  for (auto& a : kept) {
    sibling_alert_count_.fetch_add(1);
    Deliver(stop, std::move(a));
  }
}

// Asks for alerts by sequence number instead of time. The number is stored as soon as a response
// arrives; after a failed call it stays and the next poll asks from the same place.
void CaptureFlushWatcher::CheckAggregatorAlerts(const Context& stop) {
  auto& log = rt_->Logger();
  auto client = rt_->GetAggregatorClient();
  if (!client) return;
  const int64_t old = aggregator_seq_no_.load();
  rpc::v1::GetAlertsRequest req;
  req.set_from_seq_no(old);
  auto [ctx, cancel] = WithTimeout(stop, kQueryTimeout);
  auto resp = client->GetAlerts(ctx, req);
  cancel();
  if (!resp) {
    log.Warn("%s failed to get alerts from aggregator, err: %v", kName, resp.error());
    return;
  }
  const int64_t next = resp->next_seq_no();
  const auto n = static_cast<int64_t>(resp->alerts_size());
  aggregator_seq_no_.store(next);
  // With 0 there is no earlier position to continue from, so the first answer just sets it and its
  // alerts are neither delivered nor counted.
  if (n == 0 || old == 0) return;
  aggregator_alert_count_.fetch_add(n);
  if (log.TraceOn()) {
    log.Trace("%s got %d alerts from aggregator, alert seq_no: %d -> %d", kName, n, old, next);
  }
  // A sequence number below ours means the aggregator started again: nothing is counted missed.
  if (next >= old && n != next - old) {
    // Going from 100 to 105 should bring 5 alerts; if 3 came, 2 are counted as missed. The 3 are
    // still delivered below.
    const int64_t missed = next - old - n;
    log.Warn("%s missed %d alerts from aggregator", kName, missed);
    aggregator_missed_alert_count_.fetch_add(missed);
  }
  for (const auto& a : resp->alerts()) Deliver(stop, model::AlertRecordFromProto(a));
}

// Works like CheckBackendAlerts with a cursor of its own, but keeps findings of every host and
// passes them on as one list, which Run emits as a single event.
void CaptureFlushWatcher::CheckBackendFindings(const Context& stop) {
  auto& log = rt_->Logger();
  auto client = rt_->FQClient();
  if (!client) return;
  const int64_t cursor = last_finding_ns_.load();
  const WallTime now = rt_->GetClock().Now();
  auto [ctx, cancel] = WithTimeout(stop, kQueryTimeout);
  auto findings = client->GetMetricFindingsByTag(ctx, FromUnixNs(cursor), now);
  cancel();
  if (!findings) {
    log.Warn("%s failed to get metric findings. Log flushing for same tag findings might be "
             "delayed until this issue is resolved, err: %v",
             kName, findings.error());
    return;
  }
  std::optional<int64_t> newest;
  // Takes the maximum instead of the last element, so the result does not depend on the order of
  // the answer. For an empty list newest stays unset.
  for (const auto& f : *findings) newest = std::max(newest.value_or(f.Timestamp), f.Timestamp);
  const int64_t next = NextCursor(cursor, newest, now);
  // Stored even when nothing was found, so that the one-hour limit on the window also holds
  // through quiet periods.
  last_finding_ns_.store(next);
  if (findings->empty()) return;
  if (log.TraceOn()) {
    log.Trace("%s got %d findings from backend for the same tag.", kName, findings->size());
    log.Trace("%s set lastFindingNanosec to %v => %v", kName, next, TimeText(next));
  }
  // The main task takes the list; the watcher's stop ends the wait and the list is dropped.
  const size_t count = findings->size();
  if (!findings_.Send(stop, std::move(*findings))) {
    log.Warn("%s dropped %d findings because it is stopping", kName, count);
  }
}

}  // namespace fq::workflow::reporters
