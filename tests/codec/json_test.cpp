#include "fq/codec/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "fq/base/format.h"
#include "fq/base/utf8.h"

namespace fq::codec {
namespace {

// xorshift64 over a fixed seed: generated cases are the same on every run, so a failure
// reproduces.
struct XorShift {
  uint64_t seed;
  uint64_t operator()() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
};

using ::testing::HasSubstr;

TEST(JsonWriter, EscapesTextForHtmlSafePeers) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote\" back\\slash", R"("quote\" back\\slash")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string_view("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"("line\u2028sep\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // valid UTF-8 stays
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The scan for bytes to escape works on whole words and blocks: every byte that needs an
// escape must be found at every position of texts of every length around those widths.
TEST(JsonWriter, FindsBytesToEscapeAtEveryPosition) {
  struct Special {
    std::string_view in;
    std::string_view out;
  };
  const Special specials[] = {
      {"\"", "\\\""},   {"\\", "\\\\"},           {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"}, {"\x01", "\\u0001"},      {"\x1f", "\\u001f"}, {"\n", "\\n"},
      {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {" ", " "},
  };
  // Every length up to past two blocks of 16, and lengths around the later blocks of 32.
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 40; ++len) lengths.push_back(len);
  for (size_t len : {62, 63, 64, 65, 95, 96, 97, 130}) lengths.push_back(len);
  for (size_t len : lengths) {
    for (size_t pos = 0; pos <= len; ++pos) {
      for (const auto& sp : specials) {
        std::string in = std::string(pos, 'a') + std::string(sp.in) + std::string(len - pos, 'z');
        std::string want =
            "\"" + std::string(pos, 'a') + std::string(sp.out) + std::string(len - pos, 'z') + "\"";
        std::string out = "prefix";
        AppendJsonString(out, in);
        ASSERT_EQ(out, "prefix" + want) << "length " << len << " position " << pos;
      }
    }
  }
}

// The block scan tells the bytes that need an escape apart by comparisons on groups of byte
// values: every one of the 256 must come out as its own rule says, in a long text (the block
// scan) and a short one.
TEST(JsonWriter, EscapesExactlyTheBytesThatNeedIt) {
  auto expected = [](unsigned char b) -> std::string {
    switch (b) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default: break;
    }
    if (b >= 0x80) return "\\ufffd";  // a lone byte of no UTF-8 character
    if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      return Sprintf("\\u%04x", static_cast<int>(b));
    }
    return std::string(1, static_cast<char>(b));
  };
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (size_t side : {size_t{1}, size_t{20}}) {
      const std::string pad(side, 'a');
      std::string out;
      AppendJsonString(out, pad + c + pad);
      ASSERT_EQ(out, "\"" + pad + expected(static_cast<unsigned char>(b)) + pad + "\"")
          << "byte " << b << " between " << side << " bytes";
    }
  }
}

// A string written in pieces cut between characters reads as the string written at once.
TEST(JsonWriter, EscapedPiecesJoinIntoTheString) {
  const std::string_view texts[] = {
      "",
      "plain",
      "<a&b> \"q\" back\\slash",
      "\t\n\r\x01",
      "caf\xc3\xa9 \xe2\x82\xac line\xe2\x80\xa8",
      "bad\xff\xfe tail",
      "a longer text of more than sixteen bytes with one \" in it",
  };
  for (std::string_view t : texts) {
    SCOPED_TRACE(t);
    std::string whole;
    AppendJsonString(whole, t);
    for (size_t cut = 0; cut <= t.size(); ++cut) {
      // Cuts inside a character are not what the pieces are for.
      if (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) continue;
      std::string pieces = "\"";
      AppendJsonEscaped(pieces, t.substr(0, cut));
      AppendJsonEscaped(pieces, t.substr(cut));
      pieces.push_back('"');
      ASSERT_EQ(pieces, whole) << "cut at " << cut;
    }
  }
}

// After a first escape the rest is scanned again in blocks: a second byte to escape must be
// found at every distance from the first.
TEST(JsonWriter, FindsEveryLaterByteToEscape) {
  struct Special {
    std::string_view in;
    std::string_view out;
  };
  const Special firsts[] = {{"\"", "\\\""}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"&", "\\u0026"}};
  const Special seconds[] = {{"\\", "\\\\"}, {"\n", "\\n"}, {"\xe2\x80\xa8", "\\u2028"}, {"<", "\\u003c"}};
  for (size_t lead = 0; lead <= 3; ++lead) {
    for (size_t gap = 0; gap <= 40; ++gap) {
      for (size_t tail = 0; tail <= 20; tail += 5) {
        for (const auto& a : firsts) {
          for (const auto& b : seconds) {
            std::string in = std::string(lead, 'a') + std::string(a.in) + std::string(gap, 'b') +
                             std::string(b.in) + std::string(tail, 'z');
            std::string want = "\"" + std::string(lead, 'a') + std::string(a.out) +
                               std::string(gap, 'b') + std::string(b.out) + std::string(tail, 'z') +
                               "\"";
            std::string out;
            AppendJsonString(out, in);
            ASSERT_EQ(out, want) << "lead " << lead << " gap " << gap << " tail " << tail;
          }
        }
      }
    }
  }
}

