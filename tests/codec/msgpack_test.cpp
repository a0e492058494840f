/*
 * Checks the MessagePack codec from both sides: values are encoded and read back, and hand-made
 * byte strings must fail with a fitting message. Objects travel as their type name and plain
 * value, so reading one back needs a decoder registered under that name. The round-trip test
 * registers one for its own record type, while the malformed-input test uses an unregistered name.
 * The remaining tests cover reading several values from one buffer and leaving a buffer unchanged
 * when encoding fails.
 */
#include "fq/codec/msgpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace fq::codec {
namespace {

using ::testing::HasSubstr;

// A record that travels by its plain form.
class Event : public ValueObject {
 public:
  explicit Event(std::string reason) : reason_(std::move(reason)) {}
  std::unique_ptr<ValueObject> Clone() const override { return std::make_unique<Event>(*this); }
  // Has to match the name given to RegisterMsgPackObject, or the round trip finds no decoder.
  std::string_view TypeName() const override { return "*k8s.WatchedEvent"; }
  // Decoding builds a new Event, so equality rests on the reason text and not on identity. The
  // pointer form of dynamic_cast gives null for another type, which then compares unequal.
  bool Equals(const ValueObject& other) const override {
    auto* e = dynamic_cast<const Event*>(&other);
    return e != nullptr && e->reason_ == reason_;
  }
  std::optional<Value> ToValue() const override { return Value::Map({{"reason", Value(reason_)}}); }

 private:
  std::string reason_;
};

TEST(MsgPack, EveryKindRoundTripsExactly) {
  // Must run before the first DecodeMsgPack of an Event. The decoder reverses ToValue and returns
  // an error when "reason" is absent or not text.
  RegisterMsgPackObject("*k8s.WatchedEvent", [](const Value& plain) -> Result<Value> {
    const Value* reason = plain.Find("reason");
    if (reason == nullptr || !reason->IsText()) return Errorf("bad event");
    return Value::MakeObject<Event>(std::string(*reason->AsText()));
  });
  const Value values[] = {
      Value(),
      Value(""),
      Value("text"),
      Value(std::string(300, 'x')),
      Value::Bytes(std::string("\x00\xff", 2)),
      Value(true),
      Value::Int8(-128),
      Value::Int16(-300),
      Value::Int32(std::numeric_limits<int32_t>::min()),
      Value::Int64(std::numeric_limits<int64_t>::min()),
      Value::Int64(7),
      Value::Int(7),
      Value::Int(-1),
      Value::Uint8(255),
      Value::Uint16(65535),
      Value::Uint32(std::numeric_limits<uint32_t>::max()),
      Value::Uint64(std::numeric_limits<uint64_t>::max()),
      Value::Uint(3),
      Value::Float32(0.1f),
      Value(0.1),
      Value(-0.0),
      Value(TextList{"a", "", "c"}),
      Value(TextList{}),
      Value(TextMap{{"k", "v"}, {"", "e"}}),
      Value::StatType("p99"),
      Value::ItemSchema("otel"),
      Value::List({Value::Int(1), Value::Int64(1), Value::StatType("avg"), Value()}),
      Value::Map({{"_raw", Value::Bytes("line")},
                  {"__fields", Value(TextMap{{"a", "1"}})},
                  {"nested", Value::Map({{"deep", Value::List({Value::Uint8(1)})}})}}),
      Value::MakeObject<Event>("Killing"),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(Sprintf("%T %v", v, v));
    auto bytes = EncodeMsgPack(v);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = DecodeMsgPack(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    // Int64(7) and Int(7) hold the same number, so kind and tag are compared separately from the
    // value.
    EXPECT_EQ(back->Kind(), v.Kind());
    EXPECT_EQ(back->Tag(), v.Tag());
    EXPECT_EQ(*back, v);
  }
}

TEST(MsgPack, ReadsValuesOneAfterAnother) {
  std::string buf;
  ASSERT_TRUE(AppendMsgPack(buf, Value::Int(1)));
  ASSERT_TRUE(AppendMsgPack(buf, Value("two")));
  // ReadMsgPack moves this view past each value it reads. The view points into buf, so buf must
  // stay unchanged until the reads are done.
  std::string_view rest = buf;
  EXPECT_EQ(ReadMsgPack(rest).value(), Value::Int(1));
  EXPECT_EQ(ReadMsgPack(rest).value(), Value("two"));
  EXPECT_TRUE(rest.empty());
}

TEST(MsgPack, RejectsMalformedInputWithoutReadingPastIt) {
  std::string good = EncodeMsgPack(Value::Map({{"k", Value::List({Value("v")})}})).value();
  struct Case {
    std::string label;
    std::string bytes;
    std::string_view error;
  };
  // Literals with a zero byte need an explicit length, since std::string would otherwise stop at
  // that byte.
  const Case cases[] = {
      {"empty", "", "unexpected end"},
      {"truncated", good.substr(0, good.size() - 1), "malformed or truncated"},
      {"trailing bytes", good + "\xc0", "bytes after the value"},
      {"never-used type byte", "\xc1", "malformed"},
      {"unknown extension", std::string("\xd4\x7f\x00", 3), "unknown extension type 127"},
      {"int8 out of range", std::string("\xd5\x01\xcd\x01", 4), "malformed"},
      {"int8 payload too big", std::string("\xd6\x01\xcd\x01\x00\x00", 6), "malformed"},
      {"non-text map key", std::string("\x81\x01\xc0", 3), "map key is not a string"},
      {"object without decoder", std::string("\xc7\x04\x0d\xa1z\xc0\xc0", 7), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto v = DecodeMsgPack(c.bytes);
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().message(), HasSubstr(c.error));
  }
  // Like the table's last case but one payload byte shorter, with the length byte lowered from 4
  // to 3. Now the payload fits, and the error names the missing decoder.
  auto unknown_object = DecodeMsgPack(std::string("\xc7\x03\x0d\xa1z\xc0", 6));
  ASSERT_FALSE(unknown_object);
  EXPECT_EQ(unknown_object.error().message(), "msgpack: no decoder for objects of type z");
}

TEST(MsgPack, RefusesObjectsWithoutPlainForm) {
  // Leaves ToValue to the base class, unlike Event.
  class Opaque : public ValueObject {
   public:
    std::unique_ptr<ValueObject> Clone() const override { return std::make_unique<Opaque>(); }
    std::string_view TypeName() const override { return "*v1.Opaque"; }
  };
  std::string buf = "keep";
  // The text comes before the object, so encoding fails only after an element that can be written.
  auto r = AppendMsgPack(buf, Value::List({Value("x"), Value::MakeObject<Opaque>()}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "msgpack: cannot encode a value of type *v1.Opaque");
  EXPECT_EQ(buf, "keep");  // nothing half-written
}

}  // namespace
}  // namespace fq::codec
