// What the rule builders hand the processor rows, the thresholds they register, the cluster
// pipes' limiters, and the source kinds and forwarders of the pipe builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/utils.h"
#include "fq/metrics/histogram/collectors.h"
#include "fq/workflow/pipeline/builder.h"
#include "fq/workflow/statprocessors/threshold_checker.h"
#include "workflow/fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using wftest::Engine;

// Runs the pipe builder against an engine that records each request for a processor row, so a test
// can read the arguments a rule was turned into. Built does this for one rule definition and
// source and keeps the source pipe, from which RulePipes walks down the successors. Tests that
// need a pusher or other workflow settings fill in wf first and then call Run, which makes a
// context only when there is none. Registered thresholds are read back through the checker that
// the workflow context holds after the build.
RegexPtr Rx(std::string_view p) { return Regex::MustCompile(p); }

struct Build {
  // The 60s is the recording interval that a rule without an interval of its own falls back to, as
  // the top-K test shows. The builder is initialised from the engine's manager, so e has to stay
  // declared before builder.
  explicit Build(std::function<void(RunViewsConfig&)> tweak = nullptr)
      : e(std::move(tweak)), builder(e.views->Manager().builder, 60s, 3h, nullptr) {}
  Result<std::vector<std::shared_ptr<ptypes::LogPipe>>> Run(model::RuleDef rules,
                                                            model::SourceDef source,
                                                            std::shared_ptr<model::Pusher> pusher = nullptr) {
    // A context set beforehand is kept, and the pusher argument is then ignored. A test that sets
    // wf has to give the pusher to that context instead.
    if (!wf) wf = e.Workflow("W", std::move(pusher));
    def = wftest::Def("W", std::move(source), std::move(rules));
    return builder.BuildPipes(wf, nullptr, def);
  }
  // Every pipe below the source-workflow pipe, by name.
  std::map<std::string, std::shared_ptr<DefaultLogPipe>> RulePipes() {
    // Needs source_pipe, which Built sets, and expects each pipe on the way down to be a
    // DefaultLogPipe, because the cast is used without a check. The source pipe itself is in the
    // map too.
    std::map<std::string, std::shared_ptr<DefaultLogPipe>> out;
    std::function<void(const std::shared_ptr<ptypes::LogPipe>&)> walk = [&](const auto& p) {
      auto d = std::dynamic_pointer_cast<DefaultLogPipe>(p);
      out[p->Name()] = d;
      for (const auto& s : d->Successors()) walk(s);
    };
    walk(source_pipe);
    return out;
  }
  // Valid only after wf is set, by Run or by the test.
  std::shared_ptr<statprocessors::ThresholdChecker> Checker() {
    return std::dynamic_pointer_cast<statprocessors::ThresholdChecker>(wf->ThresholdChecker);
  }
  Engine e;
  Builder builder;
  std::shared_ptr<ptypes::WorkflowContext> wf;
  model::PipelineDef def;
  std::shared_ptr<ptypes::LogPipe> source_pipe;
};

std::unique_ptr<Build> Built(model::RuleDef rules, std::function<void(RunViewsConfig&)> tweak = nullptr,
                             model::SourceDef source = wftest::FileSource("/a.log")) {
  auto b = std::make_unique<Build>(std::move(tweak));
  auto r = b->Run(std::move(rules), std::move(source));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // A first build returns the workflow-level pipe and then the source-level one, so the source
  // pipe is at index 1. With any other count source_pipe stays null and RulePipes cannot be used.
  if (r && r->size() == 2) b->source_pipe = (*r)[1];
  return b;
}

