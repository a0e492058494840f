/*
 * Turns batches of items into HTTP requests for a Sumo Logic source and posts them. Convert picks
 * one of three forms from the settings and fills GraphRequest variants; Send looks at which
 * alternative a request holds and hands it to the matching submit function. Encode and Decode give
 * the same requests a JSON text form, and the variant's index says which kind a text is, so the
 * order of the alternatives ties these methods together. NewSumoLogicDestination has to finish the
 * object (templates, stats, client) before it is used. Posts made through SendOne have their
 * errors redacted there.
 */
#include "fq/destinations/sumologic/graph.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/maps.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/client.h"
#include "fq/destinations/frame/graph_buffer.h"
#include "fq/item/factory.h"
#include "fq/item/records.h"
#include "fq/item/typed.h"
#include "fq/metrics/stat_layer.h"
#include "fq/output/config_id.h"
#include "fq/output/convert.h"

namespace fq::destinations::sumologic {
namespace {

// Used only when the node has a buffer setting; it is passed to KeepFailedSends along with that
// setting.
constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

// Writes {"name": {"fields": ["doc", ...]}}. A document is stored as a JSON string and not as
// nested JSON, so {"a":1} becomes "{\"a\":1}" and decoding gives back the same text, with its key
// order and spacing.
Result<std::string> EncodeDocuments(const DocumentBatch& b) {
  std::string out;
  {
    // The inner block ends the writer's life before out, which it writes into, is returned.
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

// The reverse of EncodeDocuments. The shape is checked at each level and the first mismatch fails
// the whole batch, so a caller never gets part of one. An empty object gives an empty batch.
Result<DocumentBatch> DecodeDocuments(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->IsMap()) return Errorf("a document batch is a JSON object");
  DocumentBatch b;
  for (const auto& [name, inner] : *v->AsMap()) {
    if (!inner.IsMap()) return Errorf("a document batch's source %q is not an object", name);
    // Creates the entry even if the inner object is empty, so a source without field sets survives
    // the round trip.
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

// One observation per line: their JSON texts hold no raw line feed.
Result<std::string> EncodeJSONBatch(const JSONBatch& b) {
  std::string out;
  for (const auto& e : b) {
    auto one = codec::EncodeJson(e);
    if (!one) return std::unexpected(one.error());
    out += *one;
    out.push_back('\n');
  }
  return out;
}

// Splits at line feeds and decodes line by line. Blank lines are skipped and the last line needs
// no line feed: "x\n\ny" gives two observations. One line that fails to decode fails the batch.
Result<JSONBatch> DecodeJSONBatch(std::string_view text) {
  JSONBatch b;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // Without a further line feed nl is npos, and substr then takes all that is left.
    const std::string_view line = text.substr(0, nl);
    if (!line.empty()) {
      auto e = codec::DecodeJson<model::JSONObservation>(line);
      if (!e) return std::unexpected(e.error());
      b.push_back(std::move(*e));
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return b;
}

// Lifts a decoder's result into the variant, passing an error through unchanged. T has to be one
// of GraphRequest's alternatives; naming it by type keeps the index right without a number here.
template <class T>
Result<GraphRequest> AsRequest(Result<T> got) {
  if (!got) return std::unexpected(got.error());
  // Made in place: a temporary variant moved into the result trips GCC 12's
  // -Wmaybe-uninitialized.
  return Result<GraphRequest>(std::in_place, std::in_place_type<T>, std::move(*got));
}

// Same nesting as EncodeDocuments, but each line is a two-element list: {"name": {"fields":
// [["tag", "message"], ...]}}. The position alone tells tag from message, so DecodeLogs must read
// them in this order.
Result<std::string> EncodeLogs(const LogBatch& b) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [name, by_fields] : b) {
      w.Key(name);
      w.BeginObject();
      for (const auto& [fields, lines] : by_fields) {
        w.Key(fields);
        w.BeginArray();
        for (const auto& l : lines) {
          w.BeginArray();
          w.String(l.Tag);
          w.String(l.Message);
          w.EndArray();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  return out;
}

Result<LogBatch> DecodeLogs(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->IsMap()) return Errorf("a log batch is a JSON object");
  LogBatch b;
  for (const auto& [name, inner] : *v->AsMap()) {
    if (!inner.IsMap()) return Errorf("a log batch's name %q is not an object", name);
    auto& by_fields = b[std::string(name)];
    for (const auto& [fields, lines] : *inner.AsMap()) {
      if (!lines.IsList()) return Errorf("the lines of %q are not a list", name);
      auto& list = by_fields[std::string(fields)];
      for (const auto& l : *lines.AsList()) {
        // The order of the tests matters: the list and size checks come first, so that elements 0
        // and 1 exist when they are read.
        if (!l.IsList() || l.AsList()->size() != 2 || !(*l.AsList())[0].IsText() ||
            !(*l.AsList())[1].IsText()) {
          return Errorf("a line of %q is not a [tag, message] pair", name);
        }
        list.push_back(
            {std::string(*(*l.AsList())[0].AsText()), std::string(*(*l.AsList())[1].AsText())});
      }
    }
  }
  return b;
}

// Writes a list of {"name", "value", "tags"} objects. LegacyConvert leaves the payload's fourth
// member empty, so these three carry all that it sets.
Result<std::string> EncodeMetrics(const MetricBatch& b) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginArray();
    for (const auto& m : b) {
      w.BeginObject();
      w.Key("name");
      w.String(m.Name);
      w.Key("value");
      w.Float(m.Value);
      w.Key("tags");
      w.BeginObject();
      for (const auto& [k, v] : m.CustomTags) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
      w.EndObject();
    }
    w.EndArray();
    // JSON has no number for NaN or infinity, so the writer's state is checked and its error
    // returned in place of the text.
    if (!w.ok()) return *w.error();
  }
  return out;
}

// Name and value are required, and a metric without them fails the batch. Tags are optional: a
// missing or non-object "tags" leaves the map empty, and a tag whose value is not text is dropped.
Result<MetricBatch> DecodeMetrics(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->IsList()) return Errorf("a metric batch is a JSON list");
  MetricBatch b;
  for (const auto& e : *v->AsList()) {
    const Value* name = e.Find("name");
    const Value* value = e.Find("value");
    const Value* tags = e.Find("tags");
    if (name == nullptr || !name->IsText() || value == nullptr || !value->IsNumber()) {
      return Errorf("a metric of the batch has no name or value");
    }
    MetricPayload m;
    m.Name = std::string(*name->AsText());
    m.Value = value->AsFloat64().value_or(0);
    if (tags != nullptr && tags->IsMap()) {
      for (const auto& [k, t] : *tags->AsMap()) {
        if (t.IsText()) m.CustomTags[std::string(k)] = std::string(*t.AsText());
      }
    }
    b.push_back(std::move(m));
  }
  return b;
}

}  // namespace

// Builds the settings from a node's output section. Send-as-JSON and custom tags take effect only
// with legacy formatting.
Result<GraphSettings> ParseGraphNode(const config::v3::Node& node) {
  const auto& o = node.Output;
  GraphSettings s;
  s.Name = node.Name;
  s.Endpoint = o.Endpoint;
  s.UseLegacy = o.UseLegacyFormatting;
  // With SendAsJSON true but legacy formatting off this is false, and items go out as documents.
  s.SendAsJSON = o.UseLegacyFormatting && o.SendAsJSON.value_or(false);
  if (o.UseLegacyFormatting) s.CustomTags = o.CustomTags;
  // Gives both failures below the same prefix with the node's name.
  auto fail = [&node](std::string why) {
    return Errorf("failed to create sumologic push strategy for: %s, err: %v", node.Name, why);
  };
  if (s.Endpoint.empty()) return fail("endpoint is required");
  auto buffer = frame::GraphBufferOf(o);
  if (!buffer) return fail(buffer.error());
  s.Buffer = *buffer;
  return s;
}

// Leaves templates_ empty and stats_ null. The constructor is private and NewSumoLogicDestination
// is a friend, so that the rest of the setup is done there.
SumoLogicDestination::SumoLogicDestination(const output::DestinationView& view,
                                           model::Features features, const GraphSettings& settings)
    : output::SenderDestination<GraphRequest>(view, std::move(features),
                                              Sprintf("SumoLogic-Strategy:%s", settings.Name),
                                              settings.Name, "SL"),
      settings_(settings) {}

// Stops here and not in the base destructor: by then settings_ and the other members would be gone
// and virtual calls would no longer reach this class's overrides. A destructor has no way to
// report the result, so it is dropped.
SumoLogicDestination::~SumoLogicDestination() { (void)Stop(Context()); }

Result<std::shared_ptr<SumoLogicDestination>> NewSumoLogicDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings) {
  // Plain new, because make_shared cannot reach a private constructor.
  std::shared_ptr<SumoLogicDestination> s(new SumoLogicDestination(view, features, settings));
  // Without custom tags templates_ stays empty, and LegacyConvert then skips the template step.
  if (!settings.CustomTags.empty()) {
    auto t = output::ParseCustomTagTemplateMappings(settings.CustomTags);
    if (!t) {
      return Errorf("failed to create sumologic push strategy for: %s, err: %v", settings.Name,
                    Errorf("failed to craft sumologic push strategy custom tag templates, err: %v",
                           t.error()));
    }
    s->templates_ = std::move(*t);
  }
  // Without a buffer setting no option is added here. The option has to be in the list before the
  // object is handed to Prepared.
  if (settings.Buffer) {
    s->core().streamer_opts.push_back(
        s->KeepFailedSends(*settings.Buffer, kFailedItemsCheckInterval));
  }
  // Must be set before the client is made, as the next statement dereferences it.
  s->stats_ = frame::StatRuntimeOf(view.ForStreamer());
  s->core().client = frame::NewClient(
      {"SL"}, nullptr, *s->stats_, *view.logger,
      {std::chrono::seconds(45), std::chrono::seconds(15), std::chrono::milliseconds(20)},
      view.logger->TraceOn());
  return output::Prepared(std::move(s));
}

// Records and logs the error for an item that cannot be read. It does not leave the caller's loop,
// so each call is followed by continue.
void SumoLogicDestination::Skip(std::string_view what, const Error& why) {
  KeepTrack(why);
  logger().Error(std::string(what), why);
}

// Sends one request and turns an error answer into an error result. The URL of an HTTP source acts
// as its credential, so the endpoint is given to Redact before the error travels on to logs and
// callers.
Result<void> SumoLogicDestination::SendOne(const net::Request& r) const {
  auto sent = net::SendWithCaringResponseCode(*client(), r, "sumologic");
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.Endpoint}));
  return Ok();
}

