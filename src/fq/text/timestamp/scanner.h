// Finding timestamps in log lines. One deterministic automaton, compiled once from the pattern
// table, walks the line from each candidate start; the longest match over all 130 forms wins
// and the earlier table row breaks ties. Line framing asks for the first timestamp refined for
// parsing; pattern clustering asks for every timestamp unrefined and masks the spans.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ScanTimestamps(line, false, on_match) for a caller that has already found the bytes that may
// end a timestamp: bit i % 64 of ends[i / 64] is set exactly when
// internal::MayEndTimestamp(line[i]), and clear past the line's end.
template <class F>
void ScanTimestampsWithEnds(std::string_view line, const uint64_t* ends, F&& on_match);

// Where a timestamp may begin in `line` or in any line that differs from it only in the values
// of its digits, in order: the same places for all such lines, among them the starts of the
// spans ScanTimestamps finds in each. For lines of at most internal::kMarkedLineLimit bytes;
// `ends` as ScanTimestampsWithEnds takes them, or nullptr. False (and `starts` empty) where the
// line is longer or the tables cannot tell.
bool PossibleTimestampStarts(std::string_view line, const uint64_t* ends,
                             std::vector<uint16_t>& starts);

// ScanTimestamps(line, false, on_match), given places in order among which every span's start
// is (as PossibleTimestampStarts gives them for this line or one that differs from it only in
// the values of its digits).
template <class F>
void ScanTimestampsFrom(std::string_view line, std::span<const uint16_t> starts, F&& on_match);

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
// automaton the first time a whole line is scanned (a few tens of milliseconds).
struct StartTables {
  std::vector<uint32_t> table;
  uint32_t start_offset;
  uint32_t final_from;
  // Every byte for which MayEndTimestamp is false keeps the walk in its start state, the start
  // state is numbered right before the final ones (start_offset + classes == final_from), and
  // no byte alone takes the walk from its start state to a final one.
  bool idle_outside_ends;
  // With idle_outside_ends: the entry two bytes on from the start state, indexed by the classes
  // of both bytes (the later byte of the line first: first * classes + second); the state
  // between them marks nothing. Most walks from the start state end within a few bytes, and
  // each takes its first two steps with one lookup.
  std::vector<uint32_t> first_two;
};
const StartTables& Starts();
// The same walk blind to the values of digits: final after it has read down to byte p exactly
// when a timestamp starts at p in some text that differs from the one read only in the values
// of its digits. Made the first time it is needed.
const StartTables& DigitBlindStarts();

// Lines up to this long find every timestamp with one mirrored walk that marks where
// timestamps start, so the forward walk runs only from those bytes.
inline constexpr size_t kMarkedLineLimit = 4096;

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

// The bytes that can take the walk of starts out of its start state, read from the end of a
// line: those a timestamp can end with.
inline bool MayEndTimestamp(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '\'' || c == 'M' || c == 'Z' || c == 'm';
}

// Sets bit i % 64 of bits[i / 64] exactly when MayEndTimestamp(bytes[i]), for i < n; the bits
// past n stay clear. Byte by byte, and sixteen at a time where SSE2 is there.
inline void EndBytesEachByte(const unsigned char* bytes, size_t n, uint64_t* bits) {
  for (size_t w = 0; w * 64 < n; ++w) {
    uint64_t word = 0;
    for (size_t i = w * 64; i < n && i < w * 64 + 64; ++i) {
      word |= static_cast<uint64_t>(MayEndTimestamp(bytes[i])) << (i - w * 64);
    }
    bits[w] = word;
  }
}

#if defined(__SSE2__)
// 0xff in each byte of `v` for which MayEndTimestamp holds, 0 in the others.
inline __m128i EndBytes16(__m128i v) {
  const __m128i digit = _mm_cmpeq_epi8(
      _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(9)), _mm_setzero_si128());
  const __m128i m = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('m'));
  const __m128i quote_or_zulu = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\'')),
                                             _mm_cmpeq_epi8(v, _mm_set1_epi8('Z')));
  return _mm_or_si128(_mm_or_si128(digit, m), quote_or_zulu);
}
#endif

