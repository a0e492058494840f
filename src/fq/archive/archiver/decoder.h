// The archiver's readers of staged archive files: one file at a time, its rows handed out in
// batches as archive records.
//
//   ParquetDecoder d;
//   d.Start(path);
//   while (d.ShouldContinue()) auto batch = d.GetBatchEntries(1000);
//   d.Stop();
//
// The Parquet decoder reads the columns the file has by the archive schema's names: a field
// whose column is missing stays empty in every record, a column the record does not know is
// not read. A column with a type the record cannot take fails Start, naming it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/archive_payload.h"

namespace fq::codec::parquet {
class FileReader;
}  // namespace fq::codec::parquet

namespace fq::archive::archiver {

// The largest staged file a decoder opens.
inline constexpr int64_t kMaxStagedFileBytes = int64_t{1} << 30;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // The next records, at most `max`, in file order.
  virtual Result<std::vector<model::ArchiveLogPayload>> GetBatchEntries(int64_t max) = 0;
  virtual bool ShouldContinue() const = 0;
  virtual Result<void> Start(const std::string& path) = 0;
  virtual Result<void> Stop() = 0;
};

class ParquetDecoder final : public Decoder {
 public:
  ParquetDecoder();
  ~ParquetDecoder() override;

  // "parquet decoder is already stopped" when no file is open; a batch that fails leaves the
  // rows to be read as they were.
  Result<std::vector<model::ArchiveLogPayload>> GetBatchEntries(int64_t max) override;
  bool ShouldContinue() const override { return to_be_read_ > 0; }
  // "parquet decoder is already started" when a file is open.
  Result<void> Start(const std::string& path) override;
  Result<void> Stop() override;

 private:
  struct Columns;
  std::string path_;
  std::unique_ptr<codec::parquet::FileReader> reader_;
  std::unique_ptr<Columns> columns_;
  int64_t to_be_read_ = 0;
};

// For encodings other than Parquet: reads nothing.
class NoOpDecoder final : public Decoder {
 public:
  Result<std::vector<model::ArchiveLogPayload>> GetBatchEntries(int64_t) override { return {}; }
  bool ShouldContinue() const override { return false; }
  Result<void> Start(const std::string&) override { return Ok(); }
  Result<void> Stop() override { return Ok(); }
};

}  // namespace fq::archive::archiver