// The order must match GraphRequest's alternatives: TypeIndex returns the variant's index, and
// Encode and Decode switch on the same numbers. Changing one without the others would make a text
// decode as another kind. The array is static, so the returned span stays valid.
std::span<const std::string_view> SumoLogicDestination::TypeNames() const {
  static constexpr std::string_view kNames[] = {"SLDocuments", "SLJSONObservations", "SLLogs",
                                                "SLMetrics"};
  return kNames;
}

// The default case stands for index 3, the metrics. A fifth alternative would need its own case,
// because std::get<3> throws when the variant holds something else.
Result<std::string> SumoLogicDestination::Encode(const GraphRequest& request) const {
  switch (request.index()) {
    case 0:
      return EncodeDocuments(std::get<0>(request));
    case 1:
      return EncodeJSONBatch(std::get<1>(request));
    case 2:
      return EncodeLogs(std::get<2>(request));
    default:
      return EncodeMetrics(std::get<3>(request));
  }
}

// The index arrives as a plain number with the bytes, so unlike in Encode an unknown one is
// possible: 4 gives "no sumologic request kind 4".
Result<GraphRequest> SumoLogicDestination::Decode(size_t type_index, std::string_view bytes) const {
  switch (type_index) {
    case 0:
      return AsRequest(DecodeDocuments(bytes));
    case 1:
      return AsRequest(DecodeJSONBatch(bytes));
    case 2:
      return AsRequest(DecodeLogs(bytes));
    case 3:
      return AsRequest(DecodeMetrics(bytes));
    default:
      return Errorf("no sumologic request kind %d", type_index);
  }
}

