/*
 * Parses a graph node's settings, builds the destination from them and carries item batches to the
 * collector over HTTP. Convert picks the request form by raw_, which the constructor fixes from
 * the endpoint, so one destination makes either GraphEvents or RawPayload requests. Send goes by
 * the form it is given, and SubmitEvents and SubmitRaw build the body and share Post for the
 * headers and the error handling. An item that cannot be rendered goes to Skip and the rest of the
 * batch goes on. Submitting leaves the request unchanged, so the same one can be sent again.
 */
#include "fq/destinations/splunk/graph.h"

#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/client.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/tls.h"
#include "fq/output/convert.h"
#include "fq/stores/url.h"

namespace fq::destinations::splunk {
namespace {

constexpr std::string_view kHecEvent = "_splunk_hec_event";
// Why no request can be made for the configured URL; the URL itself is left out of errors.
constexpr std::string_view kNotARequestURL =
    "the URL is not an absolute http or https URL with a host";

// Writes milliseconds as seconds with three decimals: 1700000000123 gives "1700000000.123" and
// -1500 gives "-1.500". Division drops the sign when the whole part is 0, so it is put back by
// hand: -500 has whole 0 and frac 500 and gives "-0.500".
std::string MillisTime(int64_t millis) {
  const int64_t whole = millis / 1000;
  int64_t frac = millis % 1000;
  if (frac < 0) frac = -frac;
  return Sprintf("%s%d.%03d", millis < 0 && whole == 0 ? "-" : "", whole, frac);
}

void AppendGraphEvent(std::string& out, const GraphEvent& e) {
  {
    // The inner block ends the writer's life before the newline is appended straight to the same
    // string. The newline separates the events of one body.
    codec::JsonWriter w(out);
    w.BeginObject();
    frame::WriteTextIfAny(w, "time", e.Time);
    frame::WriteTextIfAny(w, "host", e.Host);
    frame::WriteTextIfAny(w, "sourcetype", e.SourceType);
    frame::WriteTextIfAny(w, "source", e.Source);
    frame::WriteTextIfAny(w, "index", e.Index);
    frame::WriteTextMapIfAny(w, "fields", e.Fields);
    frame::WriteTextIfAny(w, "event", e.Text);
    w.EndObject();
  }
  out.push_back('\n');
}

// Gives nothing both for a missing key and for a value that is not text, so the caller keeps what
// it had. An empty text does count as found and replaces the caller's value.
std::optional<std::string> TextOf(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr || !v->IsText()) return std::nullopt;
  return std::string(*v->AsText());
}

}  // namespace

Result<GraphSettings> ParseGraphNode(const config::v3::Node& node) {
  GraphSettings s;
  s.Name = node.Name;
  s.Endpoint = node.Output.Endpoint;
  s.Token = node.Output.Token;
  // The default is filled in here, so the event form and the raw URL both read a settled index
  // from the settings.
  s.Index = node.Output.Index.empty() ? std::string(kDefaultIndex) : node.Output.Index;
  if (node.TLS) {
    model::TLS t;
    t.DisableVerify = node.TLS->IgnoreCertificateCheck;
    t.CAFile = node.TLS->CAFile;
    t.CAPath = node.TLS->CAPath;
    t.CRTFile = node.TLS->CRTFile;
    t.KeyFile = node.TLS->KeyFile;
    t.KeyPassword = node.TLS->KeyPassword;
    t.ClientAuthType = node.TLS->ClientAuthType;
    t.MinVersion = node.TLS->MinVersion;
    t.MaxVersion = node.TLS->MaxVersion;
    // Stays unset for a node without TLS settings, which makes NewSplunkDestination take the
    // default client.
    s.TLS = t;
  }
  // An empty endpoint is the one setting refused here. Whether the URL can be used at all is
  // tested at each submit.
  if (s.Endpoint.empty()) {
    return Errorf("failed to create splunk push strategy for: %s, err: %v", node.Name,
                  "endpoint is required");
  }
  return s;
}

SplunkDestination::SplunkDestination(const output::DestinationView& view, model::Features features,
                                     const GraphSettings& settings)
    : output::SenderDestination<GraphRequest>(view, std::move(features),
                                              Sprintf("Splunk-Strategy:%s", settings.Name),
                                              settings.Name, "Splunk"),
      settings_(settings) {
  // The text is looked for anywhere in the endpoint and case counts: a path of
  // /services/collector/raw turns raw lines on, /services/collector/event does not.
  raw_ = settings_.Endpoint.find("services/collector/raw") != std::string::npos;
}

