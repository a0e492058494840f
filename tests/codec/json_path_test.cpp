#include "fq/codec/json_path.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/repeatable_random.h"

namespace fq::codec {
namespace {

// One to three edits of a document: bytes cut, one byte of `alphabet` inserted, or the end cut
// off.
using Lcg = fq::test::RepeatableRandom;

void Mutate(std::string& doc, Lcg& next, std::string_view alphabet) {
  for (size_t edits = 1 + next() % 3; edits > 0 && !doc.empty(); --edits) {
    const size_t at = next() % doc.size();
    switch (next() % 3) {
      case 0:
        doc.erase(at, 1 + next() % 3);
        break;
      case 1:
        doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at),
                   alphabet[next() % alphabet.size()]);
        break;
      default:
        doc.resize(at);
    }
  }
}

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

// ExtractOneFromJSON gives what ExtractFromJSON gives for every path without a wildcard: the same
// text or the same error, over documents with escapes, unicode, nesting, numbers at the end of
// the text and white space, and random mutations of them that still parse.
TEST(JSONPath, OneValueAsTheFullExtraction) {
  const std::string_view docs[] = {
      R"({"ts":"2024-01-01T00:00:00Z","level":"INFO","msg":"user 555-123-4567 paid","host":"web-1"})",
      R"({"a": {"b.c": 1, "b": [1, 2, {"c" : "d"}]}, "s": "a\\\"b", "u": "\u00e9\ud83d\ude00"})",
      R"({"k\u0065y": {"": {"b": 7}}, "msg": "", "n": -1.5e3, "t": true, "f": false, "z": null})",
      R"( { "msg" : { "x" : [ ] , "y" : { } } , "num" : 12345 } )",
      R"({"msg":"é ü \t \n","a":[[1,[2,[3]]],{"msg":"inner"}],"last":98231})",
      R"([{"msg": 1}, "two", [3]])",
      R"("just a string")",
      "123",
      R"({"dup": 1, "dup": 2, "esc\\u": "x", "esc\"q": "y"})",
      R"({"m\u0073g": "escaped name first", "msg": "plain", "a": {"b": {"c": [1, {"d": 2}]}}})",
      R"({"a":[],"b":{},"msg":{"x":[1,2]},"n":0,"t":true,"z":null,"last":-0.5e-3})",
      // Flat lines, read without the general check, and their duplicate and escaped names.
      R"({"msg":"first","n":-12.5e+3,"t":true,"f":false,"z":null,"msg":"second"})",
      R"({"m\u0073g":"escaped name","msg":"a line long enough to cross a block of bytes"})",
      R"({"level":"INFO","msg":"a\"b","last":98231})",
  };
  const std::string_view paths[] = {
      "msg",   "a",        "a.b",        R"(a.b\.c)", "a.b[2].c", "a[1].msg", "a[0]",
      "s",     "u",        "key..b",     "n",         "t",        "z",        "num",
      "msg.x", "msg.y",    "last",       "[0]",       "0",        "1",        "2[0]",
      "dup",   R"(esc\u)", "esc\"q",     "ts",        "level",    "nothing",  "msg.none",
      "a[9]",  "",         "a.b.c[1].d", "m\\u0073g", "b",        "msg.x[1]"};
  int parsed_docs = 0;
  auto check = [&](std::string_view doc) {
    auto parsed = ParseAsJSON(doc);
    // Checking and extracting in one reading gives what the two steps give, failures included.
    for (std::string_view path : paths) {
      const JSONPath compiled(path);
      if (compiled.wildcard()) continue;
      SCOPED_TRACE(std::string(doc) + " @ " + std::string(path) + " in one reading");
      std::string scratch = "left over";
      auto [not_json, value] = ParseAndExtractOne(doc, compiled, scratch);
      ASSERT_EQ(not_json.has_value(), !parsed.has_value());
      if (not_json) {
        EXPECT_EQ(not_json->message(), parsed.error().message());
        continue;
      }
      std::string two_scratch;
      auto two = ExtractOneFromJSON(*parsed, compiled, two_scratch);
      ASSERT_EQ(value.has_value(), two.has_value());
      if (!value) {
        EXPECT_EQ(value.error().message(), two.error().message());
        continue;
      }
      EXPECT_EQ(*value, *two);
    }
    if (!parsed) return;
    ++parsed_docs;
    for (std::string_view path : paths) {
      const JSONPath compiled(path);
      if (compiled.wildcard()) continue;
      SCOPED_TRACE(std::string(doc) + " @ " + std::string(path));
      auto full = ExtractFromJSON(*parsed, compiled);
      std::string scratch = "left over";
      auto one = ExtractOneFromJSON(*parsed, compiled, scratch);
      ASSERT_EQ(one.has_value(), !full.error);
      if (!one) {
        EXPECT_EQ(one.error().message(), full.error->message());
        continue;
      }
      ASSERT_EQ(full.extracted.values.size(), 1u);
      EXPECT_EQ(*one, full.extracted.values.front());
    }
  };
  for (std::string_view doc : docs) check(doc);
  Lcg next{3};
  constexpr std::string_view kBytes = R"( "\{}[]:,0.e-u)";
  for (int round = 0; round < 20000; ++round) {
    std::string doc(docs[next() % std::size(docs)]);
    Mutate(doc, next, kBytes);
    check(doc);
  }
  EXPECT_GT(parsed_docs, 2000);  // the mutations leave enough documents whole
}

