// The pipe builder: what a build returns and shares, the trees of the typical definitions, the
// source kinds, the forwarders' settings, removal and builds that cannot be made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/pipeline/builder.h"
#include "workflow/fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds pipes with one Builder and compares the finished trees with expected text, so a changed
// name, nesting, processor order or interval fails a string match. A helper fills the rules, the
// fixture's Build runs them for a workflow and a source and keeps the returned pipes by name, and
// TreeOf renders one of them with the varying names shortened. Build has to run before TreeOf,
// which looks pipes up by name. The builder lives as long as the fixture, so later builds in a
// test meet the pipes that earlier ones made.
RegexPtr Re(std::string_view p) { return Regex::MustCompile(p); }

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not matched again. Replacing W with W, as the tree tests do, would otherwise never end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty text is found at every position, which would keep the loop below running for ever.
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The builder's first argument comes from the engine, so e must stay declared ahead of builder:
// members are initialised in the order of their declaration, whatever the initialiser list says.
struct BuilderFixture {
  explicit BuilderFixture(std::function<void(RunViewsConfig&)> tweak = nullptr)
      : e(std::move(tweak)),
        builder(e.views->Manager().builder, 60s, 3h, nullptr) {}
  // Returns the names in the order the builder gave them. A failed build gives an empty list too,
  // but also a failed expectation.
  std::vector<std::string> Build(const std::shared_ptr<ptypes::WorkflowContext>& wf,
                                 const model::PipelineDef& def) {
    auto built = builder.BuildPipes(wf, nullptr, def);
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void.
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    std::vector<std::string> names;
    if (built)
      for (const auto& p : *built) {
        names.push_back(p->Name());
        // Kept across calls, so a test can still render a pipe from an earlier build. A later pipe
        // of the same name takes its place.
        pipes[p->Name()] = p;
      }
    return names;
  }
  // The tree with the group name written as G and the workflow's as W.
  std::string TreeOf(const std::string& name, const model::SourceDef& source, const std::string& wf) {
    // Throws when no build returned a pipe of this name.
    std::string t = wftest::Tree(pipes.at(name));
    // The group name goes first: if it held the workflow's name, replacing that first would leave
    // the group name unfindable.
    t = ReplaceAll(t, source.GroupName(), "G");
    return ReplaceAll(t, wf, "W");
  }
  wftest::Engine e;
  Builder builder;
  std::map<std::string, std::shared_ptr<ptypes::LogPipe>> pipes;
};

// The pattern has no captures, which gives the shortest regex chain: filter, occurrence, recorder.
// The cluster rule is held by pointer, so there is at most one, while regexes form a list.
model::RuleDef OneRegexAndACluster() {
  model::RuleDef r;
  r.Name = "rules";
  model::RegexRule regex;
  regex.Name = "errors";
  regex.Pattern = Re("error");
  r.Regexes.push_back(regex);
  auto cluster = std::make_shared<model::ClusterRule>();
  cluster->Name = "patterns";
  cluster->LoadFrequency = 1min;
  r.Cluster = cluster;
  return r;
}

TEST(Builder, ReturnsOnlyTheNewSharedPipes) {
  BuilderFixture f;
  auto w1 = f.e.Workflow("w1"), w2 = f.e.Workflow("w2");
  auto a = wftest::FileSource("/a.log"), b = wftest::FileSource("/b.log", "other");
  EXPECT_THAT(f.Build(w1, wftest::Def("w1", a)),
              ElementsAre("workflow-level-pipe-w1", "source-level-pipe-" + a.GroupName()));
  // w1 has its workflow pipe by now, so another source adds just its own.
  EXPECT_THAT(f.Build(w1, wftest::Def("w1", b)), ElementsAre("source-level-pipe-" + b.GroupName()));
  // The reverse case: the pipe for source a exists, and only the one for w2 is new.
  EXPECT_THAT(f.Build(w2, wftest::Def("w2", a)), ElementsAre("workflow-level-pipe-w2"));
  EXPECT_THAT(f.Build(w1, wftest::Def("w1", a)), ElementsAre()) << "nothing is made twice";
  // The two positions agree when w2 is named no more than once. The tree is rendered from the pipe
  // that the first build returned, so it shows what was hung below it since.
  EXPECT_EQ(wftest::Tree(f.pipes.at("source-level-pipe-" + a.GroupName())).find("w2"),
            wftest::Tree(f.pipes.at("source-level-pipe-" + a.GroupName())).rfind("w2"))
      << "the second workflow hangs one source-workflow pipe below the shared one";
  // Besides the returned pipes, the caller's workflow context has to hold these three after the
  // builds.
  EXPECT_NE(w1->DispatchCollector, nullptr);
  EXPECT_NE(w1->ThresholdChecker, nullptr);
  EXPECT_NE(w1->WorkflowLevelPipe, nullptr);
}

