#include "fq/agent/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fq/agent/graph_run.h"
#include "fq/config/v3/config.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kGraph = R"(version: v3
settings:
  tag: t1
nodes:
  - name: in
    type: file_input
    path: /var/log/app/*.log
  - name: out
    type: tcp_output
    host: 127.0.0.1
    port: 4555
links:
  - from: in
    to: out
)";

TEST(Unmarshal, DispatchesOnVersion) {
  test::CaptureLogger log;
  struct Case {
    std::string text;
    std::string error;  // empty: a graph configuration
  };
  const Case cases[] = {
      {std::string(kGraph), ""},
      {"nodes: []\n", "needs the workflow generation"},
      {"version: v2\n", "needs the workflow generation"},
      {"version: 3\n", "failed to unmarshal config, given version 3 is not supported"},
      {"version: v4\n", "failed to unmarshal config, given version v4 is not supported"},
      {"version: v3\nnodes:\n  - name: a\n    typo: x\n", "line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Unmarshal(c.text, log);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->GetVersion(), "v3");
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(Manager, NeedsASource) {
  auto m = NewManager({});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "either WithAdminClient or WithLocalPath option must be provided");
}

TEST(Manager, LocalFileReloadsWhenTouchedOrChanged) {
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  std::string path = dir.Path("config.yml");
  test::WriteFile(path, kGraph);
  auto m = NewManager({WithLogger(log), WithLocalPath(path)});
  ASSERT_TRUE(m);
  Manager& manager = **m;

  auto first = manager.FetchLatest(Context());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(manager.ShouldReload(**first)) << "no current configuration yet";
  EXPECT_EQ((*first)->GetLastUpdated(),
            std::chrono::file_clock::to_sys(std::filesystem::last_write_time(path)));
  manager.SetCurrent(*first);

  auto same = manager.FetchLatest(Context());
  ASSERT_TRUE(same);
  EXPECT_FALSE(manager.ShouldReload(**same));

  // Only touched: the modification time is part of the configuration.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) + std::chrono::seconds(5));
  auto touched = manager.FetchLatest(Context());
  ASSERT_TRUE(touched);
  EXPECT_TRUE(manager.ShouldReload(**touched));

  // Same time, another tag.
  auto mtime = std::filesystem::last_write_time(path);
  manager.SetCurrent(*touched);
  std::string changed(kGraph);
  changed.replace(changed.find("t1"), 2, "t2");
  test::WriteFile(path, changed);
  std::filesystem::last_write_time(path, mtime);
  auto edited = manager.FetchLatest(Context());
  ASSERT_TRUE(edited);
  EXPECT_TRUE(manager.ShouldReload(**edited));

  EXPECT_TRUE(log.Has("Loading configuration file " + path));
}

TEST(Manager, ReloadCanBeTurnedOff) {
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  std::string path = dir.Path("config.yml");
  test::WriteFile(path, kGraph);
  auto m = NewManager({WithLogger(log), WithLocalPath(path),
                       WithShouldReloadFn([](const model::IConfig&) { return false; })});
  ASSERT_TRUE(m);
  auto cfg = (*m)->FetchLatest(Context());
  ASSERT_TRUE(cfg);
  EXPECT_FALSE((*m)->ShouldReload(**cfg));
}

TEST(LoadConfig, NamesTheFileAndTheProblem) {
  test::CaptureLogger log;
  test::TempDir dir("confmgr");
  auto missing = LoadConfig(log, dir.Path("missing.yml"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("failed to open config file " + dir.Path("missing.yml") + ", err: "));

  test::WriteFile(dir.Path("bad.yml"), "version: v3\nnodes:\n  - name: a\n    bogus: 1\n");
  auto bad = LoadConfig(log, dir.Path("bad.yml"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr(dir.Path("bad.yml")));
  EXPECT_THAT(bad.error().message(), HasSubstr("bogus"));
  EXPECT_THAT(bad.error().message(), HasSubstr("line 4"));
}

// Every bundled configuration decodes and validates: an unknown node type fails here, not at a
// user's first start.
TEST(Examples, EveryBundledConfigurationLoadsAndValidates) {
  InstallNodeTypeCatalogue();
  test::CaptureLogger log;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FQ_SOURCE_DIR "/examples")) {
    if (entry.path().extension() != ".yml" && entry.path().extension() != ".yaml") continue;
    SCOPED_TRACE(entry.path().string());
    ++seen;
    auto cfg = LoadConfig(log, entry.path().string());
    ASSERT_TRUE(cfg) << cfg.error().message();
    auto valid = (*cfg)->Validate();
    EXPECT_TRUE(valid) << valid.error().message();
  }
  EXPECT_GE(seen, 1);
}

TEST(Examples, AnUnknownNodeTypeFailsValidation) {
  InstallNodeTypeCatalogue();
  test::CaptureLogger log;
  auto cfg = Unmarshal("version: v3\nnodes:\n  - name: c\n    type: console_output\n", log);
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto valid = (*cfg)->Validate();
  ASSERT_FALSE(valid);
  EXPECT_THAT(valid.error().message(), HasSubstr("console_output"));
}

}  // namespace
}  // namespace fq::agent
