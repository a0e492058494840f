/*
 * Converts each observation group straight into a finished JSON body, then posts a batch's bodies
 * in parallel, one request each. Convert streams a group's events through one writer and hands all
 * bodies over as a single item, whereas Alert fills a Payload and passes it through Encode, which
 * writes the same outer shape. Send pairs failures with bodies by index, so that only failed
 * bodies go back for another attempt. The encoded bytes are held by shared pointer to const, so a
 * further attempt reuses them without encoding again.
 */
#include "fq/destinations/humio/humio.h"

#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::humio {
namespace {

// Requests of one batch in flight at once.
constexpr int kFanOut = 100;

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Humio-Pusher:%s";
  v.core.streamer_name = "Humio";
  v.client_name = {"Humio"};
  v.total_timeout = std::chrono::seconds(45);
  v.request_timeout = std::chrono::seconds(15);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.stopped_format = "%s is stopped";
  return v;
}

// Tag maps are searched by std::string, so a static key spares building a temporary string for
// every observation. The two functions below do the same.
const std::string& CaptureIDKey() {
  static const std::string k = "capture_id";
  return k;
}
const std::string& PatternCountKey() {
  static const std::string k = "pattern_count";
  return k;
}
const std::string& SentimentScoreKey() {
  static const std::string k = "sentiment_score";
  return k;
}

// The tag read as a number; nothing when absent or unreadable. `finite` is false for a value
// that reads but has no JSON form (inf, nan).
std::optional<double> ReadFloat(const std::map<std::string, std::string>& tags,
                                const std::string& key, bool& finite) {
  // Set on every call, so a caller may reuse one flag. An empty result with `finite` true means
  // absent or unreadable; with `finite` false, the tag held inf or nan.
  finite = true;
  std::optional<double> v = frame::NumberTag(tags, key);
  if (v && !std::isfinite(*v)) {
    finite = false;
    return std::nullopt;
  }
  return v;
}

// Writes a complete object, so the writer must be at a place where a value is expected, such as
// right after a key.
void WriteTags(codec::JsonWriter& w, const Tags& t) {
  w.BeginObject();
  frame::WriteTextIfAny(w, "conf_id", t.ConfID);
  frame::WriteTextIfAny(w, "tag", t.Tag);
  frame::WriteGroupProperties(w, t);
  w.EndObject();
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("HumioSettings")
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Done();
  return r;
}

Result<std::string> Encode(const Payload& p) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginArray();
    w.BeginObject();
    w.Key("tags");
    WriteTags(w, p.tags);
    // Without events the key is left out altogether, not written as an empty array. Attributes and
    // the raw string of an event are treated the same way.
    if (!p.Events.empty()) {
      w.Key("events");
      w.BeginArray();
      for (const auto& e : p.Events) {
        w.BeginObject();
        w.Key("timestamp");
        w.String(e.Timestamp);
        if (!e.Attributes.empty()) {
          w.Key("attributes");
          w.BeginObject();
          for (const auto& [k, v] : e.Attributes) {
            w.Key(k);
            w.Write(v);
          }
          w.EndObject();
        }
        if (!e.RawString.empty()) {
          w.Key("rawstring");
          w.String(e.RawString);
        }
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    w.EndArray();
    // The writer keeps its error, so one check after the last write covers all of them. The block
    // ends the writer's life before `out` is returned.
    if (!w.ok()) return Errorf("failed to marshall log payload, err: %v", *w.error());
  }
  return out;
}

// The ingest path is appended to the endpoint once, here; Send checks the resulting URL before
// using it.
Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      conf_id_(output::PublicConfigID(made.view.output.config_id)),
      url_(Sprintf("%s/api/v1/ingest/humio-structured", settings_.Endpoint)) {}

Tags Pusher::TagsOf(const model::ObservationAttributes& a) const {
  Tags t;
  // Assigns the base part as a whole; the two fields that Tags adds are filled in afterwards.
  static_cast<frame::GroupProperties&>(t) = frame::GroupPropertiesOf(a, rt().HostName());
  t.ConfID = conf_id_;
  t.Tag = tag();
  return t;
}

