/*
 * Registers the "threshold" node type together with a factory that checks the settings and then
 * builds the processor. An expression that does not compile fails in the second step, and the
 * error goes back to the caller.
 */
#include "fq/graph/processors/threshold/register.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/threshold/threshold.h"

namespace fq::graph::processors {

Result<void> RegisterThreshold(NodeRegistry& registry, nodespec::Manager& catalogue) {
  return RegisterNodeType(
      registry, catalogue,
      {.type = "threshold",
       .kind = Kind::kProcessor,
       .processor = [](const ExecutionFlowRuntime& rt,
                       const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
         if (auto ok = CheckNodeSettings(node, &config::v3::rules::ValidateThresholdNode); !ok) {
           return std::unexpected(ok.error());
         }
         const auto& t = node.Threshold;
         auto p = NewThreshold(frame::Runtime::From(rt), node.Name, t.Filter, t.Condition,
                               t.Consecutive);
         // Covers both expressions and the frame; no half-built processor is returned.
         if (!p) return std::unexpected(p.error());
         return std::shared_ptr<Processor>(std::move(*p));
       },
       .minimal_node = "{name: n, type: threshold, filter: 'true', condition: 'value > 1.0'}"});
}

}  // namespace fq::graph::processors
