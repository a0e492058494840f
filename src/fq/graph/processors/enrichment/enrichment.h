// The enrichment processor: adds fields to log lines, each computed by an expression that may
// look up the line's Kubernetes pod ("from_k8s") or the host's cloud instance metadata
// ("ec2_metadata", "gcp_metadata"). Such values describe where a line came from, so each is
// computed once per source and field and kept while that source keeps sending (10 minutes
// after its last use).
//
// A value is computed outside any lock shared by other keys: only items that need the same
// key wait for its computation, so one slow pod lookup does not stall the other sources.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/expr/program.h"
#include "fq/graph/processors/frame/frame.h"
#include "fq/graph/registry.h"
#include "fq/model/pods.h"

namespace fq::graph::processors::enrichment {

inline constexpr Duration kCacheExpiry = std::chrono::minutes(10);
inline constexpr Duration kCacheSweep = std::chrono::minutes(1);
inline constexpr Duration kPodListingTimeout = std::chrono::seconds(5);
inline constexpr Duration kPodListingPause = std::chrono::seconds(1);
inline constexpr Duration kMetadataDeadline = std::chrono::seconds(5);
inline constexpr std::string_view kNotRunning =
    "enrichment buffer processor is not in running state";
inline constexpr std::string_view kControllerDiscoveryVar =
    "FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY";

struct EnrichmentField {
  std::string FieldName;
  std::string Value;  // the expression
  bool OverrideIfExists = false;
};

struct EnrichmentProcessorDef {
  std::vector<EnrichmentField> Fields;
  bool ShouldDiscoverControllers = false;
};

// A cloud instance-metadata client.
class MetadataClient : public expr::MetadataGetter {
 public:
  virtual void Stop() = 0;
};
// Makes a client on first use; asked again after a failure.
using MetadataClientFactory = std::function<Result<std::shared_ptr<MetadataClient>>()>;

// What the run gives "enrich" nodes beyond the frame's view. The run provides it among the
// module views as "EnrichmentView"; without it pods are never found and metadata lookups fail.
struct EnrichmentView {
  std::shared_ptr<model::PodListener> pod_listener;
  MetadataClientFactory ec2_client;
  MetadataClientFactory gcp_client;
};

struct ProcessorRuntime {
  frame::ProcessorView frame;
  EnrichmentView services;

  // The run's enrichment services (FlowServices::enrichment) when it lends them.
  static ProcessorRuntime From(const FlowServices& services);
};

// True for metadata keys that read cloud credentials, which must never end up in log lines.
using expr::IsCredentialMetadataKey;

// Pod attributes by pod UID for "from_k8s", from the pod listener; found pods are kept until
// Stop. A pod the listener does not know is searched for kPodListingTimeout on `clock`. Start
// subscribes to the listener, Stop unsubscribes.
class DefaultPoder final : public expr::Poder, public Component {
 public:
  DefaultPoder(std::shared_ptr<model::PodListener> listener,
               std::shared_ptr<runtime::Logger> logger, Clock& clock,
               bool should_discover_controllers, std::string name);
  ~DefaultPoder() override;
  Result<std::string> GetValue(std::string_view pod_id, std::string_view attribute) override;
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  // "poder": running from Start to Stop.
  fq::Health Health() override;
  std::string Name() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

Result<std::shared_ptr<frame::StreamProcessor>> NewProcessor(const ProcessorRuntime& rt,
                                                             std::string_view name,
                                                             EnrichmentProcessorDef def);

// "enrich".
NodeType EnrichNodeType();

}  // namespace fq::graph::processors::enrichment
