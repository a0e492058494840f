/*
 * Turns metric observations into one JSON counter body per batch and alerts into JSON events, and
 * posts each to its own URL. Setup has to succeed before anything is sent, because it derives both
 * URLs from the single configured endpoint. Convert and Alert add the same common_ dimensions,
 * filter the names, check the result and queue a request; Send then picks the submit method by the
 * variant's alternative, and both end in Post. Across batches the pusher keeps a body size hint
 * and a count of non-finite values left out.
 */
#include "fq/destinations/signalfx/signalfx.h"

#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/partial_batch.h"
#include "fq/net/http.h"

namespace fq::destinations::signalfx {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "SignalFX-Pusher:%s";
  v.core.streamer_name = "SignalFX";
  v.client_name = {"SignalFx"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(5);
  v.core.refuses_when_stopped = false;
  return v;
}

// Prefixes a dimension name must not start with, compared case-sensitively. The error text in
// CheckDims spells the list out again, so the two must change together.
constexpr std::string_view kReserved[] = {"sf_", "aws_", "gcp_", "azure_"};

// Works on bytes, not characters: each byte of a multi-byte UTF-8 character fails. Explicit ranges
// keep the result independent of the locale.
bool NameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Resolves "." and ".." segments and collapses repeated slashes; no trailing slash.
std::string CleanPath(std::string_view path) {
  // The parts are views into `path`, joined only at the end. "/v2//a/../event" leaves "v2" and
  // "event" and gives "/v2/event".
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is inclusive so that an empty last segment ends the loop normally: i becomes size +
  // 1 after it.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    // A ".." with nothing before it is dropped, so "/../x" gives "/x".
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // The result always starts with a slash, and GetEndpoint counts on that when it erases the first
  // byte.
  return out.empty() ? "/" : out;
}

}  // namespace

// The pointer only selects the overload. The record is built once, on the first call, and the
// reference stays valid.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("SignalFxSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Done();
  return r;
}

Result<std::string> GetEndpoint(std::string_view endpoint, std::string_view part) {
  // An address no request could be made of is refused here, once, not at every send.
  if (auto r = net::CheckRequestURL(endpoint); !r) return std::unexpected(r.error());
  // scheme://host[/path][?query][#fragment], or a bare path.
  size_t rest = 0;
  const size_t scheme = endpoint.find("://");
  std::string prefix;
  if (scheme != std::string_view::npos) {
    // The search starts after "://", or its slashes would be taken for the start of the path.
    const size_t host_end = endpoint.find_first_of("/?#", scheme + 3);
    rest = host_end == std::string_view::npos ? endpoint.size() : host_end;
    prefix = std::string(endpoint.substr(0, rest));
    if (prefix.size() == scheme + 3) return Errorf("parse %q: missing host", endpoint);
  }
  const size_t tail_at = endpoint.find_first_of("?#", rest);
  std::string_view path = endpoint.substr(
      rest, tail_at == std::string_view::npos ? std::string_view::npos : tail_at - rest);
  std::string_view tail =
      tail_at == std::string_view::npos ? std::string_view() : endpoint.substr(tail_at);
  std::string joined = std::string(path) + "/" + std::string(part);
  std::string cleaned = CleanPath(joined);
  if (prefix.empty() && !path.starts_with('/')) cleaned.erase(0, 1);
  return prefix + cleaned + std::string(tail);
}

namespace {

// A template so that Convert can check its views without copying them into a Dimensions map. A
// length or first-letter error ends the check of that dimension only; the rest are still checked
// and their errors gathered.
template <class Dims>
Result<void> CheckDims(const Dims& dims) {
  multierr::Error errs;
  for (const auto& [k, v] : dims) {
    // Lengths are in bytes and the limit itself is allowed: 128 passes, 129 does not.
    if (k.size() > kMaxNameBytes) {
      errs.Append(Errorf("exceeded name maxLength for %s length %d maxLength %d", k, k.size(),
                         kMaxNameBytes));
      continue;
    }
    if (v.size() > kMaxValueBytes) {
      errs.Append(Errorf("exceeded value maxLength for %s length %d maxLength %d", v, v.size(),
                         kMaxValueBytes));
      continue;
    }
    // Names are filtered to ASCII before the check, so a letter is an ASCII one.
    const bool letter =
        !k.empty() && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= 'A' && k[0] <= 'Z') ||
                       static_cast<unsigned char>(k[0]) >= 0xC0);
    // The filter keeps digits, "-" and "_", so a name such as "5xx" or "_x" gets through it and is
    // refused here, as is an empty name.
    if (!letter) {
      errs.Append(Errorf("only allowed to start with a letter for %s", k));
      continue;
    }
    // No prefix in the list begins another, so a name adds at most one error here.
    for (std::string_view p : kReserved) {
      if (std::string_view(k).starts_with(p)) {
        errs.Append(Errorf("only allowed to start with one of these prefixes %s for %s",
                           "[sf_ aws_ gcp_ azure_]", k));
      }
    }
  }
  return errs.AsResult();
}