// The block scan against the escaping of one byte at a time, as the writer first did it, over
// generated texts: every byte value, runs of bytes to escape, UTF-8 characters whole and cut,
// at every offset of the text in memory and every length around the 16-byte blocks.
TEST(JsonWriter, BlockScanAgreesWithEscapingByteByByte) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x80) {
        auto [r, width] = utf8::DecodeRune(s.substr(i));
        if (r == utf8::kRuneError && width == 1) {
          out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
          out += Sprintf("\\u%04x", r);
        } else {
          out.append(s.substr(i, width));
        }
        i += width;
        continue;
      }
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += Sprintf("\\u%04x", static_cast<int>(c));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
    }
    out += "\"";
    return out;
  };
  XorShift next{0x2545F4914F6CDD1Dull};
  // Pieces a generated text is made of: plain bytes most often, then bytes to escape, then
  // UTF-8 (two, three and four bytes, the line separators, a lone continuation byte, a cut lead).
  const std::string_view pieces[] = {"\r",
                                     "\"",
                                     "\\",
                                     "<",
                                     "&",
                                     "\t",
                                     "\x01",
                                     "\x7f",
                                     "\xc3\xa9",
                                     "\xe2\x82\xac",
                                     "\xf0\x9f\x98\x80",
                                     "\xe2\x80\xa8",
                                     "\xe2\x80\xa9",
                                     "\x80",
                                     "\xe2\x82"};
  auto generate = [&](size_t len) {
    std::string t;
    while (t.size() < len) {
      const uint64_t r = next() % 16;
      if (r < 9) {
        t.push_back(static_cast<char>('a' + next() % 26));
      } else if (r < 12) {
        t.push_back(static_cast<char>(next() % 256));  // any byte value
      } else {
        t.append(pieces[next() % std::size(pieces)]);
      }
    }
    t.resize(len);  // may cut a character at the end
    return t;
  };
  auto check = [&](std::string_view t, const std::string& what) {
    // In a block of its own at every alignment, and after text a writer holds already.
    alignas(16) char buf[512 + 16];
    const std::string want = "prefix" + reference(t);
    for (size_t offset = 0; offset < 16; ++offset) {
      std::memcpy(buf + offset, t.data(), t.size());
      const std::string_view at(buf + offset, t.size());
      std::string out = "prefix";
      AppendJsonString(out, at);
      ASSERT_EQ(out, want) << what << " offset " << offset;
    }
  };
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 50; ++len) lengths.push_back(len);
  for (size_t len : {63, 64, 65, 127, 128, 129, 200, 255, 256, 257, 511}) lengths.push_back(len);
  for (size_t len : lengths) {
    for (int round = 0; round < 40; ++round) {
      const std::string t = generate(len);
      check(t, Sprintf("generated length %d round %d", len, round));
    }
  }
  // Every byte value at every position of texts around one and two blocks, behind and before
  // a carriage return (a CRLF line's end).
  for (size_t len : {15, 16, 17, 31, 32, 33, 47, 64, 65, 97}) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int b = 0; b < 256; ++b) {
        std::string t(len, 'x');
        t[pos] = static_cast<char>(b);
        check(t, Sprintf("byte %d at %d of %d", b, pos, len));
        t.back() = '\r';
        if (pos + 1 < len) check(t, Sprintf("byte %d at %d of %d before a CR", b, pos, len));
      }
    }
  }
  // Texts that are mostly escapes: the writer's room grows in the middle of one.
  for (size_t len : {16, 40, 300, 511}) {
    std::string t;
    for (size_t i = 0; i < len; ++i) t.push_back(i % 3 == 0 ? 'a' : "\r<\x02\"\xff"[i % 5]);
    check(t, Sprintf("dense length %d", len));
  }
}

