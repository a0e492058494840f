#include "fq/text/mask_patterns.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fq/base/regex.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fq::text {
namespace {

// The Luhn sum of a run of at most 18 bytes, read from the right two at a time (the second of
// each pair doubled, its digits summed); nothing when a byte is not a digit.
std::optional<unsigned> LuhnSum(std::string_view s) {
  static constexpr unsigned kDoubled[10] = {0, 2, 4, 6, 8, 1, 3, 5, 7, 9};
  unsigned sum = 0;
  size_t k = s.size();
  for (; k >= 2; k -= 2) {
    const unsigned plain = static_cast<unsigned char>(s[k - 1]) - unsigned{'0'};
    const unsigned twice = static_cast<unsigned char>(s[k - 2]) - unsigned{'0'};
    if (plain > 9 || twice > 9) return std::nullopt;
    sum += plain + kDoubled[twice];
  }
  if (k == 1) {
    const unsigned plain = static_cast<unsigned char>(s[0]) - unsigned{'0'};
    if (plain > 9) return std::nullopt;
    sum += plain;
  }
  return sum;
}

#if defined(__SSE2__)
// LuhnSum of 9 to 16 bytes, all read at once: the first eight and the last eight (shifted to
// follow them), every byte checked, the doubled ones chosen by the length's parity.
std::optional<unsigned> LuhnSumWide(std::string_view s) {
  const size_t n = s.size();
  uint64_t first, last;
  std::memcpy(&first, s.data(), 8);
  std::memcpy(&last, s.data() + n - 8, 8);
  last >>= 8 * (16 - n);  // the bytes from the ninth on, at the bottom
  const __m128i x = _mm_set_epi64x(static_cast<int64_t>(last), static_cast<int64_t>(first));
  const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m128i in = _mm_cmplt_epi8(lanes, _mm_set1_epi8(static_cast<char>(n)));
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i d = _mm_and_si128(_mm_sub_epi8(x, _mm_set1_epi8('0')), in);
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
  if (_mm_movemask_epi8(digit) != 0xFFFF) return std::nullopt;
  // From the right every second digit is doubled: the odd places for an odd length.
  const __m128i odd = _mm_set1_epi16(static_cast<short>(0xFF00));
  const __m128i doubled = n % 2 == 1 ? odd : _mm_andnot_si128(odd, _mm_set1_epi8(-1));
  __m128i twice = _mm_add_epi8(d, d);
  twice = _mm_sub_epi8(twice, _mm_and_si128(_mm_cmpgt_epi8(twice, nine), nine));
  const __m128i v = _mm_or_si128(_mm_and_si128(doubled, twice), _mm_andnot_si128(doubled, d));
  const __m128i sums = _mm_sad_epu8(v, _mm_setzero_si128());
  return static_cast<unsigned>(_mm_cvtsi128_si32(sums) +
                               _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}
#endif

}  // namespace

bool ValidCreditCard(std::string_view matched) {
  // What the card search hands over: nothing but digits, at most 18 of them (always in range).
  if (!matched.empty() && matched.size() <= 18) {
#if defined(__SSE2__)
    // Card numbers have 13 to 16 digits.
    if (matched.size() >= 9 && matched.size() <= 16) {
      if (auto sum = LuhnSumWide(matched)) return *sum % 10 == 0;
    } else if (auto sum = LuhnSum(matched)) {
      return *sum % 10 == 0;
    }
#else
    if (auto sum = LuhnSum(matched)) return *sum % 10 == 0;
#endif
  }
  std::string digits;
  digits.reserve(matched.size());
  for (char c : matched) {
    if (c != ' ') digits.push_back(c);
  }
  int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
  if (number < 0) number = -number;
  int64_t check = number % 10;
  number /= 10;
  int64_t sum = 0;
  for (int i = 0; number > 0; ++i, number /= 10) {
    int64_t d = number % 10;
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return (sum + check) % 10 == 0;
}

namespace {

// One group holding every alternative: the first text opens it, the last closes it.
constexpr std::string_view kCardParts[] = {
    "(?:4[0-9]{12}(?:[0-9]{3})?",
    "(?:5[1-5][0-9]{2}",
    "222[1-9]|22[3-9][0-9]|2[3-6][0-9]{2}|27[01][0-9]|2720)[0-9]{12}",
    "3[47][0-9]{13}",
    "3(?:0[0-5]|[68][0-9])[0-9]{11}",
    "6(?:011|5[0-9]{2})[0-9]{12}",
    R"((?:2131|1800|35\d{3})\d{11}))",
};
constexpr std::string_view kPhone = R"((?:(?:\([0-9]{3}\) |[0-9]{3}-)[0-9]{3}-[0-9]{4}))";

const std::string& CardPattern() {
  static const std::string card = [] {
    std::string out;
    for (auto part : kCardParts) {
      if (!out.empty()) out.push_back('|');
      out.append(part);
    }
    return out;
  }();
  return card;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

#if defined(__SSE2__)
// Bit k set when the byte at `at` + k is one `Marks` marks (sixteen bytes from `at`).
template <class Marks>
unsigned MarksAt(std::string_view s, size_t at, Marks marks) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
  return static_cast<unsigned>(_mm_movemask_epi8(marks(x)));
}

// The first marked byte at or after `i`, or s.size(): sixteen bytes at a time, the last sixteen
// read once more (the bytes before `i` left out), so no byte is read alone. At least 16 bytes.
template <class Marks>
size_t FirstMarked(std::string_view s, size_t i, Marks marks) {
  const size_t n = s.size();
  for (; i + 16 <= n; i += 16) {
    if (const unsigned m = MarksAt(s, i, marks)) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  if (i >= n) return n;
  const size_t last = n - 16;  // i - last is 1 to 15
  const unsigned m = MarksAt(s, last, marks) & ~((1u << (i - last)) - 1);
  return m != 0 ? last + static_cast<size_t>(__builtin_ctz(m)) : n;
}

__m128i Dashes(__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('-')); }

// Bytes that are not ASCII digits (those from 0x80 on compare as negative, below '0').
__m128i NonDigits(__m128i x) {
  return _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8('0')), _mm_cmpgt_epi8(x, _mm_set1_epi8('9')));
}
#endif

// The first "-" at or after `i`, or s.size(), without a library call where the machine allows.
size_t NextDash(std::string_view s, size_t i) {
#if defined(__SSE2__)
  if (s.size() >= 16) return FirstMarked(s, i, Dashes);
#endif
  const void* hit = i < s.size() ? std::memchr(s.data() + i, '-', s.size() - i) : nullptr;
  return hit != nullptr ? static_cast<size_t>(static_cast<const char*>(hit) - s.data()) : s.size();
}

// Where the run of digits that ends before `end` begins, at `from` at the earliest. The sixteen
// bytes before `end` are read at once, those before `from` taken as the run's bounds.
size_t RunStart(std::string_view s, size_t from, size_t end) {
#if defined(__SSE2__)
  while (end > from && end >= 16) {
    const size_t base = end - 16;
    unsigned m = MarksAt(s, base, NonDigits);
    if (from > base) m |= (1u << (from - base)) - 1;
    if (m != 0) return base + static_cast<size_t>(31 - __builtin_clz(m)) + 1;
    end = base;
  }
#endif
  while (end > from && IsDigit(s[end - 1])) --end;
  return end;
}

// The first byte at or after `i` that is not a digit, or s.size().
size_t RunEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  if (s.size() >= 16) return FirstMarked(s, i, NonDigits);
#endif
  while (i < s.size() && IsDigit(s[i])) ++i;
  return i;
}

