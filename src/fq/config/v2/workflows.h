// Workflows of a workflow document: the inputs they read (by label), their processors, filters,
// thresholds, destinations and run conditions; and the named run conditions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/codec/record_fwd.h"
#include "fq/config/v2/env.h"
#include "fq/config/v2/inputs.h"

namespace fq::model {
class EventManager;
class Pusher;
class StoppableNotifier;
class StoppablePusher;
struct ThresholdDef;
}  // namespace fq::model

namespace fq::config::v2 {

// Builds the fan-out over a workflow's pushers; the output framework's multi-pusher.
using MultiPusherFactory = std::function<std::shared_ptr<model::StoppablePusher>(
    std::string_view name, std::vector<std::shared_ptr<model::StoppablePusher>> pushers,
    model::EventManager& events)>;
// Builds the fan-out over a workflow's notifiers; the output framework's multi-notifier.
using MultiNotifierFactory = std::function<Result<std::shared_ptr<model::StoppableNotifier>>(
    std::string_view name, std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers,
    model::EventManager& events, model::Pusher* alert_pusher)>;

using PusherMap = std::map<std::string, std::shared_ptr<model::StoppablePusher>>;
using NotifierMap = std::map<std::string, std::shared_ptr<model::StoppableNotifier>>;

struct WorkflowConfig {
  std::string Name;  // display name; the assembly replaces it by the workflow's key
  std::string Description;
  std::vector<std::string> InputLabels;
  std::vector<std::string> Processors;
  std::vector<std::string> Destinations;
  std::vector<std::string> Thresholds;
  std::vector<std::string> Filters;
  std::string ExpiresIn;  // "2024-03-01T12:00:00.000Z"
  std::vector<std::string> EnabledHosts;
  std::vector<std::string> Conditions;
  std::string Filter;
  bool ClusterAgentOnly = false;

  // Not expired at the clock's time. An unreadable expiry logs an error and counts as expired.
  bool IsActive(const Clock& clock = SystemClock(), const Environment& env = {}) const;
  // The groups of the workflow's labels that `groups` holds, in the order of the labels.
  std::vector<Inputs> GetSources(const std::map<std::string, Inputs>& groups) const;
  // The definitions of the workflow's thresholds that `defs` holds, in order.
  std::vector<model::ThresholdDef> GetThresholdDefs(
      const std::map<std::string, model::ThresholdDef>& defs) const;

  // The fan-out over the workflow's stream destinations in the order of "destinations" (the
  // pushers whose features include "archive" left out), followed by the backend pusher when
  // `include_backend` is set and `pushers` holds it.
  std::shared_ptr<model::StoppablePusher> GetStreamingMultiPusher(
      std::string_view name, const PusherMap& pushers, std::string_view version,
      bool include_backend, model::EventManager& events,
      const MultiPusherFactory& new_multi_pusher) const;
  // The fan-out over the workflow's archive destinations; none when it has none.
  std::shared_ptr<model::StoppablePusher> GetCustomerArchiveMultiPusher(
      std::string_view name, const PusherMap& pushers, std::string_view version,
      model::EventManager& events, const MultiPusherFactory& new_multi_pusher) const;
  // The fan-out over the workflow's notifiers, also when it has none.
  Result<std::shared_ptr<model::StoppableNotifier>> GetNotifier(
      std::string_view name, const NotifierMap& notifiers, model::EventManager& events,
      model::Pusher* alert_pusher, const MultiNotifierFactory& new_multi_notifier) const;
};

// Condition types a referenced condition may have.
inline constexpr std::string_view kConditionOnDemand = "on_demand";
inline constexpr std::string_view kConditionSourceVersionChange = "source_version_change";

struct WorkflowCondition {
  std::string Type;
  std::string Name;

  const std::string& GetType() const { return Type; }
  const std::string& GetName() const { return Name; }
};

const codec::Record<WorkflowConfig>& DescribeRecord(const WorkflowConfig*);
const codec::Record<WorkflowCondition>& DescribeRecord(const WorkflowCondition*);

}  // namespace fq::config::v2
