/*
 * Sorts every byte of a text into K classes at once and writes one bit mask per class, where bit i
 * of word w stands for byte w * 64 + i. The low and high half of a byte each index a sixteen-entry
 * table, the AND of the two entries gives the byte's boxes, and a class holds the byte if it
 * shares a box with it. Classify picks the AVX2, SSSE3 or byte-by-byte form by what the CPU
 * supports. The forms agree only while the table's boxes and box_bytes describe the same sets.
 * Each mask needs room for n / 64 words, rounded up; an empty text writes none.
 */
#include "fq/clustering/byte_masks.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define FQ_BYTE_MASKS_SSSE3 1
#endif

namespace fq::clustering::bytes {
namespace {

template <size_t K>
void ClassifyBytes(std::string_view text, const ClassTable& table, uint64_t* const* masks) {
  // Each byte's boxes from the same tables the vector form looks up.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // A text of 130 bytes takes three words, the last with two bits in use.
  const size_t n = text.size();
  for (size_t w = 0; w * 64 < n; ++w) {
    uint64_t bits[K] = {};
    const size_t end = std::min(n, w * 64 + 64);
    for (size_t i = w * 64; i < end; ++i) {
      // The first table pair fills boxes 0 to 7 and the second boxes 8 to 15, since the shift
      // binds before the OR. Byte 0x3A reads entry 10 of the low tables and entry 3 of the high
      // ones.
      const unsigned boxes = (table.low[0][p[i] & 15] & table.high[0][p[i] >> 4]) |
                             (table.low[1][p[i] & 15] & table.high[1][p[i] >> 4]) << 8;
      for (size_t k = 0; k < K; ++k) {
        // One shared box is enough. Byte 70 lands in word 1 at bit 6.
        bits[k] |= static_cast<uint64_t>((boxes & table.boxes[k]) != 0) << (i - w * 64);
      }
    }
    // Words are assigned, not merged, so the caller need not clear the masks, and bits past the
    // end of the text come out zero.
    for (size_t k = 0; k < K; ++k) masks[k][w] = bits[k];
  }
}

#if defined(FQ_BYTE_MASKS_SSSE3)
// Lets a single function use these instructions while the rest is built for the baseline CPU, so
// such functions may run only after the matching CPU check.
#define FQ_SSSE3 __attribute__((target("ssse3")))

// With kWide false the second table pair is skipped, which is right only for tables whose classes
// use no box above 7.
template <size_t K, bool kWide>
struct Ssse3Tables {
  __m128i low[2], high[2];
  __m128i boxes[K][2];
  FQ_SSSE3 explicit Ssse3Tables(const ClassTable& t) {
    for (size_t pair = 0; pair < 2; ++pair) {
      // These loads need 16-byte alignment, so the arrays in ClassTable must keep it.
      low[pair] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[pair]));
      high[pair] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[pair]));
    }
    for (size_t k = 0; k < K; ++k) {
      for (size_t pair = 0; pair < 2; ++pair) {
        boxes[k][pair] = _mm_load_si128(reinterpret_cast<const __m128i*>(t.box_bytes[k][pair]));
      }
    }
  }
  // Per class, bit i set when byte i of the 16 in `v` is in it.
  FQ_SSSE3 void Chunk(__m128i v, uint32_t (&bits)[K]) const {
    const __m128i halves = _mm_set1_epi8(0x0f);
    const __m128i lo = _mm_and_si128(v, halves);
    // There is no shift on single bytes: the 16-bit shift drags in bits of the neighbouring byte,
    // which the mask removes. The low half is masked because the shuffle returns zero for an index
    // with its top bit set, so 0x8A would miss entry 10.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), halves);
    const __m128i first =
        _mm_and_si128(_mm_shuffle_epi8(low[0], lo), _mm_shuffle_epi8(high[0], hi));
    __m128i second = _mm_setzero_si128();
    if constexpr (kWide) {
      second = _mm_and_si128(_mm_shuffle_epi8(low[1], lo), _mm_shuffle_epi8(high[1], hi));
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) {
      __m128i in = _mm_and_si128(first, boxes[k][0]);
      if constexpr (kWide) in = _mm_or_si128(in, _mm_and_si128(second, boxes[k][1]));
      // The compare marks bytes that share no box, so the result is inverted, in the low 16 bits
      // only: callers shift and OR these bits into a 64-bit word, where stray upper ones would
      // corrupt later chunks.
      bits[k] = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(in, _mm_setzero_si128()))) ^
                0xffff;
    }
  }
};

