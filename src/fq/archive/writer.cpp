#include "fq/archive/writer.h"


#include <mutex>

#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"

namespace fq::archive {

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
  w->buffer_.reserve(static_cast<size_t>(w->config_.InitSize));
  if (auto r = w->Build(); !r) return r.error();
  return w;
}

// Builds the compressor over the buffer and the encoder over the compressor.
Result<void> LogEncodeCompressBinaryWriter::Build() {
  const bool native_parquet =
      config_.Encoding == kEncodingParquet && config_.UseNativeCompression;
  sink_ = std::make_unique<codec::StringSink>(&buffer_);
  auto c = NewCompressor(native_parquet ? kCompressionUncompressed : config_.Compression,
                         sink_.get(), *config_.clock);
  if (!c) return Errorf("failed to get compressor for archive pusher, err: %v", c.error());
  auto e = NewEncoder(c->get(), config_.Encoding, config_.Compression,
                      config_.UseNativeCompression, config_.ParquetRowGroupSize);
  if (!e) return Errorf("failed to get encoder for archive pusher, err: %v", e.error());
  compressor_ = std::move(*c);
  encoder_ = std::move(*e);
  return Ok();
}

template <class Encode>
Result<void> LogEncodeCompressBinaryWriter::WriteLocked(const model::ArchiveLogPayload* record,
                                                        int64_t size, Encode encode) {
  std::unique_lock lock(mu_);
  if (config_.HasMetadata && config_.Schema == kArchiveLogPayloadSchema) {
    if (record != nullptr) {
      ProcessArchiveMetadata(*record, size, metadata_);
    }
  }
  // Counted before encoding, so a record that fails to encode is still counted.
  ++line_count_;
  return encode();
}

Result<void> LogEncodeCompressBinaryWriter::WritePayload(const model::ArchiveLogPayload& record,
                                                         int64_t size) {
  return WriteLocked(&record, size,
                     [&] { return encoder_->Write(std::span<const model::ArchiveLogPayload>(&record, 1)); });
}

Result<void> LogEncodeCompressBinaryWriter::WriteRaw(const Value& value, int64_t size) {
  if (const auto* p = AsPayload(value)) return WritePayload(*p, size);
  if (config_.HasMetadata && config_.Schema == kArchiveLogPayloadSchema && logger_) {
    logger_->Info(
        "Skipping metadata process since given object is not types.ArchiveLogPayload, it is %T",
        value);
  }
  return WriteLocked(nullptr, size, [&] { return encoder_->WriteValue(value); });
}

Result<std::optional<model::Observations>>
LogEncodeCompressBinaryWriter::GetDataAsObservationsAndReset() {
  std::unique_lock lock(mu_);
  if (auto r = encoder_->Close(); !r) return Errorf("failed to close encoder, err: %v", r.error());
  if (auto r = compressor_->Close(); !r) {
    return Errorf("failed to close compressor, err: %v", r.error());
  }
  auto obs = std::make_shared<model::Observation>();
  obs->Timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       config_.clock->Now().time_since_epoch())
                       .count();
  // One pass over the bytes: a copy without the zero fill a resize would do first.
  const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
  obs->Bytes.assign(bytes, bytes + buffer_.size());
  if (config_.HasMetadata) {
    const std::string meta = MetadataJson(metadata_);
    obs->Metadata.assign(meta.begin(), meta.end());
  }
  obs->PathPrefix = config_.PathPrefix;
  obs->IsArchive = true;
  obs->LineCount = line_count_;
  ResetInternal();
  auto group = std::make_shared<model::ObservationGroup>();
  group->Observations.push_back(std::move(obs));
  group->Attributes = config_.Attr;
  model::Observations batch;
  batch.Groups.push_back(std::move(group));
  return std::optional<model::Observations>(std::move(batch));
}

Result<void> LogEncodeCompressBinaryWriter::Reset() {
  std::unique_lock lock(mu_);
  if (config_.BufferResetEnabled && buffer_.capacity() >= static_cast<size_t>(config_.InitSize)) {
    if (auto r = encoder_->Close(); !r) return Errorf("failed to close encoder, err: %v", r.error());
    if (auto r = compressor_->Close(); !r) {
      return Errorf("failed to close compressor, err: %v", r.error());
    }
  }
  ResetInternal();
  return Ok();
}

void LogEncodeCompressBinaryWriter::ResetInternal() {
  if (config_.BufferResetEnabled && buffer_.capacity() >= static_cast<size_t>(config_.InitSize)) {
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
}

int64_t LogEncodeCompressBinaryWriter::Len() const {
  std::lock_guard lock(mu_);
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
