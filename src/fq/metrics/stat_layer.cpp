/*
 * Wraps a client's transport to count requests, failures, error kinds and status codes, and to
 * time the requests that get a response. WithStat puts the layer in front of the existing
 * transport, starts it, registers it for health and leaves the client a callback that undoes this.
 * RoundTrip forwards first and records afterwards under mu_, and only while the layer runs.
 * Counters per error kind and status code appear on first use and stay registered until Stop.
 */
#include "fq/metrics/stat_layer.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/metrics/histogram/histogram.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"

namespace fq::metrics {
namespace {

using namespace std::chrono_literals;
using histogram::Histogram;
using histogram::LayerDef;

// Shared key for error kinds that first appear after the limit is reached.
constexpr std::string_view kOtherErrorKind = "other";

std::vector<LayerDef> LatencyLayers() {
  return {{.StatNamePrefix = "10s", .Retention = 12s, .EnabledStats = {kCount}},
          {.StatNamePrefix = "30m",
           .Resolution = 10s,
           .Retention = 30min,
           .EnabledStats = {kMin, kMax, kAvg}}};
}

class StatTransport final : public net::Transport,
                            public model::Reporter,
                            public std::enable_shared_from_this<StatTransport> {
 public:
  StatTransport(std::string name, std::shared_ptr<net::Transport> next,
                const histogram::HistogramRuntime& runtime, std::shared_ptr<R> registry,
                runtime::Logger& logger)
      : name_(std::move(name)),
        next_(std::move(next)),
        runtime_(runtime),
        registry_(std::move(registry)),
        logger_(&logger) {
    // MakeCounter passes attr_ to each counter it builds, so this has to come before the first
    // call.
    attr_ = BuildCounter(runtime_, {name_}).attr();
    failure_ = MakeCounter(Sprintf("%s.failure", name_));
    request_ = MakeCounter(Sprintf("%s.request", name_));
    auto latency = histogram::NewHistogram(runtime_, Sprintf("%s.latency", name_), LatencyLayers(),
                                           std::make_shared<histogram::NoOpStatCollector>(),
                                           {histogram::WithRemoteAggregatorDisabled()});
    if (!latency) {
      runtime::GetDefaultLogger().Error("Error occurred while registering the name: %q, err: %v",
                                        name_, latency.error());
    }
    // latency_ is used without a null check from here on, so a failed build is replaced, not
    // stored. The error is logged above because this line moves the result away.
    latency_ = histogram::OrNoOp(std::move(latency));
    registry_->Register({failure_, request_});
  }

  void CloseIdleConnections() override { next_->CloseIdleConnections(); }

  Result<net::Response> RoundTrip(const net::Request& request) override {
    const auto start = std::chrono::steady_clock::now();
    // Called without the lock, so a slow request holds up neither other requests nor Health.
    auto result = next_->RoundTrip(request);
    // Measured before waiting for mu_, so contention does not count as latency. The cast drops
    // fractions: 1.9 ms is recorded as 1.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    if (running_.load(std::memory_order_acquire) == 1) {
      std::lock_guard lock(mu_);
      request_->Add(1);
      // Only a call that returns an error is a failure. A response with status 500 gets its
      // latency recorded and counts under "status.500".
      if (!result) {
        failure_->Add(1);
        CounterFor(errors_, ErrorKind(result.error()), [&](const std::string& key) {
          return Sprintf("%s.error.%s", name_, key);
        })->Add(1);
      } else {
        latency_->RecordValue(static_cast<double>(ms));
        CounterFor(status_codes_, result->status_code, [&](int code) {
          return Sprintf("%s.status.%d", name_, code);
        })->Add(1);
      }
    }
    return result;
  }

  model::Health Health() override {
    // RoundTrip may add to status_codes_ at any time, so the iteration below needs the lock.
    std::lock_guard lock(mu_);
    model::Health h;
    // The status is OK whatever the counters hold; error kinds are not part of this report.
    h.Status = std::string(model::kHealthOK);
    h.Metrics.Set("component", "http_client");
    h.Metrics.Set(failure_->Label(), failure_->Get());
    h.Metrics.Set(request_->Label(), request_->Get());
    for (const auto& [code, counter] : status_codes_) {
      h.Metrics.Set(Sprintf("status_code_%d", code), counter->Get());
    }
    return h;
  }

  // The layer lives as long as its client, which has no run of its own: the latency histogram
  // runs under the layer's own context, on its runtime's clock, from here until Stop.
  void Start() {
    int expected = 0;
    // The exchange lets one caller through, so a repeated Start neither replaces ctx_ nor starts
    // the histogram again.
    if (!running_.compare_exchange_strong(expected, 1)) return;
    std::lock_guard lock(mu_);
    std::tie(ctx_, cancel_) = WithCancel(Background(runtime_.GetClock()));
    // Without its latency histogram the transport still counts requests and failures.
    if (auto started = latency_->Start(ctx_); !started) {
      logger_->Error("statTransport(%s) could not start its latency histogram, err: %v", name_,
                     started.error());
    }
  }

