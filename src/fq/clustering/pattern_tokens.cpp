// The pattern-token scanner: at each position the longest token of any class becomes "*".
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/clustering/byte_masks.h"
#include "fq/clustering/passes.h"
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

bool IsLetterByte(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Bit masks of the text's white space, of the bytes that may make a token start (digits,
// "/", "\\", "*", ":", "-", the "x" of "exe", the "s" or "S" of "select", and the separators
// that end a digit word), of the digits, and of the bytes that may make a token start where
// tokens stay inside words, so that scans go from one byte that matters to the next.
class Candidates {
  // White space; bytes that may make a token start, with the separators that end digit words;
  // digits; digits, "/", "-" and "x", with "(", ")" and "*" (which cost nothing: they share
  // their box with the second class's).
  static constexpr bytes::ClassTable kClasses = bytes::MakeClasses({
      bytes::Set(" \t\n\v\f\r"),
      bytes::Range('0', '9') | bytes::Set(":/\\*-xsS();<>{}"),
      bytes::Range('0', '9'),
      bytes::Range('0', '9') | bytes::Set("()*-/x"),
  });
  // Four classes in eight boxes: one lookup pair per sixteen bytes.
  static_assert(!kClasses.wide);

 public:
  explicit Candidates(std::string_view s) : s_(s) {
    const size_t words = bytes::Words(s.size());
    uint64_t* storage = inline_;
    if (words > kInlineWords) {
      heap_.resize(4 * words);
      storage = heap_.data();
    }
    blank_ = storage;
    marked_ = storage + words;
    digit_ = storage + 2 * words;
    in_word_ = storage + 3 * words;
    bytes::Classify(s, kClasses, {blank_, marked_, digit_, in_word_});
  }

  // Whether every token of the line lies inside one word: with no backslash no Windows path
  // can start, and without a "from" standing alone, or a "where" or "WHERE" after the first
  // one, no query tail can.
  bool TokensStayInWords(bool may_hold_backslash) const {
    const std::string_view s = s_;
    if (may_hold_backslash && std::memchr(s.data(), '\\', s.size()) != nullptr) return false;
    const size_t from = FirstFromStandingAlone();
    if (from == std::string_view::npos) return true;
    // A query tail's "where" stands after its "from", and every later "from" is after this one.
    const std::string_view rest = s.substr(from + 4);
    return rest.find("where") == std::string_view::npos &&
           rest.find("WHERE") == std::string_view::npos;
  }

  // The first "from" or "FROM" that white space follows and, never at the text's start,
  // precedes; npos when there is none.
  size_t FirstFromStandingAlone() const {
    const std::string_view s = s_;
    const size_t n = s.size();
    const auto stands_at = [&](size_t k) {
      return k + 4 < n && bytes::Test(blank_, k - 1) && bytes::Test(blank_, k + 4) &&
             (s.substr(k, 4) == "from" || s.substr(k, 4) == "FROM");
    };
#if defined(__SSE2__)
    if (n >= 17) {
      // "f" and "F", and no other byte, are "f" with the 0x20 bit set. Sixteen bytes from 1 on
      // at a time, the last sixteen shifted so that only the bytes not yet seen count.
      for (size_t k = 1; k < n; k += 16) {
        const size_t at = std::min(k, n - 16);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
        auto fs = static_cast<uint32_t>(_mm_movemask_epi8(
                      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('f')))) >>
                  (k - at);
        for (; fs != 0; fs &= fs - 1) {
          const size_t f = k + static_cast<size_t>(std::countr_zero(fs));
          if (stands_at(f)) return f;
        }
      }
      return std::string_view::npos;
    }
#endif
    for (size_t k = 1; k < n; ++k) {
      if ((s[k] | 0x20) == 'f' && stands_at(k)) return k;
    }
    return std::string_view::npos;
  }

  // For a line whose tokens stay inside words, what the scan makes of the word [a, end): where
  // the scan goes on, with [*token_start, *token_end) set when a token lies before there
  // (*token_start stays npos when none does). In such a line only a "/" (a Unix path), a "-" (a
  // UUID, 36 bytes long, or a sign), the "x" of "exe" and the digits can begin or make a token.
  // Settled here: a word without any of them is passed over; a word whose first of them is a
  // "/" is a path from there to the word's end; a first stretch up to a separator that holds
  // two digits or more is a digit word, which no other token starting at `a` outruns; a word
  // whose only one is a single digit is a number, from the "." or "+" right before it when
  // there is one. 0 when the word needs the scanner.
  [[gnu::always_inline]] size_t WordToken(size_t a, size_t end, size_t* token_start,
                                          size_t* token_end) const {
    const std::string_view s = s_;
    const size_t len = end - a;
    if (len > 64) return 0;
    const uint64_t digits = Slice(digit_, a, len);
    // Whether a "/", "-" or "x" may begin or make a token, and whether a "/" comes before every
    // digit and every other such byte.
    bool relevant = false;
    for (uint64_t rest = Slice(in_word_, a, len) & ~digits; rest != 0; rest &= rest - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(rest));
      const char c = s[a + k];
      if (c == '/') {
        if ((digits & ((uint64_t{2} << k) - 1)) == 0) {
          *token_start = a + k;
          *token_end = end;
          return end;
        }
        relevant = true;
        break;
      }
      if ((c == '-' && (digits != 0 || len >= 36)) ||
          (c == 'x' && k > 0 && k + 1 < len && s[a + k - 1] == 'e' && s[a + k + 1] == 'e')) {
        relevant = true;
        break;
      }
    }
    if (digits == 0) return relevant ? 0 : end;
    if ((digits & (digits - 1)) == 0) {
      if (relevant) return 0;
      const size_t d = a + static_cast<size_t>(std::countr_zero(digits));
      *token_start = d > a && (s[d - 1] == '.' || s[d - 1] == '+') ? d - 1 : d;
      *token_end = d + 1;
      return end;
    }
    // The first stretch ends at the first separator.
    uint64_t others = Slice(marked_, a, len) & ~digits;  // marked bytes that are no digits
    uint64_t stretch = ~uint64_t{0};
    size_t stretch_end = end;
    for (; others != 0; others &= others - 1) {
      const auto k = static_cast<size_t>(std::countr_zero(others));
      if (kClass[static_cast<unsigned char>(s[a + k])] & kSep) {
        stretch = (uint64_t{1} << k) - 1;
        stretch_end = a + k;
        break;
      }
    }
    const uint64_t in_stretch = digits & stretch;
    if ((in_stretch & (in_stretch - 1)) == 0) return 0;  // fewer than two digits
    *token_start = a;
    *token_end = stretch_end;
    return stretch_end;
  }

  bool BlankAt(size_t i) const { return bytes::Test(blank_, i); }

  // The next white-space byte at or after i (the end of the word at i), or the text's end.
  size_t WordEnd(size_t i) const { return bytes::NextSet(blank_, i, s_.size()); }

  // Where the first word at or after `i` that holds a byte that may make a token start begins
  // (`i` itself when that is in it), or the text's end when no such byte follows; with
  // `in_words`, in a line whose tokens stay inside words.
  size_t NextMarkedWord(size_t i, bool in_words) const {
    const size_t m = bytes::NextSet(in_words ? in_word_ : marked_, i, s_.size());
    if (m == s_.size()) return m;
    const size_t blank = bytes::PrevSet(blank_, m);
    return blank == bytes::kNone || blank < i ? i : blank + 1;
  }

  // The first position in [i, end of the word at i) where a token may start, or the word's end
  // when none can: every token that starts in a word needs, inside that word, one of
  //   "/" (Unix path, at it), "\\" or a letter before ":" (Windows path, at it),
  //   "exe" (an executable, anywhere before it), a "-" eight bytes on (a UUID),
  //   "*" or "select"/"SELECT" (a query tail, at it), two digits (a digit word, anywhere before
  //   them) or one digit (a number, at it or at a sign or point right before it).
  // Sets `end` to the word's end.
  size_t First(size_t i, size_t* end) const {
    const std::string_view s = s_;
    const size_t n = s.size();
    *end = WordEnd(i);
    size_t first = std::string_view::npos;
    auto take = [&](size_t p) { first = std::min(first, p); };
    int digits = 0;
    // Inlined into the walk of the marked bytes, which calls it for each.
    const auto visit = [&](size_t j) __attribute__((always_inline)) {
      if (first == i) return false;  // nothing can come earlier
      const char c = s[j];
      if (c >= '0' && c <= '9') {
        if (++digits >= 2) {
          take(i);
        } else {
          const bool signed_number =
              j > i && (s[j - 1] == '.' || s[j - 1] == '+' || s[j - 1] == '-');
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
      } else if (c == 'x') {
        if (j > i && s[j - 1] == 'e' && j + 1 < n && s[j + 1] == 'e') take(i);
      } else if (c != 's' && c != 'S') {
        // a separator: marked for the word test only
      } else if (j + 6 <= n && (s[j + 1] == 'e' || s[j + 1] == 'E') &&
                 (s.substr(j, 6) == "select" || s.substr(j, 6) == "SELECT")) {
        take(j);
      }
      return true;
    };
    bytes::ForEachSet(marked_, i, *end, visit);
    return first == std::string_view::npos ? *end : std::max(first, i);
  }

  // Calls fn(k) for each k >= 1 that begins a word (the byte before it is white space).
  template <class Fn>
  void ForEachWordStart(Fn&& fn) const {
    const size_t words = bytes::Words(s_.size());
    uint64_t carry = 0;  // whether the last byte of the previous word of bits is white space
    for (size_t w = 0; w < words; ++w) {
      const uint64_t blank = blank_[w];
      uint64_t starts = ~blank & ((blank << 1) | carry);
      if ((w + 1) * 64 > s_.size()) starts &= (uint64_t{1} << (s_.size() - w * 64)) - 1;
      carry = blank >> 63;
      for (; starts != 0; starts &= starts - 1) {
        fn(w * 64 + static_cast<size_t>(std::countr_zero(starts)));
      }
    }
  }

 private:
  // Bits [a, a + len) of `mask` (len at most 64), from bit 0 on.
  static uint64_t Slice(const uint64_t* mask, size_t a, size_t len) {
    const size_t w = a / 64;
    const size_t shift = a % 64;
    uint64_t bits = mask[w] >> shift;
    if (shift != 0 && shift + len > 64) bits |= mask[w + 1] << (64 - shift);
    return len == 64 ? bits : bits & ((uint64_t{1} << len) - 1);
  }

  static constexpr size_t kInlineWords = bytes::Words(kPreprocessLineLimit);
  std::string_view s_;
  uint64_t inline_[4 * kInlineWords];
  std::vector<uint64_t> heap_;
  uint64_t* blank_;
  uint64_t* marked_;
  uint64_t* digit_;
  uint64_t* in_word_;
};

