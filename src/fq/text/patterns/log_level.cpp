#include "fq/text/patterns/log_level.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/base/ascii.h"
#include "fq/base/short_text.h"
#include "fq/text/internal/literal_scan.h"

namespace fq::text::patterns {

namespace {

constexpr bool IsLevelSpace(unsigned char c) {
  return c == ' ' || (c >= 9 && c <= 13) || c == 0x85 || c == 0xA0;
}

// The space bytes a level word stands between, looked up.
constexpr auto kLevelSpace = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = IsLevelSpace(static_cast<unsigned char>(c));
  return t;
}();

// The length of a level word in one of its three forms at `p`, of which `n` bytes are the
// line's, else 0. The first letter alone names the one word it can be; then every byte must be
// that word's letter in either case (a letter with its 0x20 bit set is the small one), and the
// bits of case must be all capitals, all small, or a capital followed by small letters.
[[gnu::always_inline]] inline size_t LevelWordAt(const char* p, size_t n) {
  if (n < 4) return 0;
  std::string_view word;
  switch (static_cast<char>(p[0] | 0x20)) {
    case 'd': word = "debug"; break;
    case 'e': word = "error"; break;
    case 'f': word = "fatal"; break;
    case 'i': word = "info"; break;
    case 't': word = "trace"; break;
    case 'w': word = "warn"; break;
    default: return 0;
  }
  const size_t len = word.size();
  if (n < len) return 0;
  unsigned small = 0;  // bit k: byte k is a small letter
  for (size_t k = 0; k < len; ++k) {
    const char c = p[k];
    if (static_cast<char>(c | 0x20) != word[k]) return 0;
    small |= static_cast<unsigned>((c >> 5) & 1) << k;
  }
  const unsigned all = (1u << len) - 1;
  return small == 0 || small == all || small == (all & ~1u) ? len : 0;
}

// The level word standing at place `at` of the `n` bytes at `p`, optionally in brackets,
// followed by a space byte or the line's end; empty when there is none.
[[gnu::always_inline]] inline std::string_view LevelAt(const char* p, size_t n, size_t at) {
  const size_t word = at + (p[at] == '[' ? 1 : 0);
  const size_t len = LevelWordAt(p + word, n - word);
  if (len == 0) return {};
  size_t end = word + len;
  if (end < n && p[end] == ']') ++end;
  if (end != n && !kLevelSpace[static_cast<unsigned char>(p[end])]) return {};
  return std::string_view(p + word, len);
}

#if defined(__SSE2__)
// The space bytes of the sixteen at `p`, as bits.
[[gnu::always_inline]] inline unsigned SpacesAt(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // 9 to 13: the byte less 9 is at most 4, unsigned.
  const __m128i control = _mm_sub_epi8(x, _mm_set1_epi8(9));
  __m128i space = _mm_cmpeq_epi8(_mm_min_epu8(control, _mm_set1_epi8(4)), control);
  space = _mm_or_si128(space, _mm_cmpeq_epi8(x, _mm_set1_epi8(' ')));
  space = _mm_or_si128(space, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0x85))));
  space = _mm_or_si128(space, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xA0))));
  return static_cast<unsigned>(_mm_movemask_epi8(space));
}
#endif

}  // namespace

// A level word can only begin the line or follow a space byte, so only those places are tried:
// sixteen bytes at a time where the machine allows, the places being the bits after the space
// bytes' bits.
std::string_view ExtractLogLevelRagelPattern(std::string_view line) {
  const char* const p = line.data();
  const size_t n = line.size();
  size_t base = 0;
#if defined(__SSE2__)
  unsigned after_space = 1;  // the first place begins the line
  for (; base + 16 <= n; base += 16) {
    const unsigned spaces = SpacesAt(p + base);
    unsigned places = ((spaces << 1) | after_space) & 0xFFFF;
    after_space = spaces >> 15;
    for (; places != 0; places &= places - 1) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(places));
      const std::string_view level = LevelAt(p, n, at);
      if (!level.empty()) return level;
    }
  }
#endif
  for (size_t at = base; at < n; ++at) {
    if (at != 0 && !kLevelSpace[static_cast<unsigned char>(p[at - 1])]) continue;
    const std::string_view level = LevelAt(p, n, at);
    if (!level.empty()) return level;
  }
  return {};
}

