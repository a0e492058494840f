// The whole engine over a real file tailer: lines written to a file pass the router, the
// source, source-workflow and rule pipes, and their count reaches the workflow's store.
#include <gtest/gtest.h>

#include <fstream>

#include "fq/ingest/ingester.h"
#include "fq/runtime/stop_register.h"
#include "fq/workflow/pipeline/manager.h"
#include "support/temp_dir.h"
#include "workflow/fixture.h"

namespace fq::workflow::pipeline {
namespace {

using namespace std::chrono_literals;

// Counts the lines it is handed and hands the running count to its collector each time.
class LineCounter final : public wftest::Stub {
 public:
  LineCounter(std::string name, std::string metric,
              std::shared_ptr<metrics::histogram::StatCollector> collector)
      : Stub(std::move(name), "counter"), metric_(std::move(metric)), collector_(std::move(collector)) {
    fn = [this](model::Log&) {
      std::lock_guard lock(mu_);
      ++count_;
      collector_->Enqueue({metric_, static_cast<double>(count_), 0}, {});
      cv_.notify_all();
      return ptypes::LogProcessResult{};
    };
  }
  // Waits (boundedly) for `n` lines.
  bool WaitFor(int64_t n, Duration bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return count_ >= n; });
  }
  const std::string& metric() const { return metric_; }
  int64_t count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::string metric_;
  std::shared_ptr<metrics::histogram::StatCollector> collector_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += Sprintf("line %06d\n", i);
  return out;
}

void Append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

struct WholeEngine {
  WholeEngine() : e(nullptr, /*tailing=*/true) {
    e.rows.Replace(ptypes::ctor::kOccurrenceStatGenerator,
                   [this](const ptypes::ProcessorRequest& req)
                       -> Result<std::shared_ptr<ptypes::LogProcessor>> {
                     const auto& args = std::get<ptypes::StatGeneratorArgs>(req.Args);
                     const auto& def = std::get<ptypes::OccurrenceDef>(args.Definition);
                     auto c = std::make_shared<LineCounter>(req.Name, def.MetricPrefix + ".count",
                                                            args.Collector);
                     std::lock_guard lock(mu);
                     counters.push_back(c);
                     return c;
                   });
    ingesters = std::make_shared<ingest::Factory>(e.views->Config().ingest, *stops);
    m = std::make_shared<Manager>(e.views->Manager(), ingesters, nullptr, nullptr);
    workflow = e.Workflow("W");
    store = e.stores.back();
    m->RegisterWorkflow(workflow);
    stops->AddBlocking(m->AsBlockingStopper());
  }

  model::PipelineDef Def(const std::string& path) const {
    model::RuleDef r;
    r.Name = "rules";
    model::RegexRule rule;
    rule.Name = "lines";
    rule.Pattern = Regex::MustCompile("line");
    r.Regexes = {rule};
    return wftest::Def("W", wftest::FileSource(path), r);
  }
  std::shared_ptr<LineCounter> Counter(size_t i) {
    std::lock_guard lock(mu);
    return i < counters.size() ? counters[i] : nullptr;
  }
  // Moves the clock on a second at a time until the counter has seen `n` lines.
  bool Drive(LineCounter& c, int64_t n) {
    for (int i = 0; i < 600 && c.count() < n; ++i) {
      e.run.clock.Advance(1s);
      if (c.WaitFor(n, 50ms)) break;
    }
    return c.count() == n;
  }
  // The value the store holds for `metric`, and whether the store hands it over.
  double Stored(const std::string& metric) {
    auto peeked = store->Peek();
    if (!peeked || !peeked->contains(metric)) return -1;
    const double value = peeked->at(metric)->Value;
    bool handed = false;
    for (const auto& g : store->DequeueAll().Groups)
      for (const auto& o : g->Observations) handed = handed || o->FloatValue == value;
    return handed ? value : -2;
  }

  test::TempDir dir{"engine"};
  wftest::Engine e;
  std::unique_ptr<runtime::StopRegister> stops =
      runtime::NewStopRegister("engine-test", 20s, *e.run.log.logger);
  std::shared_ptr<ingest::Factory> ingesters;
  std::shared_ptr<Manager> m;
  std::shared_ptr<ptypes::WorkflowContext> workflow;
  std::shared_ptr<store::Provider> store;
  std::mutex mu;
  std::vector<std::shared_ptr<LineCounter>> counters;
};

TEST(Engine, LinesOfAFileReachTheStoreThroughEveryPipe) {
  WholeEngine w;
  const std::string path = w.dir.Path("app.log");
  test::WriteFile(path, "written before the start is skipped\n");
  ASSERT_TRUE(w.m->Start());
  const auto def = w.Def(path);
  ASSERT_TRUE(w.m->AddAndTail(def));
  ASSERT_TRUE(w.m->HasTailer(def.Source.Name()));
  auto counter = w.Counter(0);
  ASSERT_NE(counter, nullptr);

  constexpr int kLines = 10'000;
  Append(path, Lines(0, kLines));
  ASSERT_TRUE(w.Drive(*counter, kLines)) << counter->count();
  EXPECT_EQ(w.Stored(counter->metric()), kLines);
  EXPECT_EQ(w.m->SourceRouter().incoming_lines(), kLines);

  // The source goes; a new one of another file gets pipes and a tailer of its own.
  w.m->RemoveAndStopTailer(def);
  EXPECT_EQ(w.m->TailerCount(), 0u);
  EXPECT_FALSE(w.m->SourceRouter().HasGroup(def.Source.GroupName()));
  const std::string other = w.dir.Path("other.log");
  test::WriteFile(other, "");
  const auto next = w.Def(other);
  ASSERT_TRUE(w.m->AddAndTail(next));
  auto second = w.Counter(1);
  ASSERT_NE(second, nullptr) << "the new group has its own rule pipe";
  Append(other, Lines(0, 100));
  ASSERT_TRUE(w.Drive(*second, 100)) << second->count();
  EXPECT_EQ(counter->count(), kLines) << "the removed pipes saw nothing more";

  // The stop register stops the manager well within its time-out.
  ASSERT_TRUE(w.stops->Stop(Context()));
  EXPECT_EQ(w.m->TailerCount(), 0u);
  EXPECT_FALSE(w.m->SourceRouter().Running());
}

}  // namespace
}  // namespace fq::workflow::pipeline
