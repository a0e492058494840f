// The severity word of a raw log line, found in one pass without regex evaluation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/regex.h"
#include "fq/base/short_text.h"

namespace fq::text::patterns {

// The first standalone level word (DEBUG ERROR FATAL INFO TRACE WARN, each all capitals,
// capitalised or all small), optionally in brackets, without the brackets; empty when the line
// has none. The result views `line`.
std::string_view ExtractLogLevelRagelPattern(std::string_view line);

// The level a configured pattern finds in a line: the text of its one capture group when it has
// exactly one (empty when the group took no part), else the whole match; nullopt when the
// pattern does not match. The result views `line`.
std::optional<std::string_view> MatchConfiguredLevel(const Regex& re, std::string_view line);

// MatchConfiguredLevel for the usual form of a configured pattern, a literal, one group of word
// characters and an optional literal ("level":"(\w+)"), answered by a plain scan: the first
// place the first literal stands followed by a run of word characters and the second literal.
// It finds what the pattern finds because the first literal ends, and the second starts, with
// a byte that is not a word character, so that only a whole run can take the group's place
// (which also keeps the scan linear).
class LevelScan {
 public:
  // The scan of `re`; nothing for a pattern of any other form.
  static std::optional<LevelScan> Of(const Regex& re);
  // What MatchConfiguredLevel(re, line) gives.
  std::optional<std::string_view> Match(std::string_view line) const;

 private:
  // The level right after the first literal, at `begin` of the `n` bytes at `p`: the run of
  // word bytes there when the second literal follows it.
  std::optional<std::string_view> LevelAt(const char* p, size_t n, size_t begin) const;
  // Match from place `from` on, one place at a time.
  [[gnu::noinline]] std::optional<std::string_view> MatchFrom(const char* p, size_t n,
                                                              size_t from) const;

  std::string before_;  // not empty
  std::string after_;
  // The byte of before_ (not its last) that the search tests with the last one: a word byte
  // where there is one, since punctuation such as quotes stands all over a line.
  size_t anchor_ = 0;
  // The byte at anchor_ and the last byte of before_, each sixteen times, as the search
  // compares them.
  alignas(16) std::array<char, 16> anchor_lane_{};
  alignas(16) std::array<char, 16> last_lane_{};
  // before_ of 8 to 16 bytes as its first and last eight (in memory order), compared with a
  // load each.
  bool before_words_ = false;
  uint64_t before_head_ = 0;
  uint64_t before_tail_ = 0;
  // after_ of at most 8 bytes as a word and the mask of its bytes, compared with one load
  // where eight bytes follow the level.
  bool after_word_ok_ = false;
  ShortWord after_word_;
};

}  // namespace fq::text::patterns
