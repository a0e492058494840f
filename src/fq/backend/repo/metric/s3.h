// The S3 member of the metric kind: pushes gathered for up to a minute (flushed at second 57)
// and merged into one write, whose points the report configuration routes to S3 are uploaded
// as one file through a presigned link (zstd'd Avro or Parquet), or handed point by point to
// the compaction client while it is connected.
//
//   auto s3 = metric::NewS3Repo({.admin = admin, .conf = conf, ...}, base, compactor);
//   s3->Push(item);        // queued; flushed on the minute's 57th second or at Stop
//   s3->Stop();            // final flush, then waits for the items in flight
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/metric/repo.h"
#include "fq/base/channel.h"
#include "fq/base/task.h"
#include "fq/model/event.h"

namespace fq::backend::repo::metric {

inline constexpr int kS3QueueSize = 1000;
inline constexpr int kCompactionHandOffSize = 100;
inline constexpr int64_t kDefaultCompactionByteLimit = 16'000'000;
inline constexpr std::string_view kMetricCompactionDestination = "fq-metrics";

// The file of one write: its bytes and the number of points in it.
struct EncodedMetrics {
  std::string Data;
  int Count = 0;
};

// The points the configuration routes to S3, as a zstd'd Avro container ("DataPoint") or a
// Snappy Parquet file of metric documents.
Result<EncodedMetrics> EncodeMetricsFile(const std::vector<model::DataPoint>& points,
                                         const model::MetricReportConfigurationPayload& conf,
                                         std::string_view org_id, runtime::Logger& logger);

// `now` brought to the nearest whole multiple of `interval` since the start of year 1 (halfway
// goes up).
WallTime RoundToInterval(WallTime now, Duration interval);

struct S3Deps {
  std::shared_ptr<model::AdminClient> admin;
  model::MetricReportConfigurationPayload conf;
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::ThrottleManager> tm;
  std::shared_ptr<model::EventManager> events;  // none: the compaction status is not followed
  std::string org_id;
  Clock* clock = nullptr;
};

class S3Repo final : public Repo,
                     public model::Subscriber,
                     public std::enable_shared_from_this<S3Repo> {
 public:
  // Use NewS3Repo.
  S3Repo(S3Deps deps, std::shared_ptr<BaseRepo> base);
  ~S3Repo() override;

  bool IsThrottled() override { return tm_ && tm_->IsS3Throttled(); }
  Result<void> Push(const std::shared_ptr<const RepoItem>& item) override;
  std::string RepoType() const override { return "s3"; }
  // The final flush of the buffered requests, the wait for the items in flight; the backend
  // client is shared, so it stays running.
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  WriteOutcome WriteMetrics(const Context& ctx,
                            const std::vector<model::DataPoint>& points) override;
  bool Stopped() const override { return !running_.load(); }

  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override;

  bool CompactionOn() const { return metrics_ch_ != nullptr && compactor_status_.load(); }

 private:
  friend std::shared_ptr<S3Repo> NewS3Repo(S3Deps, std::shared_ptr<BaseRepo>,
                                           std::shared_ptr<model::ICompactorClient>);
  void SetUpCompaction(const std::shared_ptr<model::ICompactorClient>& compactor);
  void BufferedPush();
  Result<void> FlushBuffer(const std::vector<std::shared_ptr<const RepoItem>>& requests);
  Duration FlushInterval() const;
  WriteOutcome WriteMetricsFile(const Context& ctx, const std::vector<model::DataPoint>& points,
                                WallTime now);

  S3Deps deps_;
  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<model::ThrottleManager> tm_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::string name_;
  std::shared_ptr<Channel<model::CompactDataItem>> metrics_ch_;
  std::atomic<bool> compactor_status_{false};
  bool subscribed_ = false;
  Channel<std::shared_ptr<const RepoItem>> buffer_ch_{kS3QueueSize};
  std::atomic<bool> running_{false};
  Task task_;
};

// The running repository; with a compaction client and compaction on in the configuration,
// points go to the compaction client while it is connected.
std::shared_ptr<S3Repo> NewS3Repo(S3Deps deps, std::shared_ptr<BaseRepo> base,
                                  std::shared_ptr<model::ICompactorClient> compactor = nullptr);

}  // namespace fq::backend::repo::metric
