// One compacted data file: an Avro object container (no block codec, a block every 100
// records) on a plain file of the data folder, made durable at checkpoints. The upload
// compresses the finished file as a whole.
//
//   auto w = AvroWriter::New(folder, schema);   // "<folder>/<random>.avro", mode 0600
//   (*w)->Write(records);
//   auto size = (*w)->Checkpoint();             // pending block written, file synced
//   (*w)->Close();
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fq/base/error.h"
#include "fq/compaction/registry.h"

namespace fq::compaction::server {

class AvroWriter {
 public:
  static Result<std::unique_ptr<AvroWriter>> New(const std::string& folder,
                                                 std::shared_ptr<const codec::avro::Schema> schema);
  ~AvroWriter();
  AvroWriter(const AvroWriter&) = delete;
  AvroWriter& operator=(const AvroWriter&) = delete;

  const std::string& Path() const;
  // Encodes the records in order; stops at the first that fails (those before it stay).
  Result<void> Write(std::span<const Record> records);
  // Writes the pending records as a block, forces the file to stable storage and returns its
  // size in bytes.
  Result<int64_t> Checkpoint();
  // Writes the pending records as a block and closes the file, which stays on disk; returns
  // the file's size. Not synced. A second Close fails.
  Result<int64_t> Close();

  struct State;

 private:
  explicit AvroWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace fq::compaction::server
