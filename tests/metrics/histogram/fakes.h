// Fakes for the histogram tests: a runtime view on a fake clock (logging into the shared
// capture logger), a collector whose reports a test can wait for, a health manager, a
// backend API client that answers GetMetrics from the test and aggregator clients of both
// versions that keep the histogram requests they get.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aggregator.pb.h"
#include "aggregator_v2.pb.h"
#include "fq/base/clock.h"
#include "fq/metrics/histogram/contracts.h"
#include "support/forwarding_admin_client.h"
#include "fq/model/noop.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/logger.h"
#include "support/capture_logger.h"

namespace fq::metrics::histogram::testing {

// Lines the capture logger wrote at `level` ("DEBUG", "WARN", "ERROR") that contain `needle`.
inline size_t CountAt(const fq::test::CaptureLogger& log, std::string_view level,
                      std::string_view needle) {
  size_t n = 0;
  for (const auto& line : log.Lines()) {
    // The space after the level makes it match as a whole word at the start of the line. The
    // condition is a bool, so each matching line adds 1, however often it contains the needle.
    n += line.starts_with(std::string(level) + " ") && line.find(needle) != std::string::npos;
  }
  return n;
}

// Keeps every EnqueueAll; tests wait for the n-th one (real time bounded, no sleeping).
class CaptureCollector final : public StatCollector {
 public:
  using Report = std::map<std::string, double>;
  // Turns a single item into a report of one entry, dropping its timestamp and attributes. It
  // takes no lock itself, because EnqueueAll locks the same non-recursive mutex.
  void Enqueue(const Item& item, const std::vector<KeyVal>&) override {
    EnqueueAll({{item.Name, item.Value}}, {});
  }
  // Both vectors grow under one lock, so Attrs()[i] always belongs to Reports()[i]. An empty
  // report is kept as well and counts for WaitFor.
  void EnqueueAll(const Report& stats, const std::vector<KeyVal>& attrs) override {
    std::lock_guard lock(mu_);
    reports_.push_back(stats);
    attrs_.push_back(attrs);
    cv_.notify_all();
  }
  // Offers nothing to read back; tests look at Reports() instead.
  std::optional<std::map<std::string, std::shared_ptr<Stat>>> Peek() override {
    return std::nullopt;
  }
  // `n` is the total since construction, not the number of further reports, so a report that came
  // before the call counts. Returns false when the time runs out.
  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reports_.size() >= n; });
  }
  // Returns a copy, so a test can inspect it while other threads go on reporting.
  std::vector<Report> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::vector<std::vector<KeyVal>> Attrs() const {
    std::lock_guard lock(mu_);
    return attrs_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return reports_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<std::vector<KeyVal>> attrs_;
};

class FakeHealthManager final : public model::HealthManager {
 public:
  // The event is written even when the name was not registered, so Events() shows the calls made
  // and Get() the resulting state.
  void Deregister(std::string_view name) override {
    std::lock_guard lock(mu_);
    events_.push_back("-" + std::string(name));
    reporters_.erase(std::string(name));
  }
  std::string Name() const override { return "FakeHealthManager"; }
  // A second registration under the same name replaces the reporter but still adds a "+" event.
  void Register(std::string_view name, std::shared_ptr<model::Reporter> reporter) override {
    std::lock_guard lock(mu_);
    events_.push_back("+" + std::string(name));
    reporters_[std::string(name)] = std::move(reporter);
  }
  // Treated like a lasting registration and logged the same way. Register takes the lock, so
  // locking here as well would deadlock.
  void RegisterTemporarily(std::string_view name, std::shared_ptr<model::Reporter> r) override {
    Register(name, std::move(r));
  }
  Result<void> Start(const Context&) override { return Ok(); }
  void Stop(runtime::StopCompletion) override {}

  // Gives null for a name that is not registered now, including one that was deregistered.
  std::shared_ptr<model::Reporter> Get(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = reporters_.find(name);
    return it == reporters_.end() ? nullptr : it->second;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<model::Reporter>> reporters_;
  std::vector<std::string> events_;
};

// Answers GetMetrics through `metrics`; everything else as the do-nothing client.
class FakeAdminClient final : public ::fq::test::ForwardingAdminClient {
 public:
  struct Call {
    std::string tag, logical_source, metric_name;
    Duration lookback{0}, window{0};
  };
  using MetricsFn = std::function<Result<std::vector<model::DataPoint>>(const Context&)>;
  // `fn` must hold a callable: GetMetrics calls it unconditionally, and an empty std::function
  // throws.
  explicit FakeAdminClient(MetricsFn fn) : fn_(std::move(fn)) {}

