// A watch master that accepts every source and feeds nothing (or, with a refusal text, refuses
// every source with that error): graph tests that only need input nodes to start and stop. It
// keeps the input nodes added, in order.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fq/graph/types.h"

namespace fq::test {

class FakeWatchMaster final : public graph::WatchMaster {
 public:
  FakeWatchMaster() = default;
  explicit FakeWatchMaster(std::string refusal) : refusal_(std::move(refusal)) {}

  Result<void> Add(const Context&, graph::InputNode& node, model::SourceDef) override {
    if (refusal_) return Errorf("%s", *refusal_);
    std::lock_guard lock(mu_);
    inputs.push_back(&node);
    return {};
  }
  std::string Name() const override { return "wm"; }
  Result<void> Remove(const Context&, graph::InputNode&, model::SourceDef) override { return {}; }
  Result<void> Start(const Context&) override {
    running_ = true;
    return {};
  }
  Result<void> Stop(const Context&) override {
    running_ = false;
    return {};
  }
  fq::Health Health() override { return LifecycleHealth("watch_master", running_.load()); }

  std::vector<graph::InputNode*> inputs;

 private:
  std::optional<std::string> refusal_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
};

}  // namespace fq::test
