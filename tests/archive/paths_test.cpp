// Path templates from placeholder names, in both name tables.
#include "fq/archive/paths.h"

#include <gtest/gtest.h>

#include "archive/fixtures.h"
#include "fq/archive/graph/writer.h"
#include "fq/archive/payload.h"

namespace fq::archive {
namespace {

using testing::FullRecord;

model::ArchiveLogPayload Record() {
  model::ArchiveLogPayload p = FullRecord(0);
  p.Tag = "prod";
  p.Host = "host-1";
  p.CustomSourceTags.K8sNamespace.clear();
  p.OtherTags = {{"team", "core"}, {"OtherTagsX", "whole-name"}};
  p.LogFields = {{"level", "warn"}, {"app", "../../etc"}, {"LogFieldsY", "whole"}};
  return p;
}

struct PathCase {
  const char* name;
  std::vector<std::string> names;
  const char* format;
  const char* want;
  size_t funcs;
};

std::string PathOf(const PathCase& c, OrderingFuncs (*prepare)(const std::vector<std::string>&),
                   const model::ArchiveLogPayload& p) {
  const OrderingFuncs f = prepare(c.names);
  EXPECT_EQ(f.Funcs.size(), c.funcs) << c.name;
  return GetArchiveLogPayloadPath(PayloadView(p), f.Funcs, c.format);
}

TEST(ArchivePaths, FirstGenerationNames) {
  const PathCase cases[] = {
      {"empty value", {"Tag", "K8sNamespace"}, "%s/%s", "prod/no_value", 2},
      {"no format", {"Tag"}, "", "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod", 1},
      {"no names", {}, "%s", "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod", 0},
      {"unknown name shifts", {"Year", "Month", "Nope", "Day"}, "%s/%s/%s/%s",
       "{YEAR}/{MONTH}/{DAY}/%!s(MISSING)", 3},
      {"fewer verbs", {"Tag", "Host"}, "%s", "prod%!(EXTRA string=host-1)", 2},
      {"time names", {"Year", "Month", "Day", "Hour", "15Minute"}, "%s/%s/%s/%s/%s",
       "{YEAR}/{MONTH}/{DAY}/{HOUR}/{MINUTE:15}", 5},
      {"minute step kept", {"05Minute", "0Minute"}, "%s-%s", "{MINUTE:05}-{MINUTE:0}", 2},
      {"minute without digits", {"Minute", "xMinute"}, "%s", "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod",
       0},
      {"other tag by key", {"OtherTags.team"}, "t=%s", "t=core", 1},
      {"other tag by whole name", {"OtherTagsX"}, "t=%s", "t=whole-name", 1},
      {"log field by key", {"LogFields.level"}, "l=%s", "l=warn", 1},
      {"log field by whole name", {"LogFieldsY"}, "l=%s", "l=whole", 1},
      {"absent key", {"LogFields.none"}, "l=%s", "l=no_value", 1},
      {"value stays one segment", {"Tag", "LogFields.app"}, "%s/%s", "prod/.._.._etc", 2},
      {"host and source tag", {"Host", "ECSCluster"}, "%s/%s", "host-1/t0-0", 2},
      {"lower-case names are not this table's", {"tag", "host"}, "%s",
       "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod", 0},
  };
  const auto p = Record();
  for (const auto& c : cases) {
    EXPECT_EQ(PathOf(c, PrepareOrderingFuncs, p), c.want) << c.name;
  }
  const auto unknown = PrepareOrderingFuncs({"Year", "Nope", "Minute", "Tag"}).Unknown;
  EXPECT_EQ(unknown, (std::vector<std::string>{"Nope", "Minute"}));
}

TEST(ArchivePaths, GraphNames) {
  const PathCase cases[] = {
      {"no format", {"tag"}, "", "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod", 1},
      {"empty namespace", {"Year", "Month", "Day", "Hour", "k8s_namespace"}, "%s/%s/%s/%s/%s",
       "{YEAR}/{MONTH}/{DAY}/{HOUR}/no_value", 5},
      {"minute step", {"15Minute"}, "%s", "{MINUTE:15}", 1},
      {"no minute function", {"Minute", "minute15"}, "%s", "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod", 0},
      {"other tag", {"OtherTags.team"}, "%s", "core", 1},
      {"other tags alone", {"OtherTags"}, "%s", "no_value", 1},
      {"log field", {"LogFields.level"}, "%s", "warn", 1},
      {"value stays one segment", {"tag", "LogFields.app"}, "%s/%s", "prod/.._.._etc", 2},
      {"fields", {"host", "ecs_cluster", "docker_image_name"}, "%s/%s/%s", "host-1/t0-0/t11-0",
       3},
      {"first-generation names are not this table's", {"Tag", "Host"}, "%s",
       "{YEAR}/{MONTH}/{DAY}/{HOUR}/prod", 0},
  };
  const auto p = Record();
  for (const auto& c : cases) {
    EXPECT_EQ(PathOf(c, graph::PrepareOrderingFuncs, p), c.want) << c.name;
  }
}

TEST(ArchivePaths, SegmentsOfRecordValues) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", "plain"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},
      {"../../etc", ".._.._etc"},
      {std::string_view("a\0b\nc\x7f", 6), "abc"},
      {"\t..\r", "_"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.in), c.want) << c.in;
}

TEST(ArchivePaths, TagIsSanitisedInTheDefaultTemplate) {
  auto p = Record();
  p.Tag = "../x";
  EXPECT_EQ(GetArchiveLogPayloadPath(PayloadView(p), {}, ""), "{YEAR}/{MONTH}/{DAY}/{HOUR}/.._x");
}

}  // namespace
}  // namespace fq::archive
