// Datadog as a graph output ("datadog_output"): metric and heartbeat items as series, log-like
// items (and unhealthy components, and alerts when asked) as gzip-compressed log batches, alerts
// as events, sent with the workflow destination's submitters over the destination's own client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/destinations/datadog/payload.h"
#include "fq/net/base_client.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender_destination.h"

namespace fq::destinations::datadog {

struct GraphSettings {
  std::string Name;
  Hosts Ingestion;  // API key and hosts
  bool AlertAsLog = false;
  std::optional<output::outputbuffer::Config> Buffer;
  // The base HTTP client; the shared default one (no overall time-out) when null.
  std::shared_ptr<net::HttpClient> Base;
};

// "failed to create datadog push strategy for: %s, err: %v" names a node without an API key
// or with a negative buffer setting.
Result<GraphSettings> ParseGraphNode(const config::v3::Node& node);

// One request: a series body (or the series when they have no body), a log batch or an event.
using GraphRequest = Request;

class DatadogDestination final : public output::SenderDestination<GraphRequest> {
 public:
  ~DatadogDestination() override;
  // Series first, then the log batches, then one request per event.
  Result<std::vector<output::Converted<GraphRequest>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const GraphRequest& request) override;
  std::span<const std::string_view> TypeNames() const override;
  size_t TypeIndex(const GraphRequest& request) const override;
  Result<std::string> Encode(const GraphRequest& request) const override;
  Result<GraphRequest> Decode(size_t type_index, std::string_view bytes) const override;
  const Endpoints& endpoints() const { return endpoints_; }

 private:
  friend Result<std::shared_ptr<DatadogDestination>> NewDatadogDestination(
      const output::DestinationView&, const model::Features&, const GraphSettings&);
  DatadogDestination(const output::DestinationView& view, model::Features features,
                     const GraphSettings& settings);
  void Skip(std::string_view what, const Error& why);
  std::vector<std::string> MetricTags(item::DefaultItem& view, std::string_view kind) const;

  GraphSettings settings_;
  Endpoints endpoints_;
};

Result<std::shared_ptr<DatadogDestination>> NewDatadogDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings);

}  // namespace fq::destinations::datadog
