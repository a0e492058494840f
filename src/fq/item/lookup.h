// Reads of item maps that several item sources share.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fq/base/short_text.h"
#include "fq/base/value.h"

namespace fq::item {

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
    if (key.size() == k.size() && SameBytes(key.data(), k.data(), k.size())) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace fq::item
