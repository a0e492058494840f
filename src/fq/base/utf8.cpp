#include "fq/base/utf8.h"

namespace fq::utf8 {

std::pair<uint32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {((b0 & 0x1Fu) << 6) | static_cast<uint32_t>(c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xE0 && c1 < 0x20) return {kRuneError, 1};   // overlong
    if (b0 == 0xED && c1 >= 0x20) return {kRuneError, 1};  // surrogates
    int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    return {((b0 & 0x0Fu) << 12) | (static_cast<uint32_t>(c1) << 6) | static_cast<uint32_t>(c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    if (b0 == 0xF0 && c1 < 0x10) return {kRuneError, 1};
    if (b0 == 0xF4 && c1 >= 0x10) return {kRuneError, 1};
    int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    int c3 = cont(3);
    if (c3 < 0) return {kRuneError, 1};
    return {((b0 & 0x07u) << 18) | (static_cast<uint32_t>(c1) << 12) |
                (static_cast<uint32_t>(c2) << 6) | static_cast<uint32_t>(c3),
            4};
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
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

bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA1) return false;  // C1 controls and the no-break space
  if (r == 0xAD) return false;  // soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format controls
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xF0000) return false;
  if (r > 0x10FFFF) return false;
  return true;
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
    if (r == kRuneError && w == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, w));
    }
    i += w;
  }
  return out;
}

}  // namespace fq::utf8
