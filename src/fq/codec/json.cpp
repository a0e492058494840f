#include "fq/codec/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <new>
#include <tuple>
#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/time_range.h"
#include "fq/base/utf8.h"

namespace fq::codec {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that need more than a copy inside a JSON string.
constexpr bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}
struct EscapeTable {
  bool t[256];
  constexpr EscapeTable() : t() {
    for (int i = 0; i < 256; ++i) t[i] = NeedsEscape(static_cast<unsigned char>(i));
  }
};
constexpr EscapeTable kEscape;

// The escape of each ASCII byte that needs one, padded to 8 bytes so it is written in one store;
// size 0 for the bytes that are not escaped this way (non-ASCII, which needs the UTF-8 check).
struct ShortEscape {
  char text[8] = {};
  uint8_t size = 0;
};
struct ShortEscapeTable {
  ShortEscape e[256];
  constexpr ShortEscapeTable() : e() {
    for (int c = 0; c < 0x80; ++c) {
      ShortEscape& x = e[c];
      const char two = c == '"'    ? '"'
                       : c == '\\' ? '\\'
                       : c == '\n' ? 'n'
                       : c == '\r' ? 'r'
                       : c == '\t' ? 't'
                                   : 0;
      x.text[0] = '\\';
      if (two != 0) {
        x.text[1] = two;
        x.size = 2;
      } else {
        x.text[1] = 'u';
        x.text[2] = '0';
        x.text[3] = '0';
        x.text[4] = kHex[(c >> 4) & 0xF];
        x.text[5] = kHex[c & 0xF];
        x.size = 6;
      }
    }
  }
};
constexpr ShortEscapeTable kShortEscape;

size_t FirstToEscape(const unsigned char* p, size_t i, size_t n) {
  while (i < n && !kEscape.t[p[i]]) ++i;
  return i;
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 in v needs more than a copy.
inline unsigned EscapeMaskOf(__m128i v) {
  // Control bytes and non-ASCII in one signed comparison: 0x80-0xff read as negative.
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // Pairs one bit apart in one comparison each: '<' (0x3c) and '>' (0x3e) are the bytes that
  // read 0x3e with bit 1 set, '"' (0x22) and '&' (0x26) those that read 0x26 with bit 2 set.
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3e)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
// The same for the 16 bytes at p.
inline unsigned EscapeMask16(const unsigned char* p) {
  return EscapeMaskOf(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define FQ_JSON_AVX2 1
// Writes the escaped text from src[i] on at d (where src[i] goes), 32 bytes at a time, the last
// block overlapping the bytes before it; an ASCII byte that needs an escape is written in place
// and the scan goes on after it while a whole block is left. Stops at the end of the text (i ==
// n), and otherwise at the first byte it leaves to the caller (non-ASCII, an escape with less
// than a block after it, or one that the room up to `end` cannot take with the rest of the text
// and a closing quote): i is that byte's position, the bytes before it written. Returns where
// the next byte goes. n >= 32, i < n, and d has room for n - i + 1 bytes (a block is stored
// before it is tested). Built for AVX2 and called only where the processor has it.
//
// A byte needs an escape when the classes of its two nibbles share a bit: bit 0 for controls
// (high nibble 0, 1) and non-ASCII (8 to f) with any low nibble, bit 1 for '"' (0x22) and '&'
// (0x26), bit 2 for '<' (0x3c) and '>' (0x3e), bit 3 for '\\' (0x5c).
[[gnu::target("avx2")]] char* EscapeBlocks32(const unsigned char* src, size_t& i_io, size_t n,
                                             char* d, const char* end) {
  const __m256i low_class = _mm256_setr_epi8(1, 1, 3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1,  //
                                             1, 1, 3, 1, 1, 1, 3, 1, 1, 1, 1, 1, 13, 1, 5, 1);
  const __m256i high_class = _mm256_setr_epi8(1, 1, 2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                              1, 1, 2, 4, 0, 8, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  // The two classes of each byte of v, ANDed: nonzero where the byte needs an escape.
#define FQ_JSON_CLASSES(v)                                         \
  _mm256_and_si256(                                                \
      _mm256_shuffle_epi8(low_class, _mm256_and_si256(v, nibble)), \
      _mm256_shuffle_epi8(high_class, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)))
  // Bit j set when byte j of the block needs an escape.
#define FQ_JSON_MASK(c) \
  (~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(c, _mm256_setzero_si256()))))
  size_t i = i_io;
  for (;;) {
    size_t at;
    for (; i + 32 <= n; i += 32, d += 32) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), v);
      const __m256i c = FQ_JSON_CLASSES(v);
      if (!_mm256_testz_si256(c, c)) [[unlikely]] {
        at = i + static_cast<size_t>(std::countr_zero(FQ_JSON_MASK(c)));
        goto escape;
      }
    }
    if (i == n) break;
    {
      // The output mirrors the text from the last block's start on: nothing was escaped there.
      const size_t w = n - 32;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + w));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d - (i - w)), v);
      const __m256i c = FQ_JSON_CLASSES(v);
      const uint32_t m = _mm256_testz_si256(c, c) ? 0 : FQ_JSON_MASK(c) & (~uint32_t{0} << (i - w));
      if (m == 0) {
        d += n - i;
        i = n;
        break;
      }
      at = w + static_cast<size_t>(std::countr_zero(m));
    }
  escape:
    d += at - i;
    i = at;
    {
      const ShortEscape& e = kShortEscape.e[src[at]];
      if (e.size == 0 || end - d < static_cast<ptrdiff_t>(sizeof e.text + (n - at))) break;
      std::memcpy(d, e.text, sizeof e.text);
      d += e.size;
    }
    ++i;
    if (i + 32 > n) break;  // the end, or a rest too short to leave a block mirrored
  }
#undef FQ_JSON_CLASSES
#undef FQ_JSON_MASK
  i_io = i;
  return d;
}

