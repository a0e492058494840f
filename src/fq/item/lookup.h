// Reads of item maps that several item sources share.
#pragma once

#include <cstring>
#include <string_view>

#include "fq/base/value.h"

namespace fq::item {

// Most item maps hold a handful of entries (a log line's "_timestamp", "_type", "_raw", "_fq"):
// those are walked comparing lengths first, which costs less than the ordered search's
// comparisons of whole keys; a larger map is searched in order.
inline const Value* FindIn(const ValueMap* m, std::string_view k) {
  if (m == nullptr) return nullptr;
  constexpr size_t kWalked = 8;
  if (m->size() > kWalked) return m->Find(k);
  for (const auto& [key, v] : *m) {
    if (key.size() == k.size() && std::memcmp(key.data(), k.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

}  // namespace fq::item
