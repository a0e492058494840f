#include "fq/clustering/orphaned.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fq/clustering/passes.h"
#include "fq/clustering/preprocess.h"
#include "fq/text/patterns/builtin.h"
#include "fq/text/timestamp/scanner.h"

namespace fq::clustering {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsWs(char c) { return c == ' ' || (c >= 9 && c <= 13); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Line {
 public:
  explicit Line(std::string_view s) : s_(s) {}
  bool At(size_t i, std::string_view lit) const {
    return i <= s_.size() && s_.size() - i >= lit.size() &&
           std::memcmp(s_.data() + i, lit.data(), lit.size()) == 0;
  }
  bool WsAt(size_t i) const { return i < s_.size() && IsWs(s_[i]); }
  bool EndAt(size_t i) const { return i == s_.size() || (i < s_.size() && s_[i] == '\n'); }
  // Position after the literal, or npos.
  size_t Lit(size_t i, std::string_view lit) const {
    return At(i, lit) ? i + lit.size() : std::string_view::npos;
  }
  size_t Ws1(size_t i) const { return WsAt(i) ? i + 1 : std::string_view::npos; }
  size_t Digits(size_t i) const {
    size_t j = i;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    return j > i ? j : std::string_view::npos;
  }
  std::string_view s_;
};

constexpr size_t npos = std::string_view::npos;

bool Anchored(const Line& l) {
  const std::string_view s = l.s_;
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  // Each word is asked only where its first byte is.
  const char first = b < s.size() ? s[b] : '\0';
  if ((first == 'C' && l.At(b, "Caused by")) || (first == 'S' && l.At(b, "Suppressed")) ||
      (first == 'n' && l.At(b, "nested exception is:"))) {
    return true;
  }
  // Elided frames.
  if (size_t p = first == '.' ? l.Lit(b, "...") : npos; p != npos) {
    p = l.Ws1(p);
    if (p != npos) p = l.Digits(p);
    if (p != npos) p = l.Ws1(p);
    if (p != npos && (l.At(p, "more") || l.At(p, "common frames omitted"))) return true;
  }
  if (b > 0) {
    if (size_t p = l.Lit(b, "at"); p != npos && l.WsAt(p)) return true;
    if (size_t p = l.Lit(b, "eval"); p != npos) {
      p = l.Ws1(p);
      if (p != npos) p = l.Lit(p, "at");
      if (p != npos && l.WsAt(p)) return true;
    }
    // Script frame: the first dot after the blanks begins ".rb:".
    size_t dot = s.find('.', b);
    if (dot != npos && l.At(dot, ".rb:")) {
      size_t p = l.Digits(dot + 4);
      if (p != npos) p = l.Lit(p, ":in");
      if (p != npos && l.WsAt(p)) {
        while (l.WsAt(p)) ++p;
        if (l.At(p, "`")) return true;
      }
    }
    // Inner-exception end.
    if (size_t p = l.Lit(b, "---"); p != npos) {
      p = l.Ws1(p);
      if (p != npos) p = l.Lit(p, "End of inner exception stack trace");
      if (p != npos) p = l.Ws1(p);
      if (p != npos) p = l.Lit(p, "---");
      if (p != npos && l.EndAt(p)) return true;
    }
  }
  // Rethrow boundary, at index 0 only.
  if (size_t p = s[0] == '-' ? l.Lit(0, "---") : npos; p != npos) {
    p = l.Ws1(p);
    if (p != npos)
      p = l.Lit(p, "End of stack trace from previous location where exception was thrown");
    if (p != npos) p = l.Ws1(p);
    if (p != npos) p = l.Lit(p, "---");
    if (p != npos && l.EndAt(p)) return true;
  }
  return false;
}

// Calls fn(k) for each k >= from at which `s` holds "E", "T" or "V", in order, while fn returns
// true: the first bytes of the words the search looks for, found sixteen bytes at a time.
template <class Fn>
void ForEachWordStartByte(std::string_view s, size_t from, Fn&& fn) {
  size_t k = from;
#if defined(__SSE2__)
  const __m128i e = _mm_set1_epi8('E');
  const __m128i t = _mm_set1_epi8('T');
  const __m128i v = _mm_set1_epi8('V');
  for (; k + 16 <= s.size(); k += 16) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + k));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, e), _mm_cmpeq_epi8(b, t)),
                                     _mm_cmpeq_epi8(b, v));
    for (auto bits = static_cast<uint32_t>(_mm_movemask_epi8(hit)); bits != 0; bits &= bits - 1) {
      if (!fn(k + static_cast<size_t>(std::countr_zero(bits)))) return;
    }
  }
#endif
  for (; k < s.size(); ++k) {
    if ((s[k] == 'E' || s[k] == 'T' || s[k] == 'V') && !fn(k)) return;
  }
}

