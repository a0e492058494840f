// How a layer that reports its statistics to the exposition labels them. A layer made for a
// source labels its series with the source's custom tags (an allow-list of them, followed through
// "register-custom-tags" events) and the histogram's custom attributes as dimensions, one of
// which may rename the metric; a layer without a source (the graph's processors make theirs so)
// reports under its statistic names alone. Shared by the local and merger layers.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/metrics/histogram/contracts.h"

namespace fq::metrics::histogram {

class LayerLabels {
 public:
  // Reports nothing unless `enabled` (the layer reports to Prometheus); labels, the name
  // override and the subscription to the source's tags only when the source id is set too.
  LayerLabels(const HistogramRuntime& runtime, std::string src_id,
              const std::vector<KeyVal>& custom_attrs, bool enabled);
  ~LayerLabels();

  // Whether the layer follows a source's tags: it subscribes at start and removes its series
  // at stop.
  bool enabled() const { return labelled_; }

  // Subscribes `self` to the source's custom tags once; a failure is logged.
  void Subscribe(const std::shared_ptr<model::Subscriber>& self, const std::string& layer_name);
  void Unsubscribe(const model::Subscriber& self);

  // A "register-custom-tags" event with its tags replaces the labels; false for anything else.
  bool Update(const model::EventData& event, const std::string& layer_name);

  // AddRuleMetrics of the statistics under the current labels (none without a source).
  void Report(const std::map<std::string, double>& stats);
  // DeleteLabels of the given statistic names.
  void Delete(const std::vector<std::string>& names);

 private:
  std::map<std::string, std::string> PrepareLabels(const std::map<std::string, std::string>& src);

  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> event_mgr_;
  std::string src_id_;
  bool reports_;
  bool labelled_;
  std::shared_mutex mu_;
  std::map<std::string, std::string> src_tags_;
  std::optional<std::map<std::string, std::string>> dimensions_tags_;
  std::map<std::string, std::string> prometheus_labels_;
  std::string name_override_;
  std::atomic<bool> subscribed_{false};
};

}  // namespace fq::metrics::histogram
