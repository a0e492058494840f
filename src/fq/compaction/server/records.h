// What the compactor's stages hand each other: the server's storage items, the storage
// manager's file items and upload items, and the contracts between the stages.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/compaction/destination.h"
#include "fq/compaction/registry.h"

namespace fq::compaction::server {

struct DestinationPathData {
  int64_t rawDataLength = 0;  // bytes of the group payloads decoded into `data`
  std::vector<Record> data;
};

struct DestinationData {
  compaction::Destination destination;
  // Absent in an entry that only carries the destination.
  std::optional<std::map<std::string, DestinationPathData>> pathDataMap;
};

// Tells a request's stream once, when its records are durable or when any of them is lost.
// Every copy is a part of one receipt: a part is settled with Durable(), and a part let go
// unsettled counts as lost. The outcome is reported when the last part goes: durable only when
// every part was. An empty receipt reports nothing.
class Receipt {
 public:
  Receipt() = default;
  explicit Receipt(std::function<void(bool durable)> done)
      : state_(std::make_shared<State>(std::move(done))) {}
  Receipt(const Receipt& other) : state_(other.state_) {}
  Receipt(Receipt&& other) noexcept : state_(std::move(other.state_)) {}
  Receipt& operator=(Receipt other) noexcept {
    Lose();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Receipt() { Lose(); }

  void Durable() { state_.reset(); }
  // Some records of the receipt are lost, whatever its other parts say.
  void Lost() const {
    if (state_) state_->lost = true;
  }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    explicit State(std::function<void(bool)> d) : done(std::move(d)) {}
    ~State() {
      if (done) done(!lost.load());
    }
    std::function<void(bool)> done;
    std::atomic<bool> lost{false};
  };
  void Lose() {
    if (state_) state_->lost = true;
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

// One received request.
struct StorageItem {
  std::string orgID;
  std::string apiKey;
  int64_t version = 0;
  std::vector<DestinationData> storageData;
  // The receipts of the requests whose records the item carries: each is settled once the
  // records are durable in their files and the files are listed in the checkpoint.
  std::vector<Receipt> receipts = {};
};

// One data file, open or finished. The stages hand each other copies: the storage manager
// alone changes the item of an open file.
struct FileItem {
  std::string APIKey;
  std::string FilePath;
  std::chrono::system_clock::time_point CreationTime;
  std::string DestKey;
  std::string DestPath;
  int64_t RawDataLen = 0;
  int64_t LastCheckpointLen = 0;
  // The file's size when it was last made durable (a checkpoint, or its close): bytes past it
  // may be a torn block and are cut off before the file is uploaded after a restart.
  int64_t LastCheckpointSize = 0;

  // The item as log lines show it, its API key masked (also inside DestKey).
  std::string String() const;
};

// The checkpoint file's form: a JSON array of objects with the keys "APIKey", "FilePath",
// "CreationTime" (RFC 3339 with up to nine fractional digits), "DestKey", "DestPath",
// "RawDataLen", "LastCheckpointLen" and "LastCheckpointSize", in that order.
std::string EncodeFileItems(const std::vector<FileItem>& items);
// Unknown keys are ignored, missing ones leave the field empty; null gives no item.
Result<std::vector<FileItem>> DecodeFileItems(std::string_view json);

struct UploadItem {
  int64_t version = 0;
  std::string destKey;
  compaction::Destination destination;
  // None in an item that only announces a destination.
  std::optional<FileItem> uploadFile;
  // Set once the upload manager has dropped the file for its age (its deletion is retried).
  bool dropping = false;
};

class StorageManager {
 public:
  virtual ~StorageManager() = default;
  // Safe for concurrent callers; waits while the manager's queue is full.
  virtual void AddCompactData(StorageItem item) = 0;
};

class UploadManager {
 public:
  virtual ~UploadManager() = default;
  // Queues the item; waits while the upload queue is full.
  virtual void Upload(UploadItem item) = 0;
};

// The pending files of the checkpoint, as the storage and upload managers see it.
class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual void Add(std::vector<FileItem> items) = 0;
  // Add, then `saved` with whether the checkpoint that lists the items was written.
  virtual void AddThen(std::vector<FileItem> items, std::function<void(bool saved)> saved) {
    Add(std::move(items));
    saved(true);
  }
  virtual void Remove(std::vector<FileItem> items) = 0;
  // The items the last checkpoint listed when the compactor started.
  virtual const std::vector<FileItem>& GetLastCheckpoint() const = 0;
};

class StatsSource {
 public:
  virtual ~StatsSource() = default;
  virtual std::map<std::string, double> GetStats() = 0;
};

}  // namespace fq::compaction::server