// Whether the processor has AVX2, asked once at start-up: a plain load for every text (what is
// written before that, during static initialisation, takes the 16-byte scan).
const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
inline bool HasAvx2() { return kHasAvx2; }
#endif

// Length of the leading run that is copied unchanged (ASCII that needs no escape), found 16
// bytes at a time. Short texts (most keys and values) are checked in one block gathered with
// overlapping loads; only a text that has something to escape is then walked byte by byte.
inline size_t CleanPrefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (unsigned m = EscapeMask16(p + i); m != 0) return i + std::countr_zero(m);
    }
    if (i == n) return n;
    // the last 16 bytes overlap what was checked, where no bit can be set
    unsigned m = EscapeMask16(p + n - 16);
    return m == 0 ? n : n - 16 + std::countr_zero(m);
  }
  // Shorter texts: 16 bytes gathered from overlapping loads inside the text (repeated bytes do
  // not change whether any needs an escape).
  alignas(16) unsigned char block[16];
  if (n >= 8) {
    std::memcpy(block, p, 8);
    std::memcpy(block + 8, p + n - 8, 8);
  } else if (n >= 4) {
    for (int k = 0; k < 16; k += 8) {
      std::memcpy(block + k, p, 4);
      std::memcpy(block + k + 4, p + n - 4, 4);
    }
  } else if (n > 0) {
    const unsigned char b[4] = {p[0], p[n / 2], p[n - 1], p[0]};
    for (int k = 0; k < 16; k += 4) std::memcpy(block + k, b, 4);
  } else {
    return 0;
  }
  return EscapeMask16(block) == 0 ? n : FirstToEscape(p, 0, n);
#else
  return FirstToEscape(p, 0, n);
#endif
}

// Copies n bytes with at most two loads and stores for texts of up to 16 bytes (a call to
// memcpy costs more than the copy for most keys and values).
inline void CopyShort(char* dst, const char* src, size_t n) {
  if (n >= 8 && n <= 16) {
    std::memcpy(dst, src, 8);
    std::memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(dst, src, 4);
    std::memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// Writes the escaped body of s (no quotes) at dst, which has room for 6 bytes per input byte.
char* EscapeBody(char* dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto put_u = [&](uint32_t c) {
    char buf[6] = {
        '\\',         'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
        kHex[c & 0xF]};
    std::memcpy(dst, buf, 6);
    dst += 6;
  };
  while (i < n) {
    unsigned char c = p[i];
    if (!kEscape.t[c]) {
      if (n - i < 16) {
        *dst++ = static_cast<char>(c);
        ++i;
        continue;
      }
      // A longer rest: the run up to the next byte to escape is found and copied at once.
      const size_t clean = CleanPrefix(s.substr(i));
      std::memcpy(dst, s.data() + i, clean);
      dst += clean;
      i += clean;
      continue;
    }
    if (c >= 0x80) {
      auto [r, width] = utf8::DecodeRune(s.substr(i));
      if (r == utf8::kRuneError && width == 1) {
        std::memcpy(dst, "\\ufffd", 6);
        dst += 6;
      } else if (r == 0x2028 || r == 0x2029) {
        put_u(r);
      } else {
        std::memcpy(dst, s.data() + i, width);
        dst += width;
      }
      i += width;
      continue;
    }
    switch (c) {
      case '"':
        *dst++ = '\\';
        *dst++ = '"';
        break;
      case '\\':
        *dst++ = '\\';
        *dst++ = '\\';
        break;
      case '\n':
        *dst++ = '\\';
        *dst++ = 'n';
        break;
      case '\r':
        *dst++ = '\\';
        *dst++ = 'r';
        break;
      case '\t':
        *dst++ = '\\';
        *dst++ = 't';
        break;
      default:  // other control characters and <, >, &
        put_u(c);
    }
    ++i;
  }
  return dst;
}

// Writes the body of s (no quotes) as it reads inside a JSON string holding a JSON string of s:
// the escapes of the inner string ("\\"" for a quote, "\\u00XX" for a control character,
// "\\ufffd" for a byte that is not UTF-8) escaped once more; "<", ">" and "&" are escaped at the
// outer level only. dst has room for 7 bytes per input byte.
char* NestedEscapeBody(char* dst, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  auto put = [&](std::string_view t) {
    std::memcpy(dst, t.data(), t.size());
    dst += t.size();
  };
  auto put_u = [&](std::string_view prefix, uint32_t c) {
    put(prefix);
    const char hex[4] = {kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF],
                         kHex[c & 0xF]};
    std::memcpy(dst, hex, 4);
    dst += 4;
  };
  while (i < n) {
    unsigned char c = p[i];
    if (!kEscape.t[c]) {
      const size_t clean = n - i < 16 ? FirstToEscape(p, i, n) - i : CleanPrefix(s.substr(i));
      std::memcpy(dst, s.data() + i, clean);
      dst += clean;
      i += clean;
      continue;
    }
    if (c >= 0x80) {
      auto [r, width] = utf8::DecodeRune(s.substr(i));
      if (r == utf8::kRuneError && width == 1) {
        put("\\\\ufffd");
      } else if (r == 0x2028 || r == 0x2029) {
        put_u("\\\\u", r);
      } else {
        std::memcpy(dst, s.data() + i, width);
        dst += width;
      }
      i += width;
      continue;
    }
    switch (c) {
      case '"':
        put("\\\\\\\"");
        break;
      case '\\':
        put("\\\\\\\\");
        break;
      case '\n':
        put("\\\\n");
        break;
      case '\r':
        put("\\\\r");
        break;
      case '\t':
        put("\\\\t");
        break;
      case '<':
      case '>':
      case '&':
        put_u("\\u", c);
        break;
      default:  // other control characters
        put_u("\\\\u", c);
    }
    ++i;
  }
  return dst;
}

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view s) {
  const size_t clean = CleanPrefix(s);
  const size_t start = out.size();
  if (clean == s.size()) {
    out.append(s);
    return;
  }
  out.resize_and_overwrite(start + clean + 6 * (s.size() - clean), [&](char* buf, size_t) {
    std::memcpy(buf + start, s.data(), clean);
    return static_cast<size_t>(EscapeBody(buf + start + clean, s.substr(clean)) - buf);
  });
}

