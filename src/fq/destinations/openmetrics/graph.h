// OpenMetrics as a graph output ("openmetrics_output"): metric and heartbeat items as samples
// posted with the workflow destination's SubmitMetrics over the destination's own client.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fq/config/v3/config.h"
#include "fq/destinations/openmetrics/openmetrics.h"
#include "fq/net/base_client.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender_destination.h"

namespace fq::destinations::openmetrics {

struct GraphSettings {
  std::string Name;
  std::string Endpoint;
  bool UseLegacy = false;
  std::map<std::string, std::string> CustomTags;  // only with legacy formatting
  std::optional<output::outputbuffer::Config> Buffer;
};

// "failed to create openmetrics push strategy for: %s, err: %v" names a node without an
// endpoint or with a negative buffer setting.
Result<GraphSettings> ParseGraphNode(const config::v3::Node& node);

class OpenMetricsDestination final : public output::SenderDestination<PromMetrics> {
 public:
  ~OpenMetricsDestination() override;
  // Metric and heartbeat items as one list of samples; other items are left out.
  Result<std::vector<output::Converted<PromMetrics>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const PromMetrics& samples) override;
  std::span<const std::string_view> TypeNames() const override;
  Result<std::string> Encode(const PromMetrics& samples) const override;
  Result<PromMetrics> Decode(size_t type_index, std::string_view bytes) const override;

 private:
  friend Result<std::shared_ptr<OpenMetricsDestination>> NewOpenMetricsDestination(
      const output::DestinationView&, const model::Features&, const GraphSettings&);
  OpenMetricsDestination(const output::DestinationView& view, model::Features features,
                         const GraphSettings& settings);
  void Skip(std::string_view what, const Error& why);

  GraphSettings settings_;
  output::CustomTemplates templates_;
};

Result<std::shared_ptr<OpenMetricsDestination>> NewOpenMetricsDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings);

}  // namespace fq::destinations::openmetrics
