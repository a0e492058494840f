// Bit masks of byte classes over a text, 64 bytes to a word, for scans that go from one byte
// that matters to the next instead of testing every byte.
//
//   constexpr bytes::ClassTable kWords =
//       bytes::MakeClasses({bytes::Set(" \t\n\v\f\r"), bytes::Range('0', '9')});
//   uint64_t blank[bytes::Words(kMax)], digit[bytes::Words(kMax)];
//   bytes::Classify(text, kWords, {blank, digit});
//   for (size_t i = bytes::NextSet(digit, 0, text.size()); i < text.size(); ...)
//
// A class table splits each byte into its two halves and keeps, per half, which of up to
// sixteen boxes (a set of high halves times a set of low halves) it lies in; a class is a union
// of boxes. Thirty-two bytes are classified with a few table lookups where the processor has
// AVX2, sixteen where it has SSSE3, and byte by byte with the same tables elsewhere.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fq::clustering::bytes {

struct ByteSet {
  std::array<bool, 256> has{};
  constexpr bool operator[](unsigned b) const { return has[b]; }
};

constexpr ByteSet Set(std::string_view members) {
  ByteSet s;
  for (char c : members) s.has[static_cast<unsigned char>(c)] = true;
  return s;
}
constexpr ByteSet Range(unsigned char first, unsigned char last) {
  ByteSet s;
  for (unsigned c = first; c <= last; ++c) s.has[c] = true;
  return s;
}
constexpr ByteSet operator|(ByteSet a, const ByteSet& b) {
  for (size_t i = 0; i < 256; ++i) a.has[i] = a.has[i] || b.has[i];
  return a;
}

// Up to eight classes, made of at most sixteen distinct boxes between them (boxes 8 to 15 are
// looked up in the second pair of tables).
struct ClassTable {
  alignas(16) uint8_t low[2][16] = {};
  alignas(16) uint8_t high[2][16] = {};
  uint16_t boxes[8] = {};  // the boxes each class is made of
  // Per class, its boxes of each pair in all sixteen bytes, for the vector lookups.
  alignas(16) uint8_t box_bytes[8][2][16] = {};
  size_t count = 0;
  bool wide = false;  // boxes beyond the eighth are used
};

template <size_t K>
constexpr ClassTable MakeClasses(const ByteSet (&classes)[K]) {
  static_assert(K <= 8);
  ClassTable t;
  t.count = K;
  // Boxes as (high halves, low halves), each a 16-bit set.
  uint16_t box_high[16] = {};
  uint16_t box_low[16] = {};
  size_t boxes = 0;
  for (size_t k = 0; k < K; ++k) {
    // Per high half, the low halves in the class; high halves with the same low halves share a
    // box.
    uint16_t low_of[16] = {};
    for (unsigned b = 0; b < 256; ++b) {
      if (classes[k][b]) low_of[b >> 4] = static_cast<uint16_t>(low_of[b >> 4] | (1u << (b & 15)));
    }
    for (unsigned h = 0; h < 16; ++h) {
      if (low_of[h] == 0) continue;
      const uint16_t lows = low_of[h];
      uint16_t highs = 0;
      for (unsigned g = h; g < 16; ++g) {
        if (low_of[g] == lows) {
          highs = static_cast<uint16_t>(highs | (1u << g));
          low_of[g] = 0;
        }
      }
      size_t box = 0;
      while (box < boxes && !(box_high[box] == highs && box_low[box] == lows)) ++box;
      if (box == boxes) {
        if (boxes == 16) throw "more than sixteen boxes";  // not a constant: a build error
        box_high[box] = highs;
        box_low[box] = lows;
        ++boxes;
      }
      t.boxes[k] = static_cast<uint16_t>(t.boxes[k] | (1u << box));
    }
  }
  t.wide = boxes > 8;
  for (size_t k = 0; k < K; ++k) {
    for (size_t pair = 0; pair < 2; ++pair) {
      for (size_t i = 0; i < 16; ++i) {
        t.box_bytes[k][pair][i] = static_cast<uint8_t>(t.boxes[k] >> (8 * pair));
      }
    }
  }
  for (size_t box = 0; box < boxes; ++box) {
    const size_t pair = box / 8;
    const auto bit = static_cast<uint8_t>(1u << (box % 8));
    for (unsigned n = 0; n < 16; ++n) {
      if (box_high[box] & (1u << n)) t.high[pair][n] = static_cast<uint8_t>(t.high[pair][n] | bit);
      if (box_low[box] & (1u << n)) t.low[pair][n] = static_cast<uint8_t>(t.low[pair][n] | bit);
    }
  }
  return t;
}

