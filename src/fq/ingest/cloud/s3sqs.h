// The S3-through-SQS input (source type "s3_sqs"): polls an SQS queue for S3 event
// notifications, downloads every created object they announce, turns it into lines by the
// source's log type ("alb": gzip text; "cloudtrail": gzip CloudTrail JSON, one record a line;
// anything else: plain text) and hands each line to the source's ingester. A message is
// deleted only once every object it announces was read; an object that cannot be read leaves
// its message on the queue, whose redrive policy deals with messages that keep failing.
//
//   auto tailer = cloud::NewS3SqsTailer(cloud::S3SqsRuntimeFrom(rt), ingester, source);
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/cloud/s3_notification.h"
#include "fq/ingest/cloud/polling_run.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/session.h"
#include "fq/stores/aws/sqs/client.h"

namespace fq::ingest {
class FactoryView;
}  // namespace fq::ingest

namespace fq::metrics {
class Counter;
class R;
class Registerable;
}  // namespace fq::metrics

namespace fq::ingest::cloud {

class S3SqsRuntime {
 public:
  virtual ~S3SqsRuntime() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual std::string GetTag() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  // Where the input's statistics are registered while it runs: the process-wide registry.
  virtual std::shared_ptr<metrics::R> Registry() const;
};
std::shared_ptr<const S3SqsRuntime> S3SqsRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt);

class S3Downloader {
 public:
  virtual ~S3Downloader() = default;
  virtual Result<std::string> DownloadObject(const Context& ctx, const std::string& bucket,
                                             const std::string& key) = 0;
};

class SqsQueue {
 public:
  virtual ~SqsQueue() = default;
  virtual Result<std::vector<stores::aws::sqs::Message>> ReceiveMessage(
      const Context& ctx, const std::string& queue_url, int max_messages) = 0;
  virtual Result<std::vector<stores::aws::sqs::DeleteFailure>> DeleteMessageBatch(
      const Context& ctx, const std::string& queue_url,
      const std::vector<stores::aws::sqs::DeleteEntry>& entries) = 0;
};

struct S3SqsSettings {
  Duration interval = std::chrono::seconds(5);
  size_t max_object_bytes = size_t{256} << 20;
  size_t max_inflated_bytes = size_t{1} << 30;
  Duration retry_initial = std::chrono::milliseconds(500);
  Duration retry_max_elapsed = std::chrono::seconds(5);
  // The clients; empty: the store clients on AWS sessions of the source's endpoint.
  std::function<Result<std::shared_ptr<S3Downloader>>(const model::SourceDef&,
                                                      const S3SqsSettings&)>
      new_s3;
  std::function<Result<std::shared_ptr<SqsQueue>>(const model::SourceDef&, const S3SqsSettings&)>
      new_sqs;
  // What the store clients' sessions run on (endpoint overrides in tests).
  std::optional<stores::aws::SessionConfig> session;
  bool force_path_style = false;
};

class S3SqsTailer final : public ingest::Tailer,
                          public model::Reporter,
                          public std::enable_shared_from_this<S3SqsTailer> {
 public:
  S3SqsTailer(std::shared_ptr<const S3SqsRuntime> runtime,
              std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
              S3SqsSettings settings);
  ~S3SqsTailer() override;

  // "<source name>-tailer"
  std::string Name() const override { return name_; }
  // "%s failed to create s3 client, err: %v", "%s failed to create sqs client, err: %v"; a
  // failed Start leaves nothing running.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // One receive step (the poll task runs it at every tick).
  void Receive(const Context& ctx);

 private:
  void Poll(const Context& ctx);
  void Forward(const Context& ctx);
  void Ingest(const std::vector<std::string>& lines);
  void TrackError(const Error& err);
  std::vector<std::shared_ptr<metrics::Registerable>> Statistics() const;

  std::shared_ptr<const S3SqsRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  model::SourceDef def_;
  S3SqsSettings settings_;
  runtime::Logger& logger_;
  Clock& clock_;
  std::string name_;
  std::string group_name_;
  Channel<std::vector<std::string>> data_{100};
  std::shared_ptr<S3Downloader> s3_;
  std::shared_ptr<SqsQueue> sqs_;

  mutable std::mutex mu_;
  std::string last_err_;
  // "sqs.record.count", "error.count" and "error.count.ten_minutes", registered in the
  // runtime's registry while the input runs.
  std::shared_ptr<metrics::Counter> records_, errors_, errors_ten_minutes_;

  std::mutex life_mu_;
  std::atomic<bool> running_{false};
  PollingRun run_;
};

std::shared_ptr<S3SqsTailer> NewS3SqsTailer(std::shared_ptr<const S3SqsRuntime> runtime,
                                            std::shared_ptr<model::Ingester> ingester,
                                            const model::SourceDef& source,
                                            S3SqsSettings settings = {});

}  // namespace fq::ingest::cloud
