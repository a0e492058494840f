// A bounded buffer of recent log records: the newest records within a count, a byte total and
// an age.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/model/log.h"

namespace fq::model {

struct BufferStat {
  uint32_t LogSize = 0;   // records held
  uint64_t ByteSize = 0;  // sum of their OriginalByteSize
};

class LogBuffer {
 public:
  virtual ~LogBuffer() = default;
  // The records held, oldest first, shared with the buffer.
  virtual std::vector<std::shared_ptr<Log>> Read() = 0;
  virtual std::vector<std::shared_ptr<Log>> ReadAndReset() = 0;
  virtual void Reset() = 0;
  virtual BufferStat Stats() = 0;
  virtual void Write(std::shared_ptr<Log> record) = 0;
};

struct LogBufferOptions {
  // The caller recycles the records it writes: keep a field-wise copy instead.
  bool log_object_pool_on = false;
  // The clock of the age limit.
  Clock* clock = nullptr;
};
using LogBufferOption = std::function<void(LogBufferOptions&)>;
LogBufferOption WithLogObjectPool(bool on);
LogBufferOption WithClock(Clock& clock);

// A ring of `capacity` records with an optional byte limit and age limit (absent, zero or
// negative: none); a capacity of 0 or less gives the shared do-nothing buffer.
std::shared_ptr<LogBuffer> NewLogBuffer(int64_t capacity, std::optional<Size> byte_limit,
                                        std::optional<Duration> age_limit,
                                        std::initializer_list<LogBufferOption> options = {});

// Holds nothing; one instance serves every caller.
const std::shared_ptr<LogBuffer>& NoOpLogBuffer();

}  // namespace fq::model
