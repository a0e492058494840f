#include "fq/archive/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/codec/json.h"

namespace fq::archive {

// The archive file a spooling writer appends to: made on the first byte of an archive (in
// `folder`, mode 0600, named "archive-<uuid>.partial" and locked while it is written, so that a
// start that cleans the folder leaves it alone), written in blocks of 64 KiB, completed by
// Finish (synced, then renamed "archive-<uuid>.ready"), removed by Discard. After a failed
// write every later write and the Finish fail until Discard: a stream with a hole in it is no
// archive.
class LogEncodeCompressBinaryWriter::SpoolFile final : public codec::ByteSink {
 public:
  explicit SpoolFile(std::string folder) : folder_(std::move(folder)) {}
  ~SpoolFile() override { Discard(); }

  Result<void> Write(std::string_view bytes) override {
    if (failed_) return *failed_;
    if (fd_ < 0) {
      if (auto r = Open(); !r) return r;
    }
    pending_.append(bytes);
    size_ += static_cast<int64_t>(bytes.size());
    if (pending_.size() >= kBlock) return Drain();
    return Ok();
  }

  int64_t size() const { return size_; }
  // A write or the making of the file failed: the archive is lost.
  bool failed() const { return failed_.has_value(); }

  // The completed file's path (an archive with no bytes is an empty file), or the failure,
  // after which the file is gone. The file's bytes are on disk before it takes its final name.
  Result<std::string> Finish() {
    if (!failed_ && fd_ < 0) {
      if (auto r = Open(); !r) return std::unexpected(r.error());
    }
    if (!failed_) (void)Drain();
    if (!failed_ && ::fdatasync(fd_) != 0) {
      failed_ = Errorf("failed to sync archive file %s, err: %s", path_, std::strerror(errno));
    }
    const std::string done =
        path_.substr(0, path_.size() - kSpoolPartSuffix.size()) + std::string(kSpoolReadySuffix);
    if (!failed_ && ::rename(path_.c_str(), done.c_str()) != 0) {
      failed_ = Errorf("failed to complete archive file %s, err: %s", path_, std::strerror(errno));
    }
    if (!failed_) path_ = done;
    if (!failed_ && ::close(std::exchange(fd_, -1)) != 0) {
      failed_ = Errorf("failed to close archive file %s, err: %s", path_, std::strerror(errno));
    }
    if (failed_) {
      Error e = *failed_;
      Discard();
      return std::unexpected(e);
    }
    std::string out = std::move(path_);
    path_.clear();
    size_ = 0;
    return out;
  }

  void Discard() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    path_.clear();
    pending_.clear();
    size_ = 0;
    failed_.reset();
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;

  Result<void> Open() {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (!ec) {
      std::filesystem::permissions(folder_, std::filesystem::perms(0750),
                                   std::filesystem::perm_options::replace, ec);
      ec.clear();
    }
    // A start that cleans the folder may take a file between its making and its lock: the
    // file held is then no longer the one at the path, and another is made.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::string path =
          (std::filesystem::path(folder_) / ("archive-" + UUID() + std::string(kSpoolPartSuffix)))
              .string();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        failed_ = Errorf("failed to create archive file %s, err: %s", path, std::strerror(errno));
        return *failed_;
      }
      struct stat held {};
      struct stat named {};
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
          ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino) {
        fd_ = fd;
        path_ = std::move(path);
        pending_.reserve(kBlock + kBlock / 4);
        return Ok();
      }
      ::close(fd);
    }
    failed_ = Errorf("failed to create archive file in %s, err: %s", folder_,
                     "it was removed as it was made");
    return *failed_;
  }

  Result<void> Drain() {
    const char* at = pending_.data();
    size_t left = pending_.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, at, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = Errorf("failed to write archive file %s, err: %s", path_, std::strerror(errno));
        return *failed_;
      }
      at += n;
      left -= static_cast<size_t>(n);
    }
    pending_.clear();
    return Ok();
  }

  std::string folder_;
  std::string path_;
  int fd_ = -1;
  std::string pending_;
  int64_t size_ = 0;
  std::optional<Error> failed_;
};

Error WithDroppedRecords(Error err, int64_t records) {
  std::string text = err.message();
  return Error(std::move(text), std::move(err))
      .WithDetail(std::make_shared<const DroppedRecordsDetail>(records));
}

std::optional<int64_t> FindDroppedRecords(const Error& err) {
  if (const auto* d = err.Find<DroppedRecordsDetail>()) return d->records;
  return std::nullopt;
}

