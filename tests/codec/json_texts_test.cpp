// Reading a few paths' texts out of a JSON document without building it gives what ParseJson
// and a walk along the path give, for every path of a table of documents.
#include <gtest/gtest.h>

#include <charconv>

#include "fq/codec/json.h"

namespace fq::codec {
namespace {

using Path = std::vector<std::string_view>;

// The walk over a parsed document: maps by key, lists by decimal index, then the text.
std::optional<std::string> Walk(const Value& doc, const Path& path) {
  const Value* at = &doc;
  for (std::string_view seg : path) {
    if (const ValueMap* map = at->AsMap()) {
      at = map->Find(seg);
    } else if (const ValueList* list = at->AsList()) {
      size_t i = 0;
      auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), i);
      const bool index = !seg.empty() && ec == std::errc() && end == seg.data() + seg.size();
      at = index && i < list->size() ? &(*list)[i] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return std::nullopt;
  }
  if (auto text = at->AsText()) return std::string(*text);
  return std::nullopt;
}

TEST(ReadJsonTexts, AgreesWithParsingAndWalking) {
  const std::vector<Path> paths = {
      {"a"},      {"a", "b"}, {"a", "b", "c"}, {"list", "0"}, {"list", "1", "x"},
      {"list", "01"}, {"list", "+1"}, {"list", ""}, {""},   {"n"},
      {"t"},      {"e\"s"},   {"u"},           {"0"},         {"a", "b", "0"},
  };
  const char* docs[] = {
      R"({"a":"one"})",
      R"({"a":{"b":"two","c":3}})",
      R"({"a":{"b":{"c":"deep"}}})",
      R"({"a":{"b":"first"},"a":{"c":"second"}})",  // the last of a repeated key wins
      R"({"a":{"b":"x"},"a":"scalar"})",
      R"({"a":"scalar","a":{"b":"later"}})",
      R"({"a":{"b":"kept"},"z":1})",
      R"({"list":["zero",{"x":"one-x"},"two"]})",
      R"({"list":[[],{"x":1},null]})",
      R"({"":"empty key","n":12.5,"t":true,"u":null})",
      R"({"e\"s":"escaped key","a":"tab\there \u00e9 \ud83d\ude00"})",
      R"({"a":{"b":["arr"]}})",
      R"(["root","list"])",
      R"("a string")",
      R"(  {"a" : "spaced" }  )",
      R"({"a":{"b":"x","b":"y"}})",
      R"({"a":{"b":{"c":"x"},"b":{"c":"y"}}})",
      R"({"list":["a","b"],"list":{"0":"map zero"}})",
      R"({"n":1e400})",            // refused by both
      R"({"a":"unterminated)",    // refused by both
      R"({"a":"x"} trailing)",    // refused by both
      "{\"a\":\"bad \xff utf-8\"}",  // repaired by ParseJson only
  };
  std::vector<std::span<const std::string_view>> spans(paths.begin(), paths.end());
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    std::vector<std::optional<std::string_view>> got;
    std::string storage;
    const bool read = ReadJsonTexts(doc, spans, got, storage);
    auto parsed = ParseJson(doc);
    const bool plain = parsed && std::string_view(doc).find('\xff') == std::string_view::npos;
    ASSERT_EQ(read, plain) << (parsed ? "parsed" : parsed.error().message());
    if (!read) continue;
    ASSERT_EQ(got.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      std::string name;
      for (auto s : paths[i]) name += "/" + std::string(s);
      SCOPED_TRACE(name);
      auto want = Walk(*parsed, paths[i]);
      ASSERT_EQ(got[i].has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(*got[i], *want);
      }
    }
  }
}

TEST(ReadJsonTexts, RefusesWhatItCannotAnswer) {
  std::vector<std::optional<std::string_view>> got;
  std::string storage;
  const Path empty;
  EXPECT_FALSE(ReadJsonTexts("{}", std::vector<std::span<const std::string_view>>{empty}, got,
                             storage));
  const Path one = {"a"};
  std::vector<std::span<const std::string_view>> many(65, one);
  EXPECT_FALSE(ReadJsonTexts(R"({"a":"x"})", many, got, storage));
  many.resize(64);
  ASSERT_TRUE(ReadJsonTexts(R"({"a":"x"})", many, got, storage));
  EXPECT_EQ(got.back(), "x");
}

}  // namespace
}  // namespace fq::codec
