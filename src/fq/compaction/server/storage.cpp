/*
 * Batches incoming records into Avro files, one open file per organisation, API key, destination
 * name and path, and hands full or old files to the upload manager. AddCompactData runs on the
 * caller's thread and puts items on data_ch_; the task started by Start takes them off and alone
 * works on the maps of files, destinations and versions, so these have no lock. Store appends an
 * item's records, and a tick each second closes the files that are due. Receipts travel with the
 * records: they wait in the open file and are settled once the checkpoint that lists the file at
 * its durable size has been saved. Stop closes the channel and joins the task, which closes the
 * remaining files and gives them to the checkpoint as its last step.
 */
#include "fq/compaction/server/storage.h"

#include <filesystem>

#include "fq/base/data_size.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/model/masking.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::server {

// One file being filled, owned by file_map_ from its first successful write until it is closed.
// The gaps between records and checkpointed_records, and between item.RawDataLen and
// item.LastCheckpointLen, are what has been written since the last durable point.
struct DefaultStorageManager::OpenFile {
  FileItem item;
  std::unique_ptr<AvroWriter> writer;
  int64_t records = 0;               // records appended
  int64_t checkpointed_records = 0;  // records covered by the last durable size
  // Receipts of requests with records in the file since it was last made durable.
  std::vector<Receipt> waiting;
};

namespace {

std::string SizeText(int64_t bytes) { return Size(bytes).HumanReadable(); }

}  // namespace