// The layout of eight bytes: 'd' for a digit, any other byte for itself.
struct Shape8 {
  uint64_t fixed;  // 0xff in the bytes that stand for themselves
  uint64_t bytes;  // those bytes, and '0' where a digit stands
};

constexpr Shape8 ShapeOf(std::string_view layout) {
  std::array<unsigned char, 8> fixed{}, bytes{};
  for (size_t k = 0; k < 8; ++k) {
    const bool digit = layout[k] == 'd';
    fixed[k] = digit ? 0 : 0xff;
    bytes[k] = static_cast<unsigned char>(digit ? '0' : layout[k]);
  }
  return {std::bit_cast<uint64_t>(fixed), std::bit_cast<uint64_t>(bytes)};
}

// Whether the eight bytes at `p` have `shape`, read at once: the fixed bytes compared, the rest
// checked to be digits (with the fixed bytes set to '0': every byte from 0x30 to 0x39, i.e. its
// high half 3 before and after adding 6).
bool Fits(const char* p, const Shape8& shape) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull;
  constexpr uint64_t kThrees = 0x3030303030303030ull;
  constexpr uint64_t kSixes = 0x0606060606060606ull;
  uint64_t v;
  std::memcpy(&v, p, 8);
  const bool fixed = ((v ^ shape.bytes) & shape.fixed) == 0;
  const uint64_t d = (v & ~shape.fixed) | (kThrees & shape.fixed);
  return fixed & ((d & kHigh) == kThrees) & (((d + kSixes) & kHigh) == kThrees);
}

constexpr Shape8 kBracketHead = ShapeOf("(ddd) dd");  // "(ddd) ddd-dddd" from its start
constexpr Shape8 kDashHead = ShapeOf("ddd-ddd-");     // "ddd-ddd-dddd" from its start
constexpr Shape8 kTail = ShapeOf("ddd-dddd");         // either form's last eight bytes

// kPhone: "(ddd) ddd-dddd" or "ddd-ddd-dddd". Neither holds a "-" before the one nine or three
// bytes after its start, so for each "-" at or after pos + 3, in order, only two starts can
// match: nine bytes before it (the first form, at pos or later) and three bytes before it (the
// second), tried in that order. Each form is read as two runs of eight bytes.
std::optional<std::string_view> PhoneAt(std::string_view s, size_t pos, size_t dash) {
  const char* d = s.data();
  // The byte that most often rules a start out is compared first.
  if (dash >= pos + 9 && d[dash - 9] == '(' && Fits(d + dash - 9, kBracketHead) &&
      Fits(d + dash - 3, kTail)) {
    return std::string_view(d + dash - 9, 14);
  }
  if (dash + 9 <= s.size() && d[dash + 4] == '-' && Fits(d + dash - 3, kDashHead) &&
      Fits(d + dash + 1, kTail)) {
    return std::string_view(d + dash - 3, 12);
  }
  return std::nullopt;
}

