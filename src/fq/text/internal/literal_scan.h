// What the plain scans that stand in for simple patterns share: reading a pattern's literal
// text, and finding where a run of word characters or digits ends.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "fq/base/ascii.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fq::text::internal {

// Reads literal bytes of a pattern from `at` up to the first byte that is not one: printable
// ASCII other than the operators, or a backslash before punctuation (which stands for itself).
inline std::string ReadLiteral(std::string_view p, size_t& at) {
  static constexpr std::string_view kOperators = "\\.+*?()|[]{}^$";
  std::string out;
  while (at < p.size()) {
    const char c = p[at];
    if (c == '\\') {
      if (at + 1 >= p.size()) break;
      const char e = p[at + 1];
      if (e < 0x21 || e > 0x7E || ascii::IsWord(e)) break;  // \d, \n, \1 and the like
      out.push_back(e);
      at += 2;
      continue;
    }
    if (c < 0x20 || c > 0x7E || kOperators.find(c) != std::string_view::npos) break;
    out.push_back(c);
    ++at;
  }
  return out;
}

// The bytes of \w, looked up.
inline constexpr auto kWordByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = ascii::IsWord(static_cast<char>(c));
  return t;
}();

// The end of the run of word bytes that starts at `begin` of the `n` bytes at `p`.
[[gnu::always_inline]] inline size_t WordRunEnd(const char* p, size_t n, size_t begin) {
#if defined(__SSE2__)
  // Sixteen bytes classified at once while they are there: digits, letters of either case
  // (a capital with its 0x20 bit set is the small letter) and the underscore.
  if (n - begin >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + begin));
    // A byte in [lo, lo + count) moved by 0x80 - lo lands below -128 + count, signed.
    auto in_range = [](__m128i v, char lo, int count) {
      return _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo))),
                            _mm_set1_epi8(static_cast<char>(-128 + count)));
    };
    const __m128i word = _mm_or_si128(
        _mm_or_si128(in_range(x, '0', 10), in_range(_mm_or_si128(x, _mm_set1_epi8(0x20)), 'a', 26)),
        _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
    const unsigned run =
        static_cast<unsigned>(__builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(word))));
    if (run < 16) return begin + run;
    begin += 16;
  }
#endif
  while (begin < n && kWordByte[static_cast<unsigned char>(p[begin])]) ++begin;
  return begin;
}

// Past a group's "?P<name>" at `at` (just after its "("), when it has one: false for a name
// that is empty or not closed by ">".
inline bool SkipGroupName(std::string_view p, size_t& at) {
  if (p.substr(at, 3) != "?P<") return true;
  size_t end = at + 3;
  while (end < p.size() && ascii::IsWord(p[end])) ++end;
  if (end == at + 3 || p.substr(end, 1) != ">") return false;
  at = end + 1;
  return true;
}

// The end of the run of digits that starts at `begin` of the `n` bytes at `p`.
[[gnu::always_inline]] inline size_t DigitRunEnd(const char* p, size_t n, size_t begin) {
  while (begin < n && static_cast<unsigned char>(p[begin] - '0') < 10) ++begin;
  return begin;
}

}  // namespace fq::text::internal
