#include "fq/codec/json_path.h"

#include <gtest/gtest.h>

namespace fq::codec {
namespace {

TEST(JSONPath, ExtractsByPathIndexAndWildcard) {
  struct Case {
    std::string_view json, path;
    std::vector<std::string> want;
    bool wildcard;
    std::string_view error = "";
  };
  const std::string_view items = R"({"items": [{"name": "x"}, {"id": 2}, {"name":"z"}]})";
  const std::string_view nested = R"({"items":[{"a":{"b":1}},{"c":3},{"a":{"b":2}}]})";
  const Case cases[] = {
      {R"({"a": {"b.c": 1}})", R"(a.b\.c)", {"1"}, false},
      {items, "items[*].name", {"x", "z"}, true},
      {items, "items[1].id", {"2"}, false},
      {nested, "items[*].a.b", {"1", "2"}, true},
      {R"({"a":{"b":[1, 2, {"c" : "d"}]}})", "a.b", {R"([1,2,{"c":"d"}])"}, false},
      {R"({"a":{"b":[1,2]}})", "a", {R"({"b":[1,2]})"}, false},
      {R"({"s": "a\\\"b"})", "s", {R"(a\\\"b)"}, false},
      {R"({"s": "ends in \""})", "s", {R"(ends in \")"}, false},
      {R"({"s": "\u00e9"})", "s", {R"(\u00e9)"}, false},
      {R"({"t": true, "n": null, "f": -1.5e3})", "f", {"-1.5e3"}, false},
      {R"({"t": true, "n": null})", "n", {"null"}, false},
      {R"({"k\u0065y": 1})", "key", {"1"}, false},
      {R"({"a": {"": {"b": 7}}})", "a..b", {"7"}, false},
      {R"({"items": []})", "items[*].name", {}, true},
      {R"({"items": "str"})",
       "items[*]",
       {},
       true,
       "failed to get value with path items[*], expect array type but found string type"},
      {R"({"other": 1})", "items[*]", {}, true, "path items[*] doesn't exist"},
      {R"({"a": 1})", "a.b", {}, false, "path a.b doesn't exist"},
      {R"({"a": [1]})", "a[3]", {}, false, "path a[3] doesn't exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " @ " + std::string(c.path));
    auto parsed = ParseAsJSON(c.json);
    ASSERT_TRUE(parsed) << parsed.error().message();
    auto got = ExtractFromJSON(*parsed, c.path);
    EXPECT_EQ(got.extracted.wildcard, c.wildcard);
    if (c.error.empty()) {
      ASSERT_FALSE(got.error) << got.error->message();
      EXPECT_EQ(got.extracted.values, c.want);
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->message(), c.error);
    }
  }
}

TEST(JSONPath, RejectsInvalidJSON) {
  const std::string_view bads[] = {
      "",        "{",  R"({"a":})", R"({"a":1,})", "[1 2]",    R"({"a":1} x)",
      R"("\x")", "01", "1.",        "tru",         "\"a\x01\""};
  for (std::string_view bad : bads) {
    SCOPED_TRACE(std::string(bad));
    auto parsed = ParseAsJSON(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message().rfind("failed to parse data to JSON object, err: ", 0), 0u);
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseAsJSON(deep));  // no stack exhaustion
  EXPECT_TRUE(ParseAsJSON("  [1, {\"a\": [true, false, null]}]  "));
}

}  // namespace
}  // namespace fq::codec
