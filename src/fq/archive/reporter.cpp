#include "fq/archive/reporter.h"

#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/codec/json.h"
#include "fq/metrics/names.h"
#include "fq/model/alert.h"
#include "fq/runtime/start_task.h"

namespace fq::archive {

struct ArchiveReporter::Counters {
  std::shared_ptr<metrics::Counter> err;
  std::shared_ptr<metrics::Counter> success;
  std::shared_ptr<metrics::Counter> recent_err;
  std::shared_ptr<metrics::Counter> recent_success;
  std::shared_ptr<metrics::Counter> archived_bytes;
};

namespace {

// Registered with the health manager; the reporter may go before the registration does.
class HealthHook final : public model::Reporter {
 public:
  explicit HealthHook(std::weak_ptr<ArchiveReporter> r) : r_(std::move(r)) {}
  model::Health Health() override {
    if (auto r = r_.lock()) return r->Health();
    return LifecycleHealth("archive_reporter", false);
  }

 private:
  std::weak_ptr<ArchiveReporter> r_;
};

}  // namespace

std::shared_ptr<ArchiveReporter> NewArchiveReporter(
    const WriterView& rt, std::string name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<model::RawObservationsWriter> writer, std::string_view encoding,
    std::string_view compression, ReporterOptions options) {
  return std::shared_ptr<ArchiveReporter>(
      new ArchiveReporter(rt, Sprintf("archive-reporter-%s-%s-%s", name, encoding, compression),
                          std::move(pusher), std::move(writer), std::move(options)));
}

ArchiveReporter::ArchiveReporter(const WriterView& rt, std::string name,
                                 std::shared_ptr<model::Pusher> pusher,
                                 std::shared_ptr<model::RawObservationsWriter> writer,
                                 ReporterOptions options)
    : rt_(rt),
      name_(std::move(name)),
      pusher_(std::move(pusher)),
      writer_(std::move(writer)),
      opts_(std::move(options)),
      counters_(std::make_unique<Counters>()) {
  if (opts_.MaxByteLimit <= 0) opts_.MaxByteLimit = kDefaultMaxByteLimit;
  if (opts_.FlushInterval <= Duration(0)) opts_.FlushInterval = kDefaultFlushInterval;
  if (opts_.EventMgr == nullptr) opts_.EventMgr = rt_.event_manager;
  if (opts_.EventMgr == nullptr) opts_.EventMgr = std::make_shared<model::NoOpEventMgr>();
  counters_->err = BuildAgentCounter(rt_, {"error", "count"}, metrics::kNoRate);
  counters_->success = BuildAgentCounter(rt_, {"success", "count"}, metrics::kNoRate);
  counters_->recent_err = BuildAgentCounter(rt_, {"error", "count"}, metrics::kOneMinute);
  counters_->recent_success = BuildAgentCounter(rt_, {"success", "count"}, metrics::kOneMinute);
  counters_->archived_bytes = BuildAgentCounter(rt_, {"archived_bytes", "count"}, metrics::kNoRate);
  last_upload_time_ = rt_.clock->Now();
  auto [ctx, cancel] = WithCancel(Background());
  own_ctx_ = ctx;
  cancel_ = cancel;
  if (rt_.logger) {
    rt_.logger->Debug(
        "%s started with flushInterval: %v, checkInterval: %v, maxByteLimit: %v, flushOnFQAC: %v, "
        "flushOnMetricFinding: %v",
        name_, opts_.FlushInterval, kReporterCheckInterval, opts_.MaxByteLimit, opts_.FlushOnFQAC,
        opts_.FlushOnMetricFinding);
  }
}

ArchiveReporter::~ArchiveReporter() {
  cancel_();
  if (task_.joinable()) task_.Join();
}

Result<void> ArchiveReporter::Start(const Context&) {
  if (stopped_once_.load()) return Ok();  // not restarted after Stop
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  health_reporter_ = std::make_shared<HealthHook>(weak_from_this());
  if (rt_.health_manager) rt_.health_manager->Register(name_, health_reporter_);
  // Armed before the task runs, so the first check is one interval after Start.
  auto t = rt_.clock->NewTicker(kReporterCheckInterval);
  if (t) ticker_ = std::move(*t);
  if (rt_.logger) rt_.logger->Debug("%s started", name_);
  auto run = [this] { Run(); };
  task_ = rt_.logger ? runtime::StartTask(*rt_.logger, name_, run) : StartNamedTask(name_, run);
  return Ok();
}

void ArchiveReporter::Run() {
  if (ticker_) RunEvery(own_ctx_, *ticker_, [this] { Check(); });
  if (rt_.logger) rt_.logger->Debug("Stopping ArchiveReporter.run() for %s", name_);
}

void ArchiveReporter::Check() {
  WallTime last;
  {
    std::lock_guard lock(upload_mu_);
    last = last_upload_time_;
  }
  const Duration elapsed = rt_.clock->Now() - last;
  const int64_t size = writer_->Len();
  const int64_t count = writer_->Count();
  bool expected = true;
  const bool alert = opts_.FlushOnFQAC && alert_triggered_.compare_exchange_strong(expected, false);
  expected = true;
  const bool finding = opts_.FlushOnMetricFinding &&
                       metric_finding_triggered_.compare_exchange_strong(expected, false);
  if (rt_.logger) {
    rt_.logger->Trace(
        "%s checking archive threshold, current buffer size %d bytes and %.2f seconds since last "
        "upload time. alertTriggered: %v, metricFindingTriggered: %v",
        name_, size, std::chrono::duration<double>(elapsed).count(), alert, finding);
  }
  // A writer that holds records is not empty even while its compressor holds every byte back.
  if (count == 0) {
    if (rt_.logger) {
      rt_.logger->Trace("%s not flushing in this round because currentByteSize is zero", name_);
    }
    return;
  }
  FlushReason reason = FlushReason::kNone;
  if (elapsed >= opts_.FlushInterval) {
    reason = FlushReason::kInterval;
  } else if (size >= opts_.MaxByteLimit) {
    reason = FlushReason::kSize;
  } else if (alert) {
    reason = FlushReason::kAlert;
  } else if (finding) {
    reason = FlushReason::kFinding;
  }
  if (reason == FlushReason::kNone) return;
  last_flush_reason_.store(static_cast<int32_t>(reason));
  auto r = Flush(Announces());
  RecordOutcome(r);
  Announce(r);
}

Result<bool> ArchiveReporter::Flush(bool sync, bool last) {
  if (rt_.logger) rt_.logger->Trace("%s flushing the buffer with sync mode: %v", name_, sync);
  const int64_t n = writer_->Len();
  auto batch = writer_->GetDataAsObservationsAndReset();
  if (!batch) return batch.error();
  bool pushed = false;
  if (batch->has_value()) {
    model::Observations& b = **batch;
    b.PushOptions.SyncMode = sync;
    int64_t bytes = 0;
    for (const auto& g : b.Groups) {
      for (const auto& o : g->Observations) bytes += static_cast<int64_t>(o->Bytes.size());
    }
    if (auto p = pusher_->BatchPush(b); !p) {
      if (last) model::AbandonAll(b.PushOptions.Acks);
      return p.error();
    }
    // The bytes of the files pushed; a file handed on by path counts its size on disk.
    counters_->archived_bytes->Add(static_cast<double>(bytes > 0 ? bytes : n));
    pushed = true;
  }
  std::lock_guard lock(upload_mu_);
  last_upload_time_ = rt_.clock->Now();
  return pushed;
}

void ArchiveReporter::RecordOutcome(const Result<bool>& r) {
  if (r) {
    counters_->success->Add(1);
    counters_->recent_success->Add(1);
    return;
  }
  counters_->err->Add(1);
  counters_->recent_err->Add(1);
  {
    std::lock_guard lock(err_mu_);
    last_err_ = r.error();
  }
  if (rt_.logger) rt_.logger->Warn("%s failed to flush archives, err: %v", name_, r.error());
}

// Announced only once the archive was delivered: its listeners delete what it holds.
void ArchiveReporter::Announce(const Result<bool>& r) {
  if (!Announces() || !r || !*r) return;
  model::EventData e;
  e.Type = std::string(model::kArchiveFileFlushedEvent);
  e.Scope = opts_.IntegrationName;
  e.Payload = opts_.PathPrefix;
  opts_.EventMgr->Emit(e);
}

Result<void> ArchiveReporter::Stop(const Context& deadline) {
  (void)deadline;
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) {
    stopped_once_.store(true);
    return Ok();
  }
  stopped_once_.store(true);
  cancel_();
  if (task_.joinable()) task_.Join();
  // The last archive is pushed in this task, after the check task ended, so the two never
  // flush at once.
  if (writer_->Count() > 0) {
    auto r = Flush(true, true);
    RecordOutcome(r);
    Announce(r);
  }
  if (rt_.health_manager) rt_.health_manager->Deregister(name_);
  counters_->err->Stop();
  counters_->success->Stop();
  counters_->recent_err->Stop();
  counters_->recent_success->Stop();
  counters_->archived_bytes->Stop();
  if (rt_.logger) rt_.logger->Debug("%s stopped", name_);
  return Ok();
}

