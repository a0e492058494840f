// Finding timestamps in log lines. One deterministic automaton, compiled once from the pattern
// table, walks the line from each candidate start; the longest match over all 130 forms wins
// and the earlier table row breaks ties. Line framing asks for the first timestamp refined for
// parsing; pattern clustering asks for every timestamp unrefined and masks the spans.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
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

// Finds the timestamps of `line` from left to right. `firstOnly` returns one record: the first
// span whose text reads as a time (see ParseTimestamp), or the first span when none does, so a
// span that cannot be a date does not hide a real timestamp later in the line.
// `prepareForParse` refines each record for parsing (see storeMatchesV2); it changes neither
// which spans are found nor which one `firstOnly` picks. Never fails.
std::vector<TimestampLex> ParseAnyV2(std::string_view line, bool firstOnly, bool prepareForParse);

// Builds the record of the span [ts, te) of `line` for catalogue entry `id`. With `refine`,
// fits the layouts and the text to the fraction digits and monotonic reading of the span.
TimestampLex storeMatchesV2(int64_t ts, int64_t te, std::string_view line, std::string_view id,
                            bool refine);

// Calls `on_match(start, end, row)` for each span, in order; the allocation-free core of
// ParseAnyV2 for callers that need only the bounds. `first_only` stops after the first span,
// whether or not it reads as a time.
template <class F>
void ScanTimestamps(std::string_view line, bool first_only, F&& on_match);

// The first record ParseAnyV2 would give when it begins at the line's first byte (a leader
// included), else nothing: one walk of the automaton from position 0, for callers that only
// ask whether a line starts with a timestamp.
std::optional<TimestampLex> ParseAnyAtStart(std::string_view line, bool prepareForParse);

// Calls `on_match(0, end, row)` when a timestamp starts at the line's first byte; true then.
template <class F>
bool ScanTimestampAtStart(std::string_view line, F&& on_match);

namespace internal {

// Each table entry is the row offset (state * classes) of the next state, with the top bit set
// when that state ends a match; 0 is the dead state. Keeping offsets instead of state numbers
// saves a multiplication on every step of the walk.
struct ScannerTables {
  static constexpr uint32_t kAccepting = 0x8000'0000u;
  static constexpr uint32_t kOffset = 0x3fff'ffffu;
  // In `first_two` only: the first byte already ends a match.
  static constexpr uint32_t kFirstAccepting = 0x4000'0000u;
  std::vector<uint32_t> table;
  // The entry two bytes on from the start, indexed by the classes of both bytes
  // (first * classes + second), with kFirstAccepting when the first byte alone ends a match; 0
  // when no walk survives the two bytes and none ended at the first. Most walks die within two
  // bytes, so most candidate starts cost one lookup here instead of two dependent ones.
  std::vector<uint32_t> first_two;
  std::vector<int16_t> row_of_state;  // pattern row that a state ends, or -1
  uint8_t class_of[256];
  uint32_t classes;
  uint32_t start_offset;
};
const ScannerTables& Scanner();

// A walk from the end of a line towards its start, over the scanner's byte classes, whose state
// is final after it has read down to byte p exactly when a timestamp starts at p. Each entry is
// the row offset of the next state; final states are numbered last, so an entry is final when
// it is at least `final_from`. The walk never reaches the dead state. Made from the scanner's
// automaton the first time a whole line is scanned (about 0.1 s).
struct StartTables {
  std::vector<uint32_t> table;
  uint32_t start_offset;
  uint32_t final_from;
  // The walk rests in its start state while no timestamp reaches into the text read so far, and
  // only a few bytes (those that can end a timestamp) take it out of there: the digits when
  // `digits_leave`, and `leavers`. Runs of other bytes are passed over without a step.
  bool digits_leave = false;
  std::vector<unsigned char> leavers;  // the other bytes that leave the start state
  bool leaves[256] = {};               // every byte that leaves it
  // The bytes that no state of the scanner reads: after one of them the walk is in its start
  // state, whatever follows.
  bool resets[256] = {};
};
const StartTables& Starts();

// Lines up to this long find every timestamp with one mirrored walk that marks where
// timestamps start, so the forward walk runs only from those bytes.
inline constexpr size_t kMarkedLineLimit = 4096;
// Lines from this long are walked as two stretches at once where they can be split.
inline constexpr size_t kSplitLineFrom = 32;
// How far from the middle a byte to split at is looked for.
inline constexpr size_t kSplitReach = 24;

// The entry of the last accepting state of the longest walk from `pos` (0 when none ends a
// match) and, through `end`, where that match ends.
inline uint32_t LongestFrom(const ScannerTables& t, const unsigned char* bytes, size_t n,
                            size_t pos, size_t* end) {
  const uint32_t* table = t.table.data();
  uint32_t best = 0;
  uint32_t entry = table[t.start_offset + t.class_of[bytes[pos]]];
  for (size_t i = pos + 1; entry != 0; ++i) {
    if (entry & ScannerTables::kAccepting) {
      best = entry;
      *end = i;
    }
    if (i == n) break;
    entry = table[(entry & ScannerTables::kOffset) + t.class_of[bytes[i]]];
  }
  return best;
}

// Bit i % 64 of leave[i / 64] set when byte i of the n bytes takes the walk of starts out of its
// start state (`leave` holds Words of n words).
void MarkLeavers(const StartTables& starts, const unsigned char* bytes, size_t n, uint64_t* leave);

// One walk of starts down a stretch [low, p) of a line, recording where timestamps start (from
// the last to the first).
struct StartsWalk {
  size_t p;
  size_t low;
  uint32_t state;
  uint16_t* found;
  size_t count = 0;