TEST(Builder, TreeOfAFileSourceWithARegexAndAClusterRule) {
  BuilderFixture f;
  // The pusher brings the log-forwarder pipe into the source's tree. The regex chain test gives
  // none and has no such line.
  auto wf = f.e.Workflow("W", std::make_shared<test::ObservationPusher>("recording", "log"));
  auto src = wftest::FileSource("/var/log/app.log");
  auto names = f.Build(wf, wftest::Def("W", src, OneRegexAndACluster()));
  // Stops here on a wrong count, as the lines below index names[0] and names[1].
  ASSERT_EQ(names.size(), 2u);
  // Without an anomaly rule the all-metrics pipe is still made, with an empty processor list.
  EXPECT_EQ(f.TreeOf(names[0], src, "W"),
            "workflow-level-pipe-W workflow-scope []\n"
            "  stat W-threshold-check-pipe [W-threshold-checker] 5s\n"
            "  stat W-registry-metrics-snapshot-pipe "
            "[W-registry-metrics-snapshot-pipe-registry-snapshotter] 1m0s\n"
            "  stat W-workflow-all-metrics-anomaly-pipe [] 1m0s\n");
  // Two more spaces of indent mean one level down, and the brackets list the processors in order.
  // The forwarder hangs beside the rule pipes, not below one, so it belongs to no rule.
  EXPECT_EQ(f.TreeOf(names[1], src, "W"),
            "source-level-pipe-G source-scope [source-level-pipe-G-incoming-line-tracker, "
            "noop-filter-processor, source-level-pipe-G-anomaly-context-recorder]\n"
            "  source-workflow-level-pipe-W-G workflow-source-scope [noop-filter-processor]\n"
            "    G-rules-errors rule-source-scope [noop-filter-processor, G-rules-errors-regex-filter, "
            "G-rules-errors-occurrence, G-rules-errors-anomaly-context-recorder]\n"
            "    G-rules-patterns-clustering rule-source-scope [noop-filter-processor, "
            "G-rules-patterns-clustering-clusterer]\n"
            "    log-forwarder-pipe-W-G workflow-source-scope "
            "[log-forwarder-pipe-W-G-log-buffered-pusher]\n");
}

// Two of the names hold a space, which the pipe names in the expected tree keep as it is.
model::RuleDef OneOfEachKind() {
  model::RuleDef r;
  r.Name = "rules";
  model::RegexRule regex;
  regex.Name = "errors";
  regex.Pattern = Re("error");
  r.Regexes.push_back(regex);
  model::RatioRule ratio;
  ratio.Name = "Login Ratio";
  ratio.SuccessPattern = Re("ok");
  ratio.FailurePattern = Re("fail");
  // Shows up as 30s on the ratio's stat pipe, half of this interval.
  ratio.Interval = 60s;
  r.Ratios.push_back(ratio);
  model::TraceRule trace;
  trace.Name = "req";
  // Both trace patterns capture id, the field that a start line and a finish line have in common.
  trace.Start = Re("start (?P<id>\\d+) (?P<user>\\w+)");
  trace.Finish = Re("end (?P<id>\\d+)");
  trace.Threshold.MaxDuration = 2500.7;
  r.Traces.push_back(trace);
  model::SecurityRule security;
  security.Name = "logins";
  security.Pattern = Re("login (?P<user>\\w+)");
  // Names the capture in the pattern above, so the field matcher has to come after the regex
  // parser in the chain.
  security.DetectionFilter.Field = "user";
  security.DetectionFilter.MatchPattern = Re("root");
  r.Securities.push_back(security);
  model::TopKRule topk;
  topk.Name = "Top URLs";
  topk.Pattern = Re("GET (?P<url>\\S+)");
  r.TopKs.push_back(topk);
  auto cluster = std::make_shared<model::ClusterRule>();
  cluster->Name = "patterns";
  cluster->LoadFrequency = 5min;
  r.Cluster = cluster;
  // Adds no pipe below the source: it appears as the anomaly calculator in the workflow's
  // all-metrics pipe.
  model::StatAnomalyRule anomaly;
  anomaly.Name = "anomalies";
  anomaly.MetricName = "errors.count";
  r.StatAnomalies.push_back(anomaly);
  return r;
}