fq::Health ArchiveReporter::Health() {
  std::lock_guard lock(err_mu_);
  const double recent_err = counters_->recent_err->Get();
  const double recent_success = counters_->recent_success->Get();
  const double total = recent_err + recent_success;
  const double ratio = total > 0 ? recent_err / total : 0;
  const bool running = running_.load();
  fq::Health h;
  h.Status = std::string(running && ratio <= 0.1 ? kHealthOK : kHealthNOK);
  h.Metrics["running"] = Value(running);
  h.Metrics["component"] = Value("archive_reporter");
  h.Metrics["last_error"] = Value(last_err_ ? last_err_->message() : std::string("<nil>"));
  h.Metrics["buffer_byte_size"] = Value::Int64(writer_->Len());
  {
    std::lock_guard upload(upload_mu_);
    h.Metrics["last_upload_time"] = Value(codec::FormatTime(last_upload_time_));
  }
  h.Metrics["last_flush_reason"] = Value::Int32(last_flush_reason_.load());
  h.Metrics[counters_->err->Label()] = Value::Float64(counters_->err->Get());
  h.Metrics[counters_->success->Label()] = Value::Float64(counters_->success->Get());
  h.Metrics[counters_->recent_err->Label()] = Value::Float64(recent_err);
  h.Metrics[counters_->recent_success->Label()] = Value::Float64(recent_success);
  return h;
}

void ArchiveReporter::ProcessEvent(const model::EventData& event) {
  const bool alert = event.Type == model::kAlertTriggeredEvent;
  const bool finding = event.Type == model::kFindingTriggeredEvent;
  if (!alert && !finding) return;
  if (rt_.logger) rt_.logger->Trace("%s got a %s event", name_, event.Type);
  if (alert) {
    alert_triggered_.store(true);
    return;
  }
  if (!opts_.FlushOnMetricFinding) {
    if (rt_.logger) {
      rt_.logger->Trace(
          "%s has flushOnMetricFinding=false so ignoring finding triggered event payload", name_);
    }
    return;
  }
  const auto* findings = event.Payload.As<std::vector<model::FindingRecord>>();
  if (findings == nullptr) {
    if (rt_.logger) {
      rt_.logger->Warn("%s got %s event with payload of type %s but expect []core.FindingRecord",
                       name_, event.Type, event.Payload.TypeName());
    }
    return;
  }
  for (const auto& f : *findings) {
    if (f.Type == "metric_alert_finding") {
      if (rt_.logger) rt_.logger->Debug("%s found a new metric finding from backend", name_);
      metric_finding_triggered_.store(true);
      return;
    }
  }
}

}  // namespace fq::archive