// Documents have their own submit method, which returns a Result. The other three kinds use the
// functions shared with the workflow destination, which return a pair of stats and an optional
// error.
output::SendOutcome SumoLogicDestination::Send(const Context& ctx, const GraphRequest& request) {
  if (const auto* docs = std::get_if<DocumentBatch>(&request)) {
    return output::SendOutcome::Of(SubmitDocuments(ctx, *docs));
  }
  // Passing SendOne as the callback gives the shared functions the same error redaction as the
  // documents.
  SendFn send = [this](const net::Request& r) { return SendOne(r); };
  SubmitResult got;
  if (const auto* json = std::get_if<JSONBatch>(&request)) {
    got = SubmitAsJSON(ctx, *json, settings_.Endpoint, *client(), send, logger());
  } else if (const auto* logs = std::get_if<LogBatch>(&request)) {
    got = SubmitLogs(ctx, *logs, settings_.Endpoint, "", *client(), send, logger());
  } else {
    got = SubmitMetrics(ctx, std::get<MetricBatch>(request), settings_.Endpoint, *client(), send,
                        logger());
  }
  // An error decides the outcome; the stats that came with it are not reported.
  if (got.second) return output::SendOutcome::Failure(std::move(*got.second));
  return output::SendOutcome::Sent(std::move(got.first));
}