void AppendNestedJsonString(std::string& out, std::string_view s) {
  const size_t start = out.size();
  out.resize_and_overwrite(start + 4 + 7 * s.size(), [&](char* buf, size_t) -> size_t {
    char* p = buf + start;
    std::memcpy(p, "\\\"", 2);
    p = NestedEscapeBody(p + 2, s);
    std::memcpy(p, "\\\"", 2);
    return static_cast<size_t>(p + 2 - buf);
  });
}

void AppendJsonString(std::string& out, std::string_view s) {
  JsonWriter w(out);
  w.String(s);
}

namespace {

constexpr double kPow10[] = {1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                             1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// The shortest fixed-point text of a float64 that reads back as itself, for the common values
// with few fraction digits; 0 when v is not one of them (the caller then takes the general
// shortest-form conversion).
//
// For k = 0, 1, 2, ... fraction digits, m = round(v * 10^k) is the nearest k-digit decimal as
// long as |v| * 10^k < 2^50 (the product's rounding error stays far below one half), and m /
// 10^k in double arithmetic is the correctly rounded value of that decimal, since m and 10^k
// are exact and the division rounds once. The first k at which it gives v back is the fewest
// digits; in that range two k-digit decimals are never both within v's rounding interval, so
// the digits are exactly those of the general shortest conversion.
size_t ShortFixed(char* buf, double v) {
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  const double a = std::fabs(v);
  if (!(a >= 1e-6) || a >= kLimit) return 0;
  for (int k = 0; k < 18; ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= kLimit) return 0;
    const double m = std::nearbyint(scaled);
    if (m / kPow10[k] != a) continue;
    // digits of m with the point k places from the right, zero-padded for |v| < 1
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof(digits), static_cast<uint64_t>(m));
    size_t nd = static_cast<size_t>(r.ptr - digits);
    size_t kk = static_cast<size_t>(k);
    char* p = buf;
    if (v < 0) *p++ = '-';
    if (kk == 0) {
      std::memcpy(p, digits, nd);
      p += nd;
    } else if (nd <= kk) {
      *p++ = '0';
      *p++ = '.';
      for (size_t z = nd; z < kk; ++z) *p++ = '0';
      std::memcpy(p, digits, nd);
      p += nd;
    } else {
      std::memcpy(p, digits, nd - kk);
      p += nd - kk;
      *p++ = '.';
      std::memcpy(p, digits + nd - kk, kk);
      p += kk;
    }
    return static_cast<size_t>(p - buf);
  }
  return 0;
}

// Writes the JSON number for v into buf (64 bytes); 0 for NaN and infinities.
size_t FormatJsonFloat(char* buf, double v, int bits) {
  if (std::isnan(v) || std::isinf(v)) return 0;
  if (bits != 32 && v != 0) {
    if (size_t n = ShortFixed(buf, v); n != 0) return n;
  }
  double abs = std::fabs(v);
  bool exp = false;
  if (abs != 0) {
    if (bits == 32) {
      float f = static_cast<float>(abs);
      exp = f < 1e-6f || f >= 1e21f;
    } else {
      exp = abs < 1e-6 || abs >= 1e21;
    }
  }
  std::to_chars_result r;
  auto fmt = exp ? std::chars_format::scientific : std::chars_format::fixed;
  if (bits == 32) {
    r = std::to_chars(buf, buf + 64, static_cast<float>(v), fmt);
  } else {
    r = std::to_chars(buf, buf + 64, v, fmt);
  }
  size_t len = static_cast<size_t>(r.ptr - buf);
  if (exp && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    // e-07 -> e-7
    buf[len - 2] = buf[len - 1];
    --len;
  }
  return len;
}

}  // namespace

bool AppendJsonFloat(std::string& out, double v, int bits) {
  char buf[64];
  size_t n = FormatJsonFloat(buf, v, bits);
  if (n == 0) return false;
  out.append(buf, n);
  return true;
}

// ---- base64 --------------------------------------------------------------------------------

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
void AppendBase64(std::string& out, std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t n = in.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    out.append(q, 4);
  }
  if (n - i == 1) {
    uint32_t v = p[i] << 16;
    char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
    out.append(q, 4);
  } else if (n - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    char q[4] = {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
    out.append(q, 4);
  }
}
int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
bool Base64LineBreak(char c) { return c == '\r' || c == '\n'; }

Error IllegalBase64(size_t at) { return Errorf("illegal base64 data at input byte %d", at); }

void EmitBase64(std::string& out, uint32_t acc, int digits) {
  // `digits` six-bit digits are in the low bits of acc.
  acc <<= 6 * (4 - digits);
  out.push_back(static_cast<char>(acc >> 16));
  if (digits > 2) out.push_back(static_cast<char>((acc >> 8) & 0xFF));
  if (digits > 3) out.push_back(static_cast<char>(acc & 0xFF));
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  AppendBase64(out, bytes);
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return Errorf("illegal base64 data at input byte %d", text.size());
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = B64Value(c)) < 0) {
        return Errorf("illegal base64 data at input byte %d", i + k);
      }
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>((w >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(w & 0xFF));
  }
  return out;
}

