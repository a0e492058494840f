/*
 * Decodes, encodes and classifies Unicode characters held as UTF-8 bytes. DecodeRune is the base
 * of the text functions: Valid, RuneCount, ToValid and TrimSpace step through their input by the
 * width it returns. On non-empty input that width is at least 1, so their loops advance even over
 * broken bytes. A result of kRuneError with width 1 marks an invalid byte, and callers must test
 * both parts, because a properly encoded U+FFFD has width 3. Nothing here keeps state between
 * calls.
 */
#include "fq/base/utf8.h"

#include <algorithm>
#include <iterator>

namespace fq::utf8 {

std::pair<uint32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the low six bits of byte i, or -1 when the byte is absent or not of the form 10xxxxxx,
  // so truncated and malformed sequences take the same error path.
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which fit in one
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    return {((b0 & 0x1Fu) << 6) | static_cast<uint32_t>(c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    // After E0, a payload below 0x20 would give a value under 0x800, which two bytes can hold.
    if (b0 == 0xE0 && c1 < 0x20) return {kRuneError, 1};   // overlong
    // ED with payload 0x20 is 0xD000 | 0x800 = 0xD800, the first surrogate.
    if (b0 == 0xED && c1 >= 0x20) return {kRuneError, 1};  // surrogates
    int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    return {((b0 & 0x0Fu) << 12) | (static_cast<uint32_t>(c1) << 6) | static_cast<uint32_t>(c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    // Below 0x10 the value would stay under 0x10000 and belongs in three bytes.
    if (b0 == 0xF0 && c1 < 0x10) return {kRuneError, 1};
    // F4 with payload 0x10 would be 0x110000, just past the last code point, 0x10FFFF.
    if (b0 == 0xF4 && c1 >= 0x10) return {kRuneError, 1};
    int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    int c3 = cont(3);
    if (c3 < 0) return {kRuneError, 1};
    return {((b0 & 0x07u) << 18) | (static_cast<uint32_t>(c1) << 12) |
                (static_cast<uint32_t>(c2) << 6) | static_cast<uint32_t>(c3),
            4};
  }
  // Reached by a stray continuation byte, by C0 and C1, and by F5 to FF. Width 1 lets the caller
  // try again at the next byte.
  return {kRuneError, 1};
}

void AppendRune(std::string& out, uint32_t r) {
  // Replaced before the length is chosen, so the branches below see encodable values only; U+FFFD
  // itself takes the three-byte branch.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3 and the low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Works by exclusion: a value that none of the tests rejects counts as printable, unassigned code
// points included.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;   // C1 controls and the no-break space
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format controls
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  if (r > 0x10FFFF) return false;
  return true;
}

namespace {

// Both ends belong to the range. IsNumber's binary search needs the table sorted by lo and free of
// overlaps.
struct RuneRange {
  uint32_t lo;
  uint32_t hi;
};

// Generated from the Unicode 14 character database: every range of category Nd, Nl or No.
constexpr RuneRange kNumberRanges[] = {
    {0x30, 0x39},       {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0x9F4, 0x9F9},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},
    {0xB66, 0xB6F},     {0xB72, 0xB77},     {0xBE6, 0xBF2},     {0xC66, 0xC6F},
    {0xC78, 0xC7E},     {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},
    {0x1040, 0x1049},   {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},
    {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1810, 0x1819},   {0x1946, 0x194F},
    {0x19D0, 0x19DA},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},
    {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},
    {0x2074, 0x2079},   {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},
    {0x2460, 0x249B},   {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},
    {0x3007, 0x3007},   {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},
    {0x3220, 0x3229},   {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},
    {0x32B1, 0x32BF},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},
    {0xAA50, 0xAA59},   {0xABF0, 0xABF9},   {0xFF10, 0xFF19},   {0x10107, 0x10133},
    {0x10140, 0x10178}, {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323},
    {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9},
    {0x10858, 0x1085F}, {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF},
    {0x10916, 0x1091B}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
    {0x10A40, 0x10A48}, {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF},
    {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF},
    {0x10D30, 0x10D39}, {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54},
    {0x10FC5, 0x10FCB}, {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B},
    {0x118E0, 0x118F2}, {0x11950, 0x11959}, {0x11C50, 0x11C6C}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69},
    {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96},
    {0x1D2E0, 0x1D2F3}, {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149},
    {0x1E2F0, 0x1E2F9}, {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB},
    {0x1ECAD, 0x1ECAF}, {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D},
    {0x1F100, 0x1F10C}, {0x1FBF0, 0x1FBF9}};

}  // namespace

// The ASCII span from tab to carriage return covers U+0009 to U+000D. U+200B, just past the U+2000
// block tested below, is not a space here.
bool IsSpace(uint32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  if (r == 0x85 || r == 0xA0 || r == 0x1680) return true;
  if (r >= 0x2000 && r <= 0x200A) return true;
  return r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool IsNumber(uint32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  const RuneRange* lo = std::begin(kNumberRanges);
  const RuneRange* hi = std::end(kNumberRanges);
  // Finds the first range that starts after r, so only the one before it can hold r. For 0xB3 that
  // is {0xB2, 0xB3}, a hit; for 0xB5 it is the same range, but 0xB5 lies above its end.
  auto it = std::upper_bound(lo, hi, r, [](uint32_t v, const RuneRange& g) { return v < g.lo; });
  return it != lo && r <= (it - 1)->hi;
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    i += DecodeRune(s.substr(i)).second;
    ++n;
  }
  return n;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto [r, w] = DecodeRune(s.substr(i));
    // Bad bytes are replaced one by one, so two in a row give two U+FFFD. Each grows from one byte
    // to three, and the output may pass the reserved size.
    if (r == kRuneError && w == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  // An invalid byte decodes to U+FFFD, which is not a space, so trimming stops there.
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    // The last rune starts at the last byte that is not a continuation byte (10xxxxxx).
    size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, the most a rune can have. For "a" followed
    // by E2 80 83, start goes from 3 to 1, and decoding there gives U+2003 with width 3, which
    // ends exactly at the size.
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto [r, width] = DecodeRune(s.substr(start));
    if (start + width != s.size()) {  // not one whole rune: an invalid byte, never a space
      break;
    }
    if (!IsSpace(r)) break;
    s.remove_suffix(width);
  }
  return s;
}

}  // namespace fq::utf8
