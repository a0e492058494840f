// The in-memory archive writer: records are encoded as JSON lines or Parquet into a compressor
// that writes into a growable buffer; a flush closes the stream and hands the finished file
// back as one archive observation, and the writer starts an empty archive.
//
//   auto w = NewLogEncodeCompressBinaryWriter(logger, {.InitSize = rt.PaddedMaxByteLimit(),
//                                                      .Encoding = "json",
//                                                      .Compression = "gzip",
//                                                      .HasMetadata = true});
//   (*w)->WritePayload(record, record.Raw.size());
//   auto batch = (*w)->GetDataAsObservationsAndReset();   // one group, one observation
//
// Every call holds the writer's lock, so a flush sees whole records only.
//
// With a spool folder the archive is not kept in memory: the compressed stream is appended, as
// the records come, to a file of that folder ("archive-<uuid>.partial", mode 0600), which a
// flush completes (synced and renamed "archive-<uuid>.ready") and hands on by path (the
// observation's FilePath, no Bytes); its receiver owns it from then on. Memory then holds only the
// compressor's window (and a Parquet row group), not the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fq/archive/encoders.h"
#include "fq/base/clock.h"
#include "fq/base/value.h"
#include "fq/model/archive_payload.h"
#include "fq/model/contracts.h"
#include "fq/runtime/logger.h"

namespace fq::archive {

// An archive writer that also takes the record itself (without wrapping it in a Value).
class ArchiveWriter : public model::RawObservationsWriter {
 public:
  virtual Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size) = 0;
  // As WritePayload, holding the record's acknowledgement with the archive (see WriteRaw).
  virtual Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size,
                                    const model::CompletionRef& ack) = 0;
};

// The per-source summary both writers return with an archive: a map from full source name to
// the first record of that source, with Raw and FullSourceName empty and Length the sum of the
// sizes given with the source's records.
using MetadataMap = std::map<std::string, model::ArchiveLogPayload>;
void ProcessArchiveMetadata(const model::ArchiveLogPayload& record, int64_t size,
                            MetadataMap& metadata);
// The summary as one JSON object, keys sorted, each value in the archive's document form.
std::string MetadataJson(const MetadataMap& metadata);

struct WriterConfig {
  // The buffer's first capacity: the archive byte limit plus its padding.
  int64_t InitSize = 0;
  // The attributes of the returned group; a new empty record when absent.
  std::shared_ptr<model::ObservationAttributes> Attr;
  std::string Encoding = std::string(kEncodingJSON);
  std::string Compression = std::string(kCompressionGzip);
  // With "parquet": the codec goes inside the file and the compressor is "uncompressed".
  bool UseNativeCompression = false;
  // Metadata is gathered only for "ArchiveLogPayload".
  std::string Schema = "ArchiveLogPayload";
  bool HasMetadata = false;
  // Kept for the writer's chooser: this writer encodes every record whole.
  bool SkipInMemoryFields = false;
  // FQ_WRITER_BUFFER_RESET_ENABLED: each flush or reset starts from a new buffer of InitSize.
  bool BufferResetEnabled = false;
  Clock* clock = &SystemClock();
  // The folder of the archive files written as they go (made 0750 when missing); empty: the
  // archive is kept in memory.
  std::string SpoolFolder;
  // JSON lines into gzip: deflated in blocks on threads of the writer's own while the caller
  // encodes the next records (codec::compress::ParallelGzipWriter). Len, a flush and a reset
  // wait for them first, so a size read is that of every record written so far; the files are
  // one gzip member as without it, a few bytes longer at each block's end.
  bool CompressOnOwnThread = false;
  // Set by the options.
  std::string PathPrefix;
  int64_t ParquetRowGroupSize = 0;
};

// The name of the spool folder, below a local output's mounted path or the run's dump folder:
// its files end in ".partial" while they are written and in ".ready" once complete, never in an
// archive's suffix.
inline constexpr std::string_view kSpoolFolderName = ".fernquill-partial";
inline constexpr std::string_view kSpoolPartSuffix = ".partial";
inline constexpr std::string_view kSpoolReadySuffix = ".ready";

// Removes the archive files an earlier run left unfinished in a spool folder (a crash, a kill):
// every "archive-*.partial" no writer holds. A file being written is held, so a run that starts
// beside another (a reload) leaves it alone. Completed files (".ready") wait for their output
// and stay.
struct LeftSpoolFiles {
  int64_t files = 0;
  int64_t bytes = 0;
};
LeftSpoolFiles RemoveLeftSpoolFiles(const std::string& folder);

// What a spooling writer's error says when the archive was dropped (its file could not be
// written or completed): the records that went with it.
struct DroppedRecordsDetail : ErrorDetail {
  explicit DroppedRecordsDetail(int64_t n) : records(n) {}
  int64_t records;
};
Error WithDroppedRecords(Error err, int64_t records);
std::optional<int64_t> FindDroppedRecords(const Error& err);
// The spool folder of archives bound for an object store: in FQ_ARCHIVER_DUMP_FOLDER
// (`dump_folder`), else the working folder, else the temporary folder.
std::string UploadSpoolFolder(std::string_view dump_folder);

