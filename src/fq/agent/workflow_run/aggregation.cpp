/*
 * Links the two ends of pattern aggregation between agent processes, with the mode in the view
 * deciding whether the client end is built. A processor builds two HTTP clients to one
 * destination, wraps them in a single aggregator client, starts it and registers one stopper for
 * the whole set, then pings until the other end answers. An aggregator hands its workflows a
 * factory for cluster stores and runs the RPC server. Both ends read their settings from the
 * view's variables, or from the process environment when the view has none, and report a missing
 * or bad setting as an error result.
 */
#include "fq/agent/workflow_run/aggregation.h"

#include "aggregator.pb.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/metrics/histogram/contracts.h"
#include "fq/metrics/stat_layer.h"
#include "fq/model/noop.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/rpc/client.h"
#include "fq/rpc/hosting.h"
#include "fq/workflow/aggregator/client.h"
#include "fq/workflow/aggregator/cluster_store.h"
#include "fq/workflow/aggregator/server.h"
#include "fq/workflow/store/cluster_provider.h"

namespace fq::agent {

namespace {

// What the plain client's statistics layer reads of the run.
class StatRuntime final : public metrics::histogram::HistogramRuntime {
 public:
  // Copies the strings and shares the pointers, so the view itself may go away afterwards. The
  // clock is the exception: it is kept as a reference, so a clock supplied by the view must
  // outlive this object.
  explicit StatRuntime(const WorkflowAggregationView& v)
      : tag_(v.tag),
        mode_(v.mode),
        logger_(v.logger),
        events_(v.events),
        health_(v.health),
        attributes_(v.attributes),
        clock_(v.clock ? *v.clock : SystemClock()) {}
  std::string GetTag() const override { return tag_; }
  // Gives out a fresh no-op client on each call, so nothing the statistics layer does through it
  // reaches a real admin client.
  std::shared_ptr<model::AdminClient> FQClient() const override {
    return std::make_shared<model::NoOpAdminClient>();
  }
  model::AgentMode GetAgentMode() const override { return mode_; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return attributes_;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return events_; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return health_; }
  bool GetRunningConfigTest() const override { return false; }
  std::shared_ptr<runtime::Logger> Logger() const override { return logger_; }
  Clock& GetClock() const override { return clock_; }

 private:
  std::string tag_, mode_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<model::HealthManager> health_;
  std::shared_ptr<model::AttributeProvider> attributes_;
  Clock& clock_;
};

// Frees the named HTTP clients when the run ends, after the aggregator client.
class ClientsStopper final : public runtime::Stopper {
 public:
  ClientsStopper(std::shared_ptr<workflow::aggregator::Client> client,
                 std::vector<std::shared_ptr<net::Client>> http, std::shared_ptr<StatRuntime> stats)
      : client_(std::move(client)), http_(std::move(http)), stats_(std::move(stats)) {}
  std::string Name() const override { return client_->Name(); }
  // The aggregator client sends through the HTTP clients, so it has to stop first. They are
  // stopped even if it reports an error, and that error is still what the caller gets.
  Result<void> Stop(const Context& ctx) override {
    auto r = client_->Stop(ctx);
    for (auto& h : http_) h->Stop();
    return r;
  }