// The search for report words, given where the first "." at index 1 or later stands (npos for
// none) and a walk over the "E", "T" and "V" bytes from index 1 on.
template <class ForEachCandidate>
bool SearchedWith(const Line& l, size_t first_dot, ForEachCandidate&& for_each) {
  const std::string_view s = l.s_;
  // Exception class: a dot at index 1 or later, then, two bytes on or more, a letter directly
  // before the class word.
  const size_t classes_from = first_dot != npos ? first_dot + 2 : npos;
  // Error with context: only the first "Error" from index 1 on.
  size_t error = npos;
  bool found = false;
  for_each([&](size_t at) {
    if (s[at] == 'V') {
      found = l.At(at, "V8 errors stack trace");
    } else if (at >= classes_from && IsLetter(s[at - 1]) &&
               l.At(at, s[at] == 'E' ? std::string_view("Exception") : "Throwable")) {
      found = true;
    } else if (error == npos && s[at] == 'E' && l.At(at, "Error")) {
      error = at;
    }
    return !found;
  });
  if (found) return true;
  if (error != npos) {
    size_t p = l.Ws1(error + 5);
    if (p != npos && l.At(p, "(")) {
      size_t close = s.find(')', p + 1);
      if (close != npos && l.At(close + 1, ":") && l.EndAt(close + 2)) return true;
    }
  }
  return false;
}

bool Searched(const Line& l) {
  const std::string_view s = l.s_;
  if (s.size() <= 1) return false;
  const void* dot_at = std::memchr(s.data() + 1, '.', s.size() - 1);
  const size_t first_dot =
      dot_at ? static_cast<size_t>(static_cast<const char*>(dot_at) - s.data()) : npos;
  return SearchedWith(l, first_dot, [&](auto&& fn) { ForEachWordStartByte(s, 1, fn); });
}

#if defined(__SSE2__)
// Per sixteen bytes: 0xff at NUL, line feed and backslash; "E", "T" and "V"; "."; the bytes
// that may end a timestamp.
struct SurveyChunk {
  __m128i rare;
  uint16_t words;
  uint16_t dots;
  uint16_t ends;
};

inline SurveyChunk Survey16(const char* at) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const auto is = [&b](char c) { return _mm_cmpeq_epi8(b, _mm_set1_epi8(c)); };
  const __m128i words = _mm_or_si128(_mm_or_si128(is('E'), is('T')), is('V'));
  return {_mm_or_si128(_mm_or_si128(is('\0'), is('\n')), is('\\')),
          static_cast<uint16_t>(_mm_movemask_epi8(words)),
          static_cast<uint16_t>(_mm_movemask_epi8(is('.'))),
          static_cast<uint16_t>(_mm_movemask_epi8(text::timestamp::internal::EndBytes16(b)))};
}
#endif

#if defined(__x86_64__)
#define FQ_ORPHANED_AVX2 1
#define FQ_AVX2 __attribute__((target("avx2")))

// The same per 32 bytes: the bits of "E", "T" and "V"; of "."; of the bytes that may end a
// timestamp. NUL, line feed and backslash are gathered into `rare`.
struct SurveyBits {
  uint32_t words;
  uint32_t dots;
  uint32_t ends;
};

FQ_AVX2 inline __m256i Is32(__m256i b, char c) { return _mm256_cmpeq_epi8(b, _mm256_set1_epi8(c)); }

FQ_AVX2 inline SurveyBits Survey32(const char* at, __m256i& rare) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  rare = _mm256_or_si256(
      rare, _mm256_or_si256(_mm256_or_si256(Is32(b, '\0'), Is32(b, '\n')), Is32(b, '\\')));
  const __m256i words = _mm256_or_si256(_mm256_or_si256(Is32(b, 'E'), Is32(b, 'T')), Is32(b, 'V'));
  // As text::timestamp::internal::EndBytes16: digits, "'", "M", "Z" and "m".
  const __m256i digit = _mm256_cmpeq_epi8(
      _mm256_subs_epu8(_mm256_sub_epi8(b, _mm256_set1_epi8('0')), _mm256_set1_epi8(9)),
      _mm256_setzero_si256());
  const __m256i m =
      _mm256_cmpeq_epi8(_mm256_or_si256(b, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('m'));
  const __m256i ends =
      _mm256_or_si256(_mm256_or_si256(digit, m), _mm256_or_si256(Is32(b, '\''), Is32(b, 'Z')));
  return {static_cast<uint32_t>(_mm256_movemask_epi8(words)),
          static_cast<uint32_t>(_mm256_movemask_epi8(Is32(b, '.'))),
          static_cast<uint32_t>(_mm256_movemask_epi8(ends))};
}