// A string between two written pieces in one call reads as the three calls it stands for,
// wherever the writer is (first in an object, after a value, inside a list) and whatever the
// string holds, so the room it takes at once is never short.
TEST(JsonWriter, StringBetweenWritesWhatItsThreeCallsWrite) {
  struct Frame {
    std::string_view before;
    std::string_view after;
  };
  const Frame frames[] = {
      {"{\"_timestamp\":1,\"_raw\":", "\"_fq\":{}}"},
      {"{\"_timestamp\":1797781723721,\"_type\":\"log\",\"_raw\":", "\"_fq\":{\"host\":\"vm\"}}"},
      {"{\"_timestamp\":1797781723721,\"_type\":\"a longer type than most\",\"_raw\":", "}"},
      {"{\"sixteen_byte\":", "}"},
      {"{\"thirty_two_bytes_of_key_text\":", "}"},
      {"{\"thirty_three_bytes_of_key_tex\":", "}"},
      {"\"k\":", ""},
      {"", "\"rest\":true"},
  };
  XorShift next{0x9E3779B97F4A7C15ull};
  const std::string_view pieces[] = {"\r", "\"", "<", "\x01", "\xc3\xa9", "\xff", "\xe2\x80\xa8"};
  for (size_t len : {0, 1, 15, 16, 31, 32, 33, 120, 300, 1000}) {
    for (int round = 0; round < 8; ++round) {
      std::string t;
      while (t.size() < len) {
        if (next() % 8 < 6 || round == 0) {
          t.push_back(static_cast<char>('a' + next() % 26));
        } else {
          t.append(pieces[next() % std::size(pieces)]);
        }
      }
      t.resize(len);
      for (const Frame& f : frames) {
        for (int where = 0; where < 3; ++where) {
          SCOPED_TRACE(
              Sprintf("length %d round %d frame %q where %d", len, round, f.before, where));
          auto write = [&](bool at_once) {
            std::string out = "held";
            JsonWriter w(out);
            if (where == 1) w.Int(7);
            if (where == 2) w.BeginArray();
            if (at_once) {
              w.StringBetween(f.before, t, f.after);
            } else {
              w.KeyToken(f.before);
              w.String(t);
              w.Raw(f.after);
            }
            w.Int(8);
            w.Finish();
            return out;
          };
          ASSERT_EQ(write(true), write(false));
        }
      }
    }
  }
}

