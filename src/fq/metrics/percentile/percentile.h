// The mergeable quantile sketch of the layered histograms: values are counted in bins of a
// logarithmic mapping (bin i holds the magnitudes in (γ^(i-1), γ^i], γ = (1 + α) / (1 − α)),
// positive and negative values in two dense stores that never collapse bins, values too close to
// 0 to index in a zero count; a quantile is answered within relative error α. Processors send
// the sketch's protobuf form (proto/ddsketch.proto) and the aggregator merges what it receives.
//
//   auto sketch = percentile::NewClient(GetPercentileRelAcc());
//   (*sketch)->Add(12.5);  (*sketch)->Merge(received_proto);
//   auto p95 = (*sketch)->GetPercentile(0.95);
//
// A Client is not safe for concurrent use: its owner calls it under its own lock.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fq/base/error.h"

// The protobuf message of proto/ddsketch.proto (no package).
class DDSketch;

namespace fq::metrics::percentile {

namespace internal {

// The bin index of a positive normal magnitude: the ceiling of ln(magnitude) * inv_ln_gamma,
// with ln from the C library.
inline int64_t ExactBinIndex(double magnitude, double inv_ln_gamma) {
  // The ceiling without a library call: truncation is the ceiling of a negative number.
  const double x = std::log(magnitude) * inv_ln_gamma;
  const auto t = static_cast<int64_t>(x);
  return t + (x > static_cast<double>(t) ? 1 : 0);
}

// 1/c and ln(c) for c the middle of each of the 128 equal slices of [1, 2).
struct LnTable {
  double inv_c[128];
  double ln_c[128];
};
const LnTable& GetLnTable();

// ln of a positive normal double, inline and within 1e-12 of the library's: the exponent from
// the bits, and for the mantissa f in [1, 2) ln(c) of its slice's middle plus ln(1 + r) for
// r = f / c - 1 (|r| < 2^-8) from the series r - r^2/2 + r^3/3 - r^4/4 + r^5/5 (the next term
// is below 1e-15). What is left is rounding, mostly the exponent times ln 2 (up to 3e-14).
inline double ApproxLn(double magnitude, const LnTable& table) {
  const auto bits = std::bit_cast<uint64_t>(magnitude);
  const auto exponent = static_cast<int64_t>(bits >> 52) - 1023;
  const auto slice = static_cast<unsigned>(bits >> 45) & 127;
  const double f =
      std::bit_cast<double>((bits & 0x000f'ffff'ffff'ffffULL) | 0x3ff0'0000'0000'0000ULL);
  const double r = f * table.inv_c[slice] - 1;
  const double r2 = r * r;
  const double series = r + r2 * (-0.5 + r * (1.0 / 3)) + r2 * r2 * (-0.25 + r * 0.2);
  return static_cast<double>(exponent) * 0.6931471805599453 + table.ln_c[slice] + series;
}

// How near an integer x = ApproxLn(magnitude) * inv_ln_gamma may come before BinIndexAt
// asks the library: 100 times the bound of the two logarithms' difference (1e-12 before the
// product), plus the products' rounding (a few ulps of x, and |x| is below 2^31 for every
// indexable magnitude).
inline double BinIndexMargin(double inv_ln_gamma) { return 1e-10 * inv_ln_gamma + 1e-14 * 0x1p31; }

// The ceiling of x as ExactBinIndex gives it: where x lies clearly between two integers (its
// distance from the nearer one is above `margin`), both products are within the margin of each
// other, on the same side of every integer, and have the same ceiling; near an integer the
// exact one decides. `half_minus_margin` is 0.5 - margin.
inline int64_t BinIndexAt(double x, double magnitude, double inv_ln_gamma,
                          double half_minus_margin) {
  const auto t = static_cast<int64_t>(x);
  const double frac = x - static_cast<double>(t);  // in (-1, 1)
  if (std::fabs(std::fabs(frac) - 0.5) > half_minus_margin) {
    return ExactBinIndex(magnitude, inv_ln_gamma);
  }
  return t + (frac > 0 ? 1 : 0);
}

// ExactBinIndex's answer, mostly without the library call.
inline int64_t BinIndex(double magnitude, double inv_ln_gamma, const LnTable& table) {
  return BinIndexAt(ApproxLn(magnitude, table) * inv_ln_gamma, magnitude, inv_ln_gamma,
                    0.5 - BinIndexMargin(inv_ln_gamma));
}

// Whether the batched add takes values four at a time (the processor has AVX2 and FMA).
bool HasVectorBins();

}  // namespace internal

// The widest span of bins one store may reach, whether by values added or by merges: a
// sketch beyond it is refused, so a sketch's memory stays bounded whatever a peer sends.
inline constexpr int64_t kMaxStoreBins = 65'536;

class Client {
 public:
  // A copy is an independent sketch with the same content.
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;

