/*
 * Keeps one moving average per destination key behind a mutex, so threads can update and read it
 * at once; a key's first sample replaces the default of 20 outright.
 */
#include "fq/compaction/server/ratios.h"

namespace fq::compaction::server {

double CompressionRatios::UpdateCompressionRatio(std::string_view dest_key, double ratio) {
  if (ratio == 0) return 0;
  std::lock_guard lock(mu_);
  auto it = ratios_.find(dest_key);
  if (it == ratios_.end()) {
    ratios_.emplace(std::string(dest_key), ratio);
    return ratio;
  }
  // With 10 stored, a sample of 20 gives 9 + 2 = 11.
  it->second = 0.9 * it->second + 0.1 * ratio;
  return it->second;
}

double CompressionRatios::GetCompressionRatio(std::string_view dest_key) const {
  std::lock_guard lock(mu_);
  auto it = ratios_.find(dest_key);
  return it == ratios_.end() ? kDefaultCompressionRatio : it->second;
}

CompressionRatios& ProcessCompressionRatios() {
  static CompressionRatios table;
  return table;
}

}  // namespace fq::compaction::server
