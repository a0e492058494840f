// The first-generation records: `Message`, as an input hands it over, and `Log`, the record the
// router makes from it for each log pipe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/completion.h"
#include "fq/base/format.h"
#include "fq/base/value.h"

namespace fq::model {

using StringMap = std::map<std::string, std::string>;

struct Log;

// Takes a record back once the pipe is done with it (an object pool). One recycler serves
// every record it handed out, so a record carries a pointer to it rather than a closure.
class LogRecycler {
 public:
  virtual ~LogRecycler() = default;
  virtual void Recycle(Log& record) = 0;
};

struct Message {
  std::string ID;
  // The input's acknowledgement of the share the message belongs to (model/completion.h);
  // every item made from the message holds it.
  std::shared_ptr<Completion> Ack;
  int64_t Timestamp = 0;  // Unix nanoseconds; 0 means not set
  std::vector<uint8_t> Data;
  // The message's bytes as a shared value, set instead of Data by an input whose ingester takes
  // them so (Ingester::TakesSharedLines): a line of a read block holds a share of the block
  // rather than a copy of its own. Null otherwise.
  fq::Value Line;
  StringMap Fields;
  fq::Value Object;
  std::string ObjectType;
  int64_t CustomSize = 0;

  // The bytes: Line's when it holds bytes, else Data.
  std::string_view Bytes() const;
  // CustomSize when above 0, else the length of the bytes.
  uint64_t Size() const;
  Message Copy() const;
};

struct Log {
  std::string SourceID;
  int64_t Timestamp = 0;  // Unix nanoseconds
  uint64_t OriginalByteSize = 0;
  std::vector<uint8_t> RawData;
  fq::Value Object;
  std::string ObjectType;
  std::optional<StringMap> Fields;
  std::optional<StringMap> Metadata;
  int64_t LastProcessorIndex = 0;
  LogRecycler* CleanupFn = nullptr;  // not owned; absent for records nobody recycles
  std::string LogLevelKey;
  // The input's acknowledgement of the line (model/completion.h): the record holds it while it
  // is in a pipe, and whatever keeps the line to deliver it (an output's batch) takes it on. A
  // record dropped while its pipe stops gives it up (Abandon) before letting go. The copies
  // below leave it out: a copy kept for context or as a sample must not hold the input back.
  std::shared_ptr<Completion> Ack;

  // Hands the record to its recycler, if it has one.
  void Cleanup() {
    if (CleanupFn != nullptr) CleanupFn->Recycle(*this);
  }

  // A copy with its own bytes and maps; LastProcessorIndex, CleanupFn and Ack are reset.
  Log Copy() const;
  // As Copy, with `raw` as the copy's line.
  Log CopyWithRawData(std::vector<uint8_t> raw) const;
  // Overwrites `target` with this record, keeping its LastProcessorIndex, CleanupFn and Ack.
  void CopyTo(Log& target) const;
  // "SourceID=%q,RawData=%q,Fields=%v,Metadata=%v"
  std::string String() const;

 private:
  void CopyAllButRaw(Log& target) const;
};

}  // namespace fq::model
