// The script log filter, the script log transformer and the script enrichment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// A failed run is counted as an error and, besides that, as a miss when the script is required or
// a hit when it is not. Two lines through a throwing script therefore give 0 hits, 2 misses and 2
// errors if required, and 2 hits, 0 misses and 2 errors if not.
TEST(WorkflowScriptFilter, PassesByTheScriptAndTakesTheFailurePathOnErrors) {
  struct Case {
    std::string script;
    bool required;
    std::vector<std::pair<std::string, bool>> lines;  // line, passes
    // Errors overlap with the other two counts, so hits plus misses alone make up the number of
    // processed lines.
    double hits, misses, errors;
  } cases[] = {
      {"pass = log.length > 10", true, {{"short", false}, {"a much longer line", true}}, 1, 1, 0},
      {"throw new Error('x')", true, {{"a", false}, {"b", false}}, 0, 2, 2},
      {"throw new Error('x')", false, {{"a", true}, {"b", true}}, 2, 0, 2},
      // Never assigned until a line holds the word; from then on the last value is read again.
      {"if (log.indexOf('go') >= 0) pass = true",
       true,
       {{"a", false}, {"go", true}, {"b", true}},
       2, 1, 1},
      // A runaway script fails within its budget and the next line runs.
      {"if (log == 'loop') { while (true) {} } pass = true",
       true,
       {{"loop", false}, {"next", true}},
       1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // A new Env and filter for each case keep counters and script variables from leaking into the
    // next one.
    Env env;
    // Limits are left at their defaults here, so the endless loop is ended by the default time
    // budget.
    auto f = NewLogFilterJavascript(env.Rt(), "p-s", c.script, {.required = c.required});
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->Name(), "p-s-log-filter-javascript");
    frame::NoOpHead head;
    ASSERT_TRUE((*f)->Start(head));
    for (const auto& [line, pass] : c.lines) {
      auto log = Line(line);
      // The lines of a case run in order through one started filter and share its script
      // variables. In the 'go' case "a" leaves pass unassigned and fails, "go" sets it to true,
      // and "b" reads that value again: 2 hits, 1 miss, 1 error.
      EXPECT_EQ(Passes(**f, log), pass) << line;
    }
    auto h = (*f)->Health();
    EXPECT_EQ(h.Metrics.Find("component")->AsText(), "log_filter_javascript");
    EXPECT_EQ(Num(h, "num_logs_processed_count"), c.hits + c.misses);
    // In the first case this is 1 / (1 + 1) = 0.5. Failed runs weigh in through the hit or miss
    // they were counted as.
    EXPECT_EQ(Num(h, "hit_ratio_last_one_hour"), c.hits / (c.hits + c.misses));
    EXPECT_EQ(Num(h, "error.count"), c.errors);
    EXPECT_EQ(h.Metrics.Find("success.count"), nullptr);
    if (c.errors > 0) {
      EXPECT_THAT(*h.Metrics.Find("last_error")->AsText(),
                  HasSubstr("error during log filtering of filter p-s-log-filter-javascript, "
                            "err: "));
    }
    ASSERT_TRUE((*f)->Stop(Background()));
  }
}

// The script counts its own runs in the global n, and typeof lets it test n before the first
// assignment without throwing. Line "a" makes n 1 and passes, "b" makes it 2 and is refused. After
// Stop and Start, "c" passes only if n is gone; a surviving scope would make it 3.
TEST(WorkflowScriptFilter, ARestartRunsInAFreshScope) {
  Env env;
  auto f = NewLogFilterJavascript(env.Rt(), "p", "n = (typeof n == 'undefined') ? 1 : n + 1; "
                                                  "pass = n == 1");
  ASSERT_TRUE(f);
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_THAT(env.log->Lines(), Contains(HasSubstr(
                                    "p-log-filter-javascript started with script: n = (typeof")));
  EXPECT_TRUE(Passes(**f, Line("a")));
  EXPECT_FALSE(Passes(**f, Line("b")));
  ASSERT_TRUE((*f)->Stop(Background()));
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_TRUE(Passes(**f, Line("c")));
  ASSERT_TRUE((*f)->Stop(Background()));
}

// Process changes the log in place. When the script fails the old bytes remain, and the required
// flag alone decides whether the line goes on.
TEST(WorkflowScriptTransformer, ReplacesTheBytesOnlyAndKeepsTheLineOnRequest) {
  struct Case {
    std::string script;
    bool required;
    std::string line;
    bool pass;
    std::string want;
  } cases[] = {
      {"log = log.toUpperCase()", true, "abc", true, "ABC"},
      {"log = log.split('').reverse().join('')", true, "abc", true, "cba"},
      {"throw 1", true, "abc", false, "abc"},
      {"throw 1", false, "abc", true, "abc"},
      {"var a = []; while (true) a.push('xxxxxxxxxxxxxxxxxxxxxxxx' + a.length)", false, "abc",
       true, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Env env;
    // The heap limit is 4 << 20 = 4194304 bytes. The script that keeps pushing strings must end as
    // an ordinary failure, whether the heap or the five seconds run out first: one error, the line
    // unchanged and passed on, since it is not required.
    auto t = NewLogTransformationJavascript(
        env.Rt(), "p", c.script,
        {.required = c.required,
         .limits = {.time_budget = std::chrono::seconds(5), .heap_bytes = size_t{4} << 20}});
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->Name(), "p-log-transformer-javascript");
    frame::NoOpHead head;
    ASSERT_TRUE((*t)->Start(head));
    auto log = Line(c.line);
    // Fields and the original size are set beforehand so that the checks below can show the
    // transformer leaves them alone.
    log.Fields = model::StringMap{{"k", "v"}};
    log.OriginalByteSize = 3;
    EXPECT_EQ(!(*t)->Process(log).StopProcessing, c.pass);
    EXPECT_EQ(Raw(log), c.want);
    EXPECT_EQ(log.Fields->at("k"), "v");
    EXPECT_EQ(log.OriginalByteSize, 3);
    auto h = (*t)->Health();
    // Success is read off the table: a script that works changes its line, a failing one does not.
    // A new case whose script succeeds but returns the same text would break this rule and need a
    // flag of its own.
    const bool ok = c.want != c.line;
    EXPECT_EQ(Num(h, "success.count"), ok ? 1 : 0);
    EXPECT_EQ(Num(h, "error.count"), ok ? 0 : 1);
    EXPECT_EQ(Num(h, "num_logs_processed_count"), 1);
    ASSERT_TRUE((*t)->Stop(Background()));
  }
}

