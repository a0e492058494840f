/*
 * Turns batches of archive log payloads into the bytes of one archive file, as newline-ended JSON
 * or as Parquet rows, and pushes them through a compressor into a byte sink. The encoders hold
 * only a bare pointer to the compressor, so it must outlive them. The Parquet encoder emits bytes
 * as soon as it is opened, which is why the compressor has to be ready, or already reset, before
 * the encoder is created or reset. The two factories pick the stages by name and return an error
 * for a name they do not know.
 */
#include "fq/archive/encoders.h"

#include <chrono>

#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/codec/parquet/writer.h"

namespace fq::archive {
namespace {


// Holds no file state between records, so Close and Reset have nothing to do. The one line buffer
// is cleared and reused for each record, which saves an allocation per line.
class JSONEncoder final : public Encoder {
 public:
  explicit JSONEncoder(Compressor* successor) : successor_(successor) {}
  Result<void> Close() override { return Ok(); }
  void Reset() override {}
  Result<void> Write(std::span<const model::ArchiveLogPayload> records) override {
    for (const auto& r : records) {
      line_.clear();
      lines_.Append(line_, r);
      line_.push_back('\n');
      // Stops at the first failed write. The lines before it have already gone to the compressor,
      // so an error does not mean that nothing of the batch was written.
      if (auto w = successor_->Write(line_); !w) return w;
    }
    return Ok();
  }
  Result<void> WriteValue(const Value& record) override {
    line_.clear();
    {
      // The JSON writer lives in its own scope, so it is gone before the newline is appended to
      // the buffer it writes into. A value that cannot be encoded returns here, before a byte of
      // it reaches the compressor.
      codec::JsonWriter w(line_);
      w.Write(record);
      w.Finish();
      if (!w.ok()) return *w.error();
    }
    line_.push_back('\n');
    return successor_->Write(line_);
  }

 private:
  Compressor* successor_;
  std::string line_;
  ArchiveJsonLines lines_;
};

// Can be in three states: open, closed after a successful Close, and without a writer after a
// failed Open. Write accepts rows only in the first.
class ParquetEncoder final : public Encoder {
 public:
  ParquetEncoder(Compressor* successor, codec::parquet::WriterOptions options)
      : sink_(successor), options_(std::move(options)) {}

  Result<void> Open() {
    // The writer is given the address of the sink_ member, so this object must stay where it is
    // while the file is open; NewEncoder keeps it on the heap for its whole life.
    auto w = codec::parquet::FileWriter::Open(&sink_, ArchiveParquetSchema(), options_);
    if (!w) return Errorf("failed to initialize writer for parquet, err: %v", w.error());
    writer_ = std::move(*w);
    return Ok();
  }

  // A second Close does nothing, so a writer whose flush failed can still be reset.
  Result<void> Close() override {
    if (writer_ == nullptr) return Error("failed to stop parquet writer, err: no open file");
    if (closed_) return Ok();
    // A failed close leaves closed_ false, so calling Close again tries the writer again instead
    // of reporting success.
    if (auto r = writer_->Close(); !r) {
      return Errorf("failed to stop parquet writer, err: %v", r.error());
    }
    closed_ = true;
    return Ok();
  }

  // A new file on the same successor (its "PAR1" goes out at once); the old one is dropped
  // without its footer. Opening cannot fail once it succeeded with the same options, except
  // when the successor refuses the magic; the next Write then reports it.
  void Reset() override {
    writer_.reset();
    closed_ = false;
    open_error_.reset();
    // On failure writer_ stays null, and that is what makes the next Write return the stored
    // error.
    if (auto r = Open(); !r) open_error_ = r.error();
  }

  Result<void> Write(std::span<const model::ArchiveLogPayload> records) override {
    if (writer_ == nullptr || closed_) {
      return Errorf("failed to encode payloads, err: %v",
                    open_error_ ? open_error_->message() : std::string("the file is closed"));
    }
    // A bad row does not end the batch: the remaining rows are still written, and the errors of
    // all failed rows come back together at the end.
    multierr::Error errs;
    for (const auto& r : records) {
      WriteArchiveRow(*writer_, r);
      errs.Append(writer_->EndRow());
    }
    if (auto e = errs.ErrorOrNil()) return Errorf("failed to encode payloads, err: %v", *e);
    return Ok();
  }

