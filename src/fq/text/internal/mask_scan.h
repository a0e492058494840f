// The hand-written scans of the predefined mask patterns: the line's bytes of the classes a pattern
// needs marked 64 at a time in bit masks, the starts of its matches found by shifting and and-ing
// them, and only those starts read in full. For the masking engine to run in line, and for
// ScannerFor.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fq/text/mask_patterns.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fq::text::internal {

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of a line of two classes a search looks for, 64 at a time: bit k for the byte at the
// block's start + k (bytes past the line's end are in neither).
struct Block {
  uint64_t first = 0;
  uint64_t second = 0;
};

#if defined(__SSE2__)
// The classes of the sixteen bytes from `p` at bit `j`.
template <class Search>
[[gnu::always_inline]] inline void AddChunk(Block& b, const char* p, unsigned j) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  b.first |= uint64_t{static_cast<unsigned>(_mm_movemask_epi8(Search::First(x)))} << j;
  if constexpr (Search::kTwoClasses) {
    b.second |= uint64_t{static_cast<unsigned>(_mm_movemask_epi8(Search::Second(x)))} << j;
  }
}
#endif

// The 64 bytes from `p`, all of them in the line.
template <class Search>
[[gnu::always_inline]] inline Block ClassifyWhole(const char* p) {
  Block b;
#if defined(__SSE2__)
  AddChunk<Search>(b, p, 0);
  AddChunk<Search>(b, p + 16, 16);
  AddChunk<Search>(b, p + 32, 32);
  AddChunk<Search>(b, p + 48, 48);
#else
  for (unsigned k = 0; k < 64; ++k) {
    b.first |= uint64_t{Search::IsFirst(p[k])} << k;
    if constexpr (Search::kTwoClasses) b.second |= uint64_t{Search::IsSecond(p[k])} << k;
  }
#endif
  return b;
}

// The block of `s` that starts at `at` (before its end), without reading a byte outside the line:
// a last block of a line of 64 bytes or more is read as the line's last 64 bytes, shifted down;
// a shorter line is copied.
template <class Search>
[[gnu::always_inline]] inline Block Classify(std::string_view s, size_t at) {
  const size_t n = s.size();
  if (at + 64 <= n) [[likely]] {
    return ClassifyWhole<Search>(s.data() + at);
  }
  if (n >= 64) {
    const unsigned drop = static_cast<unsigned>(at + 64 - n);  // 1 to 63
    Block b = ClassifyWhole<Search>(s.data() + n - 64);
    b.first >>= drop;
    b.second >>= drop;
    return b;
  }
  char copy[64] = {};
  std::memcpy(copy, s.data() + at, n - at);
  return ClassifyWhole<Search>(copy);
}

// Bits of two blocks in a row shifted down by `k` (1 to 63): bit i for the byte k bytes after i.
inline uint64_t Down(uint64_t low, uint64_t high, unsigned k) {
  return low >> k | high << (64 - k);
}

// The layout of eight bytes: 'd' for a digit, any other byte for itself.
struct Shape8 {
  uint64_t fixed;  // 0xff in the bytes that stand for themselves
  uint64_t bytes;  // those bytes, and '0' where a digit stands
};

constexpr Shape8 ShapeOf(std::string_view layout) {
  unsigned char fixed[8] = {}, bytes[8] = {};
  for (size_t k = 0; k < 8; ++k) {
    const bool digit = layout[k] == 'd';
    fixed[k] = digit ? 0 : 0xff;
    bytes[k] = static_cast<unsigned char>(digit ? '0' : layout[k]);
  }
  return {std::bit_cast<uint64_t>(fixed), std::bit_cast<uint64_t>(bytes)};
}

// Whether the eight bytes at `p` have `shape`, read at once: the fixed bytes compared, the rest
// checked to be digits (with the fixed bytes set to '0': every byte from 0x30 to 0x39, i.e. its
// high half 3 before and after adding 6).
inline bool Fits(const char* p, const Shape8& shape) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kThrees = 0x3030303030303030ull;
  constexpr uint64_t kSixes = 0x0606060606060606ull;
  uint64_t v;
  std::memcpy(&v, p, 8);
  const bool fixed = ((v ^ shape.bytes) & shape.fixed) == 0;
  const uint64_t d = (v & ~shape.fixed) | (kThrees & shape.fixed);
  return fixed & ((d & kHigh) == kThrees) & (((d + kSixes) & kHigh) == kThrees);
}

inline constexpr Shape8 kBracketHead = ShapeOf("(ddd) dd");  // "(ddd) ddd-dddd" from its start
inline constexpr Shape8 kDashHead = ShapeOf("ddd-ddd-");     // "ddd-ddd-dddd" from its start
inline constexpr Shape8 kTail = ShapeOf("ddd-dddd");         // either form's last eight bytes

