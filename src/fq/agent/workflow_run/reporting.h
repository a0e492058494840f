// The reporters of a workflow: what they are made from, and the run's default factory.
//
//   auto made = DefaultWorkflowReporters()(ctx, {.workflow = "w", .pusher = fan_out, ...});
//   for (auto& s : *made) stoppers.Add(std::move(s));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/runtime/stop_register.h"

namespace fq::model {
class EventManager;
class StoppableNotifier;
class StoppablePusher;
}  // namespace fq::model
namespace fq::workflow::store {
class Provider;
class RuleContextLogProvider;
}  // namespace fq::workflow::store

namespace fq::agent {

// What a workflow's reporters are made from.
struct WorkflowReporterRequest {
  std::string workflow;
  std::shared_ptr<model::StoppablePusher> pusher;  // the streaming fan-out
  std::shared_ptr<model::StoppableNotifier> notifier;
  std::shared_ptr<workflow::store::RuleContextLogProvider> rule_contexts;
  std::shared_ptr<workflow::store::Provider> store;
  // The cluster reporter's fan-out ("%s_clustering", no backend pusher) and settings; the
  // pusher is absent when the workflow runs no cluster rule.
  std::shared_ptr<model::StoppablePusher> cluster_pusher;
  int64_t samples_per_cluster = 0;
  bool include_pattern_info_in_samples = false;
  std::shared_ptr<model::EventManager> events;
};
// Builds and starts the reporters of one workflow and returns what the run must stop.
using WorkflowReporterFactory =
    std::function<Result<std::vector<std::shared_ptr<runtime::Stopper>>>(
        const Context& ctx, const WorkflowReporterRequest& request)>;

// The observation reporter of every workflow and the cluster reporter of one that runs a cluster
// rule, on the process holder's reporter view.
WorkflowReporterFactory DefaultWorkflowReporters();

}  // namespace fq::agent