// True when every name keeps its bytes through FilterDimensionNames.
template <class Dims>
bool CleanNames(const Dims& dims) {
  for (const auto& [k, v] : dims) {
    for (char c : k) {
      if (!NameByte(c)) return false;
    }
  }
  return true;
}

// Without dimensions the key itself is left out, rather than written with an empty object.
template <class Dims>
void WriteDimsOf(codec::JsonWriter& w, const Dims& d) {
  if (d.empty()) return;
  w.Key("dimensions");
  w.BeginObject();
  for (const auto& [k, v] : d) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

}  // namespace

// Different names can end up the same: "a.b" and "a/b" both become "a_b", and the later one in map
// order, "a/b", gives the value.
void FilterDimensionNames(Dimensions& dims) {
  // Names that are clean already (the usual case) stay as they are.
  if (CleanNames(dims)) return;
  Dimensions out;
  for (auto& [k, v] : dims) {
    std::string name;
    // True while inside a run of replaced bytes, so "a..b" becomes "a_b". An underscore already in
    // the name is a kept byte and ends the run: "a._b" becomes "a__b".
    bool run = false;
    for (char c : k) {
      if (NameByte(c)) {
        name.push_back(c);
        run = false;
      } else if (!run) {
        name.push_back('_');
        run = true;
      }
    }
    out[std::move(name)] = std::move(v);
  }
  dims = std::move(out);
}

Result<void> CheckDimensions(const Dimensions& dims) { return CheckDims(dims); }

