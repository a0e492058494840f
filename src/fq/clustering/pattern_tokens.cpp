// The pattern-token scanner: at each position the longest token of any class becomes "*".
#include <algorithm>
#include <array>

#include "fq/clustering/preprocess.h"

namespace fq::clustering {

namespace {

enum : uint8_t {
  kWs = 1,
  kSep = 2,
  kDigit = 4,
  kHex = 8,
  kLetter = 16,
  kName = 32,
};

constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 9; c <= 13; ++c) t[c] |= kWs;
  t[' '] |= kWs;
  for (unsigned char c : std::string_view("()/;<>{}")) t[c] |= kSep;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kDigit | kHex | kName;
  for (int c = 'a'; c <= 'z'; ++c) t[c] |= kLetter | kName;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kLetter | kName;
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  t['_'] |= kName;
  t['-'] |= kName;
  t['.'] |= kName;
  return t;
}();

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Length of the longest token at `i`; 0 when none starts there.
  size_t LongestAt(size_t i) const {
    // Each class is asked only where its first bytes can be.
    const auto c = static_cast<unsigned char>(s_[i]);
    const uint8_t cls = kClass[c];
    size_t best = 0;
    if (c == '/') best = UnixPath(i);
    if (c == '\\' || ((cls & kLetter) && i + 1 < s_.size() && s_[i + 1] == ':')) {
      best = std::max(best, WinPath(i));
    }
    if (c == 's' || c == 'S' || c == '*') best = std::max(best, SqlTail(i));
    // A digit word runs to the next white space or separator. Executables, UUIDs and numbers
    // are made of name bytes and signs only, so none of them can outrun a digit word that
    // starts at the same byte: once one is found they need not be looked for.
    if (i >= digit_fail_until_) {
      if (const size_t word = DigitWord(i)) return std::max(best, word);
    }
    if (cls & kName) best = std::max(best, Executable(i));
    if ((cls & kHex) && i + 8 < s_.size() && s_[i + 8] == '-') best = std::max(best, Uuid(i));
    if ((cls & kDigit) || c == '.' || c == '+' || c == '-') best = std::max(best, Number(i));
    return best;
  }

 private:
  bool Is(size_t i, uint8_t cls) const {
    return i < s_.size() && (kClass[static_cast<unsigned char>(s_[i])] & cls);
  }
  bool At(size_t i, std::string_view lit) const {
    return i <= s_.size() && s_.substr(i).starts_with(lit);
  }

  size_t UnixPath(size_t i) const {
    if (s_[i] != '/') return 0;
    size_t j = i + 1;
    while (j < s_.size() && !Is(j, kWs)) ++j;
    return j - i;
  }

  size_t WinPath(size_t i) const {
    size_t p;
    if (Is(i, kLetter) && i + 1 < s_.size() && s_[i + 1] == ':') {
      p = i + 2;
    } else if (s_[i] == '\\') {
      p = i + 1;
    } else {
      return 0;
    }
    size_t groups = 0;
    while (p < s_.size() && s_[p] == '\\') {
      ++p;
      while (p < s_.size() && s_[p] != '\\' && s_[p] != '?' && s_[p] != '*') ++p;
      ++groups;
    }
    return groups ? p - i : 0;
  }

  // Within one run of name bytes the end of its last "exe" is the same for every start, so it
  // is found once per run.
  size_t Executable(size_t i) const {
    if (!Is(i, kName)) return 0;
    if (i >= name_run_end_) {
      size_t r = i;
      while (Is(r, kName)) ++r;
      name_run_end_ = r;
      last_exe_end_ = 0;
      for (size_t q = r; q >= i + 3; --q) {
        if (s_[q - 1] == 'e' && s_[q - 2] == 'x' && s_[q - 3] == 'e') {
          last_exe_end_ = q;
          break;
        }
      }
    }
    // At least one name byte before "exe".
    return last_exe_end_ >= i + 4 ? last_exe_end_ - i : 0;
  }

  size_t Uuid(size_t i) const {
    static constexpr int kGroups[] = {8, 4, 4, 4, 12};
    size_t p = i;
    for (int g = 0; g < 5; ++g) {
      if (g) {
        if (p >= s_.size() || s_[p] != '-') return 0;
        ++p;
      }
      for (int k = 0; k < kGroups[g]; ++k, ++p) {
        if (!Is(p, kHex)) return 0;
      }
    }
    return p - i;
  }

  // A keyword at `k` closed by white space, with at least two white-space bytes between it
  // and the previous keyword's end `after` (the first right there, the last right before).
  size_t FindKeyword(size_t after, std::string_view lower, std::string_view upper) const {
    for (size_t k = after + 2; k + lower.size() <= s_.size(); ++k) {
      if (!Is(k - 1, kWs)) continue;
      if (At(k, lower) || At(k, upper)) return k;
    }
    return std::string_view::npos;
  }

  size_t SqlTail(size_t i) const {
    size_t a;
    if (At(i, "select") || At(i, "SELECT")) {
      a = i + 6;
    } else if (s_[i] == '*') {
      a = i + 1;
    } else {
      return 0;
    }
    if (!Is(a, kWs)) return 0;
    // A line without "from" or "FROM" has no query tail; asked once per line.
    if (has_from_ < 0) {
      has_from_ =
          s_.find("from") != std::string_view::npos || s_.find("FROM") != std::string_view::npos;
    }
    if (!has_from_) return 0;
    size_t f = FindKeyword(a, "from", "FROM");
    while (f != std::string_view::npos && !Is(f + 4, kWs)) f = FindKeyword(f - 1, "from", "FROM");
    if (f == std::string_view::npos) return 0;
    for (size_t w = FindKeyword(f + 4, "where", "WHERE"); w != std::string_view::npos;
         w = FindKeyword(w - 1, "where", "WHERE")) {
      if (Is(w + 5, kWs)) return s_.size() - i;
    }
    return 0;
  }

  // A run with fewer than two digits has no suffix with two, so a failed run is skipped whole.
  size_t DigitWord(size_t i) const {
    if (i < digit_fail_until_) return 0;
    size_t j = i;
    int digits = 0;
    for (; j < s_.size(); ++j) {
      const uint8_t cls = kClass[static_cast<unsigned char>(s_[j])];
      if (cls & (kWs | kSep)) break;
      digits += (cls & kDigit) != 0;
    }
    if (digits >= 2) return j - i;
    digit_fail_until_ = j;
    return 0;
  }

  size_t Number(size_t i) const {
    size_t p = i;
    if (s_[p] == '.') {
      size_t q = p + 1;
      while (Is(q, kDigit)) ++q;
      return q > p + 1 ? q - i : 0;
    }
    if (s_[p] == '+' || s_[p] == '-') ++p;
    size_t q = p;
    while (Is(q, kDigit)) ++q;
    if (q == p) return 0;
    if (q < s_.size() && s_[q] == '.' && Is(q + 1, kDigit)) {
      q += 1;
      while (Is(q, kDigit)) ++q;
    }
    return q - i;
  }

  std::string_view s_;
  mutable size_t name_run_end_ = 0;
  mutable size_t last_exe_end_ = 0;
  mutable size_t digit_fail_until_ = 0;
  mutable int has_from_ = -1;
};

}  // namespace

