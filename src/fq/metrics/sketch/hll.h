// A HyperLogLog distinct counter whose serialised form travels between agents: precision 16
// (65536 four-bit registers) by default, sparse (exact register positions at precision 25, kept
// only for the values seen) until it holds an eighth as many entries as there are registers.
//
//   auto s = DistinctCounter::New();            // precision 16
//   s.InsertHash(MetroHash64(value, 1337));
//   auto bytes = s.MarshalBinary();             // the exchanged form
//   auto peer = DistinctCounter::Unmarshal(bytes); if (peer) s.Merge(*peer);
//   uint64_t n = s.Estimate();
//
// No lock: the owner serialises every call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fq/base/error.h"

namespace fq::metrics::sketch {

// The seed of the hash every distinct count inserts its values with.
inline constexpr uint64_t kDistinctCountSeed = 1337;

class DistinctCounter {
 public:
  static constexpr uint8_t kDefaultPrecision = 16;
  static constexpr uint8_t kSparsePrecision = 25;
  static constexpr uint8_t kMinPrecision = 4;
  static constexpr uint8_t kMaxPrecision = 18;

  // An empty sparse sketch; a precision outside 4..18 is refused.
  static Result<DistinctCounter> New(uint8_t precision);
  static DistinctCounter New() { return DistinctCounter(kDefaultPrecision); }

  // Restores a serialised sketch, in the precision it was written with. Every length is checked
  // against the bytes left: a truncated or oversized form, an unknown version, a precision
  // outside 4..18 or a register beyond the sketch is refused.
  static Result<DistinctCounter> Unmarshal(std::span<const uint8_t> data);
  static Result<DistinctCounter> Unmarshal(std::string_view data) {
    return Unmarshal(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

  // Inserts the value's bytes by their MetroHash64 with the seed 1337.
  void Insert(std::string_view value);
  void InsertHash(uint64_t x);
  // "precisions must be equal" when they differ; this sketch is then unchanged.
  Result<void> Merge(const DistinctCounter& other);
  uint64_t Estimate() const;
  std::vector<uint8_t> MarshalBinary() const;

  uint8_t Precision() const { return p_; }
  bool IsSparse() const { return sparse_; }

  // The sparse form's 32-bit code of a hash at the sparse precision.
  static uint32_t EncodeHash(uint64_t x, uint8_t p);

 private:
  explicit DistinctCounter(uint8_t p);

  uint32_t M() const { return 1u << p_; }
  void InsertEncoded(uint32_t code);
  void InsertDense(uint32_t reg, uint8_t rho);
  void ToDense();
  void Rebase();

  uint8_t p_;
  bool sparse_ = true;
  uint8_t b_ = 0;
  // Sparse: per sparse-precision index, its code with the largest rank.
  std::unordered_map<uint32_t, uint32_t> sparse_set_;
  // Dense: one register per byte in memory (four bits in the serialised form).
  std::vector<uint8_t> regs_;
  uint32_t zeros_ = 0;  // dense registers still at 0 (with b_ 0)
};

}  // namespace fq::metrics::sketch