// Writes the same layout that Convert writes by hand, so a change to the format belongs in both. A
// payload without counters gives an empty object.
std::string EncodeMetrics(const MetricPayload& p) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  if (!p.Counters.empty()) {
    w.Key("counter");
    w.BeginArray();
    for (const auto& m : p.Counters) {
      w.BeginObject();
      w.Key("metric");
      w.String(m.Name);
      WriteDimsOf(w, m.Dims);
      w.Key("value");
      w.Float(m.Value);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Finish();
  return out;
}

// The events are a bare top-level array, unlike the counters, which sit under a key. An empty list
// gives an empty array.
std::string EncodeEvents(const Events& events) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& e : events) {
    w.BeginObject();
    w.Key("eventType");
    w.String(e.EventType);
    WriteDimsOf(w, e.Dims);
    // Zero stands for no timestamp, and the key is left out.
    if (e.Timestamp != 0) {
      w.Key("timestamp");
      w.Int(e.Timestamp);
    }
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

// Set once here and only read afterwards, by Convert and Alert.
Pusher::Pusher(const Made& made) : Destination(made, Frame()) {
  common_ = {{"env", made.view.output.tag}, {"host", made.view.output.HostName()}};
}

// Both URLs are worked out before either member is assigned, so an endpoint that fails leaves both
// as they were.
Result<void> Pusher::Setup() {
  auto metric = GetEndpoint(settings_.Endpoint, "datapoint");
  if (!metric) return std::unexpected(metric.error());
  auto event = GetEndpoint(settings_.Endpoint, "event");
  if (!event) return std::unexpected(event.error());
  metric_endpoint_ = std::move(*metric);
  event_endpoint_ = std::move(*event);
  return Ok();
}

// Goes on past a bad observation: one that breaks a dimension rule adds its error and is left out,
// while the others still go into the body.
Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions& options) {
  multierr::Error errs;
  // The counters are written into the body as the batch is read, their dimensions views of
  // the texts they come from; only names that need filtering go through a map.
  std::string body;
  // The size hint, fed with each finished body's size below, spares regrowing the string.
  body.reserve(body_size_.Get());
  size_t counters = 0;
  frame::LineCounts lines;
  // Stays empty until the first counter is accepted, so a batch without any writes no JSON and
  // makes no request.
  std::optional<codec::JsonWriter> w;
  frame::FieldViews dims;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const frame::GroupGates gates = Gates(*g->Attributes);
    const std::string name = "brim." + g->Attributes->Name;
    int64_t group_counters = 0;
    for (const auto& op : g->Observations) {
      if (!op || !gates.Metric(*op)) continue;
      // Counted, but not added to errs, so such a value does not make the conversion report an
      // error.
      if (!std::isfinite(*op->FloatValue)) {
        // JSON has no form for it: this observation alone stays behind.
        non_finite_.fetch_add(1);
        continue;
      }
      // One dims object is refilled for each observation. It holds views, so the tags, group
      // attributes and common_ must stay unchanged until the counter is written.
      dims.Assign(op->Tags);
      dims.Merge(g->Attributes->CustomTags);
      dims.Set("sourceType", g->Attributes->SourceType);
      dims.Set("source", g->Attributes->SourceName);
      dims.Merge(common_);
      std::optional<Dimensions> filtered;
      // A name that needs rewriting has no existing text to view, so the set is copied into owned
      // strings: "k8s.pod" becomes "k8s_pod". The check and the write below must both use this
      // copy when it exists.
      if (!CleanNames(dims)) {
        filtered.emplace();
        for (const auto& [k, v] : dims) filtered->emplace(k, v);
        FilterDimensionNames(*filtered);
      }
      if (auto c = filtered ? CheckDims(*filtered) : CheckDims(dims); !c) {
        errs.Append(c.error());
        continue;
      }
      // Nothing is written before the checks have passed, so a refused observation leaves no
      // half-written object in the body.
      if (!w) {
        w.emplace(body);
        w->BeginObject();
        w->Key("counter");
        w->BeginArray();
      }
      w->BeginObject();
      w->Key("metric");
      w->String(name);
      if (filtered) {
        WriteDimsOf(*w, *filtered);
      } else {
        WriteDimsOf(*w, dims);
      }
      w->Key("value");
      w->Float(*op->FloatValue);
      w->EndObject();
      ++counters;
      ++group_counters;
    }
    // A group that gave no counter adds no zero entry to the line counts.
    if (group_counters > 0)
      lines[std::string(frame::MetricDataType(*g->Attributes))] += group_counters;
  }
  // The writer refers to `body`, so it is closed and let go before the body is measured and moved.
  if (w) {
    w->EndArray();
    w->EndObject();
    w.reset();
  }
  std::vector<output::Converted<Request>> out;
  if (counters > 0) {
    // The size has to be read before the next statement moves the body away.
    body_size_.Put(body.size());
    out.emplace_back(EncodedMetrics{std::make_shared<const std::string>(std::move(body)), counters},
                     std::move(lines));
  }
  // The errors go along with the request, so good counters are not held back without their errors
  // being passed on.
  return frame::QueueWhatConverted(std::move(out), std::move(errs),
                                   [&](auto c) { return QueueRequest(std::move(c), options); });
}

