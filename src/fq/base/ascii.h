// Byte classes and case mapping for ASCII text, named after the grammar that defines each set.
// They never consult the C locale and never treat bytes above 0x7f as letters or space, so a
// parser built on them reads the same bytes the same way on every host.
//
//   while (!s.empty() && ascii::IsJsonSpace(s.front())) s.remove_prefix(1);
//   if (ascii::EqualFold(unit, "MiB")) ...
#pragma once

#include <string>
#include <string_view>

namespace fq::ascii {

// White space of C's isspace in the "C" locale and of Go's strings.TrimSpace for ASCII:
// space, \t, \n, \v, \f, \r.
constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Insignificant white space between JSON tokens: space, \t, \n, \r.
constexpr bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// White space between the words of a text-template action; the same four bytes as JSON.
constexpr bool IsTemplateSpace(char c) { return IsJsonSpace(c); }

// RE2's \s: space, \t, \n, \f, \r (no \v).
constexpr bool IsRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// RE2's \w, which is also the identifier character of CEL and of text-template names:
// [0-9A-Za-z_].
constexpr bool IsWord(char c) { return IsAlnum(c) || c == '_'; }

// The first character of a CEL identifier: [A-Za-z_].
constexpr bool IsIdentStart(char c) { return IsAlpha(c) || c == '_'; }

// The characters a URL carries unescaped in any component (RFC 3986 "unreserved").
constexpr bool IsUrlUnreserved(char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}
inline std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

// Whether `a` and `b` are equal when ASCII letters are compared without case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// `s` without leading and trailing IsSpace bytes.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace fq::ascii