  // One step; false once the stretch is walked.
  [[gnu::always_inline]] bool Step(const StartTables& starts, const uint8_t* class_of,
                                   const unsigned char* bytes, const uint64_t* leave) {
    if (state == starts.start_offset) {
      // In the start state the walk stays there until a byte that leaves it: go on from the
      // last such byte before p.
      size_t w = (p - 1) / 64;
      uint64_t bits = leave[w] & (~uint64_t{0} >> (63 - (p - 1) % 64));
      while (bits == 0 && w > low / 64) bits = leave[--w];
      if (bits == 0) return false;
      const size_t last = w * 64 + 63 - static_cast<size_t>(std::countl_zero(bits));
      if (last < low) return false;
      p = last + 1;
    }
    --p;
    state = starts.table[state + class_of[bytes[p]]];
    if (state >= starts.final_from) found[count++] = static_cast<uint16_t>(p);
    return p > low;
  }
};

// Every timestamp of a line of at most kMarkedLineLimit bytes: the walk of starts finds where
// they begin, then the scanner's walk runs from those bytes only.
template <class F>
void ScanMarked(const ScannerTables& t, const unsigned char* bytes, size_t n, F&& on_match) {
  const StartTables& starts = Starts();
  const uint32_t rest = starts.start_offset;
  uint64_t leave[(kMarkedLineLimit + 63) / 64];
  MarkLeavers(starts, bytes, n, leave);
  // Each step waits for the one before. A byte that the scanner never reads puts the walk back
  // into its start state whatever follows, so when there is one near the middle the two sides
  // of it are walked at once.
  size_t split = 0;
  if (n >= kSplitLineFrom) {
    const size_t reach = std::min(n / 4, kSplitReach);
    for (size_t d = 0; d < reach && split == 0; ++d) {
      if (starts.resets[bytes[n / 2 + d]]) {
        split = n / 2 + d;
      } else if (starts.resets[bytes[n / 2 - d]]) {
        split = n / 2 - d;
      }
    }
  }
  uint16_t found[kMarkedLineLimit];
  StartsWalk upper{n, split, rest, found};
  StartsWalk lower{split, 0, rest, found + (n - split)};
  bool up = n > split;
  bool down = split > 0;
  while (up && down) {
    up = upper.Step(starts, t.class_of, bytes, leave);
    down = lower.Step(starts, t.class_of, bytes, leave);
  }
  while (up) up = upper.Step(starts, t.class_of, bytes, leave);
  while (down) down = lower.Step(starts, t.class_of, bytes, leave);
  // From the first start to the last; matches do not overlap, so the search for the next start
  // goes on from the last match's end.
  size_t from = 0;
  for (StartsWalk* walk : {&lower, &upper}) {
    while (walk->count > 0) {
      const size_t start = walk->found[--walk->count];
      if (start < from) continue;
      size_t end = 0;
      const uint32_t best = LongestFrom(t, bytes, n, start, &end);
      if (best == 0) continue;
      on_match(start, end, t.row_of_state[(best & ScannerTables::kOffset) / t.classes]);
      from = end;
    }
  }
}

}  // namespace internal

template <class F>
void ScanTimestamps(std::string_view line, bool first_only, F&& on_match) {
  using internal::ScannerTables;
  const ScannerTables& t = internal::Scanner();
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  if (!first_only && n <= internal::kMarkedLineLimit) {
    internal::ScanMarked(t, bytes, n, on_match);
    return;
  }
  const uint32_t* table = t.table.data();
  const uint32_t* first_two = t.first_two.data();
  const uint32_t classes = t.classes;
  size_t pos = 0;
  while (pos < n) {
    // The longest match from pos: `best` is the entry of its last state, `best_end` its end.
    uint32_t best = 0;
    size_t best_end = 0;
    uint32_t entry;
    size_t i;
    if (pos + 1 < n) {
      const uint32_t two = first_two[t.class_of[bytes[pos]] * classes + t.class_of[bytes[pos + 1]]];
      if (two == 0) {
        ++pos;
        continue;
      }
      if (two & ScannerTables::kFirstAccepting) {
        // the state after the first byte ends a match; its row is read from that entry
        best = table[t.start_offset + t.class_of[bytes[pos]]];
        best_end = pos + 1;
      }
      entry = two & ~ScannerTables::kFirstAccepting;
      i = pos + 2;
    } else {
      entry = table[t.start_offset + t.class_of[bytes[pos]]];
      i = pos + 1;
    }
    while (entry != 0) {
      if (entry & ScannerTables::kAccepting) {
        best = entry;
        best_end = i;
      }
      if (i == n) break;
      entry = table[(entry & ScannerTables::kOffset) + t.class_of[bytes[i]]];
      ++i;
    }
    if (best == 0) {
      ++pos;
      continue;
    }
    on_match(pos, best_end, t.row_of_state[(best & ScannerTables::kOffset) / t.classes]);
    if (first_only) return;
    pos = best_end;
  }
}

template <class F>
bool ScanTimestampAtStart(std::string_view line, F&& on_match) {
  using internal::ScannerTables;
  const ScannerTables& t = internal::Scanner();
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  if (n == 0) return false;
  const uint32_t* table = t.table.data();
  uint32_t entry = table[t.start_offset + t.class_of[bytes[0]]];
  uint32_t best = 0;
  size_t best_end = 0;
  for (size_t i = 1; entry != 0; ++i) {
    if (entry & ScannerTables::kAccepting) {
      best = entry;
      best_end = i;
    }
    if (i == n) break;
    entry = table[(entry & ScannerTables::kOffset) + t.class_of[bytes[i]]];
  }
  if (best == 0) return false;
  on_match(size_t{0}, best_end, t.row_of_state[(best & ScannerTables::kOffset) / t.classes]);
  return true;
}

}  // namespace fq::text::timestamp
