// The pattern-token scanner: at each position the longest token of any class becomes "*".
#include <array>

#include "fq/clustering/preprocess.h"

namespace fq::clustering {

namespace {

enum : uint8_t { kWs = 1, kSep = 2, kDigit = 4, kHex = 8, kLetter = 16, kName = 32 };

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
    size_t best = UnixPath(i);
    best = std::max(best, WinPath(i));
    best = std::max(best, Executable(i));
    best = std::max(best, Uuid(i));
    best = std::max(best, SqlTail(i));
    best = std::max(best, DigitWord(i));
    best = std::max(best, Number(i));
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
        if (s_.substr(q - 3, 3) == "exe") {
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
    while (j < s_.size() && !Is(j, kWs | kSep)) {
      if (Is(j, kDigit)) ++digits;
      ++j;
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
};

}  // namespace

std::string preprocessV2RagelPattern(std::string_view line) {
  Scanner scanner(line);
  std::string out;
  bool replaced = false;
  size_t copied = 0;
  for (size_t i = 0; i < line.size();) {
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
  return std::string(TrimSpace(out));
}

}  // namespace fq::clustering
