// The log-to-pattern processor and its reporter on a fake clock, with a flusher that records
// what the reports hand on.
#include "fq/graph/processors/log_to_pattern/log_to_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/link/link.h"
#include "fq/graph/node/node.h"
#include "fq/item/batch.h"
#include "fq/item/source_map.h"
#include "model/fake_run.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RecordingFlusher final : public Flusher {
 public:
  void Flush(const Context&, item::Items items, bool multi) override {
    std::lock_guard lock(mu);
    EXPECT_FALSE(multi);
    for (auto& i : items) flushed.push_back(std::move(i));
    ++calls;
    cv.notify_all();
  }
  // Waits (real time, bounded) until at least `n` flush calls happened.
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  struct Report {
    std::string pattern;
    int64_t count;
    std::string sample;
    size_t additional;
  };
  std::vector<Report> Take() {
    std::lock_guard lock(mu);
    std::vector<Report> out;
    for (auto& i : flushed) {
      auto* p = dynamic_cast<item::ClusterPatternSamplesItem*>(i.get());
      EXPECT_NE(p, nullptr);
      if (!p) continue;
      EXPECT_EQ(p->DataType().Name, item::type::kClusterPatternAndSample);
      const TextList* more = p->GetAdditionalSamples();
      out.push_back({std::string(p->GetPattern().value_or("")), p->GetPatternCount().value_or(-1),
                     std::string(p->GetSample().value_or("")), more ? more->size() : 0});
    }
    flushed.clear();
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  item::Items flushed;
  int calls = 0;
};

struct Fixture {
  explicit Fixture(std::string mode = "") {
    run.settings.Tag = "tag";
    run.settings.AgentMode = std::move(mode);
    run.settings.SentimentWords.NegativeWords =
        std::map<std::string, bool>{{"error", true}, {"fail", true}, {"off", false}};
    run.settings.SentimentWords.PositiveWords = std::map<std::string, bool>{{"recovered", true}};
    factory = item::NewFactory("fq", {item::WithClock(run.clock)});
  }
  LogToPatternRuntime Runtime() {
    return LogToPatternRuntime::From(item::GraphServices{run.Services(), factory});
  }
  std::shared_ptr<LogToPatternProcessor> Make(LogToPatternProcessorDef def) {
    auto p = NewLogToPatternProcessor(Runtime(), "patterns", std::move(def));
    EXPECT_TRUE(p) << p.error().message();
    (*p)->SetFlusher(&flusher);
    return *p;
  }
  // The lines of a group share their source's map, as the lines of one tailed file do.
  std::unique_ptr<item::Item> Line(std::string_view text, std::string_view group = "grp") {
    std::unique_lock lock(sources_mu);  // threads of one test may feed lines at once
    auto [it, added] = sources.try_emplace(std::string(group));
    if (added) {
      item::SourceIdentity id;
      id.Type = "File";
      id.Tag = "tag";
      id.Host = "h";
      id.Path = "/var/log/a";
      id.Name = "src";
      id.GroupName = std::string(group);
      it->second = Value(item::CreateFqMap(id, "1.2.3.4", "cfg", nullptr));
    }
    lock.unlock();  // a map's node stays where it is
    return factory->CreateLogItem(it->second, std::string(text), {});
  }
  ProcessResult Feed(LogToPatternProcessor& p, std::string_view text,
                     std::string_view group = "grp") {
    auto item = Line(text, group);
    return p.Process(Background(), *item);
  }

  model::testing::FakeRun run;
  std::shared_ptr<item::Factory> factory;
  RecordingFlusher flusher;
  std::mutex sources_mu;
  std::map<std::string, Value> sources;
};

LogToPatternProcessorDef FullDef() {
  return {.NumberOfClusters = 15,
          .SamplesPerCluster = 1,
          .ReportingFrequency = 1min,
          .Retention = 10min,
          .ThrottleLimitPerSecond = 1000,
          .GroupBy = {},
          .PatternGroupEvictionInterval = {}};
}

