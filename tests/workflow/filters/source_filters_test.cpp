// The enrichment filter, the source detector filter and the detector filter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/ingest/attributes/provider.h"
#include "fq/workflow/filters/source_enricher.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Answers from tables by source and records every call.
class FakeEnricher final : public SourceEnricher {
 public:
  // A source without an entry gets a default answer, which neither drops the line nor carries an
  // error.
  std::map<std::string, FilterAnswer> filter_answers;
  // Each call for a source takes the front answer of its list. Once the list is used up, calls get
  // a default answer.
  std::map<std::string, std::vector<FromLogsAnswer>> from_logs_answers;  // consumed in order
  std::vector<std::string> filter_calls;
  std::vector<std::string> from_logs_calls;

  FilterAnswer AsFilter(std::string_view id, const model::Enrichments&,
                        const model::SourceDef&) override {
    filter_calls.emplace_back(id);
    auto it = filter_answers.find(std::string(id));
    return it == filter_answers.end() ? FilterAnswer{} : it->second;
  }
  FromLogsAnswer FromLogEnrichment(const model::Enrichments& def,
                                   std::map<std::string, SourceBasedEnrichment>&,
                                   std::span<const uint8_t>, std::string_view id) override {
    // Recorded before any early return, so calls that find no answer show up in the list too.
    from_logs_calls.emplace_back(id);
    if (!def.FromLogs) return {};
    auto& answers = from_logs_answers[std::string(id)];
    if (answers.empty()) return {};
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

model::Log LineOf(std::string_view source, std::string_view raw = "l") {
  auto log = Line(raw);
  log.SourceID = std::string(source);
  return log;
}

// Six lines lead to three enricher calls and two errors. The outcome is remembered per source: the
// second "a" passes and the second "bad" is dropped without a new call, so each failing source
// adds one error.
TEST(WorkflowEnrichmentFilter, EnrichesEachSourceOnceAndDropsWhatItIsToldTo) {
  Env env;
  auto enricher = std::make_shared<FakeEnricher>();
  // The fake has to be in the environment before Rt() is called, as the filter is handed its
  // enricher through that runtime.
  env.enricher = enricher;
  // Drop and error are independent: both answers carry an error, but only the one with drop set
  // costs the line.
  enricher->filter_answers["bad"] = {.drop = true, .error = Error("failed to populate x")};
  enricher->filter_answers["soft"] = {.drop = false, .error = Error("skipped one field")};
  model::SourceDef source;
  auto f = NewEnrichmentFilter(env.Rt(), "p-e", std::make_shared<model::Enrichments>(), source);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Name(), "p-e-enrichment-filter");
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_TRUE(Passes(**f, LineOf("a")));
  EXPECT_TRUE(Passes(**f, LineOf("a")));
  EXPECT_FALSE(Passes(**f, LineOf("")));     // no source: a miss, nothing called
  EXPECT_FALSE(Passes(**f, LineOf("bad")));  // dropped from now on
  EXPECT_FALSE(Passes(**f, LineOf("bad")));
  EXPECT_TRUE(Passes(**f, LineOf("soft")));  // the error is tracked, the line goes on
  EXPECT_EQ(enricher->filter_calls, (std::vector<std::string>{"a", "bad", "soft"}));
  auto h = (*f)->Health();
  // The line without a source is included in the count although the enricher was not asked about
  // it.
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 6);
  EXPECT_EQ(Num(h, "error.count"), 2);
  EXPECT_EQ(h.Metrics.Find("hit_ratio_last_one_hour"), nullptr);
  // The health report keeps the latest error, and "soft" came after "bad". The earlier message is
  // therefore looked up in the log instead.
  EXPECT_EQ(h.Metrics.Find("last_error")->AsText(), "skipped one field");
  EXPECT_THAT(env.log->Lines(), Contains(HasSubstr("failed to populate x")));
  ASSERT_TRUE((*f)->Stop(Background()));
}

