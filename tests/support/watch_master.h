// A watch master that accepts every source and feeds nothing: graph tests that only need input
// nodes to start and stop. It keeps the input nodes added, in order.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "fq/graph/types.h"

namespace fq::test {

class FakeWatchMaster final : public graph::WatchMaster {
 public:
  Result<void> Add(const Context&, graph::InputNode& node, model::SourceDef) override {
    std::lock_guard lock(mu_);
    inputs.push_back(&node);
    return {};
  }
  std::string Name() const override { return "wm"; }
  Result<void> Remove(const Context&, graph::InputNode&, model::SourceDef) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }

  std::vector<graph::InputNode*> inputs;

 private:
  std::mutex mu_;
};

}  // namespace fq::test