namespace {

bool IsLetterByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first position in [i, end of the word at i) where a token may start, or the word's end
// when none can: every token that starts in a word needs, inside that word, one of
//   "/" (Unix path, at it), "\\" or a letter before ":" (Windows path, at it),
//   "exe" (an executable, anywhere before it), a "-" eight bytes on (a UUID),
//   "*" or "select"/"SELECT" (a query tail, at it), two digits (a digit word, anywhere before
//   them) or one digit (a number, at it or at a sign or point right before it).
// Sets `end` to the word's end.
// 1: white space; 2: a byte that may make a token start (digits, "/", "\\", "*", ":", "-", the
// "x" of "exe", the "s" or "S" of "select").
constexpr std::array<uint8_t, 256> kStretch = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 9; c <= 13; ++c) t[c] = 1;
  t[' '] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 2;
  for (unsigned char c : std::string_view("/\\*:-xsS")) t[c] = 2;
  return t;
}();

size_t FirstCandidate(std::string_view s, size_t i, size_t* end) {
  size_t first = std::string_view::npos;
  auto take = [&](size_t p) { first = std::min(first, p); };
  int digits = 0;
  size_t j = i;
  for (; j < s.size(); ++j) {
    const char c = s[j];
    const uint8_t kind = kStretch[static_cast<unsigned char>(c)];
    if (kind == 0) continue;
    if (kind == 1) break;
    if (first == i) {
      // Nothing can come earlier; only the end is still needed.
      while (j < s.size() && kStretch[static_cast<unsigned char>(s[j])] != 1) ++j;
      break;
    }
    const uint8_t cls = kClass[static_cast<unsigned char>(c)];
    if (cls & kDigit) {
      if (++digits >= 2) {
        take(i);
      } else {
        const bool signed_number = j > i && (s[j - 1] == '.' || s[j - 1] == '+' || s[j - 1] == '-');
        take(signed_number ? j - 1 : j);
      }
    } else if (c == '/' || c == '\\' || c == '*') {
      take(j);
    } else if (c == ':') {
      if (j > i && IsLetterByte(s[j - 1])) take(j - 1);
    } else if (c == '-') {
      if (j >= i + 8)
        take(j - 8);
      else
        take(i);
    } else if (c == 'x' && j > i && s[j - 1] == 'e' && j + 1 < s.size() && s[j + 1] == 'e') {
      take(i);
    } else if ((c == 's' || c == 'S') && j + 6 <= s.size() &&
               (s[j + 1] == 'e' || s[j + 1] == 'E') &&
               (s.substr(j, 6) == "select" || s.substr(j, 6) == "SELECT")) {
      take(j);
    }
  }
  *end = j;
  return first == std::string_view::npos ? j : std::max(first, i);
}

