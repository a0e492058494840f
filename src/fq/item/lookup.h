// Reads of item maps that several item sources share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fq/base/value.h"

namespace fq::item {

namespace lookup_internal {
// Whether the n bytes at a and b are the same, for sizeof(W) <= n <= 2 * sizeof(W): their first
// and last sizeof(W) bytes (which overlap for a shorter n) are compared as two words.
template <class W>
inline bool SameEnds(const char* a, const char* b, size_t n) {
  W a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof(W));
  std::memcpy(&b0, b, sizeof(W));
  std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
  std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
  return a0 == b0 && a1 == b1;
}

// Whether the n bytes at a and b are the same: keys of up to 16 bytes (every key an item has of
// its own) are compared with at most four loads, without a call.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  if (n >= 8 && n <= 16) return SameEnds<uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return SameEnds<uint32_t>(a, b, n);
  if (n < 4) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}
}  // namespace lookup_internal

// Whether `k` is the text `name`: the length first, then the bytes, compared in line (the
// length is known here, so no library call is made).
template <size_t N>
inline bool IsKey(std::string_view k, const char (&name)[N]) {
  return k.size() == N - 1 && std::memcmp(k.data(), name, N - 1) == 0;
}

// The value under `k`; nullptr for an absent key or map. An item's map holds a handful of keys:
// they are walked, comparing lengths first.
inline const Value* FindIn(const ValueMap* m, std::string_view k) {
  if (m == nullptr) return nullptr;
  if (m->size() > 12) return m->Find(k);
  for (const auto& [key, v] : *m) {
    if (key.size() == k.size() && lookup_internal::SameBytes(key.data(), k.data(), k.size())) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace fq::item
