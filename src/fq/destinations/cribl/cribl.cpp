#include "fq/destinations/cribl/cribl.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/tls.h"

namespace fq::destinations::cribl {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Cribl-Pusher:%s";
  v.core.streamer_name = "Cribl";
  v.client_name = {"cribl"};
  v.total_timeout = std::chrono::seconds(30);
  v.request_timeout = std::chrono::seconds(10);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.refuses_when_stopped = false;
  return v;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("CriblSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Field("tls", "TLS", &Settings::TLS)
                            .Done();
  return r;
}

std::string Encode(const Event& e) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  auto str = [&w](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  str("sourcetype", e.SourceType);
  str("source", e.Source);
  str("host", e.Host);
  str("_raw", e.Raw);
  w.EndObject();
  w.Finish();
  return out;
}

Pusher::Pusher(const Made& made) : Destination(made, Frame()) {}

Result<void> Pusher::Check(frame::View& view, const Settings& settings) {
  frame::UseTLS(view, settings.TLS);
  return Ok();
}

Result<std::vector<output::Converted<Events>>> Pusher::Convert(const model::Observations& batch,
                                                               const model::PushOptions&) {
  Events events;
  frame::LineCounts lines;
  const std::string host = rt().HostName();
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      Event e;
      if (CanSendAsMessage(o, a.LogType)) {
        e.Raw = *o.StringValue;
        if (auto it = o.Tags.find("pattern_count"); it != o.Tags.end()) {
          e.Raw = Sprintf("%s [%s]", e.Raw, it->second);
        }
        ++lines[a.LogType];
      } else if (CanSendAsMetric(o, a.Name)) {
        e.Raw = Sprintf("%f", *o.FloatValue);
        ++lines[std::string(frame::MetricDataType(a))];
      } else {
        continue;
      }
      e.Source = g->ReportName(o);
      e.SourceType = a.SourceType;
      e.Host = host;
      events.push_back(std::move(e));
    }
  }
  std::vector<output::Converted<Events>> out;
  if (!events.empty()) out.emplace_back(std::move(events), std::move(lines));
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Event e;
  e.SourceType = alert.SourceType;
  e.Host = rt().HostName();
  e.Raw = Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName);
  return QueueRequest(output::Converted<Events>(Events{std::move(e)}, {{"alert", 1}}), {});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Events& events) {
  if (events.empty()) return output::SendOutcome::Sent();
  std::string body;
  for (const auto& e : events) {
    body += cribl::Encode(e);
    body.push_back('\n');
  }
  const auto size = static_cast<int32_t>(body.size());
  auto made = net::NewCheckedRequest("POST", settings_.Endpoint, std::move(body));
  if (!made) {
    // Every attempt would fail alike: the send is neither tried again nor kept.
    return output::SendOutcome::Permanent(
        frame::Redact(Errorf("cribl make request err: %v", made.error()), {settings_.Token}));
  }
  net::Request req = std::move(*made);
  req.header.Set("Authorization", settings_.Token);
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Connection", "close");
  req.ctx = ctx;
  if (auto sent = SendRequest(*client(), std::move(req), "cribl"); !sent) {
    return output::SendOutcome::Failure(
        frame::ExplainFromAnswer(frame::Redact(sent.error(), {settings_.Token})));
  }
  model::StreamStats stats;
  stats.NumBytes = size;
  stats.NumRawBytes = size;
  stats.NumLines = static_cast<int32_t>(events.size());
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::cribl
