// The byte passes that finish a pattern text before it is clustered. Each is one left-to-right
// scan; each gives its input back unchanged when it replaces nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fq/clustering/preprocess.h"

namespace fq::clustering {

// A replacement found in a scan: bytes [Ts, Te) become Replacement.
struct MatchStructWithReplace {
  size_t Ts = 0;
  size_t Te = 0;
  std::string_view Replacement;
};

// Backslash-n becomes one space and backslash-u0009 one tab, the two escapes that JSON-encoded
// container logs leave in a line; every other byte and escape is kept.
std::string replaceDockerJSONLogCharsV2(std::string_view line);
// Each of " ' ( ) , - . : ; < > [ ] { } | becomes one space.
std::string preprocessV2RagelSpecialChars(std::string_view text);
// A run of "*", " " and "|" that starts and ends with "*" and holds at least two "*" becomes one
// "*"; what follows the last "*" of the run stays.
std::string preprocessV2RagelStars(std::string_view text);

// The same three passes rewriting `text` in place (each result is never longer than its input).
void SpecialCharsInPlace(std::string& text);
void MultiSpaceInPlace(std::string& text);
// SpecialCharsInPlace then MultiSpaceInPlace, in one pass.
void SpecialCharsAndMultiSpaceInPlace(std::string& text);
void StarsInPlace(std::string& text);
// SpecialCharsAndMultiSpaceInPlace then StarsInPlace, in one pass.
void SpecialCharsMultiSpaceAndStarsInPlace(std::string& text);

// The token scan of preprocessV2RagelPattern and SpecialCharsMultiSpaceAndStarsInPlace in one
// walk, into `out`: once trimmed (TrimSpace) the same text as the two steps give trimmed.
// `may_hold_backslash` false tells the scan that the line holds none.
void PatternAndPassesInto(std::string_view line, std::string& out, bool may_hold_backslash = true);

// What the checks before a line's pattern find: the line is rejected (with `reject`, a NUL run
// or an orphaned line of an exception report, as IsNullBytesV2 and checkOrphanedV2 tell), or it
// is kept and holds no backslash, or holds one.
enum class LineCheck { kRejected, kPlain, kEscapes };
// The bytes of a line that may end a timestamp, found on the checks' way: bit i % 64 of
// bits[i / 64] is set exactly when text::timestamp::internal::MayEndTimestamp(line[i]), clear
// past the line's end. `found` is false when the checks went byte by byte.
struct TimestampEnds {
  bool found = false;
  uint64_t bits[(kPreprocessLineLimit + 63) / 64];
};
LineCheck CheckLine(std::string_view line, bool reject, TimestampEnds* ends = nullptr);

}  // namespace fq::clustering