TEST(LogToPatternDef, DefaultsOnlyWhenOneOfTheFiveIsZero) {
  struct Case {
    std::string name;
    LogToPatternProcessorDef def;
    std::string mode;
    LogToPatternProcessorDef want;
  };
  const Case cases[] = {
      {"all given", {3, 2, 7s, 9min, 50, {}, 0s}, "", {3, 2, 7s, 9min, 50, {}, 0s}},
      {"only throttle zero", {3, 2, 7s, 9min, 0, {}, 0s}, "", {3, 2, 7s, 9min, 200, {}, 0s}},
      {"all zero", {}, "", {15, 1, 3min, 10min, 200, {}, 0s}},
      {"processor agent", {}, "processor", {15, 1, 36s, 10min, 200, {}, 0s}},
      {"processor agent, given",
       {3, 2, 7s, 9min, 50, {}, 0s},
       "processor",
       {3, 2, 1400ms, 9min, 50, {}, 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ApplyLogToPatternDefaults(c.def, c.mode);
    EXPECT_EQ(got.NumberOfClusters, c.want.NumberOfClusters);
    EXPECT_EQ(got.SamplesPerCluster, c.want.SamplesPerCluster);
    EXPECT_EQ(got.ReportingFrequency, c.want.ReportingFrequency);
    EXPECT_EQ(got.Retention, c.want.Retention);
    EXPECT_EQ(got.ThrottleLimitPerSecond, c.want.ThrottleLimitPerSecond);
  }
}

// A slot's text is written over in place and grows when a longer line comes: each sample keeps
// exactly its own line, however the slot's room grew on the way.
TEST(LogToPatternSamples, ASlotWrittenOverKeepsEachLineExactly) {
  Fixture f;
  const std::vector<std::vector<size_t>> runs = {{20, 25}, {20, 25, 45}, {45, 20}, {20, 20, 25}};
  for (const auto& lengths : runs) {
    SCOPED_TRACE(::testing::PrintToString(lengths));
    PatternReporter::SampleRing ring(1);
    std::string last;
    for (size_t n : lengths) {
      last = std::string(n, static_cast<char>('a' + n % 26));
      auto item = f.Line(last);
      auto log = f.factory->NewLogItem(*item);
      ASSERT_TRUE(log);
      ring.Write(**log);
    }
    auto samples = ring.Take();
    ASSERT_EQ(samples.size(), 1u);
    ASSERT_TRUE(samples[0].raw);
    EXPECT_EQ(*samples[0].raw, last);
  }
}

TEST(LogToPattern, OutcomesOfProcess) {
  Fixture f;
  auto p = f.Make(FullDef());
  // Not running: refused, counted as a miss, not stopped.
  auto r = f.Feed(*p, "user 1 logged in");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "log-to-pattern buffer processor is not in running state");
  EXPECT_FALSE(r.StopProcessing);

  p->Start(Background());
  struct Case {
    std::string line;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"user 42 logged in", ""},
      {"   \t ", ""},  // blank: dropped silently
      {std::string("head") + std::string(10, '\0') + "tail",
       "\"head\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00tail\" log is not eligible for "
       "clustering"},
      {"    at com.example.Service.run(Service.src:42)",
       "\"    at com.example.Service.run(Service.src:42)\" log is not eligible for clustering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = f.Feed(*p, c.line);
    // Only a clustered line leaves an empty result.
    EXPECT_EQ(got.StopProcessing, &c != &cases[0]);
    if (c.error.empty()) {
      EXPECT_FALSE(got.Error);
    } else {
      ASSERT_TRUE(got.Error);
      EXPECT_EQ(got.Error->message(), c.error);
    }
  }
  // A metric item is not a log item.
  auto metric = f.factory->CreateMetricItem(Value(ValueMap{}), "m", "count", {}, 1);
  auto bad = p->Process(Background(), *metric);
  EXPECT_TRUE(bad.StopProcessing);
  EXPECT_TRUE(bad.Error);

  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("component"), Value("log_to_pattern_processor"));
  EXPECT_EQ(*h.Metrics.Find("running"), Value(true));
  // 1 hit; misses: not running, two rejected lines, the metric item.
  EXPECT_EQ(*h.Metrics.Find("num_logs_processed_count"), Value(5.0));
  EXPECT_EQ(*h.Metrics.Find("patterns.hit_count.one_hour"), Value(1.0));
  EXPECT_EQ(*h.Metrics.Find("patterns.miss_count.one_hour"), Value(4.0));
  EXPECT_NE(h.Metrics.Find("last_error")->AsText().value_or("<nil>"), "<nil>");
  ASSERT_NE(h.Metrics.Find("throttle_counters"), nullptr);
  EXPECT_TRUE(h.Metrics.Find("throttle_counters")->IsMap());
  p->Stop(Background());
  EXPECT_EQ(p->Health().Status, "nok");
}

// A source of lines that cannot be clustered writes the first of a reporting period to the log
// and counts the rest, which the first line of a later period (or the stop) reports with their
// count: a line or two a period, not one a line. Each line still returns its own error.
TEST(LogToPattern, LinesNotEligibleAreLoggedOncePerPeriodWithTheirCount) {
  Fixture f;
  auto p = f.Make(FullDef());  // reporting every minute
  p->Start(Background());
  auto bad = [](int i) { return Sprintf("    at com.example.Service.run(Service.src:%d)", i); };
  auto feed = [&](int i) {
    auto r = f.Feed(*p, bad(i));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->message(), Sprintf("%q log is not eligible for clustering", bad(i)));
    EXPECT_TRUE(r.StopProcessing);
    EXPECT_TRUE(r.ErrorLogged);
  };
  const std::string more = "Processor patterns: ";
  struct Step {
    int lines;          // fed one after another
    Duration then;      // the clock moves on after them
    size_t logged;      // lines naming a rejected line, in all, after the step
    size_t summaries;   // of them the counted ones
  };
  const Step steps[] = {
      {1, 10s, 1, 0},  // the first: logged at once
      {4, 50s, 1, 0},  // the same period: counted
      {1, 1s, 3, 1},   // the next period: the four counted, then this one
      {3, 0s, 3, 1},   // counted
  };
  int i = 0;
  for (const Step& s : steps) {
    for (int k = 0; k < s.lines; ++k) feed(i++);
    f.run.clock.Advance(s.then);
    EXPECT_EQ(f.run.log.Count("not eligible for clustering"), s.logged) << "after line " << i;
    EXPECT_EQ(f.run.log.Count(more), s.summaries);
  }
  EXPECT_TRUE(f.run.log.Has(
      Sprintf("%s4 more lines were not eligible for clustering, the last: %q log is not eligible "
              "for clustering",
              more, bad(4))));
  EXPECT_EQ(*p->Health().Metrics.Find("patterns.miss_count.one_hour"), Value(9.0));
  p->Stop(Background());
  EXPECT_EQ(f.run.log.Count(more), 2u) << "the stop reports what it counted";
  EXPECT_TRUE(f.run.log.Has(Sprintf("%s3 more lines", more)));
}

