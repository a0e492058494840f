/*
 * Streams log records through a chain of writers into one temporary file and hands the finished
 * file on by path. A write opens the file when none is open, encodes the record into a reused
 * buffer and appends it to the Avro container, whose output passes through zstd to the descriptor.
 * A flush closes the chain from the Avro end to the file end, renames the file and builds a batch
 * carrying the acknowledgements, line count and metadata gathered alongside. All of this lives in
 * one State, whose helpers take no lock themselves: the public methods that write, flush, reset or
 * measure hold its mutex around them.
 */
#include "fq/archive/avro_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/avro/container.h"
#include "fq/model/source_tags.h"

namespace fq::archive {
namespace {

// The archive's schema, parsed once for every writer of the process.
std::shared_ptr<const codec::avro::Schema> ArchiveSchema(runtime::Logger* logger) {
  // A failed parse also uses up the once flag: schema stays null for the life of the process, the
  // parse is not tried again, and only the first caller's logger gets the message. Later callers
  // just receive the null pointer.
  static std::once_flag once;
  static std::shared_ptr<const codec::avro::Schema> schema;
  std::call_once(once, [&] {
    auto s = codec::avro::Schema::Parse(model::ArchiveLogPayloadAvroSchema());
    if (!s) {
      if (logger != nullptr) logger->Fatal("Failed to parse archive log avro schema, err: %v", s.error());
      return;
    }
    schema = std::move(*s);
  });
  return schema;
}

// The file, counting what it was handed.
class FileSink final : public codec::ByteSink {
 public:
  // The descriptor is borrowed: State opens and closes it, so the sink must not be written to
  // after the close.
  explicit FileSink(int fd) : fd_(fd) {}
  Result<void> Write(std::string_view bytes) override {
    // Counted before the loop, so the figure includes bytes of a write that then fails.
    num_bytes_ += static_cast<int64_t>(bytes.size());
    while (!bytes.empty()) {
      // write may take fewer bytes than asked. With 10 bytes offered and 4 taken, the prefix is
      // dropped and the next turn offers the remaining 6. A signal before any byte was taken gives
      // EINTR, and the same bytes are offered again.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("write failed: %s", std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  int64_t num_bytes() const { return num_bytes_; }

 private:
  int fd_;
  int64_t num_bytes_ = 0;
};


std::string DefaultFolder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) return cwd.string();
  return std::filesystem::temp_directory_path(ec).string();
}

}  // namespace

// The record in the archive schema's binary form, its fields in the schema's order (the
// schema is fixed, so the record is encoded here rather than through a generic value).
void EncodeAvroRecord(std::string& out, const model::ArchiveLogPayload& p) {
  using codec::avro::binary::PutInt;
  using codec::avro::binary::PutLong;
  using codec::avro::binary::PutString;
  // An Avro map is a run of counted blocks ended by a count of 0. An empty map is therefore just
  // the 0; {"a": "1"} becomes count 1, "a", "1", then 0. Writing a block for an empty map would
  // put two zeros out, and a reader would take the second as the start of the next field.
  auto text_map = [&](const std::map<std::string, std::string>& m) {
    if (!m.empty()) {
      PutLong(out, static_cast<int64_t>(m.size()));
      for (const auto& [k, v] : m) {
        PutString(out, k);
        PutString(out, v);
      }
    }
    PutLong(out, 0);
  };
  // Avro's binary form carries no field names or tags, so position alone tells a reader which
  // field it has. Swapping two strings here would still decode, but into the wrong fields; a
  // schema change has to be matched in this sequence.
  PutLong(out, p.Timestamp);
  for (const std::string* v : {&p.Tag, &p.Host, &p.SourceType, &p.Source, &p.Raw}) {
    PutString(out, *v);
  }
  // The schema side takes a 32-bit int, so a wider length is pinned to the nearest limit instead
  // of wrapping: 3000000000 is written as 2147483647.
  PutInt(out, static_cast<int32_t>(std::clamp<int64_t>(p.Length, INT32_MIN, INT32_MAX)));
  for (const std::string* v : {&p.Level, &p.AgentBuildVersion, &p.LogicalSource}) {
    PutString(out, *v);
  }
  const auto& t = p.CustomSourceTags;
  for (const std::string* v :
       {&t.ECSCluster, &t.ECSContainerName, &t.ECSTaskFamily, &t.ECSTaskVersion, &t.K8sNamespace,
        &t.K8sControllerKind, &t.K8sControllerLogicalName, &t.K8sPodName, &t.K8sContainerName,
        &t.K8sContainerImage, &t.DockerContainerName, &t.DockerImageName, &t.FileGlobPath,
        &t.Target, &t.IntegrationName, &t.DataType}) {
    PutString(out, *v);
  }
  text_map(p.OtherTags);
  // Same block layout as text_map. An Avro record is its fields back to back with no framing, so a
  // one-field record is simply that string.
  if (!p.TagsMetadata.empty()) {
    PutLong(out, static_cast<int64_t>(p.TagsMetadata.size()));
    for (const auto& [k, v] : p.TagsMetadata) {
      PutString(out, k);
      PutString(out, v.Type);  // the TagMetadata record: its one field
    }
  }
  PutLong(out, 0);
  text_map(p.LogFields);
  PutString(out, p.FullSourceName);
  PutString(out, p.OrgID);
}

// Everything behind the writer. The chain avro, zstd_sink, zstd, fw is linked by raw pointers,
// each stage to the one declared before it; members are destroyed in reverse order, so a stage
// goes before the one it writes to. Keep the declaration order.
struct ArchiveAvroWriter::State {
  std::mutex mu;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = nullptr;
  std::string path_prefix;
  bool enable_metadata = false;
  std::string folder;
  std::shared_ptr<const codec::avro::Schema> schema;
  // The open archive; fd is -1 between archives.
  int fd = -1;
  std::string path;
  std::unique_ptr<FileSink> fw;
  std::unique_ptr<Compressor> zstd;
  std::unique_ptr<CompressorSink> zstd_sink;
  std::unique_ptr<codec::avro::ContainerWriter> avro;
  bool flushed = false;
  int32_t line_count = 0;
  MetadataMap metadata;
  model::Completions acks;  // of the records in the file
  std::string encoded;  // the record being added

