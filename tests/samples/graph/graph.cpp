/*
 * Registers the samples of the graph package: first those of the inputs and the backend output,
 * then the aggregator client, the aggregator server and an empty graph. The first error ends the
 * sequence. Adapters fit the client and the running server, which are held by shared pointers, to
 * the unique ownership that a sample factory hands over.
 */
#include "fq/graph/graph.h"

#include <utility>

#include "fq/graph/aggregator/aggregator.h"
#include "samples/samples.h"

namespace fq::graph {
namespace inputs {
// Declared here and defined elsewhere under the same namespace; a changed signature shows up as a
// link error.
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace inputs
namespace outputs::backend {
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace outputs::backend

namespace {

// The aggregator server as one lifecycle: Start binds and serves, Stop closes the listener.
class AggregatorServerSample final : public Component {
 public:
  // The port is kept as text and not checked here, so an unusable one is reported by Start and not
  // by the constructor.
  explicit AggregatorServerSample(std::string port) : port_(std::move(port)) {}
  std::string Name() const override { return "aggregator-server"; }
  Result<void> Start(const Context& ctx) override {
    // A second Start keeps the running server instead of binding again.
    if (running_) return Ok();
    auto served = aggregator::RunServer(
        {.ctx = ctx, .port = port_, .bearer_token = "sample-token", .address = "127.0.0.1"});
    if (!served) return std::unexpected(served.error());
    running_ = *served;
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    if (!running_) return Ok();
    // The listener goes first, so no new connection arrives while the server stops. The result is
    // held back until running_ is cleared, so even a failed stop lets a later Start bind afresh.
    running_->Close();
    auto stopped = running_->server()->Stop(deadline);
    running_.reset();
    return stopped;
  }
  fq::Health Health() override {
    // Without a running server there is nothing to ask, so the health is made from the name and a
    // false state.
    if (!running_) return LifecycleHealth("aggregator-server", false);
    return running_->server()->Health();
  }

 private:
  std::string port_;
  std::shared_ptr<aggregator::RunningServer> running_;
};

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = inputs::RegisterSamples(registry); !r) return r;
  if (auto r = outputs::backend::RegisterSamples(registry); !r) return r;
  if (auto r = registry.Register("aggregator_client",
                                 {.minimal = []() -> Result<std::unique_ptr<Component>> {
                                   auto noop = std::make_shared<rpc::v2::NoOpAggClient>();
                                   // The default logger is reached by reference and not owned
                                   // here. The empty deleter lets it travel as a shared_ptr; the
                                   // usual one would delete it when the last copy goes.
                                   auto logger = std::shared_ptr<runtime::Logger>(
                                       &runtime::GetDefaultLogger(), [](runtime::Logger*) {});
                                   auto client = aggregator::NewClient(logger, noop, noop);
                                   // The registry owns its sample; the client is shared with nobody
                                   // else.
                                   struct Owned final : Component {
                                     // Keeps the client alive as long as the wrapper, whose
                                     // methods only forward to it. It must be set before any of
                                     // them is called, as they do not check for null.
                                     std::shared_ptr<aggregator::Client> c;
                                     std::string Name() const override { return c->Name(); }
                                     Result<void> Start(const Context& ctx) override {
                                       return c->Start(ctx);
                                     }
                                     Result<void> Stop(const Context& d) override {
                                       return c->Stop(d);
                                     }
                                     fq::Health Health() override { return c->Health(); }
                                   };
                                   auto owned = std::make_unique<Owned>();
                                   owned->c = std::move(client);
                                   return std::unique_ptr<Component>(std::move(owned));
                                 }});
      !r) {
    return r;
  }
  if (auto r = registry.Register("aggregator_server",
                                 {.minimal =
                                      [] {
                                        // Port "0" asks the system for a free port, so the sample
                                        // does not collide with a port in use.
                                        return Result<std::unique_ptr<Component>>(
                                            std::make_unique<AggregatorServerSample>("0"));
                                      },
                                  // Not a port: binding fails.
                                  .failing_start =
                                      [] {
                                        // Making the component succeeds here too; the error comes
                                        // from RunServer once Start is called.
                                        return Result<std::unique_ptr<Component>>(
                                            std::make_unique<AggregatorServerSample>("port"));
                                      }});
      !r) {
    return r;
  }
  // The smallest graph: no node, so starting and stopping touch nothing outside it.
  return registry.Register("graph",
                           ComponentSamples{.minimal = []() -> Result<std::unique_ptr<Component>> {
                             runtime::Vars vars;
                             auto g = NewGraph("fq-agent", {}, {}, nullptr, {.vars = &vars});
                             if (!g) return std::unexpected(g.error());
                             return std::unique_ptr<Component>(std::move(*g));
                           }});
}

}  // namespace fq::graph
