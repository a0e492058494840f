#include "fq/backend/columnfilter/filter.h"

#include <algorithm>
#include <set>

#include "fq/model/core.h"

namespace fq::backend::columnfilter {

std::optional<std::string_view> MetricCategory(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (model::ResourceStatNames().contains(name)) return "resource";
  if (name == "heartbeat") return "heartbeat";
  if (model::IncomingOutgoingMetricNames().contains(name)) return "incoming_outgoing";
  if (name.starts_with("fq_k8s_traffic")) return "ebpf";
  if (name.starts_with("fq_k8s_metric")) return "k8s";
  return "processor";
}

bool NeverDropped(std::string_view column) {
  static const std::set<std::string, std::less<>> kColumns = {
      "host", "tag", "namespace_name", "controllerName", "controllerKind", "container_name",
      "sourceType"};
  return kColumns.contains(column);
}

MetricColumnFilter::MetricColumnFilter(runtime::Logger& logger,
                                       const std::vector<model::DroppedColumn>& columns) {
  std::vector<std::string> exceptions;
  std::vector<std::string> refused;
  std::vector<std::string> dropped;
  std::vector<Trie::Record> records;
  for (const auto& c : columns) {
    exceptions.insert(exceptions.end(), c.Exceptions.begin(), c.Exceptions.end());
    if (NeverDropped(c.Name)) {
      refused.push_back(c.Name);
      continue;
    }
    dropped.push_back(c.Name);
    Trie::Condition condition;
    if (!c.MetricCategories.empty()) {
      condition = [categories = c.MetricCategories](std::string_view category) {
        return std::find(categories.begin(), categories.end(), category) != categories.end();
      };
    }
    records.push_back({c.Name, std::move(condition)});
  }
  if (!refused.empty()) logger.Error("Following metric columns can not be dropped, %v", refused);
  if (!records.empty()) {
    logger.Debug("Following metric columns will be dropped, %v", dropped);
    drop_.emplace(std::initializer_list<Trie::Option>{Trie::WithPrefixSearch(),
                                                      Trie::WithRecords(std::move(records))});
  }
  if (!exceptions.empty()) {
    logger.Debug("Following metric columns will be kept, %v", exceptions);
    keep_.emplace(std::initializer_list<Trie::Option>{Trie::WithPrefixSearch(),
                                                      Trie::WithWords(std::move(exceptions))});
  }
}

void MetricColumnFilter::DropAttributeColumns(std::map<std::string, std::string>& attributes,
                                              std::string_view metric_name) const {
  if (!drop_) return;
  auto category = MetricCategory(metric_name);
  for (auto it = attributes.begin(); it != attributes.end();) {
    const std::string& key = it->first;
    bool drop = !NeverDropped(key) &&
                !(keep_ && keep_->Has({.Word = key, .MatchConditionParam = std::nullopt})) &&
                drop_->Has({.Word = key, .MatchConditionParam = category});
    it = drop ? attributes.erase(it) : std::next(it);
  }
}

DefaultConfigurator::DefaultConfigurator(std::shared_ptr<model::EventManager> events,
                                         std::shared_ptr<runtime::Logger> logger,
                                         const std::vector<model::DroppedColumn>& agent_columns,
                                         const model::AgentLogIngestResourcePayload* self_conf)
    : events_(std::move(events)),
      logger_(logger ? std::move(logger)
                     : std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                        [](runtime::Logger*) {})) {
  if (!agent_columns.empty()) {
    filter_ = std::make_shared<const MetricColumnFilter>(*logger_, agent_columns);
    agent_setting_present_ = true;
    logger_->Info(
        "Agent config has metric column options, column options from org settings will not be "
        "honored.");
    return;
  }
  SetColumnOptions(self_conf);
}

void DefaultConfigurator::SetColumnOptions(const model::AgentLogIngestResourcePayload* conf) {
  std::vector<model::DroppedColumn> columns;
  if (conf != nullptr && conf->MetricReportConf && conf->MetricReportConf->MetricColumnOptions) {
    columns = conf->MetricReportConf->MetricColumnOptions->DroppedColumns;
  }
  filter_ = std::make_shared<const MetricColumnFilter>(*logger_, columns);
}

void DefaultConfigurator::DropAttributeColumns(std::map<std::string, std::string>& attributes,
                                               std::string_view metric_name) {
  filter_.load()->DropAttributeColumns(attributes, metric_name);
}

Result<void> DefaultConfigurator::Start(const Context&) {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  if (!agent_setting_present_ && events_) {
    if (auto r = events_->Subscribe(model::kAgentSelfConfigurationChangedEvent, "",
                                    shared_from_this());
        !r) {
      logger_->Debug("%s could not subscribe to event: %s, err: %v", Name(),
                     model::kAgentSelfConfigurationChangedEvent, r.error());
    }
  }
  logger_->Debug("%s started", Name());
  return Ok();
}

Result<void> DefaultConfigurator::Stop(const Context&) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  if (!agent_setting_present_ && events_) {
    events_->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
  }
  logger_->Debug("%s stopped", Name());
  return Ok();
}

void DefaultConfigurator::ProcessEvent(const model::EventData& event) {
  // The agent configuration's columns win over the organisation's.
  if (event.Type != model::kAgentSelfConfigurationChangedEvent || agent_setting_present_) return;
  using Conf = std::shared_ptr<model::AgentLogIngestResourcePayload>;
  if (const Conf* conf = event.Payload.As<Conf>()) {
    SetColumnOptions(conf->get());
    return;
  }
  if (const auto* value = event.Payload.As<model::AgentLogIngestResourcePayload>()) {
    SetColumnOptions(value);
    return;
  }
  logger_->Debug(
      "%s received event:AgentSelfConfigurationChangedEvent with incompatible payload type. "
      "want: core.AgentLogIngestResourcePayload, got: %s",
      Name(), event.Payload.TypeName());
}

std::shared_ptr<DefaultConfigurator> NewDefaultConfigurator(
    std::shared_ptr<model::EventManager> events, std::shared_ptr<runtime::Logger> logger,
    const std::vector<model::DroppedColumn>& agent_columns,
    const model::AgentLogIngestResourcePayload* self_conf) {
  return std::make_shared<DefaultConfigurator>(std::move(events), std::move(logger),
                                               agent_columns, self_conf);
}

}  // namespace fq::backend::columnfilter