// The one-pass reading of well-formed documents answers only where the full check accepts, and
// then with its bounds: over hand-picked documents and edge cases, mutations of them (bytes cut,
// inserted, the end cut off), random bytes of JSON's alphabet and nesting deeper than the
// reading holds, for every watched key.
TEST(JSONPath, QuickCheckAsTheFullCheck) {
  std::vector<std::string> docs = {
      R"({"ts":"2024-01-01T00:00:00Z","level":"INFO","msg":"user 555-123-4567 paid","host":"web-1"})",
      R"({"a": {"b.c": 1, "b": [1, 2, {"c" : "d"}]}, "s": "a\\\"b", "u": "\u00e9\ud83d\ude00"})",
      R"({"k\u0065y": {"": {"b": 7}}, "msg": "", "n": -1.5e3, "t": true, "f": false, "z": null})",
      " \t\r\n{ \"msg\" : { \"x\" : [ ] , \"y\" : { } } , \"num\" : 12345 } \n",
      R"({"msg":{"a":1},"msg":"second"})",
      R"({"m\u0073g": "escaped name first", "msg": "plain"})",
      R"([{"msg": 1}, "two", [3], [], {}, true, false, null, -0, 0.5, 1E+9, 2e-3])",
      R"("just a string")",
      "123",
      "-0",
      "true",
      "null",
      "{}",
      "[]",
      "[[[]]]",
      R"({"":""})",
      "",
      " ",
      "{",
      "}",
      "[",
      "]",
      "01",
      "1.",
      "-",
      "tru",
      "nul",
      "[1,]",
      "{\"a\":1,}",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({"a":1}])",
      R"([1}])",
      R"({1:2})",
      "\"a\x01\"",
      R"("\x")",
      R"("\u12G4")",
      R"("\u12)",
      "\"abc",
      "1 2",
      "[1 2]",
      "{\"a\":1} x",
      "[1]]",
      R"({"msg":[1,{"msg":2}],"x":{"msg":3}})",
      R"({"msg":)",
      R"({"msg":1)",
      "{\"a\":\"\\\"}",
      "\"\xc3\xa9\xff\"",
      R"({"msg" : "a"   ,   "b":[ 1 , 2 ]})"};
  // Flat objects of the usual log line's shape and their near misses.
  for (const char* flat :
       {R"({"msg":"a","n":-12.5e+3,"t":true,"f":false,"z":null,"msg":"second"})",
        R"({"level":"INFO","msg":"a line long enough to cross more than one block of bytes"})",
        R"({"m\u0073g":"escaped name","msg":"plain","s":"a\"b"})", R"({"msg":"x"} )",
        R"({"msg":"x"}x)", R"({"msg":"x",})", R"({"msg":"x" ,"a":1})", R"({"msg":{"a":1}})",
        R"({"msg":[1]})", R"({"":"empty name","msg":0})", R"({"msg":01})", R"({"msg":tru})",
        R"({"msg":"x"})", R"({"msg")", R"({"msg":)", R"({"msg":"x")"}) {
    docs.push_back(flat);
  }
  docs.push_back("{\"msg\":\"a\tb\"}");
  docs.push_back("{\"msg\":\"" + std::string(40, 'y') + "\x01\"}");
  docs.push_back(std::string(63, '[') + std::string(63, ']'));
  docs.push_back(std::string(64, '[') + std::string(64, ']'));
  docs.push_back(std::string(65, '[') + std::string(65, ']'));
  docs.push_back("{\"msg\":" + std::string(70, '[') + std::string(70, ']') + "}");
  docs.push_back(std::string(70, '[') + "1" + std::string(69, ']'));
  const std::string keys[] = {"msg", "a", "", "key", "m", "msgs", "x"};
  int accepted = 0;
  auto check = [&](const std::string& doc) {
    const auto full = detail::CheckJSON(doc, nullptr, /*quick=*/false);
    const auto quick = detail::CheckJSON(doc, nullptr, /*quick=*/true);
    SCOPED_TRACE(doc);
    ASSERT_EQ(quick.error, full.error);
    if (!full.error.empty()) return;
    ++accepted;
    EXPECT_EQ(quick.begin, full.begin);
    EXPECT_EQ(quick.end, full.end);
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      const auto f = detail::CheckJSON(doc, &key, /*quick=*/false);
      const auto q = detail::CheckJSON(doc, &key, /*quick=*/true);
      ASSERT_EQ(q.error, f.error);
      EXPECT_EQ(q.begin, f.begin);
      EXPECT_EQ(q.end, f.end);
      EXPECT_EQ(q.member, f.member);
    }
  };
  for (const std::string& doc : docs) check(doc);
  Lcg next{11};
  constexpr std::string_view kBytes = " \t\n\"\\{}[]:,0123456789.eE+-tfnrulasbu\x01\x7f";
  for (int round = 0; round < 30000; ++round) {
    std::string doc;
    if (round % 4 == 3) {  // random bytes of the alphabet
      for (size_t k = next() % 24; k > 0; --k) doc.push_back(kBytes[next() % kBytes.size()]);
    } else {
      doc = docs[next() % docs.size()];
      Mutate(doc, next, kBytes);
    }
    check(doc);
  }
  EXPECT_GT(accepted, 1500);  // enough documents stay whole to compare the bounds
}

