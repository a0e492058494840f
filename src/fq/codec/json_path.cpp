#include "fq/codec/json_path.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/short_text.h"
#include "fq/base/string_ext.h"
#include "fq/base/utf8.h"

namespace fq::codec {
namespace {

// Bytes that end a run of plain string content: 1 for the quote and the backslash, 2 for
// control characters (invalid inside strings).
constexpr auto kStringStop = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}();

#if defined(__SSE2__)
// The bytes of the sixteen at `p` that end a run of plain string content, as bits.
[[gnu::always_inline]] inline unsigned StringStops16(const char* p) {
  // With bit 1 flipped, the quote reads 0x20 and control characters stay below it, and no other
  // byte reads 0x20 or less: one comparison finds both.
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i y = _mm_xor_si128(x, _mm_set1_epi8(0x02));
  const __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(y, _mm_set1_epi8(0x20)), y),
                                     _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

// The first byte at or after `i` that ends a run of plain string content, or s.size(). Sixteen
// bytes at a time where the machine allows: string contents are most of a line.
[[gnu::always_inline]] inline size_t NextStringStop(std::string_view s, size_t i) {
#if defined(__SSE2__)
  while (i + 16 <= s.size()) {
    if (const unsigned mask = StringStops16(s.data() + i); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(mask));
    }
    i += 16;
  }
  if (i < s.size() && s.size() >= 16) {
    // The last sixteen bytes read once more, those before `i` left out.
    const size_t last = s.size() - 16;
    const unsigned mask = StringStops16(s.data() + last) >> (i - last);
    return mask != 0 ? i + static_cast<size_t>(__builtin_ctz(mask)) : s.size();
  }
#endif
  while (i < s.size() && kStringStop[static_cast<unsigned char>(s[i])] == 0) ++i;
  return i;
}

// The stop bytes of the sixty-four at `p` as bits, a bit a byte.
[[gnu::always_inline]] inline uint64_t StringStops64(const char* p) {
#if defined(__SSE2__)
  return static_cast<uint64_t>(StringStops16(p)) |
         static_cast<uint64_t>(StringStops16(p + 16)) << 16 |
         static_cast<uint64_t>(StringStops16(p + 32)) << 32 |
         static_cast<uint64_t>(StringStops16(p + 48)) << 48;
#else
  uint64_t bits = 0;
  for (size_t k = 0; k < 64; ++k) {
    bits |= static_cast<uint64_t>(kStringStop[static_cast<unsigned char>(p[k])] != 0) << k;
  }
  return bits;
#endif
}

// StringStops64 for the `n` bytes at `p`, fewer than sixty-four, from a copy with room for all.
[[gnu::noinline]] uint64_t ShortStringStops(const char* p, size_t n) {
  char copy[64] = {};
  std::memcpy(copy, p, n);
  return StringStops64(copy) & ((uint64_t{1} << n) - 1);
}

// The stop bits of the line's bytes from `at` (a multiple of 64 below `n`) to at + 64 or `n`.
[[gnu::always_inline]] inline uint64_t StringStopsAt(const char* p, size_t n, size_t at) {
  if (at + 64 <= n) return StringStops64(p + at);
  // Near the end, the last sixty-four bytes, those before `at` left out.
  if (n >= 64) return StringStops64(p + n - 64) >> (at + 64 - n);
  return ShortStringStops(p + at, n - at);
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && ascii::IsJsonSpace(s[i])) ++i;
  return i;
}

// Bytes that matter while skipping a container: quotes and brackets.
constexpr auto kContainerStop = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']'}) t[c] = 1;
  return t;
}();

bool KeyIs(std::string_view raw, std::string_view key);

// The scanners of the check: each moves `i` past what it accepts and tells whether it did.
bool ScanLiteral(std::string_view s, size_t& i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

// A string from its opening quote at `i`.
bool ScanString(std::string_view s, size_t& i) {
  ++i;  // opening quote
  while (i < s.size()) {
    i = NextStringStop(s, i);
    if (i >= s.size()) return false;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      char e = s[i + 1];
      if (e == 'u') {
        if (i + 6 > s.size()) return false;
        for (size_t k = i + 2; k < i + 6; ++k) {
          if (!ascii::IsHexDigit(s[k])) return false;
        }
        i += 6;
        continue;
      }
      if (!std::strchr("\"\\/bfnrt", e) || e == '\0') return false;
      i += 2;
      continue;
    }
    ++i;
  }
  return false;
}

