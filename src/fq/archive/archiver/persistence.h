// The archiver's staging: every accepted upload becomes one Parquet file in the destination's
// staging folder; a check every entry-check interval reads the staged files back in batches
// of rows and hands each row to the destination's archive pairs, which re-archive them; a file
// is deleted once every pair that took its rows has flushed ("archive-file-flushed").
//
//   auto layer = NewDiskPersistenceLayer(rt, {.integration_name = "s3-out", .dump_folder = dir,
//   ...});
//   (*layer)->Start();
//   (*layer)->SaveEntry(body, room);                  // "<uuid>.partial", then
//   "<uuid>.parquet.snappy" for (auto& name : *(*layer)->GetEntries())
//   (*layer)->ProcessEntry(name);
//
// A staged file that fails to decode three times in a row, or whose reading failed after some
// of its rows were handed on, moves to the "quarantine" subfolder: it is neither retried for
// ever nor lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/archive/archiver/decoder.h"
#include "fq/archive/pairs.h"
#include "fq/archive/paths.h"
#include "fq/archive/runtime.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/pusher.h"
#include "fq/net/http.h"
#include "fq/runtime/env.h"

namespace fq::archive::archiver {

inline constexpr std::string_view kDefaultDumpFolder = "/var/fernquill/archiver";
inline constexpr Duration kDefaultEntryCheckInterval = std::chrono::seconds(60);
inline constexpr int64_t kDefaultReadBatchSize = 1000;
inline constexpr std::string_view kStagedSuffix = "parquet.snappy";
inline constexpr std::string_view kPartialSuffix = "partial";
inline constexpr std::string_view kQuarantineFolder = "quarantine";
inline constexpr int kMaxDecodeFailures = 3;

// The archiver's settings from the run's variables; invalid values warn and keep the default.
// An interval of zero or less keeps 60 s (the check needs a period), a batch size below 1
// keeps 1000 (a batch must hold a row for reading to advance).
struct Settings {
  std::string dump_folder = std::string(kDefaultDumpFolder);
  Duration entry_check_interval = kDefaultEntryCheckInterval;
  int64_t read_batch_size = kDefaultReadBatchSize;
  uint64_t disk_consumption_size_limit = 0;  // 0: the free space alone
};
Settings ReadSettings(const runtime::Vars& vars, runtime::Logger& log);
Duration GetEntryCheckInterval(const runtime::Vars& vars, runtime::Logger& log);

// The staging folder of a destination (base/<integration>), made 0700 when missing:
// "failed to create path %q, err: %v".
Result<std::string> FetchDumpFolder(std::string_view base, std::string_view integration_name,
                                    runtime::Logger& log);

struct DiskUsage {
  uint64_t available = 0;  // free bytes this process may use
  uint64_t total = 0;
  uint64_t free = 0;  // free bytes of the whole volume
};

// The free-space query of the volume holding a path.
class DiskStats {
 public:
  virtual ~DiskStats() = default;
  virtual Result<DiskUsage> CurrentDiskStats(const std::string& path) = 0;
};
std::shared_ptr<DiskStats> StatvfsDiskStats();

// Marks the failure of an upload that decompressed to more than the room it was given.
struct NoRoomError final : ErrorDetail {};

class PersistenceLayer {
 public:
  virtual ~PersistenceLayer() = default;
  virtual Result<std::vector<std::string>> GetEntries() = 0;
  virtual Result<bool> HasSpace(int64_t content_length) = 0;
  // The bytes an upload may take now: the free space, within the consumption limit.
  virtual Result<uint64_t> Room() = 0;
  virtual Result<void> ProcessEntry(const std::string& name) = 0;
  // Copies `body` into a new staged file, at most `max_bytes` of it (the room the space check
  // found): beyond that the partial file is deleted and the error carries NoRoomError.
  virtual Result<int64_t> SaveEntry(net::Body& body, uint64_t max_bytes) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

struct PersistenceConfig {
  std::string integration_name;
  std::string dump_folder;
  // Owned by the destination: listings take it exclusively, uploads shared.
  std::shared_ptr<std::shared_mutex> folder_walk_mu;
  std::shared_ptr<model::Pusher> pusher;
  std::vector<OrderFn> path_prefix_fns;
  std::string path_prefix_format;
  std::shared_ptr<ArchivePairs> pairs;
  std::shared_ptr<std::mutex> pairs_mu;
  ArchiveSettings archive;
  std::shared_ptr<Decoder> decoder;
  std::shared_ptr<DiskStats> disk_stats;  // statvfs when absent
  Settings settings;
};

class DiskPersistenceLayer final : public PersistenceLayer,
                                   public model::Subscriber,
                                   public std::enable_shared_from_this<DiskPersistenceLayer> {
 public:
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  Result<int64_t> SaveEntry(net::Body& body, uint64_t max_bytes) override;
  Result<std::vector<std::string>> GetEntries() override;
  Result<void> ProcessEntry(const std::string& name) override;
  Result<bool> HasSpace(int64_t content_length) override;
  Result<uint64_t> Room() override;
  void ProcessEvent(const model::EventData& event) override;
  fq::Health Health();

  // The staged files waiting for their pairs' flushes, and the prefixes each waits for.
  std::map<std::string, std::set<std::string>> Waiting() const;
  const std::string& dump_folder() const { return cfg_.dump_folder; }
  const std::shared_ptr<ArchivePairs>& pairs() const { return cfg_.pairs; }

 private:
  friend std::shared_ptr<DiskPersistenceLayer> NewDiskPersistenceLayer(const WriterView&,
                                                                       PersistenceConfig);
  DiskPersistenceLayer(const WriterView& rt, PersistenceConfig cfg);
  std::string PathOf(std::string_view name) const;
  void Quarantine(const std::string& name);
  // Counts a failed decode; the third in a row quarantines the file.
  void DecodeFailed(const std::string& name);

  WriterView rt_;
  PersistenceConfig cfg_;
  std::string name_;
  std::atomic<int32_t> is_running_{0};
  // The layer's own life, from Start to Stop (under the pairs' mutex): the pairs it makes start
  // their reporters with it.
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex files_mu_;
  std::map<std::string, std::set<std::string>> file_prefixes_;
  std::map<std::string, int> decode_failures_;
};

std::shared_ptr<DiskPersistenceLayer> NewDiskPersistenceLayer(const WriterView& rt,
                                                              PersistenceConfig cfg);

}  // namespace fq::archive::archiver
