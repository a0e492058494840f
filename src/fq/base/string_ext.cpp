/*
 * Stateless helpers that cut up or search text byte by byte. The path helpers build new strings,
 * because dropping backslashes and brackets changes the text. IdentifyEventType and
 * SplitWithDelimiter copy nothing and return views, valid only as long as the caller's bytes.
 */
#include "fq/base/string_ext.h"

#include <cstring>

namespace fq {

std::vector<std::string> SplitWithEscaping(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == sep) {
      parts.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before the next part is
      // gathered.
      current.clear();
    } else if (c == '\\' && i + 1 < text.size()) {
      // Stepping `i` onto the escaped byte here keeps the loop from testing it as a separator:
      // `b\.c` split at '.' stays one part, "b.c".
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
    // The check above guarantees a "[" before the final "]", so the length cannot wrap. For
    // "items[0]", `open` is 5 and the size 8, giving one byte, "0".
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

namespace {

// The length of the UTF-8 character at the start of `s`; a byte that starts no valid sequence
// counts as one character of its own.
size_t Utf8CharLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = b0 < 0x80           ? 1
             : (b0 >> 5) == 0x6  ? 2
             : (b0 >> 4) == 0xE  ? 3
             : (b0 >> 3) == 0x1E ? 4
                                 : 0;
  // Zero marks a continuation byte or an invalid lead. The result is at least 1 and never exceeds
  // `s`, so SplitWithDelimiter's loop advances and ends.
  if (n <= 1 || n > s.size()) return 1;
  for (size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

std::vector<std::string_view> SplitWithDelimiter(std::string_view raw, std::string_view delimiter) {
  std::vector<std::string_view> pieces;
  if (delimiter.empty()) {
    while (!raw.empty()) {
      size_t n = Utf8CharLength(raw);
      pieces.push_back(raw.substr(0, n));
      raw.remove_prefix(n);
    }
    return pieces;
  }
  size_t start = 0;
  while (true) {
    size_t at = raw.find(delimiter, start);
    if (at == std::string_view::npos) break;
    pieces.push_back(raw.substr(start, at - start));
    start = at + delimiter.size();
  }
  pieces.push_back(raw.substr(start));
  return pieces;
}

size_t FindText(std::string_view text, std::string_view word, size_t from) {
  if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
  // `from` is compared first because the unsigned subtraction would wrap past the end.
  while (from < text.size() && text.size() - from >= word.size()) {
    // Only starts where the whole word still fits are searched, which keeps the memcmp in bounds:
    // 10 bytes of text and a 3-byte word leave offsets 0 to 7.
    const void* hit =
        std::memchr(text.data() + from, word[0], text.size() - from - word.size() + 1);
    if (hit == nullptr) break;
    const auto at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (std::memcmp(text.data() + at + 1, word.data() + 1, word.size() - 1) == 0) return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace fq
