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

#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fq/base/error.h"

// The protobuf message of proto/ddsketch.proto (no package).
class DDSketch;

namespace fq::metrics::percentile {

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
    // The ceiling without a library call: truncation is the ceiling of a negative number.
    const double x = std::log(magnitude) * inv_ln_gamma_;
    const auto t = static_cast<int64_t>(x);
    return t + (x > static_cast<double>(t) ? 1 : 0);
  }
  Result<void> AddSlow(double value);
  // The value a bin stands for.
  double Value(int64_t index) const;
  Result<void> Track(double value, bool apply);

  double alpha_;
  double gamma_;
  double ln_gamma_;
  double inv_ln_gamma_;
  double min_indexable_;
  double max_indexable_;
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
