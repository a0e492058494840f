// Turns one raw log line into the pattern text on which log patterns are counted.
//
//   auto [pattern, ok] = clustering::PreprocessV2Ragel(line);
//   if (!ok) ...   // a NUL run or an orphaned stack-trace line: not clustered
//
// Each step is one pass over bytes; no regular-expression engine runs on this road. Variable
// parts (timestamps, numbers, identifiers, paths, query tails) become "*".
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace fq {
class Clock;
}  // namespace fq

namespace fq::clustering {

inline constexpr size_t kPreprocessLineLimit = 1024;
inline constexpr size_t kPreprocessFieldLimit = 50;

// (pattern text, ok); ok is false only for a rejected line, whose text is empty.
std::pair<std::string, bool> PreprocessV2Ragel(std::string_view line);
// The same into `out` (its previous text replaced), for callers that keep one buffer from line
// to line; returns ok.
bool PreprocessV2RagelInto(std::string_view line, std::string& out);

// Rereads FQ_DISABLE_ORPHANED_LINES_CHECK ("1" turns the NUL-run and orphaned-line rejection
// off), compiles the first version's expressions and installs a fresh pattern cache (300 s
// lifetime, swept every 60 s) on `clock`. The state is replaced as a whole, so lines in flight see
// either the old or the new one. Without Init the switch is read once, at the first line, and no
// cache is used.
void Init(Clock& clock);
void Init();
// Stops and drops the pattern cache; later lines are preprocessed without one.
void StopCache();
// Entries in the pattern cache (0 without one).
size_t PatternCacheSize();

// The first version: the line (uncut) through the pattern library's combined token expression,
// special characters, white space and star runs, each a regular-expression replacement, then
// trimmed. No timestamp step, rejection, cache or field limit; ok is always true.
std::pair<std::string, bool> PreprocessV1(std::string_view line);
// Backslash-u0009 becomes a tab, backslash-n a space (the first version's escape step).
std::string replaceDockerJSONLogChars(std::string_view text);

// The steps, exposed for their own tests.
// Every token (Unix and Windows paths, executables, UUIDs, SQL query tails, digit words,
// numbers) becomes "*"; with a replacement the result is trimmed, without one it is the line.
std::string preprocessV2RagelPattern(std::string_view line);
// The same result, trying a token at every byte position instead of skipping the stretches in
// which none can start, and walking the line for query keywords at every candidate instead of
// finding them once: the reference the fast scan is tested against.
std::string preprocessV2RagelPatternEveryPosition(std::string_view line);
// Every timestamp becomes "*".
std::string preprocessDateParseV2(std::string_view text);
// A white-space run other than one space becomes one space.
std::string preprocessV2RagelMultiSpace(std::string_view text);
// Leading and trailing ASCII and Unicode white space removed.
std::string_view TrimSpace(std::string_view text);

}  // namespace fq::clustering
