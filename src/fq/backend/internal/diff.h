// The difference of two renderings of a record for change lines: the old text marked "-", the
// new one "+", one line each.
#pragma once

#include <string>
#include <string_view>

namespace fq::backend::internal {

inline std::string DiffText(std::string_view old_text, std::string_view new_text) {
  std::string out;
  out.append("-").append(old_text).append("\n+").append(new_text).append("\n");
  return out;
}

}  // namespace fq::backend::internal
