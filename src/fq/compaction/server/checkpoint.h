// The compactor's list of pending data files, "compactor_checkpoint.json" in its data folder:
// files the storage manager made durable and the upload manager has not uploaded or dropped.
// One task applies every add and remove in the order it takes them and rewrites the file
// (replaced atomically: a 0600 temporary file, synced, renamed, the folder synced).
//
// At construction the handler loads the last checkpoint, refuses entries outside the data
// folder, cuts listed files back to their last durable size, and removes the folder's other
// data files ("*.avro" only: nothing else in the folder is its own).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/compaction/server/records.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::server {

inline constexpr std::string_view kCheckpointFileName = "compactor_checkpoint.json";

class CheckpointHandler final : public Checkpointer {
 public:
  static std::shared_ptr<CheckpointHandler> New(std::string data_dir,
                                                std::shared_ptr<runtime::Logger> logger);
  ~CheckpointHandler() override;

  std::string Name() const { return "compactor-checkpoint-handler"; }
  Result<void> Start(const Context& ctx);
  // Applies what is still queued (adds first), writes the checkpoint and ends the task.
  Result<void> Stop(const Context& deadline);

  // Both wait while 100 lists are queued; after Stop the list is dropped with an error line.
  void Add(std::vector<FileItem> items) override;
  // `saved` runs on the handler's task once the checkpoint listing the items is written (false
  // when writing failed); an add dropped after Stop never calls it.
  void AddThen(std::vector<FileItem> items, std::function<void(bool saved)> saved) override;
  void Remove(std::vector<FileItem> items) override;
  const std::vector<FileItem>& GetLastCheckpoint() const override { return last_checkpoint_; }

  const std::string& checkpoint_path() const { return checkpoint_path_; }

 private:
  CheckpointHandler(std::string data_dir, std::shared_ptr<runtime::Logger> logger);
  void LoadAndClean();
  void Run();
  // Whether the checkpoint file now lists `items`.
  bool Save(const std::map<std::string, FileItem>& items);

  struct Addition {
    std::vector<FileItem> items;
    std::function<void(bool saved)> saved;
  };

  std::shared_ptr<runtime::Logger> logger_;
  std::string data_dir_;
  std::string checkpoint_path_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  Channel<Addition> add_ch_{100};
  Channel<std::vector<FileItem>> remove_ch_{100};
  std::vector<FileItem> last_checkpoint_;
  Task task_;
};

// The path lexically cleaned, as the checkpoint compares paths.
std::string CleanPath(const std::string& path);

}  // namespace fq::compaction::server
