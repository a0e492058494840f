// The two stages of an archive file: an encoder ("json" or "parquet") writes records into a
// compressor ("gzip", "zstd", "snappy" or "uncompressed"), which writes into the writer's
// memory or file.
//
// Calling order on one pair: Write any number of times, Close the encoder and then the
// compressor (the archive is complete only after both), Reset the compressor onto its new or
// emptied target and then the encoder, so that the encoder's fresh file start (Parquet's
// "PAR1") goes through the reset compressor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/compress/stream.h"
#include "fq/model/archive_payload.h"

namespace fq::archive {

inline constexpr std::string_view kEncodingJSON = "json";
inline constexpr std::string_view kEncodingParquet = "parquet";
inline constexpr std::string_view kEncodingAvro = "avro";
inline constexpr std::string_view kCompressionGzip = "gzip";
inline constexpr std::string_view kCompressionZstd = "zstd";
inline constexpr std::string_view kCompressionSnappy = "snappy";
inline constexpr std::string_view kCompressionUncompressed = "uncompressed";

// The gzip member's name in the header of the first archive of a compressor.
inline constexpr std::string_view kGzipHeaderName = "fernquill";
inline constexpr int64_t kParquetPageSize = 8 * 1024;
inline constexpr int64_t kParquetDefaultRowGroupSize = int64_t{128} << 20;

using Compressor = codec::compress::Writer;

// A compressor as the byte sink of an encoder.
class CompressorSink final : public codec::ByteSink {
 public:
  explicit CompressorSink(Compressor* c) : c_(c) {}
  Result<void> Write(std::string_view bytes) override { return c_->Write(bytes); }

 private:
  Compressor* c_;
};

// The gzip header of an archive: named "fernquill", with `clock`'s time.
codec::compress::GzipHeader ArchiveGzipHeader(Clock& clock);

// "gzip" (header named "fernquill" with `clock`'s time; after a Reset a plain header), "zstd",
// "snappy" or "uncompressed", writing into `target`.
Result<std::unique_ptr<Compressor>> NewCompressor(std::string_view compression,
                                                  codec::ByteSink* target,
                                                  Clock& clock = SystemClock());

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual Result<void> Close() = 0;
  virtual void Reset() = 0;
  virtual Result<void> Write(std::span<const model::ArchiveLogPayload> records) = 0;
  // A record that is not an ArchiveLogPayload: JSON writes its JSON form, Parquet refuses it.
  virtual Result<void> WriteValue(const Value& record) = 0;
};

// "json" or "parquet" over `successor`. For Parquet: the column codec is UNCOMPRESSED when
// `use_native_compression` is off (the compressor compresses the whole file), else named by
// `compression` (SNAPPY for a name it does not know); a row-group size of 0 or less keeps 128 MiB.
Result<std::unique_ptr<Encoder>> NewEncoder(Compressor* successor, std::string_view encoding,
                                            std::string_view compression,
                                            bool use_native_compression,
                                            int64_t parquet_row_group_size);

}  // namespace fq::archive
