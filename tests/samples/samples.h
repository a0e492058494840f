// The component samples of the contract test: tables, keyed by type ("http_server",
// "file_tailer", "tcp_output" ...), of functions that build a component of that type from its
// minimal valid configuration, and, where its Start can fail, one whose Start fails. A sample
// owns whatever fakes its component runs on. Each module's samples are one RegisterSamples
// function in tests/samples/<module>.cpp; RegisterAllSamples lists them in module order, and
// graph::RegisterNodeSamples adds one per type of the graph's node registry.
//
//   ComponentRegistry samples("component");
//   if (auto r = test::RegisterAllSamples(samples); !r) return r;
//   auto made = (**samples.Find("http_server")).minimal();
//
// The agent builds no such table: only the tests link these samples and their fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/component.h"
#include "fq/base/registry.h"

namespace fq {

// Builds one component of a registered type, with whatever fakes it needs owned by the
// component it returns.
using ComponentSample = std::function<Result<std::unique_ptr<Component>>()>;

// What a module registers for one component type.
struct ComponentSamples {
  // The component built from the minimal valid configuration of its type.
  ComponentSample minimal;
  // A component of the type whose Start fails (an address that cannot be bound, a refused
  // setting); empty where Start cannot fail.
  ComponentSample failing_start = nullptr;
};

using ComponentRegistry = Registry<ComponentSamples>;

// A sample's component together with what it runs on (a folder, a run, fakes), which lives as
// long as the component; the component is stopped when the sample is dropped.
template <class C>
class Owning final : public Component {
 public:
  explicit Owning(std::shared_ptr<C> component, std::shared_ptr<const void> keep = nullptr)
      : keep_(std::move(keep)), component_(std::move(component)) {}
  ~Owning() override { (void)component_->Stop(Context()); }
  std::string Name() const override { return component_->Name(); }
  Result<void> Start(const Context& ctx) override { return component_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return component_->Stop(deadline); }
  fq::Health Health() override { return component_->Health(); }

 private:
  std::shared_ptr<const void> keep_;
  std::shared_ptr<C> component_;
};

namespace base {
Result<void> RegisterSamples(ComponentRegistry& registry);  // "expiring_cache"
}
namespace model {
Result<void> RegisterSamples(ComponentRegistry& registry);  // "event_bus"
}
namespace net {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace metrics {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace stores {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace stats {
Result<void> RegisterSamples(ComponentRegistry& registry);
Result<std::unique_ptr<Component>> BeaterSample();
Result<std::unique_ptr<Component>> AgentStatsSample();
Result<std::unique_ptr<Component>> SystemStatsSample();
Result<std::unique_ptr<Component>> DockerStatsSample();
Result<std::unique_ptr<Component>> KubernetesStatsSample();
Result<std::unique_ptr<Component>> ProcessStatsSample();
}  // namespace stats
namespace ingest {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace output {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace destinations {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace archive {
// "archive_s3_streamer", "archive_s3_pusher", "archive_local_pusher", ...
Result<void> RegisterSamples(ComponentRegistry& registry);
}  // namespace archive
namespace backend {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace compaction {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace graph {
Result<void> RegisterSamples(ComponentRegistry& registry);
// One sample per node type of the node registry (inputs, processors, buffers, outputs,
// incoming statistics), each built from its smallest node in graph/node_samples.h.
Result<void> RegisterNodeSamples(ComponentRegistry& registry);
}  // namespace graph
namespace workflow {
Result<void> RegisterSamples(ComponentRegistry& registry);
}
namespace agent {
Result<void> RegisterSamples(ComponentRegistry& registry);  // "heartbeat"
}

namespace test {
// Every module's samples, in module order.
Result<void> RegisterAllSamples(ComponentRegistry& registry);

// A cloud service account's key file (JSON with "client_email", "private_key", "token_uri") whose
// private key is a fresh RSA key made once per process.
std::string ServiceAccountKey(std::string_view token_uri);
}  // namespace test

}  // namespace fq
