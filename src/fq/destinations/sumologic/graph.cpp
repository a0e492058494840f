#include "fq/destinations/sumologic/graph.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/maps.h"
#include "fq/codec/json.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/metrics/stat_layer.h"
#include "fq/output/convert.h"

namespace fq::destinations::sumologic {
namespace {

constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

Result<std::string> EncodeDocuments(const DocumentBatch& b) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [name, by_fields] : b) {
      w.Key(name);
      w.BeginObject();
      for (const auto& [fields, docs] : by_fields) {
        w.Key(fields);
        w.BeginArray();
        for (const auto& d : docs) w.String(d);
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  return out;
}

Result<DocumentBatch> DecodeDocuments(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->IsMap()) return Errorf("a document batch is a JSON object");
  DocumentBatch b;
  for (const auto& [name, inner] : *v->AsMap()) {
    if (!inner.IsMap()) return Errorf("a document batch's source %q is not an object", name);
    auto& by_fields = b[std::string(name)];
    for (const auto& [fields, docs] : *inner.AsMap()) {
      if (!docs.IsList()) return Errorf("the documents of %q are not a list", name);
      auto& list = by_fields[std::string(fields)];
      for (const auto& d : *docs.AsList()) {
        if (!d.IsText()) return Errorf("a document of %q is not text", name);
        list.emplace_back(*d.AsText());
      }
    }
  }
  return b;
}

}  // namespace

Result<GraphSettings> ParseGraphNode(const config::v3::Node& node) {
  const auto& o = node.Output;
  GraphSettings s;
  s.Name = node.Name;
  s.Endpoint = o.Endpoint;
  s.UseLegacy = o.UseLegacyFormatting;
  s.SendAsJSON = o.UseLegacyFormatting && o.SendAsJSON.value_or(false);
  if (o.UseLegacyFormatting) s.CustomTags = o.CustomTags;
  auto fail = [&node](std::string why) {
    return Errorf("failed to create sumologic push strategy for: %s, err: %v", node.Name, why);
  };
  if (s.Endpoint.empty()) return fail("endpoint is required");
  if (!o.BufferPath.empty()) {
    output::outputbuffer::Config b;
    b.Path = o.BufferPath;
    b.TTL = o.BufferTTL.value_or(Duration{0});
    b.MaxSize = o.BufferMaxByteSize ? o.BufferMaxByteSize->Bytes() : 0;
    if (b.TTL < Duration::zero()) return fail("buffer_ttl must not be negative");
    if (b.MaxSize < 0) return fail("buffer_max_bytesize must not be negative");
    s.Buffer = b;
  }
  return s;
}

PushStrategy::PushStrategy(const output::DestinationView& view, model::Features features,
                           const GraphSettings& settings)
    : output::StreamingDestination(view, std::move(features),
                                   Sprintf("SumoLogic-Strategy:%s", settings.Name), settings.Name,
                                   "SL"),
      settings_(settings) {}

PushStrategy::~PushStrategy() { (void)Stop(Context()); }

Result<std::shared_ptr<PushStrategy>> NewPushStrategy(const output::DestinationView& view,
                                                      const model::Features& features,
                                                      const GraphSettings& settings) {
  std::shared_ptr<PushStrategy> s(new PushStrategy(view, features, settings));
  if (!settings.CustomTags.empty()) {
    auto t = output::ParseCustomTagTemplateMappings(settings.CustomTags);
    if (!t) {
      return Errorf("failed to create sumologic push strategy for: %s, err: %v", settings.Name,
                    Errorf("failed to craft sumologic push strategy custom tag templates, err: %v",
                           t.error()));
    }
    s->templates_ = std::move(*t);
  }
  PushStrategy* raw = s.get();
  if (settings.Buffer) {
    std::vector<output::Submitter> submitters;
    submitters.push_back(output::MakeSubmitter<DocumentBatch>(
        "SLDocuments",
        [raw](const Context& ctx, const output::Payload& d) { return raw->SubmitDocuments(ctx, d); },
        EncodeDocuments, DecodeDocuments));
    submitters.push_back(output::MakeSubmitter<JSONBatch>(
        "SLJSONObservations",
        [raw](const Context& ctx, const output::Payload& d) { return raw->SubmitJSON(ctx, d); },
        // One observation per line: their JSON texts hold no raw line feed.
        [](const JSONBatch& b) -> Result<std::string> {
          std::string out;
          for (const auto& e : b) {
            auto one = codec::EncodeJson(e);
            if (!one) return std::unexpected(one.error());
            out += *one;
            out.push_back('\n');
          }
          return out;
        },
        [](std::string_view text) -> Result<JSONBatch> {
          JSONBatch b;
          while (!text.empty()) {
            const size_t nl = text.find('\n');
            const std::string_view line = text.substr(0, nl);
            if (!line.empty()) {
              auto e = codec::DecodeJson<model::JSONObservation>(line);
              if (!e) return std::unexpected(e.error());
              b.push_back(std::move(*e));
            }
            if (nl == std::string_view::npos) break;
            text.remove_prefix(nl + 1);
          }
          return b;
        }));
    s->streamer_opts_.push_back(output::WithOutputBuffer(
        view.ForStreamer(), settings.Buffer->Path, settings.Buffer->TTL, settings.Buffer->MaxSize,
        kFailedItemsCheckInterval, std::move(submitters)));
  }
  s->stats_ = frame::StatRuntimeOf(view.ForStreamer());
  std::vector<net::Option> options;
  options.push_back(net::WithLogger(*view.logger));
  options.push_back(metrics::WithStat(s->stats_->GetHealthManager(), *s->stats_));
  options.push_back(net::WithMaxRetry(std::chrono::seconds(45), std::chrono::seconds(15),
                                      std::chrono::milliseconds(20), frame::kMaxAttempts,
                                      net::DefaultRetryIf));
  if (view.logger->TraceOn()) options.push_back(net::WithTrace());
  s->client_ = net::Client::NewClient({"SL"}, net::DefaultClientNoTimeout(), std::move(options));
  return s;
}