// Send-as-JSON and the default form each yield one request, even when no item is left. Legacy
// formatting yields none, one or two.
Result<std::vector<output::Converted<GraphRequest>>> SumoLogicDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  std::vector<output::Converted<GraphRequest>> out;
  output::SplitBatch split = output::SplitClusterItems(items, logger(), item_factory(), Features());
  if (settings_.UseLegacy && settings_.SendAsJSON) {
    JSONBatch entries;
    for (item::Item* it : split.items) {
      if (it == nullptr) continue;
      auto e = output::ConvertToJSONObservation(*it, templates_, logger(), item_factory());
      if (e) entries.push_back(std::move(*e));
    }
    out.emplace_back(std::move(entries), output::LinesByType(split.items));
    return out;
  }
  if (settings_.UseLegacy) {
    if (auto converted = LegacyConvert(split.items, out); !converted) return converted.error();
    return out;
  }
  DocumentBatch docs;
  for (item::Item* it : split.items) {
    if (it == nullptr) continue;
    auto view = item_factory().NewDefaultFQItem(*it);
    const std::string& kind = it->DataType().Name;
    // The name is tag|host|kind, with source type and source name added only if there is a source
    // type. Tag prod, host h1 and kind log give "prod|h1|log", or "prod|h1|log|File|app" for
    // source app of type File.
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
    // The order sets precedence: a text user attribute replaces a built-in field of the same name,
    // and a source attribute below replaces both. Nested source attributes are flattened with a
    // dot, so {"k8s": {"pod": "x"}} becomes k8s.pod.
    for (const auto& [k, v] : view->GetUserAttributes()) {
      if (v.IsText()) fields[std::string(k)] = std::string(*v.AsText());
    }
    for (const auto& [k, v] : mapext::FlattenAnyToString(view->GetSourceAttributes(), ".")) {
      fields[std::string(k)] = std::string(v);
    }
    // The entry exists before the item is known to be sendable. If each item of a source is
    // skipped below, its map stays empty and SubmitDocuments makes no request for it.
    auto& by_fields = docs[name];
    if (kind == item::type::kHealth) {
      auto health = item_factory().NewHealthItem(*it);
      if (!health) {
        Skip("Failed to get health item, err: %v", health.error());
        continue;
      }
      const ValueMap* h = (*health)->GetInternalHealthMap();
      const Value* status = h != nullptr ? h->Find("status") : nullptr;
      // A health item is dropped only when its status is the text "ok". Another status, a missing
      // one or one that is not text still goes out.
      if (status != nullptr && status->IsText() && *status->AsText() == "ok") continue;
    }
    auto json = view->MarshalJSON();
    if (!json) {
      KeepTrack(json.error());
      logger().Error("Failed to marshal %s data, err: %v", kind, json.error());
      continue;
    }
    // The header text is the grouping key, so items share a request only if all their fields
    // agree.
    by_fields[GenerateCustomTagHeader(fields)].push_back(std::move(*json));
  }
  out.emplace_back(std::move(docs), output::LinesByType(split.items));
  return out;
}

