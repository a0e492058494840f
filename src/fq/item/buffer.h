// A ring of item slots that keeps the latest items written and the sum of their full sizes
// (a pattern cluster's sample lines). Safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "fq/item/item.h"

namespace fq::item {

struct BufferStat {
  uint32_t ItemSize = 0;  // items held (the count's low 32 bits)
  uint64_t ByteSize = 0;  // their full sizes added up
};

class Buffer {
 public:
  virtual ~Buffer() = default;
  // The items held, oldest first; they stay the ring's and are valid until the next write or
  // reset.
  virtual std::vector<Item*> Read() const = 0;
  // The items held, oldest first, taken out of the ring in the same step.
  virtual Items ReadAndReset() = 0;
  virtual void Reset() = 0;
  virtual BufferStat Stats() const = 0;
  // Keeps the item, dropping the oldest when the ring is full.
  virtual void Write(std::unique_ptr<Item> item) = 0;
};

// A ring of `capacity` slots; a capacity below 1 is taken as 1.
std::unique_ptr<Buffer> NewCircularItemBuffer(int capacity);

}  // namespace fq::item
