// A rule runtime on a fake clock and a capturing logger that can record the histograms the
// generators ask for (and hand out fakes that keep what they are given), and a collector whose
// reports a test waits for.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/workflow/rules/generators/generators.h"
#include "fq/workflow/rules/runtime.h"
#include "support/capture_logger.h"

namespace fq::workflow::rules::test {

namespace hist = metrics::histogram;

// Keeps every value and batch it is given.
class FakeHistogram final : public hist::Histogram {
 public:
  // The name is constant from here on, which is why Name() reads it without the lock.
  explicit FakeHistogram(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    // Counted before the refusal, so a failed start is included in starts.
    ++starts;
    if (refuse_start) return Errorf("%s refuses to start", name_);
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    std::lock_guard lock(mu_);
    ++stops;
    return Ok();
  }
  fq::Health Health() override { return {}; }
  // Keeps the statistics and drops the sketch that comes with them.
  void AddBatch(const std::map<std::string, float>& stats,
                std::shared_ptr<const DDSketch>) override {
    std::lock_guard lock(mu_);
    batches.push_back(stats);
  }
  void RecordValue(double v) override {
    std::lock_guard lock(mu_);
    values.push_back(v);
  }
  // Does nothing, so values and batches pile up over the whole test and are not split by interval.
  void Rollup(bool) override {}

  // Returns a copy made under the lock, so the caller can compare it while the generator goes on
  // recording.
  std::vector<double> Values() const {
    std::lock_guard lock(mu_);
    return values;
  }
  std::vector<std::map<std::string, float>> Batches() const {
    std::lock_guard lock(mu_);
    return batches;
  }

  // Written under the lock but read directly by tests, so look at them once the starting and
  // stopping calls have returned.
  int starts = 0, stops = 0;
  bool refuse_start = false;  // set before the histogram is handed out

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<double> values;
  std::vector<std::map<std::string, float>> batches;
};

// The settings are read when Static() is called; a later change to mode, tag, events or health
// does not reach a runtime already made. The environment has to outlive its runtimes, since they
// keep a pointer to its clock.
struct Env {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  // Null unless a test sets it, as is health below.
  std::shared_ptr<model::EventManager> events;
  model::AgentMode mode = "standalone";
  std::string tag = "tag";
  std::shared_ptr<model::HealthManager> health;
  runtime::Vars vars;  // empty: every switch at its default

  // Each call makes a new runtime, but all of them share this environment's clock and logger.
  RuntimePtr Static() {
    return NewStaticRuntime({.logger = log,
                             .clock = &clock,
                             .tag = tag,
                             .host = "host",
                             .agent_mode = mode,
                             .events = events,
                             .health = health,
                             .vars = vars});
  }
};

// Keeps what is added; the test hands batches to the send function itself.
class FakeSendQueue final : public SendQueueCore {
 public:
  // Kept apart from the queue because the generator owns the queue itself. The test holds the
  // state through RecordingRuntime::Queues() and can read it after the generator is gone.
  struct State {
    std::mutex mu;
    std::string name;
    // The queue does not call this by itself. A test calls it with a batch of its choice and sees
    // the generator's answer, including what is left undelivered.
    QueueSend send;
    std::condition_variable cv;
    std::vector<QueueEntry> added;
    int starts = 0, stops = 0;
    // Both calls are still counted when they fail, and Start still records its context.
    bool refuse = false;  // Start and Stop fail
    std::optional<Context> started_with;  // the last Start's context
    bool WaitAdded(size_t n) {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(30), [&] { return added.size() >= n; });
    }
    // Whether the queue was started with a context that runs until `cancel` and ends with it.
    ::testing::AssertionResult StartedUnder(const std::function<void()>& cancel) {
      // The context is copied so that the lock is free again before cancel() runs; whatever the
      // cancel sets off may need the queue.
      std::optional<Context> ctx;
      {
        std::lock_guard lock(mu);
        ctx = started_with;
      }
      if (!ctx) return ::testing::AssertionFailure() << "the queue was not started";
      // Without this check a context that had ended earlier would also pass the last one, and the
      // cancel would prove nothing.
      if (ctx->IsDone()) return ::testing::AssertionFailure() << "it started under an ended context";
      cancel();
      // Read immediately after the cancel, so the end has to reach the queue's context before
      // cancel() returns.
      if (!ctx->IsDone()) return ::testing::AssertionFailure() << "its context outlived the cancel";
      return ::testing::AssertionSuccess();
    }
  };
  explicit FakeSendQueue(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // The prefix is part of the texts the tests expect: a queue named "x" fails with "async_sender.x
  // refuses to start".
  std::string Name() const override { return "async_sender." + s_->name; }
  Result<void> Start(const Context& ctx) override {
    std::lock_guard lock(s_->mu);
    ++s_->starts;
    s_->started_with = ctx;
    // Name() takes no lock, so calling it while mu is held cannot deadlock.
    if (s_->refuse) return Errorf("%s refuses to start", Name());
    return Ok();
  }
  void Add(QueueEntry e) override {
    std::lock_guard lock(s_->mu);
    s_->added.push_back(std::move(e));
    s_->cv.notify_all();
  }
  Result<void> Stop(const Context&) override {
    std::lock_guard lock(s_->mu);
    ++s_->stops;
    if (s_->refuse) return Errorf("%s refuses to stop", Name());
    return Ok();
  }
  fq::Health Health() override { return {}; }

 private:
  std::shared_ptr<State> s_;
};

// Records every histogram request and answers it with a FakeHistogram, or with an error for
// the names in `fail`.
class RecordingRuntime final : public RuleView {
 public:
  // Requests go on to base apart from histograms, which are faked here, and send queues, which are
  // faked if fake_queues is set.
  explicit RecordingRuntime(RuntimePtr base) : base_(std::move(base)) {}