void PushStrategy::Skip(std::string_view what, const Error& why) {
  KeepTrack(why);
  logger().Error(std::string(what), why);
}

Result<void> PushStrategy::SendOne(const net::Request& r) const {
  auto sent = net::SendWithCaringResponseCode(*client_, r, "sumologic");
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.Endpoint}));
  return Ok();
}

Result<void> PushStrategy::BatchPush(item::ItemSpan items, const model::PushOptions& options) {
  const std::vector<item::Item*> batch(items.begin(), items.end());
  output::SplitBatch split = output::SplitClusterItems(batch, logger(), item_factory(), Features());
  if (settings_.UseLegacy && settings_.SendAsJSON) {
    JSONBatch entries;
    for (item::Item* it : split.items) {
      if (it == nullptr) continue;
      auto e = output::ConvertToJSONObservation(*it, templates_, logger(), item_factory());
      if (e) entries.push_back(std::move(*e));
    }
    return Queue(
        output::MakePayload(std::move(entries)),
        [this](const Context& ctx, const output::Payload& d) { return SubmitJSON(ctx, d); },
        options, nullptr, output::LinesByType(split.items));
  }
  DocumentBatch docs;
  for (item::Item* it : split.items) {
    if (it == nullptr) continue;
    auto view = item_factory().NewDefaultFQItem(*it);
    const std::string& kind = it->DataType().Name;
    std::string name = Sprintf("%s|%s|%s", view->GetTag(), view->GetHost(), kind);
    if (!view->GetSourceType().empty()) {
      name = Sprintf("%s|%s|%s", name, view->GetSourceType(), view->GetShortSourceName());
    }
    std::map<std::string, std::string> fields{
        {"tag", std::string(view->GetTag())},
        {"host", std::string(view->GetHost())},
        {"data_type", kind},
        {"source_type", std::string(view->GetSourceType())},
        {"source_name", std::string(view->GetShortSourceName())}};
    for (const auto& [k, v] : view->GetUserAttributes()) {
      if (v.IsText()) fields[std::string(k)] = std::string(*v.AsText());
    }
    for (const auto& [k, v] : mapext::FlattenAnyToString(view->GetSourceAttributes(), ".")) {
      fields[std::string(k)] = std::string(v);
    }
    auto& by_fields = docs[name];
    if (kind == item::type::kHealth) {
      auto health = item_factory().NewHealthItem(*it);
      if (!health) {
        Skip("Failed to get health item, err: %v", health.error());
        continue;
      }
      const ValueMap* h = (*health)->GetInternalHealthMap();
      const Value* status = h != nullptr ? h->Find("status") : nullptr;
      if (status != nullptr && status->IsText() && *status->AsText() == "ok") continue;
    }
    auto json = view->MarshalJSON();
    if (!json) {
      KeepTrack(json.error());
      logger().Error("Failed to marshal %s data, err: %v", kind, json.error());
      continue;
    }
    by_fields[GenerateCustomTagHeader(fields)].push_back(std::move(*json));
  }
  return Queue(
      output::MakePayload(std::move(docs)),
      [this](const Context& ctx, const output::Payload& d) { return SubmitDocuments(ctx, d); },
      options, nullptr, output::LinesByType(split.items));
}

Result<std::optional<model::StreamStats>> PushStrategy::SubmitDocuments(
    const Context& ctx, const output::Payload& data) const {
  const DocumentBatch* batch = data.Find<DocumentBatch>();
  if (batch == nullptr) {
    return Errorf(
        "SL push strategy's submit expects data to be of type map[string]map[string][][]byte but "
        "found %s",
        data.Type().name());
  }
  if (batch->empty()) return std::optional<model::StreamStats>();
  std::vector<net::Request> requests;
  int64_t bytes = 0;
  for (const auto& [name, by_fields] : *batch) {
    for (const auto& [fields, docs] : by_fields) {
      if (docs.empty()) continue;
      std::string body;
      if (docs.size() == 1) {
        body = docs.front();
      } else {
        for (const auto& d : docs) {
          body += d;
          if (!d.ends_with('\n')) body.push_back('\n');
        }
      }
      bytes += static_cast<int64_t>(body.size());
      net::Request req = net::NewRequest("POST", settings_.Endpoint, std::move(body));
      req.ctx = ctx;
      req.header.Set("X-Sumo-Name", name);
      if (!fields.empty()) req.header.Set("X-Sumo-Fields", fields);
      requests.push_back(std::move(req));
    }
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(batch->size());
  auto sent = net::FanOut(
      logger(), [this](const net::Request& r) { return SendOne(r); }, std::move(requests), kFanOut,
      Sprintf("%s/logs", client_->Name()));
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> PushStrategy::SubmitJSON(
    const Context& ctx, const output::Payload& data) const {
  SendFn send = [this](const net::Request& r) { return SendOne(r); };
  auto got = SubmitAsJSON(ctx, data, settings_.Endpoint, *client_, send, logger());
  if (got.second) return std::unexpected(*got.second);
  return got.first;
}

}  // namespace fq::destinations::sumologic