  void Stop() {
    int expected = 1;
    // A second Stop, or one without a Start, returns here and leaves counters and registry alone.
    if (!running_.compare_exchange_strong(expected, 0)) return;
    std::lock_guard lock(mu_);
    // Under the layer's own context, which ends only after this.
    if (auto stopped = latency_->Stop(ctx_); !stopped) {
      logger_->Error("statTransport(%s) could not stop its latency histogram, err: %v", name_,
                     stopped.error());
    }
    if (cancel_) cancel_();
    // Generic, because the two maps have different key types.
    auto release = [&](auto& counters) {
      for (auto& [key, counter] : counters) {
        counter->Stop();
        registry_->Deregister({counter});
      }
    };
    release(errors_);
    release(status_codes_);
    registry_->Deregister({failure_, request_});
    failure_->Stop();
    request_->Stop();
    logger_->Trace("statTransport(%s).stat stopped", name_);
  }

 private:
  std::shared_ptr<Counter> MakeCounter(const std::string& label) {
    auto built = BuildCounter(runtime_, {label}).WithAttr(attr_).Build();
    // Without a rate window Build cannot fail.
    return built ? *built : nullptr;
  }

  // Error texts can vary without end, so the number of counters is bounded. Known kinds keep their
  // own counter after the limit; new ones share "other", which may itself be the one entry above
  // kMaxErrorKinds. The caller holds mu_.
  std::string ErrorKind(const Error& err) const {
    std::string key = ErrorKey(err);
    if (!errors_.contains(key) && errors_.size() >= kMaxErrorKinds)
      return std::string(kOtherErrorKind);
    return key;
  }

  // Finds the key's counter or builds, registers and stores it; the label is formatted only for a
  // new key. The caller holds mu_, which guards both maps.
  template <class Map, class Key, class LabelFn>
  std::shared_ptr<Counter> CounterFor(Map& counters, const Key& key, LabelFn label) {
    auto it = counters.find(key);
    if (it != counters.end()) return it->second;
    auto counter = MakeCounter(label(key));
    registry_->Register({counter});
    counters.emplace(key, counter);
    return counter;
  }

  std::string name_;
  std::shared_ptr<net::Transport> next_;
  // Held by reference: the runtime must outlive the layer.
  const histogram::HistogramRuntime& runtime_;
  std::shared_ptr<R> registry_;
  runtime::Logger* logger_;
  std::atomic<int> running_{0};
  std::mutex mu_;
  Attributes attr_;
  std::shared_ptr<Counter> failure_;
  std::shared_ptr<Counter> request_;
  std::map<std::string, std::shared_ptr<Counter>> errors_;
  std::map<int, std::shared_ptr<Counter>> status_codes_;
  std::shared_ptr<Histogram> latency_;
  Context ctx_;  // from Start to Stop, under mu_
  CancelFunc cancel_;
};

}  // namespace

// Reduces an error to a label-friendly key, so that messages differing only in case or punctuation
// share a counter. Each run of other characters becomes one underscore, also at the ends: "EOF
// (code 7)" gives "eof_code_7_". Timeouts share one key whatever their text.
std::string ErrorKey(const Error& err) {
  if (net::IsTimeout(err)) return "timeout";
  std::string out;
  bool in_run = false;
  for (char c : err.message()) {
    if (ascii::IsAlnum(c)) {
      out.push_back(ascii::ToLower(c));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  return out;
}

// A null health manager, logger or clock is replaced by a no-op manager, the default logger or the
// system clock. A clock passed in is taken by address and must outlive this object.
StandaloneStatRuntime::StandaloneStatRuntime(std::string tag,
                                             std::shared_ptr<model::HealthManager> health,
                                             std::shared_ptr<runtime::Logger> logger, Clock* clock)
    : tag_(std::move(tag)),
      health_(health ? std::move(health) : model::NoOpHealthManager()),
      logger_(logger ? std::move(logger) : runtime::NewDefaultLogger()),
      clock_(clock != nullptr ? clock : &SystemClock()),
      admin_(std::make_shared<model::NoOpAdminClient>()),
      attributes_(std::make_shared<model::NoOpAttributeProvider>()),
      events_(std::make_shared<model::NoOpEventMgr>()) {}

StandaloneStatRuntime::~StandaloneStatRuntime() = default;

model::AgentMode StandaloneStatRuntime::GetAgentMode() const {
  return model::AgentMode(model::kAgentModeStandalone);
}

// The returned option captures the runtime by reference, so it must outlive the option and every
// layer the option creates.
net::Option WithStat(std::shared_ptr<model::HealthManager> health_mgr,
                     const histogram::HistogramRuntime& runtime, std::shared_ptr<R> registry) {
  return [health_mgr = std::move(health_mgr), &runtime,
          registry = std::move(registry)](net::Client& client) {
    // The current transport is read before set_transport replaces it; in the other order the layer
    // would forward to itself.
    auto layer = std::make_shared<StatTransport>(client.Name(), client.base().transport(), runtime,
                                                 registry, client.logger());
    client.base().set_transport(layer);
    // The callback holds the layer weakly and so does not prolong its life; if the layer is
    // already gone, only the health entry is removed.
    std::weak_ptr<StatTransport> weak = layer;
    client.set_stat_transport(layer, [health_mgr, weak, name = client.Name()] {
      health_mgr->Deregister(name);
      if (auto l = weak.lock()) l->Stop();
    });
    // The latency histogram reports its health before the layer's own.
    layer->Start();
    health_mgr->Register(client.Name(), layer);
  };
}

}  // namespace fq::metrics
