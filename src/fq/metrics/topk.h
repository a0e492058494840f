// The top-K table of one period: counts per key, swapped out whole at each report, of which the
// keys counted strictly above a lower limit are candidates and the K highest are kept.
//
//   TopKCounts counts;                 // one period
//   counts["GET /a"] += 1;
//   auto top = TakeTopK(counts, /*lower_limit=*/5, /*k=*/10);   // counts is empty again
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace fq::metrics {

using TopKCounts = std::unordered_map<std::string, int64_t>;

struct TopKRecord {
  std::string key;
  int64_t count = 0;
  friend bool operator==(const TopKRecord&, const TopKRecord&) = default;
};

// The candidates of `counts` (count > lower_limit), highest count first (equal counts by key),
// at most `k` of them (none for k <= 0); `counts` is left empty, so every key is forgotten at
// every report, reported or not.
std::vector<TopKRecord> TakeTopK(TopKCounts& counts, int64_t lower_limit, int64_t k);

}  // namespace fq::metrics
