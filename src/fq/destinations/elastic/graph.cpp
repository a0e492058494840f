#include "fq/destinations/elastic/graph.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/destinations/frame/graph_buffer.h"
#include "fq/item/factory.h"
#include "fq/output/convert.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::destinations::elastic {
namespace {

// A document already in its JSON form.
class JSONEntry final : public es::CustomEntry {
 public:
  explicit JSONEntry(std::string json) : json_(std::move(json)) {}
  void WriteJson(codec::JsonWriter& w) const override { w.Raw(json_); }

 private:
  std::string json_;
};

}  // namespace

const codec::Record<GraphDocument>& DescribeRecord(const GraphDocument*) {
  static const auto r = codec::Record<GraphDocument>("ElasticGraphDocument")
                            .Field("logical_source", "LogicalSource", &GraphDocument::LogicalSource)
                            .Field("data_type", "DataType", &GraphDocument::DataType)
                            .Field("raw_size", "RawSize", &GraphDocument::RawSize)
                            .Field("json", "JSON", &GraphDocument::JSON)
                            .Done();
  return r;
}

const codec::Record<GraphBatch>& DescribeRecord(const GraphBatch*) {
  static const auto r = codec::Record<GraphBatch>("ElasticGraphBatch")
                            .Field("documents", "Documents", &GraphBatch::Documents)
                            .Field("items", "Items", &GraphBatch::Items)
                            .Field("last_err", "LastErr", &GraphBatch::LastErr)
                            .Done();
  return r;
}

Result<GraphSettings> ParseGraphNode(const config::v3::Node& node) {
  const auto& o = node.Output;
  GraphSettings s;
  s.Name = node.Name;
  s.Endpoint.CloudID = o.CloudID;
  s.Endpoint.Addresses = o.Addresses;
  s.Endpoint.Token = o.Token;
  s.Endpoint.Username = o.Username;
  s.Endpoint.Password = o.Password;
  s.Endpoint.Index = o.Index;
  s.Endpoint.Region = o.Region;
  s.Endpoint.RoleARN = o.RoleARN;
  s.Endpoint.ExternalID = o.ExternalID;
  auto fail = [&node](std::string why) {
    return Errorf("failed to create elasticsearch push strategy for: %s, err: %v", node.Name, why);
  };
  // Without an index the client has no bulk writer: every send would fail.
  if (s.Endpoint.Index.empty()) return fail("index is required");
  auto buffer = frame::GraphBufferOf(o);
  if (!buffer) return fail(buffer.error());
  s.Buffer = *buffer;
  return s;
}

Result<std::string> GraphDocumentJSON(const ValueMap* data, int64_t timestamp,
                                      std::string_view data_type) {
  ValueMap m = data != nullptr ? *data : ValueMap{};
  m.Erase("_timestamp");
  m.Erase("_type");
  m["@timestamp"] = Value::Int64(timestamp);
  // Written by the item's own JSON form, which leaves "__" keys out: "__type" is put in after.
  auto json = item::MarshalStringToAnyMap(&m, true);
  if (!json) return std::unexpected(json.error());
  if (json->empty() || json->front() != '{') return Errorf("the item's JSON form is not an object");
  std::string type;
  {
    codec::JsonWriter w(type);
    w.String(data_type);
  }
  std::string out;
  out.reserve(json->size() + type.size() + 12);
  out += "{\"__type\":";
  out += type;
  if (*json != "{}") out.push_back(',');
  out.append(*json, 1);
  return out;
}

ElasticDestination::ElasticDestination(const output::DestinationView& view,
                                       model::Features features, const GraphSettings& settings)
    : output::SenderDestination<GraphBatch>(view, std::move(features),
                                            Sprintf("Elastic-Strategy:%s", settings.Name),
                                            settings.Name, "Elasticsearch"),
      settings_(settings) {}

ElasticDestination::~ElasticDestination() { (void)Stop(Context()); }

