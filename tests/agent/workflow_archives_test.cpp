// Archive routing of a workflow run: the group keys, the run-wide groups and the writers each
// workflow gets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/agent/workflow_run/archives.h"
#include "fq/archive/runtime.h"
#include "fq/model/event.h"
#include "fq/model/features.h"
#include "fq/model/pusher.h"
#include "fq/workflow/ptypes/contracts.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;
namespace v2 = config::v2;

// One YAML document feeds the group tests: the fixture parses it, GroupArchives sorts its
// destinations into plain, path-prefix and archiver-forwarding groups by agent mode, and
// BuildWorkflowArchives turns those groups into the writers of one workflow. The key test stands
// apart and works on strings alone. A document that does not parse is reported with EXPECT,
// because ASSERT needs a function returning void, and an empty config is returned so that the
// fixture can still be built.
v2::Config ParseArchiveDoc(std::string_view text) {
  auto cfg = v2::Unmarshal(text);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? std::move(*cfg) : v2::Config{};
}

TEST(ArchiveKeys, FormedAndParsed) {
  ArchiveKeyParams p;
  p.name = "s3a";
  EXPECT_EQ(ToArchiveDestinationKey(p), "s3a|gzip|json|false|false");
  // A path prefix adds a sixth field: the order joined by commas, then '#', then the format, so
  // {a, b} with "f" gives "a,b#f".
  p.path_prefix = v2::PathPrefix{{"a", "b"}, "f"};
  EXPECT_EQ(ToArchiveDestinationKey(p), "s3a|gzip|json|false|false|a,b#f");

  struct Case {
    std::string_view key;
    std::string_view error;
  };
  // In the third key the bar inside the name shifts the fields by one, so "json" lands where the
  // native compression flag is read and fails as a boolean. The first key shows that "F" reads as
  // false.
  const Case cases[] = {
      {"s3a|zstd|parquet|true|F", ""},
      {"s3a|gzip|json|false", "it should have at least 4 divisions"},
      {"a|b|gzip|json|false|false", "failed to parse use native compression, err:"},
      {"s3a|gzip|json|true|maybe", "failed to parse disable metadata ingestion, err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = ParseArchiveDestinationKey(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->encoding, "parquet");
      EXPECT_TRUE(got->use_native_compression);
      EXPECT_FALSE(got->disable_metadata_ingestion);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

// The name 'a|b' holds the key separator on purpose. The destination fwd has both an archiver and
// a path prefix, so its group shows which of the two decides in each agent mode.
constexpr std::string_view kArchives = R"(
outputs:
  archives:
    - {name: 'a|b', type: s3, bucket: x}
    - {name: pre, type: s3, path_prefix: {order: [Year, Tag], format: '%s/%s'}}
    - {name: fwd, type: s3, archiver: {endpoint: 'http://archiver'}, path_prefix: {order: [Tag], format: '%s'}}
workflows:
  w: {destinations: ['a|b', pre, fwd]}
  none: {}
)";

// The pushers are keyed by destination name, so these names must stay equal to those in kArchives.
struct ArchiveFixture {
  v2::Config cfg = ParseArchiveDoc(kArchives);
  PusherMap pushers = {{"a|b", std::make_shared<test::ObservationPusher>("a|b", "archive")},
                       {"pre", std::make_shared<test::ObservationPusher>("pre", "archive")},
                       {"fwd", std::make_shared<test::ObservationPusher>("fwd", "archive")}};
};

TEST(ArchiveGroups, PlainPathPrefixAndArchiverForwarding) {
  ArchiveFixture f;
  auto g = GroupArchives(f.cfg, f.pushers, "standalone");
  ASSERT_EQ(g.plain.size(), 1u);
  const auto& plain = g.plain.begin()->second;
  EXPECT_EQ(plain.params.name, "a|b") << "a name with a bar keeps its parameters";
  EXPECT_EQ(plain.pushers.count("a|b"), 1u);
  ASSERT_EQ(g.path_prefix.size(), 1u);
  EXPECT_EQ(g.path_prefix.begin()->first, "pre|gzip|json|false|false|Year,Tag#%s/%s");
  EXPECT_EQ(g.archiver_forwarding.count("fwd"), 1u);

  // For the same document fwd moves from the forwarding group to the plain one despite its path
  // prefix: a|b and fwd make 2, and pre stays the only path-prefix group.
  auto archiver = GroupArchives(f.cfg, f.pushers, "archiver");
  EXPECT_TRUE(archiver.archiver_forwarding.empty());
  EXPECT_EQ(archiver.plain.size(), 2u) << "an archiver writes archiver destinations plainly";
  EXPECT_EQ(archiver.path_prefix.size(), 1u);
}

TEST(WorkflowArchives, WritersPerGroupAndNoneForAnAggregator) {
  ArchiveFixture f;
  auto groups = GroupArchives(f.cfg, f.pushers, "standalone");
  test::CaptureLogger log;
  model::RunServices run;
  run.logger = log.logger;
  runtime::Vars vars;
  auto rt = archive::WriterView::From(run, vars, "host");
  auto events = std::make_shared<model::NoOpEventMgr>();
  auto sr = runtime::NewStopRegister("archives", std::chrono::seconds(5), log);
  std::vector<std::string> fanouts;
  // Records the name of each fan-out and hands back the first pusher, so a call with no pushers
  // would be undefined behaviour.
  MultiPusherFactory multi = [&](std::string_view name,
                                 auto pushers) -> std::shared_ptr<model::StoppablePusher> {
    fanouts.emplace_back(name);
    return pushers.front();
  };
  auto w = f.cfg.Workflows.at("w");
  w.Name = "w";
  for (const char* mode : {"standalone", "aggregator"}) {
    SCOPED_TRACE(mode);
    // The counts below are per mode; without the clear the aggregator pass would see 6 names
    // instead of 3.
    fanouts.clear();
    WorkflowArchiveRequest req{w, groups, f.cfg, rt, mode, *sr, multi, events, Background()};
    auto got = BuildWorkflowArchives(req);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fanouts.size(), 3u);
    if (std::string_view(mode) == "aggregator") {
      EXPECT_FALSE(got->enabled);
      EXPECT_TRUE(got->writers.empty());
      continue;
    }
    EXPECT_TRUE(got->enabled);
    EXPECT_THAT(fanouts, ::testing::Contains("w_archiver"));
    EXPECT_THAT(fanouts, ::testing::Contains("w_archive_a_b_gzip_json_false_false"));
    // The order is part of the check: plain first, then path prefix, then the archiver's writer.
    ASSERT_EQ(got->writers.size(), 3u);
    EXPECT_EQ(got->writers[0].Integration, "a|b");
    EXPECT_EQ(got->writers[1].Integration, "pre");
    EXPECT_EQ(got->writers[1].PathTemplate, "%s/%s");
    EXPECT_EQ(got->writers[2].Integration, "fq") << "the archiver's own Parquet writer";
  }
  // A workflow without destinations is no error: the call succeeds with archiving off.
  auto none = f.cfg.Workflows.at("none");
  none.Name = "none";
  WorkflowArchiveRequest req{none, groups, f.cfg, rt, "standalone", *sr, multi, events,
                             Background()};
  auto got = BuildWorkflowArchives(req);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->enabled);
  ASSERT_TRUE(sr->Stop(Background()));
}

}  // namespace
}  // namespace fq::agent
