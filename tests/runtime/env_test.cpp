/*
 * Checks the table of environment settings: which names it lists, how it is filled from the
 * process environment and how lookups treat empty or absent values. Most tests build a Vars of
 * their own, while the last one reads the process-wide table behind env::Get. Some variables set
 * here stay set for the rest of the process, so later tests must not count on their absence.
 */
#include "fq/runtime/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

namespace fq::runtime {
namespace {

TEST(Vars, HoldsExactlyTheListedNames) {
  auto names = VarNames();
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(names.size(), 112u);
  // Equal sizes rule out duplicates. Of the 112 names seven are the exceptions below, which leaves
  // 105 that must start with FQ_.
  EXPECT_EQ(unique.size(), names.size());
  const std::set<std::string_view> unprefixed = {
      "LOGGEN_STORE_PORT",  "PEER_CACHE_LABEL_SELECTOR", "PEER_CACHE_PORT",
      "PEER_CACHE_SELF_IP", "PROFILER_LISTEN_ADDRESS",   "PROFILER_PORT",
      "STORE_PORT"};
  for (std::string_view name : names) {
    if (!unprefixed.contains(name)) {
      EXPECT_TRUE(name.starts_with("FQ_")) << name;
    }
  }
  for (std::string_view name : unprefixed) EXPECT_TRUE(unique.contains(name)) << name;
  for (std::string_view name : {"FQ_TRACE_FILES", "FQ_FATAL_SELF_LOG_FLUSH_SLEEP",
                                "FQ_HOST_OVERRIDE", "FQ_LOG_BUFFER_SIZE", "FQ_PROM_PORT"}) {
    EXPECT_TRUE(unique.contains(name)) << name;
  }
  // read straight from the environment at use time, so never through the table
  for (std::string_view name :
       {"FQ_API_KEY", "FQ_API_ENDPOINT", "FQ_MODE", "FQ_USE_LOCAL_LOGGER", "FQ_TAG_OVERRIDE",
        "FERNQUILL_AS_DOCKER", "FQ_CONFIG_TEST_PERIOD", "SSLKEYLOGFILE"}) {
    EXPECT_FALSE(unique.contains(name)) << name;
  }

  // A default table already holds each listed name with an empty value, so ForEach visits all 112.
  Vars vars;
  int visited = 0;
  vars.ForEach([&](std::string_view name, std::string_view value) {
    ++visited;
    EXPECT_TRUE(unique.contains(name)) << name;
    EXPECT_EQ(value, "");
  });
  EXPECT_EQ(visited, 112);
}

TEST(Vars, FillReadsListedNamesOnly) {
  ::setenv("FQ_CONF_PATH", "/etc/fq/config.yml", 1);
  ::setenv("FQ_NOT_A_LISTED_SETTING", "x", 1);
  ::unsetenv("FQ_WORKFLOWS");
  ::setenv("FQ_SKIP_FSM", "", 1);
  ::setenv("PROFILER_LISTEN_ADDRESS", "0.0.0.0", 1);  // the profiler reads it through the table
  // The values are a snapshot: the address is removed from the environment right after this, yet
  // is still found in the table.
  Vars vars = Vars::FromEnvironment();
  ::unsetenv("PROFILER_LISTEN_ADDRESS");
  EXPECT_EQ(vars.Get("PROFILER_LISTEN_ADDRESS"), "0.0.0.0");
  EXPECT_EQ(vars.Get("FQ_CONF_PATH"), "/etc/fq/config.yml");
  EXPECT_EQ(vars.Get("FQ_NOT_A_LISTED_SETTING"), "");
  EXPECT_EQ(vars.Get("FQ_WORKFLOWS"), "");
  EXPECT_EQ(vars.Get("FQ_SKIP_FSM"), "");
  EXPECT_EQ(vars.size(), 112u);

  // Set accepts a name outside the list and adds an entry, taking the size from 112 to 113.
  vars.Set("FQ_FROM_ENV_FILE", "y");
  EXPECT_EQ(vars.Get("FQ_FROM_ENV_FILE"), "y");
  EXPECT_EQ(vars.size(), 113u);
}

TEST(Vars, IsEnabledOnlyForExactOne) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{"1", true}, {"01", false}, {"1 ", false},  {" 1", false},  {"true", false},
                        {"", false}, {"0", false},  {"yes", false}, {"TRUE", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Vars vars;
    vars.Set("FQ_BACKEND_DISABLED", c.value);
    // The value is compared as it stands, with no trimming and no other spelling of true.
    EXPECT_EQ(vars.IsEnabled("FQ_BACKEND_DISABLED"), c.enabled);
  }
  EXPECT_FALSE(Vars().IsEnabled("FQ_SKIP_CONF_DOWNLOAD"));
  EXPECT_FALSE(Vars().IsEnabled("NOT_LISTED"));
}

TEST(Vars, ProcessTableIgnoresLaterEnvironmentChanges) {
  // Reading first fixes the expected value before the environment changes; the appended text
  // guarantees that the new value differs.
  const std::string before = env::Get("FQ_DISCOVERY_INTERVAL");
  ::setenv("FQ_DISCOVERY_INTERVAL", (before + "changed").c_str(), 1);
  EXPECT_EQ(env::Get("FQ_DISCOVERY_INTERVAL"), before);
  EXPECT_EQ(env::ProcessVars().size() >= 103u, true);
}

}  // namespace
}  // namespace fq::runtime