// While extraction from lines is unfinished, lines pass and AsFilter is held back. The second "a"
// finishes it and triggers AsFilter, and the third does not trigger it again. Source "d" is
// dropped as it finishes, so AsFilter is not called for it at all.
TEST(WorkflowEnrichmentFilter, FromLogsRunsTheOtherStepsWhenItFinishes) {
  Env env;
  auto enricher = std::make_shared<FakeEnricher>();
  env.enricher = enricher;
  enricher->from_logs_answers["a"] = {{.finished = false}, {.finished = true}};
  enricher->from_logs_answers["d"] = {{.finished = true, .drop = true}};
  auto def = std::make_shared<model::Enrichments>();
  // An empty definition is enough, because the fake tests only whether the pointer is set.
  def->FromLogs = std::make_shared<model::FromLogs>();
  auto f = NewEnrichmentFilter(env.Rt(), "p", def, model::SourceDef{});
  ASSERT_TRUE(f);
  EXPECT_TRUE(Passes(**f, LineOf("a")));
  EXPECT_TRUE(enricher->filter_calls.empty());
  EXPECT_TRUE(Passes(**f, LineOf("a")));  // finished: the path and dynamic fields run once
  EXPECT_TRUE(Passes(**f, LineOf("a")));
  EXPECT_EQ(enricher->filter_calls, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(Passes(**f, LineOf("d")));
  EXPECT_FALSE(Passes(**f, LineOf("d")));
  // The third "a" still reaches FromLogEnrichment after the finish, so remembering a finished
  // source is not left to the filter alone. A dropped source is different: the second "d" is
  // refused without a call.
  EXPECT_EQ(enricher->from_logs_calls, (std::vector<std::string>{"a", "a", "a", "d"}));
}

// Runs the filter with the real enricher and provider instead of the fake. For s2 the pattern on
// the path yields app = "web" from /logs/web.log and the pattern on the line yields user = "bob".
TEST(WorkflowEnrichmentFilter, TheSourceEnrichmentRegistersFieldsFromPathAndLines) {
  Env env;
  // The same provider goes to the environment and to the enricher, so the tags written during
  // enrichment can be read back from it at the end.
  auto provider = ingest::attributes::NewProvider(*env.log, env.clock, {});
  env.attributes = provider;
  env.enricher = NewSourceEnricher(
      std::make_shared<ingest::enrichment::Enricher>(ingest::enrichment::EnricherRuntime{
          .logger = env.log.get(), .clock = &env.clock, .attributes = provider, .cloud = {}}),
      env.clock);
  auto def = std::make_shared<model::Enrichments>();
  auto from_path = std::make_shared<model::FromPath>();
  model::PathFieldMappings app;
  app.FieldName = "app";
  app.Pattern = "/logs/(\\w+)\\.log";
  from_path->FieldMappings = {app};
  auto from_logs = std::make_shared<model::FromLogs>();
  model::LogsFieldMappings user;
  user.FieldName = "user";
  user.Pattern = "user=(\\w+)";
  from_logs->FieldMappings = {user};
  def->FromPath = from_path;
  def->FromLogs = from_logs;
  // With this behavior one line that lacks a field fails its source for good: s1 is refused on "no
  // user" and stays refused on "user=ann", which would have matched.
  def->FailureBehavior = "drop_source";
  model::SourceDef source;
  source.Path = "/logs/web.log";
  auto f = NewEnrichmentFilter(env.Rt(), "p", def, source);
  ASSERT_TRUE(f);
  EXPECT_FALSE(Passes(**f, LineOf("s1", "no user")));  // fails the source under drop_source
  EXPECT_FALSE(Passes(**f, LineOf("s1", "user=ann")));
  EXPECT_TRUE(Passes(**f, LineOf("s2", "user=bob")));
  EXPECT_TRUE(Passes(**f, LineOf("s2", "anything")));  // enriched: no further extraction
  auto tags = provider->GetCustomTags("s2").Tags;
  EXPECT_EQ(tags["user"], "bob");
  EXPECT_EQ(tags["app"], "web");
  // The path would have matched for s1 as well, but a failed source gets no tags, not even the one
  // from its path.
  EXPECT_TRUE(provider->GetCustomTags("s1").Tags.empty());
  (void)provider->Stop(Context());
}

class RecordingIngester final : public model::Ingester {
 public:
  std::vector<model::Message> got;
  // Stores a copy, since the reference is only sure to be valid during the call.
  void Ingest(const model::Message& m) override { got.push_back(m.Copy()); }
  std::string Name() const override { return "rec"; }
  Result<void> Stop(const Context&) override { return Ok(); }
};

// Detects the source named by the line's text: "new:<x>" creates it, "err" fails, "none"
// finds nothing.
class FakeGenerator final : public model::SourceGenerator {
 public:
  std::shared_ptr<RecordingIngester> ingester = std::make_shared<RecordingIngester>();
  std::vector<std::string> parents;
  // Offers two ways to find no source: "err" returns an error, while "none" succeeds with a result
  // that has no ingester. Other text, such as "seen", gives the same source as "new:x" but with
  // is_new false.
  Result<model::RegisteredSource> RegisterIfNewSrc(std::span<const uint8_t> raw,
                                                   const model::SourceDetection&,
                                                   std::string_view group, bool) override {
    parents.emplace_back(group);
    std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    if (text == "err") return Errorf("failed to parse given message");
    if (text == "none") return model::RegisteredSource{};
    model::RegisteredSource r;
    // Every detected source shares this one ingester, so a test sees the messages of all of them
    // in order.
    r.ingester = ingester;
    auto source = std::make_shared<model::SourceDef>();
    source->Type = "syslog";
    source->Tag = "detected";
    r.source = std::move(source);
    r.is_new = text.starts_with("new:");
    return r;
  }
  Result<void> RegisterPipelineDefs(const std::vector<model::PipelineDef>&) override {
    return Ok();
  }
};

// Two lines are handed over and two fail, which gives 2 hits and 2 misses. A handover counts as a
// hit even though the line stops in this pipe. The detected count is 1 because "new:x" alone was
// reported as new.
TEST(WorkflowSourceDetector, HandsLinesToTheDetectedSourceAndCountsFailures) {
  Env env;
  auto gen = std::make_shared<FakeGenerator>();
  model::SourceDetection def;
  def.SourceType = "syslog";
  auto f = NewSourceDetectorFilter(env.Rt(), "p-s", def, gen);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Name(), "p-s-source-detector-filter");
  auto with_fields = LineOf("src", "new:x");
  with_fields.Fields = model::StringMap{{"k", "v"}};
  with_fields.Timestamp = 42;
  EXPECT_FALSE(Passes(**f, with_fields));  // the line leaves this pipe
  EXPECT_FALSE(Passes(**f, LineOf("src", "seen")));
  ASSERT_EQ(gen->ingester->got.size(), 2u);
  const auto& m = gen->ingester->got[0];
  // An equal definition is built here to work out the expected ID: messages carry the group name
  // of the detected source, not the "src" of the incoming line.
  model::SourceDef detected;
  detected.Type = "syslog";
  detected.Tag = "detected";
  EXPECT_EQ(m.ID, detected.GroupName());
  EXPECT_EQ(std::string(m.Data.begin(), m.Data.end()), "new:x");
  EXPECT_EQ(m.Fields, (model::StringMap{{"k", "v"}}));
  EXPECT_EQ(m.Timestamp, 42);
  EXPECT_TRUE(gen->ingester->got[1].Fields.empty());
  // The generator receives the line's own source ID as the parent group.
  EXPECT_EQ(gen->parents, (std::vector<std::string>{"src", "src"}));

  EXPECT_FALSE(Passes(**f, LineOf("src", "err")));
  EXPECT_FALSE(Passes(**f, LineOf("src", "none")));
  auto h = (*f)->Health();
  EXPECT_EQ(Num(h, "hit_count"), 2);
  EXPECT_EQ(Num(h, "miss_count"), 2);
  EXPECT_EQ(Num(h, "detected_source_count"), 1);
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 4);
  // This is the message for "none", the later of the two failures; the one for "err" is searched
  // for in the log below.
  EXPECT_EQ(h.Metrics.Find("last_error")->AsText(),
            "p-s-source-detector-filter got nil ingester while registering a new source");
  EXPECT_THAT(env.log->Lines(),
              Contains(HasSubstr("p-s-source-detector-filter got error while registering a "
                                 "new source, err: failed to parse given message")));

  // Optional: a failed detection leaves the line in its pipe, counted as a hit and an error.
  def.Optional = true;
  auto opt = NewSourceDetectorFilter(env.Rt(), "p", def, gen);
  ASSERT_TRUE(opt);
  EXPECT_TRUE(Passes(**opt, LineOf("src", "err")));
  auto oh = (*opt)->Health();
  // The failed detection counts as a miss although the line passed, and last_error stays empty.
  EXPECT_EQ(Num(oh, "miss_count"), 1);
  EXPECT_EQ(Num(oh, "num_logs_processed_count"), 1);
  EXPECT_EQ(oh.Metrics.Find("last_error")->AsText(), "");
}