  // Tells whether an archive is open for writing. It turns false as soon as FlushInternal closes
  // the descriptor, even though path and the chain stay set until Forget.
  bool HasFile() const { return fd >= 0; }

  void CloseFd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Draws random names until one is free. O_EXCL makes the open fail with EEXIST when the name is
  // taken, which is the one error that leads to another draw; others, such as a missing folder,
  // end the search at once. fd and path are set only on success, and mode 0600 leaves the file to
  // its owner.
  Result<void> CreateFile() {
    for (int attempt = 0; attempt < 10000; ++attempt) {
      uint32_t r = 0;
      if (getrandom(&r, sizeof(r), 0) != static_cast<ssize_t>(sizeof(r))) {
        return Errorf("cannot read random bytes: %s", std::strerror(errno));
      }
      std::string candidate =
          (std::filesystem::path(folder) / (std::string(kAvroFilePrefix) + std::to_string(r)))
              .string();
      const int f = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           0600);
      if (f >= 0) {
        fd = f;
        path = std::move(candidate);
        return Ok();
      }
      if (errno != EEXIST) {
        return Errorf("open %s: %s", candidate, std::strerror(errno));
      }
    }
    return Errorf("open %s: no free name", folder);
  }

  // Builds the chain from the file upwards, since each stage needs the one below it. If a later
  // stage fails, the file holds no records yet, so it is deleted rather than kept for recovery,
  // and State is back to having no archive.
  Result<void> StartFile() {
    if (auto r = CreateFile(); !r) {
      logger->Error("Failed to create temp file, err: %v", r.error());
      return r;
    }
    fw = std::make_unique<FileSink>(fd);
    auto z = codec::compress::NewZstdWriter(fw.get());
    if (!z) {
      logger->Error("Failed to create zstd encoder, err: %v", z.error());
      DropFile();
      return z.error();
    }
    zstd = std::move(*z);
    zstd_sink = std::make_unique<CompressorSink>(zstd.get());
    auto a = codec::avro::ContainerWriter::Open(zstd_sink.get(), schema, kAvroBlockRecords);
    if (!a) {
      logger->Error("Failed to create ocf encoder, err: %v", a.error());
      if (auto c = zstd->Close(); !c) logger->Error("Failed to close zstd encoder, err: %v", c.error());
      DropFile();
      return a.error();
    }
    avro = std::move(*a);
    flushed = false;
    logger->Trace("Created temporary archive file: %s", path);
    return Ok();
  }