inline void EndBytes(const unsigned char* bytes, size_t n, uint64_t* bits) {
#if defined(__SSE2__)
  const auto ends16 = [](__m128i v) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(EndBytes16(v))));
  };
  size_t at = 0;
  for (; at + 64 <= n; at += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(bytes + at);
    bits[at / 64] = ends16(_mm_loadu_si128(v)) | ends16(_mm_loadu_si128(v + 1)) << 16 |
                    ends16(_mm_loadu_si128(v + 2)) << 32 | ends16(_mm_loadu_si128(v + 3)) << 48;
  }
  if (at == n) return;
  uint64_t word = 0;
  size_t c = at;
  for (; c + 16 <= n; c += 16) {
    word |= ends16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + c))) << (c - at);
  }
  if (const size_t rest = n - c; rest > 0) {
    // The sixteen bytes that end the line, shifted so that only the new ones count (a line
    // shorter than that is copied behind zeros, which end nothing).
    uint64_t last;
    if (n >= 16) {
      last = ends16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + n - 16))) >> (16 - rest);
    } else {
      alignas(16) unsigned char block[16] = {};
      std::memcpy(block, bytes, n);
      last = ends16(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
    }
    word |= last << (c - at);
  }
  bits[at / 64] = word;
#else
  EndBytesEachByte(bytes, n, bits);
#endif
}

// The walk of starts over a line of at most kMarkedLineLimit bytes, for tables whose start state
// only bytes that may end a timestamp leave: from the end of the line, the walk passes over the
// other bytes while it is in its start state and walks from each byte that may end one until it
// is back there. Bit p of `marks` is set where the walk is final at p, the others cleared.
// `ends` holds the bits of the bytes that may end a timestamp, as EndBytes sets them.
inline void MarkStarts(const ScannerTables& t, const StartTables& starts,
                       const unsigned char* bytes, size_t n, const uint64_t* ends,
                       uint64_t* marks) {
  const uint32_t* back = starts.table.data();
  const uint8_t* class_of = t.class_of;
  const size_t start_state = starts.start_offset;
  const size_t final_from = starts.final_from;
  const size_t words = (n + 63) / 64;
  for (size_t w = 0; w < words; ++w) marks[w] = 0;
  const uint32_t* first_two = starts.first_two.data();
  const size_t classes = t.classes;
  size_t state = start_state;
  for (size_t p = n; p > 0;) {
    if (state == start_state) {
      // On to the last byte before p that may end a timestamp.
      size_t w = (p - 1) / 64;
      uint64_t bits = ends[w] & (~uint64_t{0} >> (63 - (p - 1) % 64));
      while (bits == 0 && w > 0) bits = ends[--w];
      if (bits == 0) break;
      p = w * 64 + 64 - static_cast<size_t>(std::countl_zero(bits));
      if (p >= 2) {
        state = first_two[class_of[bytes[p - 1]] * classes + class_of[bytes[p - 2]]];
        p -= 2;
        if (state >= start_state || p == 0) {
          if (state >= final_from) marks[p / 64] |= uint64_t{1} << (p % 64);
          continue;
        }
      }
    }
    // Until the walk is back in the start state or final (the states from start_state on).
    do {
      --p;
      state = back[state + class_of[bytes[p]]];
    } while (state < start_state && p > 0);
    if (state >= final_from) marks[p / 64] |= uint64_t{1} << (p % 64);
  }
}

// The longest match from each start that `next(from)` gives (the first at or after `from`, n
// when none is left), from the line's start on: the matches do not overlap, so the search for
// the next start goes on from the last match's end. A start where no timestamp begins is passed.
template <class Next, class F>
void MatchFromStarts(const ScannerTables& t, const unsigned char* bytes, size_t n, Next&& next,
                     F&& on_match) {
  for (size_t from = 0; from < n;) {
    const size_t start = next(from);
    if (start >= n) break;
    size_t end = 0;
    const uint32_t best = LongestFrom(t, bytes, n, start, &end);
    if (best == 0) {
      from = start + 1;
      continue;
    }
    on_match(start, end, t.row_of_state[(best & ScannerTables::kOffset) / t.classes]);
    from = end;
  }
}

// Every timestamp of a line of at most kMarkedLineLimit bytes, as ScanMarked finds them, for
// tables whose start state only bytes that may end a timestamp leave: the walk of starts marks
// where they begin (MarkStarts), then the scanner's walk runs from the marked bytes only.
template <class F>
void ScanSkippingIdleWithEnds(const ScannerTables& t, const StartTables& starts,
                              const unsigned char* bytes, size_t n, const uint64_t* ends,
                              F&& on_match) {
  uint64_t marks[(kMarkedLineLimit + 63) / 64];
  MarkStarts(t, starts, bytes, n, ends, marks);
  const size_t words = (n + 63) / 64;
  MatchFromStarts(
      t, bytes, n,
      [&](size_t from) {
        size_t w = from / 64;
        uint64_t bits = marks[w] & (~uint64_t{0} << (from % 64));
        while (bits == 0 && ++w < words) bits = marks[w];
        return bits == 0 ? n : w * 64 + static_cast<size_t>(std::countr_zero(bits));
      },
      on_match);
}

