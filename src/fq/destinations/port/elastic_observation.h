// Elasticsearch-style documents of observation batches and alerts, for the destinations that
// send log documents themselves (Elasticsearch, Kafka): this strategy only builds the entries.
//
//   auto s = NewStrategyElasticObservation(&features, &common);
//   auto [docs, n] = s->GetEntries(batch, tag, templates, host_of, config_id);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/destinations/port/strategy.h"
#include "fq/stores/elastic/documents.h"

namespace fq::runtime {
class Logger;
}

namespace fq::destinations::port {

// One log document and the custom tags rendered for it (absent when the destination has no
// custom-tag templates); how the two meet on the wire is the destination's business.
struct ElasticObservation {
  stores::elastic::Log Log;
  std::optional<std::map<std::string, std::string>> CustomTags;
};
using ElasticEntries = std::vector<ElasticObservation>;

// The host of one observation group, from the batch's push options and the group's attributes.
using ElasticHostFunc =
    std::function<std::string(const model::PushOptions& options, const model::ObservationAttributes& attributes)>;

class StrategyElasticObservation {
 public:
  // `logger` null: the default logger.
  StrategyElasticObservation(const FeatureChecker* features, const Common* common,
                             runtime::Logger* logger = nullptr);

  std::string_view TypeName() const { return "StrategyElasticObservation"; }
  // One document per observation that can be sent as a message or a metric; an anomaly
  // capture without "capture_id" and a pattern without a numeric "pattern_count" are skipped.
  // `host` is asked once per group.
  std::pair<ElasticEntries, int> GetEntries(const model::Observations& batch, std::string_view tag,
                                            const output::CustomTemplates& templates,
                                            const ElasticHostFunc& host,
                                            std::string_view config_id) const;
  // Exactly one alert document carrying `rendered_tags`; push options with every flag cleared.
  std::pair<ElasticEntries, model::PushOptions> GetAlertEvent(
      const model::AlertRecord& alert, const model::ObservationAttributes& attributes,
      const std::map<std::string, std::string>* rendered_tags) const;
  // These destinations send no health documents: always empty.
  std::pair<ElasticEntries, model::PushOptions> GetHealthEntries(
      const std::vector<model::HealthEntry>& entries) const;

 private:
  const FeatureChecker* features_;
  const Common* common_;
  runtime::Logger* logger_;
};

std::unique_ptr<StrategyElasticObservation> NewStrategyElasticObservation(const FeatureChecker* features,
                                                                          const Common* common,
                                                                          runtime::Logger* logger = nullptr);

}  // namespace fq::destinations::port