// A number from its first byte at `i` (a minus sign or a digit).
bool ScanNumber(std::string_view s, size_t& i) {
  size_t start = i;
  if (s[i] == '-') ++i;
  if (i >= s.size()) return false;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < s.size() && ascii::IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = i;
    while (i < s.size() && ascii::IsDigit(s[i])) ++i;
    if (i == digits) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t digits = i;
    while (i < s.size() && ascii::IsDigit(s[i])) ++i;
    if (i == digits) return false;
  }
  return i > start;
}

// The bounds the check finds: the top value's, and those of the first member named the watched
// key of a top-level object.
struct Checked {
  size_t begin = 0;
  size_t end = 0;
  std::optional<std::pair<size_t, size_t>> member;
};

// The end of a flat member's literal or number value from its first byte at `at`, or 0 when
// it is none (`s` ends with the object's closing bracket).
[[gnu::noinline]] size_t ScanFlatScalar(std::string_view s, size_t at) {
  switch (s[at]) {
    case 't':
      return ScanLiteral(s, at, "true") ? at : 0;
    case 'f':
      return ScanLiteral(s, at, "false") ? at : 0;
    case 'n':
      return ScanLiteral(s, at, "null") ? at : 0;
    default:
      if (s[at] != '-' && !ascii::IsDigit(s[at])) return 0;
      return ScanNumber(s, at) ? at : 0;
  }
}

// Validator::Run for the usual log line, a flat object without white space (but after it)
// whose names hold no escape and whose values are plain strings, numbers or literals: each
// member read as a name, a colon and a value, straight on. Its strings are read by the stop
// bytes of the line (see NextStringStop), sixty-four at a time as bits: in such a line they
// are the quotes that open and close the strings one after the other, so that each string is
// two bits taken in turn. False for any other document (QuickCheck then reads it). Where it
// answers, `out` holds the Validator's bounds. Out of line: the reading keeps its few values
// in registers.
[[gnu::noinline]] bool FlatCheck(std::string_view s, const std::string* watched, Checked& out) {
  const size_t n = s.size();
  if (n < 3 || s[0] != '{') return false;
  // The closing bracket is the last byte but for white space: the reading stops at it wherever
  // it goes wrong, so no byte it reads needs a bound of its own.
  size_t last = n - 1;
  while (ascii::IsJsonSpace(s[last])) --last;  // s[0] is '{'
  if (s[last] != '}') return false;
  const char* p = s.data();
  // The stop bits before `last` not yet taken: bit k stands for byte base + k.
  size_t base = 0;
  uint64_t bits = StringStopsAt(p, last, 0);
  // The next stop byte, taken; `last` when none is left.
  auto next_stop = [&]() __attribute__((always_inline)) {
    while (bits == 0) {
      base += 64;
      if (base >= last) return last;
      bits = StringStopsAt(p, last, base);
    }
    const size_t at = base + static_cast<size_t>(__builtin_ctzll(bits));
    bits &= bits - 1;
    return at;
  };
  // A string from its opening quote: past its closing quote, or 0. The stops taken so far are
  // the quotes of the strings read, and the bytes the reading accepts between strings are no
  // stops: the next stop is this opening quote.
  auto string_end = [&]() __attribute__((always_inline)) {
    while (bits == 0) {
      base += 64;
      if (base >= last) return size_t{0};  // not met: the opening quote is before `last`
      bits = StringStopsAt(p, last, base);
    }
    bits &= bits - 1;
    const size_t end = next_stop();
    return p[end] == '"' ? end + 1 : size_t{0};  // a stop byte, or the closing bracket at `last`
  };
  // A member's value from its first byte at `at`: the byte after it, or 0 when it is none.
  auto value_end = [&](size_t at) __attribute__((always_inline)) {
    if (p[at] == '"') return string_end();  // the usual value, read here
    return ScanFlatScalar(s, at);           // holds no stop byte; ends before `last`
  };
  size_t want = watched != nullptr ? watched->size() : SIZE_MAX;  // until the member is found
  size_t i = 1;
  while (true) {
    if (p[i] != '"') return false;
    const size_t name = i + 1;
    const size_t name_end = string_end();  // after the closing quote
    if (name_end == 0 || p[name_end] != ':') return false;
    const size_t value = name_end + 1;  // at most `last`: the colon is not the closing bracket
    if (name_end - 1 - name == want && SameBytes(p + name, watched->data(), want)) [[unlikely]] {
      i = value_end(value);
      if (i == 0) return false;
      out.member = std::pair{value, i};
      want = SIZE_MAX;
    } else {
      i = value_end(value);
      if (i == 0) return false;
    }
    if (p[i] != ',') break;
    ++i;  // at most `last`: the comma is not the closing bracket
  }
  if (i != last) return false;  // the member is followed by neither ',' nor the end
  out.begin = 0;
  out.end = last + 1;
  return true;
}

