// Text splitting as the stores' query parameters need it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fq::stores::internal {

// Pieces between every `sep`, empty ones included ("a,,b" -> a, "", b; "" -> one empty piece).
inline std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

inline std::string JoinAll(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace fq::stores::internal
