// Health contracts: what a component reports, how it registers with the run's health manager
// and how health entries leave the agent, with the do-nothing manager and forwarder.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/model/backend.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"

namespace fq::model {

// "ok" or "nok".
using HealthStatus = std::string;
using fq::kHealthNOK;
using fq::kHealthOK;

// A component's report: the one record of every lifecycle (fq::Component::Health returns it).
using Health = fq::Health;

// The keys the health manager reports in fields of their own rather than as properties.
const std::set<std::string, std::less<>>& ReservedHealthMetricKeys();

// What a report needs of a component to decide whether it is reported: whether its status is
// exactly "nok" and its kind (the text under "component", empty when absent).
struct HealthSummary {
  bool unhealthy = false;
  // Text that lives as long as the program (a literal).
  std::string_view kind;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  // Called from the health manager's task while the component works.
  virtual model::Health Health() = 0;
  // The status and kind Health() would give now, told without making its metrics: a report
  // that builds no entry for a component asks only this. Empty when the reporter cannot tell
  // them more cheaply than Health() does.
  virtual std::optional<HealthSummary> Summary() { return std::nullopt; }
};

// The run's health manager as components see it. Its Name and Stop make it a blocking stopper
// of the run's stop register.
class HealthManager : public runtime::BlockingStopper {
 public:
  virtual void Deregister(std::string_view name) = 0;
  // A second registration under a name replaces the first.
  virtual void Register(std::string_view name, std::shared_ptr<Reporter> reporter) = 0;
  // As Register, but the reporter is dropped after the first report that includes it.
  virtual void RegisterTemporarily(std::string_view name, std::shared_ptr<Reporter> reporter) = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
};

// Stores health entries (the backend pusher is one).
class HealthPusher {
 public:
  virtual ~HealthPusher() = default;
  virtual Result<void> SaveHealth(const Context& ctx, const std::vector<HealthEntry>& entries) = 0;
};

// Hands health entries to the health pushers.
class HealthForwarder {
 public:
  virtual ~HealthForwarder() = default;
  virtual void Forward(const Context& ctx, const std::vector<HealthEntry>& entries) = 0;
};

// Registrations are forgotten at once; Stop does not call `done`.
class NoOpHealthManagerImpl final : public HealthManager {
 public:
  void Deregister(std::string_view) override {}
  std::string Name() const override { return "NoOpHealthManager"; }
  void Register(std::string_view, std::shared_ptr<Reporter>) override {}
  void RegisterTemporarily(std::string_view, std::shared_ptr<Reporter>) override {}
  Result<void> Start(const Context&) override { return Ok(); }
  void Stop(runtime::StopCompletion) override {}
  void SetPusher(std::shared_ptr<HealthPusher>) {}
};

class NoOpHealthForwarderImpl final : public HealthForwarder {
 public:
  void Forward(const Context&, const std::vector<HealthEntry>&) override {}
  std::string Name() const { return "NoOpHealthForwarder"; }
};

// Reports the environment settings table; registered once per run as "safe_env_vars".
class EnvVariableReporter final : public Reporter {
 public:
  // Reads the process's table.
  EnvVariableReporter() : vars_(&runtime::env::ProcessVars()) {}
  explicit EnvVariableReporter(const runtime::Vars& vars) : vars_(&vars) {}
  model::Health Health() override;

 private:
  const runtime::Vars* vars_;
};

// The shared do-nothing manager and forwarder, made once for the process.
const std::shared_ptr<NoOpHealthManagerImpl>& NoOpHealthManager();
const std::shared_ptr<NoOpHealthForwarderImpl>& NoOpHealthForwarder();

}  // namespace fq::model
