/*
 * Compresses finished Avro files with zstd and sends them either to an S3 bucket or through a
 * presigned link, then takes them out of the checkpoint and deletes them from disk. Items arrive
 * on a channel read by one task, which also owns the uploader table and the files restored from
 * the checkpoint, so neither has a lock. That task picks an uploader for each file and hands the
 * work to a pool; a failure goes to a mutex-guarded retry queue that the task empties on a timer.
 * At stop the task halts the uploaders, waits for the pool and writes whatever is still queued
 * back to the checkpoint.
 */
#include "fq/compaction/server/upload.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "fq/base/data_size.h"
#include "fq/base/format.h"
#include "fq/codec/compress/stream.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::server {
namespace fs = std::filesystem;
namespace uploader = stores::aws::uploader;

namespace {

std::string HumanSize(int64_t bytes) { return Size(bytes).HumanReadable(); }

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder is not expanded again. The placeholder must not be empty, or the loop would not end.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes of 128
// and above become where char is signed.
bool SegmentSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ':': case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string FileName(std::string_view path) { return fs::path(path).filename().string(); }

}  // namespace

// Fills the placeholders first and escapes afterwards, so the file name is escaped together with
// the rest. A slash is escaped too, which leaves the whole result as a single path segment:
// "a/{file_name}?s={size}" with size 42 and file /d/x.avro gives "a%2Fx.avro.zst%3Fs=42".
std::string PresignedArgs(std::string_view dest_path, int64_t compressed_size,
                          std::string_view file_path) {
  std::string args = ReplaceAll(std::string(dest_path), "{size}", std::to_string(compressed_size));
  args = ReplaceAll(std::move(args), "{file_name}", FileName(file_path) + ".zst");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : args) {
    if (SegmentSafe(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high four bits come first, then the low four: a slash is 0x2F, so the digits are 2 and
      // F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Puts the file's base name under the destination path and tidies the result: "logs//app/" with
// /d/x.avro becomes "logs/app/x.avro.zst". With an empty path the key is just "x.avro.zst". The
// local directory does not reach the key.
std::string ObjectName(std::string_view dest_path, std::string_view file_path) {
  std::string joined = FileName(file_path);
  if (!dest_path.empty()) {
    joined = fs::path(std::string(dest_path) + "/" + joined).lexically_normal().string();
    while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  }
  return joined + ".zst";
}

// Needs a complete key pair or a role ARN; half a pair without a role is refused here, before a
// client is built. The error puts the file in the retry queue, since the caller treats it like any
// other uploader failure.
Result<std::shared_ptr<uploader::Client>> CreateS3Uploader(const compaction::Destination& dest) {
  const bool keys = !dest.aws_key_id.empty() && !dest.aws_secret_key.empty();
  if (!keys && dest.role_arn.empty()) {
    return Errorf(
        "destination %s of bucket %s has no credentials: an access key with its secret, or a "
        "role ARN, is required",
        dest.name, dest.bucket);
  }
  model::S3Endpoint endpoint;
  endpoint.AccessKeyID = dest.aws_key_id;
  endpoint.SecretAccessKey = dest.aws_secret_key;
  endpoint.Region = dest.region;
  endpoint.RoleARN = dest.role_arn;
  endpoint.ExternalID = dest.external_id;
  endpoint.Endpoint = dest.endpoint;
  stores::aws::Settings settings;
  settings.Endpoint = endpoint;
  settings.DisableSSL = dest.disable_ssl;
  settings.ForcePathStyle = dest.s3_force_path_style;
  auto client = uploader::DefaultClient::NewClient({uploader::WithSessionSettings(settings)});
  if (!client) return client.error();
  return std::shared_ptr<uploader::Client>(std::move(*client));
}

DefaultUploadManager::DefaultUploadManager(std::shared_ptr<Checkpointer> checkpoint,
                                           UploaderCreateFn uploader_create_fn,
                                           AdminClientCreateFn admin_create_fn,
                                           std::shared_ptr<runtime::Logger> logger,
                                           std::shared_ptr<model::HealthManager> health_mgr,
                                           Options options)
    : checkpoint_(std::move(checkpoint)),
      uploader_create_fn_(std::move(uploader_create_fn)),
      admin_create_fn_(std::move(admin_create_fn)),
      logger_(std::move(logger)),
      health_mgr_(std::move(health_mgr)),
      clock_(options.clock != nullptr ? *options.clock : SystemClock()),
      ratios_(options.ratios != nullptr ? *options.ratios : ProcessCompressionRatios()),
      upload_raw_rate_(std::chrono::seconds(60), clock_),
      upload_avro_rate_(std::chrono::seconds(60), clock_),
      upload_compressed_rate_(std::chrono::seconds(60), clock_),
      upload_file_rate_(std::chrono::hours(1), clock_),
      errors_(clock_) {
  pool_ = std::move(*workerpool::Pool::NewWorkerPool(kMaxUploads));
  // Restored files are grouped by destination key and held back, because a checkpoint entry does
  // not carry the destination's settings. Run releases a group when the first item for its key
  // arrives.
  for (const FileItem& item : checkpoint_->GetLastCheckpoint()) {
    checkpoint_uploads_[item.DestKey].push_back(item);
  }
}

// Start and Enqueue call shared_from_this, which works only when a shared_ptr already owns the
// object, so instances are made here.
std::shared_ptr<DefaultUploadManager> DefaultUploadManager::New(
    std::shared_ptr<Checkpointer> checkpoint, UploaderCreateFn uploader_create_fn,
    AdminClientCreateFn admin_create_fn, std::shared_ptr<runtime::Logger> logger,
    std::shared_ptr<model::HealthManager> health_mgr, Options options) {
  return std::shared_ptr<DefaultUploadManager>(new DefaultUploadManager(
      std::move(checkpoint), std::move(uploader_create_fn), std::move(admin_create_fn),
      std::move(logger), std::move(health_mgr), options));
}

DefaultUploadManager::~DefaultUploadManager() {
  // Covers a manager destroyed without Stop: closing the channel ends Run, and the join must come
  // before the pool shuts down because Run still hands work to the pool and waits for it.
  upload_ch_.Close();
  if (task_.joinable()) task_.Join();
  pool_->Shutdown();
}

Result<void> DefaultUploadManager::Start(const Context&) {
  // The exchange makes a repeated Start a no-op, so there is one task reading the channel.
  if (running_.exchange(true)) return Ok();
  task_ = runtime::StartTask(*logger_, "compactor-upload-manager", [this] { Run(); });
  if (health_mgr_) health_mgr_->Register(Name(), shared_from_this());
  logger_->Debug("compactor: upload manager started");
  return Ok();
}

Result<void> DefaultUploadManager::Stop(const Context&) {
  bool expected = true;
  // Only the caller that turns the flag from true to false goes on; a second Stop, or one without
  // a Start, returns at once.
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  logger_->Debug("compactor: stopping upload manager");
  // Closing the channel is what ends the loop in Run. The join then lasts until
  // AbortAndSaveCheckpoint has finished, so the checkpoint has been handed the remaining files
  // when Stop returns.
  upload_ch_.Close();
  if (task_.joinable()) task_.Join();
  if (health_mgr_) health_mgr_->Deregister(Name());
  logger_->Debug("compactor: upload manager stopped");
  return Ok();
}

// An item without a file is valid: it announces a destination and so releases the checkpoint files
// waiting for it.
void DefaultUploadManager::Upload(UploadItem item) {
  logger_->Trace("compactor: received upload item: %v",
                 item.uploadFile ? item.uploadFile->String() : item.destination.String());
  if (auto sent = upload_ch_.Send(Context(), std::move(item)); !sent) {
    logger_->Error("compactor: upload manager is stopped, upload item dropped");
  }
}

// Called from both the Run task and pool threads, hence the lock. The item must have a file. It
// keeps its place in num_uploads_, since it is still to be uploaded.
void DefaultUploadManager::Retry(UploadItem item) {
  // Copied before the move, because the log line below needs the path after the item has gone.
  const std::string path = item.uploadFile->FilePath;
  {
    std::lock_guard lock(retry_mu_);
    retry_queue_.push_back(std::move(item));
  }
  logger_->Trace("compactor: %s waits for the next retry", path);
}

void DefaultUploadManager::Run() {
  auto ticker = clock_.NewTicker(kUploadRetryInterval);
  if (!ticker) logger_->Fatal("compactor: upload manager cannot tick, err: %v", ticker.error());
  for (;;) {
    std::optional<UploadItem> item;
    std::optional<WallTime> tick;
    // The result is the position in this list: 0 for the channel, 1 for the ticker.
    const int which = Select({RecvCase(upload_ch_, item), RecvCase((*ticker)->C(), tick)});
    if (which == 1) {
      if (logger_->TraceOn()) {
        for (const auto& [key, files] : checkpoint_uploads_) {
          logger_->Trace(
              "compactor: %d uploads from checkpoint are waiting for destination: dest-key: %s",
              files.size(), MaskedDestinationKey(key, files.empty() ? "" : files[0].APIKey));
        }
      }
      std::vector<UploadItem> retries;
      {
        std::lock_guard lock(retry_mu_);
        // The queue is swapped out and the lock released before the loop, because Enqueue can call
        // Retry, which takes the same lock. Items that fail again land in the fresh queue and wait
        // for the next tick instead of being tried in a loop.
        retries.swap(retry_queue_);
      }
      logger_->Trace("compactor: retry tick: %d items to try again", retries.size());
      for (UploadItem& r : retries) {
        // Age is checked only on this path, so a file gets at least one attempt first, even one
        // restored from an old checkpoint.
        if (!ShouldDropOldFile(r)) Enqueue(std::move(r));
      }
      continue;
    }
    // An empty item means the channel is closed, which is the way out of the loop.
    if (!item) break;
    if (auto waiting = checkpoint_uploads_.find(item->destKey);
        waiting != checkpoint_uploads_.end()) {
      logger_->Trace("compactor: received destination for %d uploads from checkpoint: %v",
                     waiting->second.size(), item->destination.String());
      // The list is moved out before the erase, which destroys the map entry. Later items for this
      // key find no entry, so the files are released once.
      std::vector<FileItem> files = std::move(waiting->second);
      checkpoint_uploads_.erase(waiting);
      num_uploads_ += static_cast<int32_t>(files.size());
      for (FileItem& f : files) {
        // Restored files take on the version and settings of the item that released them.
        Enqueue(UploadItem{item->version, item->destKey, item->destination, std::move(f)});
      }
    }
    if (item->uploadFile) {
      ++num_uploads_;
      Enqueue(std::move(*item));
    }
  }
  (*ticker)->Stop();
  AbortAndSaveCheckpoint();
}

// Runs on the Run task only, as it reads and changes the uploader table. The item must have a
// file. A missing uploader delays the file rather than losing it.
void DefaultUploadManager::Enqueue(UploadItem item) {
  auto uploader = UpsertUploader(item);
  if (!uploader) {
    errors_.Record(uploader.error());
    logger_->Error("compactor: failed to get uploader: dest; %+v, file: %+v, err: %v. Will try again",
                   item.destination.String(), item.uploadFile->String(), uploader.error());
    Retry(std::move(item));
    return;
  }
  auto self = shared_from_this();
  // The task holds its own reference to the manager and to the uploader, so an upload under way
  // keeps its client even if a newer version replaces it in the table.
  pool_->Execute([self, item = std::move(item), up = std::move(*uploader)]() mutable {
    self->UploadTask(std::move(item), std::move(up));
  });
}

// Reuses the cached uploader unless the item's version is higher. With version 5 cached, items of
// version 4 or 5 use it and an item of version 6 builds a new one, so a late item cannot bring old
// settings back.
Result<std::shared_ptr<DefaultUploadManager::DestinationUploader>>
DefaultUploadManager::UpsertUploader(const UploadItem& item) {
  const std::string masked = MaskedDestinationKey(item.destKey, item.uploadFile->APIKey);
  auto found = uploaders_.find(item.destKey);
  if (found != uploaders_.end() && found->second->version >= item.version) {
    logger_->Trace("compactor: use current uploader for %s, version: %d, dest: %v", masked,
                   found->second->version, found->second->dest.String());
    return found->second;
  }
  logger_->Trace("compactor: create/update uploader for %s, current: %+v, new_version: %d, new_dest: %+v",
                 masked, found != uploaders_.end() ? found->second->dest.String() : std::string(),
                 item.version, item.destination.String());
  auto up = std::make_shared<DestinationUploader>();
  up->version = item.version;
  up->dest = item.destination;
  up->maskedKey = masked;
  if (!item.destination.fq_presigned_dataset_type.empty()) {
    // The backend client is made with the API key of the file at hand, which is why an item that
    // only announces a destination must not get here.
    auto admin = admin_create_fn_ ? admin_create_fn_(item.uploadFile->APIKey)
                                  : Result<std::shared_ptr<model::AdminClient>>(
                                        Errorf("no backend client for presigned uploads"));
    if (!admin) return admin.error();
    up->adminCl = std::move(*admin);
  } else {
    auto s3 = uploader_create_fn_(item.destination);
    if (!s3) return s3.error();
    up->s3uploader = std::move(*s3);
  }
  // Stored only after the client was created. On an error the older entry stays, and the next item
  // with the newer version tries again.
  uploaders_[item.destKey] = up;
  return up;
}

void DefaultUploadManager::UploadTask(UploadItem item,
                                      std::shared_ptr<DestinationUploader> uploader) {
  // Once stopping has begun, tasks still waiting in the pool pass through here quickly, and their
  // files reach the checkpoint by way of the retry queue.
  if (abort_upload_) {
    logger_->Trace("compactor: upload was aborted, skip %+v", item.uploadFile->String());
    Retry(std::move(item));
    return;
  }
  auto done = DoUpload(*item.uploadFile, *uploader);
  if (!done) {
    errors_.Record(done.error());
    Retry(std::move(item));
    return;
  }
  if (!*done) return;  // vanished before upload: nothing left to remove
  // The entry goes before the file does. In the other order, a crash in between would leave the
  // checkpoint listing a file that no longer exists. A crash before this line means the file is
  // uploaded again after a restart.
  checkpoint_->Remove({*item.uploadFile});
  std::error_code ec;
  // A failed delete is recorded but not retried, since the data is already uploaded. fs::remove
  // returns false without an error code when the file is absent, so both results are tested.
  if (!fs::remove(item.uploadFile->FilePath, ec) || ec) {
    auto err = Errorf("remove %s: %s", item.uploadFile->FilePath,
                      ec ? ec.message() : std::string("no such file"));
    errors_.Record(err);
    logger_->Error("compactor: Failed to remove uploaded file %s, err: %v",
                   item.uploadFile->FilePath, err);
  }
}

// Has three outcomes: true when uploaded, false when the file had vanished, and an error when the
// caller should retry. The first two also take the file off num_uploads_; an error leaves it
// counted.
Result<bool> DefaultUploadManager::DoUpload(const FileItem& file,
                                            const DestinationUploader& uploader) {
  std::ifstream in(file.FilePath, std::ios::binary);
  if (!in) {
    std::error_code ec;
    const bool exists = fs::exists(file.FilePath, ec);
    logger_->Error("compactor: Failed to open %s, err: %v", file.FilePath,
                   exists ? "cannot be read" : "no such file or directory");
    // If the existence check itself fails, it is unknown whether the file is gone, so that counts
    // as an error and the file stays listed.
    if (exists || ec) return Errorf("failed to open %s", file.FilePath);
    // A file that vanished is done with: it leaves the checkpoint and the count, no error.
    checkpoint_->Remove({file});
    --num_uploads_;
    return false;
  }
  // The whole file is held in memory, and its compressed form beside it, for each upload running
  // in the pool.
  std::string avro((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto avro_size = static_cast<int64_t>(avro.size());

  std::string compressed;
  {
    codec::StringSink sink(&compressed);
    auto zw = codec::compress::NewZstdWriter(&sink);
    if (!zw) return zw.error();
    if (auto w = (*zw)->Write(avro); !w) {
      if (auto c = (*zw)->Close(); !c) {
        logger_->Error("compactor: Failed to close zstd encoder, err: %v", c.error());
      }
      return w.error();
    }
    // Close writes the end of the zstd stream, so the compressed size is valid only after it, and
    // an error here means the output is incomplete.
    if (auto c = (*zw)->Close(); !c) return c.error();
  }
  const auto zst_size = static_cast<int64_t>(compressed.size());
  // Raw Avro size over compressed size: 1000000 bytes packed into 200000 give 5.0. The table is
  // updated before the upload, so a file that is retried reports its ratio again.
  const double ratio = zst_size == 0 ? 0 : static_cast<double>(avro_size) / zst_size;
  const double in_effect = ratios_.UpdateCompressionRatio(file.DestKey, ratio);
  logger_->Debug("compactor: compressed file %s: %s -> %s, update compression ratio of dest %s to %.2f",
                 file.FilePath, HumanSize(avro_size), HumanSize(zst_size),
                 MaskedDestinationKey(file.DestKey, file.APIKey), in_effect);

  // The settings come from the uploader, which may be newer than the item; the path comes from the
  // file.
  const compaction::Destination& dest = uploader.dest;
  if (!dest.fq_presigned_dataset_type.empty()) {
    // The arguments can include the compressed size, so compression has to be finished before the
    // link is requested.
    const std::string args = PresignedArgs(file.DestPath, zst_size, file.FilePath);
    if (!uploader.adminCl) return Errorf("no backend client for dataset %s", dest.fq_presigned_dataset_type);
    if (auto up = DoPresignedUpload(dest.fq_presigned_dataset_type, *uploader.adminCl, args,
                                    compressed);
        !up) {
      logger_->Error("compactor: Failed to upload using presigned url: dataType = %s, args = %s, err: %v",
                     dest.fq_presigned_dataset_type, args, up.error());
      return up.error();
    }
    logger_->Trace("compactor: upload succeeded using presigned url: dest: %+v, size(raw/avro/zstd): %s/%s/%s, presigned-args: %s",
                   dest.String(), HumanSize(file.RawDataLen), HumanSize(avro_size),
                   HumanSize(zst_size), args);
  } else {
    const std::string object = ObjectName(file.DestPath, file.FilePath);
    if (!uploader.s3uploader) return Errorf("no storage client for bucket %s", dest.bucket);
    auto [ctx, cancel] = WithTimeout(Background(clock_), kUploadCallTimeout);
    uploader::Input input;
    input.Key = object;
    input.Bucket = dest.bucket;
    // The buffer is given away here; everything below relies on zst_size, taken earlier.
    input.Data = net::StringBody(std::move(compressed));
    auto up = uploader.s3uploader->Upload(ctx, input);
    cancel();
    if (!up) {
      logger_->Error("compactor: Failed to upload %s using secret to s3://%s/%s, err: %v",
                     file.FilePath, dest.bucket, file.DestPath, up.error());
      return up.error();
    }
    logger_->Trace("compactor: upload succeeded using secret-key: dest: %+v, size(raw/avro/zstd): %s/%s/%s, s3://%s/%s",
                   dest.String(), HumanSize(file.RawDataLen), HumanSize(avro_size),
                   HumanSize(zst_size), dest.bucket, object);
  }
  upload_raw_rate_.Incr(file.RawDataLen);
  upload_avro_rate_.Incr(avro_size);
  upload_compressed_rate_.Incr(zst_size);
  upload_file_rate_.Incr(1);
  --num_uploads_;
  return true;
}

// Works in two calls, first asking the backend for a link and then sending the bytes to it. Each
// has its own timeout, so a slow first call does not shorten the second.
Result<void> DefaultUploadManager::DoPresignedUpload(const std::string& data_type,
                                                     model::AdminClient& admin,
                                                     const std::string& args,
                                                     const std::string& bytes) {
  logger_->Trace("compactor: Getting presigned url: dataType: %s, args: %s", data_type, args);
  std::string link;
  {
    auto [ctx, cancel] = WithTimeout(Background(clock_), kUploadCallTimeout);
    // The dataset type decides which backend call yields the link. This group returns an optional
    // result holding a URL, the next one the link itself.
    if (data_type == "fqac" || data_type == "health" || data_type == "metric" ||
        data_type == "diagnostic") {
      auto got = admin.GetPreSignedPathAndURL(ctx, data_type, args);
      cancel();
      if (!got) {
        return Errorf("failed to get presigned url: dataType = %s, args = %s, err: %v", data_type,
                      args, got.error());
      }
      if (*got) link = (*got)->URL;
    } else if (data_type == "archive" || data_type == "agent_self_log") {
      auto got = admin.GetPreSignedURL(ctx, data_type, args);
      cancel();
      if (!got) {
        return Errorf("failed to get presigned url: dataType = %s, args = %s, err: %v", data_type,
                      args, got.error());
      }
      link = *got;
    } else {
      cancel();
    }
  }
  // Reached with an empty link when the type belongs to neither group or the backend returned
  // none. The file is then retried like any failure until it is too old.
  if (link.empty()) return Errorf("no presigned link for dataset type %s", data_type);
  auto [ctx, cancel] = WithTimeout(Background(clock_), kUploadCallTimeout);
  std::istringstream reader(bytes);
  auto up = admin.PresignedUploadFromReader(ctx, reader, static_cast<int64_t>(bytes.size()),
                                            data_type, link);
  cancel();
  return up;
}

// Returns true when the item has been dealt with and must not be enqueued. A file exactly
// kMaxFileAge old is kept; it has to be older.
bool DefaultUploadManager::ShouldDropOldFile(UploadItem& item) {
  const WallTime now = clock_.Now();
  if (!(item.uploadFile->CreationTime + kMaxFileAge < now)) return false;
  checkpoint_->Remove({*item.uploadFile});
  // If the delete fails, the item returns through the retry queue with this mark set, so later
  // rounds try the delete again without lowering num_uploads_ a second time.
  const bool first_drop = !item.dropping;
  if (first_drop) --num_uploads_;
  item.dropping = true;
  const double minutes =
      std::chrono::duration<double, std::ratio<60>>(now - item.uploadFile->CreationTime).count();
  logger_->Error("compactor: Drop old file, age: %.0f minutes, file: %+v", minutes,
                 item.uploadFile->String());
  std::error_code ec;
  fs::remove(item.uploadFile->FilePath, ec);
  // A file that is already absent sets no error code and counts as dropped.
  if (ec) {
    auto err = Errorf("remove %s: %s", item.uploadFile->FilePath, ec.message());
    errors_.Record(err);
    logger_->Error("compactor: Failed to remove old file %s, err: %v", item.uploadFile->FilePath,
                   err);
    Retry(std::move(item));
  }
  return true;
}

// The order matters: the flag turns away waiting tasks, the clients are stopped, and only after
// the pool is idle is the retry queue read, since running tasks can add to it until then.
void DefaultUploadManager::AbortAndSaveCheckpoint() {
  abort_upload_ = true;
  for (const auto& entry : uploaders_) {
    const auto& up = entry.second;
    if (up->s3uploader) {
      logger_->Trace("compactor: Stopping s3 uploader %s", up->maskedKey);
      if (auto stopped = up->s3uploader->Stop(); !stopped) {
        errors_.Record(stopped.error());
        logger_->Error("compactor: Failed to stop uploader %s, err: %v", up->maskedKey,
                       stopped.error());
      }
    } else if (up->adminCl) {
      logger_->Trace("compactor: Stopping admin client %s", up->maskedKey);
      up->adminCl->Stop();
    }
  }
  logger_->Trace("compactor: waiting for upload task pool to finish");
  const auto started = std::chrono::steady_clock::now();
  pool_->Wait();
  logger_->Trace("compactor: upload task pool finished, waited for %v",
                 std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started));
  logger_->Trace("compactor: drain upload channel");
  while (auto item = upload_ch_.TryReceive()) {
    // Items that only announce a destination are skipped, as there is no file to save.
    if (item->uploadFile) Retry(std::move(*item));
  }
  std::vector<FileItem> files;
  {
    std::lock_guard lock(retry_mu_);
    logger_->Trace("compactor: save %d items in checkpoint", retry_queue_.size());
    for (const UploadItem& r : retry_queue_) {
      // A file being dropped has already left the checkpoint; saving it would bring it back after
      // a restart. Restored files still waiting for a destination are not added here, because Run
      // has not removed them from the checkpoint.
      if (!r.dropping) files.push_back(*r.uploadFile);
    }
  }
  checkpoint_->Add(std::move(files));
}

// The status is OK regardless of failures; trouble shows in the error rate and the last error. The
// upload_ready figure also includes files being uploaded or waiting for a retry.
model::Health DefaultUploadManager::Health() {
  logger_->Trace(
      "compactor: upload rate(raw/avro/compressed): %s/%s/%s / minute, uploads(ready/in-progress): "
      "%d/%d, error: %d/minute, last_error: %v",
      HumanSize(upload_raw_rate_.Rate()), HumanSize(upload_avro_rate_.Rate()),
      HumanSize(upload_compressed_rate_.Rate()), num_uploads_.load(), pool_->InProgress(),
      errors_.Rate(), errors_.LastErrorText());
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["component"] = "compactor";
  h.Metrics["upload_raw_rate"] = Value::Int64(upload_raw_rate_.Rate());
  h.Metrics["upload_avro_rate"] = Value::Int64(upload_avro_rate_.Rate());
  h.Metrics["upload_compressed_rate"] = Value::Int64(upload_compressed_rate_.Rate());
  h.Metrics["upload_in_progress"] = Value::Int32(pool_->InProgress());
  h.Metrics["upload_ready"] = Value::Int32(num_uploads_.load());
  h.Metrics["error_rate"] = Value::Int64(errors_.Rate());
  h.Metrics["last_error"] = errors_.LastError();
  return h;
}

std::map<std::string, double> DefaultUploadManager::GetStats() {
  // Files are counted over an hour, unlike the other upload rates with their one-minute window, so
  // the figure is divided by 60: a rate of 120 is reported as 2.0 per minute.
  return {
      {"compactor_upload_raw_rate_per_minute", static_cast<double>(upload_raw_rate_.Rate())},
      {"compactor_upload_compressed_rate_per_minute",
       static_cast<double>(upload_compressed_rate_.Rate())},
      {"compactor_upload_file_rate_per_minute", static_cast<double>(upload_file_rate_.Rate()) / 60},
      {"compactor_error_rate_per_minute", static_cast<double>(errors_.Rate())},
      {"compactor_upload_in_progress", static_cast<double>(pool_->InProgress())},
      {"compactor_upload_queue_size", static_cast<double>(num_uploads_.load())},
  };
}

}  // namespace fq::compaction::server