// Validator::Run for a document it accepts, in one pass without its bookkeeping: after each
// value only a comma or the closing bracket of the container it is in can follow, so the
// reading goes from value to key to value directly. Nothing when the document is not JSON or
// nests deeper than kDepth: the Validator then decides (and words the error). Where it answers,
// the bounds are the Validator's.
std::optional<Checked> QuickCheck(std::string_view s, const std::string* watched) {
  constexpr int kDepth = 64;
  char open[kDepth];  // '{' or '[' of each container the reading is in
  int depth = 0;
  const size_t n = s.size();
  Checked out;
  bool capturing = false;  // the value being read is the watched member's
  size_t value_begin = 0;
  // A string from its opening quote at `i`: a plain one (no escape) in one search for its end,
  // any other by the full scan. `plain` tells which it was.
  auto string = [&s, n](size_t& i, bool& plain) __attribute__((always_inline)) {
    const size_t stop = NextStringStop(s, i + 1);
    plain = stop < n && s[stop] == '"';
    if (plain) {
      i = stop + 1;
      return true;
    }
    return ScanString(s, i);
  };
  bool plain = false;
  // Lines seldom hold white space between tokens: a byte above the blank is none.
  auto space = [&s, n](size_t i) __attribute__((always_inline)) {
    while (i < n && static_cast<unsigned char>(s[i]) <= ' ' && ascii::IsJsonSpace(s[i])) ++i;
    return i;
  };
  size_t i = space(0);
  out.begin = i;
  if (i >= n) return std::nullopt;
value:
  if (capturing && depth == 1) value_begin = i;
  switch (s[i]) {
    case '{':
      if (depth == kDepth) return std::nullopt;
      open[depth++] = '{';
      i = space(i + 1);
      if (i >= n) return std::nullopt;
      if (s[i] == '}') {
        --depth;
        ++i;
        goto after_value;
      }
      goto key;
    case '[':
      if (depth == kDepth) return std::nullopt;
      open[depth++] = '[';
      i = space(i + 1);
      if (i >= n) return std::nullopt;
      if (s[i] == ']') {
        --depth;
        ++i;
        goto after_value;
      }
      goto value;
    case '"':
      if (!string(i, plain)) return std::nullopt;
      goto after_value;
    case 't':
      if (!ScanLiteral(s, i, "true")) return std::nullopt;
      goto after_value;
    case 'f':
      if (!ScanLiteral(s, i, "false")) return std::nullopt;
      goto after_value;
    case 'n':
      if (!ScanLiteral(s, i, "null")) return std::nullopt;
      goto after_value;
    default:
      if (s[i] != '-' && !ascii::IsDigit(s[i])) return std::nullopt;
      if (!ScanNumber(s, i)) return std::nullopt;
      goto after_value;
  }
key:
  if (s[i] != '"') return std::nullopt;
  {
    const size_t key_begin = i;
    if (!string(i, plain)) return std::nullopt;
    if (watched != nullptr && depth == 1 && !capturing && !out.member) {
      const std::string_view name(s.data() + key_begin + 1, i - key_begin - 2);
      // A name without escapes reads as it stands (KeyIs in short).
      capturing = plain ? name.size() == watched->size() &&
                              SameBytes(name.data(), watched->data(), name.size())
                        : name.size() >= watched->size() && KeyIs(name, *watched);
    }
  }
  i = space(i);
  if (i >= n || s[i] != ':') return std::nullopt;
  i = space(i + 1);
  if (i >= n) return std::nullopt;
  goto value;
after_value:
  if (depth == 0) {
    out.end = i;
    if (space(i) != n) return std::nullopt;
    return out;
  }
  if (capturing && depth == 1) {
    out.member = std::pair{value_begin, i};
    capturing = false;
  }
  i = space(i);
  if (i >= n) return std::nullopt;
  if (s[i] == ',') {
    i = space(i + 1);
    if (i >= n) return std::nullopt;
    if (open[depth - 1] == '{') goto key;
    goto value;
  }
  if (s[i] != (open[depth - 1] == '{' ? '}' : ']')) return std::nullopt;
  --depth;
  ++i;
  goto after_value;
}

