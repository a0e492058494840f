// The Avro archive writer: records go straight to a temporary file on disk as an Avro object
// container (blocks of 100 records, no block codec) inside one zstd frame. A flush closes the
// file, renames it with ".complete" and hands it on by path; from then on the file belongs to
// the destination that receives the batch.
//
// A flush that fails keeps its temporary file in place and logs its path, so the records can
// still be recovered by hand; only Reset drops an archive on purpose.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "fq/archive/writer.h"

namespace fq::archive {

inline constexpr std::string_view kAvroFilePrefix = "avro-archive-";
inline constexpr std::string_view kAvroCompleteSuffix = ".complete";
inline constexpr int kAvroBlockRecords = 100;

// The record in the archive schema's binary form (its fields in schema order), appended to `out`.
void EncodeAvroRecord(std::string& out, const model::ArchiveLogPayload& p);

class ArchiveAvroWriter final : public ArchiveWriter {
 public:
  // `folder` empty: the working directory, or the system's temporary folder when that cannot
  // be read.
  static std::unique_ptr<ArchiveAvroWriter> New(std::shared_ptr<runtime::Logger> logger,
                                                std::string path_prefix, bool enable_metadata,
                                                std::string folder, Clock& clock = SystemClock());
  ~ArchiveAvroWriter() override;

  // A record of another type returns "invalid payload type: %T" and changes nothing.
  Result<void> WriteRaw(const Value& value, int64_t size) override;
  Result<void> WriteRaw(const Value& value, int64_t size, const model::CompletionRef& ack) override;
  Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size) override;
  Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size,
                            const model::CompletionRef& ack) override;
  // Nothing (no batch, no error) when no file was started. The batch's PushOptions hold the
  // acknowledgements of its records.
  Result<std::optional<model::Observations>> GetDataAsObservationsAndReset() override;
  // Drops the current archive and its file.
  Result<void> Reset() override;
  // Compressed bytes in the file so far (the pending zstd output is written out first).
  int64_t Len() const override;
  int64_t Count() const override;

  const std::string& folder() const;

  struct State;

 private:
  explicit ArchiveAvroWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace fq::archive
