/*
 * Keeps items in a fixed ring under a reader-writer lock: Read and Stats share it, the other calls
 * hold it alone. start_ is the oldest slot and next_ the one to write; they are equal both when
 * empty and when full, so count_ tells these apart.
 */
#include "fq/item/buffer.h"

#include <mutex>

namespace fq::item {

namespace {

class CircularItemBuffer final : public Buffer {
 public:
  explicit CircularItemBuffer(size_t capacity) : data_(capacity) {}

  std::vector<Item*> Read() const override {
    std::shared_lock lock(rw_);
    std::vector<Item*> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(data_[(start_ + i) % data_.size()].get());
    return out;
  }

  Items ReadAndReset() override {
    std::unique_lock lock(rw_);
    Items out;
    out.reserve(count_);
    // Moving out leaves each slot null, which Write relies on to see it as free.
    for (size_t i = 0; i < count_; ++i)
      out.push_back(std::move(data_[(start_ + i) % data_.size()]));
    Clear();
    return out;
  }

  void Reset() override {
    std::unique_lock lock(rw_);
    for (size_t i = 0; i < count_; ++i) data_[(start_ + i) % data_.size()].reset();
    Clear();
  }

  BufferStat Stats() const override {
    std::shared_lock lock(rw_);
    return BufferStat{static_cast<uint32_t>(count_), static_cast<uint64_t>(data_size_)};
  }

  void Write(std::unique_ptr<Item> item) override {
    std::unique_lock lock(rw_);
    auto& slot = data_[next_];
    // The size is read again on eviction, so an item's full size must not change while it is held,
    // or the sum drifts.
    if (slot) data_size_ -= slot->Size().Full().Bytes();
    data_size_ += item->Size().Full().Bytes();
    slot = std::move(item);
    next_ = (next_ + 1) % data_.size();
    if (count_ < data_.size()) {
      ++count_;
    } else {
      // With 3 slots, the fourth write replaces slot 0 and moves both indexes to 1, giving the
      // order 1, 2, 0.
      start_ = (start_ + 1) % data_.size();
    }
  }

 private:
  // Needs the exclusive lock and slots already emptied.
  void Clear() {
    count_ = start_ = next_ = 0;
    data_size_ = 0;
  }

  std::vector<std::unique_ptr<Item>> data_;
  size_t count_ = 0;
  size_t start_ = 0;
  size_t next_ = 0;
  int64_t data_size_ = 0;
  mutable std::shared_mutex rw_;
};

}  // namespace

std::unique_ptr<Buffer> NewCircularItemBuffer(int capacity) {
  return std::make_unique<CircularItemBuffer>(static_cast<size_t>(capacity < 1 ? 1 : capacity));
}

}  // namespace fq::item
