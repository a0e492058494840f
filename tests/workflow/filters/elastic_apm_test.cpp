// The buffered Elastic APM processor over intake payloads: buckets per metadata line, trace
// decisions, optimize types, the 2 MiB split and the pass mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

class KeepingHead final : public ptypes::LogPipeHead {
 public:
  std::mutex mu;
  std::vector<ptypes::LogPtr> got;
  void Add(ptypes::LogPtr log) override {
    std::lock_guard lock(mu);
    got.push_back(std::move(log));
  }
  int Position() const override { return 1; }
  Context RunContext() const override { return Background(); }
};

std::vector<std::string> FixtureLines() {
  std::ifstream in(std::string(FQ_SOURCE_DIR) + "/tests/workflow/filters/testdata/apm_intake.ndjson");
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

model::BufferedElasticAPMProcessorDef ApmDef(std::set<std::string> optimize = {}) {
  model::BufferedElasticAPMProcessorDef def;
  def.PayloadSeparator = "---";
  def.ShouldFilterTraces = true;
  def.FailurePath = "transaction.result";
  def.FailureValuePattern = Regex::MustCompile("5xx");
  def.LatencyThreshold = 1000;
  def.OptimizeTypes = std::move(optimize);
  return def;
}

// Runs the lines through a started processor and stops it; the payloads it handed back.
std::vector<std::string> RunPayloads(ptypes::LogProcessor& p, const std::vector<std::string>& lines) {
  KeepingHead head;
  EXPECT_TRUE(p.Start(head));
  for (const auto& l : lines) {
    auto line = Line(l);
    EXPECT_TRUE(p.Process(line).StopProcessing);
  }
  EXPECT_TRUE(p.Stop(Background()));
  std::vector<std::string> out;
  for (auto& l : head.got) {
    EXPECT_EQ(l->Metadata->at("elastic-apm-passed"), "1");
    EXPECT_EQ(l->Fields->at("elastic-apm-log"), "true");
    out.push_back(Raw(*l));
  }
  return out;
}

TEST(WorkflowElasticAPM, RebuildsPayloadsUnderTheirMetadataLine) {
  const auto lines = FixtureLines();
  ASSERT_EQ(lines.size(), 12u);
  const std::string& meta = lines[0];
  struct Case {
    std::string name;
    std::set<std::string> optimize;
    std::vector<size_t> forwarded;  // fixture lines after the metadata line, in bucket order
  } cases[] = {
      // No optimize types: a denied trace still goes on; filtering only counts and delays.
      {"no optimize types", {}, {1, 7, 2, 3, 10}},
      // Trace A is successful and unsampled: its spans go, its transaction stays.
      {"optimize spans", {"span"}, {1, 7, 3, 10}},
      {"optimize transactions and spans", {"transaction", "span"}, {7, 3, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto p = NewBufferedElasticAPMProcessor(env.Rt(), "pipe-apm", ApmDef(c.optimize));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->Name(), "pipe-apm-buffered-elastic-apm-processor");
    auto got = RunPayloads(**p, lines);
    // Both payloads share their metadata line, so one bucket sends them together.
    std::string want = meta;
    for (size_t i : c.forwarded) want += "\n" + lines[i];
    EXPECT_EQ(got, std::vector<std::string>{want});
    auto h = (*p)->Health();
    EXPECT_EQ(Num(h, "failure_trace.count"), 1);     // B: "HTTP 5xx"
    EXPECT_EQ(Num(h, "successful_trace.count"), 1);  // A
    EXPECT_EQ(Num(h, "sampled_successful_trace.count"), 0);
    EXPECT_EQ(Num(h, "in.count"), 3);     // A's transaction and span, B's transaction
    EXPECT_EQ(Num(h, "error.count"), 1);  // the cut span line
    EXPECT_EQ(Num(h, "out.count"), 1);
    EXPECT_EQ(h.Metrics.Find("dropped_without_trace_id_count")->AsInt64(), 1);
    EXPECT_EQ(h.Metrics.Find("component")->AsText(), "buffered-elastic-apm-processor");
    EXPECT_THAT(env.log->Lines(),
                ::testing::Contains(::testing::AllOf(::testing::HasSubstr("failed to parse line"),
                                                     ::testing::HasSubstr("b2"))));
  }
}

TEST(WorkflowElasticAPM, SlowSpansAndTheSampleRate) {
  const auto lines = FixtureLines();
  Env env;
  auto def = ApmDef({"transaction", "span", "error", "metricset"});
  def.LatencyThreshold = 100;  // A's span took 250.25
  auto p = NewBufferedElasticAPMProcessor(env.Rt(), "p", def);
  ASSERT_TRUE(p);
  auto got = RunPayloads(**p, lines);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], lines[0] + "\n" + lines[1] + "\n" + lines[7] + "\n" + lines[2] + "\n" +
                        lines[3] + "\n" + lines[10]);
  auto h = (*p)->Health();
  EXPECT_EQ(Num(h, "high_latency_trace.count"), 1);
  EXPECT_EQ(Num(h, "failure_trace.count"), 1);

  // Unfiltered: every event goes on and nothing is counted.
  auto open = def;
  open.ShouldFilterTraces = false;
  auto q = NewBufferedElasticAPMProcessor(env.Rt(), "q", open);
  ASSERT_TRUE(q);
  EXPECT_EQ(RunPayloads(**q, lines), got);
  EXPECT_EQ(Num((*q)->Health(), "high_latency_trace.count"), 0);
}

