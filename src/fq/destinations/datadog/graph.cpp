#include "fq/destinations/datadog/graph.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/maps.h"
#include "fq/codec/json.h"
#include "fq/destinations/datadog/datadog.h"
#include "fq/destinations/frame/client.h"
#include "fq/destinations/frame/frame.h"
#include "fq/destinations/frame/graph_buffer.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/base_client.h"
#include "fq/output/convert.h"

namespace fq::destinations::datadog {
namespace {

constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

std::string TextOr(const ValueMap* m, std::string_view key) {
  if (m == nullptr) return {};
  const Value* v = m->Find(key);
  return v != nullptr && v->IsText() ? std::string(*v->AsText()) : std::string();
}

std::string Join(std::vector<std::string> parts, bool sort) {
  if (sort) std::sort(parts.begin(), parts.end());
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += parts[i];
  }
  return out;
}

struct Promoted {
  std::string host, source, service, level;
};

Promoted Promote(item::DefaultItem& view) {
  const ValueMap user = view.GetUserAttributes();
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const Value* v = user.Find(key);
    if (v != nullptr && v->IsText()) return std::string(*v->AsText());
    return std::nullopt;
  };
  Promoted p;
  p.host = text("host").value_or(std::string(view.GetHost()));
  p.source = text("source").value_or(std::string(view.GetShortSourceName()));
  p.service = text("service").value_or("");
  p.level = text("level").value_or("");
  return p;
}

// Closes the current batch when `entry` would pass the limits, then adds it.
void AddToBatches(std::vector<Logs>& batches, int64_t& size, Log entry) {
  const int64_t n = static_cast<int64_t>(entry.Message.size() + entry.Tags.size() +
                                         entry.Source.size() + entry.Host.size());
  if (batches.empty()) batches.emplace_back();
  if (!batches.back().empty() &&
      (size + n > kMaxChunkBytes || batches.back().size() >= kMaxChunkRecords)) {
    batches.emplace_back();
    size = 0;
  }
  size += n;
  batches.back().push_back(std::move(entry));
}

}  // namespace

Result<GraphSettings> ParseGraphNode(const config::v3::Node& node) {
  const auto& o = node.Output;
  auto fail = [&node](std::string why) {
    return Errorf("failed to create datadog push strategy for: %s, err: %v", node.Name, why);
  };
  GraphSettings s;
  s.Name = node.Name;
  s.Ingestion = {.api_key = o.APIKey,
                 .log_host = o.LogIngestionHost,
                 .metric_host = o.MetricIngestionHost,
                 .event_host = o.EventIngestionHost};
  s.AlertAsLog = o.AlertAsLog.value_or(false);
  if (s.Ingestion.api_key.empty()) return fail("api_key is required");
  auto buffer = frame::GraphBufferOf(o);
  if (!buffer) return fail(buffer.error());
  s.Buffer = *buffer;
  return s;
}

DatadogDestination::DatadogDestination(const output::DestinationView& view,
                                       model::Features features, const GraphSettings& settings)
    : output::SenderDestination<GraphRequest>(view, std::move(features),
                                              Sprintf("DataDog-Strategy:%s", settings.Name),
                                              settings.Name, "DataDog"),
      settings_(settings),
      endpoints_(MakeEndpoints(settings.Ingestion, view.HostName())) {}

DatadogDestination::~DatadogDestination() { (void)Stop(Context()); }

Result<std::shared_ptr<DatadogDestination>> NewDatadogDestination(
    const output::DestinationView& view, const model::Features& features,
    const GraphSettings& settings) {
  std::shared_ptr<DatadogDestination> s(new DatadogDestination(view, features, settings));
  if (settings.Buffer) {
    s->core().streamer_opts.push_back(
        s->KeepFailedSends(*settings.Buffer, kFailedItemsCheckInterval));
  }
  s->stat_runtime_ = frame::StatRuntimeOf(view.ForStreamer());
  s->core().client = frame::NewClient(
      {"datadog"}, settings.Base, *s->stat_runtime_, *view.logger,
      {std::chrono::seconds(15), std::chrono::seconds(5), std::chrono::milliseconds(20)},
      view.logger->TraceOn());
  return output::Prepared(std::move(s));
}

void DatadogDestination::Skip(std::string_view what, const Error& why) {
  KeepTrack(why);
  logger().Error(std::string(what), why);
}