  double RelativeAccuracy() const { return alpha_; }
  double Gamma() const { return gamma_; }

  // Adds with count 1. Refuses NaN, infinities, magnitudes beyond the largest trackable one,
  // and values that would widen a store beyond kMaxStoreBins: "failed to add to ddsketch, err:
  // ...". The values before a refused one stay added, the rest are not added.
  Result<void> Add(double value) {
    if (AddToSpannedBin(value)) return Ok();
    return AddSlow(value);
  }
  // Add's common case alone, for tight loops: adds a value whose bin the store already spans
  // and returns true; false (nothing added) for any other, which Add then takes.
  bool AddToSpannedBin(double value) {
    const double magnitude = std::fabs(value);
    if (!(magnitude >= min_indexable_ && magnitude <= max_indexable_)) return false;  // NaN too
    Store& store = value > 0 ? positive_ : negative_;
    const int64_t k = Index(magnitude) - store.offset;
    if (k < 0 || k >= static_cast<int64_t>(store.bins.size())) return false;
    store.bins[static_cast<size_t>(k)] += 1;
    store.count += 1;
    return true;
  }
  // AddToSpannedBin over the leading values, stopping at the first it cannot take: how many it
  // added. The same sketch as adding them one by one, with the mapping and the counts held in
  // locals rather than reread after every bin update.
  size_t AddSpannedPrefix(std::span<const double> values);
  Result<void> Add(std::span<const double> values);
  // Merges a received sketch; nothing changes when it is refused: a message that cannot be
  // rebuilt (no mapping, negative or non-finite counts, a store wider than kMaxStoreBins) gives
  // "failed to recover from proto object, err: ...", another mapping gives the mismatch error.
  Result<void> Merge(const DDSketch& message);
  Result<void> Merge(const Client& other);
  // Mapping γ, index offset 0, no interpolation; stores as contiguous bins.
  void ToProto(DDSketch* out) const;
  // Within relative error α; an error for an empty sketch or q outside 0..1.
  Result<double> GetPercentile(double q) const;
  // The total count of added values.
  double Size() const { return negative_.count + zero_count_ + positive_.count; }
  // Empties the sketch, keeping its mapping.
  void Reset();

 private:
  friend Result<std::unique_ptr<Client>> NewClient(double relative_accuracy);
  explicit Client(double alpha);

  struct Store {
    std::vector<double> bins;  // bins[k] counts index offset + k
    int64_t offset = 0;
    double count = 0;

    bool Empty() const { return bins.empty(); }
    int64_t MinIndex() const { return offset; }
    int64_t MaxIndex() const { return offset + static_cast<int64_t>(bins.size()) - 1; }
    // The span the store would have once it holds [lo, hi].
    int64_t SpanWith(int64_t lo, int64_t hi) const;
    void Add(int64_t index, double n);
    // The index holding the value of rank `rank` (0-based) in ascending index order.
    int64_t KeyAtRank(double rank) const;
  };

  // Bin index of a magnitude at least min_indexable_.
  int64_t Index(double magnitude) const {
    return internal::BinIndex(magnitude, inv_ln_gamma_, *ln_table_);
  }
  Result<void> AddSlow(double value);
  // AddSpannedPrefix one value at a time.
  size_t AddSpannedOneByOne(std::span<const double> values);
  // AddSpannedPrefix four values at a time, with AVX2 and FMA: takes the leading groups of
  // four positive values that each lie clearly inside a bin the positive store spans (their
  // logarithms computed four at a time, whose rounding stays far inside BinIndexMargin), and
  // stops before the first group that does not.
#if defined(__x86_64__)
  [[gnu::target("avx2,fma")]] size_t AddClearQuads(std::span<const double> values);
#endif
  // The value a bin stands for.
  double Value(int64_t index) const;
  Result<void> Track(double value, bool apply);

  double alpha_;
  double gamma_;
  double ln_gamma_;
  double inv_ln_gamma_;
  double min_indexable_;
  double max_indexable_;
  const internal::LnTable* ln_table_;
  Store positive_;
  Store negative_;
  double zero_count_ = 0;
};

// α must lie strictly between 0 and 1: "failed to create dd sketch, err: ..." otherwise.
Result<std::unique_ptr<Client>> NewClient(double relative_accuracy);

}  // namespace fq::metrics::percentile

namespace fq::metrics {
// FQ_PERCENTILE_ACCURACY from the process environment at each call (not through the settings
// table); 0.01 when unset, empty or not a number.
double GetPercentileRelAcc();
}  // namespace fq::metrics
