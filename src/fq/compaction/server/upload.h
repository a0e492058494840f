// The compactor's last stage: compresses each finished data file as one zstd stream and uploads
// it to its destination's bucket with the destination's own credentials, or, for the agent's own
// destinations, through a presigned link the backend issues for the sending agent's API key.
// Failed uploads are retried every 10 s; a file whose retry comes more than 4 hours after its
// creation is dropped. Files the last checkpoint listed wait until their destination is
// announced again. At stop, uploads not finished go back into the checkpoint.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/pools.h"
#include "fq/base/task.h"
#include "fq/compaction/error_tracker.h"
#include "fq/compaction/server/ratios.h"
#include "fq/compaction/server/records.h"
#include "fq/metrics/rate_window.h"
#include "fq/model/backend_services.h"
#include "fq/model/health.h"
#include "fq/stores/aws/uploader/client.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::server {

inline constexpr int kMaxUploads = 20;
inline constexpr std::chrono::seconds kUploadRetryInterval{10};
inline constexpr std::chrono::seconds kUploadCallTimeout{30};
inline constexpr std::chrono::hours kMaxFileAge{4};

using UploaderCreateFn = std::function<Result<std::shared_ptr<stores::aws::uploader::Client>>(
    const compaction::Destination& dest)>;
// A backend client acting for the agent whose API key it is given.
using AdminClientCreateFn =
    std::function<Result<std::shared_ptr<model::AdminClient>>(const std::string& api_key)>;

// The S3 client of a bucket destination, with the destination's keys or role. A destination
// with neither is refused: the compactor's own credentials never write a peer's data.
Result<std::shared_ptr<stores::aws::uploader::Client>> CreateS3Uploader(
    const compaction::Destination& dest);

// The presigned link's query arguments of a file: "{size}" and "{file_name}" filled in and the
// whole escaped as a URL path segment.
std::string PresignedArgs(std::string_view dest_path, int64_t compressed_size,
                          std::string_view file_path);
// The object name of a direct upload: the destination path and the file's name joined as a
// clean slash path, then ".zst".
std::string ObjectName(std::string_view dest_path, std::string_view file_path);

class DefaultUploadManager final : public UploadManager,
                                   public StatsSource,
                                   public model::Reporter,
                                   public std::enable_shared_from_this<DefaultUploadManager> {
 public:
  struct Options {
    Clock* clock = nullptr;               // the system clock when absent
    CompressionRatios* ratios = nullptr;  // the process's table when absent
  };
  static std::shared_ptr<DefaultUploadManager> New(
      std::shared_ptr<Checkpointer> checkpoint, UploaderCreateFn uploader_create_fn,
      AdminClientCreateFn admin_create_fn, std::shared_ptr<runtime::Logger> logger,
      std::shared_ptr<model::HealthManager> health_mgr, Options options);
  ~DefaultUploadManager() override;

  std::string Name() const { return "compactor-upload-manager"; }
  Result<void> Start(const Context& ctx);
  // Handles what is queued, lets running uploads finish and lists the rest in the checkpoint.
  Result<void> Stop(const Context& deadline);

  // After Stop the item is dropped with an error line (its file stays listed if it was).
  void Upload(UploadItem item) override;
  model::Health Health() override;
  std::map<std::string, double> GetStats() override;

  struct DestinationUploader {
    int64_t version = 0;
    compaction::Destination dest;
    std::shared_ptr<stores::aws::uploader::Client> s3uploader;
    std::shared_ptr<model::AdminClient> adminCl;
    // The destination key as log lines show it: the API key inside it masked.
    std::string maskedKey;
  };

 private:
  DefaultUploadManager(std::shared_ptr<Checkpointer> checkpoint, UploaderCreateFn uploader_create_fn,
                       AdminClientCreateFn admin_create_fn, std::shared_ptr<runtime::Logger> logger,
                       std::shared_ptr<model::HealthManager> health_mgr, Options options);
  void Run();
  void Enqueue(UploadItem item);
  Result<std::shared_ptr<DestinationUploader>> UpsertUploader(const UploadItem& item);
  void UploadTask(UploadItem item, std::shared_ptr<DestinationUploader> uploader);
  // False when the file had vanished (it is then out of the checkpoint and the count).
  Result<bool> DoUpload(const FileItem& file, const DestinationUploader& uploader);
  Result<void> DoPresignedUpload(const std::string& data_type, model::AdminClient& admin,
                                 const std::string& args, const std::string& bytes);
  bool ShouldDropOldFile(UploadItem& item);
  void AbortAndSaveCheckpoint();
  void Retry(UploadItem item);

  std::shared_ptr<Checkpointer> checkpoint_;
  UploaderCreateFn uploader_create_fn_;
  AdminClientCreateFn admin_create_fn_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  Clock& clock_;
  CompressionRatios& ratios_;
  std::atomic<bool> running_{false};
  Channel<UploadItem> upload_ch_{100};
  std::unique_ptr<workerpool::Pool> pool_;
  Task task_;

  // The manager task's own.
  std::map<std::string, std::vector<FileItem>> checkpoint_uploads_;
  std::map<std::string, std::shared_ptr<DestinationUploader>> uploaders_;

  std::mutex retry_mu_;
  std::vector<UploadItem> retry_queue_;
  std::atomic<bool> abort_upload_{false};
  std::atomic<int32_t> num_uploads_{0};

  metrics::RateWindow upload_raw_rate_;
  metrics::RateWindow upload_avro_rate_;
  metrics::RateWindow upload_compressed_rate_;
  metrics::RateWindow upload_file_rate_;
  ErrorTracker errors_;
};

}  // namespace fq::compaction::server