// Makes one POST per pair of source name and field header, then sends them through FanOut. An
// empty batch is a success without stats.
Result<std::optional<model::StreamStats>> SumoLogicDestination::SubmitDocuments(
    const Context& ctx, const DocumentBatch& data) const {
  const DocumentBatch* batch = &data;
  if (batch->empty()) return std::optional<model::StreamStats>();
  std::vector<net::Request> requests;
  int64_t bytes = 0;
  for (const auto& [name, by_fields] : *batch) {
    for (const auto& [fields, docs] : by_fields) {
      if (docs.empty()) continue;
      std::string body;
      // A single document is sent as it is. Several are joined one per line, and a line feed is
      // added only where it is missing, so no blank lines arise: "a" and "b\n" give "a\nb\n", 4
      // bytes.
      if (docs.size() == 1) {
        body = docs.front();
      } else {
        for (const auto& d : docs) {
          body += d;
          if (!d.ends_with('\n')) body.push_back('\n');
        }
      }
      // The size has to be read before the body is moved into the request.
      bytes += static_cast<int64_t>(body.size());
      net::Request req = net::NewRequest("POST", settings_.Endpoint, std::move(body));
      req.ctx = ctx;
      req.header.Set("X-Sumo-Name", name);
      // A group with an empty header text is sent without the fields header.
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
      Sprintf("%s/logs", client()->Name()));
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(std::move(stats));
}

// Turns each item into a metric sample or a log line and collects both kinds separately. Items
// that cannot be read are skipped, but an alert that cannot be encoded ends the conversion. The
// item lists run beside the batches so that each request's lines are counted from its own items.
Result<void> SumoLogicDestination::LegacyConvert(
    const std::vector<item::Item*>& items, std::vector<output::Converted<GraphRequest>>& out) {
  LogBatch logs;
  MetricBatch metrics;
  std::vector<item::Item*> log_items;
  std::vector<item::Item*> metric_items;
  for (item::Item* it : items) {
    if (it == nullptr) continue;
    auto view = item_factory().NewDefaultFQItem(*it);
    if (!view) continue;
    const std::string kind = it->DataType().Name;
    std::map<std::string, std::string> tags;
    // Tags are written from weakest to strongest, later ones replacing earlier ones: templates,
    // built-in tags, user attributes, source attributes, then the tags of the item's kind. A
    // template named host loses to the item's host, while a user attribute named host replaces it.
    if (!templates_.empty()) tags = output::FetchCustomTags(*view, templates_, false, logger());
    tags["tag"] = std::string(view->GetTag());
    tags["host"] = std::string(view->GetHost());
    tags["datatype"] = kind;
    tags["sourcetype"] = std::string(view->GetSourceType());
    tags["sourcefile"] = std::string(view->GetShortSourceName());
    for (const auto& [k, v] : view->GetUserAttributes()) {
      if (v.IsText()) tags[std::string(k)] = std::string(*v.AsText());
    }
    for (const auto& [k, v] : view->GetCustomSourceAttributes().ToMap(view->GetSourceType())) {
      tags[k] = v;
    }
    std::string metric_part;
    std::string additional = "-";
    // Each kind that gets past the branches below sets either message or value, and that choice
    // decides between log line and metric sample.
    std::optional<std::string> message;
    std::optional<double> value;
    if (kind == item::type::kLog) {
      auto log = item_factory().NewLogItem(*it);
      if (!log) {
        Skip("Failed to get log item, err: %v", log.error());
        continue;
      }
      tags["additional_tag"] = "-";
      message = std::string((*log)->GetRaw().value_or(""));
    } else if (kind == item::type::kFqac) {
      auto fqac = item_factory().NewFqacItem(*it);
      if (!fqac) {
        Skip("Failed to get fqac item, err: %v", fqac.error());
        continue;
      }
      const std::string id = std::to_string((*fqac)->GetFqacID().value_or(0));
      const std::string name((*fqac)->GetName().value_or(""));
      tags["fqac_id"] = id;
      tags["capture_id"] = id;
      tags["metric"] = name;
      metric_part = name;
      additional = id;
      message = std::string((*fqac)->GetRaw().value_or(""));
    } else if (kind == item::type::kMetric) {
      auto m = item_factory().NewMetricItem(*it);
      if (!m) {
        Skip("Failed to get metric item, err: %v", m.error());
        continue;
      }
      const std::string name((*m)->GetName().value_or(""));
      value = (*m)->GetValue().value_or(0);
      tags["additional_tag"] = "-";
      tags["metric"] = name;
      // The tag carries the value as text with six decimals, 1.5 as "1.500000"; the sample itself
      // keeps the double.
      tags["mvalue"] = Sprintf("%f", *value);
      metric_part = name;
    } else if (kind == item::type::kSignal) {
      auto alert = item_factory().NewAlertItem(*it);
      if (!alert) {
        Skip("Failed to get alert item, err: %v", alert.error());
        continue;
      }
      // The alert's name becomes its metric tag and part of the legacy name, so an alert without a
      // text name is logged and left out.
      const ValueMap* am = (*alert)->GetInternalAlertMap();
      const Value* name = am != nullptr ? am->Find("name") : nullptr;
      if (name == nullptr || !name->IsText()) {
        logger().Error("Failed to find metric name from alert");
        continue;
      }
      const std::string id = std::to_string((*alert)->GetFqacID().value_or(0));
      tags["fqac_id"] = id;
      tags["metric"] = std::string(*name->AsText());
      metric_part = std::string(*name->AsText());
      additional = id;
      // Copies the alert into the record type that is encoded as the message. ConfigID comes from
      // the item view and is replaced by its public form before the record is encoded or put in an
      // error text.
      const auto got = item::ToAlertRecord<item::AlertFields>(**alert);
      model::AlertRecord record;
      record.Type = got.Type;
      record.FQAC = got.FQAC;
      record.MetricName = got.MetricName;
      record.StatType = got.StatType;
      record.SourceType = got.SourceType;
      record.SourceName = got.SourceName;
      record.LogicalSourceName = got.LogicalSourceName;
      record.Title = got.Title;
      record.Timestamp = got.Timestamp;
      record.ConfigID = std::string(view->GetConfigID());
      record.Host = got.Host;
      record.OrgID = got.OrgID;
      record.Tag = got.Tag;
      record.CustomSourceTags = got.CustomSourceTags;
      record.ThresholdDescription = got.ThresholdDescription;
      record.ThresholdType = got.ThresholdType;
      record.ThresholdValue = got.ThresholdValue;
      record.CurrentValue = got.CurrentValue;
      record.CaptureFlushMode = got.CaptureFlushMode;
      record.CaptureBytesize = got.CaptureBytesize;
      record.CaptureSize = got.CaptureSize;
      record.CaptureDuration = got.CaptureDuration;
      if (got.CustomTags) record.CustomTags = *got.CustomTags;
      // The configuration identifier is the agent's key: only its public form leaves.
      record.ConfigID = output::PublicConfigID(record.ConfigID);
      auto json = codec::EncodeJson(record);
      // Unlike the skips above, this returns from the whole conversion. Nothing has been added to
      // out yet, and Convert passes the error on.
      if (!json) {
        return Errorf("failed to marshal alert record obtained from alert item: %#v, err: %v",
                      record, json.error());
      }
      message = std::move(*json);
    } else if (kind == item::type::kHeartbeat) {
      auto hb = item_factory().NewHeartbeatItem(*it);
      if (!hb) {
        Skip("Failed to get heartbeat item, err: %v", hb.error());
        continue;
      }
      const std::string conf = output::PublicConfigID(view->GetConfigID());
      const std::string org(view->GetOrgID());
      // Both identifiers are needed: c1 and o7 give "conf_id=c1,org_id=o7", and if either is empty
      // the part is "-".
      additional = !conf.empty() && !org.empty() ? Sprintf("conf_id=%s,org_id=%s", conf, org) : "-";
      tags["additional_tag"] = additional;
      tags["metric"] = "heartbeat";
      tags["mvalue"] = Sprintf("%f", 1.0);
      metric_part = "heartbeat";
      value = 1.0;
    } else if (kind == item::type::kClusterSample || kind == item::type::kClusterPattern) {
      auto ps = item_factory().NewClusterPatternSamplesItem(*it);
      if (!ps) {
        Skip("Failed to get cluster pattern and samples item, err: %v", ps.error());
        continue;
      }
      const std::string pattern((*ps)->GetPattern().value_or(""));
      const int64_t count = (*ps)->GetPatternCount().value_or(0);
      // Puts the kind back in case an attribute named datatype replaced it above.
      tags["datatype"] = kind;
      tags["cluster_pattern"] = pattern;
      tags["cluster_count"] = std::to_string(count);
      tags["pattern_count"] = std::to_string(count);
      tags["sentiment_score"] = Sprintf("%.2f", (*ps)->GetSentimentScore().value_or(0));
      // Both cluster kinds append the count in brackets: pattern "GET *" seen 12 times gives "GET
      // * [12]". A sample item shows its sample text in place of the pattern.
      if (kind == item::type::kClusterPattern) {
        tags["pattern"] = pattern;
        message = Sprintf("%s [%d]", pattern, count);
      } else {
        message = Sprintf("%s [%d]", std::string((*ps)->GetSample().value_or("")), count);
      }
    } else {
      continue;  // health and every other kind: not sent in this form
    }
    // The legacy name has seven parts, and empty ones keep their bars. A log with tag prod, host
    // h1 and source app of type File gives "prod|log|h1|File|app||-": no metric part, then the
    // default "-".
    const std::string name =
        Sprintf("%s|%s|%s|%s|%s|%s|%s", view->GetTag(), kind, view->GetHost(),
                view->GetSourceType(), view->GetShortSourceName(), metric_part, additional);
    // Tests whether a value is present, not whether it is zero, so a sample of 0 is sent. An empty
    // message is kept in the same way.
    if (value) {
      metrics.push_back({name, *value, std::move(tags), {}});
      metric_items.push_back(it);
    } else if (message) {
      // The name is both the outer key and the first member of each line.
      logs[name][GenerateCustomTagHeader(tags)].push_back({name, std::move(*message)});
      log_items.push_back(it);
    }
  }
  // Logs and metrics become separate requests, logs first. If no item was usable nothing is added,
  // and Convert returns an empty list as a success.
  if (!logs.empty()) out.emplace_back(std::move(logs), output::LinesByType(log_items));
  if (!metrics.empty()) out.emplace_back(std::move(metrics), output::LinesByType(metric_items));
  return Ok();
}

}  // namespace fq::destinations::sumologic
