// Reads of item maps that several item sources share.
#pragma once

#include <string_view>

#include "fq/base/value.h"

namespace fq::item {

inline const Value* FindIn(const ValueMap* m, std::string_view k) {
  return m == nullptr ? nullptr : m->Find(k);  // a small map is walked, see SortedMap::Find
}

}  // namespace fq::item