#if defined(__SSE2__)
// The layout of up to sixteen bytes: 'd' for a digit, any other byte for itself (lanes past the
// layout in neither mask).
struct Shape16 {
  unsigned digits;  // bit k: byte k is a digit
  unsigned fixed;   // bit k: byte k stands for itself
  char bytes[16];   // those bytes
};

constexpr Shape16 Shape16Of(std::string_view layout) {
  Shape16 shape{0, 0, {}};
  for (size_t k = 0; k < layout.size(); ++k) {
    if (layout[k] == 'd') {
      shape.digits |= 1u << k;
    } else {
      shape.fixed |= 1u << k;
      shape.bytes[k] = layout[k];
    }
  }
  return shape;
}

// Whether the sixteen bytes at `p` start with `shape`, read at once.
inline bool Fits16(const char* p, const Shape16& shape) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i same =
      _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(shape.bytes)));
  const unsigned m = (static_cast<unsigned>(_mm_movemask_epi8(digit)) & shape.digits) |
                     (static_cast<unsigned>(_mm_movemask_epi8(same)) & shape.fixed);
  return m == (shape.digits | shape.fixed);
}

inline constexpr Shape16 kBracketed = Shape16Of("(ddd) ddd-dddd");
inline constexpr Shape16 kDashed = Shape16Of("ddd-ddd-dddd");
#endif

// kPhone: "(ddd) ddd-dddd" or "ddd-ddd-dddd". Only dashes and "(" are looked for in the line: a
// dashed number has dashes three and seven bytes after its start, a bracketed one starts with a
// "(" and has a dash nine bytes after it. Those starts alone are then read in full, sixteen bytes
// at once (eight at a time near the line's end).
struct PhoneSearch {
  static constexpr size_t kShortest = 12;
  static constexpr bool kTwoClasses = true;
#if defined(__SSE2__)
  static __m128i First(__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('-')); }
  static __m128i Second(__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('(')); }
#endif
  static bool IsFirst(char c) { return c == '-'; }
  static bool IsSecond(char c) { return c == '('; }

  // Where a number can start in `cur`, bit i for its byte i (`next`, the block after it, holds the
  // rest of one that starts near its end).
  static uint64_t Starts(const Block& cur, const Block& next) {
    const uint64_t h = cur.first, hn = next.first;
    return (Down(h, hn, 3) & Down(h, hn, 7)) | (cur.second & Down(h, hn, 9));
  }

  size_t LengthAt(std::string_view s, size_t p, const Block&, const Block&, unsigned) const {
    const char* d = s.data();
#if defined(__SSE2__)
    // Sixteen bytes from the start at once, where the line has them.
    if (p + 16 <= s.size()) {
      if (d[p] == '(') return Fits16(d + p, kBracketed) ? 14 : 0;
      return Fits16(d + p, kDashed) ? 12 : 0;
    }
#endif
    if (d[p] == '(') {
      return p + 14 <= s.size() && Fits(d + p, kBracketHead) && Fits(d + p + 6, kTail) ? 14 : 0;
    }
    return p + 12 <= s.size() && Fits(d + p, kDashHead) && Fits(d + p + 4, kTail) ? 12 : 0;
  }
};

// How many digits a card number starting with the digits at `d` (at least four of them) has,
// by the alternatives of the card expression (at most one of which fits a given beginning), or 0.
// `run` is how many digits stand there; the first alternative takes 16 when it can, else 13.
[[gnu::always_inline]] inline size_t CardLength(const char* d, size_t run) {
  auto at_least = [run](size_t need) { return run >= need ? need : 0; };
  const int two = (d[0] - '0') * 10 + (d[1] - '0');
  const int four = two * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  switch (d[0]) {
    case '4':
      return run >= 16 ? 16 : at_least(13);
    case '5':
      return two >= 51 && two <= 55 ? at_least(16) : 0;
    case '2':
      if ((four >= 2221 && four <= 2229) || (four >= 2230 && four <= 2299) ||
          (two >= 23 && two <= 26) || (four >= 2700 && four <= 2719) || four == 2720) {
        return at_least(16);
      }
      return four == 2131 ? at_least(15) : 0;
    case '3':
      if (two == 34 || two == 37) return at_least(15);
      if ((four >= 3000 && four <= 3059) || two == 36 || two == 38) return at_least(14);
      return two == 35 ? at_least(16) : 0;
    case '6':
      return four == 6011 || two == 65 ? at_least(16) : 0;
    case '1':
      return four == 1800 ? at_least(15) : 0;
    default:
      return 0;
  }
}

#if defined(__SSE2__)
// The Luhn sum of the 9 to 16 bytes at `p`, all read at once: the first eight and the last eight
// (shifted to follow them), the doubled ones chosen by the length's parity; and whether every
// byte is a digit (the sum means nothing when not).
struct WideLuhn {
  unsigned sum;
  bool digits;
};