TEST(WorkflowElasticAPM, LargeBucketsLeaveInPartsEachWithTheMetadataLine) {
  Env env;
  auto p = NewBufferedElasticAPMProcessor(env.Rt(), "p", ApmDef());
  ASSERT_TRUE(p);
  const std::string meta = R"({"metadata":{"service":{"name":"big"}}})";
  const std::string big = R"({"error":{"id":"e","message":")" + std::string(1 << 20, 'x') + "\"}}";
  auto got = RunPayloads(**p, {meta, big, big, big, "---"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], meta + "\n" + big + "\n" + big);
  EXPECT_EQ(got[1], meta + "\n" + big);
}

// A stream whose separator never comes is cut into payloads of at most 100,000 objects (the
// metadata line included), so its events are forwarded instead of piling up until the stop.
TEST(WorkflowElasticAPM, APayloadWithoutItsSeparatorIsCutAtItsBound) {
  Env env;
  auto p = NewBufferedElasticAPMProcessor(env.Rt(), "p", ApmDef());
  ASSERT_TRUE(p);
  const std::string meta = R"({"metadata":{"service":{"name":"endless"}}})";
  std::vector<std::string> lines{meta};
  for (int i = 0; i < 100'005; ++i) {
    lines.push_back(R"({"error":{"id":")" + std::to_string(i) + R"("}})");
  }
  auto got = RunPayloads(**p, lines);
  size_t events = 0;
  for (const auto& payload : got) {
    EXPECT_TRUE(payload.starts_with(meta + "\n"));
    events += static_cast<size_t>(std::count(payload.begin(), payload.end(), '\n'));
  }
  // The first 99,999 events left with the cut payload; the 6 after it were still waiting for
  // their separator at the stop.
  EXPECT_EQ(events, 99'999u);
  EXPECT_EQ((*p)->Health().Metrics.Find("cut_payload_count")->AsInt64(), 1);
}

// What the input of each line learned: finished, or given up.
struct AckProbe {
  std::mutex mu;
  std::set<size_t> finished, abandoned;
  model::CompletionRef Make(size_t line) {
    return std::make_shared<model::Completion>([this, line](bool gave_up) {
      std::lock_guard lock(mu);
      (gave_up ? abandoned : finished).insert(line);
    });
  }
  std::set<size_t> Finished() {
    std::lock_guard lock(mu);
    return finished;
  }
  std::set<size_t> Abandoned() {
    std::lock_guard lock(mu);
    return abandoned;
  }
};

// The lines of a rebuilt payload, its metadata lines among them, are finished once the payload
// is (it is delivered); the lines it leaves out are finished at once; the lines of a payload
// whose separator had not come by the stop are given up.
TEST(WorkflowElasticAPM, LinesFinishWithThePayloadMadeOfThem) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::set<size_t> in_payload;  // the lines the payload is made of
    std::set<size_t> given_up;
  };
  const auto fixture = FixtureLines();
  const std::string meta = R"({"metadata":{"service":{"name":"open"}}})";
  const Case cases[] = {
      // Both payloads share their metadata line; line 6 is the second one's.
      {"two payloads in one bucket", fixture, {0, 1, 2, 3, 6, 7, 10}, {}},
      {"no separator by the stop",
       {meta, R"({"error":{"id":"e1"}})", R"({"error":{"id":"e2"}})"},
       {},
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto p = NewBufferedElasticAPMProcessor(env.Rt(), "p", ApmDef());
    ASSERT_TRUE(p);
    AckProbe probe;
    KeepingHead head;
    ASSERT_TRUE((*p)->Start(head));
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto line = Line(c.lines[i]);
      line.Ack = probe.Make(i);
      (void)(*p)->Process(line);
    }
    ASSERT_TRUE((*p)->Stop(Background()));
    std::set<size_t> left_out;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (!c.in_payload.contains(i) && !c.given_up.contains(i)) left_out.insert(i);
    }
    EXPECT_EQ(probe.Finished(), left_out) << "only the lines left out are finished";
    EXPECT_EQ(probe.Abandoned(), c.given_up);
    ASSERT_EQ(head.got.size(), c.in_payload.empty() ? 0u : 1u);
    head.got.clear();  // delivered
    std::set<size_t> all = left_out;
    all.insert(c.in_payload.begin(), c.in_payload.end());
    EXPECT_EQ(probe.Finished(), all);
    EXPECT_EQ(probe.Abandoned(), c.given_up);
  }
}

TEST(WorkflowElasticAPM, OnlyTheExactPassMarkContinues) {
  Env env;
  auto p = NewBufferedElasticAPMProcessor(env.Rt(), "p", ApmDef());
  ASSERT_TRUE(p);
  KeepingHead head;
  ASSERT_TRUE((*p)->Start(head));
  for (const auto& [value, passes] :
       std::vector<std::pair<std::string, bool>>{{"1", true}, {"true", false}, {"11", false}}) {
    auto line = Line("x");
    line.Metadata = model::StringMap{{"elastic-apm-passed", value}};
    EXPECT_EQ(Passes(**p, line), passes) << value;
  }
  EXPECT_EQ(Num((*p)->Health(), "num_logs_processed_count"), 3);
  ASSERT_TRUE((*p)->Stop(Background()));
  auto line = Line("x");
  auto r = (*p)->Process(line);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "processor is not in running state");
}

}  // namespace
}  // namespace fq::workflow::filters::test