// Stop has to run here and not only in the base: once this body ends, settings_ and stats_ are
// destroyed and Send no longer resolves to this class. A destructor can return no error, so the
// result is dropped.
SplunkDestination::~SplunkDestination() { (void)Stop(Context()); }

Result<std::shared_ptr<SplunkDestination>> NewSplunkDestination(const output::DestinationView& view,
                                                                const model::Features& features,
                                                                const GraphSettings& settings) {
  std::shared_ptr<net::HttpClient> base;
  if (settings.TLS) {
    // Settings that cannot be loaded leave the collector reachable over the default TLS (which
    // verifies the server), with the problem in the log.
    if (auto tls = net::LoadTLSConfig(*settings.TLS); tls) {
      base = net::CustomTLSClientNoTimeout(*tls);
    } else {
      view.logger->Error("Invalid tls config: %v, falling back to use default config", tls.error());
    }
  }
  // Reached with no client both when TLS is not configured and when its settings failed to load.
  if (!base) base = net::DefaultClientNoTimeout();
  // The constructor is private and this function is a friend, so plain new works where make_shared
  // could not reach it.
  std::shared_ptr<SplunkDestination> s(new SplunkDestination(view, features, settings));
  // Must be set before the client is made, because the next statement dereferences it. The
  // destination holds the pointer as a member and so keeps the runtime alive along with itself.
  s->stats_ = frame::StatRuntimeOf(view.ForStreamer());
  s->core().client = frame::NewClient(
      {"splunk"}, std::move(base), *s->stats_, *view.logger,
      {std::chrono::seconds(30), std::chrono::seconds(10), std::chrono::milliseconds(20)},
      view.logger->TraceOn());
  return output::Prepared(std::move(s));
}

// Counts, records and logs the item instead of returning an error, so that one bad item does not
// cost the batch its other items. The counter is atomic and can be read through Skipped at the
// same time.
void SplunkDestination::Skip(const Error& why) {
  ++skipped_;
  KeepTrack(why);
  logger().Warn("%s skipped an item it cannot send, err: %v", Name(), why);
}

// Fills the event from the item's own view first and then lets the collector's entry replace
// single values, so an entry with only a host still leaves the item's source and time in place.
Result<std::optional<GraphEvent>> SplunkDestination::EventOf(item::Item& item) const {
  auto view = item_factory().NewDefaultFQItem(item);
  const ValueMap* data = view->GetData();
  GraphEvent e;
  int64_t millis = view->GetTimestamp();
  e.Host = std::string(view->GetHost());
  e.SourceType = std::string(view->GetSourceType());
  e.Source = std::string(view->GetSourceName());
  e.Index = settings_.Index;
  const Value* hec = data != nullptr ? data->Find(kHecEvent) : nullptr;
  if (hec != nullptr && hec->IsMap()) {
    const ValueMap& m = *hec->AsMap();
    // The entry's time counts as milliseconds, as the item's timestamp does, and is taken only
    // from a signed integer. With any other type the item's timestamp stays.
    if (const Value* t = m.Find("time"); t != nullptr && t->IsSignedInteger()) {
      if (auto v = t->WidenSigned()) millis = *v;
    }
    if (auto v = TextOf(m, "host")) e.Host = *v;
    if (auto v = TextOf(m, "source_type")) e.SourceType = *v;
    if (auto v = TextOf(m, "source")) e.Source = *v;
    if (auto v = TextOf(m, "index")) e.Index = *v;
  }
  e.Time = MillisTime(millis);
  if (data != nullptr) {
    for (const auto& [k, v] : *data) {
      // Keys that start with an underscore, the collector's entry among them, and values that are
      // not text do not become indexed fields. This only filters Fields; the data itself is not
      // changed.
      if (k.starts_with("_") || !v.IsText()) continue;
      e.Fields[std::string(k)] = std::string(*v.AsText());
    }
  }
  // Measured on the item as received, before the collector's entry is dropped from the copy.
  // SubmitEvents adds these sizes up as the raw bytes.
  e.Size = item.Size().Full().Bytes();
  // A placeholder error, since a Result needs some value at its declaration; both branches below
  // replace it.
  Result<std::string> json = Errorf("no data");
  if (hec != nullptr) {
    // The event is written from a copy without the collector's entry: the item stays as it is.
    ValueMap copy = *data;
    copy.Erase(kHecEvent);
    auto without =
        item_factory().CreateDefaultFQItem(item.DataType(), item.SharedSize(), std::move(copy));
    json = without->MarshalJSON();
  } else {
    json = view->MarshalJSON();
  }
  if (!json) return Errorf("failed to marshal item, err: %v", json.error());
  e.Text = std::move(*json);
  return std::optional<GraphEvent>(std::move(e));
}

