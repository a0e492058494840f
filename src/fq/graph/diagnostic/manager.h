// The node diagnostics manager that the runtime holder keeps for graph nodes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/component.h"
#include "fq/model/health.h"

namespace fq::graph::diagnostic {

// A node reports its diagnostics through its health.
using Reporter = model::Reporter;

// Reports the registered nodes' health on its own task from Start to Stop.
class Manager : public Component {
 public:
  virtual void Deregister(std::string_view name) = 0;
  virtual void Register(std::string_view name, std::shared_ptr<Reporter> reporter) = 0;
};

class NoOpManager final : public Manager {
 public:
  void Deregister(std::string_view) override {}
  std::string Name() const override { return "NoOpDiagnosticManager"; }
  void Register(std::string_view, std::shared_ptr<Reporter>) override {}
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  fq::Health Health() override { return LifecycleHealth("diagnostic_manager", false); }
};

}  // namespace fq::graph::diagnostic
