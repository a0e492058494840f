// Finding timestamps in log lines. One deterministic automaton, compiled once from the pattern
// table, walks the line from each candidate start; the longest match over all 130 forms wins
// and the earlier table row breaks ties. Line framing asks for the first timestamp refined for
// parsing; pattern clustering asks for every timestamp unrefined and masks the spans.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fq::text::timestamp {

// One timestamp span found in a line. The views point into the scanned line and into the
// catalogue, so the line must outlive the record.
struct TimestampLex {
  int64_t Ts = 0;                             // offset of the first byte, a leader included
  int64_t Te = 0;                             // offset one past the last byte
  std::string_view Match;                     // the text to parse; refinement may add a point
  std::string_view PreProcessingMatch;        // the line's bytes from Ts to Te
  std::string_view matchIndex;                // catalogue id
  std::string_view matchFormat;               // the id's display format
  std::span<const std::string> MatchLayouts;  // the catalogue's list unless refined
  bool IsExpectingTimeZone = false;

  // Owns the refined text and layouts, shared by copies of the record.
  struct Refined {
    std::string match;
    std::vector<std::string> layouts;
  };
  std::shared_ptr<const Refined> refined;
};

// Finds the timestamps of `line` from left to right. `firstOnly` stops after the first one;
// `prepareForParse` refines each record for parsing (see storeMatchesV2). Never fails.
std::vector<TimestampLex> ParseAnyV2(std::string_view line, bool firstOnly, bool prepareForParse);

// Builds the record of the span [ts, te) of `line` for catalogue entry `id`. With `refine`,
// fits the layouts and the text to the fraction digits and monotonic reading of the span.
TimestampLex storeMatchesV2(int64_t ts, int64_t te, std::string_view line, std::string_view id,
                            bool refine);

// Calls `on_match(start, end, id)` for each span, in order; the allocation-free core of
// ParseAnyV2 for callers that need only the bounds.
template <class F>
void ScanTimestamps(std::string_view line, bool first_only, F&& on_match);

namespace internal {

struct ScannerTables {
  std::vector<uint16_t> table;  // state * classes + class -> state; 0 is dead
  std::vector<int16_t> accept;  // row index, or -1
  uint8_t class_of[256];
  int32_t classes;
  int32_t start;
};
const ScannerTables& Scanner();

}  // namespace internal

template <class F>
void ScanTimestamps(std::string_view line, bool first_only, F&& on_match) {
  const internal::ScannerTables& t = internal::Scanner();
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  const uint16_t* table = t.table.data();
  const int32_t first_row = t.start * t.classes;
  size_t pos = 0;
  while (pos < n) {
    int32_t state = table[first_row + t.class_of[bytes[pos]]];
    if (state == 0) {
      ++pos;
      continue;
    }
    size_t best_end = 0;
    int best = -1;
    size_t i = pos + 1;
    for (;;) {
      if (int a = t.accept[state]; a >= 0) {
        best = a;
        best_end = i;
      }
      if (i == n) break;
      state = table[state * t.classes + t.class_of[bytes[i]]];
      if (state == 0) break;
      ++i;
    }
    if (best < 0) {
      ++pos;
      continue;
    }
    on_match(pos, best_end, best);
    if (first_only) return;
    pos = best_end;
  }
}

}  // namespace fq::text::timestamp
