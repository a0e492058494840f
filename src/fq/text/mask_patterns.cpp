#include "fq/text/mask_patterns.h"

#include <algorithm>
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

// The bytes of a line of two classes a search looks for, 64 at a time: bit k for the byte at the
// block's start + k (bytes past the line's end are in neither).
struct Block {
  uint64_t first = 0;
  uint64_t second = 0;
};

#if defined(__SSE2__)
// The classes of the sixteen bytes from `p` at bit `j`.
template <class Search>
[[gnu::always_inline]] inline void AddChunk(Block& b, const char* p, unsigned j) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  b.first |= uint64_t{static_cast<unsigned>(_mm_movemask_epi8(Search::First(x)))} << j;
  if constexpr (Search::kTwoClasses) {
    b.second |= uint64_t{static_cast<unsigned>(_mm_movemask_epi8(Search::Second(x)))} << j;
  }
}
#endif

// The 64 bytes from `p`, all of them in the line.
template <class Search>
[[gnu::always_inline]] inline Block ClassifyWhole(const char* p) {
  Block b;
#if defined(__SSE2__)
  AddChunk<Search>(b, p, 0);
  AddChunk<Search>(b, p + 16, 16);
  AddChunk<Search>(b, p + 32, 32);
  AddChunk<Search>(b, p + 48, 48);
#else
  for (unsigned k = 0; k < 64; ++k) {
    b.first |= uint64_t{Search::IsFirst(p[k])} << k;
    if constexpr (Search::kTwoClasses) b.second |= uint64_t{Search::IsSecond(p[k])} << k;
  }
#endif
  return b;
}

// The block of `s` that starts at `at` (before its end), without reading a byte outside the line:
// a last block of a line of 64 bytes or more is read as the line's last 64 bytes, shifted down;
// a shorter line is copied.
template <class Search>
Block Classify(std::string_view s, size_t at) {
  const size_t n = s.size();
  if (at + 64 <= n) [[likely]] {
    return ClassifyWhole<Search>(s.data() + at);
  }
  if (n >= 64) {
    const unsigned drop = static_cast<unsigned>(at + 64 - n);  // 1 to 63
    Block b = ClassifyWhole<Search>(s.data() + n - 64);
    b.first >>= drop;
    b.second >>= drop;
    return b;
  }
  char copy[64] = {};
  std::memcpy(copy, s.data() + at, n - at);
  return ClassifyWhole<Search>(copy);
}

// Bits of two blocks in a row shifted down by `k` (1 to 63): bit i for the byte k bytes after i.
uint64_t Down(uint64_t low, uint64_t high, unsigned k) { return low >> k | high << (64 - k); }

// The layout of eight bytes: 'd' for a digit, any other byte for itself.
struct Shape8 {
  uint64_t fixed;  // 0xff in the bytes that stand for themselves
  uint64_t bytes;  // those bytes, and '0' where a digit stands
};