TEST(LogToPattern, ThrottlingCountsAndScalesTheReport) {
  Fixture f;
  auto def = FullDef();
  def.ThrottleLimitPerSecond = 151;  // 150 lines of each second pass
  auto p = f.Make(def);
  p->Start(Background());
  EXPECT_EQ(p->GetGroupPassRate("grp"), 0);  // no group yet
  for (int i = 0; i < 200; ++i) {
    auto r = f.Feed(*p, "request served");
    EXPECT_FALSE(r.Error);
  }
  auto h = p->Health();
  const Value* throttles = h.Metrics.Find("throttle_counters");
  ASSERT_NE(throttles, nullptr);
  const ValueMap* map = throttles->AsMap();
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->begin()->first, "patterns.grp.throttling_counter.one_hour");
  EXPECT_EQ(map->begin()->second, Value(50.0));
  // Throttled lines are neither hits nor misses.
  EXPECT_EQ(*h.Metrics.Find("num_logs_processed_count"), Value(150.0));

  // The report scales the 150 counted lines by the pass rate 0.75.
  p->Reporter().ReportItems(true, f.run.clock.Now());
  auto got = f.flusher.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pattern, "request served");
  EXPECT_EQ(got[0].count, 200);
  // Nothing since the last ask: the pass rate is 1.
  EXPECT_EQ(p->GetGroupPassRate("grp"), 1);
  p->Stop(Background());
}

TEST(LogToPattern, GroupsSamplesAndSentiment) {
  Fixture f;
  auto p = f.Make(FullDef());
  p->Start(Background());
  for (int i = 0; i < 5; ++i) f.Feed(*p, Sprintf("job %d failed with error code", i));
  f.Feed(*p, "job failed with error code", "other");
  f.Feed(*p, "error recovered");
  EXPECT_EQ(p->GroupCount(), 2u);
  EXPECT_EQ(p->GetSentiment("x error y fail"), -2);
  EXPECT_EQ(p->GetSentiment("error recovered"), 0);
  EXPECT_EQ(p->GetSentiment("all good"), 0);
  EXPECT_EQ(p->GetSentiment(""), 0);
  p->Stop(Background());  // the final report

  auto got = f.flusher.Take();
  ASSERT_EQ(got.size(), 3u);
  std::map<std::string, RecordingFlusher::Report> by;
  for (auto& r : got) by[r.pattern + "/" + std::to_string(r.count)] = r;
  ASSERT_EQ(by.count("job * failed with error code/5"), 1u);
  // The ring of one keeps the latest line.
  EXPECT_EQ(by["job * failed with error code/5"].sample, "job 4 failed with error code");
  EXPECT_EQ(by["job * failed with error code/5"].additional, 0u);
  EXPECT_EQ(by.count("job failed with error code/1"), 1u);
  EXPECT_EQ(by.count("error recovered/1"), 1u);
}

// A line reaches the processor as a log item, inside the input's decorator around one, or as an
// item the processor views as a log item (a metric line): each is clustered, counted and
// sampled alike.
TEST(LogToPattern, LinesInEveryWrappingAreClusteredAlike) {
  using Make = std::function<std::unique_ptr<item::Item>(Fixture&, std::string_view)>;
  const std::pair<std::string, Make> cases[] = {
      {"log item", [](Fixture& f, std::string_view text) { return f.Line(text); }},
      {"decorator",
       [](Fixture& f, std::string_view text) -> std::unique_ptr<item::Item> {
         return std::make_unique<item::Decorator>(item::Decorator::Kind::kMessage, f.Line(text));
       }},
      {"fqac item",
       [](Fixture& f, std::string_view text) -> std::unique_ptr<item::Item> {
         auto line = f.Line(text);
         auto log = f.factory->NewLogItem(*line);
         const ValueMap* source = log ? (*log)->GetFqMap() : nullptr;
         return f.factory->CreateFqacItem(Value(source ? *source : ValueMap{}), text, "metric",
                                          "stat", 7, {});
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Fixture f;
    auto p = f.Make(FullDef());
    p->Start(Background());
    for (int i = 0; i < 3; ++i) {
      auto item = make(f, Sprintf("job %d done in 12 ms", i));
      const ProcessResult r = p->Process(Background(), *item);
      EXPECT_FALSE(r.Error) << r.Error->message();
    }
    EXPECT_EQ(p->GroupCount(), 1u);
    p->Stop(Background());  // the final report
    auto got = f.flusher.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].pattern, "job * done in * ms");
    EXPECT_EQ(got[0].count, 3);
    EXPECT_EQ(got[0].sample, "job 2 done in 12 ms");
  }
}

// A reported pattern carries the score of its pattern text, whether the processor scores every
// line (while tracing) or leaves the score to the reporter for the clusters it has not seen.
TEST(LogToPattern, ReportsCarryTheSentimentOfTheirPatterns) {
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced);
    Fixture f;
    if (traced) {
      const std::string all[] = {"*"};
      f.run.log.UpdateTraceFiles(all, true);
    }
    auto p = f.Make(FullDef());
    p->Start(Background());
    f.Feed(*p, "job 1 failed with error code");
    f.Feed(*p, "job 2 failed with error code");
    f.Feed(*p, "error recovered");
    f.Feed(*p, "all good");
    p->Stop(Background());  // the final report
    std::map<std::string, double> scores;
    for (const auto& i : f.flusher.flushed) {
      auto* c = dynamic_cast<item::ClusterPatternSamplesItem*>(i.get());
      ASSERT_NE(c, nullptr);
      scores[std::string(c->GetPattern().value_or(""))] = c->GetSentimentScore().value_or(99);
    }
    EXPECT_EQ(scores,
              (std::map<std::string, double>{
                  {"job * failed with error code", -2}, {"error recovered", 0}, {"all good", 0}}));
  }
}

