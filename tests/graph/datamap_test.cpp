#include "fq/graph/processors/datamap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/codec/json.h"
#include "support/capture_logger.h"

namespace fq::graph::processors {
namespace {

using ::testing::HasSubstr;

ValueMap Json(std::string_view text) {
  auto v = codec::ParseJson(text);
  EXPECT_TRUE(v) << text;
  return *v->AsMap();
}

TEST(DataMap, SplitsPaths) {
  auto segs = SplitPath("a/.b.c");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].Path, "a.b");
  EXPECT_EQ(segs[1].Path, "c");
  EXPECT_EQ(SplitPath("a..b").size(), 2u);
  auto idx = SplitPath("l.[2].[x]");
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_TRUE(idx[1].is_index);
  EXPECT_EQ(idx[1].Index, 2);
  EXPECT_FALSE(idx[2].is_index);
  EXPECT_EQ(idx[2].Path, "[x]");
}

TEST(DataMap, Extracts) {
  const ValueMap data = Json(R"({"list":["x","y"],"a":"text","n":null,"m":{"b":1}})");
  struct Case {
    std::string path;
    std::optional<Value> want;
  };
  const Case cases[] = {
      {"list.[1]", Value("y")}, {"list.[2]", std::nullopt}, {"list.[x]", std::nullopt},
      {"a.b", std::nullopt},    {"n.b", std::nullopt},      {"n", Value()},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractValueFromDataMap(c.path, data), c.want);
  }
  EXPECT_TRUE(ExtractValueFromDataMap("m.b", data));
}

TEST(DataMap, UpsertsAndDeletes) {
  struct Case {
    std::string name, start, op, path, want, error;
  };
  const Case cases[] = {
      {"creates maps", "{}", "set", "a.b.c", R"({"a":{"b":{"c":"v"}}})", ""},
      {"grows a list with nulls", R"({"list":[1,2]})", "set", "list.[4]",
       R"({"list":[1,2,null,null,"v"]})", ""},
      {"index past a nested list", R"({"list":[1,2]})", "set", "list.[3].x", "",
       "the index 3 for nested list is out of range"},
      {"null element becomes a map", R"({"list":[1,null]})", "set", "list.[1].x",
       R"({"list":[1,{"x":"v"}]})", ""},
      {"through a number", R"({"a":5})", "set", "a.b", "", "unsupported data type:"},
      {"delete shifts", R"({"list":["x","y"]})", "delete", "list.[0]", R"({"list":["y"]})", ""},
      {"delete past the end", R"({"list":["x","y"]})", "delete", "list.[5]",
       R"({"list":["x","y"]})", ""},
      {"delete missing", R"({"a":1})", "delete", "missing.x", R"({"a":1})", ""},
      // one segment: the key at the top, new or replaced; an index there names the empty key
      {"top key added", R"({"a":1})", "set", "env", R"({"a":1,"env":"v"})", ""},
      {"top key replaced", R"({"env":{"x":1}})", "set", "env", R"({"env":"v"})", ""},
      {"top index", R"({"a":1})", "set", "[2]", R"({"":"v","a":1})", ""},
      {"escaped dot", R"({})", "set", "a/.b", R"({"a.b":"v"})", ""},
      {"empty path", R"({"a":1})", "set", "", R"({"a":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fq::test::CaptureLogger log;
    Value data(Json(c.start));
    Result<void> r = c.op == "set" ? UpsertDataFromDataMap(*data.MutableMap(), c.path, Value("v"))
                                   : DeleteDataFromDataMap(data, c.path, &log);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(data, Value(Json(c.want)));
    if (c.name == "delete past the end") {
      EXPECT_TRUE(log.Has("can not delete from an index that doesn't exist. index: 5"));
    }
  }
  Value text("plain");
  auto r = DeleteDataFromDataMap(text, "a");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("unsupported data type:"));
}

}  // namespace
}  // namespace fq::graph::processors

#include "fq/graph/processors/group_by.h"
#include "fq/item/factory.h"

namespace fq::graph::processors {
namespace {

TEST(GroupBy, KeysWithAFailingSecondExpression) {
  auto managers = GetGroupByExpressionForProcessorDef(
      "agg", {R"(item["_raw"])", R"(item["missing"]["deeper"])"});
  ASSERT_TRUE(managers) << managers.error().message();
  item::Factory factory{std::string(item::kSchemaFQ)};
  auto log = factory.CreateLogItem(Value(), std::string_view("the line"), {});
  auto keys = GetGroupByKeys(*managers, *log);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1], "");
  EXPECT_TRUE(GetGroupByKeys({}, *log).empty());
  auto bad = GetGroupByExpressionForProcessorDef("agg", {"item[["});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("failed to create an expression manager for group by expression: item[["));
}

}  // namespace
}  // namespace fq::graph::processors

#include "fq/graph/processors/aggregate.h"

namespace fq::graph::processors {
namespace {

TEST(AggregateItem, DifferingValuesBecomeTheMarker) {
  item::Factory factory{std::string(item::kSchemaFQ)};
  auto make = [&](std::string host, std::string user, int64_t n) {
    return factory.CreateCustomItem(
        ValueMap{{"_fq", Value(ValueMap{{"host", Value(host)}, {"n", Value::Int64(n)}})},
                 {"user", Value(user)},
                 {"count", Value::Int64(n)}});
  };
  auto first = make("h1", "u", 1);
  auto agg = NewAggregateItem(*first, factory);
  ASSERT_TRUE(agg) << agg.error().message();
  auto second = make("h2", "u", 2);
  auto changed = (*agg)->Merge(*second);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*(*agg)->GetFqMap().Find("host"), Value("*"));
  auto third = make("h3", "u", 3);
  changed = (*agg)->Merge(*third);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(*changed);  // host is "*" already; numbers keep the first value
  EXPECT_EQ(*(*agg)->GetUserAttributes().Find("user"), "u");
  EXPECT_EQ((*agg)->GetUserAttributes().Find("count"), nullptr);
  auto other_user = make("h1", "v", 1);
  changed = (*agg)->Merge(*other_user);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*(*agg)->GetUserAttributes().Find("user"), "*");
  EXPECT_GT((*agg)->GetFixedSize(), 3);
}

}  // namespace
}  // namespace fq::graph::processors
