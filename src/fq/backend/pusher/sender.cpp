#include "fq/backend/pusher/sender.h"

#include <set>

#include "fq/backend/records/records.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::backend::pusher {

namespace {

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

// A queued send of `list` with `post`, which gets it back as the list it is; `fn` and `want`
// word a payload of another type (records::WrongData).
template <class T, class F>
output::Item ListItem(std::vector<T> list, const char* fn, const char* want, F post,
                      const model::PushOptions& options) {
  return output::QueueItem(
      std::move(list),
      output::TypedSend<std::vector<T>>(
          [post = std::move(post)](const Context& ctx, const std::vector<T>& l) {
            return output::SendOutcome::Of(post(ctx, l));
          },
          records::WrongData(fn, want)),
      options);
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

RepoSender::RepoSender(SenderView view, std::map<std::string, bool> data_sets, SenderTexts texts)
    : view_(std::move(view)),
      data_sets_(std::move(data_sets)),
      texts_(std::move(texts)),
      logger_(repo::LoggerOrDefault(view_.logger)),
      clock_(view_.clock != nullptr ? *view_.clock : SystemClock()) {
  recent_get_repo_failures_ =
      HourCounter(view_.tag, view_.host, "recent_get_repo_failures", clock_);
  throttled_archive_ = HourCounter(view_.tag, view_.host, "throttled_archive", clock_);
  throttled_log_ = HourCounter(view_.tag, view_.host, "throttled_log", clock_);
  throttled_metric_ = HourCounter(view_.tag, view_.host, "throttled_metric", clock_);
  if (view_.org_id.empty()) return;
  discover::DiscoveryView drt;
  drt.admin = view_.admin;
  drt.events = view_.events;
  drt.health = view_.health;
  drt.throttle = view_.throttle;
  drt.loader = view_.loader;
  drt.logger = logger_;
  drt.clock = &clock_;
  drt.tag = view_.tag;
  drt.host = view_.host;
  discovery_ = discover::NewManager(drt, view_.parts_name);
  output::StreamerView srt = view_.streamer;
  srt.logger = logger_;
  srt.clock = &clock_;
  factory_ = repo::NewFactory(srt, view_.parts_name,
                              {repo::WithBufferSize(repo::kDefaultBufferSize),
                               repo::WithParallelization(repo::kDefaultParallelization)});
  deps_ = repo::Deps{.logger = logger_,
                     .discovery = discovery_,
                     .factory = factory_,
                     .health = view_.health,
                     .events = view_.events,
                     .org_id = view_.org_id,
                     .clock = &clock_,
                     .compactor = view_.compactor};
}

RepoSender::~RepoSender() {
  if (BeginStop()) {
    if (auto stopped = FinishStop(Background()); !stopped) {
      logger_->Error("%s did not stop cleanly, err: %v", view_.name, stopped.error());
    }
  }
  StopCounters();  // a sender that never ran has its counters all the same
}

void RepoSender::StopCounters() {
  for (auto& c :
       {recent_get_repo_failures_, throttled_archive_, throttled_log_, throttled_metric_}) {
    if (c) c->Stop();
  }
}

Result<void> RepoSender::Start(const Context& ctx) {
  if (!discovery_) return Ok();  // disabled: never started
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  logger_->Debug("%s starting", view_.name);
  if (auto started = discovery_->Start(ctx); !started) {
    return Errorf("failed to start %s, err: %v", discovery_->Name(), started.error());
  }
  factory_->Start(ctx);
  auto found = DoWithExpBackoffC(
      Background(clock_), [this]() -> Result<void> { return DiscoverRepos(Background(clock_)); },
      kStartRetryInterval, kStartRetryTime);
  if (!found) {
    return Errorf("fernquill repo discovery failed after retrying for 10s, err: %v", found.error());
  }
  if (view_.events) {
    if (auto subscribed =
            view_.events->Subscribe(model::kBackendAlertTriggeredEvent, "", shared_from_this());
        !subscribed) {
      logger_->Debug("%s could not subscribe to event: %s, err: %v", view_.name,
                     model::kBackendAlertTriggeredEvent, subscribed.error());
    }
  }
  loop_started_ = true;
  task_ = runtime::StartTask(*logger_, view_.name, [this] { Run(); });
  started_at_ns_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  return Ok();
}

void RepoSender::Run() {
  logger_->Debug("%s", texts_.loop_started);
  auto ticker = clock_.NewTicker(kDiscoveryInterval);
  if (!ticker) {
    logger_->Error("%s could not start its rediscovery ticker, err: %v", view_.name,
                   ticker.error());
    return;
  }
  while (true) {
    std::optional<WallTime> tick;
    std::optional<bool> stop;
    if (Select({RecvCase((*ticker)->C(), tick), RecvCase(stop_, stop)}) != 0) break;
    if (auto found = DiscoverRepos(Background(clock_)); !found) RecordDiscoveryFailure(found.error());
  }
  (*ticker)->Stop();
}

void RepoSender::RecordDiscoveryFailure(const Error& err) {
  last_discovery_err_.Store(err);
  double count = 0;
  if (recent_get_repo_failures_) {
    recent_get_repo_failures_->Add(1);
    count = recent_get_repo_failures_->Get();
  }
  if (count >= kDiscoveryFailureLimitPerHour) {
    logger_->Error(runtime::LogFormat(texts_.failures_in_hour), static_cast<int64_t>(count), err);
  } else {
    logger_->Debug(runtime::LogFormat(texts_.failure), err);
  }
}

bool RepoSender::On(std::string_view data_set) const {
  auto it = data_sets_.find(std::string(data_set));
  return it != data_sets_.end() && it->second;
}

Result<void> RepoSender::DiscoverRepos(const Context&) {
  if (!texts_.discovery_trace.empty()) {
    logger_->Trace(runtime::LogFormat(texts_.discovery_trace), view_.name);
  }
  return repos_.Discover(
      deps_, [this](std::string_view data_set) { return On(data_set); }, view_.agent_mode,
      *logger_);
}

bool RepoSender::BeginStop() {
  bool expected = true;
  return running_.compare_exchange_strong(expected, false);
}

Result<void> RepoSender::FinishStop(const Context& deadline) {
  if (loop_started_) {
    (void)stop_.TrySend(true);
    if (task_.joinable()) task_.Join();
    loop_started_ = false;
  }
  if (view_.events) view_.events->Unsubscribe(model::kBackendAlertTriggeredEvent, "", *this);
  multierr::Error errs;
  if (discovery_) {
    if (auto stopped = discovery_->Stop(deadline); !stopped) {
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
  // Their windows' tasks end with the stop; the counts read as they were.
  StopCounters();
  return errs.AsResult();
}

void RepoSender::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kBackendAlertTriggeredEvent) return;
  const auto* alert = event.Payload.As<model::AlertRecord>();
  if (alert == nullptr) {
    logger_->Debug(
        "%s received event:BackendAlertTriggeredEvent with incompatible payload type: want: "
        "core.AlertRecord, got: %s",
        view_.name, event.Payload.TypeName());
    return;
  }
  logger_->Trace("Received backend alert: %v", event.Payload);
  // Caches the capture's path, so its logs written later land where the backend expects them.
  if (auto fqac = repos_.fqac.Get()) {
    if (auto path = fqac->GetAlertFQACPath(Background(clock_), *alert); !path) {
      logger_->Debug("%s could not get the fqac path of a backend alert, err: %v", view_.name,
                     path.error());
    }
  }
}

// ---- gates ----------------------------------------------------------------------------------

bool RepoSender::ArchiveAllowed() {
  auto r = repos_.archive.Get();
  if (!r) return false;
  if (!r->IsThrottled()) return true;
  if (throttled_archive_) throttled_archive_->Add(1);
  return false;
}

bool RepoSender::LogAllowed(std::string_view traced_name) {
  auto r = repos_.log.Get();
  if (!r) return false;
  if (!r->IsThrottled()) return true;
  if (!traced_name.empty() && logger_->TraceOn()) {
    logger_->Trace("Log/event with name %s will be throttled", traced_name);
  }
  if (throttled_log_) throttled_log_->Add(1);
  return false;
}

bool RepoSender::MetricThrottled() {
  auto r = repos_.metric.Get();
  if (!r || !r->IsThrottled()) return false;
  if (throttled_metric_) throttled_metric_->Add(1);
  return true;
}

// ---- queueing -------------------------------------------------------------------------------

Result<void> RepoSender::SendArchives(std::vector<model::ArchiveData> list,
                                      const model::PushOptions& options) {
  auto r = repos_.archive.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(ListItem(
      std::move(list), "postArchiveData", "([]types.ArchiveData)",
      [this](const Context& ctx, const std::vector<model::ArchiveData>& l) {
        return records::PostArchiveData(ctx, l, view_.tag, view_.host, repos_.archive.Get());
      },
      options));
}

Result<void> RepoSender::SendFqacLogs(std::vector<stores::elastic::Log> list,
                                      const model::PushOptions& options) {
  auto r = repos_.fqac.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(ListItem(
      std::move(list), "postFqacLogs", "([]*elastic.Log)",
      [this](const Context& ctx, const std::vector<stores::elastic::Log>& l) {
        return records::PostFqacLogs(ctx, l, repos_.fqac.Get());
      },
      options));
}

Result<void> RepoSender::SendHealth(std::vector<model::HealthEntry> list,
                                    const model::PushOptions& options) {
  auto r = repos_.health.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(ListItem(
      std::move(list), "postHealthLogs", "([]*core.HealthEntry)",
      [this](const Context& ctx, const std::vector<model::HealthEntry>& l) {
        return records::PostHealthLogs(ctx, l, repos_.health.Get());
      },
      options));
}

Result<void> RepoSender::SendLogs(std::vector<stores::elastic::Log> list,
                                  const model::PushOptions& options) {
  auto r = repos_.log.Get();
  if (list.empty() || !r) return Ok();
  return r->Push(ListItem(
      std::move(list), "postLogs", "([]*elastic.Log)",
      [this](const Context& ctx, const std::vector<stores::elastic::Log>& l) {
        return records::PostLogs(ctx, l, repos_.log.Get());
      },
      options));
}

Result<void> RepoSender::SendMetrics(std::vector<model::DataPoint> list,
                                     const model::PushOptions& options) {
  auto r = repos_.metric.Get();
  if (list.empty() || !r) return Ok();
  if (view_.column_filter) {
    for (auto& p : list) view_.column_filter->DropAttributeColumns(p.Attributes, p.Name);
  }
  auto item = std::make_shared<repo::metric::RepoItem>();
  item->Points = std::move(list);
  item->Options = options;
  // Each member writes through itself; a member replaced meanwhile hands its items to the
  // kind's current repository, so none is lost to a replacement.
  item->Write = [this](const Context& ctx, const std::vector<model::DataPoint>& points,
                       const std::shared_ptr<repo::metric::Repo>& bound) {
    std::shared_ptr<repo::metric::Repo> target = bound;
    if (!target || target->Stopped()) {
      target = repo::metric::Successor(repos_.metric.Get(), bound);
    }
    return records::PostMetrics(ctx, points, target, *logger_);
  };
  item->Wrong = records::WrongData("postMetrics", "[]*core.DataPoint");
  return r->Push(item);
}

// ---- reports --------------------------------------------------------------------------------

void RepoSender::AddHealth(fq::Health& h) const {
  // The zero time while never started.
  const int64_t started = started_at_ns_.load();
  h.Metrics["started_at"] =
      Value(started == 0 ? std::string("0001-01-01T00:00:00Z")
                         : codec::FormatTime(WallTime(std::chrono::nanoseconds(started))));
  auto err = last_discovery_err_.Get();
  h.Metrics["last_discovery_err"] =
      Value(err ? err->message() : std::string(texts_.no_discovery_error));
  auto count = [](const std::shared_ptr<metrics::Counter>& c) { return Value::Float64(Count(c)); };
  h.Metrics["recent_get_repo_failures.count.one_hour"] = count(recent_get_repo_failures_);
  h.Metrics["throttled_archive.count.one_hour"] = count(throttled_archive_);
  h.Metrics["throttled_log.count.one_hour"] = count(throttled_log_);
  h.Metrics["throttled_metric.count.one_hour"] = count(throttled_metric_);
}

int64_t RepoSender::TotalBytes() const { return factory_ ? factory_->TotalBytes() : 0; }

std::optional<model::ArchiveStoreConf> RepoSender::GetArchiveStoreConf() const {
  if (!running_.load()) return std::nullopt;
  auto r = repos_.archive.Get();
  if (!r) return std::nullopt;
  return r->ArchiveStoreConf();
}

}  // namespace fq::backend::pusher
