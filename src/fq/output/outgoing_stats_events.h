// The graph's outgoing statistics: every reporting period a destination's streamer hands its
// internal send figures here, and they leave as metric items (bytes, uncompressed bytes, raw
// bytes, lines; per data set when the figures have them) in one "outgoing-stats-flushed" event
// with scope "*". The event's payload is an item::Items.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/item/item.h"
#include "fq/model/pusher.h"
#include "fq/model/records.h"
#include "fq/output/destination_view.h"

namespace fq::output {

class OutgoingStatsEvents final : public model::StreamerOutgoingStatsManager {
 public:
  OutgoingStatsEvents(const DestinationView& runtime, std::string_view integration_name,
                      std::string_view streamer_name);

  // Only the internal figures (`internal` set) are reported; `final` changes nothing.
  void PushOutgoingMetrics(const model::OutgoingStatsPayload& payload, bool final,
                           bool internal) override;

  // "%s-Streamer-%s": the streamer name and the integration name.
  const std::string& Name() const { return name_; }

 private:
  void Report(const item::MetricItem& tmpl, std::string_view format,
              const std::map<model::DataSetType, double>& per_data_set, double total,
              item::Items& out) const;

  std::string name_;
  std::shared_ptr<model::EventManager> event_manager_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<item::Factory> item_factory_;
  Clock* clock_;
  std::unique_ptr<item::MetricItem> bytes_;
  std::unique_ptr<item::MetricItem> uncompressed_bytes_;
  std::unique_ptr<item::MetricItem> raw_bytes_;
  std::unique_ptr<item::MetricItem> lines_;
};

}  // namespace fq::output
