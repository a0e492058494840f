// The vocabularies the fake values draw from.
#pragma once

#include <span>
#include <string_view>

namespace fq::ingest::local::fakelog {

// Each function returns a span of string views, so a caller gets a pointer and a length and no
// words are copied. The span owns nothing, and an index into it must stay below size(), as
// operator[] does not check it.
std::span<const std::string_view> Nouns();                // 997
std::span<const std::string_view> Verbs();                // 500
std::span<const std::string_view> Countries();            // 245
std::span<const std::string_view> Surnames();             // 469
std::span<const std::string_view> BuzzWords();            // 169
std::span<const std::string_view> JobDescriptors();       // 22
std::span<const std::string_view> HackerAbbreviations();  // 29
std::span<const std::string_view> HackerAdjectives();     // 18
std::span<const std::string_view> HackerNouns();          // 24
std::span<const std::string_view> HackerVerbs();          // 18
std::span<const std::string_view> HackerIngVerbs();       // 16

}  // namespace fq::ingest::local::fakelog