// Builds one "alert" event from the record and queues it with default push options. The alert's
// own timestamp goes into both the link and the event.
Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  const std::string when = frame::FormatMillisUTC(alert.Timestamp);
  Dimensions d;
  d["fqac"] = alert.FQAC;
  d["metric"] = alert.MetricName;
  d["source"] = alert.SourceName;
  d["sourceType"] = alert.SourceType;
  // The values escaped, so that a tag or host name with "&", "#" or a space keeps the link whole.
  const std::string link =
      Sprintf("%s/investigation?fqac=%s&tag=%s&host=%s&timestamp=%s", frame::WebAppURL(rt()),
              net::QueryEscape(alert.FQAC), net::QueryEscape(tag()),
              net::QueryEscape(rt().HostName()), net::QueryEscape(when));
  // A link the platform would refuse loses its dimension, not the alert.
  if (link.size() <= kMaxValueBytes) {
    d["Fern-Quill-Drilldown"] = link;
  } else {
    logger().Warn("%s leaves out the investigation link of alert %s: %d bytes, at most %d", Name(),
                  alert.FQAC, link.size(), kMaxValueBytes);
  }
  const auto& t = alert.CustomSourceTags;
  if (!t.DockerContainerName.empty()) d["containerName"] = t.DockerContainerName;
  // Shares the "containerName" key with the Docker name and replaces it when both are set. The
  // Kubernetes block uses "container_name", so it can stand beside either.
  if (!t.ECSContainerName.empty()) {
    d["containerName"] = t.ECSContainerName;
    d["com.amazonaws.ecs.task-definition-family"] = t.ECSTaskFamily;
    d["com.amazonaws.ecs.cluster"] = t.ECSCluster;
    d["com.amazonaws.ecs.task-definition-version"] = t.ECSTaskVersion;
  }
  if (!t.K8sContainerName.empty()) {
    d["container_name"] = t.K8sContainerName;
    d["container_image"] = t.K8sContainerImage;
    d["pod_name"] = t.K8sPodName;
    d["namespace_name"] = t.K8sNamespace;
    d["controllerKind"] = t.K8sControllerKind;
    d["controllerLogicalName"] = t.K8sControllerLogicalName;
  }
  // Assigned last, so "env" and "host" come from common_ whatever was set before.
  for (const auto& [k, v] : common_) d[k] = v;
  // Filtering comes before the check and the send: the dotted ECS names are rewritten,
  // "com.amazonaws.ecs.cluster" to "com_amazonaws_ecs_cluster". If any dimension then breaks a
  // rule, the whole alert is refused and nothing is queued.
  FilterDimensionNames(d);
  if (auto c = CheckDimensions(d); !c) return std::unexpected(c.error());
  return QueueRequest(output::Converted<Request>(
                          Events{Event{"alert", std::move(d), alert.Timestamp}}, {{"alert", 1}}),
                      {});
}

// The one way out for both kinds of request. The body is passed as a shared pointer, so the
// counters' text stays with the queued request and is not moved out of it.
Result<void> Pusher::Post(const Context& ctx, std::shared_ptr<const std::string> body,
                          const std::string& url, std::string_view op) const {
  net::Request req = frame::NewSharedRequest("POST", url, std::move(body));
  req.ctx = ctx;
  req.header.Set("X-SF-TOKEN", settings_.Token);
  req.header.Set("Content-Type", "application/json");
  auto sent = SendRequest(*client(), std::move(req), Sprintf("%s.%s", Name(), op));
  // The token is blanked out of the error before it goes to the caller.
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.Token}));
  return Ok();
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  if (const auto* encoded = std::get_if<EncodedMetrics>(&request)) {
    return output::SendOutcome::Of(SubmitMetrics(ctx, *encoded));
  }
  return output::SendOutcome::Of(SubmitEvents(ctx, std::get<Events>(request)));
}

// The body was encoded in Convert, so sending the item again needs no new encoding. NumLines is
// the number of counters in the body.
Result<std::optional<model::StreamStats>> Pusher::SubmitMetrics(
    const Context& ctx, const EncodedMetrics& encoded) const {
  if (encoded.counters == 0) return std::optional<model::StreamStats>();
  if (logger().TraceOn()) logger().Trace("signalFx metricPayload: %s", *encoded.body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(encoded.body->size());
  stats.NumLines = static_cast<int32_t>(encoded.counters);
  if (auto sent = Post(ctx, encoded.body, metric_endpoint_, "submitMetrics"); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

// Events are kept as structures and encoded at each send. An empty list is success without a POST
// or stats.
Result<std::optional<model::StreamStats>> Pusher::SubmitEvents(const Context& ctx,
                                                             const Events& e) const {
  if (e.empty()) return std::optional<model::StreamStats>();
  std::string body = EncodeEvents(e);
  if (logger().TraceOn()) logger().Trace("signalFx eventPayload: %s", body);
  // Filled before the POST because the body is moved into it; the stats are returned only if the
  // POST succeeds.
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(e.size());
  if (auto sent = Post(ctx, std::make_shared<const std::string>(std::move(body)), event_endpoint_,
                       "submitEvents");
      !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace fq::destinations::signalfx