std::optional<std::string_view> FindPhone(std::string_view s, size_t pos) {
  const size_t n = s.size();
  if (pos + 12 > n) return std::nullopt;
    // A dash within five bytes of the end has no room for either form's last part after it.
#if defined(__SSE2__)
  if (n >= 16) {
    // The dashes marked in `m`, bit k for byte base + k, in order.
    auto at_dashes = [&](size_t base, unsigned m) -> std::optional<std::string_view> {
      for (; m != 0; m &= m - 1) {
        const size_t dash = base + static_cast<size_t>(__builtin_ctz(m));
        if (dash + 5 > n) break;
        if (auto found = PhoneAt(s, pos, dash)) return found;
      }
      return std::nullopt;
    };
    size_t i = pos + 3;
    for (; i + 16 <= n; i += 16) {
      if (const unsigned m = MarksAt(s, i, Dashes)) {
        if (auto found = at_dashes(i, m)) return found;
      }
    }
    if (i >= n) return std::nullopt;
    const size_t last = n - 16;  // i - last is 1 to 15
    return at_dashes(last, MarksAt(s, last, Dashes) & ~((1u << (i - last)) - 1));
  }
#endif
  for (size_t dash = NextDash(s, pos + 3); dash + 5 <= n; dash = NextDash(s, dash + 1)) {
    if (auto found = PhoneAt(s, pos, dash)) return found;
  }
  return std::nullopt;
}

// How many digits a card number starting with the digits at `d` (at least four of them) has,
// by the alternatives of the card expression (at most one of which fits a given beginning), or 0.
// `run` is how many digits stand there; the first alternative takes 16 when it can, else 13.
size_t CardLength(const char* d, size_t run) {
  auto at_least = [run](size_t need) { return run >= need ? need : 0; };
  const int two = (d[0] - '0') * 10 + (d[1] - '0');
  const int four = two * 100 + (d[2] - '0') * 10 + (d[3] - '0');
  switch (d[0]) {
    case '4':
      return run >= 16 ? 16 : at_least(13);
    case '5':
      return two >= 51 && two <= 55 ? at_least(16) : 0;
    case '2':
      if ((four >= 2221 && four <= 2229) || (four >= 2230 && four <= 2299) ||
          (two >= 23 && two <= 26) || (four >= 2700 && four <= 2719) || four == 2720) {
        return at_least(16);
      }
      return four == 2131 ? at_least(15) : 0;
    case '3':
      if (two == 34 || two == 37) return at_least(15);
      if ((four >= 3000 && four <= 3059) || two == 36 || two == 38) return at_least(14);
      return two == 35 ? at_least(16) : 0;
    case '6':
      return four == 6011 || two == 65 ? at_least(16) : 0;
    case '1':
      return four == 1800 ? at_least(15) : 0;
    default:
      return 0;
  }
}

// The card expression: 13 to 16 digits, told apart by their first ones. A match may start
// anywhere in a run of digits, so each start of a run long enough is tried in order. A run of
// 13 digits or more starting in [p, p + 12] holds the byte at p + 12, so the search looks at
// every 13th byte until it finds a digit there and only then reads the run around it.
std::optional<std::string_view> FindCard(std::string_view s, size_t pos) {
  constexpr size_t kShortest = 13;
  const size_t n = s.size();
  size_t p = pos;
  while (p + kShortest <= n) {
    const size_t probe = p + kShortest - 1;
    if (!IsDigit(s[probe])) {
      p = probe + 1;
      continue;
    }
    size_t start = RunStart(s, p, probe);
    const size_t end = RunEnd(s, probe + 1);
    for (; end - start >= kShortest; ++start) {
      if (const size_t len = CardLength(s.data() + start, end - start)) {
        return std::string_view(s.data() + start, len);  // in range: no checked substr
      }
    }
    p = end;
  }
  return std::nullopt;
}

}  // namespace

MatchFinder FinderFor(const Regex& pattern) {
  if (pattern.Pattern() == CardPattern()) return FindCard;
  if (pattern.Pattern() == kPhone) return FindPhone;
  return nullptr;
}

const std::map<std::string, PredefinedMaskPattern, std::less<>>& PredefinedMaskPatterns() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, PredefinedMaskPattern, std::less<>>();
    (*t)["credit_card"] = {"credit_card", Regex::MustCompile(CardPattern()), ValidCreditCard};
    (*t)["us_phone_dash"] = {"us_phone_dash", Regex::MustCompile(kPhone), nullptr};
    return t;
  }();
  return *table;
}

}  // namespace fq::text
