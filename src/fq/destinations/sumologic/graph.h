// The HTTP source as a graph output ("sumologic_output"). By default every item is sent as its
// own JSON document, grouped per source name and field set into one request of documents one
// per line. With legacy formatting and send-as-JSON every item goes out as a flattened JSON
// observation through the workflow destination's sender; with legacy formatting alone items
// become the workflow destination's log lines (grouped per legacy name and field set) and
// metric samples (one request each).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/destinations/sumologic/sumologic.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender_destination.h"

namespace fq::destinations::sumologic {

struct GraphSettings {
  std::string Name;
  std::string Endpoint;
  bool UseLegacy = false;
  bool SendAsJSON = false;
  std::map<std::string, std::string> CustomTags;
  std::optional<output::outputbuffer::Config> Buffer;
};

// "failed to create sumologic push strategy for: %s, err: %v" names a node without an
// endpoint or with a negative buffer setting.
Result<GraphSettings> ParseGraphNode(const config::v3::Node& node);

// Source name -> field header -> JSON documents.
using DocumentBatch = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// One request: documents, flattened JSON observations, or the legacy logs or metrics.
using GraphRequest = std::variant<DocumentBatch, JSONBatch, LogBatch, MetricBatch>;

class SumoLogicDestination final : public output::SenderDestination<GraphRequest> {
 public:
  ~SumoLogicDestination() override;
  Result<std::vector<output::Converted<GraphRequest>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const GraphRequest& request) override;
  std::span<const std::string_view> TypeNames() const override;
  size_t TypeIndex(const GraphRequest& request) const override { return request.index(); }
  Result<std::string> Encode(const GraphRequest& request) const override;
  Result<GraphRequest> Decode(size_t type_index, std::string_view bytes) const override;

 private:
  friend Result<std::shared_ptr<SumoLogicDestination>> NewSumoLogicDestination(
      const output::DestinationView&, const model::Features&, const GraphSettings&);
  SumoLogicDestination(const output::DestinationView& view, model::Features features,
                       const GraphSettings& settings);
  Result<std::optional<model::StreamStats>> SubmitDocuments(const Context& ctx,
                                                            const DocumentBatch& batch) const;
  Result<void> LegacyConvert(const std::vector<item::Item*>& items,
                             std::vector<output::Converted<GraphRequest>>& out);
  Result<void> SendOne(const net::Request& r) const;
  void Skip(std::string_view what, const Error& why);

  GraphSettings settings_;
  output::CustomTemplates templates_;
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stats_;
};

Result<std::shared_ptr<SumoLogicDestination>> NewSumoLogicDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings);

}  // namespace fq::destinations::sumologic
