/*
 * A histogram layer that stores no values and instead forwards what the layer below produced to
 * the aggregator service. Add turns the lower statistics and sketch into a request and queues it
 * on retry_, which passes batches to Send; Send merges a batch into one request and makes the
 * call. Add drops its input unless the layer has been started and not yet stopped. Much of the
 * layer interface is therefore empty here, as there is nothing local to cache, report or roll up.
 */
#include <atomic>

#include "aggregator.pb.h"
#include "aggregator_v2.pb.h"
#include "fq/base/format.h"
#include "fq/metrics/histogram/layer.h"
#include "fq/metrics/percentile/percentile.h"
#include "fq/model/health.h"
#include "fq/net/async_retry.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/host.h"

namespace fq::metrics::histogram {
namespace {

// What tells the two service versions apart.
struct V1 {
  using Request = rpc::v1::AddToHistogramRequest;
  using Client = rpc::v1::Aggregator;
  static constexpr const char* kStart = "Start HistogramRemoteLayer %s";
  static constexpr const char* kStopping = "Stopping HistogramRemoteLayer %s";
  static constexpr const char* kStopped = "HistogramRemoteLayer %s stopped";
};
struct V2 {
  using Request = rpc::v2::AddToHistogramRequest;
  using Client = rpc::v2::Aggregator;
  static constexpr const char* kStart = "Start HistogramRemoteLayer: %s";
  static constexpr const char* kStopping = "Stopping HistogramRemoteLayer: %s";
  static constexpr const char* kStopped = "HistogramRemoteLayer: %s stopped";
};

// Only the clock differs from the defaults. It is the clock Add uses to compute expirations, so
// queue and entries measure the same time; it is held by pointer and must outlive the queue.
net::AsyncRetryOptions RetryOptions(Clock& clock) {
  net::AsyncRetryOptions o;
  o.clock = &clock;
  return o;
}

// One body serves both service versions. Version supplies the request and client types and the log
// texts, and `if constexpr` covers the fields that exist in one version only.
template <class Version>
class RemoteLayer final : public HistogramLayer {
 public:
  using Request = typename Version::Request;
  using Entry = net::DataAndExpiration<Request>;

  // A runtime without a health manager gets the no-op one, so the queue is given a manager either
  // way.
  RemoteLayer(const HistogramRuntime& runtime, RemoteLayerParams p,
              std::shared_ptr<typename Version::Client> client)
      : logger_(runtime.Logger()),
        clock_(runtime.GetClock()),
        p_(std::move(p)),
        name_(Sprintf("remotelayer-%d %v:%v", p_.idx, p_.def.Resolution, p_.def.Retention)),
        client_(std::move(client)),
        retry_(
            p_.stat_name_prefix,
            runtime.GetHealthManager()
                ? runtime.GetHealthManager()
                : std::shared_ptr<model::HealthManager>(model::NoOpHealthManager()),
            logger_, p_.def.Resolution,
            [this](std::vector<Entry> batch) { return Send(std::move(batch)); },
            RetryOptions(clock_)) {}

  // Returns at once when the layer was never started or is already stopped; otherwise it stops the
  // queue under a background context instead of a caller's deadline.
  ~RemoteLayer() override { (void)Stop(Background()); }

  // The raw value, the flag and the timestamp are ignored: only the lower layer's statistics and
  // sketch travel. A null pointer leaves that part out of the request, which is queued all the
  // same.
  void Add(double, bool, std::optional<int64_t>, const Stats* lower_stats,
           const percentile::Client* lower_sketch) override {
    if (!running_.load(std::memory_order_acquire)) return;
    auto request = std::make_shared<Request>();
    FillFixed(*request);
    if (lower_stats != nullptr) {
      auto& stats = *request->mutable_lowerstats();
      for (const auto& [stat, v] : *lower_stats) stats[stat.str()] = static_cast<float>(v);
    }
    if (lower_sketch != nullptr) lower_sketch->ToProto(request->mutable_percentile_sketch());
    // A request expires one resolution after it was queued: with a resolution of 60 s, one added
    // at 12:00:00 carries 12:01:00.
    retry_.Add(std::move(request), clock_.Now() + p_.def.Resolution);
  }

  int64_t ByteSize() const override { return 0; }
  void CacheStats() override {}
  // The interface returns a reference, so an empty member is handed out rather than a temporary.
  const Stats& CachedStats() const override { return no_stats_; }
  LayerDef Def() const override { return p_.def; }
  int Idx() const override { return p_.idx; }
  WallTime LastRollupTime() const override { return last_rollup_time_; }
  void Lock() override {}
  std::string Name() const override { return name_; }
  const percentile::Client* PercentileSketch() const override { return nullptr; }
  void ReportStats() override {}
  const std::set<StatType>& RequiredOtherStats() const override { return no_other_stats_; }
  const std::vector<StatType>& RequiredQuantiles() const override { return no_quantiles_; }
  void Retire() override {}
  void SetConfidencePeriod(Duration) override {}
  void SetLastRollupTime(WallTime t) override { last_rollup_time_ = t; }
  void SetRollupSkipped(bool) override {}
  bool ShouldReport() const override { return false; }
  bool SingleIntervalOptimized() const override { return false; }

  Result<void> Start(const Context& ctx) override {
    if (running_.exchange(true)) return Ok();
    logger_->Debug(Version::kStart, name_);
    if (auto started = retry_.Start(ctx); !started) {
      // Clearing the flag makes Add drop again and lets a later Start try once more.
      running_ = false;
      return Errorf("%s could not start its send queue, err: %v", name_, started.error());
    }
    return Ok();
  }