LeftSpoolFiles RemoveLeftSpoolFiles(const std::string& folder) {
  LeftSpoolFiles left;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("archive-") || !name.ends_with(kSpoolPartSuffix)) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    // A file a writer holds is being written: only an unheld one was left by an earlier run.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        ::unlink(e.path().c_str()) == 0) {
      ++left.files;
      left.bytes += static_cast<int64_t>(st.st_size);
    }
    ::close(fd);
  }
  return left;
}

void ProcessArchiveMetadata(const model::ArchiveLogPayload& record, int64_t size,
                            MetadataMap& metadata) {
  auto it = metadata.find(record.FullSourceName);
  if (it == metadata.end()) {
    model::ArchiveLogPayload summary = record;
    summary.Raw.clear();
    summary.FullSourceName.clear();
    summary.Length = 0;
    it = metadata.emplace(record.FullSourceName, std::move(summary)).first;
  }
  it->second.Length += size;
}

std::string MetadataJson(const MetadataMap& metadata) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [name, summary] : metadata) {
    w.Key(name);
    WriteArchiveJson(w, summary);
  }
  w.EndObject();
  w.Finish();
  return out;
}

std::string UploadSpoolFolder(std::string_view dump_folder) {
  std::filesystem::path root(dump_folder);
  if (dump_folder.empty()) {
    std::error_code ec;
    root = std::filesystem::current_path(ec);
    if (ec) root = std::filesystem::temp_directory_path(ec);
  }
  return (root / kSpoolFolderName).string();
}

WriterOption WithPathPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](WriterConfig& c) { c.PathPrefix = prefix; };
}
WriterOption WithParquetRowGroupSize(int64_t bytes) {
  return [bytes](WriterConfig& c) { c.ParquetRowGroupSize = bytes; };
}

LogEncodeCompressBinaryWriter::LogEncodeCompressBinaryWriter(
    std::shared_ptr<runtime::Logger> logger, WriterConfig config)
    : logger_(std::move(logger)), config_(std::move(config)) {}
LogEncodeCompressBinaryWriter::~LogEncodeCompressBinaryWriter() = default;

Result<std::unique_ptr<LogEncodeCompressBinaryWriter>> LogEncodeCompressBinaryWriter::New(
    std::shared_ptr<runtime::Logger> logger, WriterConfig config,
    const std::vector<WriterOption>& options) {
  for (const auto& o : options) o(config);
  if (config.InitSize < 0) config.InitSize = 0;
  if (config.clock == nullptr) config.clock = &SystemClock();
  if (config.Attr == nullptr) config.Attr = std::make_shared<model::ObservationAttributes>();
  std::unique_ptr<LogEncodeCompressBinaryWriter> w(
      new LogEncodeCompressBinaryWriter(std::move(logger), std::move(config)));
  if (w->config_.SpoolFolder.empty()) w->buffer_.reserve(static_cast<size_t>(w->config_.InitSize));
  if (auto r = w->Build(); !r) return r.error();
  return w;
}

// Builds the compressor over the buffer and the encoder over the compressor.
Result<void> LogEncodeCompressBinaryWriter::Build() {
  const bool native_parquet =
      config_.Encoding == kEncodingParquet && config_.UseNativeCompression;
  if (!config_.SpoolFolder.empty()) {
    auto spool = std::make_unique<SpoolFile>(config_.SpoolFolder);
    spool_ = spool.get();
    sink_ = std::move(spool);
  } else {
    sink_ = std::make_unique<codec::StringSink>(&buffer_);
  }
  codec::compress::ParallelGzipWriter* background = nullptr;
  Result<std::unique_ptr<Compressor>> c = nullptr;
  if (config_.CompressOnOwnThread && config_.Encoding == kEncodingJSON &&
      config_.Compression == kCompressionGzip) {
    auto p = codec::compress::ParallelGzipWriter::New(
        sink_.get(), ArchiveGzipHeader(*config_.clock), "archive-deflate");
    if (!p) return Errorf("failed to get compressor for archive pusher, err: %v", p.error());
    background = p->get();
    c = std::unique_ptr<Compressor>(std::move(*p));
  } else {
    c = NewCompressor(native_parquet ? kCompressionUncompressed : config_.Compression,
                      sink_.get(), *config_.clock);
  }
  if (!c) return Errorf("failed to get compressor for archive pusher, err: %v", c.error());
  auto e = NewEncoder(c->get(), config_.Encoding, config_.Compression,
                      config_.UseNativeCompression, config_.ParquetRowGroupSize);
  if (!e) return Errorf("failed to get encoder for archive pusher, err: %v", e.error());
  compressor_ = std::move(*c);
  background_ = background;
  encoder_ = std::move(*e);
  return Ok();
}