// Picks the line by the item's data type. A typed view that cannot be made, or one without the
// wanted value, is an error, which Convert turns into a skipped item.
Result<std::string> SplunkDestination::RawLineOf(item::Item& item) const {
  const std::string& kind = item.DataType().Name;
  if (kind == item::type::kLog) {
    auto log = item_factory().NewLogItem(item);
    if (!log) return Errorf("failed to get log item, err: %v", log.error());
    auto raw = (*log)->GetRaw();
    if (!raw) return Errorf("failed to find raw of log item");
    return std::string(*raw);
  }
  if (kind == item::type::kFqac) {
    auto fqac = item_factory().NewFqacItem(item);
    if (!fqac) return Errorf("failed to get fqac item, err: %v", fqac.error());
    auto raw = (*fqac)->GetRaw();
    if (!raw) return Errorf("failed to find raw of fqac item");
    return std::string(*raw);
  }
  if (kind == item::type::kMetric) {
    auto metric = item_factory().NewMetricItem(item);
    if (!metric) return Errorf("failed to get metric item, err: %v", metric.error());
    auto name = (*metric)->GetName();
    if (!name) return Errorf("failed to find name of metric item");
    auto value = (*metric)->GetValue();
    if (!value) return Errorf("failed to find value of metric item");
    // A metric named cpu with the value 0.5 becomes "cpu 0.500".
    return Sprintf("%s %.3f", *name, *value);
  }
  // A fixed line in the same "name value" shape as a metric's.
  if (kind == item::type::kHeartbeat) return std::string("heartbeat 1.000");
  if (kind == item::type::kClusterSample || kind == item::type::kClusterPattern) {
    auto c = item_factory().NewClusterPatternSamplesItem(item);
    if (!c) return Errorf("failed to get cluster pattern and samples item, err: %v", c.error());
    // Both cluster types share one typed view; the data type decides whether the sample or the
    // pattern is the line.
    if (kind == item::type::kClusterSample) {
      auto sample = (*c)->GetSample();
      if (!sample) return Errorf("failed to find sample of cluster pattern and samples item");
      return std::string(*sample);
    }
    auto pattern = (*c)->GetPattern();
    if (!pattern) return Errorf("failed to find pattern of cluster pattern and samples item");
    return std::string(*pattern);
  }
  // A type without a branch of its own is sent as its JSON form.
  auto json = item_factory().NewDefaultFQItem(item)->MarshalJSON();
  if (!json) return Errorf("failed to marshal item, err: %v", json.error());
  return std::move(*json);
}

Result<std::vector<output::Converted<GraphRequest>>> SplunkDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  std::vector<output::Converted<GraphRequest>> out;
  // Works on the split items from here on, not on the span passed in. Null entries are passed over
  // without being counted as skipped.
  output::SplitBatch split = output::SplitClusterItems(items, logger(), item_factory(), Features());
  if (raw_) {
    // The map keeps its keys sorted, so requests come out ordered by source type and then source,
    // while the lines inside one request keep the order of the items.
    std::map<std::pair<std::string, std::string>, output::Converted<GraphRequest>> groups;
    for (item::Item* it : split.items) {
      if (it == nullptr) continue;
      // Rendered before the group is looked up, so an item that fails neither opens an empty group
      // nor adds to a line count.
      auto line = RawLineOf(*it);
      if (!line) {
        Skip(line.error());
        continue;
      }
      auto view = item_factory().NewDefaultFQItem(*it);
      auto key =
          std::make_pair(std::string(view->GetSourceType()), std::string(view->GetSourceName()));
      auto group = groups.find(key);
      if (group == groups.end()) {
        RawPayload p;
        p.SourceType = key.first;
        p.Source = key.second;
        group = groups.emplace(key, output::Converted<GraphRequest>(std::move(p))).first;
      }
      // The payload is a variant, but the groups made here hold only RawPayload, so this get
      // cannot throw.
      std::get<RawPayload>(group->second.Payload).Messages.push_back(std::move(*line));
      ++group->second.Lines[it->DataType().Name];
    }
    out.reserve(groups.size());
    for (auto& [key, c] : groups) out.push_back(std::move(c));
    return out;
  }
  GraphEvents events;
  for (item::Item* it : split.items) {
    if (it == nullptr) continue;
    auto e = EventOf(*it);
    if (!e) {
      Skip(e.error());
      continue;
    }
    if (*e) events.push_back(std::move(**e));
  }
  // With no events there is no request at all, rather than one with an empty body.
  if (!events.empty()) out.emplace_back(std::move(events), output::LinesByType(split.items));
  return out;
}