TEST(Builder, TreeOfOneRuleOfEachKind) {
  BuilderFixture f;
  auto wf = f.e.Workflow("W", std::make_shared<test::ObservationPusher>("recording", "log"));
  auto src = wftest::FileSource("/var/log/app.log");
  auto names = f.Build(wf, wftest::Def("W", src, OneOfEachKind()));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(f.TreeOf(names[0], src, "W"), R"(workflow-level-pipe-W workflow-scope []
  stat W-threshold-check-pipe [W-threshold-checker] 5s
  stat W-registry-metrics-snapshot-pipe [W-registry-metrics-snapshot-pipe-registry-snapshotter] 1m0s
  stat W-workflow-all-metrics-anomaly-pipe [W-workflow-all-metrics-anomaly-pipe-anomaly-calculator] 1m0s
)");
  // Ratio and trace rules become a parent with two children, and both trace branches end in a
  // tracer of the same name. The top-k pipe is the one rule pipe here that starts without the noop
  // filter.
  EXPECT_EQ(f.TreeOf(names[1], src, "W"), R"(source-level-pipe-G source-scope [source-level-pipe-G-incoming-line-tracker, noop-filter-processor, source-level-pipe-G-anomaly-context-recorder]
  source-workflow-level-pipe-W-G workflow-source-scope [noop-filter-processor]
    G-rules-errors rule-source-scope [noop-filter-processor, G-rules-errors-regex-filter, G-rules-errors-occurrence, G-rules-errors-anomaly-context-recorder]
    G-rules-Login Ratio-main rule-source-scope [noop-filter-processor]
      stat G-rules-Login Ratio-ratio [G-rules-Login Ratio-ratio-ratio-calculator] 30s
      G-rules-Login Ratio-processor rule-source-scope [G-rules-Login Ratio-processor-ratio-processor]
    G-rules-req-forker rule-source-scope [noop-filter-processor]
      G-rules-req-trace-start rule-source-scope [G-rules-req-trace-start-regex-parser, G-rules-req-trace-start-field-adder, G-rules-tracer]
      G-rules-req-trace-finish rule-source-scope [G-rules-req-trace-finish-regex-parser, G-rules-req-trace-finish-field-adder, G-rules-tracer]
    G-rules-logins rule-source-scope [noop-filter-processor, G-rules-logins-regex-parser, G-rules-logins-field-matcher, G-rules-logins-field-adder, G-rules-logins-detector-filter, G-rules-logins-log-buffered-pusher]
    G-rules-Top URLs rule-source-scope [G-rules-Top URLs-topk]
    G-rules-patterns-clustering rule-source-scope [noop-filter-processor, G-rules-patterns-clustering-clusterer]
    log-forwarder-pipe-W-G workflow-source-scope [log-forwarder-pipe-W-G-log-buffered-pusher]
)");
}

model::RegexRule Regex(std::string name, std::string pattern) {
  model::RegexRule r;
  r.Name = std::move(name);
  r.Pattern = Re(pattern);
  return r;
}

