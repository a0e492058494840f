// Equality of short texts (data type names, keys of a few bytes) compared in place: the
// library's comparison calls memcmp for texts whose length is known only at run time, which
// costs more than the few bytes it compares on a path taken for every line.
//
//   if (SameShortText(it->DataType().Name, item::type::kLog)) ...
#pragma once

#include <cstddef>
#include <string_view>

namespace fq {

inline bool SameShortText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace fq