template <class Encode>
Result<void> LogEncodeCompressBinaryWriter::WriteHeld(const model::ArchiveLogPayload* record,
                                                      int64_t size, const model::CompletionRef& ack,
                                                      Encode encode) {
  if (config_.HasMetadata && config_.Schema == kArchiveLogPayloadSchema) {
    if (record != nullptr) {
      ProcessArchiveMetadata(*record, size, metadata_);
    }
  }
  // Counted before encoding, so a record that fails to encode is still counted.
  ++line_count_;
  auto written = encode();
  if (written) {
    model::AddCompletion(acks_, ack);
  } else if (spool_ != nullptr && spool_->failed()) {
    // The file cannot be written (a full disk): the archive is dropped with its records, this
    // one among them, and the next record starts a new one.
    return DropSpooled(written.error());
  }
  return written;
}

Error LogEncodeCompressBinaryWriter::DropSpooled(const Error& why) {
  const int64_t records = line_count_;
  ResetInternal();
  return WithDroppedRecords(why, records);
}

Result<void> LogEncodeCompressBinaryWriter::WritePayload(const model::ArchiveLogPayload& record,
                                                         int64_t size) {
  return WritePayload(record, size, nullptr);
}

Result<void> LogEncodeCompressBinaryWriter::WritePayload(const model::ArchiveLogPayload& record,
                                                         int64_t size,
                                                         const model::CompletionRef& ack) {
  std::lock_guard lock(mu_);
  return WriteHeld(&record, size, ack, [&] { return EncodePayload(record); });
}

Result<void> LogEncodeCompressBinaryWriter::Batch::WritePayload(
    const model::ArchiveLogPayload& record, int64_t size) {
  return w_->WriteHeld(&record, size, nullptr, [&] { return w_->EncodePayload(record); });
}

Result<void> LogEncodeCompressBinaryWriter::EncodePayload(const model::ArchiveLogPayload& record) {
  return encoder_->Write(std::span<const model::ArchiveLogPayload>(&record, 1));
}

Result<void> LogEncodeCompressBinaryWriter::WriteRaw(const Value& value, int64_t size) {
  return WriteRaw(value, size, nullptr);
}

Result<void> LogEncodeCompressBinaryWriter::WriteRaw(const Value& value, int64_t size,
                                                     const model::CompletionRef& ack) {
  if (const auto* p = AsPayload(value)) return WritePayload(*p, size, ack);
  if (config_.HasMetadata && config_.Schema == kArchiveLogPayloadSchema && logger_) {
    logger_->Info(
        "Skipping metadata process since given object is not types.ArchiveLogPayload, it is %T",
        value);
  }
  std::lock_guard lock(mu_);
  return WriteHeld(nullptr, size, ack, [&] { return encoder_->WriteValue(value); });
}

Result<std::optional<model::Observations>>
LogEncodeCompressBinaryWriter::GetDataAsObservationsAndReset() {
  std::unique_lock lock(mu_);
  // A spooled stream that cannot be closed is no archive any more: it is dropped with its
  // records, and the next one starts afresh.
  if (auto r = encoder_->Close(); !r) {
    Error err = Errorf("failed to close encoder, err: %v", r.error());
    if (spool_ != nullptr) return DropSpooled(err);
    return err;
  }
  if (auto r = compressor_->Close(); !r) {
    Error err = Errorf("failed to close compressor, err: %v", r.error());
    if (spool_ != nullptr) return DropSpooled(err);
    return err;
  }
  auto obs = std::make_shared<model::Observation>();
  obs->Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       config_.clock->Now().time_since_epoch())
                       .count();
  if (spool_ != nullptr) {
    auto done = spool_->Finish();
    if (!done) {
      // The file is gone with its records: the next archive starts afresh.
      return DropSpooled(Errorf("failed to complete the archive file, err: %v", done.error()));
    }
    obs->FilePath = std::move(*done);
  } else {
    // One pass over the bytes: a copy without the zero fill a resize would do first.
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
    obs->Bytes.assign(bytes, bytes + buffer_.size());
  }
  if (config_.HasMetadata) {
    const std::string meta = MetadataJson(metadata_);
    obs->Metadata.assign(meta.begin(), meta.end());
  }
  obs->PathPrefix = config_.PathPrefix;
  obs->IsArchive = true;
  obs->LineCount = line_count_;
  model::Observations batch;
  batch.PushOptions.Acks = std::move(acks_);
  ResetInternal();
  auto group = std::make_shared<model::ObservationGroup>();
  group->Observations.push_back(std::move(obs));
  group->Attributes = config_.Attr;
  batch.Groups.push_back(std::move(group));
  return std::optional<model::Observations>(std::move(batch));
}