[[gnu::always_inline]] inline WideLuhn LuhnSumWide(const char* p, size_t n) {
  uint64_t first, last;
  std::memcpy(&first, p, 8);
  std::memcpy(&last, p + n - 8, 8);
  last >>= 8 * (16 - n);  // the bytes from the ninth on, at the bottom
  const __m128i x = _mm_set_epi64x(static_cast<int64_t>(last), static_cast<int64_t>(first));
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i in = _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(n)));
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i d = _mm_and_si128(_mm_sub_epi8(x, _mm_set1_epi8('0')), in);
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
  // From the right every second digit is doubled: the odd places for an odd length.
  const __m128i odd = _mm_set1_epi16(static_cast<short>(0xFF00));
  const __m128i doubled = n % 2 == 1 ? odd : _mm_andnot_si128(odd, _mm_set1_epi8(-1));
  __m128i twice = _mm_add_epi8(d, d);
  twice = _mm_sub_epi8(twice, _mm_and_si128(_mm_cmpgt_epi8(twice, nine), nine));
  const __m128i v = _mm_or_si128(_mm_and_si128(doubled, twice), _mm_andnot_si128(doubled, d));
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return {static_cast<unsigned>(_mm_cvtsi128_si32(sums) +
                                _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums))),
          _mm_movemask_epi8(digit) == 0xFFFF};
}
#endif

// Whether a card number the card scan found (13 to 16 digits) passes ValidCreditCard, without
// looking at its bytes again to see they are digits.
inline bool ValidCardDigits(const char* p, size_t n) {
#if defined(__SSE2__)
  return LuhnSumWide(p, n).sum % 10 == 0;
#else
  return ValidCreditCard(std::string_view(p, n));
#endif
}

// The card expression: 13 to 16 digits, told apart by their first ones. A match may start
// anywhere in a run of digits, so every start of 13 digits or more is a candidate, tried in order.
struct CardSearch {
  static constexpr size_t kShortest = 13;
  static constexpr bool kTwoClasses = false;
#if defined(__SSE2__)
  // A digit is a byte that lands on one of the ten lowest signed values once '0' is moved to the
  // lowest.
  static __m128i First(__m128i x) {
    const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0')));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + 10)));
  }
#endif
  static bool IsFirst(char c) { return IsDigit(c); }

  static uint64_t Starts(const Block& cur, const Block& next) {
    // Runs of 2, 4, 8 and then 13 digits from here, each from two of the one before.
    uint64_t r = cur.first, rn = next.first;
    r &= Down(r, rn, 1), rn &= rn >> 1;
    r &= Down(r, rn, 2), rn &= rn >> 2;
    r &= Down(r, rn, 4), rn &= rn >> 4;
    return r & Down(r, rn, 5);
  }

  // `i` is p's bit in `cur`.
  [[gnu::always_inline]] size_t LengthAt(std::string_view s, size_t p, const Block& cur,
                                         const Block& next, unsigned i) {
    if (p >= run_end) {
      // Every later start in the same run ends where it does.
      if (const uint64_t rest = ~cur.first >> i; rest != 0) {
        run_end = p + static_cast<size_t>(std::countr_zero(rest));
      } else if (~next.first != 0) {
        run_end = p - i + 64 + static_cast<size_t>(std::countr_zero(~next.first));
      } else {
        // A run past the block after this one.
        run_end = p - i + 128;
        while (run_end < s.size() && IsDigit(s[run_end])) ++run_end;
      }
    }
    return CardLength(s.data() + p, run_end - p);
  }

  size_t run_end = 0;
};

// The matches of `Search` from `pos` on, in order, each handed to `sink(begin, end)` until it
// returns false: the candidate starts of each block in order, those before the end of the last
// match left out.
template <class Search, class Sink>
[[gnu::always_inline]] inline void ScanMatches(std::string_view s, size_t pos, Sink&& sink) {
  const size_t n = s.size();
  if (pos > n || n - pos < Search::kShortest) return;
  Search search;
  size_t from = pos;  // no match starts before it
  Block cur = Classify<Search>(s, pos);
  for (size_t at = pos; at < n; at += 64) {
    const Block next = at + 64 < n ? Classify<Search>(s, at + 64) : Block{};
    uint64_t starts = Search::Starts(cur, next);
    if (from > at) starts &= from - at >= 64 ? 0 : ~uint64_t{0} << (from - at);
    while (starts != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(starts));
      const size_t p = at + i;
      const size_t len = search.LengthAt(s, p, cur, next, i);
      if (len == 0) {
        starts &= starts - 1;
        continue;
      }
      if (!sink(p, p + len)) return;
      from = p + len;
      starts &= from - at >= 64 ? 0 : ~uint64_t{0} << (from - at);
    }
    cur = next;
  }
}

}  // namespace fq::text::internal
