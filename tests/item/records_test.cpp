// Health entries and alert records to and from items.
#include "fq/item/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "fq/base/clock.h"
#include "support/capture_logger.h"

namespace fq::item {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records with the fields the conversions read, as the backend's records have them.
struct TestHealthEntry {
  std::string IP, OrgID, ConfID, Tag, Host, Type, Name, Component, Status;
  bool Running = false;
  std::string Properties;
  int64_t Timestamp = 0;
};

// A record of the test's own with the alert fields and more.
struct TestAlertRecord : item::AlertFields {
  std::string App, Environment, Region;
};

// "properties" becomes a map when the text is a JSON object or null. Any other input here is kept
// as text, exactly as it was given: an empty string, broken JSON and the array [1,2]. The item is
// made in all five cases.
TEST(HealthEntry, PropertiesDecodeOnlyForAnObject) {
  Factory factory("fq");
  struct Case {
    std::string properties;
    bool is_map;
  };
  const Case cases[] = {
      {R"({"a":1})", true}, {"null", true}, {"", false}, {"{broken", false}, {"[1,2]", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.properties);
    TestHealthEntry entry;
    entry.IP = "1.2.3.4";
    entry.OrgID = "org";
    entry.Name = "tailer";
    entry.Properties = c.properties;
    entry.Timestamp = 1'700'000'000'000;
    auto item = CreateHealthItemFromHealthEntry(factory, entry, {});
    EXPECT_EQ(item->DataType().Name, "health");
    EXPECT_EQ(item->GetTimestamp(), 1'700'000'000'000);
    EXPECT_EQ(item->GetOrgID(), "org");
    const ValueMap* health = item->GetInternalHealthMap();
    ASSERT_NE(health, nullptr);
    // Running is left at its default, so this also checks that a false flag is stored rather than
    // left out; without the key, Find would give nothing to compare.
    EXPECT_EQ(*health->Find("running"), Value(false));
    EXPECT_EQ(health->Find("properties")->IsMap(), c.is_map);
    if (!c.is_map) {
      EXPECT_EQ(*health->Find("properties")->AsText(), c.properties);
    }
  }
}

TEST(AlertRecord, DashboardLinkIsASafeSubstitution) {
  struct Case {
    std::string format, want;
  };
  // The ID goes into the first %d, and the time into the first %s after it; each is used once. In
  // the second case the leading %s comes before any %d and stays as written. In the third, %%
  // turns into a single percent sign, %d into 42 and the next %s into T, while %x, %n and the
  // later %s and %d are left as text.
  const Case cases[] = {
      {"https://d/%d?t=%s", "https://d/42?t=T"},
      {"%s then %d then %s", "%s then 42 then T"},
      {"100%% %d %x %n %s %s %d", "100% 42 %x %n T %s %d"},
      {"trailing %", "trailing %"},
      {"no verbs", "no verbs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDashboardURL(c.format, 42, "T"), c.want) << c.format;
  }
  EXPECT_EQ(FormatAlertTime(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
}

TEST(AlertRecord, FqacIDReadsLikeADecimalInteger) {
  struct Case {
    std::string text;
    int64_t value;
    std::string error;
  };
  // Leading zeros do not mean octal: "0042" is 42, not 34. Text that is no number gives 0 and an
  // error. A number above the range gives an error too, but its value is clamped to INT64_MAX, so
  // callers must check the error and not the value. INT64_MIN itself still fits.
  const Case cases[] = {
      {"0042", 42, ""},
      {"-7", -7, ""},
      {"abc", 0, R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"99999999999999999999", INT64_MAX, "value out of range"},
      {"-9223372036854775808", INT64_MIN, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedID id = ParseFqacID(c.text);
    EXPECT_EQ(id.value, c.value);
    if (c.error.empty()) {
      EXPECT_FALSE(id.error);
    } else {
      ASSERT_TRUE(id.error);
      EXPECT_THAT(id.error->message(), HasSubstr(c.error));
    }
  }
}

// The record the tests below start from; each gets its own copy to change. Some values are there
// to be altered or lost on the way: the zeros in "007", a ConfigID, an ECS tag on a Docker source,
// and a CaptureBytesize that is set but zero.
TestAlertRecord Record() {
  TestAlertRecord r;
  r.FQAC = "007";
  r.MetricName = "errors";
  r.StatType = "count";
  r.SourceType = "Docker";
  r.SourceName = "short";
  r.LogicalSourceName = "Docker,img";
  r.Title = "Too many errors";
  r.Timestamp = 1'700'000'000'123;
  r.ConfigID = "cfg";
  r.Host = "h";
  r.OrgID = "o";
  r.Tag = "t";
  r.CustomSourceTags.DockerImageName = "img";
  r.CustomSourceTags.DockerContainerName = "c";
  r.CustomSourceTags.ECSCluster = "not for docker";
  r.ThresholdDescription = "d";
  r.ThresholdType = "gt";
  r.ThresholdValue = 10;
  r.CurrentValue = 12;
  r.CaptureFlushMode = "m";
  r.CaptureBytesize = 0;
  r.CaptureSize = 5;
  r.CaptureDuration = "1m";
  r.CustomTags = std::map<std::string, std::string>{{"team", "core"}};
  return r;
}

TEST(AlertRecord, RoundTrip) {
  Factory factory("fq");
  TestAlertRecord r = Record();
  auto item = CreateAlertItemFromAlertRecord(factory, r, "https://dash/%d?time=%s");
  EXPECT_EQ(*item->GetInternalAlertMap()->Find("dashboard_url")->AsText(),
            "https://dash/7?time=2023-11-14T22:13:20.123Z");
  auto back = ToAlertRecord<TestAlertRecord>(*item);
  EXPECT_EQ(back.FQAC, "7");  // leading zeros dropped
  // The trip is not lossless: "cfg" went in, and ConfigID comes back empty.
  EXPECT_EQ(back.ConfigID, "");
  EXPECT_EQ(back.Timestamp, r.Timestamp);
  EXPECT_EQ(back.OrgID, "o");
  EXPECT_EQ(back.Tag, "t");
  EXPECT_EQ(back.Host, "h");
  EXPECT_EQ(back.LogicalSourceName, r.LogicalSourceName);
  EXPECT_EQ(back.SourceType, "Docker");
  EXPECT_EQ(back.SourceName, "short");
  EXPECT_EQ(back.CustomSourceTags.DockerImageName, "img");
  // The tags are picked by source type, so a Docker record loses the ECS cluster that was set on
  // it.
  EXPECT_EQ(back.CustomSourceTags.ECSCluster, "");
  EXPECT_EQ(back.StatType, "count");
  EXPECT_EQ(back.CustomTags, r.CustomTags);
  EXPECT_EQ(back.Title, r.Title);
  EXPECT_EQ(back.ThresholdValue, 10);
  EXPECT_EQ(back.CurrentValue, 12);
  // A size of zero has to come back as a set value, distinct from a size that was absent.
  EXPECT_EQ(back.CaptureBytesize, std::optional<int64_t>(0));
  EXPECT_EQ(back.CaptureSize, 5);
  EXPECT_EQ(back.CaptureDuration, "1m");
}

// An FQAC that does not parse does not stop the conversion: the item is still made, without an ID
// and without a dashboard link, and one error line is logged.
TEST(AlertRecord, BadFqacIsLoggedAndGivesNoLink) {
  fq::test::CaptureLogger log;
  Factory factory("fq");
  WithLogger (*log.logger)(factory);
  TestAlertRecord r = Record();
  r.FQAC = "x1";
  r.CaptureBytesize.reset();
  auto item = CreateAlertItemFromAlertRecord(factory, r, "https://dash/%d");
  EXPECT_FALSE(item->GetFqacID());
  EXPECT_EQ(item->GetInternalAlertMap()->Find("dashboard_url"), nullptr);
  EXPECT_EQ(item->GetInternalAlertMap()->Find("capture_byte_size"), nullptr);
  // Synced before the lines are read, so the check does not depend on when the logger writes them
  // out.
  log.logger->Sync();
  EXPECT_THAT(
      log.Lines(),
      ElementsAre(
          R"(ERROR Failed to convert fqac: x1 to integer, err: strconv.Atoi: parsing "x1": invalid syntax)"));
}

TEST(AlertRecord, SparseItem) {
  Factory factory("fq");
  auto item = factory.CreateAlertItem(
      Value(), ValueMap{{"title", Value("t")}, {"name", Value("n")}, {"value", Value(1.5)}}, 0, "",
      TextMap{});
  // A "num" key on the item itself has no effect on the FQAC read back, which stays "0".
  item->Set("num", Value::Int64(1));
  auto r = ToAlertRecord<TestAlertRecord>(*item);
  EXPECT_EQ(r.FQAC, "0");
  EXPECT_EQ(r.StatType, "");
  // Optional fields with no entry in the item stay unset, while plain ones fall back to "" or 0.
  EXPECT_FALSE(r.CustomTags);
  EXPECT_FALSE(r.CaptureBytesize);
  EXPECT_EQ(r.CurrentValue, 1.5);
  EXPECT_EQ(r.ThresholdValue, 0);
}

TEST(LogItem, ParseFailureIsTraced) {
  fq::test::CaptureLogger log({.trace = true});
  Factory factory("fq");
  auto item = factory.CreateLogItem(Value(), std::string_view("{oops"), {});
  EXPECT_EQ(item->Parse(log.logger.get()), nullptr);
  log.logger->Sync();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], HasSubstr("Failed to parse {oops, err: "));
}

}  // namespace
}  // namespace fq::item

namespace fq::item {
namespace {

struct TestSourceDef {
  std::string Type = "Custom", Tag = "t", Host = "h", Path, GlobPath, ContainerID, ContainerImage,
              ContainerName, PodName, PodNamespace;
  std::map<std::string, std::string> MetadataFields{{"team", "core"}};
  std::string Name() const { return "t|stat|h|Custom|x"; }
  std::string ShortName() const { return "x"; }
  std::string GroupName() const { return "group"; }
};

// Size adds 4 to the text lengths, so a raw size taken from Size can be told from a bare sum of
// the strings: 5 + 7 + 7 + 4 = 23 for the event below.
struct TestWatchedEvent {
  std::string Type;
  std::string Reason, Message;
  int64_t Size() const {
    return static_cast<int64_t>(Type.size() + Reason.size() + Message.size()) + 4;
  }
};

TEST(SourceDef, BuildsTheSourceMap) {
  ValueMap m = CreateFqMapFromSourceDef(TestSourceDef{}, "", "cfg", nullptr);
  EXPECT_EQ(*m.Find("__src_name")->AsText(), "t|stat|h|Custom|x");
  EXPECT_EQ(*m.Find("__group_name")->AsText(), "group");
  EXPECT_EQ(*m.Find("custom_source_labels")->AsTextMap(), (TextMap{{"team", "core"}}));
  EXPECT_EQ(*m.Find("__logical_source")->AsText(), "Custom,x");
}

TEST(WatchedEvent, GivesTheEventItsRawSize) {
  Factory factory("fq");
  TestWatchedEvent ev{"ADDED", "Created", "Started"};
  auto item = factory.CreateK8sEventItem(
      Value(), Value::MakeObject<WatchedEventObject<TestWatchedEvent>>(ev), {});
  EXPECT_EQ(item->Size().Raw().Bytes(), 5 + 7 + 7 + 4);
  ASSERT_NE(item->GetWatchedEvent<TestWatchedEvent>(), nullptr);
  EXPECT_EQ(item->GetWatchedEvent<TestWatchedEvent>()->Reason, "Created");
  auto copy = item->DeepCopy();
  auto* copied = dynamic_cast<K8sEventItem*>(copy.get());
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->GetEventObject(), item->GetEventObject());  // its own copy of the event
}

}  // namespace
}  // namespace fq::item