  Result<void> WriteValue(const Value& record) override {
    multierr::Error errs;
    // The single cause goes through an error list so that the message has the same form as one
    // from Write.
    errs.Append(Errorf("cannot write a record of type %T as a Parquet row", record));
    return Errorf("failed to encode payloads, err: %v", *errs.ErrorOrNil());
  }

 private:
  CompressorSink sink_;
  codec::parquet::WriterOptions options_;
  // Declared after sink_, so it is destroyed before the sink it was opened on.
  std::unique_ptr<codec::parquet::FileWriter> writer_;
  bool closed_ = false;
  std::optional<Error> open_error_;
};

// Unlike NewCompressor, this has no error path: an unknown name ends in the Snappy fallback.
codec::parquet::Codec NativeCodec(std::string_view compression) {
  using codec::parquet::Codec;
  if (compression == kCompressionGzip) return Codec::kGzip;
  if (compression == kCompressionZstd) return Codec::kZstd;
  if (compression == kCompressionSnappy) return Codec::kSnappy;
  if (compression == kCompressionUncompressed) return Codec::kUncompressed;
  return Codec::kSnappy;
}

}  // namespace

codec::compress::GzipHeader ArchiveGzipHeader(Clock& clock) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  // The gzip header has 32 bits for the time, hence the narrowing from the clock's wider count of
  // seconds.
  return codec::compress::GzipHeader{.name = std::string(kGzipHeaderName),
                                     .mtime = static_cast<uint32_t>(secs)};
}

Result<std::unique_ptr<Compressor>> NewCompressor(std::string_view compression,
                                                  codec::ByteSink* target, Clock& clock) {
  if (compression == kCompressionGzip) {
    auto g = codec::compress::GzipWriter::New(target, ArchiveGzipHeader(clock));
    if (!g) return Errorf("failed to create compressor for archive pusher, err: %v", g.error());
    return std::unique_ptr<Compressor>(std::move(*g));
  }
  if (compression == kCompressionZstd) {
    auto z = codec::compress::NewZstdWriter(target);
    if (!z) return Errorf("failed to create compressor for archive pusher, err: %v", z.error());
    return std::move(*z);
  }
  if (compression == kCompressionSnappy) return codec::compress::NewSnappyFramedWriter(target);
  if (compression == kCompressionUncompressed) return codec::compress::NewPassthroughWriter(target);
  return Errorf("unsupported compression type: %s", compression);
}

// Takes no ownership of successor. "avro" has a constant in the header but no branch here, so it
// ends in the unsupported-encoding error.
Result<std::unique_ptr<Encoder>> NewEncoder(Compressor* successor, std::string_view encoding,
                                            std::string_view compression,
                                            bool use_native_compression,
                                            int64_t parquet_row_group_size) {
  if (encoding == kEncodingJSON) return std::unique_ptr<Encoder>(new JSONEncoder(successor));
  if (encoding == kEncodingParquet) {
    codec::parquet::WriterOptions o;
    o.codec = use_native_compression ? NativeCodec(compression)
                                     : codec::parquet::Codec::kUncompressed;
    o.page_size = kParquetPageSize;
    o.row_group_size =
        parquet_row_group_size > 0 ? parquet_row_group_size : kParquetDefaultRowGroupSize;
    auto e = std::make_unique<ParquetEncoder>(successor, std::move(o));
    // Opened before it is handed out, so a caller never receives a Parquet encoder without a file,
    // and a compressor that refuses the first bytes shows up as a creation error.
    if (auto r = e->Open(); !r) return Errorf("failed to create parquet encoder, err: %v", r.error());
    return std::unique_ptr<Encoder>(std::move(e));
  }
  return Errorf("unsupported encoding type: %s", encoding);
}

}  // namespace fq::archive
