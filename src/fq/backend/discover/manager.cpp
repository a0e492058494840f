#include "fq/backend/discover/manager.h"

#include "fq/backend/repo/repo.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/record.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::backend::discover {

namespace {

template <class P>
Result<std::shared_ptr<P>> DecodePayload(const std::string& text) {
  auto decoded = codec::DecodeJson<P>(text);
  if (!decoded) return decoded.error();
  return std::make_shared<P>(std::move(*decoded));
}

}  // namespace

std::shared_ptr<Manager> NewManager(DiscoveryView rt, std::string_view name) {
  return std::make_shared<Manager>(std::move(rt), name);
}

Manager::Manager(DiscoveryView rt, std::string_view name)
    : name_(Sprintf("DiscoveryManager-%s", name)),
      rt_(std::move(rt)),
      logger_(rt_.logger ? *rt_.logger : runtime::GetDefaultLogger()),
      clock_(rt_.clock != nullptr ? *rt_.clock : SystemClock()) {
  if (!rt_.health) rt_.health = model::NoOpHealthManager();
  metrics::FixedTagGauges gauges(rt_.tag);
  auto attr = std::make_shared<model::ObservationAttributes>();
  attr->Source = Sprintf("%s|stat|%s|agent|%s", rt_.tag, rt_.host, rt_.host);
  attr->SourceType = "agent";
  attr->SourceName = rt_.host;
  auto counter = metrics::BuildCounter(gauges, {"recent_discovery_failures", "count"})
                     .WithAttr(attr)
                     .WithRate(metrics::kOneHour)
                     .WithClock(clock_)
                     .Build();
  if (counter) failures_ = *counter;
  if (rt_.loader) ApplySelfConfiguration(rt_.loader->Get());
}

Manager::~Manager() {
  if (loop_started_) (void)Stop(Background());
  if (failures_) failures_->Stop();
}

Result<void> Manager::Start(const Context&) {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  logger_.Debug("%s starting", name_);
  if (rt_.events) {
    if (auto subscribed = rt_.events->Subscribe(model::kAgentSelfConfigurationChangedEvent, "",
                                                shared_from_this());
        !subscribed) {
      logger_.Debug("%s could not subscribe to event: %s, err: %v", name_,
                    model::kAgentSelfConfigurationChangedEvent, subscribed.error());
    }
  }
  rt_.health->Register(name_, std::shared_ptr<model::Reporter>(shared_from_this(), this));
  auto first = DoWithExpBackoffC(
      Background(clock_), [this]() -> Result<void> { return Discover(Background(clock_)); },
      kStartRetryInterval, kStartRetryTime);
  if (!first) return Errorf("discovery failed after retrying for 10s, err: %v", first.error());
  loop_started_ = true;
  task_ = runtime::StartTask(logger_, name_, [this] { Run(); });
  return Ok();
}

Result<void> Manager::Stop(const Context&) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  logger_.Debug("%s stopping", name_);
  // A start whose first discovery failed left no loop to wait for.
  if (loop_started_) {
    (void)stop_.TrySend(true);
    if (task_.joinable()) task_.Join();
    loop_started_ = false;
  }
  if (failures_) failures_->Stop();
  if (rt_.events) rt_.events->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
  rt_.health->Deregister(name_);
  logger_.Debug("%s stopped", name_);
  return Ok();
}

void Manager::Run() {
  logger_.Debug("%s started with DiscoveryInterval: %v, DiscoveryFailureLimitPerHour: %v", name_,
                kDiscoveryInterval, kDiscoveryFailureLimitPerHour);
  auto ticker = clock_.NewTicker(kDiscoveryInterval);
  if (ticker) {
    while (true) {
      std::optional<WallTime> tick;
      std::optional<bool> stop;
      if (Select({RecvCase((*ticker)->C(), tick), RecvCase(stop_, stop)}) != 0) break;
      auto found = Discover(Background(clock_));
      if (found) continue;
      {
        std::lock_guard lock(last_err_mu_);
        last_err_ = found.error();
      }
      double count = 0;
      if (failures_) {
        failures_->Add(1);
        count = failures_->Get();
      }
      if (count >= kDiscoveryFailureLimitPerHour) {
        logger_.Error("Failed to discover fernquill backends %d times in last hour, err: %v",
                      static_cast<int64_t>(count), found.error());
      } else {
        logger_.Debug("Failed to discover fernquill backends, err: %v", found.error());
      }
    }
    (*ticker)->Stop();
  }
  logger_.Debug("Returning from %s.run()", name_);
}

Result<void> Manager::Discover(const Context& ctx) {
  multierr::Error errs;
  errs.Append(DiscoverArchive(ctx));
  errs.Append(DiscoverLog(ctx));
  DiscoverFqac();
  DiscoverHealth();
  errs.Append(DiscoverMetric(ctx));
  return errs.AsResult();
}

Result<void> Manager::DiscoverArchive(const Context& ctx) {
  auto got = rt_.admin->GetArchiveBackend(ctx);
  if (!got) return got.error();
  std::unique_lock lock(mu_);
  backends_.erase(std::string(kArchive));
  if (!*got) {
    logger_.Trace("Archive backend is not provisioned for this org");
    return Ok();
  }
  if ((*got)->Type != "s3") {
    return Errorf("archive backend type: %q is not supported by this version of agent",
                  (*got)->Type);
  }
  auto payload = DecodePayload<model::ArchiveStoreResourcePayload>((*got)->Payload);
  if (!payload) return Errorf("failed to parse archive resource payload, err: %v", payload.error());
  backends_[std::string(kArchive)] = {*payload};
  return Ok();
}