TEST(LogToPattern, SameLineInTwoGroupsMakesTwoClusters) {
  Fixture f;
  auto p = f.Make(FullDef());
  p->Start(Background());
  f.Feed(*p, "same line here", "a");
  f.Feed(*p, "same line here", "b");
  EXPECT_EQ(p->GroupCount(), 2u);
  p->Stop(Background());
  auto got = f.flusher.Take();
  ASSERT_EQ(got.size(), 2u);
}

TEST(LogToPattern, BadGroupByFailsConstruction) {
  Fixture f;
  auto def = FullDef();
  def.GroupBy = {"item[\"_fq\"]["};
  auto p = NewLogToPatternProcessor(f.Runtime(), "patterns", def);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("failed to create group by expression, err: "));
}

TEST(LogToPattern, EvictedGroupStartsAFreshParser) {
  Fixture f;
  auto def = FullDef();
  def.PatternGroupEvictionInterval = 1min;
  auto p = f.Make(def);
  p->Start(Background());
  f.Feed(*p, "alpha beta gamma");
  p->Reporter().ReportItems(true, f.run.clock.Now());
  ASSERT_EQ(f.flusher.Take().size(), 1u);
  f.run.clock.Advance(1min);
  p->Reporter().EvictUnusedGroups();  // exactly the interval: kept
  EXPECT_EQ(p->GroupCount(), 1u);
  f.run.clock.Advance(1s);
  p->Reporter().EvictUnusedGroups();
  EXPECT_EQ(p->GroupCount(), 0u);
  EXPECT_EQ(p->Reporter().GroupCount(), 0u);
  f.Feed(*p, "alpha beta gamma");
  EXPECT_EQ(p->GroupCount(), 1u);
  p->Stop(Background());
  auto got = f.flusher.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 1);  // a new group: the old count is gone
}

TEST(LogToPattern, GroupsWithOnlyRejectedLinesAreEvictedToo) {
  Fixture f;
  auto def = FullDef();
  def.PatternGroupEvictionInterval = 1min;
  auto p = f.Make(def);
  p->Start(Background());
  auto r = f.Feed(*p, "    at com.example.Service.run(Service.src:42)", "traces");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(p->GroupCount(), 1u);
  EXPECT_EQ(p->Reporter().GroupCount(), 0u);
  f.run.clock.Advance(1min + 1s);
  p->Reporter().EvictUnusedGroups();
  EXPECT_EQ(p->GroupCount(), 0u);
  p->Stop(Background());
}

TEST(LogToPattern, ReportsComeAtEveryPeriodOfTheTask) {
  Fixture f;
  auto def = FullDef();
  def.ReportingFrequency = 1min;
  auto p = f.Make(def);
  p->Start(Background());
  f.Feed(*p, "tick line");
  // Three ticks (eviction, retention, report) are armed.
  ASSERT_TRUE(f.run.clock.WaitForArmed(3));
  f.run.clock.Advance(1min);
  ASSERT_TRUE(f.flusher.WaitForCalls(1));
  EXPECT_EQ(f.flusher.Take().size(), 1u);
  // The next period's line is reported at the next tick, one period after the first.
  f.Feed(*p, "tick line");
  f.run.clock.Advance(1min);
  ASSERT_TRUE(f.flusher.WaitForCalls(2));
  auto got = f.flusher.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 1);
  p->Stop(Background());
  p->Stop(Background());
}

TEST(LogToPattern, RegistersItsReporterWithTheHealthManager) {
  Fixture f;
  auto p = f.Make(FullDef());
  p->Start(Background());
  auto reporters = f.run.health->Reporters();
  ASSERT_TRUE(reporters.contains("patterns-reporter"));
  auto h = reporters["patterns-reporter"]->Health();
  EXPECT_EQ(*h.Metrics.Find("component"), Value("log_to_pattern_reporter"));
  EXPECT_EQ(*h.Metrics.Find("running"), Value(true));
  p->Stop(Background());
  EXPECT_FALSE(f.run.health->Reporters().contains("patterns-reporter"));
}

// Keeps a copy of every item it receives (items are only borrowed for the call).
class KeepingNode final : public Node {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "out"; }
  void Process(const Context&, item::Item& item) override { received.push_back(item.DeepCopy()); }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  item::Items received;
};