// The same, finding those bytes first.
template <class F>
void ScanSkippingIdle(const ScannerTables& t, const StartTables& starts,
                      const unsigned char* bytes, size_t n, F&& on_match) {
  uint64_t ends[(kMarkedLineLimit + 63) / 64];
  EndBytes(bytes, n, ends);
  ScanSkippingIdleWithEnds(t, starts, bytes, n, ends, on_match);
}

// Every timestamp of a line of at most kMarkedLineLimit bytes: the walk of starts marks where
// they begin, then the scanner's walk runs from the marked bytes only.
template <class F>
void ScanMarked(const ScannerTables& t, const unsigned char* bytes, size_t n, F&& on_match) {
  const StartTables& starts = Starts();
  const uint32_t* back = starts.table.data();
  const uint8_t* class_of = t.class_of;
  const size_t final_from = starts.final_from;
  uint8_t mark[kMarkedLineLimit];
  // Each step waits for the one before, so the line is walked as two halves at once: [m, n)
  // from the end and [0, m) from m as if nothing followed it. The second half's states are
  // kept, and from the first half's state at m it is walked again until the two agree (partial
  // timestamps that cross m rarely reach far).
  uint32_t seen[kMarkedLineLimit / 2];
  const size_t m = n / 2;
  size_t upper = starts.start_offset;
  size_t lower = starts.start_offset;
  size_t p = n;
  for (size_t q = m; q > 0;) {
    --p;
    --q;
    upper = back[upper + class_of[bytes[p]]];
    lower = back[lower + class_of[bytes[q]]];
    mark[p] = upper >= final_from;
    mark[q] = lower >= final_from;
    seen[q] = static_cast<uint32_t>(lower);
  }
  if (p > m) {  // an odd length leaves the upper half one byte longer
    --p;
    upper = back[upper + class_of[bytes[p]]];
    mark[p] = upper >= final_from;
  }
  for (size_t q = m; q > 0;) {
    --q;
    upper = back[upper + class_of[bytes[q]]];
    if (upper == seen[q]) break;
    mark[q] = upper >= final_from;
  }
  // Matches do not overlap: the search for the next start goes on from the last match's end.
  for (const uint8_t* at = mark; at < mark + n; ++at) {
    at = static_cast<const uint8_t*>(std::memchr(at, 1, static_cast<size_t>(mark + n - at)));
    if (at == nullptr) break;
    const auto start = static_cast<size_t>(at - mark);
    size_t end = 0;
    const uint32_t best = LongestFrom(t, bytes, n, start, &end);
    if (best == 0) continue;
    on_match(start, end, t.row_of_state[(best & ScannerTables::kOffset) / t.classes]);
    at = mark + end - 1;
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
    if (const internal::StartTables& starts = internal::Starts(); starts.idle_outside_ends) {
      internal::ScanSkippingIdle(t, starts, bytes, n, on_match);
    } else {
      internal::ScanMarked(t, bytes, n, on_match);
    }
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
void ScanTimestampsWithEnds(std::string_view line, const uint64_t* ends, F&& on_match) {
  const internal::StartTables& starts = internal::Starts();
  if (line.size() > internal::kMarkedLineLimit || !starts.idle_outside_ends) {
    ScanTimestamps(line, false, on_match);
    return;
  }
  internal::ScanSkippingIdleWithEnds(internal::Scanner(), starts,
                                     reinterpret_cast<const unsigned char*>(line.data()),
                                     line.size(), ends, on_match);
}

template <class F>
void ScanTimestampsFrom(std::string_view line, std::span<const uint16_t> starts, F&& on_match) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  const size_t n = line.size();
  size_t k = 0;
  internal::MatchFromStarts(
      internal::Scanner(), bytes, n,
      [&](size_t from) {
        while (k < starts.size() && starts[k] < from) ++k;
        return k < starts.size() ? static_cast<size_t>(starts[k]) : n;
      },
      on_match);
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
