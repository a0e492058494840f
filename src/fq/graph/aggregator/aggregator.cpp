/*
 * Carries metric, pattern and top-k bundles from a client to a server, which publishes them as
 * events. A reporter upserts a bundle first and then adds partial statistics under the same
 * reporter and group. The server answers status 1 to statistics whose bundle it has not observed;
 * the client then resends the copy it remembered and repeats the request. Both sides keep one
 * store per bundle kind, keyed by BundleKey and built with the same kBundleKeyTTL. RunServer
 * creates a Server, puts an RPC front end before it and hosts the two on a port.
 */
#include "fq/graph/aggregator/aggregator.h"

#include <mutex>
#include <utility>

#include "aggregator_v2.pb.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/item/objects.h"
#include "fq/rpc/hosting.h"

namespace fq::graph::aggregator {

// Reporter "r1" and group "cpu" give "r1|cpu". Stores are written and read through this one
// function, so the two sides of a lookup cannot drift apart. The key itself is not sent: requests
// carry reporter and group separately.
std::string BundleKey(std::string_view reporter, std::string_view group) {
  return Sprintf("%s|%s", reporter, group);
}

void RegisterTypes() {
  // Encoded bundle items hold maps of values and tag metadata beside plain values: the item
  // records' registration covers them.
  item::RegisterItemObjects();
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(std::shared_ptr<runtime::Logger> logger,
               std::shared_ptr<rpc::v2::Aggregator> with_retry,
               std::shared_ptr<rpc::v2::Aggregator> no_retry, Clock& clock)
    : logger_(std::move(logger)),
      with_retry_(std::move(with_retry)),
      no_retry_(std::move(no_retry)),
      metric_bundles_(clock, kBundleKeyTTL),
      pattern_bundles_(clock, kBundleKeyTTL),
      topk_bundles_(clock, kBundleKeyTTL) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<runtime::Logger> logger,
                                  std::shared_ptr<rpc::v2::Aggregator> with_retry,
                                  std::shared_ptr<rpc::v2::Aggregator> no_retry, Clock& clock) {
  // RegisterTypes runs for every client and every server made through these factories, so a
  // process holding both calls it more than once.
  RegisterTypes();
  return std::make_shared<Client>(std::move(logger), std::move(with_retry), std::move(no_retry),
                                  clock);
}

// exchange returns the previous state, so only a real change is logged and a repeated Start
// succeeds silently. The flag feeds the log and Health; the calls below do not consult it.
Result<void> Client::Start(const Context&) {
  if (!running_.exchange(true)) logger_->Debug("%s is started", Name());
  return Ok();
}

// Stopping keeps the remembered bundles, so a client started again can still repair with them.
Result<void> Client::Stop(const Context&) {
  if (running_.exchange(false)) logger_->Debug("%s is stopped", Name());
  return Ok();
}

fq::Health Client::Health() {
  fq::Health h = LifecycleHealth("aggregator_client", running_.load());
  h.Metrics.Set("num_metric_bundles", Value::Int64(static_cast<int64_t>(metric_bundles_.Size())));
  h.Metrics.Set("num_pattern_bundles", Value::Int64(static_cast<int64_t>(pattern_bundles_.Size())));
  h.Metrics.Set("num_topk_bundles", Value::Int64(static_cast<int64_t>(topk_bundles_.Size())));
  h.Metrics.Set("num_repairs", Value::Int64(static_cast<int64_t>(repairs_.load())));
  return h;
}

// Ping is the one call that goes through with_retry_. Bundles and statistics, repairs included,
// use no_retry_.
Result<rpc::v2::PingResponse> Client::Ping(const Context& ctx,
                                           const rpc::v2::PingRequest& request) {
  return with_retry_->Ping(ctx, request);
}

Result<rpc::v2::UpsertMetricBundleResponse> Client::UpsertMetricBundle(
    const Context& ctx, const rpc::v2::UpsertMetricBundleRequest& request) {
  // The bundle is remembered before it is sent, so it is there for a later repair even when this
  // call fails. The store gets its own constant copy, independent of the caller's request.
  metric_bundles_.Put(BundleKey(request.reporter_name(), request.group_name()),
                      std::make_shared<const rpc::v2::UpsertMetricBundleRequest>(request));
  return no_retry_->UpsertMetricBundle(ctx, request);
}

Result<rpc::v2::UpsertPatternBundleResponse> Client::UpsertPatternBundle(
    const Context& ctx, const rpc::v2::UpsertPatternBundleRequest& request) {
  // Each kind has its own store, so a metric bundle and a pattern bundle may share a reporter and
  // group without replacing each other.
  pattern_bundles_.Put(BundleKey(request.reporter_name(), request.group_name()),
                       std::make_shared<const rpc::v2::UpsertPatternBundleRequest>(request));
  return no_retry_->UpsertPatternBundle(ctx, request);
}

Result<rpc::v2::UpsertTopKBundleResponse> Client::UpsertTopKBundle(
    const Context& ctx, const rpc::v2::UpsertTopKBundleRequest& request) {
  topk_bundles_.Put(BundleKey(request.reporter_name(), request.group_name()),
                    std::make_shared<const rpc::v2::UpsertTopKBundleRequest>(request));
  return no_retry_->UpsertTopKBundle(ctx, request);
}

namespace {

// The partial-statistics call with its one repair: on status 1 the remembered bundle is sent
// again and the request repeated once, whatever that answer is.
template <class Response, class Request, class Store, class Send, class Upsert>
Result<Response> WithRepair(runtime::Logger& logger, std::atomic<uint64_t>& repairs,
                            const Request& request, const Store& store, std::string_view op,
                            std::string_view missing, Send send, Upsert upsert) {
  auto first = send();
  // A failed call is returned as it is; only an answer carrying a status can lead to a repair.
  if (!first) return std::unexpected(first.error());
  // Any status other than 0 goes on to the repair, although the server below sets no other value
  // than 1.
  if (first->status() == 0) return first;
  const std::string key = BundleKey(request.reporter_name(), request.group_name());
  logger.Trace("Obtained status code %d for bundle: %s in %s", first->status(), key, op);
  auto bundle = store.Get(key);
  // Nothing can be resent when this client never upserted the bundle or its entry is gone from the
  // store. The `missing` text must take the reporter and then the group.
  if (!bundle) return Errorf(missing, request.reporter_name(), request.group_name());
  // Counted before the resend, so num_repairs includes repairs whose upsert then fails.
  repairs.fetch_add(1);
  if (auto up = upsert(**bundle); !up) return std::unexpected(up.error());
  // The second answer goes to the caller even if its status is again not 0. One call therefore
  // sends at most three requests: statistics, bundle, statistics.
  return send();
}

}  // namespace

Result<rpc::v2::AddToHistogramResponse> Client::AddToHistogram(
    const Context& ctx, const rpc::v2::AddToHistogramRequest& request) {
  // Response appears only in the return type of WithRepair, so it cannot be deduced and must be
  // named. The lambdas may capture by reference because they run before WithRepair returns.
  return WithRepair<rpc::v2::AddToHistogramResponse>(
      *logger_, repairs_, request, metric_bundles_, "AddToHistogram",
      "failed to find saved metric bundle for reporter: %s and group: %s",
      [&] { return no_retry_->AddToHistogram(ctx, request); },
      [&](const rpc::v2::UpsertMetricBundleRequest& b) {
        // Calls the RPC directly rather than Client::UpsertMetricBundle, which would put the
        // bundle into the store again.
        return no_retry_->UpsertMetricBundle(ctx, b);
      });
}

Result<rpc::v2::AddToClusterPatternsResponse> Client::AddToClusterPatterns(
    const Context& ctx, const rpc::v2::AddToClusterPatternsRequest& request) {
  // Store, message and upsert must belong to the same bundle kind. The parameter type of the
  // upsert lambda enforces part of this: passing another kind's store does not compile.
  return WithRepair<rpc::v2::AddToClusterPatternsResponse>(
      *logger_, repairs_, request, pattern_bundles_, "AddToClusterPatterns",
      "failed to find saved pattern bundle for reporter: %s and group: %s",
      [&] { return no_retry_->AddToClusterPatterns(ctx, request); },
      [&](const rpc::v2::UpsertPatternBundleRequest& b) {
        return no_retry_->UpsertPatternBundle(ctx, b);
      });
}

Result<rpc::v2::AddToTopKRecordsResponse> Client::AddToTopKRecords(
    const Context& ctx, const rpc::v2::AddToTopKRecordsRequest& request) {
  return WithRepair<rpc::v2::AddToTopKRecordsResponse>(
      *logger_, repairs_, request, topk_bundles_, "AddToTopKRecords",
      "failed to find saved top k bundle for reporter: %s and group: %s",
      [&] { return no_retry_->AddToTopKRecords(ctx, request); },
      [&](const rpc::v2::UpsertTopKBundleRequest& b) {
        return no_retry_->UpsertTopKBundle(ctx, b);
      });
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(ServerView view, Duration send_error_interval)
    : view_(std::move(view)),
      clock_(view_.clock ? *view_.clock : SystemClock()),
      errors_until_(clock_.MonotonicNow() + send_error_interval),
      observed_metric_(clock_, kBundleKeyTTL),
      observed_pattern_(clock_, kBundleKeyTTL),
      observed_topk_(clock_, kBundleKeyTTL) {
  // These fallbacks let the other methods use events, health and logger without null checks.
  // startup_running has no fallback and is tested in Ping.
  if (!view_.events) view_.events = std::make_shared<model::NoOpEventMgr>();
  if (!view_.health) view_.health = std::make_shared<model::NoOpHealthManagerImpl>();
  if (!view_.logger) {
    // The default logger is not owned by this pointer, so the deleter does nothing.
    view_.logger =
        std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
  }
}

Server::~Server() = default;

Result<std::shared_ptr<Server>> NewServer(ServerView view, Duration send_error_interval) {
  RegisterTypes();
  auto server = std::make_shared<Server>(std::move(view), send_error_interval);
  // Register calls shared_from_this, which needs a shared_ptr that already owns the object, so it
  // cannot move into the constructor. A Server made without this function is not registered for
  // health.
  server->Register();
  return server;
}

void Server::Register() { view_.health->Register(Name(), shared_from_this()); }

// Undoes Register by the same name. It does not close a listener or clear the observed bundles.
Result<void> Server::Stop(const Context&) {
  view_.health->Deregister(Name());
  return Ok();
}

// The server holds the RPC front end weakly, so it does not keep it alive; Health has to lock the
// pointer before use.
void Server::SetTwirpServer(std::shared_ptr<rpc::TwirpServer> twirp) {
  std::lock_guard lock(twirp_mu_);
  twirp_ = std::move(twirp);
}

// Reading health has a side effect: it takes the acknowledged hosts away, so each report names
// just the hosts that pinged since the previous one. Two callers polling in turn would split the
// hosts between them.
model::Health Server::Health() {
  std::map<std::string, int64_t> hosts;
  {
    std::lock_guard lock(hosts_mu_);
    // Swapping with an empty map keeps the lock short; logging and building the report work on the
    // local copy without blocking Ping.
    hosts.swap(acknowledged_hosts_);
  }
  view_.logger->Trace("Current acknowledged hosts: %+v", hosts);
  model::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("component", Value("aggregator-server"));
  h.Metrics.Set("num_refused_bundles", Value::Int64(static_cast<int64_t>(refused_bundles_.load())));
  ValueMap acknowledged;
  for (const auto& [host, at] : hosts) acknowledged.Set(host, Value::Int64(at));
  h.Metrics.Set("acknowledged_hosts", Value::Map(std::move(acknowledged)));
  std::shared_ptr<rpc::TwirpServer> twirp;
  {
    std::lock_guard lock(twirp_mu_);
    twirp = twirp_.lock();
  }
  // The local shared_ptr keeps the front end alive while its counters are read. Without a front
  // end, or after it is gone, the request metrics are absent rather than 0.
  if (twirp) {
    const rpc::ServerStats s = twirp->Stats();
    h.Metrics.Set("num_requests", Value::Int64(static_cast<int64_t>(s.requests)));
    h.Metrics.Set("num_unauthenticated", Value::Int64(static_cast<int64_t>(s.unauthenticated)));
    h.Metrics.Set("num_too_large", Value::Int64(static_cast<int64_t>(s.too_large)));
    h.Metrics.Set("num_bad_route", Value::Int64(static_cast<int64_t>(s.bad_route)));
    h.Metrics.Set("num_malformed", Value::Int64(static_cast<int64_t>(s.malformed)));
    h.Metrics.Set("num_failed", Value::Int64(static_cast<int64_t>(s.failed)));
    h.Metrics.Set("num_panics", Value::Int64(static_cast<int64_t>(s.panics)));
  }
  return h;
}

// The deadline is set once, in the constructor, on the monotonic clock, so changes of the wall
// clock do not move it. With an interval of 30 s and a server made at 100 s, calls fail until 130
// s and are accepted from exactly 130 s on. Ping does not consult it.
bool Server::SendingErrors() const { return clock_.MonotonicNow() < errors_until_; }

Result<rpc::v2::PingResponse> Server::Ping(const Context&, const rpc::v2::PingRequest& request) {
  view_.logger->Trace("Received ping from host: %v", request.host());
  // Pings are refused only while the flag exists and equals 1. A refused ping returns before the
  // host is recorded, so Health does not list it.
  if (view_.startup_running && view_.startup_running->load() == 1) {
    return Errorf("startup is not finished yet");
  }
  {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
            .count();
    std::lock_guard lock(hosts_mu_);
    // A host that pings again before the next health report overwrites its earlier time, so the
    // latest ping counts.
    acknowledged_hosts_[request.host()] = now;
  }
  rpc::v2::PingResponse response;
  response.set_host(view_.host);
  return response;
}

namespace {

template <class Request>
Result<void> CheckItemSize(const Request& request, std::atomic<uint64_t>& refused) {
  // The limit is inclusive: an item of exactly kMaxItemEncodedBytes passes. The counter reaches
  // the health report as num_refused_bundles.
  if (request.item_encoded().size() <= kMaxItemEncodedBytes) return Ok();
  refused.fetch_add(1);
  return Errorf(
      "item_encoded of %d bytes for reporter: %s and group: %s is over the limit of %d bytes",
      request.item_encoded().size(), request.reporter_name(), request.group_name(),
      kMaxItemEncodedBytes);
}

}  // namespace

// Emits the whole request as the payload, scoped by reporter name so that subscribers can be told
// apart by reporter. `warning` must hold one placeholder, for that name.
template <class Request>
void Server::Publish(std::string_view type, std::string_view warning, const Request& request) {
  model::EventData event{.Type = std::string(type),
                         .Scope = request.reporter_name(),
                         .Payload = request,
                         .SyncMode = true,
                         .Ordered = true};
  // An event that Emit does not accept is only logged. The RPC still succeeds, and an upserted
  // bundle still counts as observed.
  if (!view_.events->Emit(event)) view_.logger->Warn(warning, request.reporter_name());
}

Result<rpc::v2::UpsertMetricBundleResponse> Server::UpsertMetricBundle(
    const Context&, const rpc::v2::UpsertMetricBundleRequest& request) {
  view_.logger->Trace("Received UpsertMetricBundleRequest: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  if (auto ok = CheckItemSize(request, refused_bundles_); !ok) return std::unexpected(ok.error());
  Publish(model::kMetricBundleUpsertedEvent,
          "No subscriber for MetricBundleUpsertedEvent with scope: %s", request);
  // Recorded only after the event is emitted, so a concurrent AddToHistogram is not accepted on
  // the strength of a bundle that has not been published yet.
  observed_metric_.Put(BundleKey(request.reporter_name(), request.group_name()), true);
  return rpc::v2::UpsertMetricBundleResponse{};
}

Result<rpc::v2::UpsertPatternBundleResponse> Server::UpsertPatternBundle(
    const Context&, const rpc::v2::UpsertPatternBundleRequest& request) {
  view_.logger->Trace("Received UpsertPatternBundle: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  if (auto ok = CheckItemSize(request, refused_bundles_); !ok) return std::unexpected(ok.error());
  Publish(model::kPatternBundleUpsertedEvent,
          "No subscriber for PatternBundleUpsertedEvent with scope: %s", request);
  // Marks the pattern kind alone: after this, statistics for a metric bundle of the same reporter
  // and group still get status 1.
  observed_pattern_.Put(BundleKey(request.reporter_name(), request.group_name()), true);
  return rpc::v2::UpsertPatternBundleResponse{};
}

Result<rpc::v2::UpsertTopKBundleResponse> Server::UpsertTopKBundle(
    const Context&, const rpc::v2::UpsertTopKBundleRequest& request) {
  view_.logger->Trace("Received UpsertTopKBundle: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  // A refused bundle is neither published nor marked as observed. Later statistics for it get
  // status 1, and the client's resend then meets the same limit, so the caller ends up with this
  // error.
  if (auto ok = CheckItemSize(request, refused_bundles_); !ok) return std::unexpected(ok.error());
  Publish(model::kTopKBundleUpsertedEvent,
          "No subscriber for TopKBundleUpsertedEvent with scope: %s", request);
  observed_topk_.Put(BundleKey(request.reporter_name(), request.group_name()), true);
  return rpc::v2::UpsertTopKBundleResponse{};
}

Result<rpc::v2::AddToHistogramResponse> Server::AddToHistogram(
    const Context&, const rpc::v2::AddToHistogramRequest& request) {
  view_.logger->Trace("Received AddToHistogramRequest: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  rpc::v2::AddToHistogramResponse response;
  // An unknown bundle is reported in a successful response, not as an error, because the client's
  // WithRepair returns errors at once and repairs only on a status. These statistics are not
  // published; the client sends them again after the bundle.
  if (!observed_metric_.Get(BundleKey(request.reporter_name(), request.group_name()))) {
    response.set_status(1);
    return response;
  }
  Publish(model::kHistogramStatsReceivedEventV2,
          "No subscriber for HistogramStatsReceivedEventV2 with scope: %s", request);
  return response;
}

Result<rpc::v2::AddToClusterPatternsResponse> Server::AddToClusterPatterns(
    const Context&, const rpc::v2::AddToClusterPatternsRequest& request) {
  view_.logger->Trace("Received AddToClusterPatterns: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  rpc::v2::AddToClusterPatternsResponse response;
  // A newly made server has observed nothing, so the first statistics for each bundle take this
  // path until the bundle arrives again.
  if (!observed_pattern_.Get(BundleKey(request.reporter_name(), request.group_name()))) {
    response.set_status(1);
    return response;
  }
  Publish(model::kAddClusterEventV2, "No subscriber for AddClusterEventV2 with scope: %s", request);
  return response;
}

Result<rpc::v2::AddToTopKRecordsResponse> Server::AddToTopKRecords(
    const Context&, const rpc::v2::AddToTopKRecordsRequest& request) {
  view_.logger->Trace("Received AddToTopKRecords: %+v", request.ShortDebugString());
  if (SendingErrors()) return Errorf("failed to respond to this request");
  rpc::v2::AddToTopKRecordsResponse response;
  if (!observed_topk_.Get(BundleKey(request.reporter_name(), request.group_name()))) {
    response.set_status(1);
    return response;
  }
  Publish(model::kTopKItemsReceivedEventV2,
          "No subscriber for TopKItemsReceivedEventV2 with scope: %s", request);
  // The status was never set and reads as 0, the protobuf default, which the client takes as
  // accepted.
  return response;
}

// ---------------------------------------------------------------------------------------------
// RunServer

namespace {

// Each text's placeholder is filled where it is used; start_failed also serves RunServer directly
// for a port that does not parse.
constexpr rpc::HostTexts kHostTexts{
    .start_failed = "failed to start aggregator server, err: %v",
    .registered = "Aggregator server listener registered to mux router for path prefix: %s",
    .started = "Aggregator server started on port: %s",
    .watch_task = "aggregator-srv"};

}  // namespace

Result<std::shared_ptr<RunningServer>> RunServer(RunServerParams params) {
  // The port is parsed first, so a bad one fails before a server is created and registered for
  // health.
  auto port = rpc::ParsePort(params.port);
  if (!port) return Errorf(kHostTexts.start_failed, port.error());
  auto logger = params.view.logger;
  if (!logger) {
    logger =
        std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
    // Written back into the view so that the server logs to the same logger as the RPC front end
    // and the host.
    params.view.logger = logger;
  }
  // The view is copied, not moved, because AggregatorHosting still reads `params` below.
  auto server = NewServer(params.view, params.send_error_interval);
  if (!server) return std::unexpected(server.error());
  auto twirp = rpc::v2::NewAggregatorServer(
      *server, {.bearer_token = params.bearer_token, .logger = logger});
  (*server)->SetTwirpServer(twirp);
  // Hosting comes after SetTwirpServer, so the request counters are already reachable from Health
  // when the listener begins to take calls.
  auto listener =
      rpc::Host(rpc::AggregatorHosting(params, *port, logger, kHostTexts), twirp, *server);
  if (!listener) return std::unexpected(listener.error());
  return std::make_shared<RunningServer>(*server, std::move(*listener));
}

}  // namespace fq::graph::aggregator