// Validates JSON without recursion (hostile nesting cannot exhaust the stack).
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}
  // While checking, also finds the first member named `key` of a top-level object (key
  // compared as Child compares it): its value's bounds in the checked text go to `found`.
  Validator(std::string_view s, const std::string* key,
            std::optional<std::pair<size_t, size_t>>* found)
      : s_(s), watched_(key), found_(found) {}

  // Returns an error text, or empty on success. `begin`/`end` frame the top value.
  std::string Run(size_t& begin, size_t& end) {
    const bool watch = watched_ != nullptr;
    size_t i = SkipSpace(s_, 0);
    begin = i;
    std::string stack;  // '{' or '[' (held inline up to the usual nesting)
    enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose };
    Expect expect = Expect::kValue;
    // The watch, in locals while the loop runs: the found bounds are stored once at the end.
    bool capturing = false;  // the value being checked is the watched member's
    bool found = false;
    size_t value_begin = 0, found_begin = 0, found_end = 0;
    while (true) {
      i = SkipSpace(s_, i);
      if (i >= s_.size()) {
        if (found) *found_ = std::pair{found_begin, found_end};
        return stack.empty() && expect == Expect::kCommaOrClose ? "" : Err(i, "unexpected end");
      }
      char c = s_[i];
      switch (expect) {
        case Expect::kKeyOrClose:
          if (c == '}') {
            stack.pop_back();
            ++i;
            expect = Expect::kCommaOrClose;
            break;
          }
          [[fallthrough]];
        case Expect::kKey: {
          if (c != '"') return Err(i, "expected a string key");
          const size_t key_begin = i;
          if (!String(i)) return Err(i, "invalid string");
          if (watch && stack.size() == 1 && !capturing && !found &&
              i - key_begin - 2 >= watched_->size() &&
              KeyIs(s_.substr(key_begin + 1, i - key_begin - 2), *watched_)) {
            capturing = true;  // the value after the colon
          }
          expect = Expect::kColon;
          break;
        }
        case Expect::kColon:
          if (c != ':') return Err(i, "expected ':'");
          ++i;
          expect = Expect::kValue;
          break;
        case Expect::kValueOrClose:
          if (c == ']') {
            stack.pop_back();
            ++i;
            expect = Expect::kCommaOrClose;
            break;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (capturing && stack.size() == 1) value_begin = i;
          if (c == '{') {
            stack.push_back('{');
            ++i;
            expect = Expect::kKeyOrClose;
          } else if (c == '[') {
            stack.push_back('[');
            ++i;
            expect = Expect::kValueOrClose;
          } else if (c == '"') {
            if (!String(i)) return Err(i, "invalid string");
            expect = Expect::kCommaOrClose;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!Number(i)) return Err(i, "invalid number");
            expect = Expect::kCommaOrClose;
          } else if (!Literal(i, "true") && !Literal(i, "false") && !Literal(i, "null")) {
            return Err(i, "unexpected character");
          } else {
            expect = Expect::kCommaOrClose;
          }
          break;
        case Expect::kCommaOrClose:
          if (stack.empty()) {
            end = i;
            return Err(i, "unexpected data after the top-level value");
          }
          if (c == ',') {
            ++i;
            expect = stack.back() == '{' ? Expect::kKey : Expect::kValue;
          } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
            stack.pop_back();
            ++i;
          } else {
            return Err(i, "expected ',' or a closing bracket");
          }
          break;
      }
      if (stack.empty() && expect == Expect::kCommaOrClose) end = i;
      if (capturing && stack.size() == 1 && expect == Expect::kCommaOrClose) {
        found_begin = value_begin;
        found_end = i;
        found = true;
        capturing = false;
      }
    }
  }

 private:
  std::string Err(size_t at, std::string_view what) const {
    return Sprintf("cannot parse JSON: %s at offset %d", what, at);
  }
  bool Literal(size_t& i, std::string_view word) { return ScanLiteral(s_, i, word); }
  bool String(size_t& i) { return ScanString(s_, i); }
  bool Number(size_t& i) { return ScanNumber(s_, i); }

  std::string_view s_;
  const std::string* watched_ = nullptr;
  std::optional<std::pair<size_t, size_t>>* found_ = nullptr;
};

