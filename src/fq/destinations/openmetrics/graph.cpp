/*
 * Sends graph items to an endpoint as metric samples. ParseGraphNode turns a node's configuration
 * into settings, and NewOpenMetricsDestination builds the destination from them, with templates,
 * optional buffering of failed sends and the client in place before output::Prepared receives it.
 * Convert then makes one set of samples from a span of items, and Send posts it. Encode and Decode
 * translate samples to and from JSON text for storage, so the two must agree on field names and on
 * the text used for non-finite values.
 */
#include "fq/destinations/openmetrics/graph.h"

#include <cmath>
#include <limits>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/maps.h"
#include "fq/destinations/frame/client.h"
#include "fq/destinations/frame/frame.h"
#include "fq/destinations/frame/graph_buffer.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/metrics/stat_layer.h"
#include "fq/output/convert.h"

namespace fq::destinations::openmetrics {
namespace {

// Passed to KeepFailedSends, so it matters just for nodes that have a buffer configured.
constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

// Samples are kept in the output buffer as their exposition lines with the time stamp.
Result<std::string> EncodeSamples(const PromMetrics& samples) {
  std::string out;
  {
    // The inner block ends the writer's life before out is returned, since the writer appends to
    // it.
    codec::JsonWriter w(out);
    w.BeginArray();
    for (const auto& m : samples) {
      w.BeginObject();
      w.Key("name");
      w.String(m.Name);
      w.Key("labels");
      w.BeginObject();
      for (const auto& [k, v] : m.Labels) {
        w.Key(k);
        w.String(v);
      }
      w.EndObject();
      w.Key("value");
      // NaN and infinities are kept as text: the exposition carries them.
      if (std::isfinite(m.Value)) {
        w.Float(m.Value);
      } else {
        w.String(Sprintf("%f", m.Value));
      }
      w.Key("ts");
      w.Int(m.Timestamp);
      w.EndObject();
    }
    w.EndArray();
    if (!w.ok()) return *w.error();
  }
  return out;
}

// Text that is not a list, or one element that is not an object, fails the whole decode. Missing
// or mistyped fields are tolerated and keep their defaults, and labels whose value is not text are
// dropped.
Result<PromMetrics> DecodeSamples(std::string_view text) {
  auto v = codec::ParseJson(text);
  if (!v) return std::unexpected(v.error());
  if (!v->IsList()) return Errorf("stored openmetrics samples are not a list");
  PromMetrics out;
  for (const auto& e : *v->AsList()) {
    if (!e.IsMap()) return Errorf("a stored openmetrics sample is not an object");
    const auto& m = *e.AsMap();
    metrics::exp::PromMetric s;
    if (const Value* n = m.Find("name"); n && n->IsText()) s.Name = std::string(*n->AsText());
    if (const Value* l = m.Find("labels"); l && l->IsMap()) {
      for (const auto& [k, lv] : *l->AsMap()) {
        if (lv.IsText()) s.Labels[std::string(k)] = std::string(*lv.AsText());
      }
    }
    if (const Value* val = m.Find("value"); val != nullptr) {
      if (auto f = val->AsFloat64()) {
        s.Value = *f;
      } else if (val->IsText()) {
        const std::string_view t = *val->AsText();
        // Text other than "NaN" and "-Inf" is read as positive infinity, so these two spellings
        // have to match what the "%f" format in EncodeSamples produces.
        s.Value = t == "NaN"    ? std::nan("")
                  : t == "-Inf" ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
      }
    }
    if (const Value* ts = m.Find("ts"); ts && ts->AsInt64()) s.Timestamp = *ts->AsInt64();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

Result<GraphSettings> ParseGraphNode(const config::v3::Node& node) {
  const auto& o = node.Output;
  auto fail = [&node](std::string why) {
    return Errorf("failed to create openmetrics push strategy for: %s, err: %v", node.Name, why);
  };
  GraphSettings s;
  s.Name = node.Name;
  s.Endpoint = o.Endpoint;
  s.UseLegacy = o.UseLegacyFormatting;
  // Custom tags are taken over in legacy formatting only; otherwise the map stays empty and no
  // templates are parsed from it.
  if (o.UseLegacyFormatting) s.CustomTags = o.CustomTags;
  if (s.Endpoint.empty()) return fail("endpoint is required");
  auto buffer = frame::GraphBufferOf(o);
  if (!buffer) return fail(buffer.error());
  s.Buffer = *buffer;
  return s;
}

OpenMetricsDestination::OpenMetricsDestination(const output::DestinationView& view,
                                               model::Features features,
                                               const GraphSettings& settings)
    : output::SenderDestination<PromMetrics>(view, std::move(features),
                                             Sprintf("OpenMetrics-Strategy:%s", settings.Name),
                                             settings.Name, "OpenMetrics"),
      settings_(settings) {}

// Stops while settings_ and the other members of this class still exist, because Send reads them.
// The result is dropped, as a destructor has no way to return it.
OpenMetricsDestination::~OpenMetricsDestination() { (void)Stop(Context()); }

Result<std::shared_ptr<OpenMetricsDestination>> NewOpenMetricsDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings) {
  std::shared_ptr<OpenMetricsDestination> s(new OpenMetricsDestination(view, features, settings));
  if (!settings.CustomTags.empty()) {
    auto t = output::ParseCustomTagTemplateMappings(settings.CustomTags);
    if (!t) {
      return Errorf(
          "failed to create openmetrics push strategy for: %s, err: %v", settings.Name,
          Errorf("failed to craft openmetrics push strategy custom tag templates, err: %v",
                 t.error()));
    }
    s->templates_ = std::move(*t);
  }
  if (settings.Buffer) {
    s->core().streamer_opts.push_back(
        s->KeepFailedSends(*settings.Buffer, kFailedItemsCheckInterval));
  }
  // Made before the client, which is built with it, and kept as a member so that it lasts beyond
  // this function.
  s->stat_runtime_ = frame::StatRuntimeOf(view.ForStreamer());
  s->core().client = frame::NewClient(
      {"openmetrics"}, nullptr, *s->stat_runtime_, *view.logger,
      {std::chrono::seconds(15), std::chrono::seconds(5), std::chrono::milliseconds(20)},
      view.logger->TraceOn());
  return output::Prepared(std::move(s));
}

// Records and logs the reason without ending the conversion; the callers then move on to the next
// item.
void OpenMetricsDestination::Skip(std::string_view what, const Error& why) {
  KeepTrack(why);
  logger().Error(std::string(what), why);
}

std::span<const std::string_view> OpenMetricsDestination::TypeNames() const {
  // With a single name in the list, Decode has no need to look at its type index.
  static constexpr std::string_view kNames[] = {"OpenMetricsSamples"};
  return kNames;
}

Result<std::string> OpenMetricsDestination::Encode(const PromMetrics& samples) const {
  return EncodeSamples(samples);
}

Result<PromMetrics> OpenMetricsDestination::Decode(size_t /*type_index*/,
                                                   std::string_view bytes) const {
  return DecodeSamples(bytes);
}

// Builds labels from an item's attributes, then adds a sample if it is a metric or a heartbeat.
// Other kinds are left out without an error.
Result<std::vector<output::Converted<PromMetrics>>> OpenMetricsDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  PromMetrics samples;
  std::map<std::string, int64_t> lines;
  for (item::Item* it : items) {
    if (it == nullptr) continue;
    auto view = item_factory().NewDefaultFQItem(*it);
    if (!view) {
      Skip("Failed to get default item, err: %v", Errorf("not a default item"));
      continue;
    }
    std::map<std::string, std::string> labels;
    for (const auto& [k, v] : view->GetUserAttributes()) {
      if (v.IsText()) labels[std::string(k)] = std::string(*v.AsText());
    }
    // Both branches write over user attributes of the same name. Legacy formatting adds the
    // rendered custom tags; otherwise source attributes are flattened with dots, so "pod" inside
    // "k8s" becomes the label "k8s.pod".
    if (settings_.UseLegacy) {
      for (auto& [k, v] : output::FetchCustomTags(*view, templates_, false, logger()))
        labels[k] = v;
    } else {
      for (const auto& [k, v] : mapext::FlattenAnyToString(view->GetSourceAttributes(), ".")) {
        labels[std::string(k)] = std::string(v);
      }
    }
    const std::string kind = it->DataType().Name;
    if (kind == item::type::kMetric) {
      auto m = item_factory().NewMetricItem(*it);
      if (!m) {
        Skip("Failed to get metric item, err: %v", m.error());
        continue;
      }
      // A metric without a name or value is still sent, with an empty name or 0. Moving labels is
      // fine here, as they are built anew for each item.
      samples.push_back({std::string((*m)->GetName().value_or("")), std::move(labels),
                         (*m)->GetValue().value_or(0), view->GetTimestamp()});
      ++lines[kind];
    } else if (kind == item::type::kHeartbeat) {
      // A heartbeat has the constant value 1. Its time is read from the item's raw data and falls
      // back to 0 when missing or not an integer.
      const Value* ts = it->GetData()->Find(item::key::kTimestamp);
      samples.push_back(
          {"heartbeat", std::move(labels), 1, ts != nullptr && ts->AsInt64() ? *ts->AsInt64() : 0});
      ++lines[kind];
    }
  }
  std::vector<output::Converted<PromMetrics>> out;
  // One request is returned per call, even when no item gave a sample, so samples may be empty.
  out.emplace_back(std::move(samples), std::move(lines));
  return out;
}

output::SendOutcome OpenMetricsDestination::Send(const Context& ctx, const PromMetrics& samples) {
  // SubmitMetrics receives the sending step as a callback. The endpoint is redacted from a send
  // error before the error is passed back.
  return output::SendOutcome::Of(SubmitMetrics(
      ctx, samples, settings_.Endpoint,
      [this](net::Request req) -> Result<void> {
        auto sent = net::SendWithCaringResponseCode(*client(), std::move(req), "openmetrics");
        if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.Endpoint}));
        return Ok();
      },
      logger()));
}

}  // namespace fq::destinations::openmetrics
