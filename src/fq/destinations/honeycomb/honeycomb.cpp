/*
 * Turns observation batches and alerts into JSON event arrays and posts them over HTTP. Convert
 * sizes every event, packs metric events and log events into separate requests by a running byte
 * total, and queues them; Alert queues a single log event of its own. Send later encodes one
 * queued request and posts it, so conversion errors and delivery errors surface at different
 * stages. The endpoint, the common attributes and the flatten switch are fixed in the constructor,
 * while Setup fills the tag templates that Convert and Alert read.
 */
#include "fq/destinations/honeycomb/honeycomb.h"

#include <utility>
#include <variant>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/events.h"
#include "fq/destinations/frame/partial_batch.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::honeycomb {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Honeycomb-Pusher:%s";
  v.core.streamer_name = "Honeycomb";
  v.client_name = {"Honeycomb"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(5);
  v.core.refuses_when_stopped = false;
  return v;
}

// Writes `attrs` under `key`: as an object, or flattened as "<key>_<name>" members of the
// object being written. Empty attributes are left out.
void WriteAttributes(codec::JsonWriter& w, std::string_view key, const Attributes& attrs,
                     bool flatten) {
  if (attrs.empty()) return;
  // The members go straight into the object the caller has open, so no object is begun or ended
  // here. Under the key "attributes", the name "env" is written as "attributes_env".
  if (flatten) {
    std::string name;
    for (const auto& [k, v] : attrs) {
      name.assign(key);
      name += '_';
      name += k;
      w.Key(name);
      w.String(v);
    }
    return;
  }
  w.Key(key);
  w.BeginObject();
  for (const auto& [k, v] : attrs) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// Sums the raw bytes of names and values; quotes, separators and JSON escapes are not counted.
// {"env": "prod"} counts 3 + 4 = 7.
int64_t AttributeBytes(const Attributes& attrs) {
  int64_t n = 0;
  for (const auto& [k, v] : attrs) n += static_cast<int64_t>(k.size() + v.size());
  return n;
}

// Shared by CheckAttributes and the event walk in Convert, so both apply the same limits.
constexpr frame::AttributeLimits kLimits{kMaxAttributes, kMaxNameBytes, kMaxValueBytes};

// The events of one kind in requests within the request limit, with each request's lines by
// data type.
template <class T>
struct Batches {
  // Starts with one empty request so that back() is valid on the first Add. `lines` runs parallel
  // to it: the same index means the same request, so both must grow together.
  std::vector<std::vector<T>> events{1};
  std::vector<frame::LineCounts> lines{1};
  int64_t total = 0;

  // Adds an event of `size` counted bytes, starting a new request when the running total
  // passes the request limit.
  void Add(int64_t size, std::string_view data_type, T event) {
    total += size;
    // A total equal to the limit still fits: at 4'400'000, an event of 100'000 stays in the
    // request, and one more byte opens the next. The empty check keeps an event from leaving an
    // empty request behind it.
    if (total > kMaxBatchBytes && !events.back().empty()) {
      events.emplace_back();
      lines.emplace_back();
      // The event that did not fit is the first of the new request, so the count restarts at its
      // size and not at zero.
      total = size;
    }
    events.back().push_back(std::move(event));
    ++lines.back()[std::string(data_type)];
  }
  void MoveTo(std::vector<output::Converted<Request>>& out) {
    for (size_t i = 0; i < events.size(); ++i) {
      // When no event was added, the initial empty request is still there and must not be queued.
      if (!events[i].empty()) out.emplace_back(std::move(events[i]), std::move(lines[i]));
    }
  }
};

}  // namespace

// The pointer is never read; its type alone selects this overload. The record is built on the
// first call and shared by later ones.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("HoneycombSettings")
                            .Field("host", "Host", &Settings::Host)
                            .Field("api_key", "APIKey", &Settings::APIKey, codec::kSecret)
                            .Field("dataset_name", "DatasetName", &Settings::DatasetName)
                            .Field("unpacking", "Unpacking", &Settings::Unpacking)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Done();
  return r;
}

Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger) {
  // The kind is checked first, so an unknown one such as "alert" returns an error with the
  // attributes untouched.
  if (kind != "log" && kind != "metric") return Errorf("undefined submitType: %s", kind);
  return frame::LimitAttributes(attrs, kind, kLimits, logger);
}