using WriterOption = std::function<void(WriterConfig&)>;
WriterOption WithPathPrefix(std::string prefix);
WriterOption WithParquetRowGroupSize(int64_t bytes);

class LogEncodeCompressBinaryWriter : public ArchiveWriter {
 public:
  // Errors: "failed to get compressor for archive pusher, err: %v", "failed to get encoder for
  // archive pusher, err: %v".
  static Result<std::unique_ptr<LogEncodeCompressBinaryWriter>> New(
      std::shared_ptr<runtime::Logger> logger, WriterConfig config,
      const std::vector<WriterOption>& options = {});
  ~LogEncodeCompressBinaryWriter() override;

  // A record that is not an ArchiveLogPayload skips the metadata (logged) and is encoded as
  // the encoder can (JSON writes its JSON form, Parquet refuses it). A spooled archive whose
  // file cannot be written (a full disk) is dropped with its records, this one included: the
  // error counts them (FindDroppedRecords), and the next record starts a new file.
  Result<void> WriteRaw(const Value& value, int64_t size) override;
  Result<void> WriteRaw(const Value& value, int64_t size, const model::CompletionRef& ack) override;
  Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size) override;
  Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size,
                            const model::CompletionRef& ack) override;

  // The writer's lock held over several records, for a caller that writes a batch: each
  // WritePayload is the writer's own, without taking the lock for every record. A flush, Len and
  // Count wait until the batch is gone.
  class Batch {
   public:
    Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size);

   private:
    friend class LogEncodeCompressBinaryWriter;
    explicit Batch(LogEncodeCompressBinaryWriter& w) : w_(&w), lock_(w.mu_) {}
    LogEncodeCompressBinaryWriter* w_;
    std::unique_lock<std::mutex> lock_;
  };
  Batch BeginBatch() { return Batch(*this); }

  // Closes the stream and returns the file: Bytes (or, spooled, FilePath), Metadata (with
  // HasMetadata), PathPrefix, LineCount, the time and, in its PushOptions, the acknowledgements
  // of its records. On failure nothing is reset and the buffer keeps its content (a spooled file
  // that cannot be completed is dropped with its records, which the error counts: see
  // FindDroppedRecords).
  Result<std::optional<model::Observations>> GetDataAsObservationsAndReset() override;
  Result<void> Reset() override;
  // The compressed bytes so far: in the buffer, or written to the spooled file.
  int64_t Len() const override;
  int64_t Count() const override;

  const WriterConfig& config() const { return config_; }

  class SpoolFile;

 private:
  LogEncodeCompressBinaryWriter(std::shared_ptr<runtime::Logger> logger, WriterConfig config);
  Result<void> Build();
  void ResetInternal();
  // Drops the spooled archive and its records; `why` with their count.
  Error DropSpooled(const Error& why);
  // Writes one record by `encode` while the caller holds mu_.
  template <class Encode>
  Result<void> WriteHeld(const model::ArchiveLogPayload* record, int64_t size,
                         const model::CompletionRef& ack, Encode encode);
  Result<void> EncodePayload(const model::ArchiveLogPayload& record);

  // A plain mutex: every record takes it, and the readers (Len, Count) are brief.
  mutable std::mutex mu_;
  std::shared_ptr<runtime::Logger> logger_;
  WriterConfig config_;
  std::string buffer_;
  std::unique_ptr<codec::ByteSink> sink_;
  SpoolFile* spool_ = nullptr;  // sink_ when spooling
  std::unique_ptr<Compressor> compressor_;
  codec::compress::ParallelGzipWriter* background_ = nullptr;  // compressor_ when on its own threads
  std::unique_ptr<Encoder> encoder_;
  int32_t line_count_ = 0;
  MetadataMap metadata_;
  model::Completions acks_;  // of the records in the archive
};

// The factory name of the writer.
inline Result<std::unique_ptr<LogEncodeCompressBinaryWriter>> NewLogEncodeCompressBinaryWriter(
    std::shared_ptr<runtime::Logger> logger, WriterConfig config,
    const std::vector<WriterOption>& options = {}) {
  return LogEncodeCompressBinaryWriter::New(std::move(logger), std::move(config), options);
}

// A plain list of observations, for the log forwarding processor, which serialises every call.
class UncompressedWriter {
 public:
  UncompressedWriter(std::shared_ptr<model::ObservationAttributes> attr, bool keep_bytes,
                     Clock& clock = SystemClock())
      : attr_(std::move(attr)), keep_bytes_(keep_bytes), clock_(&clock) {}

  // Empty data: 0 and nothing kept. A timestamp of 0 becomes now; an object is kept as the
  // payload, else the bytes (keep_bytes) or their text.
  int64_t Write(std::vector<uint8_t> data, int64_t timestamp,
                std::map<std::string, std::string> tags, Value object = {},
                std::string object_type = "");
  // One group holding every observation; never fails, also when empty.
  model::Observations GetDataAsObservationsAndReset();
  void Reset();
  int64_t Len() const { return size_; }

 private:
  std::vector<std::shared_ptr<model::Observation>> logs_;
  std::shared_ptr<model::ObservationAttributes> attr_;
  int64_t size_ = 0;
  bool keep_bytes_;
  Clock* clock_;
};

}  // namespace fq::archive
