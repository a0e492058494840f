// Key/value pair extraction ("k=v, k2=v2"): the first two bytes choose the separators from a
// small set, the rest is the text. Keys and values come out trimmed and never hold the pair
// separator.
#include <string>

#include "fq/runtime/key_value_pairs.h"
#include "harness.h"

namespace {

constexpr std::string_view kSeparators[] = {"=", ":", ",", " ", ";", "==", "", "\t", "|"};

bool Trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

}  // namespace

FQ_FUZZ_TARGET(key_value) {
  if (size < 2) return;
  std::string_view kv = kSeparators[data[0] % std::size(kSeparators)];
  std::string_view pair = kSeparators[data[1] % std::size(kSeparators)];
  std::string_view text = fq::fuzz::Text(data + 2, size - 2);
  auto pairs = fq::runtime::ExtractKeyValuePairs(text, kv, pair);
  for (const auto& [key, value] : pairs) {
    FQ_FUZZ_CHECK(Trimmed(key) && Trimmed(value), "a key or value keeps surrounding space");
    if (!pair.empty()) {
      FQ_FUZZ_CHECK(key.find(pair) == std::string::npos && value.find(pair) == std::string::npos,
                    "a key or value holds the pair separator");
    }
  }
}
