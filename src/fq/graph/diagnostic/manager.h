// The node diagnostics manager that the runtime holder keeps for graph nodes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fq/model/health.h"
#include "fq/runtime/stop_register.h"

namespace fq::graph::diagnostic {

// A node reports its diagnostics through its health.
using Reporter = model::Reporter;

class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Deregister(std::string_view name) = 0;
  virtual std::string Name() const = 0;
  virtual void Register(std::string_view name, std::shared_ptr<Reporter> reporter) = 0;
  virtual void Start() = 0;
  // Stops the reporting, then signals `done` once.
  virtual void Stop(runtime::StopCompletion done) = 0;
};

class NoOpManager final : public Manager {
 public:
  void Deregister(std::string_view) override {}
  std::string Name() const override { return "NoOpDiagnosticManager"; }
  void Register(std::string_view, std::shared_ptr<Reporter>) override {}
  void Start() override {}
  void Stop(runtime::StopCompletion) override {}
};

}  // namespace fq::graph::diagnostic
