/*
 * Checks three conversions that work from record descriptors: flattening a record into a text map,
 * filling a record from a map of loose values, and turning a record into a value map with a byte
 * size. Each record struct is paired with a DescribeRecord overload listing its fields with a key,
 * a printed name, a member pointer and sometimes a flag. Failures come back as an error message in
 * the result. Filling also changes the caller's map, so the tests inspect it after the call.
 */
#include "fq/codec/record_convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fq::codec::testing {
namespace {

using ::testing::HasSubstr;

struct Meta {
  std::string kind;
  std::string uid;
  int64_t generation = 0;
};
// The unnamed pointer argument is never read and serves to pick the overload by type. The static
// local builds the descriptor on the first call and keeps it alive, so the returned reference
// stays valid.
const Record<Meta>& DescribeRecord(const Meta*) {
  static const auto r = Record<Meta>("v1.Meta")
                            .Field("kind", "Kind", &Meta::kind)
                            .Field("uid", "UID", &Meta::uid)
                            .Field("generation", "Generation", &Meta::generation)
                            .Done();
  return r;
}

struct Event {
  std::string type;
  Meta object;
  int32_t count = 0;
  uint16_t port = 0;
  int64_t always = 0;
};
const Record<Event>& DescribeRecord(const Event*) {
  static const auto r = Record<Event>("v1.Event")
                            .Field("type", "Type", &Event::type)
                            .Field("object", "Object", &Event::object, kAlwaysWrite)
                            .Field("count", "Count", &Event::count)
                            .Field("port", "Port", &Event::port)
                            .Field("always", "Always", &Event::always, kAlwaysWrite)
                            .Done();
  return r;
}

struct NoKey {
  std::string a;
  std::string b;
};
const Record<NoKey>& DescribeRecord(const NoKey*) {
  static const auto r =
      Record<NoKey>("main.NoKey").Field("a", "A", &NoKey::a).Field("b", "", "B", &NoKey::b).Done();
  return r;
}

struct WithBool {
  std::string a;
  bool on = false;
};
const Record<WithBool>& DescribeRecord(const WithBool*) {
  static const auto r = Record<WithBool>("main.WithBool")
                            .Field("a", "A", &WithBool::a)
                            .Field("on", "On", &WithBool::on)
                            .Done();
  return r;
}

struct Outer {
  std::string id;
  NoKey inner;
};
const Record<Outer>& DescribeRecord(const Outer*) {
  static const auto r = Record<Outer>("main.Outer")
                            .Field("id", "ID", &Outer::id)
                            .Field("inner", "Inner", &Outer::inner)
                            .Done();
  return r;
}

// hidden defaults to true, so its absence from the flattened map cannot be put down to an empty
// value.
struct YamlOnly {
  std::string a;
  bool hidden = true;
};
const Record<YamlOnly>& DescribeRecord(const YamlOnly*) {
  static const auto r = Record<YamlOnly>("main.YamlOnly")
                            .Field("a", "A", &YamlOnly::a)
                            .Field("hidden", "Hidden", &YamlOnly::hidden, kYamlOnly)
                            .Done();
  return r;
}

TEST(FlattenToStringMap, Fields) {
  Event e;
  e.type = "Warning";
  e.object = {.kind = "Pod", .uid = "", .generation = 3};
  e.port = 8080;
  auto m = FlattenToStringMap(e);
  ASSERT_TRUE(m) << m.error().message();
  // count is empty and left out; always is kept as "0"; the empty nested uid is left out.
  EXPECT_EQ(*m, (TextMap{{"type", "Warning"},
                         {"object.kind", "Pod"},
                         {"object.generation", "3"},
                         {"port", "8080"},
                         {"always", "0"}}));

  // A bool makes flattening fail, as the WithBool case shows, yet the kYamlOnly bool here is
  // passed over without an error. The flag therefore has to be honoured before the field type is
  // judged.
  YamlOnly y{.a = "x"};
  auto ym = FlattenToStringMap(y);
  ASSERT_TRUE(ym);
  EXPECT_EQ(*ym, (TextMap{{"a", "x"}}));
}

TEST(FlattenToStringMap, Errors) {
  EXPECT_EQ(FlattenToStringMap(NoKey{"1", "2"}).error().message(),
            "field B of struct {1 2} has no key in its JSON tag");
  EXPECT_EQ(FlattenToStringMap(WithBool{"x", true}).error().message(),
            "field with type bool is not supported (field name was On)");
  auto nested = FlattenToStringMap(Outer{"o", {"1", "2"}});
  ASSERT_FALSE(nested);
  EXPECT_THAT(nested.error().message(),
              HasSubstr("failed to flatten field Inner of {o {1 2}}, nested object value was "));
}

// untouched starts as a non-empty string so that a refused conversion, which must leave the field
// alone, differs from one that clears it.
struct Target {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
  bool on = false;
  uint8_t small = 0;
  Meta meta;
  std::string untouched = "keep";
};
const Record<Target>& DescribeRecord(const Target*) {
  static const auto r = Record<Target>("main.Target")
                            .Field("name", "Name", &Target::name)
                            .Field("count", "Count", &Target::count)
                            .Field("ratio", "Ratio", &Target::ratio)
                            .Field("on", "On", &Target::on)
                            .Field("small", "Small", &Target::small)
                            .Field("meta", "Meta", &Target::meta)
                            .Field("untouched", "Untouched", &Target::untouched)
                            .Done();
  return r;
}

TEST(AssignJSONKeyValuePairToStruct, ConvertsAndRemovesUsedPairs) {
  // A pair whose key matches a plain field is used up even when its value is refused: small is
  // given 300, above the uint8_t maximum of 255, stays 0, and still loses its pair. What remains
  // is meta, a nested record, and other, which matches no field. For count, 3.7 is cut to 3, and
  // the integer 2 becomes 2.0 for ratio.
  ValueMap pairs{{"name", Value("web")},
                 {"count", Value(3.7)},
                 {"other", Value::Int64(1)},
                 {"ratio", Value::Int64(2)},
                 {"on", Value(true)},
                 {"small", Value::Int64(300)},                      // does not fit: refused
                 {"untouched", Value(ValueList{})},                 // does not convert
                 {"meta", Value(ValueMap{{"kind", Value("x")}})}};  // nested: never filled
  Target t;
  auto r = AssignJSONKeyValuePairToStruct(&t, pairs);
  ASSERT_TRUE(r);
  EXPECT_EQ(t.name, "web");
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.ratio, 2.0);
  EXPECT_TRUE(t.on);
  EXPECT_EQ(t.small, 0);
  EXPECT_EQ(t.untouched, "keep");
  EXPECT_EQ(t.meta.kind, "");
  EXPECT_EQ(r->name, "web");
  EXPECT_EQ(pairs, (ValueMap{{"meta", Value(ValueMap{{"kind", Value("x")}})},
                             {"other", Value::Int64(1)}}));

