// The archive reporter owns the flushing of one archive writer: every 5 seconds it checks the
// writer and pushes its archive when the flush interval has passed since the last upload, the
// byte limit is reached, or an alert or a metric finding asks for the lines around it.
//
//   auto r = NewArchiveReporter(rt, "user", pusher, writer, "json", "gzip",
//                               {.PathPrefix = template, .IntegrationName = "s3-out"});
//   r->Start(ctx);  ...  r->Stop(deadline);   // Stop pushes what the writer still holds
//
// A reporter with a path prefix and an integration name announces each delivered archive with
// "archive-file-flushed" (scope: the integration name, payload: the path prefix); it pushes in
// synchronous mode so that the event follows the delivery.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fq/archive/runtime.h"
#include "fq/base/component.h"
#include "fq/base/task.h"
#include "fq/metrics/instruments.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/pusher.h"

namespace fq::archive {

inline constexpr Duration kReporterCheckInterval = std::chrono::seconds(5);

// Why the last flush happened.
enum class FlushReason : int32_t {
  kNone = 0,
  kSize = 1,      // the writer reached the byte limit
  kInterval = 2,  // the flush interval passed since the last upload
  kAlert = 3,     // an alert was triggered (with FlushOnFQAC)
  kFinding = 4,   // the backend reported a metric finding (with FlushOnMetricFinding)
};

struct ReporterOptions {
  int64_t MaxByteLimit = kDefaultMaxByteLimit;  // 0 or less keeps the default
  Duration FlushInterval = kDefaultFlushInterval;
  bool FlushOnFQAC = false;
  bool FlushOnMetricFinding = false;
  std::string PathPrefix{};
  std::string IntegrationName{};
  // Where "archive-file-flushed" goes; the run's event manager when absent.
  std::shared_ptr<model::EventManager> EventMgr{};
};

class ArchiveReporter final : public Component,
                              public model::Subscriber,
                              public std::enable_shared_from_this<ArchiveReporter> {
 public:
  ~ArchiveReporter() override;

  // "archive-reporter-<name>-<encoding>-<compression>".
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Ends the check task, pushes what the writer holds (synchronously), deregisters. A second
  // call does nothing.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  // "alert-triggered" and "finding-triggered"; other events are ignored.
  void ProcessEvent(const model::EventData& event) override;

  // The check the task runs each tick (exposed for the pairs' and tests' use).
  void Check();

  FlushReason last_flush_reason() const {
    return static_cast<FlushReason>(last_flush_reason_.load());
  }

  struct Counters;

 private:
  friend std::shared_ptr<ArchiveReporter> NewArchiveReporter(
      const WriterView&, std::string, std::shared_ptr<model::Pusher>,
      std::shared_ptr<model::RawObservationsWriter>, std::string_view, std::string_view,
      ReporterOptions);
  ArchiveReporter(const WriterView& rt, std::string name, std::shared_ptr<model::Pusher> pusher,
                  std::shared_ptr<model::RawObservationsWriter> writer, ReporterOptions options);

  // Takes the writer's archive and pushes it; true when a batch was pushed. `last`: the push at
  // the stop, whose failure gives the archive's lines up so that the next run reads them again.
  Result<bool> Flush(bool sync, bool last = false);
  void RecordOutcome(const Result<bool>& r);
  void Announce(const Result<bool>& r);
  void Run();
  bool Announces() const { return !opts_.PathPrefix.empty() && !opts_.IntegrationName.empty(); }

  WriterView rt_;
  std::string name_;
  std::shared_ptr<model::Pusher> pusher_;
  std::shared_ptr<model::RawObservationsWriter> writer_;
  ReporterOptions opts_;
  std::unique_ptr<Counters> counters_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_once_{false};
  std::atomic<bool> alert_triggered_{false};
  std::atomic<bool> metric_finding_triggered_{false};
  std::atomic<int32_t> last_flush_reason_{0};
  std::mutex err_mu_;
  std::optional<Error> last_err_;
  mutable std::mutex upload_mu_;
  WallTime last_upload_time_;
  std::unique_ptr<Ticker> ticker_;
  CancelFunc cancel_;
  Context own_ctx_;
  Task task_;
  std::shared_ptr<model::Reporter> health_reporter_;
};

std::shared_ptr<ArchiveReporter> NewArchiveReporter(
    const WriterView& rt, std::string name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<model::RawObservationsWriter> writer, std::string_view encoding,
    std::string_view compression, ReporterOptions options = {});

}  // namespace fq::archive