// The survey of a line of at least 32 bytes into bit masks (each 32 bytes' bits in their half
// of a word, the halves after the line's last clear); whether the line holds a rare byte.
FQ_AVX2 bool SurveyLine32(const char* p, size_t n, uint64_t* words, uint64_t* dots,
                          uint64_t* ends) {
  const auto put = [](uint64_t* bits, size_t chunk, uint32_t half) {
    std::memcpy(reinterpret_cast<char*>(bits) + 4 * chunk, &half, 4);
  };
  words[(n - 1) / 64] = dots[(n - 1) / 64] = ends[(n - 1) / 64] = 0;
  __m256i rare = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const SurveyBits c = Survey32(p + i, rare);
    put(words, i / 32, c.words);
    put(dots, i / 32, c.dots);
    put(ends, i / 32, c.ends);
  }
  // The last bytes from the 32 that end the line, shifted so that only the new ones count.
  if (i < n) {
    const SurveyBits c = Survey32(p + n - 32, rare);
    const size_t shift = 32 - (n - i);
    put(words, i / 32, c.words >> shift);
    put(dots, i / 32, c.dots >> shift);
    put(ends, i / 32, c.ends >> shift);
  }
  return !_mm256_testz_si256(rare, rare);
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

bool preprocessV2RagelCheckOrphaned(std::string_view line) {
  if (line.empty()) return false;
  Line l(line);
  return Anchored(l) || Searched(l);
}

bool checkOrphanedV2(std::string_view line) {
  if (const void* first = std::memchr(line.data(), '\n', line.size())) {
    const auto after = static_cast<size_t>(static_cast<const char*>(first) - line.data()) + 1;
    if (std::memchr(line.data() + after, '\n', line.size() - after) != nullptr) return false;
  }
  return preprocessV2RagelCheckOrphaned(line);
}

LineCheck CheckLine(std::string_view line, bool reject, TimestampEnds* ends) {
#if defined(__SSE2__)
  // One pass finds the bytes every check looks for; a line with a NUL, a line feed or a
  // backslash (few are) goes through the checks one by one.
  const size_t n = line.size();
  if (n >= 16 && n <= kPreprocessLineLimit) {
    constexpr size_t kWords = (kPreprocessLineLimit + 63) / 64;
    // Each 32 (or sixteen) bytes' bits go to their half (or quarter) of a word (the words are
    // little-endian), and the parts after the line's last are clear.
    uint64_t words[kWords];
    uint64_t dots[kWords];
    uint64_t unused_ends[kWords];
    uint64_t* const end_bits = ends != nullptr ? ends->bits : unused_ends;
    bool rare = false;
#if defined(FQ_ORPHANED_AVX2)
    if (n >= 32 && HasAvx2()) {
      rare = SurveyLine32(line.data(), n, words, dots, end_bits);
    } else
#endif
    {
      words[(n - 1) / 64] = dots[(n - 1) / 64] = end_bits[(n - 1) / 64] = 0;
      const auto put = [](uint64_t* bits, size_t chunk, uint16_t quarter) {
        std::memcpy(reinterpret_cast<char*>(bits) + 2 * chunk, &quarter, 2);
      };
      __m128i rare_bytes = _mm_setzero_si128();
      size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        const SurveyChunk c = Survey16(line.data() + i);
        rare_bytes = _mm_or_si128(rare_bytes, c.rare);
        put(words, i / 16, c.words);
        put(dots, i / 16, c.dots);
        put(end_bits, i / 16, c.ends);
      }
      // The last bytes from the sixteen that end the line, shifted so that only the new ones
      // count; the rare bytes among the others are the line's own all the same.
      if (i < n) {
        const SurveyChunk c = Survey16(line.data() + n - 16);
        rare_bytes = _mm_or_si128(rare_bytes, c.rare);
        put(words, i / 16, static_cast<uint16_t>(c.words >> (16 - (n - i))));
        put(dots, i / 16, static_cast<uint16_t>(c.dots >> (16 - (n - i))));
        put(end_bits, i / 16, static_cast<uint16_t>(c.ends >> (16 - (n - i))));
      }
      rare = _mm_movemask_epi8(rare_bytes) != 0;
    }
    if (!rare) {
      if (ends != nullptr) ends->found = true;
      if (!reject) return LineCheck::kPlain;
      const Line l(line);
      if (Anchored(l)) return LineCheck::kRejected;
      // From index 1 on.
      words[0] &= ~uint64_t{1};
      dots[0] &= ~uint64_t{1};
      size_t first_dot = npos;
      for (size_t w = 0; w < (n + 63) / 64 && first_dot == npos; ++w) {
        if (dots[w] != 0) first_dot = w * 64 + static_cast<size_t>(std::countr_zero(dots[w]));
      }
      const bool searched = SearchedWith(l, first_dot, [&](auto&& fn) {
        for (size_t w = 0; w < (n + 63) / 64; ++w) {
          for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
            if (!fn(w * 64 + static_cast<size_t>(std::countr_zero(bits)))) return;
          }
        }
      });
      return searched ? LineCheck::kRejected : LineCheck::kPlain;
    }
  }
#endif
  if (reject && (text::patterns::IsNullBytesV2(line) || checkOrphanedV2(line))) {
    return LineCheck::kRejected;
  }
  return std::memchr(line.data(), '\\', line.size()) != nullptr ? LineCheck::kEscapes
                                                                : LineCheck::kPlain;
}

}  // namespace fq::clustering