// Navigation over validated text: every function assumes well-formed input.
size_t SkipString(std::string_view s, size_t i) {
  ++i;
  while (true) {
    i = NextStringStop(s, i);
    if (s[i] == '"') return i + 1;
    i += 2;  // an escape (validated input holds no control characters)
  }
}

size_t SkipValue(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (true) {
      while (kContainerStop[static_cast<unsigned char>(s[i])] == 0) ++i;
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !ascii::IsJsonSpace(s[i]))
    ++i;
  return i;
}

// Decodes a JSON string's contents (for comparing keys that contain escapes).
std::string Unescape(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out.push_back(raw[i]);
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t r =
            static_cast<uint32_t>(std::stoul(std::string(raw.substr(i + 1, 4)), nullptr, 16));
        i += 4;
        if (r >= 0xD800 && r < 0xDC00 && i + 6 < raw.size() + 1 && raw.substr(i + 1, 2) == "\\u") {
          uint32_t lo =
              static_cast<uint32_t>(std::stoul(std::string(raw.substr(i + 3, 4)), nullptr, 16));
          if (lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        utf8::AppendRune(out, r);
        break;
      }
      default:
        out.push_back(e);
    }
  }
  return out;
}

// Whether the raw (still escaped) text of a member's name reads as `key`. Unescaping only
// shortens a name, so a raw name of the key's length matches only as it stands.
bool KeyIs(std::string_view raw, std::string_view key) {
  if (raw.size() < key.size()) return false;
  if (raw.size() == key.size()) return raw == key && raw.find('\\') == std::string_view::npos;
  return raw.find('\\') != std::string_view::npos && Unescape(raw) == key;
}

// A value inside the document: [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

char KindOf(std::string_view s, const Span& v) { return s[v.begin]; }

// The member `key` of an object, or the element `key` (decimal) of an array.
std::optional<Span> Child(std::string_view s, const Span& v, std::string_view key) {
  char kind = KindOf(s, v);
  size_t i = SkipSpace(s, v.begin + 1);
  if (kind == '{') {
    while (s[i] != '}') {
      size_t key_end = SkipString(s, i);
      std::string_view raw = s.substr(i + 1, key_end - i - 2);
      const bool match = KeyIs(raw, key);
      i = SkipSpace(s, key_end);
      i = SkipSpace(s, i + 1);  // ':'
      size_t value_end = SkipValue(s, i);
      if (match) return Span{i, value_end};
      i = SkipSpace(s, value_end);
      if (s[i] == ',') i = SkipSpace(s, i + 1);
    }
    return std::nullopt;
  }
  if (kind == '[') {
    if (key.empty() || key.size() > 18) return std::nullopt;
    size_t index = 0;
    for (char c : key) {
      if (c < '0' || c > '9') return std::nullopt;
      index = index * 10 + static_cast<size_t>(c - '0');
    }
    size_t n = 0;
    while (s[i] != ']') {
      size_t value_end = SkipValue(s, i);
      if (n == index) return Span{i, value_end};
      ++n;
      i = SkipSpace(s, value_end);
      if (s[i] == ',') i = SkipSpace(s, i + 1);
    }
  }
  return std::nullopt;
}

