/*
 * Keeps one set of Prometheus labels for a layer and reports or deletes the layer's statistics
 * under it. The constructor builds the labels from the source's current tags and the custom
 * attributes, and a tags event rebuilds them through the same PrepareLabels. The event path
 * replaces tags and labels under an exclusive lock, while reporting and deleting share the lock
 * and so see one complete set. The metric name override and the dimensions are fixed at
 * construction.
 */
#include "fq/metrics/histogram/layer_labels.h"

#include <mutex>
#include <string_view>

#include "fq/metrics/promstats.h"

namespace fq::metrics::histogram {
namespace {

const std::vector<std::string_view>& LabelAllowList() {
  static const std::vector<std::string_view> list = {
      "globPath",       "containerName",         "imageName",    "container_name", "namespace_name",
      "controllerKind", "controllerLogicalName", "logicalSource"};
  return list;
}

}  // namespace

LayerLabels::LayerLabels(const HistogramRuntime& runtime, std::string src_id,
                         const std::vector<KeyVal>& custom_attrs, bool enabled)
    : logger_(runtime.Logger()),
      event_mgr_(runtime.GetEventManager()),
      src_id_(std::move(src_id)),
      reports_(enabled),
      labelled_(enabled && !src_id_.empty()) {
  // Without a source the label set stays empty and the custom attributes are not read, so no name
  // override applies either.
  if (!labelled_) return;
  if (auto provider = runtime.GetAttributeProvider()) {
    src_tags_ = provider->GetCustomTags(src_id_).Tags;
  }
  if (!custom_attrs.empty()) {
    dimensions_tags_.emplace();
    for (const auto& kv : custom_attrs) {
      if (kv.Key == kMetricNameOverrideKey) {
        name_override_ = kv.Val;
      } else {
        (*dimensions_tags_)[kv.Key] = kv.Val;
      }
    }
  }
  prometheus_labels_ = PrepareLabels(src_tags_);
}

LayerLabels::~LayerLabels() = default;

void LayerLabels::Subscribe(const std::shared_ptr<model::Subscriber>& self,
                            const std::string& layer_name) {
  if (!labelled_ || !event_mgr_) return;
  // The exchange lets one caller through; a failed subscription clears the flag again, so a later
  // call can retry and Unsubscribe has nothing to undo.
  if (subscribed_.exchange(true)) return;
  if (auto sub = event_mgr_->Subscribe(model::kRegisterCustomTagsEvent, src_id_, self); !sub) {
    subscribed_ = false;
    logger_->Error("Layer %s couldn't subscribe to %s events of source %s, err: %v", layer_name,
                   model::kRegisterCustomTagsEvent, src_id_, sub.error());
  }
}

// Does its work once per subscription, so a layer may call it both on stop and in its destructor.
void LayerLabels::Unsubscribe(const model::Subscriber& self) {
  if (!subscribed_.exchange(false)) return;
  if (event_mgr_) event_mgr_->Unsubscribe(model::kRegisterCustomTagsEvent, src_id_, self);
}

bool LayerLabels::Update(const model::EventData& event, const std::string& layer_name) {
  if (event.Type != model::kRegisterCustomTagsEvent) return false;
  const auto* data = event.Payload.As<model::TagsData>();
  if (data == nullptr) return true;  // the event this layer follows, without tags: ignored
  std::unique_lock tags(mu_);
  logger_->Trace(
      "Updating srcTags of layer %s for source %s, old tags are: %v and new tags are: %v",
      layer_name, src_id_, src_tags_, data->Tags);
  src_tags_ = data->Tags;
  prometheus_labels_ = PrepareLabels(src_tags_);
  return true;
}

void LayerLabels::Report(const std::map<std::string, double>& stats) {
  if (!reports_) return;
  std::shared_lock tags(mu_);
  promstats::AddRuleMetrics(stats, prometheus_labels_, name_override_);
}

void LayerLabels::Delete(const std::vector<std::string>& names) {
  if (!labelled_) return;
  std::shared_lock tags(mu_);
  promstats::DeleteLabels(names, name_override_, prometheus_labels_);
}

// Tags outside the allow-list are dropped, and dimensions are written last so that they win: tags
// {imageName: a, zone: b} with the dimension imageName = c give {imageName: c}.
std::map<std::string, std::string> LayerLabels::PrepareLabels(
    const std::map<std::string, std::string>& src) {
  std::map<std::string, std::string> labels;
  for (auto key : LabelAllowList()) {
    if (auto it = src.find(std::string(key)); it != src.end()) labels[it->first] = it->second;
  }
  if (dimensions_tags_) {
    for (const auto& [k, v] : *dimensions_tags_) labels[k] = v;
  }
  return labels;
}

}  // namespace fq::metrics::histogram