  // The remaining pairs fill a second record.
  Meta m;
  // A nested record needs its own call on the inner map, reached through the meta pair that the
  // first call left behind.
  ASSERT_TRUE(AssignJSONKeyValuePairToStruct(&m, *pairs.Find("meta")->MutableMap()));
  EXPECT_EQ(m.kind, "x");
}

TEST(AssignJSONKeyValuePairToStruct, ConstRecordAndNonRecords) {
  ValueMap pairs{{"name", Value("web")}, {"count", Value(3.7)}};
  // A const record cannot be written, so the call succeeds but sets nothing and leaves both pairs
  // in the map.
  const Target t;
  auto r = AssignJSONKeyValuePairToStruct(t, pairs);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "");
  EXPECT_EQ(pairs.size(), 2u);

  struct Case {
    Value v;
    std::string want;
  };
  // The message names the type held inside the Value, so an integer and a map give different
  // texts. A map is refused even though it has keys like a record.
  for (const auto& c : std::vector<Case>{
           {Value::Int64(1), "given object should be struct however int64 obtained"},
           {Value(ValueMap{}),
            "given object should be struct however map[string]interface {} obtained"}}) {
    EXPECT_EQ(AssignJSONKeyValuePairToStruct(c.v, pairs).error().message(), c.want);
    EXPECT_EQ(FromStructToInterfaceMap(c.v, true, true).error().message(), c.want);
  }
  // A null record pointer gives an error naming the pointer type. The cast supplies that type,
  // which a bare nullptr lacks.
  EXPECT_EQ(AssignJSONKeyValuePairToStruct(static_cast<Target*>(nullptr), pairs).error().message(),
            "given object should be struct however *main.Target obtained");
}

struct Log {
  std::string msg;
  std::string tag;
  std::map<std::string, int64_t> attrs;
  std::optional<Meta> ref;
  Meta meta;
  int32_t level = 0;
};
const Record<Log>& DescribeRecord(const Log*) {
  static const auto r = Record<Log>("main.Log")
                            .Field("msg", "Msg", &Log::msg)
                            .Field("tag", "Tag", &Log::tag)
                            .Field("attrs", "Attrs", &Log::attrs)
                            .Field("ref", "Ref", &Log::ref)
                            .Field("meta", "Meta", &Log::meta)
                            .Field("level", "Level", &Log::level)
                            .Done();
  return r;
}

TEST(FromStructToInterfaceMap, ZeroValuesLeftOutAndSize) {
  Log l;
  l.msg = "hi";
  auto r = FromStructToInterfaceMap(l, true, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->map, (ValueMap{{"msg", Value("hi")}}));
  // Empty fields add nothing, so the size is the whole struct plus the one kept value: a string
  // object and the 2 bytes of "hi". The string object counts within sizeof(Log) and again as a
  // value.
  EXPECT_EQ(r->size, static_cast<int64_t>(sizeof(Log) + sizeof(std::string) + 2));
}

TEST(FromStructToInterfaceMap, ZeroValuesKept) {
  Log l;
  l.msg = "hi";
  l.attrs = {{"a", 1}};
  l.meta.kind = "Pod";
  l.level = 2;
  // Fields to skip are given by printed name. Tag is missing from both the map and the size,
  // although empty values are kept in this call.
  const std::vector<std::string> skip{"Tag"};
  auto r = FromStructToInterfaceMap(l, false, false, skip);
  ASSERT_TRUE(r);
  // With both flags false, keys are printed names at each level and zero values stay. A map field
  // becomes a flat list of key then value, and an absent optional becomes an empty map.
  EXPECT_EQ(r->map, (ValueMap{{"Msg", Value("hi")},
                              {"Attrs", Value(ValueList{Value("a"), Value::Int64(1)})},
                              {"Ref", Value(ValueMap{})},
                              {"Meta", Value(ValueMap{{"Kind", Value("Pod")},
                                                      {"UID", Value("")},
                                                      {"Generation", Value::Int64(0)}})},
                              {"Level", Value::Int32(2)}}));
  const int64_t str = sizeof(std::string);
  // A nested record adds its own sizeof and then its values, so the empty uid still costs a string
  // object.
  const int64_t want = sizeof(Log) + (str + 2)               // msg
                       + (str + 8)                           // attrs: key a, value 1
                       + 0                                   // absent ref
                       + (sizeof(Meta) + str + 3 + str + 8)  // meta: kind "Pod", uid, generation
                       + 4;                                  // level
  EXPECT_EQ(r->size, want);
}

}  // namespace
}  // namespace fq::codec::testing