TEST(LogToPattern, ReportsLeaveThroughTheBufferNode) {
  Fixture f;
  auto p = f.Make(FullDef());
  node::NodeView rt{f.run.health, "tag", f.factory, f.run.log.logger, &f.run.clock};
  nodespec::NodeSpec spec;
  spec.NodeType = "log_to_pattern";
  auto buffer = node::NewBufferNode(rt, "n", p, std::make_shared<diagnostic::NoOpManager>(), spec);
  KeepingNode out;
  auto l = link::NewLink(buffer.get(), &out, false, false, f.run.log.logger);
  ASSERT_TRUE(l);
  auto handler =
      link::NewOutgoingDataHandler(buffer.get(), f.run.log.logger, {link::WithLinks({*l})});
  ASSERT_TRUE(handler);
  buffer->SetOutgoingDataHandler(*handler);
  ASSERT_TRUE(buffer->Start(Background()));
  for (int i = 0; i < 3; ++i) {
    auto item = f.Line(Sprintf("connection %d closed", i));
    buffer->Process(Background(), *item);
  }
  EXPECT_TRUE(out.received.empty());  // nothing passes on at once
  ASSERT_TRUE(buffer->Stop(Background()));
  ASSERT_EQ(out.received.size(), 1u);
  auto* got = dynamic_cast<item::ClusterPatternSamplesItem*>(out.received[0].get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetPattern().value_or(""), "connection * closed");
  EXPECT_EQ(got->GetPatternCount().value_or(0), 3);
  EXPECT_EQ(got->GetSample().value_or(""), "connection 2 closed");
}

// ---- the reporter on its own ------------------------------------------------------------------

struct ReporterFixture {
  explicit ReporterFixture(LogToPatternProcessorDef def, double rate = 1) : pass_rate(rate) {
    PatternReporterOptions opts;
    opts.pass_rate = [this](const std::string&) { return pass_rate; };
    opts.retire = [this](const std::string& g, const clustering::drain::ClusterRef& c) {
      retired.push_back(g + "/" + c->Pattern);
      return Result<void>{};
    };
    reporter = NewPatternReporter(f.Runtime(), "patterns", def, std::move(opts));
    reporter->SetFlusher(&f.flusher);
  }
  // `n` lines of the cluster `pattern` (one id per pattern).
  void Add(const std::string& pattern, int n, const std::string& group = "grp") {
    auto& c = clusters[group + "/" + pattern];
    if (!c) {
      c = std::make_shared<model::ClusterData>();
      c->ID = ++next_id;
      c->Pattern = pattern;
      c->FriendlyName = pattern;
    }
    for (int i = 0; i < n; ++i) {
      auto item = f.Line(pattern + " #" + std::to_string(i), group);
      auto log = f.factory->NewLogItem(*item);
      AddClusterPayload payload{group, log->get(), {c, 0, false, pattern, "x"}, false};
      ASSERT_TRUE(reporter->AddCluster(std::move(payload)));
    }
  }
  std::map<std::string, int64_t> Report() {
    reporter->ReportItems(false, f.run.clock.Now());
    std::map<std::string, int64_t> out;
    for (auto& r : f.flusher.Take()) out[r.pattern] = r.count;
    return out;
  }

  Fixture f;
  double pass_rate;
  std::unique_ptr<PatternReporter> reporter;
  std::map<std::string, clustering::drain::ClusterRef> clusters;
  std::vector<std::string> retired;
  uint64_t next_id = 0;
};

TEST(PatternReporter, PicksTopAndBottomClusters) {
  struct Case {
    int clusters;
    size_t reported;
    std::vector<int> ranks;  // 1 = most counted
  };
  const Case cases[] = {
      {40, 30, {}},
      {20, 20, {}},
      {10, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clusters);
    ReporterFixture rf(FullDef());
    // Cluster i is counted i + 1 times: distinct counts give a fixed order.
    for (int i = 0; i < c.clusters; ++i) rf.Add("p" + std::to_string(i), i + 1);
    rf.f.run.clock.Advance(1min);
    auto got = rf.Report();
    EXPECT_EQ(got.size(), c.reported);
    if (c.clusters == 40) {
      for (int i = 0; i < 15; ++i) EXPECT_TRUE(got.contains("p" + std::to_string(i))) << i;
      for (int i = 25; i < 40; ++i) EXPECT_TRUE(got.contains("p" + std::to_string(i))) << i;
      for (int i = 15; i < 25; ++i) EXPECT_FALSE(got.contains("p" + std::to_string(i))) << i;
    }
  }
}

TEST(PatternReporter, ScalesCountsByThePassRate) {
  struct Case {
    double rate;
    int64_t want;  // -1: nothing reported
  };
  for (Case c : {Case{1, 30}, Case{0.75, 40}, Case{0.7, 42}, Case{0, -1}}) {
    SCOPED_TRACE(c.rate);
    ReporterFixture rf(FullDef(), c.rate);
    rf.Add("p", 30);
    rf.f.run.clock.Advance(1min);
    auto got = rf.Report();
    if (c.want < 0) {
      EXPECT_TRUE(got.empty());
    } else {
      EXPECT_EQ(got["p"], c.want);
    }
  }
}

TEST(PatternReporter, ZeroPassRateKeepsTheCountsForTheNextPeriod) {
  ReporterFixture rf(FullDef(), 0);
  rf.Add("p", 4);
  rf.f.run.clock.Advance(1min);
  EXPECT_TRUE(rf.Report().empty());
  rf.pass_rate = 1;
  rf.Add("p", 1);
  rf.f.run.clock.Advance(1min);
  EXPECT_EQ(rf.Report()["p"], 5);
}

TEST(PatternReporter, UnpickedClustersCarryTheirCounts) {
  auto def = FullDef();
  def.NumberOfClusters = 1;
  ReporterFixture rf(def);
  rf.Add("a", 10);
  rf.Add("b", 3);
  rf.Add("c", 1);
  rf.f.run.clock.Advance(1min);
  auto first = rf.Report();
  EXPECT_EQ(first, (std::map<std::string, int64_t>{{"a", 10}, {"c", 1}}));
  rf.Add("a", 10);
  rf.Add("b", 2);
  rf.Add("c", 6);
  rf.f.run.clock.Advance(1min);
  auto second = rf.Report();
  EXPECT_EQ(second, (std::map<std::string, int64_t>{{"a", 10}, {"b", 5}}));
}