constexpr size_t Words(size_t bytes) { return (bytes + 63) / 64; }

// Sets bit i % 64 of masks[k][i / 64] exactly when byte i of `text` is in class k of `table`
// (K = table.count, at most 4). Each masks[k] holds at least Words(text.size()) words.
template <size_t K>
void Classify(std::string_view text, const ClassTable& table, uint64_t* const (&masks)[K]);

namespace internal {
// The byte-by-byte form, which Classify uses where SSSE3 is missing; exposed for its tests.
template <size_t K>
void ClassifyEachByte(std::string_view text, const ClassTable& table, uint64_t* const (&masks)[K]);
// The sixteen-byte form, which Classify uses where SSSE3 is there but AVX2 is not; false (and
// the masks untouched) where SSSE3 is missing. Exposed for its tests.
template <size_t K>
bool ClassifySixteenAtATime(std::string_view text, const ClassTable& table,
                            uint64_t* const (&masks)[K]);
}  // namespace internal

inline constexpr size_t kNone = static_cast<size_t>(-1);

// The first set bit of a mask over `n` bytes at or after `from`, or `n` when there is none.
inline size_t NextSet(const uint64_t* mask, size_t from, size_t n) {
  if (from >= n) return n;
  size_t w = from / 64;
  uint64_t bits = mask[w] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++w * 64 >= n) return n;
    bits = mask[w];
  }
  return w * 64 + static_cast<size_t>(std::countr_zero(bits));
}

// The first clear bit at or after `from`, or `n` when every bit from there on is set.
inline size_t NextClear(const uint64_t* mask, size_t from, size_t n) {
  if (from >= n) return n;
  size_t w = from / 64;
  uint64_t bits = ~mask[w] & (~uint64_t{0} << (from % 64));
  while (bits == 0) {
    if (++w * 64 >= n) return n;
    bits = ~mask[w];
  }
  const size_t at = w * 64 + static_cast<size_t>(std::countr_zero(bits));
  return at < n ? at : n;
}

// The last set bit before `before`, or kNone.
inline size_t PrevSet(const uint64_t* mask, size_t before) {
  if (before == 0) return kNone;
  size_t w = (before - 1) / 64;
  uint64_t bits = mask[w] & (~uint64_t{0} >> (63 - (before - 1) % 64));
  while (bits == 0) {
    if (w == 0) return kNone;
    bits = mask[--w];
  }
  return w * 64 + 63 - static_cast<size_t>(std::countl_zero(bits));
}

// Calls fn(i) for each set bit i in [from, to), in order, while fn returns true.
template <class Fn>
void ForEachSet(const uint64_t* mask, size_t from, size_t to, Fn&& fn) {
  if (from >= to) return;
  const size_t last = (to - 1) / 64;
  for (size_t w = from / 64; w <= last; ++w) {
    uint64_t bits = mask[w];
    if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
    if (w == last) bits &= ~uint64_t{0} >> (63 - (to - 1) % 64);
    for (; bits != 0; bits &= bits - 1) {
      if (!fn(w * 64 + static_cast<size_t>(std::countr_zero(bits)))) return;
    }
  }
}

// Calls fn(i) for each i in [from, to) set in `mask` and clear in `except`, in order, while fn
// returns true.
template <class Fn>
void ForEachSetAndClear(const uint64_t* mask, const uint64_t* except, size_t from, size_t to,
                        Fn&& fn) {
  if (from >= to) return;
  const size_t last = (to - 1) / 64;
  for (size_t w = from / 64; w <= last; ++w) {
    uint64_t bits = mask[w] & ~except[w];
    if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
    if (w == last) bits &= ~uint64_t{0} >> (63 - (to - 1) % 64);
    for (; bits != 0; bits &= bits - 1) {
      if (!fn(w * 64 + static_cast<size_t>(std::countr_zero(bits)))) return;
    }
  }
}

// How many bits of [from, to) are set.
inline size_t CountSet(const uint64_t* mask, size_t from, size_t to) {
  if (from >= to) return 0;
  const size_t last = (to - 1) / 64;
  size_t count = 0;
  for (size_t w = from / 64; w <= last; ++w) {
    uint64_t bits = mask[w];
    if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
    if (w == last) bits &= ~uint64_t{0} >> (63 - (to - 1) % 64);
    count += static_cast<size_t>(std::popcount(bits));
  }
  return count;
}

// Whether bit i is set.
inline bool Test(const uint64_t* mask, size_t i) { return (mask[i / 64] >> (i % 64)) & 1; }

}  // namespace fq::clustering::bytes
