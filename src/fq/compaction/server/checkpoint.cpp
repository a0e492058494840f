/*
 * Keeps a durable list of data files in a checkpoint file of the data folder. On creation,
 * LoadAndClean reads the list left by the previous run, cuts the files back to their recorded
 * sizes and removes unlisted ones. After Start, a single task owns the list: Add and Remove only
 * queue changes, and Run applies them and rewrites the file through Save. Stop closes both queues
 * and waits for a last save.
 */
#include "fq/compaction/server/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "fq/base/format.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::server {
namespace fs = std::filesystem;

namespace {

Error FileError(std::string_view what, const std::string& path) {
  return Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// Makes a rename in the folder durable: syncing a file does not cover the folder entry that names
// it.
Result<void> SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FileError("open", folder);
  const int rc = ::fsync(fd);
  // Closing may overwrite errno, which FileError reads afterwards.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) return FileError("sync", folder);
  return Ok();
}

// Writes `bytes` to `path` so that a reader finds either the old or the new content whole.
Result<void> ReplaceFile(const std::string& path, std::string_view bytes) {
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. One left by an interrupted run is truncated and reused.
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return FileError("open", tmp);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before the cleanup calls, which may change errno.
      auto err = FileError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The data must be on disk before the rename; otherwise a crash could leave the new name on an
  // empty or partial file.
  if (::fsync(fd) != 0) {
    auto err = FileError("sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = FileError("rename", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  // A failure here is reported although the new content is already in place: it may not survive a
  // power loss.
  return SyncFolder(fs::path(path).parent_path().string());
}

// Accepts direct children only. For the folder /data/fq, /data/fq/a.avro passes, while
// /data/fq/sub/a.avro and /data/fq/../a.avro do not, the latter because it normalises to
// /data/a.avro.
bool Inside(const std::string& folder, const std::string& path) {
  const fs::path f = fs::path(CleanPath(folder));
  const fs::path p = fs::path(CleanPath(path));
  return p.parent_path() == f;
}

}  // namespace

// Gives paths one spelling so that they can be compared as text: /data//fq/./ becomes /data/fq.
// The root keeps its slash.
std::string CleanPath(const std::string& path) {
  std::string out = fs::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The checkpoint path is built from the member, as the parameter has been moved from by then;
// data_dir_ must therefore be declared before checkpoint_path_ in the class.
CheckpointHandler::CheckpointHandler(std::string data_dir, std::shared_ptr<runtime::Logger> logger)
    : logger_(std::move(logger)),
      data_dir_(std::move(data_dir)),
      checkpoint_path_(CleanPath((fs::path(data_dir_) / kCheckpointFileName).string())) {}

// The cleanup is finished before the handler is returned. It removes unlisted .avro files, so new
// data files must be created after this call.
std::shared_ptr<CheckpointHandler> CheckpointHandler::New(std::string data_dir,
                                                          std::shared_ptr<runtime::Logger> logger) {
  std::shared_ptr<CheckpointHandler> h(new CheckpointHandler(std::move(data_dir), std::move(logger)));
  h->LoadAndClean();
  return h;
}

CheckpointHandler::~CheckpointHandler() {
  add_ch_.Close();
  remove_ch_.Close();
}

// Every early return before the cleanup leaves the data files alone: without a loaded list there
// is no telling which of them are still wanted.
void CheckpointHandler::LoadAndClean() {
  std::error_code ec;
  const bool exists = fs::exists(checkpoint_path_, ec);
  if (ec) {
    logger_->Error("compactor: Failed to stat checkpoint file %s, err: %v", checkpoint_path_,
                   ec.message());
    return;
  }
  if (!exists) {
    logger_->Debug("compactor: checkpoint file %s does not exist", checkpoint_path_);
    return;
  }
  std::string content;
  {
    FILE* f = std::fopen(checkpoint_path_.c_str(), "rb");
    if (f == nullptr) {
      logger_->Error("compactor: Failed to read checkpoint from %s, err: %v", checkpoint_path_,
                     std::strerror(errno));
      return;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    // A short read ends the loop just like the end of the file; only ferror tells them apart, and
    // a partial list must not be decoded.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
      logger_->Error("compactor: Failed to read checkpoint from %s, err: %v", checkpoint_path_,
                     "read error");
      return;
    }
  }
  auto items = DecodeFileItems(content);
  if (!items) {
    logger_->Error("compactor: Failed to unmarshal pending uploads, err: %v", items.error());
    return;
  }
  // Only files of our own folder are ours to upload and delete.
  for (FileItem& item : *items) {
    // A refused entry also disappears from the checkpoint with the next save, since Run starts
    // from the accepted ones.
    if (!Inside(data_dir_, item.FilePath) || !item.FilePath.ends_with(".avro")) {
      logger_->Error("compactor: refused checkpoint entry outside the data folder %s: %v",
                     data_dir_, item.String());
      continue;
    }
    last_checkpoint_.push_back(std::move(item));
  }
  logger_->Debug("compactor: Loaded %d items from checkpoint file %s", last_checkpoint_.size(),
                 checkpoint_path_);

  // Bytes past the last durable size may be a torn block: the file is cut back to it.
  for (const FileItem& item : last_checkpoint_) {
    // Without a recorded size there is nothing to cut back to.
    if (item.LastCheckpointSize <= 0) continue;
    auto size = fs::file_size(item.FilePath, ec);
    // Only a longer file is cut: with 4096 recorded, a file of 5000 bytes loses its last 904, and
    // one of 4096 or fewer stays as it is. A file whose size cannot be read stays listed.
    if (ec || static_cast<int64_t>(size) <= item.LastCheckpointSize) continue;
    fs::resize_file(item.FilePath, static_cast<uintmax_t>(item.LastCheckpointSize), ec);
    if (ec) {
      logger_->Error("compactor: Failed to cut %s back to its checkpointed size %d, err: %v",
                     item.FilePath, item.LastCheckpointSize, ec.message());
    } else {
      logger_->Debug("compactor: cut %s back to its checkpointed size %d (was %d)", item.FilePath,
                     item.LastCheckpointSize, static_cast<int64_t>(size));
    }
  }

  std::set<std::string> listed;
  for (const FileItem& item : last_checkpoint_) listed.insert(CleanPath(item.FilePath));
  // The entries are collected before anything is deleted, because removing files during the
  // iteration leaves open what it still returns. If the listing fails halfway, nothing is removed.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(data_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    logger_->Error("compactor: Failed to read data folder %s, err: %v", data_dir_, ec.message());
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name == kCheckpointFileName || !name.ends_with(".avro")) continue;
    const std::string path = CleanPath((fs::path(data_dir_) / name).string());
    if (listed.contains(path)) continue;
    std::error_code rm;
    // remove returns false without an error when the file is already gone, hence the separate
    // text.
    if (!fs::remove(path, rm) || rm) {
      logger_->Error("compactor: Failed to remove file %s, err: %v", path,
                     rm ? rm.message() : std::string("not removed"));
    } else {
      logger_->Trace("compactor: not found in checkpoint, removed: %s ", path);
    }
  }
}

Result<void> CheckpointHandler::Start(const Context&) {
  // A second Start while running does nothing, so there is never a second task writing the same
  // file.
  if (running_.exchange(true)) return Ok();
  task_ = runtime::StartTask(*logger_, "compactor-checkpoint-handler", [this] { Run(); });
  logger_->Debug("compactor: checkpoint handler started");
  return Ok();
}

Result<void> CheckpointHandler::Stop(const Context&) {
  bool expected = true;
  // Only the caller that turns the flag from true to false goes on, so the task is joined once.
  // The queues are not reopened, so a handler serves one run.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  logger_->Debug("compactor: stopping checkpoint handler");
  stopped_ = true;
  add_ch_.Close();
  remove_ch_.Close();
  // Closing the queues makes Run leave its loop; the join then waits for its final save.
  if (task_.joinable()) task_.Join();
  logger_->Debug("compactor: checkpoint handler stopped");
  return Ok();
}

void CheckpointHandler::Add(std::vector<FileItem> items) { AddThen(std::move(items), nullptr); }

// The callback runs on the handler's task with the result of the save that included these items,
// so it must be brief and must not wait for that task. When the queue is closed the items are
// dropped and the callback is not called from here.
void CheckpointHandler::AddThen(std::vector<FileItem> items,
                                std::function<void(bool saved)> saved) {
  logger_->Trace("compactor: add %d items to checkpoint", items.size());
  if (auto sent = add_ch_.Send(Context(), Addition{std::move(items), std::move(saved)}); !sent) {
    logger_->Error("compactor: checkpoint handler is stopped, add dropped, err: %v", sent.error());
  }
}

void CheckpointHandler::Remove(std::vector<FileItem> items) {
  logger_->Trace("compactor: remove %d items from checkpoint", items.size());
  if (auto sent = remove_ch_.Send(Context(), std::move(items)); !sent) {
    logger_->Error("compactor: checkpoint handler is stopped, remove dropped, err: %v",
                   sent.error());
  }
}

// The map is local to this task and needs no lock. Its key is the path exactly as given, so Remove
// must use the same spelling as Add; adding a path again replaces its entry.
void CheckpointHandler::Run() {
  std::map<std::string, FileItem> items;
  for (const FileItem& item : last_checkpoint_) items[item.FilePath] = item;
  for (;;) {
    std::optional<Addition> added;
    std::optional<std::vector<FileItem>> removed;
    const int which = Select({RecvCase(add_ch_, added), RecvCase(remove_ch_, removed)});
    if (which == 0) {
      // A ready queue without a value is closed and empty.
      if (!added) break;
      for (FileItem& item : added->items) {
        logger_->Trace("compactor: add to checkpoint: %v", item.String());
        // std::move is only a cast here: the path is still intact when it is used as the key,
        // before the assignment empties the item.
        items[item.FilePath] = std::move(item);
      }
      // Saved before the callback, so true means that the file on disk already lists these items.
      const bool saved = Save(items);
      if (added->saved) added->saved(saved);
    } else {
      if (!removed) break;
      bool changed = false;
      for (const FileItem& item : *removed) {
        if (items.erase(item.FilePath) > 0) {
          logger_->Trace("compactor: remove from checkpoint: %v", item.String());
          changed = true;
        } else {
          logger_->Trace("compactor: not found in checkpoint: %v", item.String());
        }
      }
      // Removing only unknown paths leaves the list as it was, which saves a rewrite and its
      // syncs.
      if (changed) Save(items);
    }
  }
  // The final write: what is still queued, adds before removes.
  std::vector<std::function<void(bool)>> waiting;
  // Closing one queue ends the loop while either may still hold entries. With adds applied first,
  // an item whose add and remove are both waiting ends up gone instead of staying listed.
  while (auto added = add_ch_.TryReceive()) {
    for (FileItem& item : added->items) items[item.FilePath] = std::move(item);
    if (added->saved) waiting.push_back(std::move(added->saved));
  }
  while (auto list = remove_ch_.TryReceive()) {
    for (const FileItem& item : *list) items.erase(item.FilePath);
  }
  const bool saved = Save(items);
  // One save covers all the waiting additions, so they share its result.
  for (auto& done : waiting) done(saved);
}

bool CheckpointHandler::Save(const std::map<std::string, FileItem>& items) {
  // An empty list is stored as no file at all, which the next load takes as a normal start.
  // Removing a file that does not exist is no error, so this returns true then as well.
  if (items.empty()) {
    logger_->Trace("compactor: no items to save in checkpoint file %s", checkpoint_path_);
    std::error_code ec;
    fs::remove(checkpoint_path_, ec);
    if (ec) {
      logger_->Error("compactor: failed to remove checkpoint file %s, err: %v", checkpoint_path_,
                     ec.message());
    }
    return !ec;
  }
  std::vector<FileItem> list;
  list.reserve(items.size());
  for (const auto& [path, item] : items) list.push_back(item);
  // The whole list is written each time, so after a failed save the next successful one makes up
  // for it.
  if (auto written = ReplaceFile(checkpoint_path_, EncodeFileItems(list)); !written) {
    logger_->Error("compactor: failed to write checkpoint file %s, err: %v", checkpoint_path_,
                   written.error());
    return false;
  }
  logger_->Debug("compactor: saved %d items in checkpoint file %s", list.size(), checkpoint_path_);
  return true;
}

}  // namespace fq::compaction::server
