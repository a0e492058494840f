// Small UTF-8 helpers with Go's rules: invalid bytes decode as U+FFFD of width 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace fq::utf8 {

inline constexpr uint32_t kRuneError = 0xFFFD;

// Decodes the first rune of `s`: (rune, byte width). Empty input gives (kRuneError, 0).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of `r` (invalid runes as U+FFFD).
void AppendRune(std::string& out, uint32_t r);
// Go's unicode.IsPrint for the ranges the agent meets: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool IsPrint(uint32_t r);
// Unicode white space as Go's unicode.IsSpace: the ASCII spaces, U+0085, U+00A0 and the
// White_Space property above Latin-1.
bool IsSpace(uint32_t r);
// The Unicode number category (Nd, Nl, No): decimal digits, letter numbers, other numbers.
bool IsNumber(uint32_t r);
bool Valid(std::string_view s);
// `s` without leading and trailing Unicode white space (IsSpace), as Go's strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
// Replaces every invalid byte sequence by U+FFFD.
std::string ToValid(std::string_view s);

}  // namespace fq::utf8
