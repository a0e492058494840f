// The agent's own log lines, uploaded to the organisation's object storage: the logger's record
// hook queues each line (never waiting: a full queue drops it), the uploader's task encodes
// them into an in-memory archive (gzip'd JSON lines, or Parquet) and, when the archive reaches
// half its byte limit or the flush interval passes, uploads it through a presigned link. While
// a compaction client is reachable, lines go to it instead. What is sent and how often follows
// the agent self-configuration.
//
//   auto up = SelfLogUploader::New(view, compactor);   // started; hooks installed
//   ...
//   up->Stop(deadline);   // drains, uploads what is left, puts the no-op hooks back
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/model/archive_payload.h"
#include "fq/model/backend_services.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::backend::selflog {

inline constexpr size_t kDefaultQueueSize = 1000;
inline constexpr int64_t kDefaultMaxBytes = 16 << 20;
inline constexpr int64_t kTraceMaxBytes = 1 << 20;
inline constexpr Duration kCheckInterval = std::chrono::seconds(60);
inline constexpr Duration kLinkLifetime = std::chrono::minutes(30);

// What the uploader takes of its run.
struct UploaderView {
  std::shared_ptr<model::AdminClient> admin;
  std::shared_ptr<model::EventManager> events;             // the do-nothing bus when null
  std::shared_ptr<model::HealthManager> health;            // the do-nothing manager when null
  std::shared_ptr<runtime::Logger> logger;                 // the process logger when null
  std::shared_ptr<model::SelfConfigurationLoader> loader;  // none: nothing is applied
  std::string tag;
  std::string org_id;
  std::string host;
  std::string build_version;
  const runtime::Vars* vars = nullptr;  // FQ_SELF_LOG_BUFFER_SIZE; the process table when null
  // FQ_SELF_LOG_FLUSH_INTERVAL, FQ_SELF_LOG_FLUSH_BYTESIZE, FQ_SELF_LOG_FORMAT; the process
  // environment when empty.
  std::function<std::optional<std::string>(const char*)> getenv;
  Clock* clock = nullptr;
  // How long a "cpu" profile samples; selfprofile::kCpuProfileWindow when zero.
  Duration cpu_profile_window{0};
};

class SelfLogUploader final : public model::Subscriber,
                              public model::Reporter,
                              public std::enable_shared_from_this<SelfLogUploader> {
 public:
  // Made and started; never fails.
  static std::shared_ptr<SelfLogUploader> New(UploaderView rt,
                                              std::shared_ptr<model::ICompactorClient> compactor);
  ~SelfLogUploader() override;

  std::string Name() const override { return "SelfLogUploader"; }
  // Drains the queue, uploads what is left, restores the logger's no-op hooks. Idempotent.
  Result<void> Stop(const Context& deadline);
  void ProcessEvent(const model::EventData& event) override;
  fq::Health Health() override;

  // The logger's hooks (the record hook holds the line queue, never the uploader).
  void RecordSelfLog(std::string_view text, runtime::Level level);
  void FlushSelfLogs() { Flush(false); }

  bool LogIngestEnabled() const { return log_enabled_.load() == 1; }
  bool PprofIngestEnabled() const { return pprof_enabled_.load() == 1; }

  struct Impl;

 private:
  explicit SelfLogUploader(UploaderView rt);
  void Start();
  void Run();
  void HandleSelfConfiguration(const model::AgentLogIngestResourcePayload* conf);
  void ApplySelfConfiguration(const model::AgentLogIngestResourcePayload& conf);
  void ReleaseRecordingsLocked();
  bool ConfigureSelfLogs(const model::AgentLogIngestResourcePayload& conf);
  void TryUseCompaction(const std::shared_ptr<model::ICompactorClient>& compactor);
  void ProcessQueued();
  void SetLogIngest(bool on);
  void Process(const model::ArchiveLogPayload& record);
  void Flush(bool force);
  void KeepTrack(const std::optional<Error>& err);
  void ConfigurePprof(const model::AgentLogIngestResourcePayload& conf);
  void CollectAndUploadPprof(std::map<std::string, bool> types);
  std::string PprofTypesText() const;
  static std::string TypesText(const std::map<std::string, bool>& types);
  std::optional<std::string> Getenv(const char* name) const;

  UploaderView rt_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::atomic<int32_t> running_{0};
  std::atomic<int32_t> log_enabled_{0};
  Context life_;
  CancelFunc cancel_life_;
  // Lines from the hook: their texts one after another with each one's time, level and end,
  // taken by the task in one swap with `taken_` (the task's), whose storage the hook then
  // refills. The other fields of a record are the uploader's own, added by the task.
  struct QueuedLines {
    struct Line {
      int64_t ms;
      runtime::Level level;
      size_t end;  // in text
    };
    std::string text;
    std::vector<Line> lines;
  };
  struct LineQueue;
  std::shared_ptr<LineQueue> queue_;
  QueuedLines taken_;
  std::shared_ptr<Channel<bool>> wake_;  // one wake-up for the task
  std::shared_ptr<Channel<model::CompactDataItem>> compact_ch_;
  std::atomic<bool> compactor_status_{false};
  Task task_;

  std::mutex mu_;  // configuration, the writer, flushes, the last error
  std::unique_ptr<model::RawObservationsWriter> wr_;
  std::string format_;
  Duration flush_interval_{0};
  int64_t max_bytes_ = 0;
  WallTime last_upload_;
  std::optional<Error> last_err_;
  Duration check_interval_;
  std::atomic<int64_t> err_count_{0}, success_count_{0}, log_count_{0}, current_size_{0};
  // Profiles.
  std::atomic<int32_t> pprof_enabled_{0};
  std::atomic<int32_t> pprof_uploading_{0};
  std::map<std::string, bool> pprof_types_;  // under mu_
  Duration pprof_interval_{0};               // under mu_
  std::vector<std::string> recording_;       // under mu_: the profile types measured for us
  bool stopped_ = false;                     // under mu_
  Duration cpu_window_{0};
  WallTime last_pprof_;                  // the run task's
  Task pprof_task_;                      // the run task's, joined at Stop
  std::optional<Error> last_pprof_err_;  // the cycle task's
};

// The uploader as a component: Start makes (and so starts) it, Stop stops it.
class SelfLogUploaderComponent final : public Component {
 public:
  SelfLogUploaderComponent(UploaderView rt, std::shared_ptr<model::ICompactorClient> compactor)
      : rt_(std::move(rt)), compactor_(std::move(compactor)) {}
  std::string Name() const override { return "SelfLogUploader"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  UploaderView rt_;
  std::shared_ptr<model::ICompactorClient> compactor_;
  std::mutex mu_;
  std::shared_ptr<SelfLogUploader> uploader_;
};

}  // namespace fq::backend::selflog