  std::string StatName(const StatType& stat) const override {
    return LayerStatName(p_.stat_name_prefix, p_.def, stat);
  }

  Result<void> Stop(const Context& deadline) override {
    // The flag falls before the queue is stopped, so later calls to Add are turned away during the
    // shutdown. It stays down even if stopping fails, and a second Stop then returns Ok without
    // another attempt.
    if (!running_.exchange(false)) return Ok();
    logger_->Debug(Version::kStopping, name_);
    auto stopped = retry_.Stop(deadline);
    if (!stopped) {
      logger_->Error("%s could not stop its send queue, err: %v", name_, stopped.error());
    }
    logger_->Debug(Version::kStopped, name_);
    return stopped;
  }

  void Unlock() override {}

 private:
  // Sets the fields that come from the layer's parameters and not from the data, which is why
  // Merge can fill them in afresh. The `else` branch must stay under `if constexpr`, because each
  // request type lacks the other's fields.
  void FillFixed(Request& r) const {
    r.set_stat_name_prefix(p_.stat_name_prefix);
    r.set_layer_index(p_.idx);
    if constexpr (std::is_same_v<Version, V2>) {
      r.set_host(runtime::Hostname());
      r.set_reporter_name(p_.reporter);
      r.set_group_name(p_.group);
    } else {
      if (!p_.stat_agg_key.empty()) {
        auto* info = r.mutable_stats_hist_info();
        info->set_key(p_.stat_agg_key);
        for (const auto& d : p_.stat_agg_dimension_values) info->add_dim_val(d);
      }
    }
  }

  // Requests that waited together become one: the statistics merged as the aggregator merges
  // them (in 64 bits, narrowed once), the interval sketches merged into one.
  std::shared_ptr<const Request> Merge(const std::vector<Entry>& batch) const {
    auto merged = std::make_shared<Request>();
    FillFixed(*merged);
    // Doubles keep small additions that floats lose: for a summed statistic, 16777216 + 1 + 1
    // stays at 16777216 when added in floats, but gives 16777218 here, which a float can hold.
    std::map<std::string, double> stats;
    std::unique_ptr<percentile::Client> sketch;
    for (const auto& e : batch) {
      for (const auto& [name, v] : e.Data->lowerstats()) MergeStat(stats, name, v);
      if (!e.Data->has_percentile_sketch()) continue;
      // Made at the first request that carries a sketch, so a batch without any yields a merged
      // request without one.
      if (!sketch) {
        auto made = percentile::NewClient(GetPercentileRelAcc());
        if (!made) continue;
        sketch = std::move(*made);
      }
      // A sketch that fails to merge is logged and left out; the request's statistics are already
      // in and the rest of the batch goes on.
      if (auto ok = sketch->Merge(e.Data->percentile_sketch()); !ok) {
        logger_->Error("%s could not merge the sketches of queued requests, err: %v", name_,
                       ok.error());
      }
    }
    auto& out = *merged->mutable_lowerstats();
    for (const auto& [name, v] : stats) out[name] = static_cast<float>(v);
    if (sketch) sketch->ToProto(merged->mutable_percentile_sketch());
    if constexpr (std::is_same_v<Version, V1>) {
      // The last request decides this field, even if that means clearing what FillFixed set.
      // Taking back() needs a batch that is not empty, which Send ensures.
      const Request& last = *batch.back().Data;
      if (last.has_stats_hist_info()) {
        *merged->mutable_stats_hist_info() = last.stats_hist_info();
      } else {
        merged->clear_stats_hist_info();
      }
    }
    return merged;
  }

  // An empty outcome means that nothing is left to send. On failure the original entries go back,
  // not the merged request, so each keeps its own expiration. A batch of one is sent as it stands,
  // without a copy.
  net::ProcessOutcome<Request> Send(std::vector<Entry> batch) {
    if (batch.empty()) return {};
    std::shared_ptr<const Request> request = batch.size() == 1 ? batch.front().Data : Merge(batch);
    auto answered = client_->AddToHistogram(Background(), *request);
    if (!answered) return {std::move(batch), answered.error()};
    return {};
  }

  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  const RemoteLayerParams p_;
  const std::string name_;
  const std::shared_ptr<typename Version::Client> client_;
  std::atomic<bool> running_{false};
  WallTime last_rollup_time_{};
  const Stats no_stats_;
  const std::set<StatType> no_other_stats_;
  const std::vector<StatType> no_quantiles_;
  // Must stay the last member: its constructor arguments read logger_, clock_ and p_, and its
  // callback uses client_ and name_. Being last, it is built after them and destroyed before them.
  net::AsyncRetry<Request> retry_;
};

}  // namespace

// The second version needs both a reporter and a group; if either is empty, the first version is
// used.
Result<std::shared_ptr<HistogramLayer>> NewRemoteLayer(const HistogramRuntime& runtime,
                                                       RemoteLayerParams params) {
  if (!params.reporter.empty() && !params.group.empty()) {
    return std::make_shared<RemoteLayer<V2>>(runtime, std::move(params),
                                             runtime.AggregatorClientV2());
  }
  return std::make_shared<RemoteLayer<V1>>(runtime, std::move(params),
                                           runtime.GetAggregatorClient());
}

}  // namespace fq::metrics::histogram