Result<std::string> DecodeStdBase64(std::string_view text, bool padded) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (Base64LineBreak(c)) continue;
    if (c == '=') {
      if (!padded || digits < 2) return IllegalBase64(i);
      // One "=" after three digits, two after two; then only line breaks.
      int pads = 4 - digits;
      size_t j = i;
      for (; j < text.size() && pads > 0; ++j) {
        if (Base64LineBreak(text[j])) continue;
        if (text[j] != '=') return IllegalBase64(j);
        --pads;
      }
      if (pads > 0) return IllegalBase64(text.size());
      for (; j < text.size(); ++j) {
        if (!Base64LineBreak(text[j])) return IllegalBase64(j);
      }
      EmitBase64(out, acc, digits);
      return out;
    }
    const int v = B64Value(c);
    if (v < 0) return IllegalBase64(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++digits == 4) {
      EmitBase64(out, acc, 4);
      acc = 0;
      digits = 0;
    }
  }
  if (digits == 0) return out;
  if (padded || digits == 1) return IllegalBase64(text.size());
  EmitBase64(out, acc, digits);
  return out;
}

// ---- time text -----------------------------------------------------------------------------

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  auto secs = floor<seconds>(ns);
  int64_t frac = (ns - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{sys_days{days}};
  hh_mm_ss hms{secs - days};
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            hms.hours().count(), hms.minutes().count(),
                            static_cast<int64_t>(hms.seconds().count()));
  if (frac != 0) {
    std::string f = Sprintf("%09d", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out.push_back('.');
    out.append(f);
  }
  out.push_back('Z');
  return out;
}

Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return Errorf("parsing time %q as RFC 3339: invalid time", text); };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int64_t scale = 100000000;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      frac += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Whole seconds first: years 0000-9999 fit in them, not all in nanoseconds; a time past
  // the years a time point holds (1677 to 2262) is held to them.
  const auto tp = sys_days{ymd} + hours(h) + minutes(mi) + seconds(s) - seconds(offset);
  const int64_t secs = duration_cast<seconds>(tp.time_since_epoch()).count();
  const auto whole = CheckedDuration<seconds>(secs);
  if (!whole) return secs > 0 ? system_clock::time_point::max() : system_clock::time_point::min();
  return ClampedAdd(system_clock::time_point(*whole), nanoseconds(frac));
}

// ---- writer --------------------------------------------------------------------------------

void JsonWriter::Grow(size_t n) {
  size_t want = std::max({out_.size() * 2, len_ + n, size_t{256}});
  // Room the text already has (reserved by the caller, or left by an earlier writer) is taken
  // before any more is asked for.
  if (out_.capacity() >= len_ + n) want = out_.capacity();
  // Room, not text: the writer keeps its length in len_ and cuts the string to it at the end.
  out_.resize_and_overwrite(want, [want](char*, size_t) { return want; });
}

#if defined(FQ_JSON_AVX2)
// Texts of a block and more: 32 bytes at a time, with room for a few escapes; what the block
// scan leaves is written as Escaped writes a text from a byte on.
[[gnu::always_inline]] inline void JsonWriter::EscapedLongAt(std::string_view s, char* d) {
  const size_t n = s.size();
  *d++ = '"';
  size_t i = 0;
  d = EscapeBlocks32(reinterpret_cast<const unsigned char*>(s.data()), i, n, d,
                     out_.data() + out_.size());
  len_ = static_cast<size_t>(d - out_.data());
  if (i == n) {
    *d = '"';
    ++len_;
    return;
  }
  EscapedFrom(s, i, Reserve(n - i + 1), true);
}
#endif

void JsonWriter::Escaped(std::string_view s) {
#if defined(__SSE2__)
  if (const size_t n = s.size(); n >= 16) {
    // A longer text is copied as it is checked, 16 or 32 bytes at a time: one pass over it. An
    // ASCII byte that needs an escape (most often the carriage return ending a line of a CRLF file)
    // is written in place and the block scan goes on after it; from a non-ASCII byte on, the rest
    // is escaped behind the part already written (room that grows keeps what it holds).
#if defined(FQ_JSON_AVX2)
    if (n >= 32 && HasAvx2()) return EscapedLongAt(s, Reserve(n + 2 + 16));
#endif
    char* d = Reserve(n + 2);
    *d++ = '"';
    return EscapedFrom(s, 0, d, false);
  }
#endif
  size_t clean = CleanPrefix(s);
  if (clean != s.size()) {
    EscapedSlow(s, clean);
    return;
  }
  char* p = Reserve(s.size() + 2);
  *p++ = '"';
  CopyShort(p, s.data(), s.size());
  p[s.size()] = '"';
  len_ += s.size() + 2;
}

void JsonWriter::EscapedFrom(std::string_view s, size_t i, char* d, bool escaped) {
#if defined(__SSE2__)
  {
    const size_t n = s.size();
    const auto* src = reinterpret_cast<const unsigned char*>(s.data());
    // Writes the escape of src[at], the first byte from i on that needs one, after the clean
    // bytes before it (already at d for those a block store wrote); false for a non-ASCII byte,
    // whose rest is then escaped by escape_rest.
    auto escape_one = [&](size_t at) -> bool {
      d += at - i;
      i = at;
      const ShortEscape& e = kShortEscape.e[src[at]];
      if (e.size == 0) return false;
      // Room for this escape, the rest as it is and the closing quote.
      const size_t written = static_cast<size_t>(d - out_.data());
      len_ = written;
      d = Reserve(sizeof e.text + (n - at));
      std::memcpy(d, e.text, sizeof e.text);
      d += e.size;
      ++i;
      return true;
    };
    auto escape_rest = [&] {
      len_ = static_cast<size_t>(d - out_.data());
      char* q = EscapeBody(Reserve((n - i) * 6 + 1), s.substr(i));
      *q++ = '"';
      len_ = static_cast<size_t>(q - out_.data());
    };
    for (;;) {
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        const unsigned m = EscapeMaskOf(v);
        if (m == 0) {
          i += 16;
          d += 16;
          continue;
        }
        if (!escape_one(i + static_cast<size_t>(std::countr_zero(m)))) return escape_rest();
        escaped = true;
      }
      if (i == n) break;
      // The last bytes: the 16 that end the text, of which those before i were handled.
      const size_t w = n - 16;
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + w));
      const unsigned m = EscapeMaskOf(v) & (~0u << (i - w));
      if (!escaped) {
        // Nothing escaped yet: the output mirrors the text, so the block goes where it belongs.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d - (i - w)), v);
      } else {
        CopyShort(d, s.data() + i, (m == 0 ? n : w + std::countr_zero(m)) - i);
      }
      if (m == 0) {
        d += n - i;
        i = n;
        break;
      }
      if (!escape_one(w + static_cast<size_t>(std::countr_zero(m)))) return escape_rest();
      escaped = true;
    }
    *d++ = '"';
    len_ = static_cast<size_t>(d - out_.data());
  }
