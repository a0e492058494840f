#include "fq/graph/outputs/register.h"

#include "fq/base/format.h"
#include "fq/graph/outputs/create.h"

namespace fq::graph::outputs {
namespace {

// The port outputs start without their receiver: the connection pool is made at a later send.
Result<void> RegisterPortOutputs(NodeRegistry& registry, nodespec::Manager& catalogue) {
  for (const char* type : {"tcp_output", "fluentd_output"}) {
    if (auto r = RegisterNodeType(
            registry, catalogue,
            {.type = type,
             .kind = Kind::kDestination,
             .pusher = CreatePortPusher,
             .minimal_node = Sprintf("{name: n, type: %s, host: 127.0.0.1, port: 4555}", type)});
        !r) {
      return r;
    }
  }
  return RegisterNodeType(
      registry, catalogue,
      {.type = "http_output",
       .kind = Kind::kDestination,
       .pusher = CreatePortPusher,
       .minimal_node = "{name: n, type: http_output, endpoint: \"http://127.0.0.1:4555/\"}"});
}

Result<void> RegisterBackendOutputs(NodeRegistry& registry, nodespec::Manager& catalogue) {
  for (const char* type :
       {"fq_patterns_output", "fq_archive_output", "fq_metrics_output", "fq_health_output"}) {
    if (auto r = RegisterNodeType(registry, catalogue,
                                  {.type = type,
                                   .kind = Kind::kBackendOutput,
                                   .pusher = CreateBackendPusher,
                                   .minimal_node = Sprintf("{name: n, type: %s}", type)});
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

Result<void> RegisterNodes(NodeRegistry& registry, nodespec::Manager& catalogue) {
  if (auto r = RegisterPortOutputs(registry, catalogue); !r) return r;
  return RegisterBackendOutputs(registry, catalogue);
}

}  // namespace fq::graph::outputs