  std::vector<Call> calls;

  // The call is recorded before `fn_` runs, so failed requests are in `calls` too, and `fn_` can
  // already count its own.
  Result<std::vector<model::DataPoint>> GetMetrics(const Context& ctx, std::string_view tag,
                                                   std::string_view ls, std::string_view name,
                                                   Duration lookback, Duration window) override {
    calls.push_back({std::string(tag), std::string(ls), std::string(name), lookback, window});
    return fn_(ctx);
  }

 private:
  MetricsFn fn_;
};

// Records subscriptions; delivers nothing by itself.
class RecordingEventManager final : public model::EventManager {
 public:
  // Collects the matching subscribers under the lock and calls them after releasing it, so a
  // subscriber may subscribe or unsubscribe from within ProcessEvent. The strong pointers keep
  // them alive meanwhile. Returns false when no living subscriber matched.
  bool Emit(const model::EventData& event) override {
    std::vector<std::shared_ptr<model::Subscriber>> subs;
    {
      std::lock_guard lock(mu_);
      for (auto& [topic, weak] : subs_) {
        if (topic == event.Type + "." + event.Scope) {
          if (auto s = weak.lock()) subs.push_back(s);
        }
      }
    }
    for (auto& s : subs) s->ProcessEvent(event);
    return !subs.empty();
  }
  // Holds the subscriber weakly, so a subscription does not keep a layer alive. Subscribing twice
  // to one topic stores two entries, and Emit then delivers twice.
  Result<void> Subscribe(std::string_view type, std::string_view scope,
                         const std::shared_ptr<model::Subscriber>& s) override {
    std::lock_guard lock(mu_);
    subs_.emplace_back(std::string(type) + "." + std::string(scope), s);
    log_.push_back("sub " + std::string(type) + "." + std::string(scope));
    return Ok();
  }
  void Unsubscribe(std::string_view type, std::string_view scope,
                   const model::Subscriber& s) override {
    std::lock_guard lock(mu_);
    const std::string topic = std::string(type) + "." + std::string(scope);
    // Subscribers are compared by name, so all entries of the topic with that name go at once.
    // Expired entries of the same topic are swept out too; those of other topics stay, and Emit
    // skips them.
    std::erase_if(subs_, [&](const auto& e) {
      auto p = e.second.lock();
      return e.first == topic && (!p || p->Name() == s.Name());
    });
    // Logged whether or not an entry was removed, so the log reflects the calls and not their
    // effect.
    log_.push_back("unsub " + topic);
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::weak_ptr<model::Subscriber>>> subs_;
  std::vector<std::string> log_;
};

// Answers the same `tags` for every source. Registering tags changes nothing here; a test sets
// `tags` directly.
class FakeAttributeProvider final : public model::AttributeProvider {
 public:
  std::map<std::string, std::string> tags;
  model::ObservationAttributes Get(std::string_view) override { return {}; }
  model::TagsData GetCustomTags(std::string_view) override { return {tags, {}}; }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "FakeAttributeProvider"; }
  void RegisterCustomTags(std::string_view, const model::TagsData&) override {}
  void RegisterHiddenCustomTags(std::string_view,
                                const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
};

// Keeps every AddToHistogram request (tests wait for the n-th, real time bounded) and answers
// it with `fail` when set; every other method answers an empty response.
template <class Request>
class HistogramRequests {
 public:
  // Runs inside Keep while mu_ is held, so calls to it are serialized, but it must not use WaitFor
  // or Requests of the same object. Set it before the first request is sent.
  std::function<std::optional<Error>()> fail;

  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 protected:
  // The request is stored before `fail` decides, so a failed try and its retry count as two
  // requests. A waiting test wakes only after `fail` has returned, because the lock is held until
  // then.
  std::optional<Error> Keep(const Request& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
    cv_.notify_all();
    return fail ? fail() : std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;
};

// V is the version namespace and M the method: (v1, Ping) becomes an override Ping that takes a
// rpc::v1::PingRequest and returns an empty rpc::v1::PingResponse.
#define FQ_HISTOGRAM_TEST_ANSWER(V, M)                                                \
  Result<rpc::V::M##Response> M(const Context&, const rpc::V::M##Request&) override { \
    return rpc::V::M##Response{};                                                     \
  }
// Relies on Keep from HistogramRequests, so the class using it must also derive from that template
// with the request type of the same version.
#define FQ_HISTOGRAM_TEST_KEEP(V)                                        \
  Result<rpc::V::AddToHistogramResponse> AddToHistogram(                 \
      const Context&, const rpc::V::AddToHistogramRequest& r) override { \
    if (auto err = Keep(r)) return std::unexpected(*err);                \
    return rpc::V::AddToHistogramResponse{};                             \
  }
#define FQ_HISTOGRAM_TEST_ANSWER_V1(M) FQ_HISTOGRAM_TEST_ANSWER(v1, M)
#define FQ_HISTOGRAM_TEST_ANSWER_V2(M) FQ_HISTOGRAM_TEST_ANSWER(v2, M)

// Joins the service interface, which the layers call, with the request store, which the tests
// read. A pure virtual method left without an override would make the class abstract, and
// FakeRuntime could not create it.
class AggregatorV1 final : public rpc::v1::Aggregator,
                           public HistogramRequests<rpc::v1::AddToHistogramRequest> {
 public:
  FQ_HISTOGRAM_TEST_ANSWER_V1(Ping)
  FQ_HISTOGRAM_TEST_KEEP(v1)
  FQ_HISTOGRAM_TEST_ANSWER_V1(GetAlerts)
  FQ_HISTOGRAM_TEST_ANSWER_V1(AddPipelineDef)
  FQ_HISTOGRAM_TEST_ANSWER_V1(RemovePipelineDef)
  FQ_HISTOGRAM_TEST_ANSWER_V1(AddClusterPatterns)
  FQ_HISTOGRAM_TEST_ANSWER_V1(SynchronizePipelineDefs)
  FQ_HISTOGRAM_TEST_ANSWER_V1(AddToTopK)
  FQ_HISTOGRAM_TEST_ANSWER_V1(AddToDistinctCount)
};

// Its requests are kept apart from those of the first version, so a test can show that the other
// service got none.
class AggregatorV2 final : public rpc::v2::Aggregator,
                           public HistogramRequests<rpc::v2::AddToHistogramRequest> {
 public:
  FQ_HISTOGRAM_TEST_ANSWER_V2(Ping)
  FQ_HISTOGRAM_TEST_ANSWER_V2(UpsertMetricBundle)
  FQ_HISTOGRAM_TEST_KEEP(v2)
  FQ_HISTOGRAM_TEST_ANSWER_V2(UpsertPatternBundle)
  FQ_HISTOGRAM_TEST_ANSWER_V2(AddToClusterPatterns)
  FQ_HISTOGRAM_TEST_ANSWER_V2(UpsertTopKBundle)
  FQ_HISTOGRAM_TEST_ANSWER_V2(AddToTopKRecords)
};

// The runtime view on a fake clock; every service a fake unless replaced.
struct FakeRuntime final : HistogramRuntime {
  std::string GetTag() const override { return tag; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return admin; }
  model::AgentMode GetAgentMode() const override { return mode; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return attributes;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return health; }
  bool GetRunningConfigTest() const override { return config_test; }
  std::shared_ptr<runtime::Logger> Logger() const override { return logger; }
  // Hands out a mutable reference from a const method, which is why `clock` is declared mutable.
  Clock& GetClock() const override { return clock; }
  std::shared_ptr<rpc::v1::Aggregator> GetAggregatorClient() const override { return agg_v1; }
  std::shared_ptr<rpc::v2::Aggregator> AggregatorClientV2() const override { return agg_v2; }

  // Declared first among the members and therefore destroyed last, after every service held below.
  mutable FakeClock clock;
  std::string tag = "tag1";
  // Tests change this before they build a histogram, since the mode selects its layers.
  model::AgentMode mode = "standalone";
  bool config_test = false;
  // Held by its interface type so that a test can put a FakeAdminClient here. The members below
  // keep their concrete types, which gives tests access to extras such as Log(), Events() and
  // Requests().
  std::shared_ptr<model::AdminClient> admin = std::make_shared<model::NoOpAdminClient>();
  std::shared_ptr<FakeAttributeProvider> attributes = std::make_shared<FakeAttributeProvider>();
  std::shared_ptr<RecordingEventManager> events = std::make_shared<RecordingEventManager>();
  std::shared_ptr<FakeHealthManager> health = std::make_shared<FakeHealthManager>();
  std::shared_ptr<fq::test::CaptureLogger> logger = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<AggregatorV1> agg_v1 = std::make_shared<AggregatorV1>();
  std::shared_ptr<AggregatorV2> agg_v2 = std::make_shared<AggregatorV2>();
};

}  // namespace fq::metrics::histogram::testing
