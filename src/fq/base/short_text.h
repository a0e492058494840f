// Equality of short texts (data type names, map keys, tokens) compared in place: the library's
// comparison calls memcmp for texts whose length is known only at run time, which costs more
// than the few bytes it compares on a path taken for every line.
//
//   if (SameShortText(it->DataType().Name, item::type::kLog)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fq {

// The eight bytes at `p` as one word, in memory order.
[[gnu::always_inline]] inline uint64_t LoadWord8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Whether the `n` bytes at `a` and `b` are the same: up to 16 bytes with two loads each (their
// first and last words, which overlap for a shorter run), longer runs with memcmp.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto load8 = LoadWord8;
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    return ((load8(a) ^ load8(b)) | (load8(a + n - 8) ^ load8(b + n - 8))) == 0;
  }
  if (n >= 4) return ((load4(a) ^ load4(b)) | (load4(a + n - 4) ^ load4(b + n - 4))) == 0;
  if (n == 0) return true;
  return a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1];
}

[[gnu::always_inline]] inline bool SameShortText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

// A text of at most eight bytes as one word and the mask of its bytes: whether it begins at a
// place with eight bytes readable is one load and a comparison.
struct ShortWord {
  uint64_t word = 0;
  uint64_t mask = 0;

  // `text` has at most eight bytes.
  static ShortWord Of(std::string_view text) {
    ShortWord w;
    std::memcpy(&w.word, text.data(), text.size());
    std::memset(&w.mask, 0xFF, text.size());
    return w;
  }
  [[gnu::always_inline]] bool BeginsAt(const char* p) const {
    return ((LoadWord8(p) ^ word) & mask) == 0;
  }
};

// A hash of a text of any length, eight bytes a step, for tables keyed by texts met again and
// again (not for untrusted keys an adversary could choose).
inline uint64_t HashText(std::string_view text) {
  constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t h = n * kMul;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) h = (h ^ LoadWord8(p + i)) * kMul;
    h = (h ^ LoadWord8(p + n - 8)) * kMul;
  } else {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * kMul;
  }
  return h ^ (h >> 31);
}

}  // namespace fq