#else
  (void)escaped;
  len_ = static_cast<size_t>(d - out_.data());
  char* q = EscapeBody(Reserve((s.size() - i) * 6 + 1), s.substr(i));
  *q++ = '"';
  len_ = static_cast<size_t>(q - out_.data());
#endif
}

void JsonWriter::EscapedSlow(std::string_view s, size_t clean) {
  char* start = Reserve(clean + (s.size() - clean) * 6 + 2);
  char* p = start;
  *p++ = '"';
  std::memcpy(p, s.data(), clean);
  p = EscapeBody(p + clean, s.substr(clean));
  *p++ = '"';
  len_ += static_cast<size_t>(p - start);
}

void JsonWriter::StringBetween(std::string_view before, std::string_view s,
                               std::string_view after) {
  Separate();
  const size_t n = s.size();
  // Room for all of it when the string needs no escape, and for a few escapes.
  char* d = Reserve(before.size() + n + 3 + after.size() + 16);
  // The piece before is most often a line's object start of up to 64 bytes: copied in place.
  if (const size_t b = before.size(); b > 16 && b <= 64) {
    const char* from = before.data();
    std::memcpy(d, from, 16);
    std::memcpy(d + (b > 32 ? 16 : b - 16), from + (b > 32 ? 16 : b - 16), 16);
    if (b > 32) {
      std::memcpy(d + b - 32, from + b - 32, 16);
      std::memcpy(d + b - 16, from + b - 16, 16);
    }
  } else {
    std::memcpy(d, before.data(), b);
  }
  d += before.size();
#if defined(FQ_JSON_AVX2)
  if (n >= 32 && HasAvx2()) {
    EscapedLongAt(s, d);  // as Escaped writes it, without its call
  } else
#endif
  {
    len_ = static_cast<size_t>(d - out_.data());
    Escaped(s);
  }
  d = Reserve(after.size() + 1);
  *d++ = ',';  // the string is a value: what follows it is separated
  std::memcpy(d, after.data(), after.size());
  len_ += after.size() + 1;
  need_comma_ = true;
}

void JsonWriter::Bytes(std::string_view bytes) {
  Separate();
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4 + 2);
  text.push_back('"');
  AppendBase64(text, bytes);
  text.push_back('"');
  char* p = Reserve(text.size());
  std::memcpy(p, text.data(), text.size());
  len_ += text.size();
  need_comma_ = true;
}

void JsonWriter::Int(int64_t v) {
  Separate();
  char* p = Reserve(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  need_comma_ = true;
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  char* p = Reserve(24);
  len_ += static_cast<size_t>(std::to_chars(p, p + 24, v).ptr - p);
  need_comma_ = true;
}

void JsonWriter::Float(double v, int bits) {
  // Integral values below 2^53 print the same as their integer; to_chars on an integer is
  // several times cheaper than the shortest-float search. -0 keeps its sign, so it is excluded.
  if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    Int(static_cast<int64_t>(v));
    return;
  }
  Separate();
  char* p = Reserve(64);
  size_t n = FormatJsonFloat(p, v, bits);
  if (n == 0) {
    Fail(Errorf("json: unsupported value: %s", FormatFloatShortest(v, bits)));
    std::memcpy(p, "null", 4);
    n = 4;
  }
  len_ += n;
  need_comma_ = true;
}

void JsonWriter::Write(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull:
      Null();
      return;
    case ValueKind::kText:
      String(*v.AsText());
      return;
    case ValueKind::kTagged:
      String(*v.AsTagged(v.Tag()));
      return;
    case ValueKind::kBytes:
      Bytes(*v.AsBytesView());
      return;
    case ValueKind::kBool:
      Bool(*v.AsBool());
      return;
    case ValueKind::kInt8:
    case ValueKind::kInt16:
    case ValueKind::kInt32:
    case ValueKind::kInt64:
    case ValueKind::kInt:
      Int(*v.WidenSigned());
      return;
    case ValueKind::kUint8:
    case ValueKind::kUint16:
    case ValueKind::kUint32:
    case ValueKind::kUint64:
    case ValueKind::kUint:
      Uint(*v.WidenUnsigned());
      return;
    case ValueKind::kFloat32:
      Float(*v.AsFloat32(), 32);
      return;
    case ValueKind::kFloat64:
      Float(*v.AsFloat64(), 64);
      return;
    case ValueKind::kTextList:
      BeginArray();
      for (const auto& s : *v.AsTextList()) String(s);
      EndArray();
      return;
    case ValueKind::kList:
      BeginArray();
      for (const auto& e : *v.AsList()) {
        Write(e);
        if (!ok()) return;
      }
      EndArray();
      return;
    case ValueKind::kMap:
      BeginObject();
      for (const auto& [k, e] : *v.AsMap()) {
        Key(k);
        Write(e);
        if (!ok()) return;
      }
      EndObject();
      return;
    case ValueKind::kTextMap:
      BeginObject();
      for (const auto& [k, e] : *v.AsTextMap()) {
        Key(k);
        String(e);
      }
      EndObject();
      return;
    case ValueKind::kObject: {
      auto plain = v.AsObject()->ToValue();
      if (!plain) {
        Fail(Errorf("json: unsupported type: %s", v.TypeName()));
        Null();
        return;
      }
      Write(*plain);
      return;
    }
  }
}