model::Log Keyed(std::string_view key, bool offending) {
  auto log = Line("l");
  log.Fields = model::StringMap{{"ip", std::string(key)}};
  // A line that does not offend lacks the marker field altogether, rather than carrying "false".
  if (offending) (*log.Fields)["isOffendingField"] = "true";
  return log;
}

// The count must exceed the threshold, not just reach it: with 3, the fourth offending line is the
// first to pass. From then on the key is detected and its lines pass without the marker too. With
// threshold 2, the unmarked third line clears the count, so the three offending lines after it are
// needed to get past 2.
TEST(WorkflowDetectorFilter, PassesOffendersOverTheThresholdWithinTheWindow) {
  struct Case {
    uint64_t threshold;
    std::vector<std::pair<bool, bool>> lines;  // offending, passes (key "a")
  } cases[] = {
      {3, {{true, false}, {true, false}, {true, false}, {true, true}, {false, true},
           {true, true}}},
      {0, {{true, true}, {false, true}}},
      // A line without the marker resets the count before the threshold is reached.
      {2, {{true, false}, {true, false}, {false, false}, {true, false}, {true, false},
           {true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threshold);
    Env env;
    auto f = NewDetectorFilter(env.Rt(), "rule",
                               {.IsOffendFieldPath = "isOffendingField",
                                .OffendingThreshold = c.threshold,
                                .CaptureKeyFieldPath = "ip",
                                .DetectionWindow = std::chrono::minutes(1)});
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)->Name(), "rule-dynamic-filter");
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(Passes(**f, Keyed("a", c.lines[i].first)), c.lines[i].second) << i;
    }
    // Counts are kept per key, so what "a" did does not let "b" through.
    EXPECT_FALSE(Passes(**f, Keyed("b", false)));
    EXPECT_FALSE(Passes(**f, Line("no key")));  // not counted
    // The extra one is the line of "b". The first case gives 6 + 1 = 7.
    EXPECT_EQ(Num((*f)->Health(), "num_logs_processed_count"), c.lines.size() + 1);
  }
}