std::optional<std::string_view> MatchConfiguredLevel(const Regex& re, std::string_view line) {
  thread_local Regex::Groups groups;  // views of `line`; kept for the next line's search
  if (!re.FindSubmatch(line, &groups)) return std::nullopt;
  const bool capture_group_based = re.GroupNames().size() == 2;
  return groups[capture_group_based ? 1 : 0].value_or(std::string_view());
}

std::optional<LevelScan> LevelScan::Of(const Regex& re) {
  const std::string_view p = re.Pattern();
  if (re.GroupNames().size() != 2) return std::nullopt;
  size_t at = 0;
  LevelScan scan;
  scan.before_ = internal::ReadLiteral(p, at);
  if (scan.before_.empty() || ascii::IsWord(scan.before_.back())) return std::nullopt;
  // "(" or "(?P<name>", then \w+ and ")".
  if (p.substr(at, 1) != "(") return std::nullopt;
  ++at;
  if (!internal::SkipGroupName(p, at)) return std::nullopt;
  if (p.substr(at, 4) != "\\w+)") return std::nullopt;
  at += 4;
  scan.after_ = internal::ReadLiteral(p, at);
  if (at != p.size()) return std::nullopt;
  if (!scan.after_.empty() && ascii::IsWord(scan.after_.front())) return std::nullopt;
  for (size_t k = 0; k + 1 < scan.before_.size(); ++k) {
    if (ascii::IsWord(scan.before_[k])) {
      scan.anchor_ = k;
      break;
    }
  }
  scan.anchor_lane_.fill(scan.before_[scan.anchor_]);
  scan.last_lane_.fill(scan.before_.back());
  const size_t m = scan.before_.size();
  if (m >= 8 && m <= 16) {
    scan.before_words_ = true;
    std::memcpy(&scan.before_head_, scan.before_.data(), 8);
    std::memcpy(&scan.before_tail_, scan.before_.data() + m - 8, 8);
  }
  if (scan.after_.size() <= 8) {
    scan.after_word_ok_ = true;
    scan.after_word_ = ShortWord::Of(scan.after_);
  }
  return scan;
}


[[gnu::always_inline]] inline std::optional<std::string_view> LevelScan::LevelAt(
    const char* p, size_t n, size_t begin) const {
  const size_t end = internal::WordRunEnd(p, n, begin);
  if (end == begin) return std::nullopt;
  bool after;
  if (after_word_ok_ && n - end >= 8) {
    after = after_word_.BeginsAt(p + end);
  } else {
    after = n - end >= after_.size() && SameBytes(p + end, after_.data(), after_.size());
  }
  if (!after) return std::nullopt;
  return std::string_view(p + begin, end - begin);  // inside the line
}

std::optional<std::string_view> LevelScan::Match(std::string_view line) const {
  // Every place the first literal stands, in order, until one is followed by a level. Sixteen
  // places at a time where the machine allows: those whose bytes at the anchor and at the
  // literal's end match are compared in full.
  const char* const p = line.data();
  const size_t n = line.size();
  const size_t m = before_.size();
  if (m > n) return std::nullopt;
  const size_t places = n - m + 1;
  size_t from = 0;
#if defined(__SSE2__)
  if (places >= 16) {
    const __m128i at_anchor = _mm_load_si128(reinterpret_cast<const __m128i*>(anchor_lane_.data()));
    const __m128i at_last = _mm_load_si128(reinterpret_cast<const __m128i*>(last_lane_.data()));
    const char* const a = p + anchor_;
    const char* const b = p + m - 1;
    do {
      unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + from)), at_anchor),
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + from)), at_last))));
      for (; mask != 0; mask &= mask - 1) {
        const size_t at = from + static_cast<size_t>(__builtin_ctz(mask));
        // The literal ends inside the line, at least eight bytes after `at` when it has words.
        const bool same =
            before_words_
                ? ((LoadWord8(p + at) ^ before_head_) | (LoadWord8(p + at + m - 8) ^ before_tail_)) == 0
                : SameBytes(p + at, before_.data(), m);
        if (!same) continue;
        if (auto level = LevelAt(p, n, at + m)) return level;
      }
      from += 16;
    } while (from + 16 <= places);
  }
#endif
  return MatchFrom(p, n, from);
}

std::optional<std::string_view> LevelScan::MatchFrom(const char* p, size_t n, size_t from) const {
  const size_t m = before_.size();
  for (; from + m <= n; ++from) {
    if (p[from + anchor_] != before_[anchor_] || !SameBytes(p + from, before_.data(), m)) continue;
    if (auto level = LevelAt(p, n, from + m)) return level;
  }
  return std::nullopt;
}

}  // namespace fq::text::patterns