class Scanner {
 public:
  // Without masks every scan walks the line byte by byte and query keywords are looked for
  // afresh at each candidate, as the reference does.
  Scanner(std::string_view s, const Candidates* masks) : s_(s), masks_(masks) {}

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
    return i <= s_.size() && s_.size() - i >= lit.size() &&
           std::memcmp(s_.data() + i, lit.data(), lit.size()) == 0;
  }

  size_t UnixPath(size_t i) const {
    if (s_[i] != '/') return 0;
    if (masks_) return masks_->WordEnd(i + 1) - i;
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

  // Whether `word` (in lower or upper case) stands at `k` with white space on both sides.
  bool KeywordAt(size_t k, std::string_view lower, std::string_view upper) const {
    return k >= 1 && Is(k - 1, kWs) && (At(k, lower) || At(k, upper)) && Is(k + lower.size(), kWs);
  }

  // The keywords of the line, found once among the words' first bytes: where each "from"
  // stands and where the last "where" does.
  void FindKeywords() const {
    keywords_found_ = true;
    masks_->ForEachWordStart([this](size_t k) {
      const char c = s_[k];
      if (c == 'f' || c == 'F') {
        if (!KeywordAt(k, "from", "FROM")) return;
        if (from_count_ == kMaxFroms) {
          from_overflow_ = true;
          return;
        }
        froms_[from_count_++] = k;
      } else if (c == 'w' || c == 'W') {
        if (KeywordAt(k, "where", "WHERE")) last_where_ = k;
      }
    });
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

  // A query tail runs from "select" or "*" and white space to the end when a "from" stands
  // two bytes or more after that space and a "where" six bytes or more after the first such
  // "from"; each keyword is closed by white space on both sides.
  size_t SqlTail(size_t i) const {
    size_t a;
    if (s_[i] == '*') {
      a = i + 1;
    } else if (At(i, "select") || At(i, "SELECT")) {
      a = i + 6;
    } else {
      return 0;
    }
    if (!Is(a, kWs)) return 0;
    if (!masks_) return SqlTailByScan(i, a);
    if (!keywords_found_) FindKeywords();
    if (from_overflow_) return SqlTailByScan(i, a);
    const size_t* f = std::lower_bound(froms_, froms_ + from_count_, a + 2);
    if (f == froms_ + from_count_) return 0;
    return last_where_ != kNone && last_where_ >= *f + 6 ? s_.size() - i : 0;
  }

  // The same answer by walking the line, for lines with more keywords than are kept.
  size_t SqlTailByScan(size_t i, size_t a) const {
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
  const Candidates* const masks_;
  mutable size_t name_run_end_ = 0;
  mutable size_t last_exe_end_ = 0;
  mutable size_t digit_fail_until_ = 0;
  static constexpr size_t kMaxFroms = 8;
  mutable bool keywords_found_ = false;
  mutable bool from_overflow_ = false;
  mutable size_t from_count_ = 0;
  mutable size_t froms_[kMaxFroms];
  static constexpr size_t kNone = std::string_view::npos;
  mutable size_t last_where_ = kNone;
};

}  // namespace

namespace {

// Bytes [from, to) of the line, both within it.
inline std::string_view Stretch(std::string_view line, size_t from, size_t to) {
  return std::string_view(line.data() + from, to - from);
}

// Walks the line's tokens from left to right: out.Keep(text) for each stretch that stays,
// out.Star() for each token.
template <class Out>
void ScanTokens(std::string_view line, bool skip, Out& out, bool may_hold_backslash = true) {
  const Candidates candidates(line);
  Scanner scanner(line, skip ? &candidates : nullptr);
  const bool in_words = skip && candidates.TokensStayInWords(may_hold_backslash);
  size_t copied = 0;
  // A word with many candidates that come to nothing is tried byte by byte after a few looks,
  // so that no line costs more than a few passes over its bytes.
  size_t word_end = 0;
  int looks = 0;
  size_t every_position_until = 0;
  for (size_t i = 0; i < line.size();) {
    if (skip && i >= every_position_until) {
      // Words without a byte that may make a token start are passed over.
      i = candidates.NextMarkedWord(i, in_words);
      if (i == line.size()) break;
      if (in_words && (i == 0 || candidates.BlankAt(i - 1))) {
        // At a word's first byte: most words are settled without the scanner.
        size_t token_start = std::string_view::npos;
        size_t token_end = 0;
        const size_t end = candidates.WordEnd(i);
        if (const size_t next = candidates.WordToken(i, end, &token_start, &token_end)) {
          if (token_start != std::string_view::npos) {
            out.Keep(Stretch(line, copied, token_start));
            out.Star();
            copied = token_end;
          }
          i = next;
          continue;
        }
      }
      size_t end = 0;
      const size_t next = candidates.First(i, &end);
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
    out.Keep(Stretch(line, copied, i));
    out.Star();
    i += len;
    copied = i;
  }
  out.Keep(Stretch(line, copied, line.size()));
}

// Collects the scan's text.
class ReplacedText {
 public:
  explicit ReplacedText(size_t size) { out_.reserve(size); }
  void Keep(std::string_view text) { out_.append(text); }
  void Star() {
    replaced_ = true;
    out_.push_back('*');
  }
  // Trimmed in place when a token was replaced; the line as it is otherwise.
  std::string Take() && {
    if (!replaced_) return std::move(out_);
    const std::string_view trimmed = TrimSpace(out_);
    if (trimmed.size() != out_.size()) {
      const auto head = static_cast<size_t>(trimmed.data() - out_.data());
      out_.resize(head + trimmed.size());
      out_.erase(0, head);
    }
    return std::move(out_);
  }

 private:
  std::string out_;
  bool replaced_ = false;
};

std::string Replace(std::string_view line, bool skip) {
  ReplacedText text(line.size());
  ScanTokens(line, skip, text);
  return std::move(text).Take();
}

// Writes what the special-character, white-space and star passes make of a text handed to it
// in pieces, as SpecialCharsMultiSpaceAndStarsInPlace does to the whole: special characters and
// white space become one space per run, and a run of "*" and " " that holds two stars or more
// becomes one "*" up to its last star. The buffer holds at least as many bytes as are written.
class PassedText {
 public:
  // Sixteen bytes may be copied at a time: `buffer` holds kSlack bytes more than are written,
  // and the texts handed to Keep lie in `line`, which is never read beyond.
  static constexpr size_t kSlack = 16;
  PassedText(char* buffer, std::string_view line)
      : p_(buffer), line_end_(line.data() + line.size()) {}

  // The buffer, the written count and the open run are read into locals once and written back
  // at the end: a store of a byte through the buffer may alias any of them, so the compiler would
  // otherwise load them again after every byte it writes.
  [[gnu::always_inline]] void Keep(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    char* const p = p_;
    size_t w = w_;
    size_t run = run_;
#if defined(__SSE2__)
    const char* const line_end = line_end_;
#endif
    for (size_t r = 0; r < n;) {
      const unsigned char c = s[r];
      const uint8_t kind = kKind[c];
      if (kind == kAlphaNumeric) {
        run = kNoRun;
#if defined(__SSE2__)
        // Letters and digits, most of the bytes, go on sixteen at a time, with the single
        // spaces between them (a space right after a space is the first byte left).
        if (text.data() + r + 16 <= line_end) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + r));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(p + w), v);
          const auto spaces =
              static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
          const auto words = static_cast<uint32_t>(_mm_movemask_epi8(AlphaNumeric(v)));
          uint32_t stop = ~(words | spaces) | (spaces & (spaces << 1));
          if (n - r < 16) stop |= uint32_t{1} << (n - r);
          const auto plain = static_cast<size_t>(std::countr_zero(stop));
          w += plain;
          r += plain;
          continue;
        }
#endif
        p[w++] = static_cast<char>(c);
      } else if (kind == kPlain) {
        // Bytes that are neither blank nor "*" go on as they are and close an open star run.
        run = kNoRun;
        p[w++] = static_cast<char>(c);
      } else if (kind == kStar) {
        StarAt(p, w, run);
      } else if (w == 0 || p[w - 1] != ' ') {
        p[w++] = ' ';
      }
      ++r;
    }
    w_ = w;
    run_ = run;
  }
  // The second star of a run folds the run back to its first: the space between them goes.
  void Star() { StarAt(p_, w_, run_); }
  size_t size() const { return w_; }

 private:
  enum : uint8_t { kPlain = 0, kBlank = 1, kStar = 2, kAlphaNumeric = 3 };
  static constexpr std::array<uint8_t, 256> kKind = [] {
    std::array<uint8_t, 256> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = kAlphaNumeric;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kAlphaNumeric;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kAlphaNumeric;
    for (unsigned char c : std::string_view(" \t\n\v\f\r\"'(),-.:;<>[]{}|")) t[c] = kBlank;
    t['*'] = kStar;
    return t;
  }();
  static constexpr size_t kNoRun = static_cast<size_t>(-1);