constexpr Shape8 ShapeOf(std::string_view layout) {
  unsigned char fixed[8] = {}, bytes[8] = {};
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

// kPhone: "(ddd) ddd-dddd" or "ddd-ddd-dddd". Only dashes and "(" are looked for in the line: a
// number starts three and seven bytes before a dash, or at a "(" nine bytes before one. Those
// starts alone are then read in full, eight bytes at a time.
struct PhoneSearch {
  static constexpr size_t kShortest = 12;
  static constexpr bool kTwoClasses = true;
#if defined(__SSE2__)
  static __m128i First(__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('-')); }
  static __m128i Second(__m128i x) { return _mm_cmpeq_epi8(x, _mm_set1_epi8('(')); }
#endif
  static bool IsFirst(char c) { return c == '-'; }
  static bool IsSecond(char c) { return c == '('; }

  // Where a number can start in `cur`, bit i for its byte i (`next`, the block after it, holds the
  // rest of one that starts near its end).
  static uint64_t Starts(const Block& cur, const Block& next) {
    const uint64_t h = cur.first, hn = next.first;
    return (Down(h, hn, 3) & Down(h, hn, 7)) | (cur.second & Down(h, hn, 9));
  }

  size_t LengthAt(std::string_view s, size_t p, const Block&, const Block&, unsigned) const {
    const char* d = s.data();
    if (d[p] == '(') {
      return p + 14 <= s.size() && Fits(d + p, kBracketHead) && Fits(d + p + 6, kTail) ? 14 : 0;
    }
    return p + 12 <= s.size() && Fits(d + p, kDashHead) && Fits(d + p + 4, kTail) ? 12 : 0;
  }
};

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
// anywhere in a run of digits, so every start of 13 digits or more is a candidate, tried in order.
struct CardSearch {
  static constexpr size_t kShortest = 13;
  static constexpr bool kTwoClasses = false;
#if defined(__SSE2__)
  // A digit is a byte that lands on one of the ten lowest signed values once '0' is moved to the
  // lowest.
  static __m128i First(__m128i x) {
    const __m128i moved = _mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(0x80 - '0')));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + 10)));
  }
#endif
  static bool IsFirst(char c) { return IsDigit(c); }

  static uint64_t Starts(const Block& cur, const Block& next) {
    // Runs of 2, 4, 8 and then 13 digits from here, each from two of the one before.
    uint64_t r = cur.first, rn = next.first;
    r &= Down(r, rn, 1), rn &= rn >> 1;
    r &= Down(r, rn, 2), rn &= rn >> 2;
    r &= Down(r, rn, 4), rn &= rn >> 4;
    return r & Down(r, rn, 5);
  }

  // `i` is p's bit in `cur`.
  size_t LengthAt(std::string_view s, size_t p, const Block& cur, const Block& next, unsigned i) {
    if (p >= run_end) {
      // Every later start in the same run ends where it does.
      if (const uint64_t rest = ~cur.first >> i; rest != 0) {
        run_end = p + static_cast<size_t>(std::countr_zero(rest));
      } else if (~next.first != 0) {
        run_end = p - i + 64 + static_cast<size_t>(std::countr_zero(~next.first));
      } else {
        // A run past the block after this one.
        run_end = p - i + 128;
        while (run_end < s.size() && IsDigit(s[run_end])) ++run_end;
      }
    }
    return CardLength(s.data() + p, run_end - p);
  }

  size_t run_end = 0;
};

// The matches of `Search` from `pos` on: the candidate starts of each block in order, those before
// the end of the last match left out.
template <class Search>
size_t ScanMatches(std::string_view s, size_t pos, MatchSpan* out, size_t room) {
  const size_t n = s.size();
  if (pos > n || n - pos < Search::kShortest || room == 0) return 0;
  Search search;
  size_t found = 0;
  size_t from = pos;  // no match starts before it
  Block cur = Classify<Search>(s, pos);
  for (size_t at = pos; at < n; at += 64) {
    const Block next = at + 64 < n ? Classify<Search>(s, at + 64) : Block{};
    uint64_t starts = Search::Starts(cur, next);
    if (from > at) starts &= from - at >= 64 ? 0 : ~uint64_t{0} << (from - at);
    while (starts != 0) {
      const auto i = static_cast<unsigned>(std::countr_zero(starts));
      const size_t p = at + i;
      const size_t len = search.LengthAt(s, p, cur, next, i);
      if (len == 0) {
        starts &= starts - 1;
        continue;
      }
      out[found++] = {p, p + len};
      if (found == room) return found;
      from = p + len;
      starts &= from - at >= 64 ? 0 : ~uint64_t{0} << (from - at);
    }
    cur = next;
  }
  return found;
}

}  // namespace

MatchScanner ScannerFor(const Regex& pattern) {
  if (pattern.Pattern() == CardPattern()) return ScanMatches<CardSearch>;
  if (pattern.Pattern() == kPhone) return ScanMatches<PhoneSearch>;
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