TEST(JsonWriter, WritesFloatsInShortestFormWithGoExponentRange) {
  struct Case {
    double v;
    int bits;
    std::string_view out;
  };
  const Case cases[] = {
      {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},
      {1e-6, 64, "0.000001"},
      {0.1, 64, "0.1"},
      {100, 64, "100"},
      {-2.5, 64, "-2.5"},
      {0, 64, "0"},
      {1.5e300, 64, "1.5e+300"},
      {0.1f, 32, "0.1"},
      {123456789.0, 64, "123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    std::string out;
    ASSERT_TRUE(AppendJsonFloat(out, c.v, c.bits));
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  EXPECT_FALSE(AppendJsonFloat(out, std::nan(""), 64));
  EXPECT_FALSE(AppendJsonFloat(out, std::numeric_limits<double>::infinity(), 64));
}

// Floats take a fast path when few fraction digits read back exactly; its text must be the
// shortest form the general conversion gives, for any double.
TEST(JsonWriter, FloatFastPathAgreesWithShortestConversion) {
  auto reference = [](double v) {
    char buf[64];
    double a = std::fabs(v);
    bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
    auto r = std::to_chars(buf, buf + sizeof(buf), v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (exp && out.size() >= 4 && out.compare(out.size() - 4, 3, "e-0") == 0) {
      out.erase(out.size() - 2, 1);
    }
    return out;
  };
  XorShift next{0x9E3779B97F4A7C15ull};
  std::vector<double> values = {0.5,
                                129.95,
                                1714557600.123,
                                1e-6,
                                0.000001234,
                                1125899906842623.5,
                                1125899906842624.5,
                                4503599627370495.5,
                                0.1 + 0.2,
                                1.0 / 3,
                                -87.4,
                                2.5e-5,
                                123456.7890123,
                                100,
                                1e15,
                                1e16 + 2};
  for (int i = 0; i < 20000; ++i) {
    // short decimals, as logs and metrics carry them
    int digits = 1 + static_cast<int>(next() % 16);
    std::string text = std::to_string(next() % 10000000000000000ull).substr(0, digits);
    text.insert(next() % (text.size() + 1), ".");
    double d = 0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    values.push_back((next() % 2) != 0u ? -d : d);
    // arbitrary doubles between 1e-7 and 1e17
    double x;
    uint64_t bits =
        0x3E70000000000000ull + next() % (0x4380000000000000ull - 0x3E70000000000000ull);
    std::memcpy(&x, &bits, 8);
    values.push_back(x);
  }
  for (double v : values) {
    std::string got;
    ASSERT_TRUE(AppendJsonFloat(got, v));
    ASSERT_EQ(got, reference(v)) << std::hexfloat << v;
    auto written = ToJson(Value(v));
    ASSERT_TRUE(written);
    ASSERT_EQ(*written, got);
  }
}

TEST(JsonWriter, WritesEveryValueKind) {
  Value v = Value::Map({
      {"text", Value("x")},
      {"bytes", Value::Bytes("hi!")},
      {"i8", Value::Int8(-8)},
      {"u64", Value::Uint64(std::numeric_limits<uint64_t>::max())},
      {"int", Value::Int(-1)},
      {"f32", Value::Float32(0.1f)},
      {"f64", Value(1e21)},
      {"bool", Value(false)},
      {"null", Value()},
      {"texts", Value(TextList{"a", "b"})},
      {"list", Value::List({Value::Int64(1), Value("z")})},
      {"textmap", Value(TextMap{{"b", "2"}, {"a", "1"}})},
      {"stat", Value::StatType("avg")},
  });
  auto json = ToJson(v);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_EQ(*json,
            R"({"bool":false,"bytes":"aGkh","f32":0.1,"f64":1e+21,"i8":-8,"int":-1,)"
            R"("list":[1,"z"],"null":null,"stat":"avg","text":"x","textmap":{"a":"1","b":"2"},)"
            R"("texts":["a","b"],"u64":18446744073709551615})");
}

TEST(JsonWriter, RefusesValuesWithoutJsonForm) {
  auto nan = ToJson(Value::Map({{"x", Value(std::nan(""))}}));
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().message(), "json: unsupported value: NaN");

  class Opaque : public ValueObject {
   public:
    std::unique_ptr<ValueObject> Clone() const override { return std::make_unique<Opaque>(); }
    std::string_view TypeName() const override { return "*v1.Opaque"; }
  };
  auto obj = ToJson(Value::MakeObject<Opaque>());
  ASSERT_FALSE(obj);
  EXPECT_EQ(obj.error().message(), "json: unsupported type: *v1.Opaque");
}

TEST(JsonReader, ParsesIntoValues) {
  auto v =
      ParseJson(R"( {"b":[1,2.5,"x",null,true],"a":{"k":"v"},"n":-3, "a2":"\u003c\ud83d\ude00"} )");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->String(), "map[a:map[k:v] a2:<\xf0\x9f\x98\x80 b:[1 2.5 x <nil> true] n:-3]");
  // Untyped numbers are float64, as the item's JSON reading expects.
  EXPECT_EQ(v->Find("n")->Kind(), ValueKind::kFloat64);

  auto typed = ParseJson(R"({"n":-3,"big":18446744073709551615,"f":1.0})", {.keep_integers = true});
  ASSERT_TRUE(typed);
  EXPECT_EQ(*typed->Find("n"), Value::Int64(-3));
  EXPECT_EQ(*typed->Find("big"), Value::Uint64(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(*typed->Find("f"), Value(1.0));
}

TEST(JsonReader, KeepsFloatsExactAndTextValid) {
  for (double d : {0.1, 1e21, 1e-7, 5e-324, 1.7976931348623157e308, 0.30000000000000004}) {
    std::string text;
    ASSERT_TRUE(AppendJsonFloat(text, d));
    auto v = ParseJson(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->AsFloat64(), d) << text;
  }
  auto bad = ParseJson("\"a\xff\"");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->AsText(), "a\xef\xbf\xbd");
  // A long string arriving in parts keeps every byte.
  std::string long_text(5000, 'x');
  auto lv = ParseJson("\"" + long_text + "\"");
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->AsText(), long_text);
}

// Numbers read as float64 are the correctly rounded value of their text, whether the
// parser's own conversion is taken or the text is read again.
TEST(JsonReader, FloatsAreCorrectlyRounded) {
  std::vector<std::string> texts = {"0.1",
                                    "-0.0",
                                    "129.95",
                                    "1714557600.123",
                                    "0.000000000000001",
                                    "123456789012345.6",
                                    "9007199254740993",
                                    "1.5e10",
                                    "2.2250738585072014e-308"};
  XorShift next{88172645463325252ull};
  for (int i = 0; i < 2000; ++i) {
    int digits = 1 + static_cast<int>(next() % 17);
    std::string mantissa = std::to_string(next() % 100000000000000000ull).substr(0, digits);
    size_t dot = next() % (mantissa.size() + 1);
    std::string text = mantissa.substr(0, dot) + "." + mantissa.substr(dot);
    if (text.front() == '.') text.insert(0, "0");
    if (text.back() == '.') text.push_back('0');
    texts.push_back((next() % 2) != 0u ? "-" + text : text);
  }
  for (const auto& text : texts) {
    double want = 0;
    std::from_chars(text.data(), text.data() + text.size(), want);
    auto v = ParseJson("[" + text + "]");
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->At(0)->AsFloat64(), want) << text;
  }
}