TEST(PatternReporter, GroupsWaitAFullPeriodUnlessFinal) {
  ReporterFixture rf(FullDef());
  rf.Add("p", 2);
  rf.f.run.clock.Advance(59s);
  EXPECT_TRUE(rf.Report().empty());
  rf.reporter->ReportItems(true, rf.f.run.clock.Now());
  auto got = rf.f.flusher.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 2);
}

TEST(PatternReporter, RetiresOnlyAfterTheRetention) {
  auto def = FullDef();
  def.Retention = 10min;
  ReporterFixture rf(def);
  rf.Add("old", 1);
  rf.f.run.clock.Advance(5min);
  rf.Add("young", 1);
  rf.f.run.clock.Advance(5min);
  rf.reporter->Retire();  // "old" unseen for exactly the retention: kept
  EXPECT_TRUE(rf.retired.empty());
  rf.f.run.clock.Advance(1ms);
  rf.reporter->Retire();
  EXPECT_EQ(rf.retired, std::vector<std::string>{"grp/old"});
  rf.reporter->ReportItems(true, rf.f.run.clock.Now());
  auto got = rf.f.flusher.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].pattern, "young");
}

// A retired cluster's next lines start it over in its group, also when its line was the last
// one the group had.
TEST(PatternReporter, RetiredClusterSeenAgainStartsOver) {
  auto def = FullDef();
  def.Retention = 10min;
  ReporterFixture rf(def);
  rf.Add("old", 3);
  rf.f.run.clock.Advance(11min);
  rf.Add("young", 1, "other");
  rf.reporter->Retire();
  ASSERT_EQ(rf.retired, std::vector<std::string>{"grp/old"});
  rf.Add("old", 2);
  rf.reporter->ReportItems(true, rf.f.run.clock.Now());
  std::map<std::string, int64_t> counts;
  for (auto& r : rf.f.flusher.Take()) counts[r.pattern] = r.count;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"old", 2}, {"young", 1}}));
}

TEST(PatternReporter, RefusesLinesAfterItsLastReport) {
  ReporterFixture rf(FullDef());
  rf.reporter->Start(Background());
  rf.Add("p", 2);
  rf.reporter->Stop(Background());
  auto got = rf.f.flusher.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].count, 2);
  auto item = rf.f.Line("late line");
  auto log = rf.f.factory->NewLogItem(*item);
  AddClusterPayload late{"grp", log->get(), {rf.clusters["grp/p"], 0, false, "p", "x"}, false};
  auto refused = rf.reporter->AddCluster(std::move(late));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "log-to-pattern buffer processor is not in running state");
}

// Lines from several tasks while the reporter's task reports and checks for idle groups: every
// clustered line shows up in exactly one report.
TEST(LogToPattern, ConcurrentLinesAreAllReported) {
  Fixture f;
  auto def = FullDef();
  def.ThrottleLimitPerSecond = 1'000'000;
  auto p = f.Make(def);
  p->Start(Background());
  ASSERT_TRUE(f.run.clock.WaitForArmed(3));
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::latch go(kThreads + 1);
  std::atomic<int> clustered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) {
        const std::string group = "g" + std::to_string((t + i) % 3);
        auto r = f.Feed(*p, i % 2 ? Sprintf("request %d served", i) : "cache flushed", group);
        if (!r.Error) clustered.fetch_add(1);
      }
    });
  }
  go.arrive_and_wait();
  for (int k = 0; k < 5; ++k) f.run.clock.Advance(1min);
  for (auto& t : threads) t.join();
  p->Stop(Background());
  int64_t reported = 0;
  for (const auto& r : f.flusher.Take()) reported += r.count;
  EXPECT_EQ(clustered.load(), kThreads * kLines);
  EXPECT_EQ(reported, kThreads * kLines);
}

// Batches from several tasks at once, each of runs of several groups, while the reporter's task
// reports (asking for the groups' pass rates, which hold the groups for themselves): every line
// is clustered and reported once, and no task waits on another for good.
TEST(LogToPattern, ConcurrentBatchesAreAllReported) {
  Fixture f;
  auto def = FullDef();
  def.ThrottleLimitPerSecond = 1'000'000;
  auto p = f.Make(def);
  p->Start(Background());
  ASSERT_TRUE(f.run.clock.WaitForArmed(3));
  constexpr int kThreads = 4;
  constexpr int kBatches = 40;
  constexpr int kLines = 24;  // a batch
  std::latch go(kThreads + 1);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int b = 0; b < kBatches; ++b) {
        item::Items items;
        std::vector<item::Item*> batch;
        for (int i = 0; i < kLines; ++i) {
          // runs of four lines a group
          const std::string group = "g" + std::to_string((t + b + i / 4) % 3);
          items.push_back(f.Line(i % 2 ? Sprintf("request %d served", i) : "cache flushed", group));
          batch.push_back(items.back().get());
        }
        std::vector<Error> failed;
        EXPECT_TRUE(p->ProcessBatch(Background(), batch, failed));
        refused.fetch_add(static_cast<int>(failed.size()));
      }
    });
  }
  go.arrive_and_wait();
  for (int k = 0; k < 5; ++k) f.run.clock.Advance(1min);
  for (auto& t : threads) t.join();
  EXPECT_EQ(*p->Health().Metrics.Find("patterns.hit_count.one_hour"),
            Value(static_cast<double>(kThreads * kBatches * kLines)));
  p->Stop(Background());
  int64_t reported = 0;
  for (const auto& r : f.flusher.Take()) reported += r.count;
  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(reported, kThreads * kBatches * kLines);
}