std::vector<std::string> DatadogDestination::MetricTags(item::DefaultItem& view,
                                                        std::string_view kind) const {
  std::vector<std::string> tags;
  tags.push_back("integration:fernquill");
  tags.push_back(Sprintf("fernquill_datatype:%s", kind));
  tags.push_back(Sprintf("sourceType:%s", view.GetSourceType()));
  tags.push_back(Sprintf("sourceName:%s", view.GetShortSourceName()));
  tags.push_back(Sprintf("tag:%s", view.GetTag()));
  for (const auto& [k, v] : view.GetCustomSourceAttributes().ToMap(view.GetSourceType())) {
    tags.push_back(Sprintf("%s:%v", k, v));
  }
  for (const auto& [k, v] : view.GetUserAttributes()) tags.push_back(Sprintf("%s:%v", k, v));
  std::sort(tags.begin(), tags.end());
  return tags;
}

std::span<const std::string_view> DatadogDestination::TypeNames() const {
  return RequestTypeNames();
}

size_t DatadogDestination::TypeIndex(const GraphRequest& request) const {
  return RequestTypeIndex(request);
}

Result<std::string> DatadogDestination::Encode(const GraphRequest& request) const {
  return EncodeRequest(request);
}

Result<GraphRequest> DatadogDestination::Decode(size_t type_index, std::string_view bytes) const {
  return DecodeRequest(type_index, bytes);
}

output::SendOutcome DatadogDestination::Send(const Context& ctx, const GraphRequest& request) {
  return Submit(ctx, request, endpoints_, *client());
}

