// Faults the fuzzers found in the codecs, pinned by what the fixed code must do (the inputs
// themselves are replayed through their harnesses by tests/fuzz).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/codec/yaml.h"

namespace fq::codec {
namespace {

using ::testing::HasSubstr;

TEST(FuzzRegressions, JsonNumbersBeyondTheFloatRangeAreErrors) {
  // The number stands alone, inside an array and as an object's value, so the refusal is checked
  // at the top level and in nested values.
  for (std::string_view text : {"40e414", "[1, -1e309]", "{\"a\": 1e400}"}) {
    SCOPED_TRACE(text);
    auto v = ParseJson(text);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr("exponent overflow"));
    EXPECT_FALSE(ParseJsonNode(text));
  }
  // The largest finite double still has to parse, which keeps the overflow check from refusing too
  // much.
  auto largest = ParseJson("1.7976931348623157e308");
  ASSERT_TRUE(largest) << largest.error().message();
  EXPECT_EQ(*largest->AsFloat64(), 1.7976931348623157e308);
}

TEST(FuzzRegressions, JsonNegativeZeroKeepsItsSign) {
  for (std::string_view text : {"-0", "-0e1", "-0.0"}) {
    SCOPED_TRACE(text);
    auto v = ParseJson(text);
    ASSERT_TRUE(v && v->AsFloat64());
    // -0.0 == 0.0 holds in floating point, so an equality check would miss a lost sign; signbit
    // sees it.
    EXPECT_TRUE(std::signbit(*v->AsFloat64()));
    EXPECT_EQ(ToJson(*v).value_or(""), "-0");
  }
  auto zero = ParseJson("0");
  ASSERT_TRUE(zero && zero->AsFloat64());
  EXPECT_FALSE(std::signbit(*zero->AsFloat64()));
}

TEST(FuzzRegressions, MsgPackCountsThatWrapTheLibraryCheckAreTruncated) {
  // Lengths are passed explicitly because the nested case holds zero bytes, where a C string would
  // end.
  const std::string cases[] = {
      std::string("\xdf\xff\x07\xff\xff\xa1\x61\xc0", 8),  // map32 of 4,278,714,367 entries
      std::string("\xdd\xff\xff\xff\x7f\xc0", 6),          // array32 with one element of many
      std::string("\x91\xdd\x80\x00\x00\x00\x01", 7),      // the same, nested
  };
  for (const auto& bytes : cases) {
    auto v = DecodeMsgPack(bytes);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr("malformed or truncated"));
    std::string_view stream = bytes;
    EXPECT_FALSE(ReadMsgPack(stream));
    // A failed read must leave the caller's view unmoved, header bytes included.
    EXPECT_EQ(stream.size(), bytes.size());
  }
}

TEST(FuzzRegressions, YamlRenderingReadsBackTheSameValue) {
  const Value cases[] = {
      Value::Bytes(std::string_view("\x00\xffhi", 4)),
      Value("line\r"),
      Value("tab\tand\x01"),
      ValueMap{{"key\r", Value("v\x7f")}},
  };
  for (const auto& v : cases) {
    auto node = ValueToNode(v);
    ASSERT_TRUE(node);
    std::string yaml = EmitYaml(*node);
    SCOPED_TRACE(yaml);
    auto back = ParseYaml(yaml);
    ASSERT_TRUE(back) << back.error().message();
    // Values are compared rather than YAML text, so the emitter is free to choose its quoting and
    // escapes.
    EXPECT_EQ(*back, v);
  }
}

TEST(FuzzRegressions, YamlIntegersBeyond64BitsReadAsFloatsOrText) {
  auto big = ParseYaml(std::string(60, '1'));
  // error() is read just when parsing failed: the assertion also fails for a parsed value that is
  // not a float, which has no error to show.
  ASSERT_TRUE(big && big->AsFloat64()) << (big ? "" : big.error().message());
  EXPECT_DOUBLE_EQ(*big->AsFloat64(), 1.1111111111111111e59);
  auto negative = ParseYaml("-" + std::string(30, '9'));
  ASSERT_TRUE(negative && negative->AsFloat64());
  // Thirty nines are 1e30 - 1, far closer to 1e30 than the spacing of doubles there.
  EXPECT_DOUBLE_EQ(*negative->AsFloat64(), -1e30);
  // Twenty F digits need 80 bits; such hex stays text, prefix included.
  const std::string hex = "0x" + std::string(20, 'F');
  auto text = ParseYaml(hex);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, Value(hex));
}

TEST(FuzzRegressions, YamlRenderingWritesInvalidUtf8AsReplacement) {
  std::string yaml = EmitYaml(Node::Text(std::string_view("1\xf6\x83\r", 4)));
  auto back = ParseYaml(yaml);
  ASSERT_TRUE(back) << back.error().message();
  // F6 cannot start a UTF-8 sequence and 83 is a lone continuation byte, so two replacement
  // characters come back, not one; the carriage return survives.
  EXPECT_EQ(*back, Value("1\xef\xbf\xbd\xef\xbf\xbd\r"));
}

}  // namespace
}  // namespace fq::codec