TEST(JsonReader, LastRepeatedKeyWins) {
  auto v = ParseJson(R"({"a":1,"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->Find("a"), Value(2.0));
}

TEST(JsonReader, ReportsMalformedInput) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"}, {"  ", "unexpected end of JSON input"},
      {"{\"a\":", "invalid JSON"},          {"[1,]", "invalid JSON"},
      {"{} x", "after top-level value"},    {"nul", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseJson(c.in);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr(c.error));
  }
}

// The reader keeps one parser per thread: a document that fails half-way (inside nested
// containers, in a key, in a string part) must leave nothing behind for the next one.
TEST(JsonReader, ParserIsCleanAfterAFailedDocument) {
  const std::string_view failing[] = {
      R"({"a":{"b":[1,2,{"c":"d")", R"({"a":[1,2,]})",    R"({"k\u12)",
      R"(["x", {"y": tru)",         "{\"a\":\"\xff\" x}", R"({"a":1}{"b":2})",
  };
  const std::string_view good = R"({"z":[true,{"q":"r"}],"n":1})";
  for (auto bad : failing) {
    SCOPED_TRACE(bad);
    for (bool keep_integers : {false, true}) {
      ASSERT_FALSE(ParseJson(bad, {.keep_integers = keep_integers}));
      auto v = ParseJson(good, {.keep_integers = keep_integers});
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->String(), "map[n:1 z:[true map[q:r]]]");
    }
  }
}

