/*
 * Turns observation batches and alerts into newline-separated JSON objects and posts them to a
 * bulk URL that carries the token and the tag. Convert flattens the groups through ConvertGroup
 * into one request and counts its lines, while Alert builds a one-payload request and queues it
 * itself; Send renders either kind into a single body. The payloads of a group hold the same
 * immutable Properties object, and Send compares that pointer to write its JSON once. The reuse
 * works for neighbours, so a group's payloads should stay next to each other in the request.
 */
#include "fq/destinations/loggly/loggly.h"

#include <map>
#include <utility>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"

namespace fq::destinations::loggly {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Loggly-Pusher:%s";
  v.core.streamer_name = "Loggly";
  v.client_name = {"Loggly"};
  v.total_timeout = std::chrono::seconds(45);
  v.request_timeout = std::chrono::seconds(15);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.stopped_format = "%s is stopped";
  return v;
}

void WriteProps(codec::JsonWriter& w, const Properties& p) {
  w.BeginObject();
  frame::WriteGroupProperties(w, p);
  w.EndObject();
}

// Timestamp and type are written even when empty; the other keys appear when they have something
// to say, so one function serves log, metric, pattern and alert events alike.
void WriteEvent(codec::JsonWriter& w, const Event& e) {
  w.BeginObject();
  w.Key("timestamp");
  w.String(e.Timestamp);
  w.Key("type");
  w.String(e.Type);
  auto str = [&w](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  // Presence decides here, not the value: a sentiment score of 0 is written, an unset one is left
  // out.
  auto num = [&w](std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    w.Key(key);
    w.Float(*v);
  };
  str("rawstring", e.RawString);
  // AsMap gives null for a value that is not an object, so it is tested before the emptiness check
  // dereferences it.
  if (e.RawJSON && e.RawJSON->AsMap() != nullptr && !e.RawJSON->AsMap()->empty()) {
    w.Key("raw_json");
    w.Write(*e.RawJSON);
  }
  str("metric_name", e.MetricName);
  num("metric_value", e.MetricValue);
  str("fqac_id", e.FqacID);
  str("pattern_name", e.PatternName);
  num("pattern_count", e.PatternCount);
  num("sentiment_score", e.SentimentScore);
  w.EndObject();
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  // The static is built on the first call and shared by later ones, which makes the returned
  // reference valid for the life of the program.
  static const auto r = codec::Record<Settings>("LogglySettings")
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("grouped_events", "GroupedEvents", &Settings::GroupedEvents)
                            .Done();
  return r;
}

namespace {

// Writes one payload's object. `props_text` is the properties' JSON when already written for an
// earlier payload of the same group.
void WritePayload(codec::JsonWriter& w, const Payload& p, std::string_view props_text) {
  w.BeginObject();
  if (p.Props) {
    w.Key("properties");
    // Written properties are at least "{}", so an empty text can stand for "not written yet" and
    // the object is rendered here instead.
    if (props_text.empty()) {
      WriteProps(w, *p.Props);
    } else {
      w.Raw(props_text);
    }
  }
  if (!p.Events.empty()) {
    w.Key("events");
    w.BeginArray();
    for (const auto& e : p.Events) WriteEvent(w, e);
    w.EndArray();
  }
  if (p.Single) {
    w.Key("event");
    WriteEvent(w, *p.Single);
  }
  w.EndObject();
}

}  // namespace

Result<std::string> Encode(const Payload& p) {
  std::string out;
  {
    // The inner scope destroys the writer before the string it writes into is returned.
    codec::JsonWriter w(out);
    WritePayload(w, p, {});
    if (!w.ok()) return *w.error();
  }
  return out;
}

Pusher::Pusher(const Made& made) : Destination(made, Frame()) {
  // The default has to be filled in before the URL is formatted from it. With token "t" and tag
  // "prod" the path becomes /bulk/t/tag/prod/, the host coming straight from the endpoint, which
  // is why that must not end in a slash.
  if (settings_.Endpoint.empty()) settings_.Endpoint = std::string(kDefaultEndpoint);
  url_ = Sprintf("%s/bulk/%s/tag/%s/", settings_.Endpoint, settings_.Token, tag());
}

Payloads Pusher::ConvertGroup(const model::ObservationGroup& group, bool grouped,
                              bool exclude_metadata) const {
  Payloads out;
  if (group.Observations.empty()) return out;
  out.reserve(grouped ? 1 : group.Observations.size());
  static const model::ObservationAttributes kNone;
  const model::ObservationAttributes& a = group.Attributes ? *group.Attributes : kNone;
  std::shared_ptr<const Properties> props;
  // With metadata excluded the pointer stays null, and WritePayload then leaves out the
  // "properties" key altogether. Otherwise each payload below copies the pointer, not the
  // properties.
  if (!exclude_metadata) {
    props = std::make_shared<const Properties>(frame::GroupPropertiesOf(a, rt().HostName()));
  }
  if (grouped) {
    // The single payload exists before any observation is looked at, so out.front() is valid in
    // the loop. It stays without events when every observation is skipped, a case Convert counts
    // separately.
    out.push_back(Payload{props, {}, std::nullopt});
    out.front().Events.reserve(group.Observations.size());
  }
  for (const auto& op : group.Observations) {
    if (!op) continue;
    const model::Observation& o = *op;
    Event e;
    // The message test comes first, so an observation that passes both tests becomes one event, a
    // message, and not a metric as well.
    if (CanSendAsMessage(o, a.LogType)) {
      e.Timestamp = frame::FormatMillisUTC(o.UnixMilliTimestamp());
      e.Type = a.LogType;
      e.RawString = *o.StringValue;
      if (a.LogType == "log") {
        // Looking at the first byte spares plain text a parse. Text that starts with a brace but
        // does not parse to an object stays in RawString; when it does parse, RawString is cleared
        // so that the line is not sent twice in one event.
        if (!e.RawString.empty() && e.RawString.front() == '{') {
          if (auto v = codec::ParseJson(e.RawString); v && v->IsMap()) {
            e.RawJSON = std::move(*v);
            e.RawString.clear();
          }
        }
      } else if (a.LogType == "fqac") {
        // A capture line without its id is skipped, as is a pattern below without a usable count.
        // A missing sentiment score does not hold a pattern back.
        auto it = o.Tags.find("capture_id");
        if (it == o.Tags.end()) continue;
        e.FqacID = it->second;
      } else if (a.LogType == "cluster_sample") {
        e.PatternName = a.LogPattern;
      } else if (a.LogType == "cluster_pattern") {
        e.PatternName = a.LogPattern;
        e.PatternCount = frame::NumberTag(o.Tags, "pattern_count");
        if (!e.PatternCount) continue;
        e.SentimentScore = frame::NumberTag(o.Tags, "sentiment_score");
      }
    } else if (CanSendAsMetric(o, a.Name)) {
      e.Timestamp = frame::FormatMillisUTC(o.UnixMilliTimestamp());
      e.Type = "metric";
      e.MetricName = group.ReportName(o);
      e.MetricValue = *o.FloatValue;
    } else {
      continue;
    }
    if (grouped) {
      out.front().Events.push_back(std::move(e));
    } else {
      out.push_back(Payload{props, {}, std::move(e)});
    }
  }
  return out;
}

Result<std::vector<output::Converted<Payloads>>> Pusher::Convert(
    const model::Observations& batch, const model::PushOptions& options) {
  Payloads all;
  // A payload is one line, of its events' data type.
  std::map<std::string, int64_t> lines;
  for (const auto& g : batch.Groups) {
    if (!g) continue;
    auto some = ConvertGroup(*g, settings_.GroupedEvents, options.ExcludeMetadata);
    // Lines are counted before the payloads are moved away below. The count is per payload, not
    // per event: a grouped payload of 50 events adds one line, under the type of its first event,
    // and one without events adds it under the group's log type.
    for (const Payload& p : some) {
      if (p.Single) {
        ++lines[p.Single->Type];
      } else if (!p.Events.empty()) {
        ++lines[p.Events.front().Type];
      } else {
        ++lines[g->Attributes ? g->Attributes->LogType : std::string()];
      }
    }
    // The first non-empty result is taken over whole, which saves moving its payloads one by one
    // in a batch of a single group.
    if (all.empty()) {
      all = std::move(some);
      continue;
    }
    all.reserve(all.size() + some.size());
    for (auto& p : some) all.push_back(std::move(p));
  }
  std::vector<output::Converted<Payloads>> out;
  if (!all.empty()) out.emplace_back(std::move(all), std::move(lines));
  return out;
}

// An alert skips ConvertGroup and gets properties of its own, built from the record. Its event
// goes into Events rather than Single, so it is sent as an "events" array of one, whatever
// GroupedEvents says.
Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Properties p;
  p.Host = rt().HostName();
  p.SourceType = alert.SourceType;
  p.SourceName = alert.SourceName;
  p.StatType = alert.StatType;
  p.SourceTags = alert.CustomSourceTags;
  p.LogicalSource = model::GetOrConstructLogicalSource(&alert.CustomTags, alert.SourceType,
                                                       alert.SourceName, alert.CustomSourceTags);
  p.App = alert.App;
  p.Environment = alert.Environment;
  p.Region = alert.Region;
  Event e;
  e.Timestamp = frame::FormatMillisUTC(alert.Timestamp);
  e.Type = "alert";
  e.FqacID = alert.FQAC;
  e.MetricName = alert.MetricName;
  Payloads one;
  one.push_back(
      Payload{std::make_shared<const Properties>(std::move(p)), {std::move(e)}, std::nullopt});
  return QueueRequest(
      output::Converted<Payloads>(std::move(one), std::map<std::string, int64_t>{{"alert", 1}}),
      {});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Payloads& payloads) {
  if (payloads.empty()) return output::SendOutcome::Sent();
  // The body is written in place; the properties a group's payloads share are written once and
  // copied after.
  std::string body;
  std::string props_text;
  const Properties* props_of_text = nullptr;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const Payload& p = payloads[i];
    // The text is rendered again when the pointer changes. For payloads with properties A, A, B it
    // is written twice, and the second payload copies the first one's text.
    if (p.Props && p.Props.get() != props_of_text) {
      props_text.clear();
      codec::JsonWriter pw(props_text);
      WriteProps(pw, *p.Props);
      if (!pw.ok()) {
        return output::SendOutcome::Permanent(
            Errorf("failed to marshall log payload, err: %v", *pw.error()));
      }
      // The writer is finished before props_text is read, since the text is used below while the
      // writer's scope has already ended.
      pw.Finish();
      props_of_text = p.Props.get();
    }
    // The separator goes in front of each payload but the first, so the body has no trailing
    // newline.
    if (i > 0) body.push_back('\n');
    codec::JsonWriter w(body);
    WritePayload(w, p, p.Props ? std::string_view(props_text) : std::string_view());
    if (!w.ok()) {
      return output::SendOutcome::Permanent(
          Errorf("failed to marshall log payload, err: %v", *w.error()));
    }
  }
  // The statistics count the objects without their separators: three payloads in a body of 302
  // bytes give 300. The size is taken here because the body is moved into the request next.
  const int64_t newlines = static_cast<int64_t>(payloads.size()) - 1;
  const int64_t bytes = static_cast<int64_t>(body.size()) - newlines;
  auto made = net::NewCheckedRequest("POST", url_, std::move(body));
  if (!made) {
    // Every attempt would fail alike: the send is neither tried again nor kept.
    return output::SendOutcome::Permanent(frame::Redact(made.error(), {url_, settings_.Token}));
  }
  net::Request req = std::move(*made);
  req.header.Set("Content-Type", "application/json");
  req.ctx = ctx;
  // The token is part of the URL, so an error that quotes the address would show it; both are
  // redacted. Unlike the cases above, this is a Failure and not a Permanent outcome, as another
  // attempt may end differently.
  if (auto sent = SendRequest(*client(), std::move(req), "loggly"); !sent) {
    return output::SendOutcome::Failure(frame::Redact(sent.error(), {url_, settings_.Token}));
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(payloads.size());
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::loggly