Result<std::vector<output::Converted<GraphRequest>>> DatadogDestination::Convert(
    item::ItemSpan items, const model::PushOptions& /*options*/) {
  std::vector<output::Converted<GraphRequest>> out;
  output::SplitBatch split = output::SplitClusterItems(items, logger(), item_factory(), Features());
  Metrics metrics;
  std::vector<Logs> batches;
  int64_t size = 0;
  std::vector<Event> events;
  for (item::Item* it : split.items) {
    if (it == nullptr) continue;
    auto view = item_factory().NewDefaultFQItem(*it);
    if (!view) {
      Skip("Failed to get default item, err: %v", Errorf("not a default item"));
      continue;
    }
    const std::string kind = it->DataType().Name;
    if (kind == item::type::kHealth) {
      auto health = item_factory().NewHealthItem(*it);
      if (!health) {
        Skip("Failed to get health item, err: %v", health.error());
        continue;
      }
      const ValueMap* h = (*health)->GetInternalHealthMap();
      if (TextOr(h, "status") == "ok") continue;
      auto json = view->MarshalJSON();
      if (!json) {
        Skip("Failed to marshal health data, err: %v", json.error());
        continue;
      }
      Log l;
      l.Message = std::move(*json);
      l.Tags = Join(
          {"integration:fernquill", Sprintf("tag:%s", view->GetTag()),
           Sprintf("fernquill_datatype:%s", kind), Sprintf("component:%s", TextOr(h, "component")),
           Sprintf("component_name:%s", TextOr(h, "name"))},
          true);
      l.Host = std::string(view->GetHost());
      l.DataType = kind;
      AddToBatches(batches, size, std::move(l));
    } else if (kind == item::type::kMetric) {
      auto m = item_factory().NewMetricItem(*it);
      if (!m) {
        Skip("Failed to get metric item, err: %v", m.error());
        continue;
      }
      const double value = (*m)->GetValue().value_or(0);
      if (!std::isfinite(value)) {
        // JSON has no form for it: this item alone stays behind.
        Skip("Failed to convert metric item, err: %v",
             Errorf("metric %s has a non-finite value", (*m)->GetName().value_or("")));
        continue;
      }
      Series s;
      s.Metric = std::string((*m)->GetName().value_or(""));
      s.Points.push_back({static_cast<double>(view->GetTimestamp() / 1000), value});
      s.Type = "gauge";
      s.Host = Promote(*view).host;
      s.Tags = MetricTags(*view, kind);
      metrics.List.push_back(std::move(s));
    } else if (kind == item::type::kSignal) {
      auto alert = item_factory().NewAlertItem(*it);
      if (!alert) {
        Skip("Failed to get alert item, err: %v", alert.error());
        continue;
      }
      const ValueMap* am = (*alert)->GetInternalAlertMap();
      const int64_t fqac = (*alert)->GetFqacID().value_or(0);
      std::vector<std::string> tags = {"integration:fernquill",
                                       Sprintf("tag:%s", view->GetTag()),
                                       Sprintf("sourceName:%s", view->GetShortSourceName()),
                                       Sprintf("fernquill_datatype:%s", kind),
                                       Sprintf("capture_id:%d", fqac),
                                       Sprintf("processor:%s", TextOr(am, "name")),
                                       Sprintf("logical_source:%s", view->GetLogicalSource())};
      for (const auto& [k, v] : mapext::FlattenAnyToString(view->GetSourceAttributes(), ".")) {
        tags.push_back(Sprintf("%s:%s", k, v));
      }
      for (const auto& [k, v] : *it->GetData()) {
        if (!k.empty() && k.front() != '_') tags.push_back(Sprintf("%s:%v", k, v));
      }
      std::sort(tags.begin(), tags.end());
      if (settings_.AlertAsLog) {
        Log l;
        l.Message = TextOr(am, "dashboard_url");
        l.Tags = Join(tags, false);
        l.SourceName = Sprintf("%s|%s", view->GetSourceType(), view->GetShortSourceName());
        l.Host = std::string(view->GetHost());
        l.DataType = kind;
        AddToBatches(batches, size, std::move(l));
      } else {
        Event e;
        e.AggregationKey = TextOr(am, "name");
        const Value* ts = it->GetData()->Find(item::key::kTimestamp);
        e.DateHappened = ts != nullptr && ts->AsInt64() ? *ts->AsInt64() / 1000 : 0;
        e.Host = std::string(view->GetHost());
        e.Priority = "normal";
        e.SourceTypeName = std::string(view->GetSourceType());
        e.Tags = std::move(tags);
        e.Text = TextOr(am, "dashboard_url");
        e.Title = Sprintf("Fern Quill Anomaly Capture (FQAC: %d)", fqac);
        events.push_back(std::move(e));
      }
    } else if (kind == item::type::kHeartbeat) {
      auto hb = item_factory().NewHeartbeatItem(*it);
      if (!hb) {
        Skip("Failed to get heartbeat item, err: %v", hb.error());
        continue;
      }
      Series s;
      s.Metric = "heartbeat";
      s.Points.push_back({static_cast<double>(view->GetTimestamp() / 1000), 1});
      s.Type = "gauge";
      s.Host = Promote(*view).host;
      s.Tags = MetricTags(*view, kind);
      metrics.List.push_back(std::move(s));
    } else {
      auto json = view->MarshalJSON();
      if (!json) {
        Skip("Failed to marshal log data, err: %v", json.error());
        continue;
      }
      const Promoted p = Promote(*view);
      Log l;
      l.Message = std::move(*json);
      l.Tags = Join(MetricTags(*view, kind), false);
      l.Source = p.source;
      l.SourceName = std::string(view->GetShortSourceName());
      l.Host = p.host;
      l.Service = p.service;
      l.Level = p.level;
      l.DataType = kind;
      AddToBatches(batches, size, std::move(l));
    }
  }
  if (!metrics.List.empty()) {
    // Queued as the body it is sent as, the form the output buffer keeps; series that have no
    // JSON form go as they are and fail at their send.
    auto body = EncodeSeriesBody(metrics);
    if (body) {
      std::map<std::string, int64_t> lines;
      if (body->kind_lines[0] > 0) lines[std::string(item::type::kMetric)] = body->kind_lines[0];
      if (body->kind_lines[1] > 0) {
        lines[std::string(item::type::kHeartbeat)] = body->kind_lines[1];
      }
      out.emplace_back(std::move(*body), std::move(lines));
    } else {
      out.emplace_back(std::move(metrics));
    }
  }
  for (auto& b : batches) {
    if (b.empty()) continue;
    std::map<std::string, int64_t> lines;
    for (const auto& l : b) ++lines[l.DataType];
    out.emplace_back(std::move(b), std::move(lines));
  }
  // Events carry the batch's options like the rest: its acknowledgements wait for them too.
  // Each event is one alert's line.
  for (auto& e : events) {
    out.emplace_back(std::move(e),
                     std::map<std::string, int64_t>{{std::string(item::type::kSignal), 1}});
  }
  return out;
}

}  // namespace fq::destinations::datadog