 private:
  std::shared_ptr<workflow::aggregator::Client> client_;
  std::vector<std::shared_ptr<net::Client>> http_;
  // Stop never reads this. It is held so that the runtime handed to the plain client's statistics
  // layer lives at least as long as this stopper.
  std::shared_ptr<StatRuntime> stats_;
};

}  // namespace

Result<std::shared_ptr<rpc::v1::Aggregator>> InitAggregatorClientV0(
    const Context& ctx, const WorkflowAggregationView& view) {
  // Null here is a success, not an error, so callers must test the pointer as well as the result
  // before using it. No variable is read in this case.
  if (view.mode != model::kAgentModeProcessor) return std::shared_ptr<rpc::v1::Aggregator>();
  const runtime::Vars& vars = view.vars ? *view.vars : runtime::env::ProcessVars();
  const std::string destination = vars.Get("FQ_AGGREGATOR_DESTINATION");
  if (destination.empty())
    return Errorf(
        "environment variable FQ_AGGREGATOR_DESTINATION must be set when agent is "
        "running in 'processor' mode");
  // Applies when the variable is unset or empty: the retry interval is then 90 seconds. A value
  // that is present but unreadable is an error and does not fall back to this default.
  Duration retry_interval = std::chrono::seconds(90);
  if (std::string t = vars.Get("FQ_AGGREGATOR_RETRY_INTERVAL"); !t.empty()) {
    auto d = ParseDuration(t);
    if (!d) return Errorf("Failed to parse FQ_AGGREGATOR_RETRY_INTERVAL=%q, err: %v", t, d.error());
    retry_interval = *d;
  }
  auto security = rpc::ClientSecurityFromVars(vars);
  if (!security) return std::unexpected(security.error());
  auto stats = std::make_shared<StatRuntime>(view);
  std::vector<net::Option> retry_options = {net::WithRetry(
      retry_interval, std::chrono::seconds(5), std::chrono::milliseconds(50), net::DefaultRetryIf)};
  std::vector<net::Option> plain_options;
  // Only the plain client gets the statistics layer, and only if the view has a health manager.
  // The logger below goes to both.
  if (view.health) plain_options.push_back(metrics::WithStat(view.health, *stats));
  if (view.logger) {
    retry_options.push_back(net::WithLogger(*view.logger));
    plain_options.push_back(net::WithLogger(*view.logger));
  }
  // Built without the five-second timeout of the plain client, as this one carries the retry
  // option with its much longer interval, 90 seconds by default.
  auto retrying = net::Client::NewClient(
      {"aggregator-cli"}, net::CustomTLSClientNoTimeout(security->tls), std::move(retry_options));
  auto plain = net::Client::NewClient({"noretry-aggregator-cli"},
                                      net::CustomTLSClient(security->tls, std::chrono::seconds(5)),
                                      std::move(plain_options));
  rpc::ClientOptions co{.bearer_token = security->token};
  // The retrying RPC client goes first and the plain one second. Both have the same type, so
  // swapping them would still compile but would exchange their retry behaviour.
  auto client = workflow::aggregator::NewClient(
      {.logger = view.logger, .clock = view.clock, .vars = &vars, .host = view.host},
      rpc::v1::NewAggregatorProtobufClient(destination, rpc::WrapClient(retrying), co),
      rpc::v1::NewAggregatorProtobufClient(destination, rpc::WrapClient(plain), co),
      view.attributes);
  if (!client) return std::unexpected(client.error());
  // Starting comes before registration, so a client that failed to start never lands in the stop
  // register.
  if (auto started = (*client)->Start(ctx); !started) return std::unexpected(started.error());
  if (view.stoppers) {
    // A single entry covers all three clients, so their order at shutdown is fixed by
    // ClientsStopper and does not depend on priorities in the register.
    view.stoppers->Add(
        std::make_shared<ClientsStopper>(
            *client, std::vector<std::shared_ptr<net::Client>>{retrying, plain}, stats),
        runtime::WithPriority(-1));
  }
  return std::shared_ptr<rpc::v1::Aggregator>(*client);
}

// Blocks the caller until a ping succeeds or the backoff gives up. The client is taken by
// reference, so the null result of InitAggregatorClientV0 must be ruled out before calling.
Result<void> WaitUntilAggregatorUp(const Context& ctx, rpc::v1::Aggregator& client,
                                   const std::string& host, runtime::Logger& logger,
                                   Duration budget) {
  rpc::v1::PingRequest ping;
  ping.set_host(host);
  std::optional<Error> last;
  auto r = DoWithExpBackoffC(
      ctx,
      [&]() -> Result<void> {
        auto pong = client.Ping(ctx, ping);
        if (pong) return Ok();
        last = pong.error();
        logger.InfoC(ctx,
                     "Failed to get pong from aggregator. This is expected during "
                     "restarts/reloads. Will try again. Ping error is: %+v",
                     pong.error());
        // Handing the error back is what makes the backoff try again; the Ok above ends the loop
        // at once.
        return std::unexpected(pong.error());
      },
      kAggregatorWaitFirstInterval, budget);
  if (!r) return Errorf("failed to receive ping response from aggregator, err: %v", r.error());
  return Ok();
}

workflow::store::AggregatorClusterStoreFactory AggregatorClusterStores(const std::string& host) {
  // The host is captured by value because the factory can be called long after the caller's string
  // is gone. Each call builds a new store for the given workflow.
  return [host](const workflow::store::StoreView& rt, const std::string& workflow,
                std::shared_ptr<model::EventManager> events)
             -> Result<std::shared_ptr<workflow::store::ClusterProvider>> {
    auto store = workflow::aggregator::NewAggregatorClusterProvider(rt, workflow,
                                                                    std::move(events), host);
    if (!store) return std::unexpected(store.error());
    return std::shared_ptr<workflow::store::ClusterProvider>(*store);
  };
}

// Unlike the client side, this does not check the mode, so the caller must call it only for an
// aggregator. A missing port is an error, never a silent skip.
Result<std::shared_ptr<workflow::aggregator::RunningServer>> RunWorkflowAggregatorServer(
    const Context& ctx, const WorkflowAggregationView& view) {
  const runtime::Vars& vars = view.vars ? *view.vars : runtime::env::ProcessVars();
  const std::string port = vars.Get("FQ_AGGREGATOR_LISTEN_PORT");
  if (port.empty())
    return Errorf(
        "FQ_AGGREGATOR_LISTEN_PORT must be set when agent is running in 'aggregator' "
        "mode");
  auto security = rpc::ServerSecurityFromVars(vars);
  if (!security) return std::unexpected(security.error());
  // Running without authentication is a permitted setting, so startup goes on after the warning.
  if (security->insecure && view.logger)
    view.logger->Warn(
        "FQ_AGGREGATOR_INSECURE=1: the aggregator serves processors without authentication");
  // The startup flag is passed as a shared pointer, so the run can change it while the server is
  // up. As long as pings are refused, a processor in WaitUntilAggregatorUp keeps trying within its
  // budget. The variables and clock go in as plain pointers and must stay valid while the server
  // uses them.
  workflow::aggregator::ServerView sv{.events = view.events,
                                      .health = view.health,
                                      .logger = view.logger,
                                      .startup_running = view.startup,
                                      .clock = view.clock,
                                      .vars = &vars,
                                      .host = view.host,
                                      .tag = view.tag};
  return workflow::aggregator::RunServer({.ctx = ctx,
                                          .port = port,
                                          .stoppers = view.stoppers,
                                          .view = std::move(sv),
                                          .bearer_token = security->token,
                                          .tls = security->tls});
}

}  // namespace fq::agent