template <size_t K, bool kWide>
FQ_SSSE3 void ClassifySsse3(std::string_view text, const ClassTable& table,
                            uint64_t* const* masks) {
  const Ssse3Tables<K, kWide> t(table);
  const size_t n = text.size();
  uint32_t bits[K];
  size_t w = 0;
  // Whole words of 64 bytes.
  for (; (w + 1) * 64 <= n; ++w) {
    uint64_t word[K] = {};
    for (size_t c = 0; c < 4; ++c) {
      t.Chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + w * 64 + c * 16)),
              bits);
      for (size_t k = 0; k < K; ++k) word[k] |= static_cast<uint64_t>(bits[k]) << (16 * c);
    }
    for (size_t k = 0; k < K; ++k) masks[k][w] = word[k];
  }
  // Without this return, a text ending on a word boundary would write one word too many.
  if (w * 64 == n) return;
  // The last word: whole chunks, then the sixteen bytes that end the text shifted so that only
  // the new ones count (a text shorter than that is copied behind zeros).
  uint64_t word[K] = {};
  size_t at = w * 64;
  for (; at + 16 <= n; at += 16) {
    t.Chunk(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)), bits);
    for (size_t k = 0; k < K; ++k) word[k] |= static_cast<uint64_t>(bits[k]) << (at - w * 64);
  }
  // For n = 100, `at` stops at 96 and rest is 4: bytes 84 to 99 are loaded, the shift by 12 drops
  // the 12 already counted, and the four new bits go to bit 32 of word 1.
  if (const size_t rest = n - at; rest > 0) {
    alignas(16) unsigned char block[16] = {};
    size_t shift = 16 - rest;
    if (n >= 16) {
      std::memcpy(block, text.data() + n - 16, 16);
    } else {
      std::memcpy(block, text.data(), n);
      // Here the text sits at the front of the block with zeros after it, so nothing has to be
      // shifted out.
      shift = 0;
    }
    t.Chunk(_mm_load_si128(reinterpret_cast<const __m128i*>(block)), bits);
    // The zero padding may itself belong to a class, so its bits must be cut off.
    const uint32_t keep = (uint32_t{1} << rest) - 1;
    for (size_t k = 0; k < K; ++k) {
      word[k] |= static_cast<uint64_t>((bits[k] >> shift) & keep) << (at - w * 64);
    }
  }
  for (size_t k = 0; k < K; ++k) masks[k][w] = word[k];
}

#define FQ_AVX2 __attribute__((target("avx2")))

// The same lookups 32 bytes at a time, both halves of each register from the same tables.
template <size_t K, bool kWide>
struct Avx2Tables {
  __m256i low[2], high[2];
  __m256i boxes[K][2];
  FQ_AVX2 explicit Avx2Tables(const ClassTable& t) {
    for (size_t pair = 0; pair < 2; ++pair) {
      // The 256-bit shuffle looks up within each 128-bit half separately, so both halves need a
      // full copy of the table.
      low[pair] = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(t.low[pair])));
      high[pair] = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(t.high[pair])));
    }
    for (size_t k = 0; k < K; ++k) {
      for (size_t pair = 0; pair < 2; ++pair) {
        boxes[k][pair] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i*>(t.box_bytes[k][pair])));
      }
    }
  }
  // Per class, bit i set when byte i of the 32 in `v` is in it.
  FQ_AVX2 void Chunk(__m256i v, uint32_t (&bits)[K]) const {
    const __m256i halves = _mm256_set1_epi8(0x0f);
    const __m256i lo = _mm256_and_si256(v, halves);
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), halves);
    const __m256i first =
        _mm256_and_si256(_mm256_shuffle_epi8(low[0], lo), _mm256_shuffle_epi8(high[0], hi));
    __m256i second = _mm256_setzero_si256();
    if constexpr (kWide) {
      second = _mm256_and_si256(_mm256_shuffle_epi8(low[1], lo), _mm256_shuffle_epi8(high[1], hi));
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < K; ++k) {
      __m256i in = _mm256_and_si256(first, boxes[k][0]);
      if constexpr (kWide) in = _mm256_or_si256(in, _mm256_and_si256(second, boxes[k][1]));
      // All 32 bits are in use here, so a plain complement is enough.
      bits[k] = ~static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(in, _mm256_setzero_si256())));
    }
  }
  // Per class, the bits of the 64 bytes at `p`.
  FQ_AVX2 void Word(const char* p, uint64_t (&word)[K]) const {
    uint32_t low_bits[K], high_bits[K];
    Chunk(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), low_bits);
    Chunk(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), high_bits);
    for (size_t k = 0; k < K; ++k) {
      // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
      word[k] = static_cast<uint64_t>(low_bits[k]) | static_cast<uint64_t>(high_bits[k]) << 32;
    }
  }
};