  // Closes and removes the file being started or dropped.
  void DropFile() {
    if (fd >= 0 && ::close(fd) != 0) {
      logger->Error("Failed to close file, err: %v", std::strerror(errno));
    }
    // Cleared at once so that the CloseFd inside Forget does not close the same number a second
    // time, when it may already belong to another file.
    fd = -1;
    if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger->Error("Failed to remove file %s, err: %v", path, std::strerror(errno));
    }
    Forget();
  }

  // Lets go of the file without touching it on disk.
  void Forget() {
    // The stages are released from the top of the chain down, each before the one it points to.
    // Clearing path is what makes a later ResetInternal find nothing to delete.
    CloseFd();
    path.clear();
    avro.reset();
    zstd_sink.reset();
    zstd.reset();
    fw.reset();
    flushed = false;
  }

  // Finishes the archive from the top down: the last partial Avro block goes into zstd, closing
  // zstd ends the frame and writes it to the file, and only then is the descriptor closed. Errors
  // are gathered instead of returned early, so the descriptor is closed even after a failed step.
  // A file must have been started; a second call does nothing.
  Result<void> FlushInternal() {
    if (flushed) return Ok();
    multierr::Error errs;
    errs.Append(avro->Flush());
    errs.Append(zstd->Close());
    if (fd >= 0 && ::close(fd) != 0) {
      errs.Append(Errorf("close %s: %s", path, std::strerror(errno)));
    }
    // Set even when close reports an error, because Linux releases the descriptor in that case too
    // and a retry could hit an unrelated file.
    fd = -1;
    flushed = true;
    return errs.AsResult();
  }

  // An archive that could not be finished stays on disk for recovery.
  void KeepForRecovery(const Error& why) {
    logger->Error("Kept the unfinished avro archive file %s, err: %v", path, why);
    Forget();
    line_count = 0;
    metadata.clear();
    acks.clear();  // the kept file holds them
  }

  void ResetInternal() {
    // path, not fd, decides here: a file that is already closed still has to be removed.
    if (path.empty()) {
      logger->Trace("Skip reset because of no data");
      return;
    }
    // A failed flush is only logged, since the file is deleted next anyway; the call matters for
    // closing the chain and the descriptor.
    if (auto r = FlushInternal(); !r) {
      logger->Error("Failed to flush archive avro writer, err: %v", r.error());
    }
    std::error_code ec;
    // An error from the existence check counts as "may exist", so the removal is still tried; a
    // file that is already gone is not reported.
    if (std::filesystem::exists(path, ec) || ec) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        logger->Error("Failed to remove temporary avro archive file: %s, err: %v", path,
                      std::strerror(errno));
      }
    }
    Forget();
    line_count = 0;
    metadata.clear();
    acks.clear();  // the records dropped with the file are lost, not to be read again
  }
};

ArchiveAvroWriter::ArchiveAvroWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Finishes the frame so that the file left behind can be read, then forgets it. It keeps its
// temporary name without the complete suffix, and no batch is produced for it.
ArchiveAvroWriter::~ArchiveAvroWriter() {
  // An archive still being written when its writer goes stays on disk, as after a crash.
  if (s_ && s_->HasFile()) {
    if (!s_->flushed) (void)s_->FlushInternal();
    s_->Forget();
  }
}

// Cannot report failure: a schema that did not parse shows up as an error from the first
// WritePayload. The clock is kept by address and has to outlive the writer.
std::unique_ptr<ArchiveAvroWriter> ArchiveAvroWriter::New(std::shared_ptr<runtime::Logger> logger,
                                                          std::string path_prefix,
                                                          bool enable_metadata,
                                                          std::string folder, Clock& clock) {
  if (logger == nullptr) logger = runtime::NewDefaultLogger();
  auto s = std::make_unique<State>();
  // Must come before the logger is moved into the state on the next line.
  s->schema = ArchiveSchema(logger.get());
  s->logger = std::move(logger);
  s->clock = &clock;
  s->path_prefix = std::move(path_prefix);
  s->enable_metadata = enable_metadata;
  s->folder = folder.empty() ? DefaultFolder() : std::move(folder);
  return std::unique_ptr<ArchiveAvroWriter>(new ArchiveAvroWriter(std::move(s)));
}

const std::string& ArchiveAvroWriter::folder() const { return s_->folder; }

Result<void> ArchiveAvroWriter::WriteRaw(const Value& value, int64_t size) {
  return WriteRaw(value, size, nullptr);
}

Result<void> ArchiveAvroWriter::WriteRaw(const Value& value, int64_t size,
                                         const model::CompletionRef& ack) {
  const auto* p = AsPayload(value);
  if (p == nullptr) return Errorf("invalid payload type: %T", value);
  return WritePayload(*p, size, ack);
}

Result<void> ArchiveAvroWriter::WritePayload(const model::ArchiveLogPayload& record,
                                             int64_t size) {
  return WritePayload(record, size, nullptr);
}