// Keeps the fake attributes under their concrete type in attrs, so tests can read what was
// registered, while attributes hands the same object to the runtime. The key "team" exists both as
// a visible and as a hidden tag, with different values, to show which one a script sees.
struct EnrichEnv : Env {
  std::shared_ptr<FakeAttributes> attrs = std::make_shared<FakeAttributes>();
  EnrichEnv() {
    // The event manager must exist before it is passed to the fake on the next line.
    events = std::make_shared<model::event::Manager>(log);
    attrs->events = events;
    attributes = attrs;
    attrs->tags["g"] = {{"env", "prod"}, {"team", "a"}};
    attrs->hidden["g"] = {{"team", "secret"}};
  }
};

// What gets registered is the visible tags merged with the new ones, and existing keys win. In the
// first case seen becomes "secret", the hidden value of team, while team itself is registered as
// "a" and env stays "prod".
TEST(WorkflowScriptEnrichment, AddsNewTagsOnceAndRegistersThem) {
  struct Case {
    std::string script;
    bool required;
    bool pass;             // the first line
    std::string error;     // "" when the run succeeds
    std::map<std::string, std::string> registered;  // the tags registered, when it succeeds
  } cases[] = {
      // The script sees the hidden tag over the visible one; an existing tag is kept.
      {"newTags = {seen: tags.team, env: 'other'}", true, true, "",
       {{"env", "prod"}, {"seen", "secret"}, {"team", "a"}}},
      {"newTags = {}", true, true, "", {{"env", "prod"}, {"team", "a"}}},
      {"newTags = {n: 1}", true, false, "has one of the value being nil", {}},
      {"newTags = {n: 1}", false, true, "has one of the value being nil", {}},
      {"newTags = {host: 'h'}", true, false, "has a non-allowed key", {}},
      {"newTags = {'labels.app': 'h'}", true, false, "has a non-allowed key", {}},
      {"newTags = [1]", true, false, "not of map[string]interface{} type", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EnrichEnv env;
    auto f = NewEnrichmentWithJavascript(env.Rt(), "p", c.script, "g", {.required = c.required});
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->Name(), "p-enrichment-using-javascript");
    frame::NoOpHead head;
    ASSERT_TRUE((*f)->Start(head));
    auto line = Line("l");
    EXPECT_EQ(!(*f)->Process(line).StopProcessing, c.pass);
    EXPECT_EQ(Raw(line), "l");
    auto h = (*f)->Health();
    // Follows the success of the script, not the fate of the line: {n: 1} on a script that is not
    // required lets the line pass, yet all_enriched stays false.
    EXPECT_EQ(h.Metrics.Find("all_enriched")->AsBool(), c.error.empty());
    if (c.error.empty()) {
      // An empty newTags is a success too and registers the existing tags once.
      ASSERT_EQ(env.attrs->registered.size(), 1u);
      EXPECT_EQ(env.attrs->registered[0].first, "g");
      EXPECT_EQ(env.attrs->registered[0].second.Tags, c.registered);
      if (c.registered.contains("seen")) {
        EXPECT_EQ(env.attrs->registered[0].second.Metadata.at("seen").Type, "enrichment");
      }
      // Done: later lines pass without the script running again.
      EXPECT_TRUE(Passes(**f, Line("m")));
      EXPECT_EQ(env.attrs->registered.size(), 1u);
    } else {
      // A failed script registers nothing, even when its line is let through.
      EXPECT_TRUE(env.attrs->registered.empty());
      EXPECT_THAT(*h.Metrics.Find("last_error")->AsText(), HasSubstr(c.error));
      EXPECT_EQ(Num(h, "error.count"), 1);
    }
    ASSERT_TRUE((*f)->Stop(Background()));
  }
}

// The script fails on each run because 1 is not accepted as a tag value, so error.count shows how
// often it ran. Runs at 0 s and 60 s give 2 errors; at 60.001 s the line passes and the count
// stays at 2.
TEST(WorkflowScriptEnrichment, RunsOnlyWithinTheFirstMinute) {
  EnrichEnv env;
  auto f = NewEnrichmentWithJavascript(env.Rt(), "p", "newTags = {n: 1}", "g");
  ASSERT_TRUE(f);
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_FALSE(Passes(**f, Line("a")));
  env.clock.Advance(std::chrono::seconds(60));
  EXPECT_FALSE(Passes(**f, Line("b")));  // exactly a minute later it still runs
  env.clock.Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Passes(**f, Line("c")));  // expired: the script no longer runs
  EXPECT_EQ(Num((*f)->Health(), "error.count"), 2);
  ASSERT_TRUE((*f)->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::filters::test
