// A slow, obviously correct timestamp scanner: every pattern of the table is an anchored
// regular expression tried at every position, the longest match winning and the earlier row
// breaking ties. It exists to cross-check the compiled scanner and to measure it against.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace fq::text::timestamp {

struct ReferenceSpan {
  int64_t ts;
  int64_t te;
  std::string_view id;
  bool operator==(const ReferenceSpan&) const = default;
};

class ReferenceScanner {
 public:
  ReferenceScanner();
  ~ReferenceScanner();
  ReferenceScanner(const ReferenceScanner&) = delete;
  ReferenceScanner& operator=(const ReferenceScanner&) = delete;

  // Every span, or with `first_only` the first span that reads as a time (the first span when
  // none does), as the compiled scanner's ParseAnyV2 reports them.
  std::vector<ReferenceSpan> Scan(std::string_view line, bool first_only) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::text::timestamp
