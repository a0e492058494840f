/*
 * Splits a reading budget among file readers. Each reader passes in its last share and what it
 * read of it, and gets a new share; total_ carries the sum of the outstanding shares from call to
 * call. Readers must therefore return exactly what they were granted, in GetSeekShare or finally
 * in Unregister, or the sum drifts.
 */
#include "fq/ingest/pace/adjuster.h"

#include <algorithm>

namespace fq::ingest::pace {

PaceAdjuster::PaceAdjuster(runtime::Logger& logger, double total_capacity, double max_size,
                           double min_size, double initial_size)
    : logger_(logger) {
  if (total_capacity <= 0) total_capacity = kDefaultTotalSeekCapacity;
  if (max_size <= 0) max_size = kDefaultMaxSeekSize;
  if (min_size <= 0) min_size = kDefaultMinSeekSize;
  // Checked after the defaults, so a minimum of 8 MiB given without a maximum lifts the 4 MiB
  // default to 8 MiB.
  if (max_size < min_size) max_size = min_size;
  if (initial_size <= 0) initial_size = kDefaultInitialSeekSize;
  total_seek_capacity_ = total_capacity;
  max_seek_size_ = max_size;
  min_seek_size_ = min_size;
  initial_seek_size_ = initial_size;
  logger_.Info("totalSeekCapacity: %v, maxSeekSize: %v, minSeekSize: %v, initialSeekSize: %v",
               total_seek_capacity_, max_seek_size_, min_seek_size_, initial_seek_size_);
}

int64_t PaceAdjuster::GetSeekShare(int64_t last_share, int64_t last_read_size) {
  // The order of the operations is part of the result: the shares are truncated doubles.
  const int64_t total = total_.load();
  const double s = static_cast<double>(last_share);
  const double r = static_cast<double>(last_read_size);
  double w = r * 0.6 + s * 0.4;
  // A share read in full grows by 40 percent: 256000 becomes about 358400. With 100000 read of it,
  // the weighting above gives about 162400.
  if (last_share == last_read_size) w = w * 1.4;
  const double demand = w + static_cast<double>(total - last_read_size);
  // Scales down in proportion when the demand exceeds the capacity.
  if (demand > total_seek_capacity_) w = (w / demand) * total_seek_capacity_;
  // Two zeros mark a new reader.
  if (last_share == 0 && last_read_size == 0) {
    w = initial_seek_size_;
    if (static_cast<double>(total) + initial_seek_size_ > total_seek_capacity_) w = min_seek_size_;
  }
  w = std::min(w, max_seek_size_);
  w = std::max(w, min_seek_size_);
  const auto share = static_cast<int64_t>(w);
  // Adds just the difference, as the old share is already counted.
  total_.fetch_add(share - last_share);
  return share;
}

void PaceAdjuster::Unregister(int64_t bytes) {
  const int64_t now = total_.fetch_sub(bytes) - bytes;
  if (logger_.TraceOn()) {
    logger_.Trace("PaceAdjuster current total %d. Someone just unregistered %d bytes", now, bytes);
  }
}

const std::shared_ptr<NoOpAdjuster>& SharedNoOpAdjuster() {
  // Never freed, so it stays valid during process exit.
  static const auto* const shared =
      new std::shared_ptr<NoOpAdjuster>(std::make_shared<NoOpAdjuster>());
  return *shared;
}

std::shared_ptr<Adjuster> New(runtime::Logger& logger, double total_capacity, double max_size,
                              double min_size, double initial_size) {
  return std::make_shared<PaceAdjuster>(logger, total_capacity, max_size, min_size, initial_size);
}

std::shared_ptr<Adjuster> NewAdjuster(const AdjusterView& runtime) {
  if (runtime.GetOnboardingState()) return SharedNoOpAdjuster();
  return New(runtime.Logger(), runtime.GetTotalSeekCapacity(), runtime.GetMaxSeekSize(),
             runtime.GetMinSeekSize(), runtime.GetInitialSeekSize());
}

}  // namespace fq::ingest::pace