Result<std::string> ToJson(const Value& v) {
  // The text is written into a buffer kept by the thread and copied out once at its final size,
  // instead of growing a new string several times per document. An object whose plain form is
  // itself made with ToJson finds the buffer taken and writes on its own.
  thread_local std::string scratch;
  thread_local bool scratch_taken = false;
  auto write = [&v](std::string& out) -> Result<void> {
    JsonWriter w(out);
    w.Write(v);
    w.Finish();
    if (!w.ok()) return *w.error();
    return Ok();
  };
  if (scratch_taken) {
    std::string out;
    if (auto r = write(out); !r) return r.error();
    return out;
  }
  scratch_taken = true;
  scratch.clear();
  auto written = write(scratch);
  scratch_taken = false;
  if (!written) return written.error();
  std::string out(scratch);
  constexpr size_t kKeep = 1 << 20;  // a rare huge document does not stay allocated
  if (scratch.capacity() > kKeep) std::string().swap(scratch);
  return out;
}

void WriteJsonNode(JsonWriter& w, const Node& n) {
  switch (n.type) {
    case Node::Type::kNull:
      w.Null();
      return;
    case Node::Type::kScalar:
      if (n.style == Node::Style::kQuoted) {
        w.String(n.text);
      } else {
        w.Raw(n.text);  // numbers and booleans from the record encoders
      }
      return;
    case Node::Type::kSequence:
      w.BeginArray();
      for (const auto& e : n.items) WriteJsonNode(w, e);
      w.EndArray();
      return;
    case Node::Type::kMapping:
      w.BeginObject();
      for (const auto& e : n.entries) {
        w.Key(e.key);
        WriteJsonNode(w, e.value);
      }
      w.EndObject();
      return;
  }
}

// ---- reader --------------------------------------------------------------------------------

namespace {

using boost::json::error_code;
using bsv = boost::json::string_view;

std::string_view SV(bsv s) { return std::string_view(s.data(), s.size()); }

// Replaces invalid UTF-8 by U+FFFD, as text read from JSON must be valid.
void FixUtf8(std::string& s) {
  for (unsigned char c : s) {
    if (c >= 0x80) {
      if (!utf8::Valid(s)) s = utf8::ToValid(s);
      return;
    }
  }
}
bool AllAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Whether the parser's own conversion of this number is already the correctly rounded one. It
// computes mantissa * 10^e (or / 10^-e) in one double operation, which is exact rounding when
// the mantissa fits 53 bits and |e| <= 22: true of any number without an exponent written with
// at most 15 digits.
bool IsExactlyConverted(std::string_view number) {
  size_t digits = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != '.' && c != '-') {
      return false;  // an exponent
    }
  }
  return digits <= 15;
}