Result<std::shared_ptr<ElasticDestination>> NewElasticDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings, const RepoMaker& make_repo) {
  std::shared_ptr<ElasticDestination> s(new ElasticDestination(view, features, settings));
  std::vector<es::Option> options;
  if (view.logger) options.push_back(es::WithLogger(view.logger));
  if (view.clock != nullptr) options.push_back(es::WithClock(*view.clock));
  auto repo = make_repo(settings.Endpoint, s->Name(), view.health_manager, std::move(options));
  if (!repo) {
    return Errorf("failed to create elasticsearch push strategy for: %s, err: %v", settings.Name,
                  repo.error());
  }
  s->repo_ = std::move(*repo);
  ElasticDestination* raw = s.get();
  if (settings.Buffer) {
    s->core().streamer_opts.push_back(
        s->KeepFailedSends(*settings.Buffer, kFailedItemsCheckInterval));
  }
  s->stop_hook_ = [raw]() -> Result<void> { return raw->repo_ ? raw->repo_->Stop() : Ok(); };
  return output::Prepared(std::move(s));
}

std::span<const std::string_view> ElasticDestination::TypeNames() const {
  static constexpr std::string_view kNames[] = {"[]item.Item"};
  return kNames;
}

Result<std::string> ElasticDestination::Encode(const GraphBatch& batch) const {
  return codec::EncodeJson(batch);
}

Result<GraphBatch> ElasticDestination::Decode(size_t /*type_index*/, std::string_view bytes) const {
  return codec::DecodeJson<GraphBatch>(bytes);
}

Result<std::vector<output::Converted<GraphBatch>>> ElasticDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  output::SplitBatch split = output::SplitClusterItems(items, logger(), item_factory(), Features());
  GraphBatch batch;
  batch.Items = static_cast<int64_t>(split.items.size());
  for (item::Item* it : split.items) {
    if (it == nullptr) continue;
    auto view = item_factory().NewDefaultFQItem(*it);
    if (!view) continue;
    const std::string kind = it->DataType().Name;
    // The item's data is read, never written: the item stays as other nodes see it.
    Result<std::string> doc = GraphDocumentJSON(it->GetData(), view->GetTimestamp(), kind);
    if (!doc) {
      KeepTrack(doc.error());
      logger().Error("Failed to marshal %s data, err: %v", kind, doc.error());
      batch.LastErr = doc.error().message();
      ++skipped_;
      continue;
    }
    GraphDocument d;
    d.LogicalSource = std::string(view->GetLogicalSource());
    d.DataType = kind;
    d.RawSize = it->Size().Raw().Bytes();
    d.JSON = std::move(*doc);
    batch.Documents.push_back(std::move(d));
  }
  std::vector<output::Converted<GraphBatch>> out;
  out.emplace_back(std::move(batch), output::LinesByType(split.items));
  return out;
}

output::SendOutcome ElasticDestination::Send(const Context& ctx, const GraphBatch& data) {
  const GraphBatch* batch = &data;
  if (batch->Items == 0) return output::SendOutcome::Sent();
  if (batch->Documents.empty()) {
    return output::SendOutcome::Permanent(
        Errorf("none of the log entries (out of %d) were valid, last err: %v", batch->Items,
               batch->LastErr));
  }
  std::map<model::OutgoingDataKey, std::shared_ptr<model::StreamStats>> by_key;
  std::vector<es::CustomEntryRef> entries;
  entries.reserve(batch->Documents.size());
  model::StreamStats total;
  for (const auto& d : batch->Documents) {
    auto& s = by_key[{d.LogicalSource, d.DataType}];
    if (!s) s = std::make_shared<model::StreamStats>();
    s->NumBytes += static_cast<int32_t>(d.RawSize);
    s->NumRawBytes += static_cast<int32_t>(d.RawSize);
    s->NumLines += 1;
    total.NumBytes += static_cast<int32_t>(d.RawSize);
    total.NumRawBytes += static_cast<int32_t>(d.RawSize);
    total.NumLines += 1;
    entries.push_back(std::make_shared<JSONEntry>(d.JSON));
  }
  total.GranularStats = std::move(by_key);
  auto sent = stores::logrepo::Send<es::CustomEntryRef>(
      ctx, entries, settings_.SendTimeout,
      [this](const Context& c, const std::vector<es::CustomEntryRef>& d, es::FailureCallback f,
             es::SuccessCallback s) {
        return repo_->WriteCustomEntries(c, d, std::move(f), std::move(s));
      });
  if (!sent) return output::SendOutcome::Failure(sent.error());
  return output::SendOutcome::Sent(std::move(total));
}

}  // namespace fq::destinations::elastic