#if defined(__SSE2__)
  // 0xff in each byte of `v` that is an ASCII letter or digit.
  static __m128i AlphaNumeric(__m128i v) {
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    const __m128i zero = _mm_setzero_si128();
    return _mm_or_si128(_mm_cmpeq_epi8(_mm_subs_epu8(letter, _mm_set1_epi8(25)), zero),
                        _mm_cmpeq_epi8(_mm_subs_epu8(digit, _mm_set1_epi8(9)), zero));
  }
#endif
  [[gnu::always_inline]] static void StarAt(char* p, size_t& w, size_t& run) {
    if (run != kNoRun) {
      w = run + 1;
      return;
    }
    run = w;
    p[w++] = '*';
  }

  char* p_;
  const char* line_end_;
  size_t w_ = 0;
  size_t run_ = kNoRun;  // where the open star run's "*" stands
};

}  // namespace

void PatternAndPassesInto(std::string_view line, std::string& out, bool may_hold_backslash) {
  // No pass makes a text longer, and a token is at least one byte long.
  out.resize_and_overwrite(line.size() + PassedText::kSlack, [=](char* buffer, size_t) {
    PassedText text(buffer, line);
    ScanTokens(line, true, text, may_hold_backslash);
    return text.size();
  });
}

std::string preprocessV2RagelPattern(std::string_view line) { return Replace(line, true); }

std::string preprocessV2RagelPatternEveryPosition(std::string_view line) {
  return Replace(line, false);
}

}  // namespace fq::clustering
