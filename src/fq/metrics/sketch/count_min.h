// An approximate frequency counter for byte-string keys, with a footprint fixed at construction:
// a key's estimate is never below its true count and above it by at most epsilon times the
// total additions, with probability 1 - delta.
//
//   auto cms = metrics::sketch::CountMinSketch::New(1e-5, 1e-6);   // 14 rows of 271829
//   cms->Add("key");
//   if (cms->Count("key") > 3) cms->TestAndRemoveAll("key");
//
// No lock: the owner serialises every call (hashing state is shared).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::metrics::sketch {

// 64-bit FNV-1 (multiply, then XOR each byte).
uint64_t Fnv1Hash64(std::string_view data);

class CountMinSketch {
 public:
  using Hash = std::function<uint64_t(std::string_view)>;

  // width = ceil(e / epsilon), depth = ceil(ln(1 / delta)); epsilon > 0 and 0 < delta < 1.
  static Result<CountMinSketch> New(double epsilon, double delta);

  double Epsilon() const { return epsilon_; }
  double Delta() const { return delta_; }
  uint64_t TotalCount() const { return count_; }
  size_t Width() const { return width_; }
  size_t Depth() const { return depth_; }

  CountMinSketch& Add(std::string_view data);
  uint64_t Count(std::string_view data) const;
  // Adds the other's counters and total; the shapes must match.
  Result<void> Merge(const CountMinSketch& other);
  CountMinSketch& Reset();
  void SetHash(Hash hash) { hash_ = std::move(hash); }
  // Removes n occurrences when the estimate is at least n.
  bool TestAndRemove(std::string_view data, uint64_t n);
  // Removes every estimated occurrence when the estimate is above 0.
  bool TestAndRemoveAll(std::string_view data);

  // The binary form: epsilon, delta and the total (8 bytes each, little-endian), then every
  // counter, row by row.
  std::string Encode() const;
  // Loads counters and total from the binary form of a sketch with the same epsilon and delta;
  // the bytes consumed. A truncated stream or other parameters change nothing.
  Result<size_t> Decode(std::string_view data);

 private:
  CountMinSketch(double epsilon, double delta, size_t width, size_t depth);
  // The key's cell in each row and the smallest of their values.
  uint64_t Cells(std::string_view data, std::vector<size_t>& cells) const;

  double epsilon_;
  double delta_;
  size_t width_;
  size_t depth_;
  uint64_t count_ = 0;
  std::vector<uint64_t> matrix_;  // depth rows of width counters
  Hash hash_ = Fnv1Hash64;
  mutable std::vector<size_t> cells_;  // one cell per row, reused by every call
};

}  // namespace fq::metrics::sketch
