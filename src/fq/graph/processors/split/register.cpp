/*
 * Registers the "split_with_delimiter" node type together with a factory that checks the node's
 * settings before it builds the processor. Either step can fail, and its error is returned to
 * whoever asked for the node.
 */
#include "fq/graph/processors/split/register.h"

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/node_settings.h"
#include "fq/graph/processors/split/delimiter.h"

namespace fq::graph::processors {

Result<void> RegisterSplitWithDelimiter(NodeRegistry& registry, nodespec::Manager& catalogue) {
  return RegisterNodeType(
      registry, catalogue,
      {.type = "split_with_delimiter",
       .kind = Kind::kProcessor,
       .processor = [](const ExecutionFlowRuntime& rt,
                       const config::v3::Node& node) -> Result<std::shared_ptr<Processor>> {
         // An empty delimiter would cut every line into single characters.
         if (auto ok = CheckNodeSettings(node, &config::v3::rules::ValidateSplitWithDelimiterNode);
             !ok) {
           return std::unexpected(ok.error());
         }
         auto p = NewDelimiterProcessor(frame::Runtime::From(rt), node.Name, node.Filter.Delimiter);
         if (!p) return std::unexpected(p.error());
         // The concrete pointer is taken out of its result first, because the factory returns a
         // result that holds the base type.
         return std::shared_ptr<Processor>(std::move(*p));
       },
       .minimal_node = "{name: n, type: split_with_delimiter, delimiter: ','}"});
}

}  // namespace fq::graph::processors