// Builds fq::Value directly from the parser's events.
class ValueHandler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  struct Options {
    bool keep_integers = false;
    bool fix_utf8 = false;  // the parser let invalid UTF-8 through: replace it
  };
  explicit ValueHandler(Options options) : options_(options) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    Push(false);
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    // Move into an exactly sized list so that the frame keeps its capacity for the next one.
    Frame& f = frames_[depth_ - 1];
    ValueList items(std::make_move_iterator(f.items.begin()),
                    std::make_move_iterator(f.items.end()));
    f.items.clear();
    --depth_;
    EmitBase64(std::move(items));
    return true;
  }
  bool on_object_begin(error_code&) {
    Push(true);
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Frame& f = frames_[depth_ - 1];
    ValueMap m = ValueMap::FromEntries(f.entries);
    f.entries.clear();
    --depth_;
    EmitBase64(std::move(m));
    return true;
  }
  bool on_string_part(bsv s, std::size_t, error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bsv s, std::size_t, error_code&) {
    if (scratch_.empty() && (!options_.fix_utf8 || AllAscii(SV(s)))) {
      EmitBase64(SV(s));
      return true;
    }
    scratch_.append(s.data(), s.size());
    if (options_.fix_utf8) FixUtf8(scratch_);
    EmitBase64(std::string_view(scratch_));
    scratch_.clear();
    return true;
  }
  bool on_key_part(bsv s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bsv s, std::size_t, error_code&) {
    auto& entries = frames_[depth_ - 1].entries;
    if (key_.empty()) {
      entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(s.data(), s.size()),
                           std::forward_as_tuple());
      if (options_.fix_utf8) FixUtf8(entries.back().first);
      return true;
    }
    key_.append(s.data(), s.size());
    if (options_.fix_utf8) FixUtf8(key_);
    entries.emplace_back(std::move(key_), Value());
    key_.clear();
    return true;
  }
  bool on_number_part(bsv s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, bsv s, error_code&) {
    // "-0" is the float -0 (the sign the writer keeps), not the integer zero.
    const bool negative_zero =
        i == 0 && (number_.empty() ? !s.empty() && s[0] == '-' : number_[0] == '-');
    number_.clear();
    if (options_.keep_integers) {
      EmitBase64(Value::Int64(i));
    } else {
      EmitBase64(negative_zero ? -0.0 : static_cast<double>(i));
    }
    return true;
  }
  bool on_uint64(uint64_t u, bsv, error_code&) {
    number_.clear();
    if (options_.keep_integers) {
      EmitBase64(Value::Uint64(u));
    } else {
      EmitBase64(static_cast<double>(u));
    }
    return true;
  }
  bool on_double(double d, bsv s, error_code& ec) {
    // A number beyond the float range has no value to read (and no JSON form to write back).
    if (std::isinf(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    if (number_.empty() && IsExactlyConverted(SV(s))) {
      EmitBase64(d);
      return true;
    }
    // Re-read the text so that every float round-trips exactly.
    number_.append(s.data(), s.size());
    double exact = d;
    auto r = std::from_chars(number_.data(), number_.data() + number_.size(), exact);
    if (r.ec != std::errc()) exact = d;
    number_.clear();
    EmitBase64(exact);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    EmitBase64(b);
    return true;
  }
  bool on_null(error_code&) {
    Slot();  // the slot is null already
    return true;
  }
  bool on_comment_part(bsv, error_code&) { return true; }
  bool on_comment(bsv, error_code&) { return true; }

  Value Take() { return std::move(result_); }

  // Makes the handler ready for the next document while keeping the frames' capacity.
  void Reset() {
    for (Frame& f : frames_) {
      f.entries.clear();
      f.items.clear();
    }
    depth_ = 0;
    scratch_.clear();
    key_.clear();
    number_.clear();
    result_ = Value();
  }

 private:
  struct Frame {
    bool object = false;
    ValueMap::Entries entries;
    ValueList items;
  };

  void Push(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    frames_[depth_].object = object;
    ++depth_;
  }
  // Where the next value goes: the entry of the last key, a new list element or the result.
  // The slot holds null.
  Value* Slot() {
    if (depth_ == 0) return &result_;
    Frame& f = frames_[depth_ - 1];
    if (f.object) return &f.entries.back().second;
    return &f.items.emplace_back();
  }
  // Builds the value in its slot (no temporary to move, which matters at this rate).
  template <class A>
  void EmitBase64(A&& a) {
    Value* slot = Slot();
    slot->~Value();
    new (slot) Value(std::forward<A>(a));
  }

  Options options_;
  std::vector<Frame> frames_;
  size_t depth_ = 0;
  std::string scratch_;
  std::string key_;
  std::string number_;
  Value result_;
};

// Builds a document tree (for described records).
class NodeHandler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    stack_.push_back(Node::Sequence());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) { return Pop(); }
  bool on_object_begin(error_code&) {
    stack_.push_back(Node::Mapping());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) { return Pop(); }
  bool on_string_part(bsv s, std::size_t, error_code&) {
    scratch_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bsv s, std::size_t, error_code&) {
    scratch_.append(s.data(), s.size());
    FixUtf8(scratch_);
    EmitBase64(Node::Text(scratch_));
    scratch_.clear();
    return true;
  }
  bool on_key_part(bsv s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bsv s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    FixUtf8(key_);
    stack_.back().entries.push_back(NodeEntry{std::move(key_), 0, Node()});
    key_.clear();
    return true;
  }
  bool on_number_part(bsv s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, bsv s, error_code&) { return Number(s); }
  bool on_uint64(uint64_t, bsv s, error_code&) { return Number(s); }
  bool on_double(double d, bsv s, error_code& ec) {
    if (std::isinf(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return Number(s);
  }
  bool on_bool(bool b, error_code&) {
    EmitBase64(Node::Token(b ? "true" : "false"));
    return true;
  }
  bool on_null(error_code&) {
    EmitBase64(Node::Null());
    return true;
  }
  bool on_comment_part(bsv, error_code&) { return true; }
  bool on_comment(bsv, error_code&) { return true; }

  Node Take() { return std::move(result_); }

 private:
  bool Number(bsv s) {
    number_.append(s.data(), s.size());
    EmitBase64(Node::Token(number_));
    number_.clear();
    return true;
  }
  bool Pop() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    EmitBase64(std::move(n));
    return true;
  }
  void EmitBase64(Node n) {
    if (stack_.empty()) {
      result_ = std::move(n);
    } else if (stack_.back().IsMapping()) {
      stack_.back().entries.back().value = std::move(n);
    } else {
      stack_.back().items.push_back(std::move(n));
    }
  }

  std::vector<Node> stack_;
  std::string scratch_;
  std::string key_;
  std::string number_;
  Node result_;
};

