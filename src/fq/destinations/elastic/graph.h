// Elasticsearch as a graph output ("elastic_output"): every item becomes one document of the
// endpoint's index, the item's JSON form with "_timestamp" written as "@timestamp" and "_type"
// as "__type" (the data type). Documents go through the log store's bulk writer, and a send
// waits until each of its documents is confirmed or refused. The items themselves are never
// changed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/config/v3/config.h"
#include "fq/destinations/elastic/elastic.h"
#include "fq/output/destination_view.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender_destination.h"

namespace fq::destinations::elastic {

inline constexpr Duration kGraphSendTimeout = std::chrono::seconds(60);

struct GraphSettings {
  std::string Name;
  es::Endpoint Endpoint;
  std::optional<output::outputbuffer::Config> Buffer;
  // How long one send waits for its documents' confirmations.
  Duration SendTimeout = kGraphSendTimeout;
};

// "failed to create elasticsearch push strategy for: %s, err: %v" names a node without an
// index or with a negative buffer setting.
Result<GraphSettings> ParseGraphNode(const config::v3::Node& node);

// One item's document and what it counts for.
struct GraphDocument {
  std::string LogicalSource;
  std::string DataType;
  int64_t RawSize = 0;
  std::string JSON;
};
const codec::Record<GraphDocument>& DescribeRecord(const GraphDocument*);
using GraphDocuments = std::vector<GraphDocument>;

// The documents of one call, with what could not be made of the rest.
struct GraphBatch {
  GraphDocuments Documents;
  int64_t Items = 0;    // items given, the skipped ones included
  std::string LastErr;  // why the last skipped item was left out
};
const codec::Record<GraphBatch>& DescribeRecord(const GraphBatch*);

// The document of an item from its data map (read, never changed), its timestamp and its data
// type.
Result<std::string> GraphDocumentJSON(const ValueMap* data, int64_t timestamp,
                                      std::string_view data_type);

class ElasticDestination final : public output::SenderDestination<GraphBatch> {
 public:
  ~ElasticDestination() override;
  // Every item of the batch as one document of one bulk request.
  Result<std::vector<output::Converted<GraphBatch>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  // A batch none of whose items made a document fails for good: no attempt can send it.
  output::SendOutcome Send(const Context& ctx, const GraphBatch& batch) override;
  std::span<const std::string_view> TypeNames() const override;
  Result<std::string> Encode(const GraphBatch& batch) const override;
  Result<GraphBatch> Decode(size_t type_index, std::string_view bytes) const override;
  // Items left out because they could not be viewed or encoded.
  int64_t Skipped() const { return skipped_.load(); }

 private:
  friend Result<std::shared_ptr<ElasticDestination>> NewElasticDestination(
      const output::DestinationView&, const model::Features&, const GraphSettings&,
      const RepoMaker&);
  ElasticDestination(const output::DestinationView& view, model::Features features,
                     const GraphSettings& settings);
  GraphSettings settings_;
  std::shared_ptr<Repository> repo_;
  std::atomic<int64_t> skipped_{0};
};

Result<std::shared_ptr<ElasticDestination>> NewElasticDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings, const RepoMaker& make_repo = DefaultRepoMaker());

}  // namespace fq::destinations::elastic