// The real write behind the other overloads. The file is opened by the first record, so an idle
// writer leaves nothing on disk. `size` does not affect what is written; it only feeds the
// metadata.
Result<void> ArchiveAvroWriter::WritePayload(const model::ArchiveLogPayload& record, int64_t size,
                                             const model::CompletionRef& ack) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.HasFile()) {
    if (s.schema == nullptr) return Error("the archive's avro schema is not available");
    if (auto r = s.StartFile(); !r) return r;
  }
  // EncodeAvroRecord appends, so without the clear each record would be written again in front of
  // the next one.
  s.encoded.clear();
  EncodeAvroRecord(s.encoded, record);
  auto filled = s.avro->AppendEncoded(s.encoded);
  if (!filled) {
    s.logger->Error("Failed to encode log, err: %v", filled.error());
    return filled.error();
  }
  // Reached only after the append succeeded, so the line count, acknowledgements and metadata
  // leave out a record that was refused.
  ++s.line_count;
  model::AddCompletion(s.acks, ack);
  if (s.enable_metadata) ProcessArchiveMetadata(record, size, s.metadata);
  return Ok();
}

Result<std::optional<model::Observations>> ArchiveAvroWriter::GetDataAsObservationsAndReset() {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.HasFile()) {
    s.ResetInternal();
    return std::optional<model::Observations>();
  }
  const int64_t num_bytes = s.fw->num_bytes();
  if (auto r = s.FlushInternal(); !r) {
    s.logger->Error("Failed to flush, err: %v", r.error());
    s.KeepForRecovery(r.error());
    return r.error();
  }
  std::string meta;
  if (s.enable_metadata && !s.metadata.empty()) meta = MetadataJson(s.metadata);
  const std::string complete = s.path + std::string(kAvroCompleteSuffix);
  if (::rename(s.path.c_str(), complete.c_str()) != 0) {
    // errno is captured before any logging, which could overwrite it.
    const Error cause(std::strerror(errno));
    s.logger->Trace("Failed to rename archive file, err: %v", cause);
    // KeepForRecovery clears path, so the name is copied first for the returned error.
    const std::string name = s.path;
    s.KeepForRecovery(cause);
    return Errorf("failed to rename temporary avro archive file: %s, err: %v", name, cause);
  }
  // Ending the Avro block and the zstd frame writes more bytes, so the count is read again after
  // the flush. It has to be read before Forget destroys the sink.
  const int64_t size = s.fw->num_bytes() > num_bytes ? s.fw->num_bytes() : num_bytes;
  s.logger->Trace("Avro archiver returns obs: path_prefx: %s, file = %s, size = %d, lines = %d",
                  s.path_prefix, complete, size, s.line_count);
  auto obs = std::make_shared<model::Observation>();
  obs->Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       s.clock->Now().time_since_epoch())
                       .count();
  obs->FilePath = complete;
  obs->Metadata.assign(meta.begin(), meta.end());
  obs->PathPrefix = s.path_prefix;
  obs->IsArchive = true;
  obs->LineCount = s.line_count;
  // The renamed file is the destination's now.
  model::Observations batch;
  batch.PushOptions.Acks = std::move(s.acks);
  // A moved-from container has no guaranteed contents, so it is cleared explicitly before the next
  // archive adds to it.
  s.acks.clear();
  // path still holds the temporary name here; forgetting it keeps a later Reset away from a file
  // that was handed over.
  s.Forget();
  s.line_count = 0;
  s.metadata.clear();
  auto group = std::make_shared<model::ObservationGroup>();
  group->Observations.push_back(std::move(obs));
  group->Attributes = std::make_shared<model::ObservationAttributes>();
  batch.Groups.push_back(std::move(group));
  return std::optional<model::Observations>(std::move(batch));
}

// Succeeds regardless: trouble with flushing or deleting goes to the log only.
Result<void> ArchiveAvroWriter::Reset() {
  std::lock_guard lock(s_->mu);
  s_->ResetInternal();
  return Ok();
}

// Const to the caller, yet it can change the archive: it pushes out pending zstd output, and if
// that fails the file is set aside for recovery, the count returns to zero and the next write
// starts a new file. The Avro stage is not flushed, so records it still holds for an unfilled
// block are not in the figure.
int64_t ArchiveAvroWriter::Len() const {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  if (!s.HasFile() || s.flushed) {
    s.logger->Trace("Current avro buffer is empty");
    return 0;
  }
  if (auto r = s.zstd->Flush(); !r) {
    s.logger->Error("Failed to flush zstd encoder, err: %v", r.error());
    s.KeepForRecovery(r.error());
    return 0;
  }
  s.logger->Trace("Current avro buffer size: %d, num_lines: %d", s.fw->num_bytes(), s.line_count);
  return s.fw->num_bytes();
}

int64_t ArchiveAvroWriter::Count() const {
  std::lock_guard lock(s_->mu);
  return s_->line_count;
}

}  // namespace fq::archive