// Reads the string values at a few paths (ReadJsonTexts). `live` marks the paths whose
// segments so far match the chain of open containers; a value whose key or index matches a
// live path's next segment replaces what an earlier one gave that path, as the last of
// repeated keys wins in ParseJson.
class TextsHandler {
 public:
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);

  struct Found {
    bool text = false;
    size_t begin = 0, end = 0;  // in storage
  };

  // Ready for the next document, keeping the frames' capacity.
  void Reset(std::span<const std::span<const std::string_view>> paths, std::vector<Found>* found,
             std::string* storage) {
    paths_ = paths;
    found_ = found;
    storage_ = storage;
    frames_.clear();
    key_.clear();
    in_string_ = in_number_ = false;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    Push(false, Begin());
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_object_begin(error_code&) {
    Push(true, Begin());
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_string_part(bsv s, std::size_t, error_code&) {
    if (!in_string_) {
      in_string_ = true;
      string_targets_ = Begin();
      string_begin_ = storage_->size();
    }
    if (string_targets_ != 0) storage_->append(s.data(), s.size());
    return true;
  }
  bool on_string(bsv s, std::size_t n, error_code& ec) {
    on_string_part(s, n, ec);
    in_string_ = false;
    for (uint64_t t = string_targets_; t != 0; t &= t - 1) {
      (*found_)[std::countr_zero(t)] = Found{true, string_begin_, storage_->size()};
    }
    return true;
  }
  bool on_key_part(bsv s, std::size_t, error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bsv s, std::size_t, error_code&) {
    // The live paths whose next segment is this key.
    std::string_view key = SV(s);
    if (!key_.empty()) {
      key_.append(s.data(), s.size());
      key = key_;
    }
    Frame& f = frames_.back();
    const size_t depth = frames_.size() - 1;
    f.matches = 0;
    for (uint64_t t = f.live; t != 0; t &= t - 1) {
      const int p = std::countr_zero(t);
      if (paths_[p][depth] == key) f.matches |= uint64_t{1} << p;
    }
    key_.clear();
    return true;
  }
  bool on_number_part(bsv, error_code&) {
    if (!in_number_) {
      in_number_ = true;
      Begin();
    }
    return true;
  }
  bool on_int64(int64_t, bsv, error_code&) { return Number(); }
  bool on_uint64(uint64_t, bsv, error_code&) { return Number(); }
  bool on_double(double d, bsv, error_code& ec) {
    // As ParseJson: a number beyond the float range has no value.
    if (std::isinf(d)) {
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    return Number();
  }
  bool on_bool(bool, error_code&) {
    Begin();
    return true;
  }
  bool on_null(error_code&) {
    Begin();
    return true;
  }
  bool on_comment_part(bsv, error_code&) { return true; }
  bool on_comment(bsv, error_code&) { return true; }

 private:
  struct Frame {
    bool object = false;
    size_t index = 0;  // of the next element (lists)
    uint64_t live = 0;
    uint64_t matches = 0;  // the live paths the last key continues (objects)
  };

  bool Number() {
    if (!in_number_) Begin();
    in_number_ = false;
    return true;
  }
  // A value begins: the paths it ends (now unset, for a string to fill), and those it
  // continues (the live ones of a container it opens).
  uint64_t Begin() {
    next_live_ = 0;
    if (frames_.empty()) {
      // The document itself: every path starts inside it.
      next_live_ = paths_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << paths_.size()) - 1;
      return 0;
    }
    Frame& parent = frames_.back();
    const size_t depth = frames_.size() - 1;  // the segment this value answers
    uint64_t matching = 0;
    if (parent.object) {
      matching = parent.matches;
    } else {
      const size_t index = parent.index++;
      for (uint64_t t = parent.live; t != 0; t &= t - 1) {
        const int p = std::countr_zero(t);
        if (IsIndex(paths_[p][depth], index)) matching |= uint64_t{1} << p;
      }
    }
    uint64_t ends = 0;
    for (uint64_t t = matching; t != 0; t &= t - 1) {
      const int p = std::countr_zero(t);
      const auto& path = paths_[p];
      (*found_)[p] = Found{};  // replaced by this value, whatever it is
      if (path.size() == depth + 1) {
        ends |= uint64_t{1} << p;
      } else {
        next_live_ |= uint64_t{1} << p;
      }
    }
    return ends;
  }
  void Push(bool object, uint64_t) {
    Frame& f = frames_.emplace_back();
    f.object = object;
    f.live = next_live_;
  }
  static bool IsIndex(std::string_view seg, size_t index) {
    size_t n = 0;
    if (seg.empty()) return false;
    auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
    return ec == std::errc() && end == seg.data() + seg.size() && n == index;
  }

  std::span<const std::span<const std::string_view>> paths_;
  std::vector<Found>* found_ = nullptr;
  std::string* storage_ = nullptr;
  std::vector<Frame> frames_;
  std::string key_;
  uint64_t next_live_ = 0;
  uint64_t string_targets_ = 0;
  size_t string_begin_ = 0;
  bool in_string_ = false;
  bool in_number_ = false;
};

boost::json::parse_options ParseOptions(bool allow_invalid_utf8) {
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = allow_invalid_utf8;
  opt.max_depth = 1000;
  return opt;
}

template <class Parser>
Result<void> Run(Parser& p, std::string_view text) {
  error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) {
    // write_some stops after the document; anything but white space after it is an error
    for (size_t i = n; i < text.size(); ++i) {
      char c = text[i];
      if (!ascii::IsJsonSpace(c)) {
        return Errorf("invalid character %q after top-level value", std::string(1, c));
      }
    }
  }
  if (ec) {
    if (std::all_of(text.begin(), text.end(), ascii::IsJsonSpace)) {
      return Errorf("unexpected end of JSON input");
    }
    return Errorf("invalid JSON at offset %d: %s", n, ec.message());
  }
  return Ok();
}

}  // namespace

Result<Value> ParseJson(std::string_view text, const JsonReadOptions& options) {
  // The parser's own UTF-8 check is the fast path; only a document that fails it is read
  // again with invalid sequences let through and replaced by U+FFFD.
  // One parser per thread and option keeps its frames allocated from one document to the next.
  {
    using StrictParser = boost::json::basic_parser<ValueHandler>;
    thread_local StrictParser as_float(ParseOptions(false), ValueHandler::Options{false, false});
    thread_local StrictParser as_int(ParseOptions(false), ValueHandler::Options{true, false});
    StrictParser& p = options.keep_integers ? as_int : as_float;
    p.reset();
    p.handler().Reset();
    bool ok = static_cast<bool>(Run(p, text));
    Value v = p.handler().Take();
    p.handler().Reset();
    if (ok) return v;
  }
  boost::json::basic_parser<ValueHandler> p(ParseOptions(true),
                                            ValueHandler::Options{options.keep_integers, true});
  if (auto r = Run(p, text); !r) return r.error();
  return p.handler().Take();
}

bool ReadJsonTexts(std::string_view text, std::span<const std::span<const std::string_view>> paths,
                   std::vector<std::optional<std::string_view>>& out, std::string& storage) {
  if (paths.size() > 64) return false;
  for (const auto& path : paths) {
    if (path.empty()) return false;
  }
  // One parser per thread keeps its frames allocated from one document to the next.
  thread_local boost::json::basic_parser<TextsHandler> p(ParseOptions(false));
  thread_local std::vector<TextsHandler::Found> found;
  found.assign(paths.size(), TextsHandler::Found{});
  storage.clear();
  p.reset();
  p.handler().Reset(paths, &found, &storage);
  if (!Run(p, text)) return false;
  out.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    out[i] = found[i].text ? std::optional<std::string_view>(std::string_view(storage).substr(
                                 found[i].begin, found[i].end - found[i].begin))
                           : std::nullopt;
  }
  return true;
}

Result<Node> ParseJsonNode(std::string_view text) {
  boost::json::basic_parser<NodeHandler> p(ParseOptions(true));
  if (auto r = Run(p, text); !r) return r.error();
  return p.handler().Take();
}

void WriteTextIfAny(JsonWriter& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

void WriteTextMapIfAny(JsonWriter& w, std::string_view key,
                       const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

}  // namespace fq::codec
