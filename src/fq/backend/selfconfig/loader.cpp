#include "fq/backend/selfconfig/loader.h"

#include "fq/backend/internal/diff.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/base/time_range.h"
#include "fq/codec/record.h"
#include "fq/model/backend.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::backend::selfconfig {

namespace {

constexpr std::string_view kName = "SelfConfigurationLoader";
constexpr int64_t kDefaultArchiveIntervalSeconds = 900;
constexpr int64_t kDefaultArchiveBytes = 32'000'000;

}  // namespace

Duration CheckInterval(const runtime::Vars& vars, runtime::Logger& logger) {
  std::string text = vars.Get("FQ_SELF_CONFIG_CHECK_INTERVAL");
  if (text.empty()) return kDefaultCheckInterval;
  auto d = ParseDuration(text);
  if (!d) return kDefaultCheckInterval;
  if (*d <= Duration{0}) {
    logger.Warn("FQ_SELF_CONFIG_CHECK_INTERVAL=%q is not a positive duration, using %v", text,
                kDefaultCheckInterval);
    return kDefaultCheckInterval;
  }
  return *d;
}

SelfConfigurationLoader::SelfConfigurationLoader(std::shared_ptr<model::EventManager> events,
                                                 std::shared_ptr<model::AdminClient> admin,
                                                 runtime::Logger& logger, Duration interval,
                                                 CompactorGetter compactor, Clock* clock)
    : events_(std::move(events)),
      admin_(std::move(admin)),
      logger_(logger),
      compactor_(std::move(compactor)),
      clock_(clock != nullptr ? *clock : SystemClock()),
      interval_(interval > Duration{0} ? interval : kDefaultCheckInterval) {
  auto [ctx, cancel] = WithCancel(Background(clock_));
  ctx_ = ctx;
  cancel_ = cancel;
  if (!events_) events_ = std::make_shared<model::NoOpEventMgr>();
}

SelfConfigurationLoader::~SelfConfigurationLoader() { (void)Stop(Background()); }

void SelfConfigurationLoader::Start(bool enabled) {
  if (!enabled) return;
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return;
  // Get has the record when Start returns, when the fetch succeeds.
  Refresh();
  task_ = runtime::StartTask(logger_, std::string(kName), [this] { Run(); });
  logger_.Debug("%s started with check interval: %v", kName, interval_);
}

Result<void> SelfConfigurationLoader::Start(const Context&) {
  Start(true);
  return Ok();
}

void SelfConfigurationLoader::Run() {
  auto ticker = clock_.NewTicker(interval_);
  if (!ticker) {
    logger_.Error("%s cannot tick, err: %v", kName, ticker.error());
    return;
  }
  RunEvery(ctx_, **ticker, [this] { Refresh(); });
}

Result<void> SelfConfigurationLoader::Stop(const Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  cancel_();
  if (task_.joinable()) task_.Join();
  logger_.Debug("%s stopped", kName);
  return Ok();
}

fq::Health SelfConfigurationLoader::Health() {
  fq::Health h;
  h.Status = std::string(running_.load() ? kHealthOK : kHealthNOK);
  h.Metrics["component"] = Value(std::string(kName));
  h.Metrics["running"] = Value(running_.load());
  return h;
}

std::shared_ptr<model::AgentLogIngestResourcePayload> SelfConfigurationLoader::Get() {
  std::shared_lock lock(mu_);
  if (!configuration_) return nullptr;
  return std::make_shared<model::AgentLogIngestResourcePayload>(*configuration_);
}

void SelfConfigurationLoader::Refresh() {
  logger_.DebugC(ctx_, "%s fetching self-configuration", kName);
  auto res = admin_->GetAgentLogConfiguration(ctx_);
  if (!res) {
    logger_.TraceC(ctx_, "%s failed to get self-configuration, err: %v", kName, res.error());
    return;
  }
  if (!*res) {
    logger_.TraceC(ctx_, "%s got nil self-configuration. It is not setup for this org", kName);
    return;
  }
  auto decoded = codec::DecodeJson<model::AgentLogIngestResourcePayload>((*res)->Payload);
  if (!decoded) {
    logger_.TraceC(ctx_, "%s failed to parse self-configuration config payload, err: %v", kName,
                   decoded.error());
    return;
  }
  auto next = std::make_shared<const model::AgentLogIngestResourcePayload>(std::move(*decoded));
  std::unique_lock lock(mu_);
  if (configuration_) {
    if (codec::RecordEqual(*configuration_, *next)) {
      logger_.Trace("%s found no change in self-configuration. current conf: %+v", kName,
                    *configuration_);
      return;
    }
    logger_.Trace("%s detected self-configuration change. diff (-current +new): %s", kName,
                  internal::DiffText(Sprintf("%+v", *configuration_), Sprintf("%+v", *next)));
  }
  configuration_ = next;
  logger_.DebugC(ctx_, "%s has set its configuration to %+v", kName, *next);
  UpdateLocked();
  // The subscribers get the record the loader keeps; they treat it as read-only.
  model::EventData event;
  event.Type = std::string(model::kAgentSelfConfigurationChangedEvent);
  event.Payload = std::const_pointer_cast<model::AgentLogIngestResourcePayload>(next);
  events_->Emit(event);
}

void SelfConfigurationLoader::UpdateFQArchiveCompaction() {
  std::unique_lock lock(mu_);
  UpdateLocked();
}

void SelfConfigurationLoader::UpdateLocked() {
  std::shared_ptr<model::ICompactorClient> client = compactor_ ? compactor_() : nullptr;
  if (!client) {
    logger_.Debug("FQ archive compaction is disabled because compact client is nil");
    return;
  }
  std::shared_ptr<model::ArchiveConfiguration> archive =
      configuration_ ? configuration_->ArchiveConf : nullptr;
  if (archive && archive->EnableCompaction && archive->FQArchiveEncoding == "avro" &&
      archive->FQArchiveCompression == "zstd") {
    int64_t secs = archive->FQArchiveIntervalSeconds > 0 ? archive->FQArchiveIntervalSeconds
                                                         : kDefaultArchiveIntervalSeconds;
    int64_t bytes = archive->FQArchiveFlushBytesLimit > 0 ? archive->FQArchiveFlushBytesLimit
                                                          : kDefaultArchiveBytes;
    auto r = client->RegisterFQDestination("fq-archive", "archive", "ArchiveLogPayload",
                                           ClampedDuration<std::chrono::seconds>(secs), bytes);
    if (!r) {
      logger_.Error("Failed to register FQ archive compaction with compactor client: %v",
                    r.error());
      return;
    }
    logger_.Debug("FQ archive compaction is enabled: self_archive_conf: %+v", *archive);
    return;
  }
  client->UnregisterFQDestination("fq-archive");
  if (archive) {
    logger_.Debug("FQ archive compaction is disabled: self_archive_conf: %+v", *archive);
  } else {
    logger_.Debug("FQ archive compaction is disabled: self_archive_conf: %v", "<nil>");
  }
}

}  // namespace fq::backend::selfconfig