TEST(RulePipes, KindsComeInOrderAndTracesNotInAggregatorMode) {
  model::RuleDef r;
  r.Name = "rules";
  model::TraceRule t;
  t.Name = "t";
  t.Start = Rx("a");
  t.Finish = Rx("b");
  model::RatioRule ratio;
  ratio.Name = "ratio";
  ratio.SuccessPattern = Rx("ok");
  ratio.FailurePattern = Rx("no");
  model::RegexRule regex;
  regex.Name = "regex";
  regex.Pattern = Rx("x");
  // The same trace twice, and traces set before the other kinds: the expected order below comes
  // from the builder, not from the order of these assignments.
  r.Traces = {t, t};
  r.Ratios = {ratio};
  r.Regexes = {regex};
  for (const char* mode : {"standalone", "aggregator"}) {
    SCOPED_TRACE(mode);
    auto b = Built(r, [&](RunViewsConfig& c) { c.agent_mode = mode; });
    std::vector<std::string> names;
    // The first successor of the source pipe is the source-workflow pipe, and the rule pipes hang
    // below that one.
    auto source_workflow =
        std::dynamic_pointer_cast<DefaultLogPipe>(b->source_pipe)->Successors().at(0);
    // Pipe names end in "-rules-" plus the rule's part, and that marker is 7 characters long, so
    // "...-rules-ratio-main" is cut down to "ratio-main".
    for (const auto& s : std::dynamic_pointer_cast<DefaultLogPipe>(source_workflow)->Successors())
      names.push_back(s->Name().substr(s->Name().rfind("-rules-") + 7));
    if (std::string(mode) == "aggregator")
      EXPECT_THAT(names, ElementsAre("regex", "ratio-main"));
    else
      EXPECT_THAT(names, ElementsAre("regex", "ratio-main", "t-forker"))
          << "two traces of one name keep the first";
  }
}

TEST(RulePipes, RatioNamesAndItsStatPipe) {
  model::RuleDef r;
  r.Name = "rules";
  model::RatioRule ratio;
  ratio.Name = "Login Ratio";
  ratio.SuccessPattern = Rx("ok");
  ratio.FailurePattern = Rx("no");
  ratio.Interval = 60s;
  ratio.Threshold.IntervalUpperLimit = 0.5;
  r.Ratios = {ratio};
  // The second pass turns the configuration test on, which replaces the rule's 60s by 2s; the stat
  // pipe follows with 1s instead of 30s.
  for (bool conftest : {false, true}) {
    auto b = Built(r, [&](RunViewsConfig& c) { c.config_test = conftest; });
    const std::string g = b->def.Source.GroupName();
    auto req = b->e.rows.RequestsOf(ptypes::ctor::kRatioProcessor);
    ASSERT_EQ(req.size(), 1u);
    const auto& args = std::get<ptypes::RatioProcessorArgs>(req[0].args);
    // Stat names and threshold keys use the friendly form, "login_ratio" for "Login Ratio", while
    // the pipe name looked up below keeps the rule's name as written.
    EXPECT_EQ(args.SuccessName, g + "|login_ratio_success");
    EXPECT_EQ(args.FailureName, g + "|login_ratio_failure");
    EXPECT_EQ(args.Interval, conftest ? 2s : 60s);
    auto main = b->RulePipes().at(g + "-rules-Login Ratio-main");
    // The stat pipe is a dependent of the main pipe, not a successor, so RulePipes does not list
    // it.
    auto stat = std::dynamic_pointer_cast<DefaultStatPipe>(main->Dependents().at(0));
    EXPECT_EQ(stat->Interval(), conftest ? 1s : 30s) << "half the rule's interval";
    EXPECT_TRUE(b->Checker()->RuleThresholdOf(g, "login_ratio"));
    if (conftest) {
      EXPECT_TRUE(b->e.run.log.Has("Interval duration for config test: 2s"));
    }
  }
}

