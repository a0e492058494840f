#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fq/agent/runner/entry.h"
#include "fq/agent/runner/metadata.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;

TEST(GetAgentMode, FollowsTheModeTable) {
  test::TempDir dir("mode");
  test::WriteFile(dir.Path("file"), "x");
  struct Case {
    std::string mode, destination;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string want, error;
  };
  const Case cases[] = {
      {"", "", {}, "standalone", ""},
      {"Standalone", "", {}, "standalone", ""},
      {"processor",
       "",
       {},
       "",
       "invalid combination of FQ_AGENT_MODE:\"processor\" and "
       "FQ_AGGREGATOR_DESTINATION:\"\""},
      {"aggregator", "agg:4000", {}, "processor", ""},
      {"archiver", "agg:4000", {}, "processor", ""},
      {"", "agg:4000", {}, "processor", ""},
      {"aggregator", "", {}, "", "FQ_AGGREGATOR_LISTEN_PORT must be set for aggregator mode"},
      {"aggregator", "", {{"FQ_AGGREGATOR_LISTEN_PORT", "4000"}}, "aggregator", ""},
      {"archiver", "", {}, "", "FQ_ARCHIVER_PORT must be set for archiver mode"},
      {"archiver", "", {{"FQ_ARCHIVER_PORT", "9000"}}, "archiver", ""},
      {"compactor",
       "agg:4000",
       {{"FQ_COMPACTOR_PORT", "9000"}, {"FQ_COMPACTOR_DATA_DIR", dir.path().string()}},
       "compactor",
       ""},
      {"compactor",
       "",
       {{"FQ_COMPACTOR_PORT", "9000"}, {"FQ_COMPACTOR_DATA_DIR", dir.Path("file")}},
       "",
       "FQ_COMPACTOR_DATA_DIR must be set to valid directory in compactor mode"},
      {"compactor",
       "",
       {{"FQ_COMPACTOR_PORT", "x"}, {"FQ_COMPACTOR_DATA_DIR", dir.path().string()}},
       "",
       "FQ_COMPACTOR_PORT"},
      {"weird", "", {}, "", "invalid combination of FQ_AGENT_MODE:\"weird\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.destination);
    runtime::Vars vars;
    vars.Set("FQ_AGENT_MODE", c.mode);
    vars.Set("FQ_AGGREGATOR_DESTINATION", c.destination);
    for (const auto& [k, v] : c.extra) vars.Set(k, v);
    auto got = GetAgentMode(vars);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(ReadCheckPeriods, DefaultsAndHalvesWithCap) {
  using std::chrono::seconds;
  struct Case {
    std::string value;
    Duration check, onboarding;
    bool warns;
  };
  const Case cases[] = {
      {"", seconds(60), seconds(30), false},    {"2m", seconds(120), seconds(30), false},
      {"40s", seconds(40), seconds(20), false}, {"garbage", seconds(60), seconds(30), true},
      {"0s", seconds(60), seconds(30), true},   {"-5s", seconds(60), seconds(30), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = ReadCheckPeriods(c.value);
    EXPECT_EQ(got.check, c.check);
    EXPECT_EQ(got.onboarding, c.onboarding);
    EXPECT_EQ(!got.warning.empty(), c.warns) << got.warning;
    if (c.warns) {
      EXPECT_THAT(got.warning, HasSubstr("FQ_CONF_CHECK_INTERVAL"));
    }
  }
}

TEST(MaskAPIKey, ShowsOnlyTheFirstGroupOfAFullKey) {
  EXPECT_EQ(MaskAPIKey("3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64"),
            "3fa9e1c0-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
  EXPECT_EQ(MaskAPIKey("3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c6"), "Invalid apiKey: invalid");
  EXPECT_EQ(MaskAPIKey(""), "Invalid apiKey: invalid");
}

TEST(PlaceholderAPIKey, DefaultsToTheBuiltInValue) {
  ::unsetenv("FQ_PLACEHOLDER_API_KEY");
  EXPECT_EQ(PlaceholderAPIKey(), kDefaultPlaceholderAPIKey);
  ::setenv("FQ_PLACEHOLDER_API_KEY", "11111111-2222-3333-4444-555555555555", 1);
  EXPECT_EQ(PlaceholderAPIKey(), "11111111-2222-3333-4444-555555555555");
  ::unsetenv("FQ_PLACEHOLDER_API_KEY");
}

TEST(ReadConfigTestPeriod, ParsesOrFallsBackToTwentySeconds) {
  EXPECT_FALSE(ReadConfigTestPeriod(std::nullopt).period);
  EXPECT_FALSE(ReadConfigTestPeriod(std::string()).period);

  auto bad = ReadConfigTestPeriod(std::string("abc"));
  EXPECT_EQ(bad.period, std::chrono::seconds(20));
  EXPECT_EQ(bad.warning,
            "Invalid FQ_CONFIG_TEST_PERIOD=\"abc\" so agent will use default config test period "
            "20s");

  auto good = ReadConfigTestPeriod(std::string("45s"));
  EXPECT_EQ(good.period, std::chrono::seconds(45));
  EXPECT_EQ(good.info, "Agent will use custom config test period 45s");

  EXPECT_EQ(ReadConfigTestPeriod(std::string("-1s")).period, std::chrono::seconds(-1));
}

TEST(NonServiceMode, ConsoleUnlessTheServiceManagerStartedUs) {
  struct Case {
    bool interactive_flag;
    std::string service;
    bool docker, manager, interactive, want;
  };
  const Case cases[] = {
      {false, "", true, true, false, true},         // container: always the console
      {true, "install", false, true, false, true},  // -i wins
      {false, "", false, true, false, false},       // started by the service manager
      {false, "", false, false, true, true},        // no service manager, no -s
      {false, "start", false, false, true, false},  // a control command
  };
  for (const auto& c : cases) {
    Flags f;
    f.interactive = c.interactive_flag;
    f.service = c.service;
    EXPECT_EQ(NonServiceMode(f, c.docker, c.manager, c.interactive), c.want);
  }
}

TEST(ParseFlags, TakesSingleAndDoubleDashForms) {
  const char* argv1[] = {"fernquill", "-c", "a.yml", "-i", "-p"};
  auto f = ParseFlags(5, argv1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config, "a.yml");
  EXPECT_TRUE(f->interactive);
  EXPECT_TRUE(f->pprof);
  EXPECT_TRUE(f->service.empty());

  const char* argv2[] = {"fernquill", "--c", "b.yml", "-s", "install"};
  f = ParseFlags(5, argv2);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config, "b.yml");
  EXPECT_EQ(f->service, "install");

  const char* argv3[] = {"fernquill"};
  f = ParseFlags(1, argv3);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->config, "config.yml");

  const char* argv4[] = {"fernquill", "-x"};
  EXPECT_FALSE(ParseFlags(2, argv4));
}

}  // namespace
}  // namespace fq::agent