// The period is the window divided by 1000 in whole nanoseconds, but at least 1 ns. One minute
// gives 60 ms and 1 µs gives exactly 1 ns, while 999 ns would round down to 0 and is raised to 1
// ns.
TEST(WorkflowDetectorFilter, TheDetectedSetIsSweptEveryThousandthOfTheWindow) {
  const std::pair<Duration, Duration> cases[] = {
      {std::chrono::minutes(1), std::chrono::milliseconds(60)},
      {std::chrono::milliseconds(100), std::chrono::microseconds(100)},
      {std::chrono::microseconds(1), std::chrono::nanoseconds(1)},
      {std::chrono::nanoseconds(999), std::chrono::nanoseconds(1)},
  };
  for (const auto& [window, period] : cases) {
    SCOPED_TRACE(FormatDuration(window));
    Env env;
    auto f = NewDetectorFilter(env.Rt(), "rule",
                               {.IsOffendFieldPath = "isOffendingField",
                                .OffendingThreshold = 0,
                                .CaptureKeyFieldPath = "ip",
                                .DetectionWindow = window});
    ASSERT_TRUE(f);
    // The wait is needed because the next step jumps to the earliest armed timer. With just the
    // sweeper's timer on the clock, the distance jumped is its period.
    ASSERT_TRUE(env.clock.WaitForArmed(1));  // the detected set's sweeper, alone on the clock
    const auto start = env.clock.Now();
    ASSERT_TRUE(env.clock.AdvanceToNext());
    EXPECT_EQ(env.clock.Now() - start, period);
  }
}

// The offending line at 0 s is detected until 10 s, and the one at 8 s moves that to 18 s. The
// unmarked line at 16 s still passes but extends nothing, so at 19 s the entry has expired. Had it
// extended the detection, the entry would last until 26 s and the loop below would run out of
// time.
TEST(WorkflowDetectorFilter, ADetectionEndsAfterTheWindowWithoutOffendingLines) {
  Env env;
  auto f = NewDetectorFilter(env.Rt(), "rule",
                             {.IsOffendFieldPath = "isOffendingField",
                              .OffendingThreshold = 0,
                              .CaptureKeyFieldPath = "ip",
                              .DetectionWindow = std::chrono::seconds(10)});
  ASSERT_TRUE(f);
  // Moving the clock before the sweeper has armed its timer would let the sweeper start from a
  // later time.
  ASSERT_TRUE(env.clock.WaitForArmed(1));  // the detected set's sweeper
  frame::NoOpHead head;
  ASSERT_TRUE((*f)->Start(head));
  EXPECT_TRUE(Passes(**f, Keyed("a", true)));
  env.clock.Advance(std::chrono::seconds(8));
  EXPECT_TRUE(Passes(**f, Keyed("a", true)));  // extends the detection
  env.clock.Advance(std::chrono::seconds(8));
  EXPECT_TRUE(Passes(**f, Keyed("a", false)));
  env.clock.Advance(std::chrono::seconds(3));
  // The sweep runs on its own task once the clock moved past the entry's expiry.
  bool stopped = false;
  // The limit uses the real clock, because the test's clock stands still while the loop waits for
  // the other task.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !stopped && std::chrono::steady_clock::now() < until;) {
    // Polls with a line that does not offend, as an offending one would renew the detection on
    // each try.
    stopped = !Passes(**f, Keyed("a", false));
    if (!stopped) std::this_thread::yield();
  }
  EXPECT_TRUE(stopped);
  ASSERT_TRUE((*f)->Stop(Background()));
  EXPECT_THAT(env.log->Lines(), Contains(HasSubstr("rule-dynamic-filter stopped")));
}

}  // namespace
}  // namespace fq::workflow::filters::test