  runtime::Logger& Logger() const override { return base_->Logger(); }
  Clock& GetClock() const override { return base_->GetClock(); }
  std::string GetTag() const override { return base_->GetTag(); }
  std::string Host() const override { return base_->Host(); }
  const hist::HistogramRuntime& HistogramRuntime() const override {
    return base_->HistogramRuntime();
  }
  model::AgentMode GetAgentMode() const override { return base_->GetAgentMode(); }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return base_->GetEventManager();
  }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return base_->GetHealthManager();
  }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override {
    return base_->GetAggregatorClient();
  }
  bool GetRunningConfigTest() const override { return base_->GetRunningConfigTest(); }
  bool GetOnboardingState() const override { return base_->GetOnboardingState(); }
  bool GetGranularIncomingMetricsEnabled() const override {
    return base_->GetGranularIncomingMetricsEnabled();
  }
  model::AnomalySettings AnomalyDefaults() const override { return base_->AnomalyDefaults(); }
  runtime::Vars Settings() const override { return base_->Settings(); }
  std::unique_ptr<SendQueueCore> NewSendQueue(std::string user_name,
                                              std::shared_ptr<model::HealthManager> health,
                                              Duration max_retry_time,
                                              QueueSend send) const override {
    // The fake ignores the health manager and the retry time; neither is recorded.
    if (!fake_queues) return base_->NewSendQueue(user_name, health, max_retry_time, send);
    auto s = std::make_shared<FakeSendQueue::State>();
    s->name = std::move(user_name);
    s->send = std::move(send);
    std::lock_guard lock(mu_);
    // The list and the new queue share one state, in the order the queues were asked for.
    queues_.push_back(s);
    return std::make_unique<FakeSendQueue>(s);
  }
  std::vector<std::shared_ptr<FakeSendQueue::State>> Queues() const {
    std::lock_guard lock(mu_);
    return queues_;
  }
  // Has to be set before the generator is made, because the queue is requested while it is being
  // built and not at Start.
  bool fake_queues = false;

  Result<std::shared_ptr<hist::Histogram>> BuildHistogram(HistogramRequest request) const override {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is decided, so Requests() and WaitRequests() include the ones
    // that failed.
    requests_.push_back(request);
    cv_.notify_all();
    if (fail_all_ || fail_.contains(request.name)) {
      return Errorf("cannot build %s", request.name);
    }
    auto h = std::make_shared<FakeHistogram>(request.name);
    // Fixed at build time, so RefuseStart has no effect on a histogram that already exists.
    h->refuse_start = refuse_start_.contains(request.name);
    // A second request for the same name replaces the entry, and Built() then returns the newer
    // fake; the older one lives on with whoever holds it.
    built_[request.name] = h;
    return std::shared_ptr<hist::Histogram>(h);
  }

  bool WaitRequests(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
  }
  std::vector<HistogramRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Null if the name was not requested or its build failed, which lets a test check that nothing
  // was built.
  std::shared_ptr<FakeHistogram> Built(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = built_.find(name);
    return it == built_.end() ? nullptr : it->second;
  }
  // Names come out sorted, as the map keeps them, and not in the order they were built. Use
  // Requests() for the order.
  std::vector<std::string> BuiltNames() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, _] : built_) out.push_back(k);
    return out;
  }
  // Lasts for the life of the runtime, unlike FailAll, which can be switched off again.
  void Fail(std::string name) {
    std::lock_guard lock(mu_);
    fail_.insert(std::move(name));
  }
  // The histograms built under `name` fail their start.
  void RefuseStart(std::string name) {
    std::lock_guard lock(mu_);
    refuse_start_.insert(std::move(name));
  }
  void FailAll(bool on) {
    std::lock_guard lock(mu_);
    fail_all_ = on;
  }

 private:
  RuntimePtr base_;
  // These members are mutable because the runtime interface asks for histograms and queues through
  // const methods, and recording must still change them.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<HistogramRequest> requests_;
  mutable std::map<std::string, std::shared_ptr<FakeHistogram>> built_;
  mutable std::vector<std::shared_ptr<FakeSendQueue::State>> queues_;
  std::set<std::string> fail_;
  std::set<std::string> refuse_start_;
  bool fail_all_ = false;
};