// Members are initialised in the order the class declares them, not the order listed here. logger_
// must come before type_registry_, and clock_ before the rate windows and errors_, because those
// initialisers read the members; the logger argument has already been moved from.
DefaultStorageManager::DefaultStorageManager(std::string data_folder,
                                             std::shared_ptr<Checkpointer> checkpoint,
                                             std::shared_ptr<UploadManager> upload_mgr,
                                             std::shared_ptr<runtime::Logger> logger,
                                             std::shared_ptr<model::HealthManager> health_mgr,
                                             Options options)
    : logger_(std::move(logger)),
      health_mgr_(std::move(health_mgr)),
      data_folder_(std::move(data_folder)),
      type_registry_(InitTypeRegistry(*logger_)),
      checkpoint_(std::move(checkpoint)),
      upload_mgr_(std::move(upload_mgr)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      ratios_(options.ratios != nullptr ? *options.ratios : ProcessCompressionRatios()),
      recv_rate_(std::chrono::seconds(60), clock_),
      write_rate_(std::chrono::seconds(60), clock_),
      flush_rate_(std::chrono::seconds(60), clock_),
      flush_rate_file_(std::chrono::hours(1), clock_),
      errors_(clock_) {}

// Objects must be owned by a shared_ptr, since Start passes shared_from_this() to the health
// manager.
std::shared_ptr<DefaultStorageManager> DefaultStorageManager::New(
    std::string data_folder, std::shared_ptr<Checkpointer> checkpoint,
    std::shared_ptr<UploadManager> upload_mgr, std::shared_ptr<runtime::Logger> logger,
    std::shared_ptr<model::HealthManager> health_mgr, Options options) {
  return std::shared_ptr<DefaultStorageManager>(
      new DefaultStorageManager(std::move(data_folder), std::move(checkpoint),
                                std::move(upload_mgr), std::move(logger), std::move(health_mgr),
                                options));
}

// Covers an object dropped without Stop: the task runs on this object, so it must have ended
// before the members go. After a Stop the task is already joined.
DefaultStorageManager::~DefaultStorageManager() {
  data_ch_.Close();
  if (task_.joinable()) task_.Join();
}

Result<void> DefaultStorageManager::Start(const Context&) {
  // The exchange lets one caller through, so a second Start while running neither starts another
  // task nor registers again.
  if (running_.exchange(true)) return Ok();
  task_ = runtime::StartTask(*logger_, "compactor-storage-manager", [this] { Run(); });
  if (health_mgr_) health_mgr_->Register(Name(), shared_from_this());
  logger_->Debug("compactor: storage manager started");
  return Ok();
}

// The context is not used: the call waits for the task however long its last work takes. The
// checkpointer must still accept adds until this returns, because the task ends with
// SaveToCheckpoint.
Result<void> DefaultStorageManager::Stop(const Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  logger_->Debug("compactor: storage manager is stopping");
  data_ch_.Close();
  if (task_.joinable()) task_.Join();
  if (health_mgr_) health_mgr_->Deregister(Name());
  logger_->Debug("compactor: storage manager stopped");
  return Ok();
}

// Takes ownership of the item and its receipts. Bytes are counted before the send, so the receive
// rate also includes data that is then dropped because the channel is closed.
void DefaultStorageManager::AddCompactData(StorageItem item) {
  for (const DestinationData& d : item.storageData) {
    if (!d.pathDataMap) continue;
    for (const auto& [path, data] : *d.pathDataMap) recv_rate_.Incr(data.rawDataLength);
  }
  // Copied first, because the item has been moved from by the time the error is logged.
  const std::string org_id = item.orgID;
  if (auto sent = data_ch_.Send(Context(), std::move(item)); !sent) {
    logger_->Error("compactor: storage manager is stopped, data of org %s dropped", org_id);
  }
}

void DefaultStorageManager::Fail(const Error& e) { errors_.Record(e); }

void DefaultStorageManager::Run() {
  auto ticker = clock_.NewTicker(std::chrono::seconds(1));
  if (!ticker) logger_->Fatal("compactor: storage manager cannot tick, err: %v", ticker.error());
  for (;;) {
    std::optional<StorageItem> item;
    std::optional<WallTime> tick;
    // Select returns the position of the case that fired: 0 for an item, 1 for the tick.
    const int which = Select({RecvCase(data_ch_, item), RecvCase((*ticker)->C(), tick)});
    if (which == 1) {
      FlushIfNeeded();
      continue;
    }
    // An empty item means that the channel was closed, which is how Stop and the destructor end
    // the loop.
    if (!item) break;
    Store(*item);
  }
  logger_->Debug("compactor: storage manager is exiting");
  (*ticker)->Stop();
  SaveToCheckpoint();
}

// An entry without a path map still updates its destination. Files take copies of the item's
// receipts, so an item with records for two paths leaves one set waiting in each file, to be
// settled separately from the item's own.
void DefaultStorageManager::Store(StorageItem& item) {
  logger_->Trace("compactor: store data: org_id: %s, api_key: %s, version: %d, data_len: %d",
                 item.orgID, model::MaskAPIKey(item.apiKey), item.version,
                 item.storageData.size());
  for (DestinationData& entry : item.storageData) {
    // A copy of the destination in force, which may be newer than the one the entry carries. The
    // records are filed under it.
    const compaction::Destination dest =
        UpdateDestination(item.orgID, item.apiKey, item.version, entry.destination);
    if (entry.pathDataMap) {
      ProcessData(item.orgID, item.apiKey, dest, *entry.pathDataMap, item.receipts);
    }
  }
  // The files now hold the receipts' parts: the item's own are settled.
  for (Receipt& r : item.receipts) r.Durable();
}

// Keeps the newest destination per key and returns the one in force, as a reference into
// destination_map_. Only a lower version is refused: with 7 stored, 5 leaves it alone, while 7 or
// 8 replaces it and is announced to the upload manager again.
const compaction::Destination& DefaultStorageManager::UpdateDestination(
    const std::string& org_id, const std::string& api_key, int64_t version,
    const compaction::Destination& dest) {
  const std::string key = DestinationKey(org_id, api_key, dest.name);
  const std::string masked_key = MaskedDestinationKey(key, api_key);
  auto found = version_map_.find(key);
  if (found != version_map_.end() && found->second > version) {
    const auto& current = destination_map_[key];
    logger_->Trace(
        "compactor: keep current destination: key: %s, version: %d > %d, current: %v, "
        "received: %v",
        masked_key, found->second, version, current.String(), dest.String());
    return current;
  }
  auto& stored = destination_map_[key];
  logger_->Trace("compactor: update destination: key: %s, version: %d, dest: %v, replace %v",
                 masked_key, version, dest.String(), stored.String());
  version_map_[key] = version;
  stored = dest;
  // An upload item without a file: it only tells the upload manager about the destination, before
  // any file of that version is handed over.
  upload_mgr_->Upload(UploadItem{version, key, dest, std::nullopt});
  return stored;
}

// Appends each path's records to its open file, or creates one. A failure concerns that path
// alone: its copies of the receipts are marked lost and the loop goes on with the next path.
void DefaultStorageManager::ProcessData(const std::string& org_id, const std::string& api_key,
                                        const compaction::Destination& dest,
                                        std::map<std::string, DestinationPathData>& paths,
                                        const std::vector<Receipt>& receipts) {
  const std::string dest_key = DestinationKey(org_id, api_key, dest.name);
  for (auto& [dest_path, data] : paths) {
    // Two destinations never share a file, even under one path.
    const std::string file_key = Sprintf("%s-%s-%s-%s", org_id, api_key, dest.name, dest_path);
    const int64_t n = static_cast<int64_t>(data.data.size());
    auto found = file_map_.find(file_key);
    OpenFile* file = nullptr;
    if (found != file_map_.end()) {
      file = found->second.get();
      if (auto written = file->writer->Write(data.data); !written) {
        Fail(written.error());
        logger_->Error("compactor: Failed to save data to %s, dest: %v, dest_path: %s, err: %v",
                       file->item.FilePath, dest.String(), dest_path, written.error());
        // The file stays open with its lengths and counts unchanged, and receipts already waiting
        // in it from earlier requests are not touched.
        for (const Receipt& r : receipts) r.Lost();
        continue;
      }
      write_rate_.Incr(data.rawDataLength);
      logger_->Trace("compactor: Added data to %s: dest: %v, dest_path: %s, length: %d",
                     file->item.FilePath, dest.String(), dest_path, data.rawDataLength);
      file->item.RawDataLen += data.rawDataLength;
      file->records += n;
      file->waiting.insert(file->waiting.end(), receipts.begin(), receipts.end());
    } else {
      // The first batch is written before the file enters file_map_, so a file that cannot be
      // created or written leaves no entry behind and the next batch for the path starts afresh.
      auto created = [&]() -> Result<std::unique_ptr<AvroWriter>> {
        auto type = type_registry_.find(dest.data_type);
        if (type == type_registry_.end()) {
          return Errorf("unsupported data type %s, supported types are [%s]", dest.data_type,
                        kSupportedDataTypes);
        }
        auto w = AvroWriter::New(data_folder_, type->second.Schema);
        if (!w) return w.error();
        if (auto written = (*w)->Write(data.data); !written) {
          multierr::Error errs;
          errs.Append(written.error());
          errs.Append((*w)->Close());
          std::error_code ec;
          // remove returns false with no error code when the file does not exist, so only a real
          // failure is added to the errors.
          if (!std::filesystem::remove((*w)->Path(), ec) && ec) {
            errs.Append(Errorf("remove %s: %s", (*w)->Path(), ec.message()));
          }
          // Cannot be nil here, since the write error was appended first.
          return *errs.ErrorOrNil();
        }
        return w;
      }();
      if (!created) {
        Fail(created.error());
        logger_->Error("compactor: Failed to create avro file: dest: %v, dest_path: %s, err: %v",
                       dest.String(), dest_path, created.error());
        for (const Receipt& r : receipts) r.Lost();
        continue;
      }
      write_rate_.Incr(data.rawDataLength);
      auto open = std::make_unique<OpenFile>();
      open->item.APIKey = api_key;
      open->item.FilePath = (*created)->Path();
      // The flush interval counts from the first records; later writes do not extend it.
      open->item.CreationTime = clock_.Now();
      open->item.DestKey = dest_key;
      open->item.DestPath = dest_path;
      open->item.RawDataLen = data.rawDataLength;
      open->writer = std::move(*created);
      open->records = n;
      open->waiting.assign(receipts.begin(), receipts.end());
      logger_->Trace("compactor: Created file %s: dest: %v, dest_path: %s, length: %d",
                     open->item.FilePath, dest.String(), dest_path, data.rawDataLength);
      file = open.get();
      file_map_[file_key] = std::move(open);
    }
    // Measured in raw bytes, not bytes on disk: with RawDataLen 900 and LastCheckpointLen 400, 500
    // is compared with the step. This bounds how much a busy file gathers between ticks before it
    // is made durable.
    if (file->item.RawDataLen - file->item.LastCheckpointLen > kCheckpointStepBytes) {
      auto size = file->writer->Checkpoint();
      if (!size) {
        Fail(size.error());
        logger_->Error("compactor: Failed to flush file %s, err: %v", file->item.FilePath,
                       size.error());
        // The receipts keep waiting and LastCheckpointLen stays put, so the next batch for this
        // file tries again, as does the next tick if receipts wait.
        continue;
      }
      file->item.LastCheckpointLen = file->item.RawDataLen;
      file->item.LastCheckpointSize = *size;
      // Adds only what is new: 500 records with 300 already covered add 200, so repeated
      // checkpoints of one file do not count a record twice.
      checkpointed_records_ += file->records - file->checkpointed_records;
      file->checkpointed_records = file->records;
      // The checkpoint gets a copy of the item as it is now; the open file's own item goes on
      // growing. The receipts move out, so a later checkpoint of this file does not settle them
      // again.
      ListThenSettle({file->item}, std::move(file->waiting));
      file->waiting.clear();
      logger_->Trace("compactor: flushed file %s to checkpoint, persisted size: %d",
                     file->item.FilePath, *size);
    }
  }
}

// Makes the file durable, then closes it, and returns the final size. The item and the counts
// change only when both steps succeed. Waiting receipts are left in f for the caller to move out
// or let go.
Result<int64_t> DefaultStorageManager::SyncAndClose(OpenFile& f) {
  auto synced = f.writer->Checkpoint();
  if (!synced) {
    (void)f.writer->Close();
    return synced.error();
  }
  auto closed = f.writer->Close();
  if (!closed) return closed.error();
  f.item.LastCheckpointLen = f.item.RawDataLen;
  f.item.LastCheckpointSize = *closed;
  checkpointed_records_ += f.records - f.checkpointed_records;
  f.checkpointed_records = f.records;
  return *closed;
}

// Makes durable the open files that have receipts waiting, adding their items to listed and their
// receipts to settled for the caller to pass to the checkpoint. Files without waiting receipts are
// skipped and sync later, at the step size or on closing.
void DefaultStorageManager::MakeWaitingDurable(std::vector<FileItem>& listed,
                                               std::vector<Receipt>& settled) {
  for (auto& [key, f] : file_map_) {
    if (f->waiting.empty()) continue;
    auto size = f->writer->Checkpoint();
    if (!size) {
      Fail(size.error());
      logger_->Error("compactor: Failed to flush file %s, err: %v", f->item.FilePath,
                     size.error());
      f->waiting.clear();  // their records may be lost: the receipts say so
      continue;
    }
    f->item.LastCheckpointLen = f->item.RawDataLen;
    f->item.LastCheckpointSize = *size;
    checkpointed_records_ += f->records - f->checkpointed_records;
    f->checkpointed_records = f->records;
    listed.push_back(f->item);
    std::move(f->waiting.begin(), f->waiting.end(), std::back_inserter(settled));
    f->waiting.clear();
  }
}

// Settles the receipts only after the checkpoint has answered, because records on disk that no
// checkpoint lists would not be found after a restart. Receipts are settled before then is called.
void DefaultStorageManager::ListThenSettle(std::vector<FileItem> items,
                                           std::vector<Receipt> receipts,
                                           std::function<void(bool saved)> then) {
  if (receipts.empty() && !then) return checkpoint_->Add(std::move(items));
  // Shared, so that copies of the callback refer to one set of receipts. If the callback is
  // dropped without being called, the receipts go with it unsettled.
  auto held = std::make_shared<std::vector<Receipt>>(std::move(receipts));
  checkpoint_->AddThen(std::move(items), [held, then = std::move(then)](bool saved) {
    for (Receipt& r : *held) {
      if (saved) {
        r.Durable();
      } else {
        r.Lost();
      }
    }
    held->clear();
    if (then) then(saved);
  });
}

// Blocks the storage task until the checkpoint has answered, so no item is stored meanwhile.
// Returns true only if the checkpoint was saved.
bool DefaultStorageManager::ListAndWait(std::vector<FileItem> items,
                                        std::vector<Receipt> receipts) {
  // Told once: by the handler when the checkpoint is written, or as `false` when the add is
  // dropped unanswered (the handler is stopped) and the answer with it.
  auto told = std::make_shared<Channel<bool>>(1);
  struct Answer {
    explicit Answer(std::shared_ptr<Channel<bool>> t) : told(std::move(t)) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // Sends the fallback answer when the last copy of the callback goes. After a real answer this
    // changes nothing, as the one Receive takes the first value sent.
    ~Answer() { (void)told->TrySend(false); }
    std::shared_ptr<Channel<bool>> told;
  };
  // Must be moved into the callback, not copied: a reference kept here would hold off the
  // destructor's answer, and Receive, which has no deadline, would wait forever when the add is
  // dropped.
  auto answer = std::make_shared<Answer>(told);
  // The handler's task only writes and answers, so waiting for it here cannot close a cycle.
  ListThenSettle(std::move(items), std::move(receipts),
                 [answer = std::move(answer)](bool saved) { (void)answer->told->TrySend(saved); });
  auto saved = told->Receive(Context());
  return saved && *saved;
}

// Runs on each tick, in an order that matters: close the files that are due, sync the open ones
// with waiting receipts, list both in one checkpoint add, and only then hand the closed files to
// the upload manager.
void DefaultStorageManager::FlushIfNeeded() {
  const WallTime now = clock_.Now();
  int64_t ready = 0, raw_sum = 0, est_sum = 0;
  // Closed files are handed to the upload manager only once the checkpoint lists them at their
  // full size: a crash before their upload then finds them listed, whichever agents sent them.
  struct Closed {
    FileItem item;
    compaction::Destination dest;
    bool time_ready, size_ready;
    double ratio;
  };
  std::vector<Closed> closed;
  std::vector<FileItem> listed;
  std::vector<Receipt> settled;
  for (auto it = file_map_.begin(); it != file_map_.end();) {
    OpenFile& f = *it->second;
    // Looked up at each tick, so a destination update also changes the interval and size limit of
    // files already open.
    const compaction::Destination dest = destination_map_[f.item.DestKey];
    const double ratio = ratios_.GetCompressionRatio(f.item.DestKey);
    const bool time_ready =
        f.item.CreationTime + std::chrono::seconds(dest.flush_interval_seconds) + kFlushGrace < now;
    // The size limit applies to the estimated compressed size: 100,000,000 raw bytes at a ratio of
    // 10 count as 10,000,000. A file is due as soon as either the age or the size condition holds.
    const auto estimate = static_cast<int32_t>(static_cast<double>(f.item.RawDataLen) / ratio);
    const bool size_ready = estimate >= dest.flush_bytes_limit;
    raw_sum += f.item.RawDataLen;
    est_sum += estimate;
    if (!time_ready && !size_ready) {
      logger_->Trace(
          "compactor: %s not ready to upload: dest: %v, dest_path: %s, age: %v,raw_len: %d, "
          "checkpointed_len: %d",
          f.item.FilePath, dest.String(), f.item.DestPath,
          std::chrono::duration_cast<Duration>(now - f.item.CreationTime), f.item.RawDataLen,
          f.item.LastCheckpointLen);
      ++it;
      continue;
    }
    // Taken out of the map before the erase, so that the file, and f which refers to it, outlive
    // the entry.
    std::unique_ptr<OpenFile> owned = std::move(it->second);
    it = file_map_.erase(it);
    ++ready;
    if (auto done = SyncAndClose(*owned); !done) {
      Fail(done.error());
      logger_->Error("compactor: Failed to close tmp file %s: dest: %v, dest_path: %s, err: %v",
                     owned->item.FilePath, dest.String(), owned->item.DestPath, done.error());
      continue;  // its waiting receipts go with it, as lost
    }
    listed.push_back(owned->item);
    std::move(owned->waiting.begin(), owned->waiting.end(), std::back_inserter(settled));
    closed.push_back(Closed{owned->item, dest, time_ready, size_ready, ratio});
  }
  // Requests whose records wait in files still open are answered within a tick too.
  MakeWaitingDurable(listed, settled);
  if (!listed.empty()) {
    logger_->Trace("compactor: listing %d files (%d closed) for %d waiting requests", listed.size(),
                   closed.size(), settled.size());
  }
  // Waiting is needed only when files were closed, as their upload must follow the listing.
  // Otherwise the add is left to finish by itself and the task returns to its items.
  if (!closed.empty()) {
    if (!ListAndWait(std::move(listed), std::move(settled))) {
      logger_->Error(
          "compactor: the checkpoint does not list the %d files closed for upload; a crash "
          "before their upload loses them",
          closed.size());
    }
  } else if (!listed.empty()) {
    ListThenSettle(std::move(listed), std::move(settled));
  }
  for (Closed& c : closed) {
    flush_rate_.Incr(c.item.RawDataLen);
    logger_->Trace(
        "compactor: sent file %s to upload: flush_reason(time/size): %v/%v, dest: %v, dest_path: "
        "%s, raw_len: %d, comp_ratio: %.2f",
        c.item.FilePath, c.time_ready, c.size_ready, c.dest.String(), c.item.DestPath,
        c.item.RawDataLen, c.ratio);
    // Everything read from c.item comes before the move in the next statement. Elements in braces
    // are evaluated left to right, so DestKey is copied before the item is moved.
    const int64_t version = version_map_[c.item.DestKey];
    upload_mgr_->Upload(UploadItem{version, c.item.DestKey, c.dest, std::move(c.item)});
  }
  flush_rate_file_.Incr(ready);
  // A separate count for GetStats, so that it need not touch file_map_, which belongs to the
  // storage task.
  pending_files_ = static_cast<int32_t>(file_map_.size());
  logger_->Trace("compactor: files(upload-ready/not-ready): %d/%d, data_size(raw/est-compressed): %s/%s",
                 ready, file_map_.size(), SizeText(raw_sum), SizeText(est_sum));
}

// Closes the remaining files whether due or not and lists them without uploading them. The add is
// not waited for, so receipts are settled when the checkpoint answers. A file that fails to close
// is not listed, and its receipts go when the map is cleared.
void DefaultStorageManager::SaveToCheckpoint() {
  std::vector<FileItem> items;
  std::vector<Receipt> settled;
  for (auto& [key, f] : file_map_) {
    // A closed file is whole and synced: the checkpoint records its full size.
    if (auto done = SyncAndClose(*f); !done) {
      Fail(done.error());
      logger_->Error("compactor: failed to close file %v: err: %v", f->item.String(),
                     done.error());
      continue;
    }
    logger_->Trace("compactor: closed file %v", f->item.String());
    items.push_back(f->item);
    std::move(f->waiting.begin(), f->waiting.end(), std::back_inserter(settled));
  }
  file_map_.clear();
  pending_files_ = 0;
  ListThenSettle(std::move(items), std::move(settled));
}

// Status is OK whatever the error rate; failures show in error_rate and last_error.
model::Health DefaultStorageManager::Health() {
  logger_->Trace(
      "compactor: storage manager stats: rate(receive/write/flush): %s/%s/%s/minute, err: "
      "%d/minute, last_error: %v",
      SizeText(recv_rate_.Rate()), SizeText(write_rate_.Rate()), SizeText(flush_rate_.Rate()),
      errors_.Rate(), errors_.LastErrorText());
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["component"] = "compactor";
  h.Metrics["receive_rate"] = Value::Int64(recv_rate_.Rate());
  h.Metrics["write_rate"] = Value::Int64(write_rate_.Rate());
  h.Metrics["flush_rate"] = Value::Int64(flush_rate_.Rate());
  h.Metrics["error_rate"] = Value::Int64(errors_.Rate());
  h.Metrics["last_error"] = errors_.LastError();
  h.Metrics["checkpointed_records"] = Value::Int64(checkpointed_records_.load());
  return h;
}

// The file rate is kept over an hour, so it is divided by 60 to match the per-minute figures: 30
// files in the window report 0.5.
std::map<std::string, double> DefaultStorageManager::GetStats() {
  return {
      {"compactor_storage_input_rate_per_minute", static_cast<double>(recv_rate_.Rate())},
      {"compactor_storage_write_rate_per_minute", static_cast<double>(write_rate_.Rate())},
      {"compactor_storage_flush_rate_per_minute", static_cast<double>(flush_rate_.Rate())},
      {"compactor_storage_flush_file_rate_per_minute",
       static_cast<double>(flush_rate_file_.Rate()) / 60},
      {"compactor_storage_error_rate_per_minute", static_cast<double>(errors_.Rate())},
      {"compactor_storage_pending_files", static_cast<double>(pending_files_.load())},
      {"compactor_storage_checkpointed_records", static_cast<double>(checkpointed_records_.load())},
  };
}

}  // namespace fq::compaction::server