template <size_t K, bool kWide>
FQ_AVX2 void ClassifyAvx2(std::string_view text, const ClassTable& table, uint64_t* const* masks) {
  const Avx2Tables<K, kWide> t(table);
  const size_t n = text.size();
  uint64_t word[K];
  size_t w = 0;
  for (; (w + 1) * 64 <= n; ++w) {
    t.Word(text.data() + w * 64, word);
    for (size_t k = 0; k < K; ++k) masks[k][w] = word[k];
  }
  const size_t rest = n - w * 64;
  if (rest == 0) return;
  if (n >= 64) {
    // The 64 bytes that end the text, shifted so that only the new ones count.
    t.Word(text.data() + n - 64, word);
    // For n = 100, rest is 36 and bytes 36 to 99 are loaded; shifting right by 28 brings byte 64
    // to bit 0 and fills the top with zeros. As rest is 1 to 63, the shift never reaches 64.
    for (size_t k = 0; k < K; ++k) masks[k][w] = word[k] >> (64 - rest);
    return;
  }
  // A text shorter than that is copied behind zeros, whose bits are dropped.
  alignas(32) char block[64] = {};
  std::memcpy(block, text.data(), n);
  t.Word(block, word);
  // Here w is 0 and rest equals n, below 64, so the shift is defined.
  const uint64_t keep = (uint64_t{1} << rest) - 1;
  for (size_t k = 0; k < K; ++k) masks[k][w] = word[k] & keep;
}

// The CPU is asked once, on the first call; initialization of a local static is thread-safe.
bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool HasSsse3() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return has;
}
#endif

}  // namespace

// Tries the widest form first and passes table.wide on as a template argument, so the choice is
// made once per text and not per chunk.
template <size_t K>
void Classify(std::string_view text, const ClassTable& table, uint64_t* const (&masks)[K]) {
#if defined(FQ_BYTE_MASKS_SSSE3)
  if (HasAvx2()) {
    return table.wide ? ClassifyAvx2<K, true>(text, table, masks)
                      : ClassifyAvx2<K, false>(text, table, masks);
  }
  if (HasSsse3()) {
    return table.wide ? ClassifySsse3<K, true>(text, table, masks)
                      : ClassifySsse3<K, false>(text, table, masks);
  }
#endif
  ClassifyBytes<K>(text, table, masks);
}

// Returns false with the masks untouched when SSSE3 is unavailable, so check the result before
// reading them.
template <size_t K>
bool internal::ClassifySixteenAtATime(std::string_view text, const ClassTable& table,
                                      uint64_t* const (&masks)[K]) {
#if defined(FQ_BYTE_MASKS_SSSE3)
  if (HasSsse3()) {
    table.wide ? ClassifySsse3<K, true>(text, table, masks)
               : ClassifySsse3<K, false>(text, table, masks);
    return true;
  }
#endif
  return false;
}

// Takes the byte loop whatever the CPU supports.
template <size_t K>
void internal::ClassifyEachByte(std::string_view text, const ClassTable& table,
                                uint64_t* const (&masks)[K]) {
  ClassifyBytes<K>(text, table, masks);
}

// The templates are defined in this source file, so other files can link only against the values
// of K listed here; a new K needs its own line.
template void Classify<1>(std::string_view, const ClassTable&, uint64_t* const (&)[1]);
template void Classify<2>(std::string_view, const ClassTable&, uint64_t* const (&)[2]);
template void Classify<3>(std::string_view, const ClassTable&, uint64_t* const (&)[3]);
template void Classify<4>(std::string_view, const ClassTable&, uint64_t* const (&)[4]);
template void internal::ClassifyEachByte<2>(std::string_view, const ClassTable&,
                                            uint64_t* const (&)[2]);
template void internal::ClassifyEachByte<4>(std::string_view, const ClassTable&,
                                            uint64_t* const (&)[4]);
template bool internal::ClassifySixteenAtATime<2>(std::string_view, const ClassTable&,
                                                  uint64_t* const (&)[2]);
template bool internal::ClassifySixteenAtATime<4>(std::string_view, const ClassTable&,
                                                  uint64_t* const (&)[4]);

}  // namespace fq::clustering::bytes
