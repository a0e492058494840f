// The graph generation's aggregator link, both ends.
//
// A processor agent's aggregating processors talk to the aggregator through `Client`: bundle
// upserts describe one reporter's group, partial statistics (histogram statistics, cluster
// patterns, top-K records) only make sense to an aggregator that has seen that bundle. The
// client remembers the last bundle of each "reporter|group" and, when the aggregator answers
// status 1 (bundle unknown, as after its restart), sends it again and retries once.
//
// The aggregator's `Server` answers the same operations by emitting synchronous, ordered events
// scoped by the reporter name, to which the aggregator graph's own processors subscribe, and
// answers status 1 for partial statistics of a bundle it has not seen.
//
//   auto client = aggregator::NewClient(logger, with_retry, no_retry);
//   client->Start(ctx);  runtime.WithAggregatorClientV2(client);
//
//   auto served = aggregator::RunServer({.ctx = ctx, .port = "9090", ...});  // bound on return
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/net/tls.h"
#include "fq/rpc/aggregator.h"
#include "fq/rpc/hosting.h"
#include "fq/rpc/server.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::graph::aggregator {

// "<reporter>|<group>"
std::string BundleKey(std::string_view reporter, std::string_view group);

// Registers the value types an encoded bundle item may hold (once per process).
void RegisterTypes();

// How long a remembered bundle (client) or an observed key (server) is kept without an upsert of
// its key.
inline constexpr Duration kBundleKeyTTL = std::chrono::hours(1);

// The largest encoded bundle item the server accepts.
inline constexpr size_t kMaxItemEncodedBytes = size_t{1} << 20;

// Keys with the time of their last upsert; entries older than the TTL are swept on access.
template <class V>
class KeyedStore {
 public:
  KeyedStore(Clock& clock, Duration ttl) : clock_(clock), ttl_(ttl) {}
  void Put(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    Sweep();
    entries_[key] = Entry{std::move(value), clock_.MonotonicNow()};
  }
  // The value of a key upserted within the TTL.
  std::optional<V> Get(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || clock_.MonotonicNow() - it->second.at >= ttl_) return std::nullopt;
    return it->second.value;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    MonoTime at;
  };
  void Sweep() {
    const MonoTime now = clock_.MonotonicNow();
    if (now - last_sweep_ < std::chrono::minutes(1)) return;
    last_sweep_ = now;
    std::erase_if(entries_, [&](const auto& e) { return now - e.second.at >= ttl_; });
  }
  Clock& clock_;
  Duration ttl_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> entries_;
  MonoTime last_sweep_{};
};

class Client final : public rpc::v2::Aggregator, public Component, public runtime::Stopper {
 public:
  // `with_retry` carries the pings, `no_retry` every other call.
  Client(std::shared_ptr<runtime::Logger> logger, std::shared_ptr<rpc::v2::Aggregator> with_retry,
         std::shared_ptr<rpc::v2::Aggregator> no_retry, Clock& clock);

  std::string Name() const override { return "aggregator-client"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  Result<rpc::v2::PingResponse> Ping(const Context& ctx,
                                     const rpc::v2::PingRequest& request) override;
  Result<rpc::v2::UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context& ctx, const rpc::v2::UpsertMetricBundleRequest& request) override;
  Result<rpc::v2::UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context& ctx, const rpc::v2::UpsertPatternBundleRequest& request) override;
  Result<rpc::v2::UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context& ctx, const rpc::v2::UpsertTopKBundleRequest& request) override;
  Result<rpc::v2::AddToHistogramResponse> AddToHistogram(
      const Context& ctx, const rpc::v2::AddToHistogramRequest& request) override;
  Result<rpc::v2::AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& ctx, const rpc::v2::AddToClusterPatternsRequest& request) override;
  Result<rpc::v2::AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& ctx, const rpc::v2::AddToTopKRecordsRequest& request) override;

 private:
  std::atomic<bool> running_{false};
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<rpc::v2::Aggregator> with_retry_;
  std::shared_ptr<rpc::v2::Aggregator> no_retry_;
  KeyedStore<std::shared_ptr<const rpc::v2::UpsertMetricBundleRequest>> metric_bundles_;
  KeyedStore<std::shared_ptr<const rpc::v2::UpsertPatternBundleRequest>> pattern_bundles_;
  KeyedStore<std::shared_ptr<const rpc::v2::UpsertTopKBundleRequest>> topk_bundles_;
  std::atomic<uint64_t> repairs_{0};
};

