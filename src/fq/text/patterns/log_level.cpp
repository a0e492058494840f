#include "fq/text/patterns/log_level.h"

namespace fq::text::patterns {

namespace {

bool IsLevelSpace(unsigned char c) {
  return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0;
}

bool CanStartWord(char c) {
  switch (c) {
    case 'D': case 'E': case 'F': case 'I': case 'T': case 'W':
    case 'd': case 'e': case 'f': case 'i': case 't': case 'w':
      return true;
    default:
      return false;
  }
}

// The length of a level word in one of its three forms at `at`, else 0.
size_t WordAt(std::string_view line, size_t at) {
  static constexpr std::string_view kUpper[] = {"DEBUG", "ERROR", "FATAL", "INFO", "TRACE", "WARN"};
  std::string_view rest = line.substr(at);
  for (auto w : kUpper) {
    if (rest.size() < w.size()) continue;
    bool upper = true, lower = true, title = rest[0] == w[0] || rest[0] == w[0] + 32;
    bool first_upper = rest[0] == w[0];
    for (size_t i = 0; i < w.size(); ++i) {
      char u = w[i];
      char l = static_cast<char>(u + 32);
      upper = upper && rest[i] == u;
      lower = lower && rest[i] == l;
      if (i > 0) title = title && rest[i] == l;
    }
    title = title && first_upper;
    if (upper || lower || title) return w.size();
  }
  return 0;
}

}  // namespace

std::string_view ExtractLogLevelRagelPattern(std::string_view line) {
  const size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    size_t word = start + (line[start] == '[' ? 1 : 0);
    // Most bytes start no level word: skip them before comparing six words.
    size_t len = word < n && CanStartWord(line[word]) ? WordAt(line, word) : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    size_t end = word + len;
    if (end < n && line[end] == ']') ++end;
    bool before = start == 0 || IsLevelSpace(static_cast<unsigned char>(line[start - 1]));
    bool after = end == n || IsLevelSpace(static_cast<unsigned char>(line[end]));
    if (before && after) return line.substr(word, len);
    i = end;
  }
  return {};
}

std::optional<std::string_view> MatchConfiguredLevel(const Regex& re, std::string_view line) {
  thread_local Regex::Groups groups;  // views of `line`; kept for the next line's search
  if (!re.FindSubmatch(line, &groups)) return std::nullopt;
  const bool capture_group_based = re.GroupNames().size() == 2;
  return groups[capture_group_based ? 1 : 0].value_or(std::string_view());
}

}  // namespace fq::text::patterns
