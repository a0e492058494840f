// The node diagnostics manager: every report interval (60 s unless the backend's
// self-configuration asks for another one for a while) it turns each registered node's
// health into a "diagnostic" health item and emits them as "node-health-reported".
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/item/factory.h"
#include "fq/model/backend.h"
#include "fq/model/event.h"
#include "fq/runtime/logger.h"

namespace fq::graph::diagnostic {

inline constexpr std::string_view kManagerName = "NodeDiagnosticsManager";
inline constexpr Duration kDefaultReportInterval = std::chrono::seconds(60);

// What the diagnostics manager takes from the run.
struct DiagnosticsView {
  std::string org_id;
  std::string config_id;
  std::string tag;
  std::shared_ptr<model::EventManager> event_manager;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();
};

// The payload of "node-health-reported".
using NodeHealthItems = std::shared_ptr<const item::Items>;

struct ManagerOptions {
  // A non-zero interval replaces the 60 seconds.
  Duration report_interval{0};
};

class NodeDiagnosticsManager : public Manager, public model::Subscriber {
 public:
  // The manager's own Name; Subscriber's is the same.
  std::string Name() const override = 0;
  // Applies a diagnostic report configuration now (it takes effect at the next tick).
  virtual void ApplyReportConfiguration(
      const std::shared_ptr<model::DiagnosticReportConfiguration>& conf) = 0;
  // The interval the reporting ticks at now.
  virtual Duration ActiveInterval() const = 0;
};

Result<std::shared_ptr<NodeDiagnosticsManager>> NewManager(
    DiagnosticsView runtime, std::string host,
    std::shared_ptr<const model::AgentLogIngestResourcePayload> self_configuration,
    ManagerOptions options = {});

}  // namespace fq::graph::diagnostic
