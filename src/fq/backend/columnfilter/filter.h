// Attribute columns dropped from metric data points before they reach the backend's metric
// stores: rules of column names (a trailing "*" matches any longer name with that start), their
// exceptions and the metric categories they apply to. The configurator holds the rules in force:
// the agent configuration's when it lists any, else the organisation's, replaced whenever the
// backend sends a new self-configuration.
//
//   auto f = columnfilter::NewDefaultConfigurator(events, logger, agent_columns, self_conf);
//   f->Start(ctx);
//   f->DropAttributeColumns(point.Attributes, point.Name);
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/atomic_shared.h"
#include "fq/base/trie.h"
#include "fq/model/backend.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/records.h"
#include "fq/runtime/logger.h"

namespace fq::backend::columnfilter {

inline constexpr std::string_view kConfiguratorName = "DefaultMetricColumnFilterConfigurator";

// "resource", "heartbeat", "incoming_outgoing", "ebpf", "k8s" or "processor"; none for an
// empty name.
std::optional<std::string_view> MetricCategory(std::string_view metric_name);

// Columns never dropped, whatever the rules say.
bool NeverDropped(std::string_view column);

class MetricColumnFilter {
 public:
  MetricColumnFilter(runtime::Logger& logger, const std::vector<model::DroppedColumn>& columns);
  // Deletes the dropped columns of the metric from `attributes`.
  void DropAttributeColumns(std::map<std::string, std::string>& attributes,
                            std::string_view metric_name) const;

 private:
  std::optional<Trie> drop_;
  std::optional<Trie> keep_;
};

class DefaultConfigurator final : public model::MetricColumnFilterConfigurator,
                                  public model::Subscriber,
                                  public std::enable_shared_from_this<DefaultConfigurator> {
 public:
  DefaultConfigurator(std::shared_ptr<model::EventManager> events,
                      std::shared_ptr<runtime::Logger> logger,
                      const std::vector<model::DroppedColumn>& agent_columns,
                      const model::AgentLogIngestResourcePayload* self_conf);

  void DropAttributeColumns(std::map<std::string, std::string>& attributes,
                            std::string_view metric_name) override;
  std::string Name() const override { return std::string(kConfiguratorName); }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& ctx) override;
  void ProcessEvent(const model::EventData& event) override;

 private:
  void SetColumnOptions(const model::AgentLogIngestResourcePayload* conf);

  std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<runtime::Logger> logger_;
  bool agent_setting_present_ = false;
  std::atomic<int32_t> running_{0};
  AtomicShared<const MetricColumnFilter> filter_;
};

std::shared_ptr<DefaultConfigurator> NewDefaultConfigurator(
    std::shared_ptr<model::EventManager> events, std::shared_ptr<runtime::Logger> logger,
    const std::vector<model::DroppedColumn>& agent_columns,
    const model::AgentLogIngestResourcePayload* self_conf);

}  // namespace fq::backend::columnfilter
