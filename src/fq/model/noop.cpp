/*
 * Supplies the word lists for judging log text, either compiled in or read from a JSON file. The
 * compiled-in lists are built once, on first use, and the loader returns a copy of them when the
 * file is missing, unreadable or malformed. A caller therefore gets lists even alongside an error,
 * and has to look at the error to learn that the file was not used.
 */
#include "fq/model/noop.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {
namespace {

SentimentWords MakeBuiltin() {
  // These are regular expressions, raw strings where they need backslashes. A word enclosed by
  // (^|[=\s\*]+) and ([=\s\*]+|$) must stand alone: a search finds "bad" in "status=bad" but not
  // in "badge".
  static const char* const kNegative[] = {
      "abnormal",
      "abort",
      R"(alert([=\s\*]+|$))",
      R"(bad\ *gateway)",
      R"(bad\ *request)",
      R"((^|[=\s\*]+)bad([=\s\*]+|$))",
      "broken",
      R"((can\s*t|can\s*not)\s*bypass)",
      "canceled",
      "caught",
      "critical",
      "denied",
      R"(does\ *not\ *exist)",
      "emergency",
      R"((^|[=\s\*]+)eof([=\s\*]+|$))",
      "error",
      R"(exception([=\s\*]+|$))",
      R"(fail([=\s\*]+|$))",
      R"(failed([=\s\*]+|$))",
      R"(failure([=\s\*]+|$))",
      "fatal",
      R"((^|[=\s\*]+)fault([=\s\*]+|$))",
      R"((^|[=\s\*]+)feof([=\s\*]+|$))",
      "incomplete",
      "insufficient",
      "interrupt",
      "killed",
      "killing",
      "malformed",
      "mismatch",
      R"(not\ *acceptable)",
      R"(not\ *allowed)",
      R"(not\ *found)",
      R"(not\ *ok)",
      R"((^|[=\s\*]+)oom([=\s\*]+|$))",
      "outofmemory",
      "panic",
      "segfault",
      "terminate",
      "time out",
      "timeout",
      "timed out",
      R"(too\ *many)",
      "unable",
      "unauthorized",
      "undefined",
      "unexpected",
      "unprocessable",
      "unstable",
      "unsuccessful",
      "unusable",
      "violation",
  };
  // The last pattern overlaps the negative "timeout": "set read timeout" matches in both lists,
  // and nothing here decides between them.
  static const char* const kPositive[] = {
      "dummy",
      "debug",
      R"(informational\ *message)",
      R"(level\ *information)",
      R"((^|[=\s\*]+)set.*timeout)",
  };
  SentimentWords words;
  auto& neg = words.NegativeWords.emplace();
  for (const char* w : kNegative) neg.emplace(w, true);
  auto& pos = words.PositiveWords.emplace();
  for (const char* w : kPositive) pos.emplace(w, true);
  return words;
}

}  // namespace

const SentimentWords& BuiltinSentimentWords() {
  static const SentimentWords words = MakeBuiltin();
  return words;
}

std::pair<SentimentWords, std::optional<Error>> LoadSentimentWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return {BuiltinSentimentWords(), std::nullopt};
    return {BuiltinSentimentWords(), Errorf("open %s: %s", path, std::strerror(err))};
  }
  std::stringstream content;
  content << in.rdbuf();

  auto words = codec::DecodeJson<SentimentWords>(content.str());
  if (!words) return {BuiltinSentimentWords(), words.error()};
  return {std::move(*words), std::nullopt};
}

}  // namespace fq::model