// The value at `keys` from the top, without wildcards.
std::optional<Span> Walk(std::string_view s, const std::vector<std::string>& keys) {
  Span v{0, s.size()};
  for (const auto& key : keys) {
    auto child = Child(s, v, key);
    if (!child) return std::nullopt;
    v = *child;
  }
  return v;
}

std::vector<Span> Elements(std::string_view s, const Span& v) {
  std::vector<Span> out;
  size_t i = SkipSpace(s, v.begin + 1);
  while (s[i] != ']') {
    size_t value_end = SkipValue(s, i);
    out.push_back({i, value_end});
    i = SkipSpace(s, value_end);
    if (s[i] == ',') i = SkipSpace(s, i + 1);
  }
  return out;
}

std::string_view TypeName(std::string_view s, const Span& v) {
  switch (KindOf(s, v)) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
      return "true";
    case 'f':
      return "false";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Strings lose exactly one pair of enclosing quotes; containers come out compact.
std::string TextOf(std::string_view s, const Span& v) {
  std::string_view raw = s.substr(v.begin, v.end - v.begin);
  char kind = KindOf(s, v);
  if (kind == '"') return std::string(raw.substr(1, raw.size() - 2));
  if (kind != '{' && kind != '[') return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    if (raw[i] == '"') {
      size_t end = SkipString(raw, i);
      out.append(raw.substr(i, end - i));
      i = end;
    } else {
      if (!ascii::IsJsonSpace(raw[i])) out.push_back(raw[i]);
      ++i;
    }
  }
  return out;
}

// What a quick check found, as CheckJSON answers it.
template <class Checked>
detail::JSONCheck Found(const Checked& checked) {
  detail::JSONCheck out;
  out.begin = checked.begin;
  out.end = checked.end;
  out.member = checked.member;
  return out;
}

// The full check of CheckJSON.
detail::JSONCheck Validated(std::string_view data, const std::string* key) {
  detail::JSONCheck out;
  out.error = key == nullptr ? Validator(data).Run(out.begin, out.end)
                             : Validator(data, key, &out.member).Run(out.begin, out.end);
  return out;
}

// The quick check of CheckJSON for a document FlatCheck does not answer.
detail::JSONCheck CheckNotFlat(std::string_view data, const std::string* key) {
  if (auto checked = QuickCheck(data, key)) return Found(*checked);
  return Validated(data, key);
}

}  // namespace

namespace detail {

JSONCheck CheckJSON(std::string_view data, const std::string* key, bool quick) {
  if (!quick) return Validated(data, key);
  if (Checked flat; FlatCheck(data, key, flat)) return Found(flat);
  return CheckNotFlat(data, key);
}

}  // namespace detail

Result<ParsedJSON> ParseAsJSON(std::string_view data) {
  const auto checked = detail::CheckJSON(data, nullptr, /*quick=*/true);
  if (!checked.error.empty()) {
    return Errorf("failed to parse data to JSON object, err: %s", checked.error);
  }
  return ParsedJSON(data.substr(checked.begin, checked.end - checked.begin));
}

JSONPath::JSONPath(std::string_view path) : text_(path) {
  std::tie(keys_, wildcard_) = RemoveIndexNotation(SplitWithEscaping(path, '.'));
}

ExtractResult ExtractFromJSON(const ParsedJSON& json, std::string_view path) {
  return ExtractFromJSON(json, JSONPath(path));
}

namespace {

// The text of the value at `v` as ExtractOneFromJSON gives it.
[[gnu::always_inline]] inline std::string_view OneText(std::string_view s, const Span& v,
                                                       std::string& scratch) {
  const char kind = KindOf(s, v);
  // A checked value: a string has its two quotes, and the span lies inside `s`.
  if (kind == '"') return std::string_view(s.data() + v.begin + 1, v.end - v.begin - 2);
  if (kind == '{' || kind == '[') {
    scratch = TextOf(s, v);
    return std::string_view(scratch);
  }
  return std::string_view(s.data() + v.begin, v.end - v.begin);
}

}  // namespace

