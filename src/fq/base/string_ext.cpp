#include "fq/base/string_ext.h"

namespace fq {

std::vector<std::string> SplitWithEscaping(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == sep) {
      parts.push_back(std::move(current));
      current.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      current.push_back(text[++i]);
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(std::move(current));
  return parts;
}

std::pair<std::vector<std::string>, bool> RemoveIndexNotation(
    const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  bool wildcard = false;
  for (const auto& part : parts) {
    size_t open = part.find('[');
    if (part.empty() || part.back() != ']' || open == std::string::npos) {
      out.push_back(part);
      continue;
    }
    std::string name = part.substr(0, open);
    std::string index = part.substr(open + 1, part.size() - open - 2);
    if (!name.empty()) out.push_back(std::move(name));
    if (index == "*") wildcard = true;
    out.push_back(std::move(index));
  }
  return {std::move(out), wildcard};
}

std::optional<std::string_view> IdentifyEventType(std::string_view line) {
  size_t open = line.find_first_of("\"'");
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find(line[open], open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(open + 1, close - open - 1);
}

}  // namespace fq