// The samples a report carries are the last lines of its period, oldest first, however often
// the ring went round (each written over the oldest one's text), and a period starts with none.
TEST(PatternReporter, SamplesAreTheLastLinesOfThePeriod) {
  struct Case {
    int64_t per_cluster;
    int first, second;  // lines in the first and the second period
    std::vector<std::string> want_first, want_second;
  };
  const Case cases[] = {
      {1, 3, 2, {"p #2"}, {"p #1"}},
      {3, 2, 7, {"p #0", "p #1"}, {"p #4", "p #5", "p #6"}},
      {3, 5, 3, {"p #2", "p #3", "p #4"}, {"p #0", "p #1", "p #2"}},
      // a slot written over by a longer line holds that line whole
      {1, 11, 2, {"p #10"}, {"p #1"}},
      {3, 12, 1, {"p #9", "p #10", "p #11"}, {"p #0"}},
  };
  auto samples = [](RecordingFlusher& flusher) {
    std::lock_guard lock(flusher.mu);
    std::vector<std::string> out;
    for (auto& i : flusher.flushed) {
      auto* p = dynamic_cast<item::ClusterPatternSamplesItem*>(i.get());
      if (!p) continue;
      if (auto s = p->GetSample()) out.emplace_back(*s);
      if (const TextList* more = p->GetAdditionalSamples()) {
        for (const auto& m : *more) out.push_back(m);
      }
    }
    flusher.flushed.clear();
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_cluster * 100 + c.first * 10 + c.second);
    auto def = FullDef();
    def.SamplesPerCluster = c.per_cluster;
    ReporterFixture rf(def);
    rf.Add("p", c.first);
    rf.f.run.clock.Advance(1min);
    rf.reporter->ReportItems(false, rf.f.run.clock.Now());
    EXPECT_EQ(samples(rf.f.flusher), c.want_first);
    rf.Add("p", c.second);
    rf.f.run.clock.Advance(1min);
    rf.reporter->ReportItems(false, rf.f.run.clock.Now());
    EXPECT_EQ(samples(rf.f.flusher), c.want_second);
  }
}

// Two processors fed in turn from one task, with groups of the same name, keep apart: each
// counts only its own lines, also after one of them dropped its groups.
TEST(LogToPattern, ProcessorsOnOneTaskKeepTheirGroupsApart) {
  Fixture f;
  auto a = f.Make(FullDef());
  RecordingFlusher other;
  auto b = *NewLogToPatternProcessor(f.Runtime(), "others", FullDef());
  b->SetFlusher(&other);
  a->Start(Background());
  b->Start(Background());
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(f.Feed(*a, "cache flushed").Error);
    if (i % 2 == 0) {
      EXPECT_FALSE(f.Feed(*b, "cache flushed").Error);
    }
  }
  a->Reporter().EvictUnusedGroups();  // nothing idle yet: both keep their groups
  EXPECT_EQ(a->GroupCount(), 1u);
  a->Stop(Background());
  EXPECT_FALSE(f.Feed(*b, "cache flushed").Error);
  b->Stop(Background());
  int64_t mine = 0, theirs = 0;
  for (const auto& r : f.flusher.Take()) mine += r.count;
  for (const auto& r : other.Take()) theirs += r.count;
  EXPECT_EQ(mine, 6);
  EXPECT_EQ(theirs, 4);
}

// A task remembers the group of its last line past the processor's end: the processor leaves
// nothing in it that refers back (its counters, limiters, parser), so the task's next line, of
// another processor, lets it go safely.
TEST(LogToPattern, ATasksLastGroupOutlivesItsProcessorSafely) {
  Fixture f;
  {
    auto gone = f.Make(FullDef());
    gone->Start(Background());
    EXPECT_FALSE(f.Feed(*gone, "cache flushed").Error);
    gone->Stop(Background());
  }
  auto next = f.Make(FullDef());
  next->Start(Background());
  EXPECT_FALSE(f.Feed(*next, "cache flushed").Error);
  next->Stop(Background());
  int64_t counted = 0;
  for (const auto& r : f.flusher.Take()) counted += r.count;
  EXPECT_EQ(counted, 2);
}

// A report as the flusher got it: pattern, count and its samples as reported.
struct PatternReport {
  std::string pattern;
  int64_t count;
  std::vector<std::string> samples;
  bool operator==(const PatternReport&) const = default;
  friend void PrintTo(const PatternReport& r, std::ostream* os) {
    *os << r.pattern << " x" << r.count << " " << ::testing::PrintToString(r.samples);
  }
};