OneFromJSON ParseAndExtractOne(std::string_view data, const JSONPath& path, std::string& scratch) {
  const std::vector<std::string>& keys = path.keys_;
  const std::string* key = keys.empty() ? nullptr : &keys[0];
  OneFromJSON out;
  // CheckJSON's quick check, the usual flat line read here in line.
  std::optional<std::pair<size_t, size_t>> first;
  size_t begin = 0, end = 0;
  if (Checked flat; FlatCheck(data, key, flat)) {
    if (keys.size() == 1 && flat.member) {
      // The usual path, one member of a flat line: a string, number or literal as it stands.
      const auto [at, after] = *flat.member;
      out.value = data[at] == '"' ? std::string_view(data.data() + at + 1, after - at - 2)
                                  : std::string_view(data.data() + at, after - at);
      return out;
    }
    first = flat.member;
    begin = flat.begin;
    end = flat.end;
  } else {
    const auto checked = CheckNotFlat(data, key);
    if (!checked.error.empty()) {
      out.parse_error = Errorf("failed to parse data to JSON object, err: %s", checked.error);
      return out;
    }
    first = checked.member;
    begin = checked.begin;
    end = checked.end;
  }
  const std::string_view s(data.data() + begin, end - begin);  // checked: inside `data`
  // Found while checking only in a top-level object; anything else walks as ExtractOne does.
  if (keys.empty() || s[0] != '{') {
    out.value = ExtractOneFromJSON(ParsedJSON(s), path, scratch);
    return out;
  }
  if (!first) {
    out.value = Errorf("path %s doesn't exist", path.text_);
    return out;
  }
  Span v{first->first - begin, first->second - begin};
  for (size_t k = 1; k < keys.size(); ++k) {
    auto child = Child(s, v, keys[k]);
    if (!child) {
      out.value = Errorf("path %s doesn't exist", path.text_);
      return out;
    }
    v = *child;
  }
  out.value = OneText(s, v, scratch);
  return out;
}

Result<std::string_view> ExtractOneFromJSON(const ParsedJSON& json, const JSONPath& path,
                                            std::string& scratch) {
  std::string_view s = json.text();
  auto v = Walk(s, path.keys_);
  if (!v) return Errorf("path %s doesn't exist", path.text_);
  return OneText(s, *v, scratch);
}

ExtractResult ExtractFromJSON(const ParsedJSON& json, const JSONPath& compiled) {
  const std::string& path = compiled.text_;
  const std::vector<std::string>& keys = compiled.keys_;
  const bool wildcard = compiled.wildcard_;
  std::string_view s = json.text();
  ExtractResult result;
  result.extracted.wildcard = wildcard;
  auto missing = [&] { return Errorf("path %s doesn't exist", path); };

  if (!wildcard) {
    auto v = Walk(s, keys);
    if (!v) {
      result.error = missing();
      return result;
    }
    result.extracted.values.push_back(TextOf(s, *v));
    return result;
  }

  std::optional<Span> current = Span{0, s.size()};
  std::vector<Span> list;
  std::vector<Span> first_elements;
  bool expanded = false;
  for (const auto& key : keys) {
    if (key == "*") {
      // A second wildcard starts again from the first wildcard's elements.
      if (!current && !expanded) {
        result.error = missing();
        return result;
      }
      if (expanded) {
        list = first_elements;
        continue;
      }
      if (KindOf(s, *current) != '[') {
        result.error =
            Errorf("failed to get value with path %s, expect array type but found %s type", path,
                   TypeName(s, *current));
        return result;
      }
      list = Elements(s, *current);
      first_elements = list;
      expanded = true;
      continue;
    }
    if (!expanded) {
      if (current) current = Child(s, *current, key);
      continue;
    }
    // Replace each value by its child; a value without it is dropped and the last value of
    // the list takes its place.
    for (size_t i = 0; i < list.size();) {
      auto child = (KindOf(s, list[i]) == '{' || KindOf(s, list[i]) == '[') ? Child(s, list[i], key)
                                                                            : std::nullopt;
      if (child) {
        list[i] = *child;
        ++i;
      } else {
        list[i] = list.back();
        list.pop_back();
      }
    }
  }
  if (!expanded) {
    // Only reached for a wildcard flag without a "*" key, which RemoveIndexNotation never gives.
    result.error = missing();
    return result;
  }
  result.extracted.values.reserve(list.size());
  for (const auto& v : list) result.extracted.values.push_back(TextOf(s, v));
  return result;
}

}  // namespace fq::codec