// Never fails.
std::shared_ptr<Client> NewClient(std::shared_ptr<runtime::Logger> logger,
                                  std::shared_ptr<rpc::v2::Aggregator> with_retry,
                                  std::shared_ptr<rpc::v2::Aggregator> no_retry,
                                  Clock& clock = SystemClock());

// What the server needs of its run.
struct ServerView {
  std::shared_ptr<model::EventManager> events{};
  std::shared_ptr<model::HealthManager> health{};
  std::shared_ptr<runtime::Logger> logger{};
  // 1 while the run's graph is built and after the run has ended; pings are refused then.
  std::shared_ptr<std::atomic<int32_t>> startup_running{};
  Clock* clock = nullptr;
  // This agent's host name, answered to pings.
  std::string host{};
};

class Server final : public rpc::v2::Aggregator,
                     public model::Reporter,
                     public runtime::Stopper,
                     public std::enable_shared_from_this<Server> {
 public:
  // Upserts and partial statistics fail with "failed to respond to this request" for
  // `send_error_interval` after construction (0: never).
  Server(ServerView view, Duration send_error_interval);
  ~Server() override;

  std::string Name() const override { return "aggregator-server"; }
  Result<void> Stop(const Context& deadline) override;
  // The hosts that pinged since the previous report, and the listener's refusals.
  model::Health Health() override;
  // The listener whose refusals the health report counts. The listener owns it and it owns the
  // server, so the server only watches it.
  void SetTwirpServer(std::shared_ptr<rpc::TwirpServer> twirp);

  Result<rpc::v2::PingResponse> Ping(const Context& ctx,
                                     const rpc::v2::PingRequest& request) override;
  Result<rpc::v2::UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context& ctx, const rpc::v2::UpsertMetricBundleRequest& request) override;
  Result<rpc::v2::UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context& ctx, const rpc::v2::UpsertPatternBundleRequest& request) override;
  Result<rpc::v2::UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context& ctx, const rpc::v2::UpsertTopKBundleRequest& request) override;
  Result<rpc::v2::AddToHistogramResponse> AddToHistogram(
      const Context& ctx, const rpc::v2::AddToHistogramRequest& request) override;
  Result<rpc::v2::AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& ctx, const rpc::v2::AddToClusterPatternsRequest& request) override;
  Result<rpc::v2::AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& ctx, const rpc::v2::AddToTopKRecordsRequest& request) override;

  // Registers the server with the health manager; NewServer calls it.
  void Register();

 private:
  bool SendingErrors() const;
  // Emits the request as the event of `type`, scoped by its reporter; warns when nobody listens.
  template <class Request>
  void Publish(std::string_view type, std::string_view warning, const Request& request);

  ServerView view_;
  Clock& clock_;
  MonoTime errors_until_;
  std::mutex hosts_mu_;
  std::map<std::string, int64_t> acknowledged_hosts_;
  KeyedStore<bool> observed_metric_;
  KeyedStore<bool> observed_pattern_;
  KeyedStore<bool> observed_topk_;
  std::mutex twirp_mu_;
  std::weak_ptr<rpc::TwirpServer> twirp_;
  std::atomic<uint64_t> refused_bundles_{0};
};

Result<std::shared_ptr<Server>> NewServer(ServerView view, Duration send_error_interval);

struct RunServerParams {
  Context ctx{};
  // FQ_AGGREGATOR_LISTEN_PORT: the port on every interface.
  std::string port{};
  runtime::StopRegister* stoppers = nullptr;
  ServerView view{};
  Duration send_error_interval{};
  // Peers must send "Authorization: Bearer <token>" when not empty.
  std::string bearer_token{};
  std::optional<net::TlsConfig> tls{};
  // Only to bind a test's listener to one interface.
  std::string address{};
};

// What a run keeps of its server; the listener closes when the run's context ends or at Close.
class RunningServer final : public rpc::HostedServer<Server> {
 public:
  using rpc::HostedServer<Server>::HostedServer;
};

// Builds the server, binds its listener (a bind error is returned), adds the server to the stop
// register and serves until the run's context ends.
Result<std::shared_ptr<RunningServer>> RunServer(RunServerParams params);

}  // namespace fq::graph::aggregator