// A batch handed over at once is taken as its lines one by one would be: the same clusters with
// the same counts and samples, the same throttling, the same lines refused with the same errors
// (those logged by the processor left out), over runs of one group and lines of several
// groups mixed.
TEST(LogToPattern, BatchesAreTakenAsTheirLinesOneByOne) {
  struct Line {
    std::string text;
    std::string group = "grp";
  };
  struct Case {
    std::string name;
    int64_t samples;
    int64_t throttle;
    std::vector<Line> lines;
  };
  auto repeat = [](int n, const std::string& format, const std::string& group = "grp") {
    std::vector<Line> out;
    for (int i = 0; i < n; ++i) out.push_back({Sprintf(format, i), group});
    return out;
  };
  auto join = [](std::initializer_list<std::vector<Line>> parts) {
    std::vector<Line> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<Line> mixed;
  for (int i = 0; i < 30; ++i) {
    mixed.push_back({Sprintf("job %d failed with error code", i), i % 3 == 0 ? "a" : "b"});
    mixed.push_back({Sprintf("user %d logged in", i), i % 4 == 0 ? "b" : "a"});
  }
  const Case cases[] = {
      // a cluster's ring written over within the batch: its last lines stay
      {"samples", 3, 1000,
       join({repeat(20, "connection %d closed"), repeat(2, "cache %d flushed"),
             repeat(5, "connection %d closed")})},
      {"one sample", 1, 1000, join({repeat(9, "request %d served"), repeat(1, "disk %d full")})},
      // a run longer than the processor takes at once goes in parts
      {"long run", 2, 1000, join({repeat(300, "connection %d closed"), repeat(300, "cache %d flushed")})},
      {"groups mixed", 2, 1000, mixed},
      // the seventh and later lines of the second are throttled
      {"throttled", 2, 7, join({repeat(12, "request %d served"), repeat(3, "request %d served", "x")})},
      {"refused lines", 2, 1000,
       {{"user 1 logged in"},
        {"   \t "},
        {"    at com.example.Service.run(Service.src:42)"},
        {"user 2 logged in"},
        {std::string("head") + std::string(3, '\0') + "tail"},
        {"user 3 logged in"}}},
  };
  using Report = PatternReport;
  auto reports = [](RecordingFlusher& flusher) {
    std::lock_guard lock(flusher.mu);
    std::vector<Report> out;
    for (auto& i : flusher.flushed) {
      auto* p = dynamic_cast<item::ClusterPatternSamplesItem*>(i.get());
      if (!p) continue;
      Report r{std::string(p->GetPattern().value_or("")), p->GetPatternCount().value_or(-1), {}};
      if (auto sample = p->GetSample()) r.samples.emplace_back(*sample);
      if (const TextList* more = p->GetAdditionalSamples()) {
        for (const auto& m : *more) r.samples.push_back(m);
      }
      out.push_back(std::move(r));
    }
    flusher.flushed.clear();
    std::sort(out.begin(), out.end(), [](const Report& a, const Report& b) {
      return std::tie(a.pattern, a.count) < std::tie(b.pattern, b.count);
    });
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = FullDef();
    def.SamplesPerCluster = c.samples;
    def.ThrottleLimitPerSecond = c.throttle;
    Fixture one, batch;
    auto by_line = one.Make(def);
    auto at_once = batch.Make(def);
    by_line->Start(Background());
    at_once->Start(Background());
    std::vector<std::string> line_errors;
    for (const auto& l : c.lines) {
      auto r = one.Feed(*by_line, l.text, l.group);
      if (r.StopProcessing && r.Error && !r.ErrorLogged) line_errors.push_back(r.Error->message());
    }
    item::Items items;
    for (const auto& l : c.lines) items.push_back(batch.Line(l.text, l.group));
    std::vector<item::Item*> span;
    for (auto& i : items) span.push_back(i.get());
    std::vector<Error> failed;
    ASSERT_TRUE(at_once->ProcessBatch(Background(), span, failed));
    std::vector<std::string> batch_errors;
    for (const auto& e : failed) batch_errors.push_back(e.message());
    EXPECT_EQ(batch_errors, line_errors);
    for (const char* key : {"patterns.hit_count.one_hour", "patterns.miss_count.one_hour",
                            "throttle_counters"}) {
      EXPECT_EQ(*at_once->Health().Metrics.Find(key), *by_line->Health().Metrics.Find(key)) << key;
    }
    EXPECT_EQ(batch.run.log.Count("not eligible for clustering"),
              one.run.log.Count("not eligible for clustering"));
    by_line->Stop(Background());
    at_once->Stop(Background());
    const auto want = reports(one.flusher);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(reports(batch.flusher), want);
  }
}

// A batch reaching a stopped processor, or one whose reporter made its last report, loses no
// line silently: each is refused as on its own.
TEST(LogToPattern, BatchesAfterTheStopAreRefusedLineByLine) {
  Fixture f;
  auto p = f.Make(FullDef());
  item::Items items;
  for (int i = 0; i < 3; ++i) items.push_back(f.Line(Sprintf("user %d logged in", i)));
  std::vector<item::Item*> span;
  for (auto& i : items) span.push_back(i.get());
  std::vector<Error> failed;
  // Not running: left to the node's calls of Process, which answer with the error.
  EXPECT_FALSE(p->ProcessBatch(Background(), span, failed));
  p->Start(Background());
  p->Reporter().Stop(Background());  // the reporter's last report is made
  ASSERT_TRUE(p->ProcessBatch(Background(), span, failed));
  ASSERT_EQ(failed.size(), 3u);
  for (const auto& e : failed) {
    EXPECT_EQ(e.message(), "log-to-pattern buffer processor is not in running state");
  }
  EXPECT_EQ(*p->Health().Metrics.Find("patterns.miss_count.one_hour"), Value(3.0));
  p->Stop(Background());
}

}  // namespace
}  // namespace fq::graph::processors