TEST(JsonRoundTrip, EveryJsonKindComesBack) {
  // Kinds JSON can carry come back as themselves when read with typed integers.
  const Value values[] = {
      Value(),
      Value("text <&>"),
      Value(true),
      Value::Int64(-42),
      Value(0.1),
      Value(1e21),
      Value::List({Value("a"), Value::Int64(1)}),
      Value::Map({{"k", Value::Map({{"n", Value()}})}}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.String());
    auto json = ToJson(v);
    ASSERT_TRUE(json);
    auto back = ParseJson(*json, {.keep_integers = true});
    ASSERT_TRUE(back) << *json;
    EXPECT_EQ(*back, v);
  }
}

TEST(Base64, StdDecodingWithAndWithoutPaddingSkipsLineBreaks) {
  struct Case {
    std::string_view in;
    bool padded;
    std::optional<std::string_view> out;  // nullopt: an error
    std::string_view error;
  };
  const Case cases[] = {
      {"aGVsbG8=", true, "hello", ""},
      {"aGVsbG8", false, "hello", ""},
      {"aGVsbG8", true, std::nullopt, "illegal base64 data at input byte 7"},
      {"aGVsbG8=", false, std::nullopt, "illegal base64 data at input byte 7"},
      {"aGVs\nbG8g\r\nd29ybGQ=", true, "hello world", ""},
      {"aA==\n", true, "h", ""},
      {"", true, "", ""},
      {"aGk=x", true, std::nullopt, "illegal base64 data at input byte 4"},
      {"a===", true, std::nullopt, "illegal base64 data at input byte 1"},
      {"a", false, std::nullopt, "illegal base64 data at input byte 1"},
      {"aGVs bG8=", true, std::nullopt, "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeStdBase64(c.in, c.padded);
    if (c.out) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Base64, EncodesStandardPaddedAndRejectsGarbage) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.in), c.out);
    EXPECT_EQ(DecodeBase64(c.out), std::string(c.in));
  }
  EXPECT_FALSE(DecodeBase64("Zg="));
  EXPECT_FALSE(DecodeBase64("Z=g="));
  EXPECT_FALSE(DecodeBase64("Zm9!"));
}

TEST(TimeText, WritesRfc3339WithTrimmedFraction) {
  using namespace std::chrono;
  auto t = sys_days{year(2024) / 5 / 1} + hours(10) + milliseconds(500);
  EXPECT_EQ(FormatTime(time_point_cast<system_clock::duration>(t)), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(FormatTime(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  auto parsed = ParseTime("2024-05-01T12:00:00.5+02:00");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(FormatTime(*parsed), "2024-05-01T10:00:00.5Z");
  EXPECT_FALSE(ParseTime("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(ParseTime("2024-05-01 10:00:00"));
}

// RFC 3339 names the years 0000 to 9999; a time point holds 1677 to 2262. Past its ends a
// time reads as the nearest one it holds (a sender's far-off expiry, a zero date).
TEST(TimeText, TimesPastTheTimePointRangeAreHeldToIt) {
  using std::chrono::system_clock;
  struct Case {
    const char* text;
    system_clock::time_point want;
  };
  const Case cases[] = {
      {"2262-04-11T23:47:16Z", system_clock::time_point(std::chrono::seconds(9223372036))},
      {"2262-04-11T23:47:16.854775807Z", system_clock::time_point::max()},
      {"2262-04-11T23:47:17Z", system_clock::time_point::max()},
      {"9999-12-31T23:59:59.999999999Z", system_clock::time_point::max()},
      {"9999-12-31T23:59:59-23:59", system_clock::time_point::max()},
      {"1677-09-21T00:12:44Z", system_clock::time_point(std::chrono::seconds(-9223372036))},
      {"1677-09-21T00:12:43Z", system_clock::time_point::min()},
      {"0001-01-01T00:00:00Z", system_clock::time_point::min()},
      {"0000-01-01T00:00:00.5+23:59", system_clock::time_point::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseTime(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace fq::codec