Result<void> LogEncodeCompressBinaryWriter::Reset() {
  std::unique_lock lock(mu_);
  if (spool_ == nullptr && config_.BufferResetEnabled && buffer_.capacity() >= static_cast<size_t>(config_.InitSize)) {
    if (auto r = encoder_->Close(); !r) return Errorf("failed to close encoder, err: %v", r.error());
    if (auto r = compressor_->Close(); !r) {
      return Errorf("failed to close compressor, err: %v", r.error());
    }
  }
  ResetInternal();
  return Ok();
}

void LogEncodeCompressBinaryWriter::ResetInternal() {
  // The compressing threads let go of the sink before the sink is emptied or dropped.
  if (background_ != nullptr) background_->Reset(sink_.get());
  if (spool_ != nullptr) {
    // A flush has handed its file on; a drop removes it. The next archive's file is made on
    // its first byte.
    spool_->Discard();
    compressor_->Reset(sink_.get());
    encoder_->Reset();
  } else if (config_.BufferResetEnabled && buffer_.capacity() >= static_cast<size_t>(config_.InitSize)) {
    if (logger_) {
      logger_->Debug(
          "LogEncodeCompressBinaryWriter - Reset internal components; buffer capacity: %d to: %d "
          "(init size)",
          buffer_.capacity(), config_.InitSize);
    }
    std::string fresh;
    fresh.reserve(static_cast<size_t>(config_.InitSize));
    buffer_.swap(fresh);
    // The names were accepted at construction, so building again succeeds.
    if (auto r = Build(); !r && logger_) logger_->Error("%v", r.error());
  } else {
    if (logger_) {
      logger_->Debug("LogEncodeCompressBinaryWriter - Reset internal components; buffer capacity: %d",
                     buffer_.capacity());
    }
    buffer_.clear();
    compressor_->Reset(sink_.get());
    encoder_->Reset();
  }
  line_count_ = 0;
  metadata_.clear();
  acks_.clear();  // the records dropped with the archive are lost, not to be read again
}

int64_t LogEncodeCompressBinaryWriter::Len() const {
  std::lock_guard lock(mu_);
  // Every record written so far is through the deflater, as without the thread; a failure
  // shows at the next write or flush.
  if (background_ != nullptr) (void)background_->Settle();
  if (spool_ != nullptr) return spool_->size();
  return static_cast<int64_t>(buffer_.size());
}

int64_t LogEncodeCompressBinaryWriter::Count() const {
  std::lock_guard lock(mu_);
  return line_count_;
}

int64_t UncompressedWriter::Write(std::vector<uint8_t> data, int64_t timestamp,
                                  std::map<std::string, std::string> tags, Value object,
                                  std::string object_type) {
  if (data.empty()) return 0;
  const int64_t n = static_cast<int64_t>(data.size());
  size_ += n;
  auto o = std::make_shared<model::Observation>();
  o->Timestamp = timestamp != 0 ? timestamp
                                : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      clock_->Now().time_since_epoch())
                                      .count();
  o->Tags = std::move(tags);
  if (!object.IsNull()) {
    o->Object = std::move(object);
    o->ObjectType = std::move(object_type);
  } else if (keep_bytes_) {
    o->Bytes = std::move(data);
  } else {
    o->StringValue = std::string(data.begin(), data.end());
  }
  logs_.push_back(std::move(o));
  return n;
}

model::Observations UncompressedWriter::GetDataAsObservationsAndReset() {
  auto group = std::make_shared<model::ObservationGroup>();
  group->Observations = std::move(logs_);
  group->Attributes = attr_;
  logs_.clear();
  size_ = 0;
  model::Observations batch;
  batch.Groups.push_back(std::move(group));
  return batch;
}

void UncompressedWriter::Reset() {
  logs_.clear();
  size_ = 0;
}

}  // namespace fq::archive
