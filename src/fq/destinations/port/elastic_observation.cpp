#include "fq/destinations/port/elastic_observation.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/model/records.h"
#include "fq/model/source_tags.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::port {
namespace {

std::string TagOr(const std::map<std::string, std::string>& tags, const char* key) {
  auto it = tags.find(key);
  return it == tags.end() ? std::string() : it->second;
}

std::optional<double> FloatTag(const std::map<std::string, std::string>& tags, const char* key) {
  auto it = tags.find(key);
  if (it == tags.end()) return std::nullopt;
  return utils::ParseFloatText(it->second);
}

}  // namespace

StrategyElasticObservation::StrategyElasticObservation(const FeatureChecker* features, const Common* common,
                                                       runtime::Logger* logger)
    : features_(features), common_(common), logger_(logger != nullptr ? logger : &runtime::GetDefaultLogger()) {}

std::pair<ElasticEntries, int> StrategyElasticObservation::GetEntries(
    const model::Observations& batch, std::string_view tag,
    const output::CustomTemplates& templates, const ElasticHostFunc& host,
    std::string_view config_id) const {
  ElasticEntries out;
  size_t expected = 0;
  for (const auto& g : batch.Groups) expected += g ? g->Observations.size() : 0;
  out.reserve(expected);
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    const std::string group_host = host ? host(batch.PushOptions, a) : std::string();
    const auto source_tags = model::MapToSourceTags(a.SourceType, &a.CustomTags);
    const std::string logical = model::GetOrConstructLogicalSource(&a.CustomTags, a.SourceType, a.SourceName,
                                                                   source_tags);
    // The same for every observation of the group.
    const std::string environment = TagOr(a.CustomTags, "environment");
    const std::string app = TagOr(a.CustomTags, "app");
    const std::string region = TagOr(a.CustomTags, "region");
    for (const auto& o : g->Observations) {
      if (!o) continue;
      if (logger_->TraceOn()) logger_->Trace("g.Attributes.CustomTags: %v, o.Tags: %v", a.CustomTags, o->Tags);
      const bool message = features_->CanSendAsMessage(*o, a.LogType);
      if (!message && !features_->CanSendAsMetric(*o, a.Name)) continue;
      // Built in place in the list, and taken back out when it is skipped after all.
      ElasticObservation& e = out.emplace_back();
      auto& d = e.Log;
      d.Timestamp = o->Timestamp / 1'000'000;
      d.ConfID = config_id;
      d.Tag = tag;
      d.Host = group_host;
      d.SourceType = a.SourceType;
      d.SourceName = a.SourceName;
      d.StatType = a.StatType;
      d.Name = a.Name;
      d.Type = a.LogType;
      d.CustomSourceTags = source_tags;
      d.LogicalSource = logical;
      d.Environment = environment;
      d.App = app;
      d.Region = region;
      if (!templates.empty()) {
        e.CustomTags = output::FetchCustomTags(
            g.get(), o.get(), tag, templates, [&group_host] { return group_host; }, config_id,
            true);
      }
      if (message) {
        if (o->StringValue) {
          d.Message = *o->StringValue;
        } else {
          d.Message.assign(o->Bytes.begin(), o->Bytes.end());
        }
        if (a.LogType == model::dataset::kFqac) {
          auto capture = o->Tags.find("capture_id");
          if (capture == o->Tags.end()) {
            logger_->Warn("Skipping FQAC log since it does not have a capture ID");
            out.pop_back();
            continue;
          }
          d.FqacID = capture->second;
        } else if (a.LogType == model::dataset::kClusterSample) {
          d.Name = a.LogPattern;
        } else if (a.LogType == model::dataset::kClusterPattern) {
          d.Name = a.LogPattern;
          auto count = FloatTag(o->Tags, "pattern_count");
          if (!count) {
            out.pop_back();
            continue;
          }
          d.Value = *count;
          d.Score = FloatTag(o->Tags, "sentiment_score");
        }
      } else {
        d.Value = o->FloatValue;
      }
    }
  }
  const int n = static_cast<int>(out.size());
  return {std::move(out), n};
}

std::pair<ElasticEntries, model::PushOptions> StrategyElasticObservation::GetAlertEvent(
    const model::AlertRecord& alert, const model::ObservationAttributes&,
    const std::map<std::string, std::string>* rendered_tags) const {
  ElasticObservation e;
  auto& d = e.Log;
  d.Timestamp = alert.Timestamp;
  d.ConfID = common_->ConfigID();
  d.Tag = common_->Tag();
  d.Host = common_->HostName();
  d.SourceType = alert.SourceType;
  d.SourceName = alert.SourceName;
  d.StatType = alert.StatType;
  d.Name = alert.MetricName;
  d.Type = "alert";
  d.Message = Sprintf("FQAC:%s,MetricName:%s,ThresholdDescription:%s", alert.FQAC, alert.MetricName,
                      alert.ThresholdDescription);
  d.FqacID = alert.FQAC;
  d.CustomSourceTags = alert.CustomSourceTags;
  d.LogicalSource = model::GetOrConstructLogicalSource(&alert.CustomTags, alert.SourceType, alert.SourceName,
                                                       alert.CustomSourceTags);
  d.Environment = alert.Environment;
  d.App = alert.App;
  d.Region = alert.Region;
  if (rendered_tags != nullptr) e.CustomTags = *rendered_tags;
  ElasticEntries out;
  out.push_back(std::move(e));
  return {std::move(out), model::PushOptions{}};
}

std::pair<ElasticEntries, model::PushOptions> StrategyElasticObservation::GetHealthEntries(
    const std::vector<model::HealthEntry>&) const {
  return {ElasticEntries{}, model::PushOptions{}};
}

std::unique_ptr<StrategyElasticObservation> NewStrategyElasticObservation(const FeatureChecker* features,
                                                                          const Common* common,
                                                                          runtime::Logger* logger) {
  return std::make_unique<StrategyElasticObservation>(features, common, logger);
}

}  // namespace fq::destinations::port