// A message "hello" with the attribute {"env": "prod"} counts 1 + 5 + 7 = 13. `Common` is not part
// of the count.
int64_t CheckLogSize(const LogData& l) {
  return 1 + static_cast<int64_t>(l.Message.size()) + AttributeBytes(l.Attrs);
}

int64_t CheckMetricSize(const MetricData& m) {
  return 1 + static_cast<int64_t>(m.Name.size()) + AttributeBytes(m.Attrs);
}

// Each event is wrapped in its own {"data": ...} object. With `flatten`, the attributes become
// members beside "message" and "timestamp"; without it, they are nested objects. No events give an
// empty array.
std::string EncodeLogs(const LogPayloads& p, bool flatten) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& l : p) {
    w.BeginObject();
    w.Key("data");
    w.BeginObject();
    w.Key("message");
    w.String(l.Message);
    w.Key("timestamp");
    w.Int(l.Timestamp);
    WriteAttributes(w, "attributes", l.Attrs, flatten);
    WriteAttributes(w, "commonAttributes", l.Common, flatten);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

// Same shape as EncodeLogs, with a name and a number in place of the message. MetricData carries
// no common attributes, so none are written.
std::string EncodeMetrics(const MetricPayloads& p, bool flatten) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& m : p) {
    w.BeginObject();
    w.Key("data");
    w.BeginObject();
    w.Key("name");
    w.String(m.Name);
    w.Key("value");
    w.Float(m.Value);
    w.Key("timestamp");
    w.Int(m.Timestamp);
    WriteAttributes(w, "attributes", m.Attrs, flatten);
    w.EndObject();
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

Result<std::string> Flatten(std::string_view body) {
  // Integers are kept as such, so that a timestamp is not rewritten as a floating-point number on
  // the way through.
  auto parsed = codec::ParseJson(body, {.keep_integers = true});
  if (!parsed) return Errorf("failed to unmarshal, err: %v", parsed.error());
  const ValueList* events = parsed->AsList();
  if (events == nullptr) return Errorf("failed to unmarshal, err: the body is not a JSON array");
  ValueList out;
  out.reserve(events->size());
  for (const Value& e : *events) {
    const ValueMap* event = e.AsMap();
    if (event == nullptr) {
      return Errorf("failed to unmarshal, err: an element of the body is not a JSON object");
    }
    // The new event is built from "data" alone: other keys of the element are not carried over,
    // and an element whose "data" is absent or not an object becomes {"data": {}}.
    ValueMap flat;
    if (const Value* data = event->Find("data"); data != nullptr && data->AsMap() != nullptr) {
      for (const auto& [k, v] : *data->AsMap()) {
        if (const ValueMap* inner = v.AsMap(); inner != nullptr) {
          // One level is lifted and deeper ones stay nested: {"a": {"b": {"c": 1}}} becomes
          // {"a_b": {"c": 1}}. An empty inner object adds nothing.
          for (const auto& [ik, iv] : *inner) flat.Set(k + "_" + ik, iv);
        } else {
          flat.Set(k, v);
        }
      }
    }
    out.push_back(Value::Map(ValueMap{{"data", Value::Map(std::move(flat))}}));
  }
  return codec::ToJson(Value::List(std::move(out)));
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      flatten_(settings_.Unpacking),
      conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  // The host setting includes the API path, as its default does, so the dataset name is appended
  // directly as the last path segment.
  const std::string host = settings_.Host.empty() ? std::string(kDefaultHost) : settings_.Host;
  const std::string dataset =
      settings_.DatasetName.empty() ? std::string(kDefaultDataset) : settings_.DatasetName;
  batch_endpoint_ = Sprintf("https://%s/%s", host, dataset);
  // In a configuration test a host that is set replaces the whole endpoint: it must bring its own
  // scheme, and no dataset is appended.
  if (made.view.output.running_config_test && !settings_.Host.empty())
    batch_endpoint_ = settings_.Host;
  common_ = {{"env", made.view.output.tag}, {"host", made.view.output.HostName()}};
}

Result<void> Pusher::Setup() { return ParseCustomTags("Honeycomb", custom_tmpls_); }

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions& options) {
  multierr::Error errs;
  Batches<LogData> logs;
  Batches<MetricData> metrics;
  frame::ForEachEvent(
      batch, {features(), custom_tmpls_, rt(), conf_id_, common_, kLimits}, non_finite_, errs,
      [&](const model::ObservationGroup& g, frame::LogEvent e) {
        LogData l{std::move(e.message), e.timestamp, std::move(e.attrs), {}};
        // Sized before the common attributes are attached, so they count neither towards the event
        // limit nor towards the request total.
        const int64_t n = CheckLogSize(l);
        // An event of exactly 100'000 counted bytes passes. A larger one is recorded as an error
        // and left out, and the walk goes on with the next event.
        if (n > kMaxEventBytes) {
          errs.Append(
              Errorf("individual request size exceeds, log size: %d limit: %d", n, kMaxEventBytes));
          return;
        }
        l.Common = common_;
        logs.Add(n, g.Attributes->LogType, std::move(l));
      },
      [&](const model::ObservationGroup& g, frame::MetricEvent e) {
        // The reported name carries a fixed prefix: "cpu" becomes "fq.cpu". The prefix is part of
        // the counted size.
        MetricData m{Sprintf("%s.%s", "fq", g.Attributes->Name), e.value, e.timestamp,
                     std::move(e.attrs)};
        const int64_t n = CheckMetricSize(m);
        if (n > kMaxEventBytes) {
          errs.Append(Errorf("individual request size exceeds, metric size: %d limit: %d", n,
                             kMaxEventBytes));
          return;
        }
        metrics.Add(n, frame::MetricDataType(*g.Attributes), std::move(m));
      });
  std::vector<output::Converted<Request>> out;
  metrics.MoveTo(out);
  logs.MoveTo(out);
  // The collected errors go along with the requests that did convert, so one oversized event does
  // not hold back the others.
  return frame::QueueWhatConverted(std::move(out), errs, [&](output::Converted<Request> c) {
    return QueueRequest(std::move(c), options);
  });
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Attributes attrs = frame::AlertLogAttributes(custom_tmpls_, alert, rt(), conf_id_);
  LogData l;
  l.Message = alert.ThresholdDescription;
  // Milliseconds to whole seconds, the fraction cut off: 1'700'000'000'123 becomes 1'700'000'000.
  l.Timestamp = alert.Timestamp * 1'000'000 / 1'000'000'000;
  l.Attrs = std::move(attrs);
  l.Common = common_;
  return QueueRequest(output::Converted<Request>(LogPayloads{std::move(l)}, {{"alert", 1}}), {});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  const auto* metrics = std::get_if<MetricPayloads>(&request);
  const auto* logs = std::get_if<LogPayloads>(&request);
  // The variant has two alternatives, so when it holds no metrics the log pointer is set.
  const size_t events = metrics != nullptr ? metrics->size() : logs->size();
  if (events == 0) return output::SendOutcome::Sent();
  const std::string_view kind = metrics != nullptr ? "metric" : "log";
  std::string body =
      metrics != nullptr ? EncodeMetrics(*metrics, flatten_) : EncodeLogs(*logs, flatten_);
  // The check spares formatting a body of possibly several megabytes when tracing is off. It has
  // to come before the body is moved into the request.
  if (logger().TraceOn()) logger().Trace("%s payload: %s", kind, body);
  model::StreamStats stats;
  // Sizes are read before the body is moved away. The body is posted as encoded, so raw and sent
  // bytes are the same number.
  stats.NumBytes = stats.NumRawBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(events);
  auto made = frame::NewPostRequest(
      batch_endpoint_, std::make_shared<const std::string>(std::move(body)),
      metrics != nullptr ? "failed to create http post request for %s of metric endpoint, err: %v"
                         : "failed to create http post request for %s of log endpoint, err: %v",
      Name(), {settings_.APIKey});
  // The request is made from the settings and the body, so another attempt would fail in the same
  // way; the outcome is therefore permanent.
  if (!made) return output::SendOutcome::Permanent(std::move(made.error()));
  net::Request req = std::move(*made);
  req.ctx = ctx;
  // Asks for the connection to be closed after this exchange instead of being kept for reuse.
  req.header.Set("Connection", "close");
  req.header.Set("X-Honeycomb-Team", settings_.APIKey);
  if (auto sent = SendRequest(*client(), std::move(req), Sprintf("honeycomb %s", kind)); !sent) {
    // The key is removed from the error text before the outcome carries it on to wherever it is
    // reported.
    return output::SendOutcome::Failure(frame::Redact(sent.error(), {settings_.APIKey}));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::honeycomb