// Flat lines are read by their stop bytes sixty-four at a time: a first member of every length
// moves the rest of each line across the edges of sixteen and sixty-four bytes, lines end short
// of, at and past those edges, and each line is also cut at every byte and has each byte
// replaced by one that opens or closes a string, escapes, is a control character, white space
// or punctuation. The check answers as the full check does, bounds and watched members too.
TEST(JSONPath, FlatLinesAtEveryBlockOffset) {
  const std::string_view rests[] = {
      R"("level":"INFO","msg":"user 555-123-4567 paid","host":"web-1"})",
      R"("n":-12.5e+3,"t":true,"f":false,"z":null,"msg":"x"})",
      R"("msg":"first","msg":"second"})",
      R"("msg":"a\"b","m\u0073g":"escaped"})",
      R"("msg":{"a":1},"b":[1,2]})",
      R"("msg" : "spaced"})",
      R"("msg":"trailing"} )"
      "\n",
      R"("msg":1})",
      R"("msg":""})",
      "\"msg\":\"a\x01"
      "b\"}"};
  const std::string keys[] = {"msg", "host", "pad", "z"};
  constexpr std::string_view kEdits = "\"\\\x01\x1f :,}{]x0";
  int accepted = 0, flat_shaped = 0;
  auto check = [&](const std::string& doc) {
    const auto full = detail::CheckJSON(doc, nullptr, /*quick=*/false);
    const auto quick = detail::CheckJSON(doc, nullptr, /*quick=*/true);
    ASSERT_EQ(quick.error, full.error) << doc;
    if (!full.error.empty()) return;
    ++accepted;
    ASSERT_EQ(quick.begin, full.begin) << doc;
    ASSERT_EQ(quick.end, full.end) << doc;
    for (const std::string& key : keys) {
      const auto f = detail::CheckJSON(doc, &key, /*quick=*/false);
      const auto q = detail::CheckJSON(doc, &key, /*quick=*/true);
      ASSERT_EQ(q.member, f.member) << doc << " @ " << key;
    }
  };
  for (size_t pad = 0; pad <= 140; ++pad) {
    for (std::string_view rest : rests) {
      const std::string line = "{\"pad\":\"" + std::string(pad, 'p') + "\"," + std::string(rest);
      flat_shaped += rest == rests[0];
      check(line);
      if (::testing::Test::HasFatalFailure()) return;
      for (size_t at = 0; at < line.size(); ++at) {
        check(line.substr(0, at));
        std::string edited = line;
        edited[at] = kEdits[(at + pad) % kEdits.size()];
        check(edited);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(accepted, 3 * flat_shaped);  // whole lines and the edits that leave them JSON
}

// A string's contents end only at a quote, a backslash or a control character: every byte at
// every place of a value long enough to be read sixteen bytes at a time, of a flat line and of
// a nested one, is taken or refused as the rule says, and a taken value is extracted whole.
TEST(JSONPath, StringBytesAtEveryPlace) {
  const std::string path_text = "msg";
  const JSONPath path(path_text);
  for (const bool flat : {true, false}) {
    for (int b = 1; b < 256; ++b) {
      const char c = static_cast<char>(b);
      const bool plain = b >= 0x20 && c != '"' && c != '\\';
      for (size_t at = 0; at < 40; ++at) {
        std::string value(40, 'y');
        value[at] = c;
        const std::string doc = flat ? "{\"a\":1,\"msg\":\"" + value + "\",\"b\":\"z\"}"
                                     : "{\"a\":[1],\"msg\":\"" + value + "\",\"b\":{}}";
        SCOPED_TRACE(testing::Message() << "byte " << b << " at " << at << " in " << doc);
        EXPECT_EQ(ParseAsJSON(doc).has_value(), plain);
        std::string scratch;
        auto [not_json, got] = ParseAndExtractOne(doc, path, scratch);
        ASSERT_EQ(!not_json.has_value(), plain);
        if (plain) {
          ASSERT_TRUE(got);
          EXPECT_EQ(*got, value);
        }
      }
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