Result<std::vector<output::Converted<Bodies>>> Pusher::Convert(const model::Observations& batch,
                                                               const model::PushOptions&) {
  // Each group's request body is written while its observations are read.
  Bodies bodies;
  std::map<std::string, int64_t> lines;
  int64_t unencodable = 0;
  // This buffer and `raw` are declared outside the loops so that their storage is reused from one
  // observation to the next.
  frame::MillisText when;
  std::string raw;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    const frame::GroupGates gates = Gates(a);
    std::string body;
    std::string body_type;  // of the body's first event
    // Opened by the first observation that is kept, so a group with nothing to send produces no
    // body.
    std::optional<codec::JsonWriter> w;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      // The attributes in key order: FqacID, PatternCount, PatternName, SentimentScore, Type.
      const std::string* fqac_id = nullptr;
      const std::string* pattern_name = nullptr;
      std::optional<double> pattern_count, score;
      // Views into the observation, the group's attributes or `raw`. They hold for this turn of
      // the loop, and are written out before it ends.
      std::string_view type, rawstring;
      if (gates.Message(o)) {
        rawstring = *o.StringValue;
        type = a.LogType;
        if (a.LogType == "fqac") {
          auto it = o.Tags.find(CaptureIDKey());
          // An "fqac" message without its capture id is skipped and is not counted as unencodable.
          if (it == o.Tags.end()) continue;
          fqac_id = &it->second;
        } else if (a.LogType == "cluster_sample") {
          pattern_name = &a.LogPattern;
        } else if (a.LogType == "cluster_pattern") {
          pattern_name = &a.LogPattern;
          bool finite = true;
          pattern_count = ReadFloat(o.Tags, PatternCountKey(), finite);
          if (!finite) ++unencodable;
          // The count is required: a missing or unreadable one skips the record silently, while
          // inf or nan has already been counted above.
          if (!pattern_count) continue;
          // The score is optional: when it is missing the record still goes out without it, but a
          // score of inf or nan drops the record.
          score = ReadFloat(o.Tags, SentimentScoreKey(), finite);
          if (!finite) {
            // The one record with no JSON form is left out, never the batch.
            ++unencodable;
            continue;
          }
        }
      } else if (gates.Metric(o)) {
        if (!std::isfinite(*o.FloatValue)) {
          ++unencodable;
          continue;
        }
        type = "metric";
        // AppendF adds to what is there, so the last metric's text must be cleared first. The view
        // is taken after the append, which may move the buffer.
        raw.clear();
        // The metric's value travels in this text and in no attribute: a name "cpu" with 1.5 gives
        // "cpu,1.50".
        AppendF(raw, "%s,%.2f", g->ReportName(o), *o.FloatValue);
        rawstring = raw;
      } else {
        continue;
      }
      if (!w) {
        body_type = type;
        // Reserves by a hint taken from the sizes of earlier bodies, to save regrowing the string
        // while events are written.
        body.reserve(body_size_.Get());
        w.emplace(body);
        w->BeginArray();
        w->BeginObject();
        w->Key("tags");
        WriteTags(*w, TagsOf(a));
        w->Key("events");
        w->BeginArray();
      }
      w->BeginObject();
      w->Key("timestamp");
      w->String(frame::FormatMillisUTC(o.UnixMilliTimestamp(), when));
      w->Key("attributes");
      w->BeginObject();
      // Each optional attribute is written only if the branch above set it, while "Type" is always
      // present.
      if (fqac_id != nullptr) {
        w->Key("FqacID");
        w->String(*fqac_id);
      }
      if (pattern_count) {
        w->Key("PatternCount");
        w->Float(*pattern_count);
      }
      if (pattern_name != nullptr) {
        w->Key("PatternName");
        w->String(*pattern_name);
      }
      if (score) {
        w->Key("SentimentScore");
        w->Float(*score);
      }
      w->Key("Type");
      w->String(type);
      w->EndObject();
      if (!rawstring.empty()) {
        w->Key("rawstring");
        w->String(rawstring);
      }
      w->EndObject();
    }
    if (!w) continue;
    w->EndArray();
    w->EndObject();
    w->EndArray();
    // A writer error fails the whole conversion: the bodies finished for earlier groups are
    // discarded with it.
    if (!w->ok()) return Errorf("failed to read payload, err: %v", *w->error());
    // The writer refers to `body`, so it is destroyed before the string is measured and moved.
    w.reset();
    body_size_.Put(body.size());
    // Counts one line per body, however many events it holds. The type is used here before it is
    // moved into the body below.
    ++lines[body_type];
    bodies.push_back({std::make_shared<const std::string>(std::move(body)), std::move(body_type)});
  }
  // Counted per batch and logged once, so that many such observations give one warning and not one
  // each.
  if (unencodable > 0) {
    unencodable_ += unencodable;
    logger().Warn("%s left out %d observations with a number that has no JSON form", Name(),
                  unencodable);
  }
  std::vector<output::Converted<Bodies>> out;
  // All bodies go into one item, which lets Send post them in parallel; with no bodies nothing is
  // returned to send.
  if (!bodies.empty()) out.emplace_back(std::move(bodies), std::move(lines));
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Payload p;
  p.tags.Host = rt().HostName();
  p.tags.SourceType = alert.SourceType;
  p.tags.SourceName = alert.SourceName;
  p.tags.StatType = alert.StatType;
  p.tags.SourceTags = alert.CustomSourceTags;
  p.tags.LogicalSource = model::GetOrConstructLogicalSource(
      &alert.CustomTags, alert.SourceType, alert.SourceName, alert.CustomSourceTags);
  p.tags.Environment = alert.Environment;
  p.tags.App = alert.App;
  p.tags.Region = alert.Region;
  Event e;
  e.Timestamp = frame::FormatMillisUTC(alert.Timestamp);
  // The map sorts by name, so these are written as FqacID, MetricName, Type whatever the order of
  // assignment.
  e.Attributes["Type"] = Value("alert");
  e.Attributes["FqacID"] = Value(alert.FQAC);
  e.Attributes["MetricName"] = Value(alert.MetricName);
  e.RawString = Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName);
  p.Events.push_back(std::move(e));
  auto body = humio::Encode(p);
  if (!body) return Errorf("failed to read payload, err: %v", body.error());
  output::Converted<Bodies> one(
      Bodies{{std::make_shared<const std::string>(std::move(*body)), "alert"}},
      std::map<std::string, int64_t>{{"alert", 1}});
  return QueueRequest(std::move(one), {});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Bodies& bodies) {
  if (bodies.empty()) return output::SendOutcome::Sent();
  // A URL no request can be made of: nothing of the item is sent, and no attempt would do better.
  if (auto r = net::CheckRequestURL(url_); !r) {
    return output::SendOutcome::Permanent(frame::Redact(r.error(), {settings_.Token}));
  }
  std::vector<net::Request> requests;
  requests.reserve(bodies.size());
  for (const auto& body : bodies) {
    net::Request req = frame::NewSharedRequest("POST", url_, body.bytes);
    req.header.Set("Authorization", Sprintf("Bearer %s", settings_.Token));
    req.ctx = ctx;
    // Requests are added in the order of the bodies; the loop over the failures below relies on
    // the indexes matching.
    requests.push_back(std::move(req));
  }
  const net::Client& c = *client();
  auto sent = frame::SendAll(
      logger(), [this, &c](const net::Request& r) { return SendRequest(c, r, "humio"); },
      std::move(requests), kFanOut, Sprintf("%s/payloads", c.Name()));
  // What was taken counts as sent: a body a line, its bytes as bytes and raw bytes.
  model::StreamStats taken;
  Bodies left;
  std::map<std::string, int64_t> left_lines;
  for (size_t i = 0; i < bodies.size(); ++i) {
    if (sent.failures[i]) {
      left.push_back(bodies[i]);
      ++left_lines[bodies[i].type];
      continue;
    }
    const auto bytes = static_cast<int32_t>(bodies[i].bytes ? bodies[i].bytes->size() : 0);
    taken.NumBytes += bytes;
    taken.NumRawBytes += bytes;
    ++taken.NumLines;
  }
  auto err = sent.Combined();
  if (!err) return output::SendOutcome::Sent(std::move(taken));
  auto failed = output::SendOutcome::Failure(frame::Redact(*err, {settings_.Token}));
  // When no body was taken there is nothing to split off, and the plain failure covers the request
  // as it stands. With three bodies and the second failing, `left` holds that one body with one
  // line, and `taken` counts two lines.
  if (left.size() == bodies.size()) return failed;
  // Only the bodies that failed are sent again, kept or dropped.
  return output::SendOutcome::Rest(std::move(failed), std::move(left), std::move(left_lines),
                                   std::move(taken));
}

}  // namespace fq::destinations::humio
