#include "fq/model/noop.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fq/base/format.h"

namespace fq::model {
namespace {

SentimentWords MakeBuiltin() {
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

// Decodes one word list; a JSON null leaves the list absent.
Result<std::optional<std::map<std::string, bool>>> DecodeWords(const boost::json::value& v,
                                                               std::string_view key) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) {
    return Errorf("json: cannot unmarshal %s into field %s of type map[string]bool",
                  v.is_array() ? "array" : "value", key);
  }
  std::map<std::string, bool> words;
  for (const auto& member : v.as_object()) {
    if (!member.value().is_bool()) {
      return Errorf("json: cannot unmarshal value into field %s.%s of type bool", key,
                    std::string_view(member.key()));
    }
    words[std::string(member.key())] = member.value().as_bool();
  }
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
    const int err = errno;
    if (err == ENOENT) return {BuiltinSentimentWords(), std::nullopt};
    return {BuiltinSentimentWords(), Errorf("open %s: %s", path, std::strerror(err))};
  }
  std::stringstream content;
  content << in.rdbuf();

  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(content.str(), ec);
  if (ec) return {BuiltinSentimentWords(), Errorf("%s", ec.message())};
  if (!doc.is_object()) {
    return {BuiltinSentimentWords(), Errorf("sentiment words must be a JSON object")};
  }

  SentimentWords words;
  const auto& obj = doc.as_object();
  for (std::string_view key : {"negative_words", "positive_words"}) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    auto decoded = DecodeWords(it->value(), key);
    if (!decoded) return {BuiltinSentimentWords(), decoded.error()};
    (key == "negative_words" ? words.NegativeWords : words.PositiveWords) = std::move(*decoded);
  }
  return {std::move(words), std::nullopt};
}

}  // namespace fq::model
