// The compactor's middle stage: one task keeps the newest settings of every destination,
// appends the received records to one Avro file per organisation, API key, destination and
// path, lists growing files in the checkpoint each time 512000 more raw bytes are durable, and
// closes a file once it is old enough or its estimated compressed size reaches the
// destination's limit. A closed file is synced and listed at its closed size before it goes to
// the upload manager, so a crash before its upload finds it listed, whatever its requests asked.
// A request's receipt is settled once its records are synced and their files listed: at the
// next such step, or within a second (the tick syncs the files that hold records of unsettled
// requests), or when the files are closed. At stop, open files are closed and listed in the
// checkpoint, to be uploaded after the next start.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/compaction/error_tracker.h"
#include "fq/compaction/server/avro_writer.h"
#include "fq/compaction/server/ratios.h"
#include "fq/compaction/server/records.h"
#include "fq/metrics/rate_window.h"
#include "fq/model/health.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::server {

inline constexpr int64_t kCheckpointStepBytes = 512000;
inline constexpr std::chrono::seconds kFlushGrace{5};

class DefaultStorageManager final : public StorageManager,
                                    public StatsSource,
                                    public model::Reporter,
                                    public std::enable_shared_from_this<DefaultStorageManager> {
 public:
  struct Options {
    Clock* clock = nullptr;               // the system clock when absent
    CompressionRatios* ratios = nullptr;  // the process's table when absent
  };
  static std::shared_ptr<DefaultStorageManager> New(
      std::string data_folder, std::shared_ptr<Checkpointer> checkpoint,
      std::shared_ptr<UploadManager> upload_mgr, std::shared_ptr<runtime::Logger> logger,
      std::shared_ptr<model::HealthManager> health_mgr, Options options);
  ~DefaultStorageManager() override;

  std::string Name() const { return "compactor-storage-manager"; }
  Result<void> Start(const Context& ctx);
  // Stores what is queued, closes every open file and lists it in the checkpoint.
  Result<void> Stop(const Context& deadline);

  // After Stop the item is dropped with an error line.
  void AddCompactData(StorageItem item) override;
  model::Health Health() override;
  std::map<std::string, double> GetStats() override;

  // Records in files whose data up to them is durable (checkpointed or closed).
  int64_t CheckpointedRecords() const { return checkpointed_records_.load(); }

  struct OpenFile;

 private:
  DefaultStorageManager(std::string data_folder, std::shared_ptr<Checkpointer> checkpoint,
                        std::shared_ptr<UploadManager> upload_mgr,
                        std::shared_ptr<runtime::Logger> logger,
                        std::shared_ptr<model::HealthManager> health_mgr, Options options);
  void Run();
  void Store(StorageItem& item);
  const compaction::Destination& UpdateDestination(const std::string& org_id,
                                                   const std::string& api_key, int64_t version,
                                                   const compaction::Destination& dest);
  void ProcessData(const std::string& org_id, const std::string& api_key,
                   const compaction::Destination& dest,
                   std::map<std::string, DestinationPathData>& paths,
                   const std::vector<Receipt>& receipts);
  // Syncs every open file that holds records of requests awaiting their receipt, adding it to
  // `listed` and its receipts to `settled`.
  void MakeWaitingDurable(std::vector<FileItem>& listed, std::vector<Receipt>& settled);
  // Writes the pending block, syncs and closes the file; its item then has the closed size.
  Result<int64_t> SyncAndClose(OpenFile& f);
  // Lists the files in the checkpoint and settles the receipts once it is written; `then`
  // follows with whether it was.
  void ListThenSettle(std::vector<FileItem> items, std::vector<Receipt> receipts,
                      std::function<void(bool saved)> then = nullptr);
  // The same, and waits until the checkpoint is written: whether it lists the files.
  bool ListAndWait(std::vector<FileItem> items, std::vector<Receipt> receipts);
  void FlushIfNeeded();
  void SaveToCheckpoint();
  void Fail(const Error& e);

  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  std::string data_folder_;
  TypeRegistry type_registry_;
  std::shared_ptr<Checkpointer> checkpoint_;
  std::shared_ptr<UploadManager> upload_mgr_;
  Clock& clock_;
  CompressionRatios& ratios_;
  std::atomic<bool> running_{false};
  Channel<StorageItem> data_ch_{200};
  Task task_;

  // The storage task's own.
  std::map<std::string, std::unique_ptr<OpenFile>> file_map_;
  std::map<std::string, int64_t> version_map_;
  std::map<std::string, compaction::Destination> destination_map_;

  metrics::RateWindow recv_rate_;
  metrics::RateWindow write_rate_;
  metrics::RateWindow flush_rate_;
  metrics::RateWindow flush_rate_file_;
  ErrorTracker errors_;
  std::atomic<int32_t> pending_files_{0};
  std::atomic<int64_t> checkpointed_records_{0};
};

}  // namespace fq::compaction::server