output::SendOutcome SplunkDestination::Send(const Context& ctx, const GraphRequest& request) {
  if (const auto* events = std::get_if<GraphEvents>(&request)) {
    return output::SendOutcome::Of(SubmitEvents(ctx, *events));
  }
  return output::SendOutcome::Of(SubmitRaw(ctx, std::get<RawPayload>(request)));
}

std::span<const std::string_view> SplunkDestination::TypeNames() const {
  // The order has to follow GraphRequest's alternatives, because TypeIndex returns the variant's
  // index: 0 is GraphEvents and 1 is RawPayload.
  static constexpr std::string_view kNames[] = {"[]*payload", "*rawPayload"};
  return kNames;
}

Result<std::string> SplunkDestination::Encode(const GraphRequest&) const {
  return Errorf("%s keeps no requests in an output buffer", Name());
}

Result<GraphRequest> SplunkDestination::Decode(size_t, std::string_view) const {
  return Errorf("%s keeps no requests in an output buffer", Name());
}

// Both forms send through here; json adds only the content type.
Result<void> SplunkDestination::Post(const Context& ctx, std::string url, std::string body,
                                     bool json) const {
  net::Request req = net::NewRequest("POST", std::move(url), std::move(body));
  req.ctx = ctx;
  req.header.Set("Authorization", Sprintf("Splunk %s", settings_.Token));
  if (json) req.header.Set("Content-Type", "application/json");
  req.header.Set("Connection", "close");
  if (auto sent = net::SendWithCaringResponseCode(*client(), std::move(req), "splunk"); !sent) {
    // The token is given to Redact first, so Translate and the callers work on the redacted error.
    return std::unexpected(Translate(frame::Redact(sent.error(), {settings_.Token})));
  }
  return Ok();
}

Result<std::optional<model::StreamStats>> SplunkDestination::SubmitEvents(
    const Context& ctx, const GraphEvents& data) const {
  const GraphEvents* events = &data;
  if (events->empty()) return std::optional<model::StreamStats>();
  std::string body;
  int64_t raw = 0;
  for (const auto& e : *events) {
    AppendGraphEvent(body, e);
    raw += e.Size;
  }
  model::StreamStats stats;
  // The counts are taken before the body is moved into Post, after which its size is no longer
  // known. NumBytes includes the JSON around the texts, NumRawBytes is the sum of the item sizes.
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumRawBytes = static_cast<int32_t>(raw);
  stats.NumLines = static_cast<int32_t>(events->size());
  // A URL that does not parse fails in the same way on every attempt, so the error is marked as
  // not worth retrying.
  if (!stores::ParseURL(settings_.Endpoint, "")) {
    return MarkNonRetryable(Errorf("splunk make request err: %v", kNotARequestURL));
  }
  if (auto sent = Post(ctx, settings_.Endpoint, std::move(body), true); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> SplunkDestination::SubmitRaw(
    const Context& ctx, const RawPayload& data) const {
  const RawPayload* p = &data;
  if (p->Messages.empty()) return std::optional<model::StreamStats>();
  std::string body;
  int64_t raw = 0;
  for (const auto& m : p->Messages) {
    raw += static_cast<int64_t>(m.size());
    body += m;
    // A line that already ends in a newline gets no second one: "a" and "b\n" give the body
    // "a\nb\n", with 3 raw bytes and 4 body bytes.
    if (!m.ends_with('\n')) body.push_back('\n');
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumRawBytes = static_cast<int32_t>(raw);
  stats.NumLines = static_cast<int32_t>(p->Messages.size());
  if (!stores::ParseURL(settings_.Endpoint, "")) {
    return MarkNonRetryable(Errorf("failed to construct request, err: %v", kNotARequestURL));
  }
  // Raw lines have no JSON around them, so host, index, source and source type travel in the query
  // instead.
  const std::string url =
      RawURL(settings_.Endpoint, runtime().HostName(), settings_.Index, p->Source, p->SourceType);
  if (auto sent = Post(ctx, url, std::move(body), false); !sent) {
    return Errorf("failed to submit raw data to splunk, err: %v", sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace fq::destinations::splunk
