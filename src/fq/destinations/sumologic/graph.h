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
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/destinations/sumologic/sumologic.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/streaming_destination.h"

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

class PushStrategy final : public output::StreamingDestination {
 public:
  ~PushStrategy() override;
  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) override;

 private:
  friend Result<std::shared_ptr<PushStrategy>> NewPushStrategy(const output::DestinationView&,
                                                               const model::Features&,
                                                               const GraphSettings&);
  PushStrategy(const output::DestinationView& view, model::Features features,
               const GraphSettings& settings);
  Result<std::optional<model::StreamStats>> SubmitDocuments(const Context& ctx,
                                                            const output::Payload& data) const;
  Result<std::optional<model::StreamStats>> SubmitJSON(const Context& ctx,
                                                       const output::Payload& data) const;
  Result<std::optional<model::StreamStats>> SubmitLegacyLogs(const Context& ctx,
                                                             const output::Payload& data) const;
  Result<std::optional<model::StreamStats>> SubmitLegacyMetrics(
      const Context& ctx, const output::Payload& data) const;
  Result<void> LegacyPush(const std::vector<item::Item*>& items,
                          const model::PushOptions& options);
  Result<void> SendOne(const net::Request& r) const;
  void Skip(std::string_view what, const Error& why);

  GraphSettings settings_;
  output::CustomTemplates templates_;
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stats_;
};

Result<std::shared_ptr<PushStrategy>> NewPushStrategy(const output::DestinationView& view,
                                                      const model::Features& features,
                                                      const GraphSettings& settings);

}  // namespace fq::destinations::sumologic