TEST(RulePipes, TraceCaptureDefinition) {
  struct Case {
    const char* start;
    std::vector<std::string> ids;
    std::optional<double> max_ms;
    Duration max;
    const char* stage;
  };
  // The fraction of a millisecond is cut off, so 2500.7 becomes 2500ms, and a missing maximum
  // becomes zero. The ID paths are the named groups of the start pattern, in their order.
  const Case cases[] = {
      {"start (?P<id>\\d+) (?P<user>\\w+)", {"id", "user"}, 2500.7, 2500ms, "regexParser"},
      {"start", {}, std::nullopt, 0s, "NewRegexFilter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    model::RuleDef r;
    r.Name = "rules";
    model::TraceRule t;
    t.Name = "req";
    t.Start = Rx(c.start);
    t.Finish = Rx("end");
    t.Threshold.MaxDuration = c.max_ms;
    r.Traces = {t};
    auto b = Built(r);
    auto req = b->e.rows.RequestsOf(ptypes::ctor::kTracer);
    ASSERT_EQ(req.size(), 1u) << "one tracer serves both pipes";
    const auto& def = std::get<ptypes::TracerArgs>(req[0].args).Def;
    EXPECT_EQ(def.IDFieldPaths, c.ids);
    EXPECT_EQ(def.MaxDuration, c.max);
    EXPECT_EQ(def.IsStartedFieldPath, "trace-started");
    EXPECT_EQ(def.IsFinishedFieldPath, "trace-finished");
    // The start pattern decides the stage for both ends: in the first case "end" has no named
    // group and still goes through the parser.
    EXPECT_EQ(b->e.rows.RequestsOf(c.stage).size(), 2u) << "start and finish alike";
    EXPECT_EQ(def.Attributes->Name, "req");
  }
}

TEST(RulePipes, ClusterLimitersAndPeriods) {
  struct Case {
    const char* name;
    bool cpu_friendly;
    int64_t throttle;
    bool onboarding;
    const char* mode;
    bool conftest;
    std::string limiter;  // suffix of the limiter's name, "" for none
    Duration frequency;
  };
  // The first case sets a throttle as well, so it also shows that the CPU limiter wins over the
  // static one. Onboarding turns that round: it gets the static limiter although the rule is CPU
  // friendly and its throttle is 0.
  const Case cases[] = {
      {"cpu friendly", true, 100, false, "standalone", false, "-cpu-RateLimiter", 5min},
      {"throttled", false, 100, false, "standalone", false, "-static-rate-limiter", 5min},
      {"neither", false, 0, false, "standalone", false, "", 5min},
      {"onboarding", true, 0, true, "standalone", false, "-static-rate-limiter", 10s},
      {"processor mode halves the period", false, 0, false, "processor", false, "", 150s},
      {"configuration test", false, 0, false, "standalone", true, "", 2s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::RuleDef r;
    r.Name = "rules";
    auto rule = std::make_shared<model::ClusterRule>();
    rule->Name = "patterns";
    rule->LoadFrequency = 5min;
    rule->TopLimit = 20;
    rule->CPUFriendly = c.cpu_friendly;
    rule->ThrottleLimitPerSecond = c.throttle;
    r.Cluster = rule;
    auto b = Built(r, [&](RunViewsConfig& v) {
      v.onboarding = c.onboarding;
      v.agent_mode = c.mode;
      v.config_test = c.conftest;
    });
    auto req = b->e.rows.RequestsOf(ptypes::ctor::kClusterer);
    ASSERT_EQ(req.size(), 1u);
    const auto& def = std::get<ptypes::ClustererArgs>(req[0].args).Def;
    // The period is the rule's 5min unless a mode changes it: half of it, 150s, in processor mode,
    // 10s when onboarding and 2s in a configuration test.
    EXPECT_EQ(def.Rule->LoadFrequency, c.frequency);
    EXPECT_EQ(def.Rule->TopLimit, c.onboarding ? 50 : 20);
    // The rule is held by shared pointer, so the builder has to change a copy. Writing through the
    // pointer would alter the definition for whoever else holds it.
    EXPECT_EQ(rule->LoadFrequency, 5min) << "the definition's rule is left alone";
    const std::string pipe_name = b->def.Source.GroupName() + "-rules-patterns-clustering";
    auto pipe = b->RulePipes().at(pipe_name);
    // With neither CPU friendliness nor a throttle above zero, the pipe must have no limiter at
    // all.
    if (c.limiter.empty()) {
      EXPECT_TRUE(pipe->RateLimiters().empty());
    } else {
      ASSERT_EQ(pipe->RateLimiters().size(), 1u);
      EXPECT_EQ(pipe->RateLimiters()[0]->Name(), pipe_name + c.limiter);
    }
  }
}

TEST(RulePipes, TopKReportsUnderItsFriendlyName) {
  model::RuleDef r;
  r.Name = "rules";
  model::TopKRule t;
  t.Name = "Top URLs";
  t.Pattern = Rx("GET (?P<url>\\S+)");
  t.K = 5;
  r.TopKs = {t};
  auto b = Built(r);
  auto req = b->e.rows.RequestsOf(ptypes::ctor::kTopK);
  ASSERT_EQ(req.size(), 1u);
  const auto& args = std::get<ptypes::TopKArgs>(req[0].args);
  // "Top URLs" is lowered and joined to "top_urls" before the suffix is added.
  EXPECT_EQ(args.Def.Attributes->Name, "top_urls.topk");
  EXPECT_EQ(args.Def.Attributes->LogType, "topk");
  EXPECT_EQ(args.Def.K, 5);
  EXPECT_EQ(args.Def.Interval, 60s) << "the recording interval when the rule has none";
}

TEST(RegexRulePipes, CaptureDefinitionsKeysAndThresholds) {
  model::RuleDef r;
  r.Name = "rules";
  model::RegexRule rule;
  rule.Name = "Latency";
  rule.Pattern = Rx("(?P<Host>\\w+) (?P<dc>\\w+) (?P<ms>\\d+) (?P<bytes>\\d+) (?P<n>\\d+)");
  // Five groups minus the one matching dimension leave four numbers, so "dc" is paired with Host,
  // ms, bytes and n.
  rule.Dimensions = {"host", "dc"};  // "Host" differs in case: a number, not a dimension
  rule.Threshold.IntervalUpperLimit = 10;
  r.Regexes = {rule};
  auto b = Built(r);
  const std::string g = b->def.Source.GroupName();
  auto dims = b->e.rows.RequestsOf(ptypes::ctor::kDimensionNumericStatGenerator);
  ASSERT_EQ(dims.size(), 4u) << "one dimension times four numbers";
  std::vector<std::string> keys, numeric;
  for (const auto& d : dims) {
    const auto& a = std::get<ptypes::StatGeneratorArgs>(d.args);
    keys.push_back(a.AggregationKey);
    numeric.push_back(a.NumericFieldPath);
    EXPECT_EQ(std::get<model::DimensionCaptureDef>(a.Definition).FieldPath, "dc");
    EXPECT_EQ(std::get<model::DimensionCaptureDef>(a.Definition).MaxHistogramsAllowed, 100);
  }
  EXPECT_THAT(numeric, ElementsAre("Host", "ms", "bytes", "n"));
  // The last argument is the position of the pair, here 0 to 3. A changed order of pairs would
  // give a number a different key.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(keys[static_cast<size_t>(i)],
              utils::GetStatAggKey(b->def.Source.GroupNameForAggregation(
                                       std::get<ptypes::StatGeneratorArgs>(dims[0].args).LogicalSource),
                                   "Latency", i));
  // Threshold names join the rule and the capture in lower case, so "Latency" and "Host" give
  // "latency_host". The dimension "dc" gets a threshold too, not only the numbers.
  for (const char* capture : {"latency_host", "latency_dc", "latency_ms", "latency_bytes"})
    EXPECT_TRUE(b->Checker()->RuleThresholdOf(g, capture)) << capture;
  EXPECT_TRUE(b->wf->Store->GetRuleContextSource("W", g, "latency_dc"));
}

TEST(RegexRulePipes, SixPairsGiveKeysZeroToFive) {
  model::RuleDef r;
  r.Name = "rules";
  model::RegexRule rule;
  rule.Name = "m";
  rule.Pattern = Rx("(?P<a>\\w) (?P<b>\\w) (?P<x>\\d) (?P<y>\\d) (?P<z>\\d)");
  rule.Dimensions = {"a", "b"};
  r.Regexes = {rule};
  auto b = Built(r);
  auto dims = b->e.rows.RequestsOf(ptypes::ctor::kDimensionNumericStatGenerator);
  ASSERT_EQ(dims.size(), 6u);
  // Two dimensions times three numbers make six pairs. The index runs on across the dimensions; if
  // it started again at 0 for "b", its pairs would share the keys of those for "a".
  for (int i = 0; i < 6; ++i) {
    const auto& a = std::get<ptypes::StatGeneratorArgs>(dims[static_cast<size_t>(i)].args);
    EXPECT_EQ(a.AggregationKey,
              utils::GetStatAggKey(b->def.Source.GroupNameForAggregation(a.LogicalSource), "m", i));
  }
}

TEST(RegexRulePipes, HistogramLimit) {
  // Empty or unreadable text gives the default of 100. Any number that parses is passed on as it
  // is, including 0 and negative values.
  for (const auto& [text, limit] : std::vector<std::pair<std::string, int64_t>>{
           {"", 100}, {"x", 100}, {"0", 0}, {"250", 250}, {"-3", -3}}) {
    runtime::Vars vars;
    vars.Set("FQ_MAX_HISTOGRAMS_PER_PROCESSOR", text);
    EXPECT_EQ(HistogramLimit(vars), limit) << text;
  }
}

// The pattern has a second group, "ip", so the distinct-count setting is not applied and both
// captures get ordinary numeric generators.
TEST(RegexRulePipes, ADistinctCountNeedsTheOnlyGroup) {
  model::RuleDef r;
  r.Name = "rules";
  model::RegexRule rule;
  rule.Name = "users";
  rule.Pattern = Rx("(?P<user>\\w+) (?P<ip>\\S+)");
  rule.DistinctCountDimension = "user";
  r.Regexes = {rule};
  auto b = Built(r);
  EXPECT_TRUE(b->e.rows.RequestsOf(ptypes::ctor::kDistinctCountStatGenerator).empty());
  EXPECT_EQ(b->e.rows.RequestsOf(ptypes::ctor::kNumericCaptureStatGenerator).size(), 2u);
}

TEST(Builder, SourceKinds) {
  struct Case {
    const char* type;
    bool rules, log_forwarder, event_forwarder, archive;
  };
  const Case cases[] = {
      {"File", true, true, false, true},
      {"K8sEvent", false, false, true, false},
      {"K8sTraffic", true, false, false, false},
      {"otlp", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Build b;
    auto src = wftest::FileSource("/a.log");
    src.Type = c.type;
    src.DataType = "otlp_log";
    // The pusher takes both logs and events, so a forwarder missing from a case is due to the
    // source type and not to the pusher.
    b.wf = b.e.Workflow("W", std::make_shared<test::ObservationPusher>("recording", "log,event"));
    // Archiving is on for every case, yet only the File source may ask for a recorder.
    b.wf->FQArchiveEnabled = true;
    model::RuleDef r;
    r.Name = "rules";
    model::RegexRule regex;
    regex.Name = "x";
    regex.Pattern = Rx("x");
    r.Regexes = {regex};
    auto built = b.Run(r, src);
    ASSERT_TRUE(built);
    const std::string key = PipeKey("W", src.GroupName());
    EXPECT_EQ(b.builder.HasRulePipes(key), c.rules);
    EXPECT_EQ(b.builder.HasLogForwarder(key), c.log_forwarder);
    EXPECT_EQ(b.builder.HasEventForwarder(key), c.event_forwarder);
    EXPECT_EQ(b.e.rows.RequestsOf(ptypes::ctor::kArchiveRecorder).size(), c.archive ? 1u : 0u);
    auto pushers = b.e.rows.RequestsOf(ptypes::ctor::kLogBufferedPusher);
    if (std::string(c.type) == "otlp") {
      ASSERT_EQ(pushers.size(), 1u);
      // The source's data type is handed on to the buffered pusher, and the transformer is
      // requested along with it.
      EXPECT_EQ(std::get<ptypes::LogBufferedPusherArgs>(pushers[0].args).DataAsOTLP, "otlp_log");
      EXPECT_EQ(b.e.rows.RequestsOf(ptypes::ctor::kOTLPLogTransformer).size(), 1u);
    }
  }
}

TEST(Builder, StatHealthAndHeartbeatSourcesMakeNoSourcePipes) {
  // Keeps the pusher it is given, so the test can tell whether the builder handed one over.
  struct Beater final : ptypes::UsageBeaterStrategy {
    void SetPusher(std::shared_ptr<model::Pusher> p) override { pusher = std::move(p); }
    std::shared_ptr<model::Pusher> pusher;
  };
  for (const char* kind : {"stats", "health", "heartbeat"}) {
    SCOPED_TRACE(kind);
    Build b;
    auto src = wftest::FileSource("/a.log");
    if (std::string(kind) == "stats") src.AgentStats = true;
    if (std::string(kind) == "health") src.AgentComponentsHealth = true;
    if (std::string(kind) == "heartbeat") src.AgentHeartbeat = true;
    auto pusher = std::make_shared<test::ObservationPusher>("recording", "heartbeat");
    b.wf = b.e.Workflow("W", pusher);
    auto beater = std::make_shared<Beater>();
    b.wf->UsageBeaterStrategy = beater;
    auto built = b.Run({}, src);
    ASSERT_TRUE(built);
    // The build succeeds with the workflow-level pipe alone; these sources get no source-level
    // pipe.
    ASSERT_EQ(built->size(), 1u);
    EXPECT_EQ((*built)[0]->Name(), "workflow-level-pipe-W");
    // All three kinds have a pusher and a beater at hand, but only the heartbeat source connects
    // the two.
    EXPECT_EQ(beater->pusher != nullptr, std::string(kind) == "heartbeat");
  }
  // Run is given no context here, so it makes one with a null pusher.
  Build without_pusher;
  auto src = wftest::FileSource("/a.log");
  src.AgentComponentsHealth = true;
  EXPECT_EQ(without_pusher.Run({}, src)->size(), 2u) << "without a pusher: ordinary pipes";
}

TEST(Builder, ForwarderSettings) {
  struct Case {
    const char* size;
    const char* flush;
    int64_t want_size;
    Duration want_flush;
  };
  // Size suffixes follow their usual meaning: "1MB" is 1000000, "1.5k" is 1500 and "2KiB" is 2
  // times 1024. Text that is no size gives 262144. A flush interval needs a unit, so "30" falls
  // back to 60s just as the empty text does.
  const Case cases[] = {{"1MB", "30s", 1000000, 30s},
                        {"1.5k", "30", 1500, 60s},
                        {"abc", "", 262144, 60s},
                        {"2KiB", "1m", 2048, 60s}};
  for (const auto& c : cases) {
    runtime::Vars vars;
    vars.Set("FQ_LOG_BUFFER_SIZE", c.size);
    vars.Set("FQ_LOG_BUFFER_FLUSH_INTERVAL", c.flush);
    EXPECT_EQ(LogBufferSize(vars), c.want_size) << c.size;
    EXPECT_EQ(LogBufferFlushInterval(vars), c.want_flush) << c.flush;
  }
  Build b;
  b.wf = b.e.Workflow("My WF", std::make_shared<test::ObservationPusher>("recording", "log"));
  model::WorkflowConditionDef on_demand{"od", "on_demand"}, other{"x", "other"};
  b.wf->ConditionDefs = {};
  b.def.WorkflowConditions = {on_demand, other, on_demand};
  auto def = wftest::Def("My WF", wftest::FileSource("/a.log"));
  def.WorkflowConditions = {on_demand, other, on_demand};
  ASSERT_TRUE(b.builder.BuildPipes(b.wf, nullptr, def));
  // Three conditions give two processors: the one of another type is passed over, and the repeated
  // on-demand condition is not merged with the first.
  EXPECT_EQ(b.e.rows.RequestsOf(ptypes::ctor::kOnDemandProcessor).size(), 2u);
  auto pusher = b.e.rows.RequestsOf(ptypes::ctor::kLogBufferedPusher);
  ASSERT_EQ(pusher.size(), 1u);
  const auto& attrs = *std::get<ptypes::LogBufferedPusherArgs>(pusher[0].args).Def.Attributes;
  // The forwarder is named after the workflow in friendly form, "my_wf" for "My WF", plus
  // "_forward".
  EXPECT_EQ(attrs.Name, "my_wf_forward");
  EXPECT_EQ(attrs.LogType, "log");
}

TEST(Builder, AMissingRowFailsTheBuildAndKeepsNothing) {
  Build b;
  // Without this row the build can only fail once it reaches the cluster rule, by which time other
  // pipes may already have been made.
  b.e.rows.Drop(ptypes::ctor::kClusterer);
  model::RuleDef r;
  r.Name = "rules";
  auto rule = std::make_shared<model::ClusterRule>();
  rule->Name = "patterns";
  r.Cluster = rule;
  auto built = b.Run(r, wftest::FileSource("/a.log"));
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error().message(), HasSubstr("NewClusterer"));
  // A failed build must leave no mark in the builder. A leftover entry would make the next build
  // take the workflow or source for set up and skip its pipes.
  EXPECT_FALSE(b.builder.HasWorkflow("W"));
  EXPECT_FALSE(b.builder.HasSourceLevelPipe(b.def.Source.GroupName()));
  EXPECT_EQ(b.wf->DispatchCollector, nullptr) << "the workflow context is as it was";
  EXPECT_EQ(b.wf->WorkflowLevelPipe, nullptr);

  b.e.rows.Replace(ptypes::ctor::kClusterer,
                   [](const ptypes::ProcessorRequest& req) -> Result<std::shared_ptr<ptypes::LogProcessor>> {
                     return std::make_shared<wftest::Stub>(req.Name, "late");
                   });
  // The same builder, context and definition are used again, so two pipes show that both levels
  // were made from the start.
  EXPECT_EQ(b.builder.BuildPipes(b.wf, nullptr, b.def)->size(), 2u) << "a later build makes all";
}

TEST(Builder, RemovingASourceLetsTheNextBuildMakeItsPipesAgain) {
  Build b;
  auto src = wftest::FileSource("/a.log");
  b.wf = b.e.Workflow("W", std::make_shared<test::ObservationPusher>("recording", "log"));
  ASSERT_EQ(b.Run({}, src)->size(), 2u);
  const std::string key = PipeKey("W", src.GroupName());
  EXPECT_TRUE(b.builder.HasLogForwarder(key));
  // The group name comes first here and the workflow second, the opposite of PipeKey.
  b.builder.RemoveSource(src.GroupName(), "W");
  EXPECT_FALSE(b.builder.HasLogForwarder(key));
  // Only the source was removed, so this build returns the source-level pipe alone, at index 0,
  // where a first build has the workflow-level one.
  auto again = b.builder.BuildPipes(b.wf, nullptr, b.def);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u) << "the workflow stays set up";
  EXPECT_EQ((*again)[0]->Name(), "source-level-pipe-" + src.GroupName());
  EXPECT_TRUE(b.builder.HasLogForwarder(key));
}

TEST(Builder, DefinitionsPrintWithTheirSecretsMasked) {
  auto src = wftest::FileSource("/a.log");
  src.AWSAccessSecret = "hunter2";
  auto text = PipelineDefText(wftest::Def("W", src));
  // The secret must be missing from the whole text, while the workflow name shows that the
  // definition was really printed.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, HasSubstr("Workflow:W"));
}

}  // namespace
}  // namespace fq::workflow::pipeline