Result<void> Manager::DiscoverLog(const Context& ctx) {
  auto got = rt_.admin->GetLogBackend(ctx);
  if (!got) return got.error();
  std::unique_lock lock(mu_);
  backends_.erase(std::string(kLog));
  if (!*got) {
    logger_.Trace("Log backend is not provisioned for this org");
    return Ok();
  }
  if ((*got)->Type != "elasticco") {
    return Errorf("log backend type: %q is not supported by this version of agent", (*got)->Type);
  }
  auto payload = DecodePayload<model::ElasticResourcePayload>((*got)->Payload);
  if (!payload) return Errorf("failed to parse elastic resource payload, err: %v", payload.error());
  backends_[std::string(kLog)] = {*payload};
  return Ok();
}

void Manager::DiscoverFqac() {
  std::unique_lock lock(mu_);
  backends_.erase(std::string(kFqac));
  if (fqac_conf_ && fqac_conf_->UseS3Upload) {
    backends_[std::string(kFqac)] = {std::make_shared<model::FqacS3Payload>()};
  } else if (auto it = backends_.find(kLog); it != backends_.end()) {
    backends_[std::string(kFqac)] = it->second;
  }
}

void Manager::DiscoverHealth() {
  std::unique_lock lock(mu_);
  backends_.erase(std::string(kHealth));
  if (health_conf_ && health_conf_->UseS3Upload) {
    backends_[std::string(kHealth)] = {std::make_shared<model::HealthS3Payload>()};
  } else if (auto it = backends_.find(kLog); it != backends_.end()) {
    backends_[std::string(kHealth)] = it->second;
  }
}

Result<void> Manager::DiscoverMetric(const Context& ctx) {
  // Readers wait for the request, so no selection sees the S3 entry without the store.
  std::unique_lock lock(mu_);
  backends_.erase(std::string(kMetric));
  std::vector<std::shared_ptr<model::BackendPayload>> list;
  if (metric_conf_ && metric_conf_->IsAnyS3IngestionEnabled()) {
    list.push_back(std::make_shared<MetricReportPayload>(*metric_conf_));
  }
  auto store = [&] {
    if (!list.empty()) backends_[std::string(kMetric)] = list;
  };
  auto got = rt_.admin->GetMetricBackend(ctx);
  if (!got) {
    store();
    return got.error();
  }
  if (!*got) {
    logger_.Trace("Metric backend is not provisioned for this org");
    store();
    return Ok();
  }
  const std::string& type = (*got)->Type;
  if (type == "influxdb") {
    auto payload = DecodePayload<model::InfluxResourcePayload>((*got)->Payload);
    if (!payload) {
      store();
      return Errorf("failed to parse influx DB resource payload, err: %v", payload.error());
    }
    list.push_back(*payload);
  } else if (type == "elasticco") {
    auto payload = DecodePayload<model::ElasticResourcePayload>((*got)->Payload);
    if (!payload) {
      store();
      return Errorf("failed to parse elasticsearch resource payload, err: %v", payload.error());
    }
    (*payload)->Index = "fq-agent-metric";
    list.push_back(*payload);
  } else {
    store();
    return Errorf("metric backend type: %q is not supported by this version of agent", type);
  }
  store();
  return Ok();
}

std::optional<std::vector<std::shared_ptr<model::BackendPayload>>> Manager::GetBackends(
    std::string_view type) {
  if (running_.load() != 1) return std::nullopt;
  std::shared_lock lock(mu_);
  auto it = backends_.find(type);
  if (it == backends_.end()) return std::nullopt;
  return it->second;
}

Result<model::MetricReportConfigurationPayload> Manager::MetricsIngestionSettings() {
  std::shared_lock lock(mu_);
  if (!metric_conf_) return Errorf("metric report configuration is not set");
  return *metric_conf_;
}

void Manager::ProcessEvent(const model::EventData& event) {
  if (event.Type != model::kAgentSelfConfigurationChangedEvent) return;
  using Conf = std::shared_ptr<model::AgentLogIngestResourcePayload>;
  const Conf* conf = event.Payload.As<Conf>();
  if (conf == nullptr) {
    logger_.Debug(
        "%s received AgentSelfConfigurationChangedEvent with incompatible payload type: want: "
        "*core.AgentLogIngestResourcePayload, got: %s",
        name_, event.Payload.TypeName());
    return;
  }
  logger_.Trace("%s received agent log ingest resource configuration with payload: %+v", name_,
                event.Payload);
  ApplySelfConfiguration(*conf);
}

void Manager::ApplySelfConfiguration(
    const std::shared_ptr<model::AgentLogIngestResourcePayload>& conf) {
  std::unique_lock lock(mu_);
  if (!conf) {
    logger_.Debug("%s is setting all reporting confs to nil", name_);
    fqac_conf_.reset();
    health_conf_.reset();
    metric_conf_.reset();
    return;
  }
  fqac_conf_ = conf->FQACReportConf;
  logger_.Debug("%s has set fqacReportConf: %+v", name_, fqac_conf_);
  health_conf_ = conf->HealthReportConfiguration;
  logger_.Debug("%s has set healthReportConf: %+v", name_, health_conf_);
  metric_conf_ = conf->MetricReportConf;
  logger_.Debug("%s has set metricReportConf: %+v", name_, metric_conf_);
}

model::Health Manager::Health() {
  model::Health h;
  const bool running = running_.load() == 1;
  h.Status = std::string(running ? kHealthOK : kHealthNOK);
  h.Metrics["running"] = Value(running);
  h.Metrics["component"] = Value(std::string("discovery_manager"));
  {
    std::lock_guard lock(last_err_mu_);
    h.Metrics["last_discovery_err"] = last_err_ ? Value(last_err_->message()) : Value();
  }
  h.Metrics["discover_failure_count_1h"] = Value(failures_ ? failures_->Get() : 0.0);
  return h;
}

}  // namespace fq::backend::discover
