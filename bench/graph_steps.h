// Pieces the graph benchmarks share: a light processor step and the node specs of the kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "fq/graph/nodespec/manager.h"
#include "fq/graph/processors/processor.h"

namespace fq::bench {

// Keeps the compiler from dropping the steps' work.
inline std::atomic<int64_t> g_step_sink{0};

// Touches the item the way a light processor does: reads its data map.
class Step final : public graph::processors::Processor {
 public:
  fq::Health Health() override { return {}; }
  std::string Name() const override { return "step"; }
  graph::processors::ProcessResult Process(const Context&, item::Item& item) override {
    const ValueMap* data = item.GetData();
    g_step_sink.fetch_add(data ? static_cast<int64_t>(data->size()) : 1, std::memory_order_relaxed);
    return {};
  }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
};

// A spec of the category taking and giving logs as asked.
inline graph::nodespec::NodeSpec Spec(std::string category, bool in, bool out) {
  graph::nodespec::NodeSpec s;
  s.NodeCategory = category;
  s.NodeType = category;
  if (in) s.IncomingDataTypes = {{"log"}};
  if (out) s.OutgoingDataTypes = {{"log"}};
  return s;
}

}  // namespace fq::bench