std::string Replace(std::string_view line, bool skip) {
  Scanner scanner(line);
  std::string out;
  bool replaced = false;
  size_t copied = 0;
  // A word with many candidates that come to nothing is tried byte by byte after a few looks,
  // so that no line costs more than a few passes over its bytes.
  size_t word_end = 0;
  int looks = 0;
  size_t every_position_until = 0;
  for (size_t i = 0; i < line.size();) {
    if (skip && i >= every_position_until) {
      // White space never starts a token.
      if (kClass[static_cast<unsigned char>(line[i])] & kWs) {
        ++i;
        continue;
      }
      size_t end = 0;
      const size_t next = FirstCandidate(line, i, &end);
      if (next == end) {
        i = end;
        continue;
      }
      if (end != word_end) {
        word_end = end;
        looks = 0;
      }
      if (++looks > 3) every_position_until = end;
      i = next;
    }
    size_t len = scanner.LongestAt(i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (!replaced) out.reserve(line.size());
    replaced = true;
    out.append(line.substr(copied, i - copied));
    out.push_back('*');
    i += len;
    copied = i;
  }
  if (!replaced) return std::string(line);
  out.append(line.substr(copied));
  // Trimmed in place: the text is already ours.
  const std::string_view trimmed = TrimSpace(out);
  if (trimmed.size() != out.size()) {
    const auto head = static_cast<size_t>(trimmed.data() - out.data());
    out.resize(head + trimmed.size());
    out.erase(0, head);
  }
  return out;
}

}  // namespace

std::string preprocessV2RagelPattern(std::string_view line) { return Replace(line, true); }

std::string preprocessV2RagelPatternEveryPosition(std::string_view line) {
  return Replace(line, false);
}

}  // namespace fq::clustering
