#include "fq/metrics/topk.h"

#include <algorithm>

namespace fq::metrics {

std::vector<TopKRecord> TakeTopK(TopKCounts& counts, int64_t lower_limit, int64_t k) {
  TopKCounts taken;
  taken.swap(counts);
  std::vector<TopKRecord> out;
  if (k <= 0) return out;
  for (auto& [key, count] : taken) {
    if (count > lower_limit) out.push_back({key, count});
  }
  auto by_count = [](const TopKRecord& a, const TopKRecord& b) {
    return a.count != b.count ? a.count > b.count : a.key < b.key;
  };
  if (out.size() > static_cast<size_t>(k)) {
    std::partial_sort(out.begin(), out.begin() + k, out.end(), by_count);
    out.resize(static_cast<size_t>(k));
  } else {
    std::sort(out.begin(), out.end(), by_count);
  }
  return out;
}

}  // namespace fq::metrics