// Each rule takes another route through the choice of processors, made by its switches, its
// dimensions and the captures in its pattern.
TEST(Builder, TreeOfTheRegexChains) {
  model::RuleDef rules;
  rules.Name = "rules";
  auto tsdb = Regex("tsdb", "x");
  // Gives a single processor behind the noop filter, with neither regex filter nor parser, though
  // a pattern is set.
  tsdb.OpenTSDBMetric = true;
  auto script = Regex("script", "(?P<a>\\d+)");
  script.Script = "function f() {}";
  auto distinct = Regex("distinct", "user=(?P<user>\\w+)");
  distinct.DistinctCountDimension = "user";
  auto groups = Regex("groups", "(?P<a>\\w) (?P<b>\\w)");
  groups.DimensionsAsAttributes = true;
  // Three groups give two multi-occurrence processors: the group without dimensions adds none.
  groups.DimensionsGroup = {std::make_shared<model::DimGroup>(model::DimGroup{{"a"}, ""}),
                            std::make_shared<model::DimGroup>(model::DimGroup{{}, ""}),
                            std::make_shared<model::DimGroup>(model::DimGroup{{"a", "b"}, "x"})};
  // Without captures there is nothing to parse, so a regex filter stands where the next three have
  // a parser.
  auto plain = Regex("plain", "error");
  auto mixed = Regex("mixed", "(?P<host>\\w+) (?P<ms>\\d+)");
  // host is a dimension and ms is left over as a value, which gives one dim-numeric processor.
  mixed.Dimensions = {"host"};
  auto dims = Regex("dims", "(?P<host>\\w+) (?P<path>\\S+)");
  // Both captures are dimensions and no value remains, so there are two dim-occurrence processors,
  // one per dimension.
  dims.Dimensions = {"host", "path"};
  // No dimensions are set, so ms and bytes get a numeric processor each.
  auto numbers = Regex("numbers", "(?P<ms>\\d+) (?P<bytes>\\d+)");
  // The tree lists the rules in this order, so a new case needs its line at the same place below.
  rules.Regexes = {tsdb, script, distinct, groups, plain, mixed, dims, numbers};
  BuilderFixture f;
  auto wf = f.e.Workflow("W");
  auto src = wftest::FileSource("/var/log/app.log");
  auto names = f.Build(wf, wftest::Def("W", src, rules));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(f.TreeOf(names[1], src, "W"), R"(source-level-pipe-G source-scope [source-level-pipe-G-incoming-line-tracker, noop-filter-processor, source-level-pipe-G-anomaly-context-recorder]
  source-workflow-level-pipe-W-G workflow-source-scope [noop-filter-processor]
    G-rules-tsdb rule-source-scope [noop-filter-processor, G-rules-tsdb-opentsdb]
    G-rules-script rule-source-scope [noop-filter-processor, G-rules-script-regex-parser, G-rules-script-js]
    G-rules-distinct rule-source-scope [noop-filter-processor, G-rules-distinct-regex-parser, G-rules-distinct-distinct-count]
    G-rules-groups rule-source-scope [noop-filter-processor, G-rules-groups-regex-parser, G-rules-groups-multi-occurrence, G-rules-groups-multi-occurrence, G-rules-groups-anomaly-context-recorder]
    G-rules-plain rule-source-scope [noop-filter-processor, G-rules-plain-regex-filter, G-rules-plain-occurrence, G-rules-plain-anomaly-context-recorder]
    G-rules-mixed rule-source-scope [noop-filter-processor, G-rules-mixed-regex-parser, G-rules-mixed-dim-numeric, G-rules-mixed-anomaly-context-recorder]
    G-rules-dims rule-source-scope [noop-filter-processor, G-rules-dims-regex-parser, G-rules-dims-dim-occurrence, G-rules-dims-dim-occurrence, G-rules-dims-anomaly-context-recorder]
    G-rules-numbers rule-source-scope [noop-filter-processor, G-rules-numbers-regex-parser, G-rules-numbers-numeric, G-rules-numbers-numeric, G-rules-numbers-anomaly-context-recorder]
)");
}

}  // namespace
}  // namespace fq::workflow::pipeline