// Keeps every EnqueueAll; a test waits for the n-th (bounded in real time, no sleeping).
class CaptureCollector final : public hist::StatCollector {
 public:
  using Report = std::map<std::string, double>;
  void Enqueue(const hist::Item& item, const std::vector<hist::KeyVal>&) override {
    // A single item becomes a report with one entry, so it counts towards WaitFor like a batch.
    // The labels are dropped in both cases.
    EnqueueAll({{item.Name, item.Value}}, {});
  }
  void EnqueueAll(const Report& stats, const std::vector<hist::KeyVal>&) override {
    std::lock_guard lock(mu_);
    reports_.push_back(stats);
    cv_.notify_all();
  }
  std::optional<std::map<std::string, std::shared_ptr<hist::Stat>>> Peek() override {
    // Keeps reports without building statistics from them, so there is nothing to peek at.
    return std::nullopt;
  }
  // Counts reports, not statistics: a report with three entries counts as one, and an empty one
  // counts too.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reports_.size() >= n; });
  }
  std::vector<Report> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Every reported statistic, later reports overwriting earlier ones.
  Report Merged() const {
    // Reports {a: 3} and then {a: 0, b: 1} give {a: 0, b: 1}. A name missing from a later report
    // keeps its earlier value.
    std::lock_guard lock(mu_);
    Report out;
    for (const auto& r : reports_)
      for (const auto& [k, v] : r) out[k] = v;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

inline generators::Params TestParams(std::string pipe = "wf-src-errors") {
  generators::Params p;
  p.pipe_name = std::move(pipe);
  p.tag = "tag";
  p.logical_source = "app";
  p.src_id = "group";
  p.stat_agg_key = "abc123";
  p.interval = std::chrono::seconds(60);
  p.retention = std::chrono::hours(1);
  // This collector discards what it gets; a test that wants to see reports puts a CaptureCollector
  // here.
  p.sc = std::make_shared<hist::NoOpStatCollector>();
  return p;
}

inline model::Log Raw(std::string_view text) {
  model::Log log;
  // Copies the characters, so the text need not outlive the log.
  log.RawData.assign(text.begin(), text.end());
  return log;
}

inline model::Log WithFields(std::map<std::string, std::string> fields) {
  model::Log log;
  // Sets the fields alone; RawData stays empty.
  log.Fields = std::move(fields);
  return log;
}

// The health value under `key` as a number (-1 when absent or not a number).
inline double Num(const fq::Health& h, std::string_view key) {
  const Value* v = h.Metrics.Find(key);
  // The -1 keeps a missing value apart from a counter that is really 0.
  if (v == nullptr) return -1;
  // The number types are tried in turn because counters and ratios are stored under different
  // ones; a text or a bool falls through to -1.
  if (auto d = v->AsFloat64()) return *d;
  if (auto i = v->AsInt64()) return static_cast<double>(*i);
  if (auto i = v->AsInt32()) return static_cast<double>(*i);
  return -1;
}

inline std::vector<std::string> StatNames(const std::vector<metrics::StatType>& stats) {
  std::vector<std::string> out;
  // Builds strings of its own, so the result does not depend on the life of the statistics.
  for (const auto& s : stats) out.emplace_back(s.str());
  return out;
}

}  // namespace fq::workflow::rules::test
