#include "fq/model/log_buffer.h"

#include <mutex>

namespace fq::model {
namespace {

class CircularLogBuffer final : public LogBuffer {
 public:
  CircularLogBuffer(size_t size, int64_t byte_size, Duration duration, LogBufferOptions options)
      : data_(size),
        size_(size),
        byte_size_(byte_size),
        duration_(duration),
        log_object_pool_on_(options.log_object_pool_on),
        clock_(options.clock ? *options.clock : SystemClock()) {}

  std::vector<std::shared_ptr<Log>> Read() override {
    std::shared_lock lock(rw_);
    return Collect();
  }

  std::vector<std::shared_ptr<Log>> ReadAndReset() override {
    std::unique_lock lock(rw_);
    auto out = Collect();
    ResetLocked();
    return out;
  }

  void Reset() override {
    std::unique_lock lock(rw_);
    ResetLocked();
  }

  BufferStat Stats() override {
    std::shared_lock lock(rw_);
    return BufferStat{static_cast<uint32_t>(count_), data_size_};
  }

  void Write(std::shared_ptr<Log> record) override {
    if (!record) return;
    std::unique_lock lock(rw_);
    // The caller returns its record to a pool and reuses it: keep our own record that
    // shares the bytes and maps.
    if (log_object_pool_on_) record = std::make_shared<Log>(*record);

    if (data_[next_]) data_size_ -= data_[next_]->OriginalByteSize;
    data_size_ += record->OriginalByteSize;
    data_[next_] = std::move(record);
    next_ = (next_ + 1) % size_;
    if (count_ < size_) {
      ++count_;
    } else {
      start_ = (start_ + 1) % size_;
    }

    if (byte_size_ > 0) {
      while (count_ > 0 && data_size_ > static_cast<uint64_t>(byte_size_)) RemoveOldest();
    }
    if (duration_ > Duration::zero() && count_ > 0) {
      const int64_t cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 (clock_.Now() - duration_).time_since_epoch())
                                 .count();
      while (count_ > 0 && data_[start_]->Timestamp < cutoff) RemoveOldest();
    }
  }

 private:
  std::vector<std::shared_ptr<Log>> Collect() const {
    std::vector<std::shared_ptr<Log>> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(data_[(start_ + i) % size_]);
    return out;
  }

  void RemoveOldest() {
    data_size_ -= data_[start_]->OriginalByteSize;
    data_[start_].reset();
    --count_;
    start_ = (start_ + 1) % size_;
  }

  void ResetLocked() {
    for (auto& slot : data_) slot.reset();
    count_ = start_ = next_ = 0;
    data_size_ = 0;
  }

  std::vector<std::shared_ptr<Log>> data_;
  const size_t size_;
  const int64_t byte_size_;
  const Duration duration_;
  size_t count_ = 0;
  size_t start_ = 0;
  size_t next_ = 0;
  uint64_t data_size_ = 0;
  const bool log_object_pool_on_;
  Clock& clock_;
  std::shared_mutex rw_;
};

class NoOpBuffer final : public LogBuffer {
 public:
  std::vector<std::shared_ptr<Log>> Read() override { return {}; }
  std::vector<std::shared_ptr<Log>> ReadAndReset() override { return {}; }
  void Reset() override {}
  BufferStat Stats() override { return {}; }
  void Write(std::shared_ptr<Log>) override {}
};

}  // namespace

LogBufferOption WithLogObjectPool(bool on) {
  return [on](LogBufferOptions& o) { o.log_object_pool_on = on; };
}

LogBufferOption WithClock(Clock& clock) {
  return [&clock](LogBufferOptions& o) { o.clock = &clock; };
}

const std::shared_ptr<LogBuffer>& NoOpLogBuffer() {
  static const std::shared_ptr<LogBuffer> buffer = std::make_shared<NoOpBuffer>();
  return buffer;
}

std::shared_ptr<LogBuffer> NewLogBuffer(int64_t capacity, std::optional<Size> byte_limit,
                                        std::optional<Duration> age_limit,
                                        std::initializer_list<LogBufferOption> options) {
  if (capacity <= 0) return NoOpLogBuffer();
  LogBufferOptions opts;
  for (const auto& option : options) option(opts);
  return std::make_shared<CircularLogBuffer>(static_cast<size_t>(capacity),
                                             byte_limit.value_or(Size()).Bytes(),
                                             age_limit.value_or(Duration::zero()), opts);
}

}  // namespace fq::model
