/*
 * Sends logs and metrics as newline-separated JSON to two URLs that differ in their token. Convert
 * sorts a batch into at most one log request and one metric request, and Alert queues a log
 * request of one document; Send picks the path by the type the request holds. Logs are trimmed and
 * split into several bodies by BatchAndTrimForSize, so part of a request can be accepted while the
 * rest is handed back for another try. Metrics go out as one body that succeeds or fails whole.
 * Both paths check their URL before SubmitBody builds a request from it.
 */
#include "fq/destinations/logzio/logzio.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/output/config_id.h"

namespace fq::destinations::logzio {
namespace {

constexpr std::string_view kURLFormat = "https://%s/?token=%s&type=%s";
constexpr std::string_view kType = "http-bulk";

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Logzio-Pusher:%s";
  v.core.streamer_name = "Logzio";
  // This client serves the log URL; NewPusher makes a second one for metrics.
  v.client_name = {"Logzio", "log"};
  v.total_timeout = std::chrono::seconds(45);
  v.request_timeout = std::chrono::seconds(15);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.not_running_name = "Logzio";
  v.core.stopped_format = "%s stopped";
  v.alert_checks_running = false;
  v.alert_requires_capture = false;
  return v;
}

// Observation tags renamed on the way out.
std::string MapTagKey(const std::string& key) { return key == "capture_id" ? "fqac_id" : key; }

// The map is ordered, so equal attributes give the same text each time. Empty values are written
// too.
void WriteStrings(codec::JsonWriter& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

// The length of the first `n` bytes of `s` cut back so that no code point is split.
size_t CutAtRune(std::string_view s, size_t n) {
  // The early return also keeps s[n] within the text. For "aé", the bytes 61 C3 A9, a cut at 2
  // lands on the continuation byte A9, steps back to C3 and returns 1, dropping the whole letter.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("LogzioSettings")
          .Field("token", "Token", &Settings::Token, codec::kSecret)
          .Field("metric_token", "MetricToken", &Settings::MetricToken, codec::kSecret)
          .Field("endpoint", "Endpoint", &Settings::Endpoint)
          .Field("custom_tags", "CustomTags", &Settings::CustomTags)
          .Done();
  return r;
}

Result<std::string> Encode(const LogDocument& d) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("message");
    w.String(d.Message);
    w.Key("timestamp");
    w.Int(d.Timestamp);
    if (!d.Attributes.empty()) {
      w.Key("attributes");
      WriteStrings(w, d.Attributes);
    }
    w.EndObject();
    if (!w.ok()) return *w.error();
  }
  return out;
}

Result<std::string> Encode(const MetricDocument& d) {
  // JSON has no form for NaN or infinity. Convert filters such values out already; this check
  // covers documents that reach Encode another way.
  if (!std::isfinite(d.Value)) return Errorf("unsupported value: %v", d.Value);
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("metrics");
    w.BeginObject();
    w.Key(d.Name);
    w.Float(d.Value);
    w.EndObject();
    if (!d.Dimensions.empty()) {
      w.Key("dimensions");
      WriteStrings(w, d.Dimensions);
    }
    w.EndObject();
    if (!w.ok()) return *w.error();
  }
  return out;
}

// Encodes the documents in order and packs them into bodies, changing `docs` where a message has
// to be cut. Bodies and Members run in parallel: Members[i] holds the indexes into `docs` of the
// documents in Bodies[i]. If document 1 of four is dropped and document 3 opens a new body,
// Members is {0, 2} and {3}. An encoding failure gives up the whole call, while an oversized
// document costs itself alone.
Result<Bodies> BatchAndTrimForSize(LogDocuments& docs) {
  Bodies out;
  std::string current;
  int64_t current_size = 0;
  bool open = false;
  std::vector<size_t> members;
  for (size_t i = 0; i < docs.size(); ++i) {
    LogDocument& d = docs[i];
    auto enc = Encode(d);
    if (!enc) return Errorf("failed to marshal log payload, err: %v", enc.error());
    auto size = static_cast<int64_t>(enc->size());
    if (size >= kDocumentLimit) {
      // Aims at an encoding one byte under the limit, cutting whole code points only.
      const int64_t keep = kDocumentLimit + static_cast<int64_t>(d.Message.size()) - size - 1;
      // A message of 1000 bytes whose document encodes to 50 over the limit keeps 1000 - 50 - 1 =
      // 949 bytes. Zero or less means that the attributes and the JSON around the message leave no
      // room for any of it, so the document is dropped.
      if (keep <= 0) {
        ++out.Dropped;
        continue;
      }
      d.Message.resize(CutAtRune(d.Message, static_cast<size_t>(keep)));
      // The size has to be measured again, because a byte of the message can take several in JSON
      // and the cut may have removed more than one byte at the end.
      enc = Encode(d);
      if (!enc) return Errorf("failed to marshal log payload, err: %v", enc.error());
      size = static_cast<int64_t>(enc->size());
      if (size >= kDocumentLimit) {  // escapes kept it over: this document alone is left out
        ++out.Dropped;
        continue;
      }
    }
    // The `open` test lets a document into an empty body whatever its size, so no empty body is
    // ever pushed. The sizes added up here are those of the documents, without the newlines
    // between them.
    if (open && current_size + size >= kBatchLimit) {
      out.Bodies.push_back(std::move(current));
      out.Members.push_back(std::move(members));
      // A moved-from vector or string holds an unspecified value, so both are cleared before they
      // are filled again.
      members.clear();
      current.clear();
      current_size = 0;
      open = false;
    }
    if (open) current += '\n';
    current += *enc;
    current_size += size;
    // The index is the position in `docs`, not in the body, so it stays right after documents have
    // been dropped.
    members.push_back(i);
    open = true;
    out.Bytes += size;
    ++out.Documents;
  }
  // The last body has no successor to close it. When every document was dropped nothing is open
  // and Bodies stays empty.
  if (open) {
    out.Bodies.push_back(std::move(current));
    out.Members.push_back(std::move(members));
  }
  return out;
}

Option WithURLs(std::string log_url, std::string metric_url) {
  // The closure keeps its own strings and copies them out, so one option can be applied to several
  // pushers. It replaces the complete URLs, token and type included.
  return [log_url = std::move(log_url), metric_url = std::move(metric_url)](Pusher& p) {
    p.log_url_ = log_url;
    p.metric_url_ = metric_url;
    return Ok();
  };
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      conf_id_(output::PublicConfigID(made.view.output.config_id)),
      log_url_(Sprintf(kURLFormat, settings_.Endpoint, settings_.Token, kType)),
      metric_url_(Sprintf(kURLFormat, settings_.Endpoint, settings_.MetricToken, kType)) {}

// Builds the pusher in steps, any of which can fail and discard it. Options run after the
// constructor, so they override the URLs formed there, and Init comes last, when the metric
// client, the URLs and the templates are in place.
Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings,
                                          std::vector<Option> options) {
  auto p = frame::New<Pusher>(view, features, name, settings);
  p->metric_client_ = p->MakeClient({"Logzio", "metric"});
  p->core().extra_clients.push_back(p->metric_client_);
  for (const auto& o : options) {
    if (auto r = o(*p); !r) return std::unexpected(r.error());
  }
  if (!settings.CustomTags.empty()) {
    if (auto r = p->ParseCustomTags("Logzio", p->templates_); !r) return std::unexpected(r.error());
  }
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  return p;
}

// Merges the attributes from weakest to strongest, each step overwriting equal keys: observation
// tags, custom tags, templates, then the fixed keys. A tag named "source" thus gives way to the
// group's source name. The group must have attributes, which Convert makes sure of before calling.
std::map<std::string, std::string> Pusher::CombineAttributes(const model::ObservationGroup& g,
                                                             const model::Observation& o,
                                                             std::string_view kind) const {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : o.Tags) out[MapTagKey(k)] = v;
  const auto& a = *g.Attributes;
  for (const auto& [k, v] : a.CustomTags) out[k] = v;
  // Building the template data is skipped when no templates were configured.
  if (!templates_.empty()) {
    const Value data =
        output::ParseTemplateDataFromObservation(&g, &o, tag(), rt().HostName(), conf_id_);
    for (auto& [k, v] : output::ParseTagTemplate(templates_, false, data)) out[k] = std::move(v);
  }
  out["sourceType"] = a.SourceType;
  out["source"] = a.SourceName;
  out["integration"] = "fernquill";
  // SubmitLogs reads this key back to count the lines of a partly accepted request, so the name
  // must stay the same in both places.
  out["fernquill_datatype"] = kind == "log" ? a.LogType : std::string("metric");
  return out;
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  LogDocuments logs;
  MetricDocuments metrics;
  frame::LineCounts log_lines, metric_lines;  // each request's lines by data type
  int64_t unencodable = 0;
  const int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(rt().clock->Now().time_since_epoch())
          .count();
  for (const auto& g : batch.Groups) {
    // CombineAttributes dereferences the attributes, so a group without them is skipped here.
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      // The two tests are independent: an observation that passes both yields a log document and a
      // metric document.
      if (CanSendAsMessage(o, a.LogType)) {
        LogDocument d;
        d.Message = *o.StringValue;
        // Nanoseconds become whole seconds, the fraction cut off: 1'700'000'000'900'000'000 gives
        // 1'700'000'000. An unset time, or one within the first second of the epoch, comes out as
        // 0 and is replaced by the time read once for the batch.
        d.Timestamp = o.Timestamp / 1'000'000'000;
        if (d.Timestamp == 0) d.Timestamp = now_seconds;
        d.Attributes = CombineAttributes(*g, o, "log");
        logs.push_back(std::move(d));
        ++log_lines[a.LogType];
      }
      if (CanSendAsMetric(o, a.Name)) {
        if (!std::isfinite(*o.FloatValue)) {
          // The one number with no JSON form is left out, never the rest of the batch.
          ++unencodable;
          continue;
        }
        MetricDocument d;
        d.Name = "brim." + a.Name;
        d.Value = *o.FloatValue;
        d.Dimensions = CombineAttributes(*g, o, "metric");
        metrics.push_back(std::move(d));
        ++metric_lines[std::string(frame::MetricDataType(a))];
      }
    }
  }
  // One warning carries the batch's total instead of one line per metric.
  if (unencodable > 0) {
    dropped_ += unencodable;
    logger().Warn("%s left out %d metrics with a number that has no JSON form", Name(),
                  unencodable);
  }
  std::vector<output::Converted<Request>> out;
  // Logs and metrics need different URLs and tokens, so they become separate requests; an empty
  // list makes none.
  if (!logs.empty()) out.emplace_back(std::move(logs), std::move(log_lines));
  if (!metrics.empty()) out.emplace_back(std::move(metrics), std::move(metric_lines));
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  LogDocument d;
  d.Attributes = frame::AlertLogAttributes(templates_, alert, rt(), conf_id_);
  d.Message = Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName);
  // Alert times are in milliseconds, not nanoseconds as for observations, hence the smaller
  // divisor.
  d.Timestamp = alert.Timestamp / 1000;
  return QueueRequest(output::Converted<Request>(LogDocuments{std::move(d)}, {{"alert", 1}}), {});
}

// Both URLs contain a token, so errors pass through here before they leave the pusher.
Error Pusher::Hide(const Error& err) const {
  return frame::Redact(err, {log_url_, metric_url_, settings_.Token, settings_.MetricToken});
}

// The flag selects the URL, the client and the label together, so they cannot get mixed up. The
// URL is not checked here: callers run RequestProblem first.
Result<void> Pusher::SubmitBody(const Context& ctx, std::string body, bool metric) const {
  logger().Trace("metric payload: %s", body);
  net::Request req = net::NewRequest("POST", metric ? metric_url_ : log_url_, std::move(body));
  req.header.Set("Content-Type", "application/json");
  // Asks for the connection to be closed after the response instead of being kept for the next
  // request.
  req.header.Set("Connection", "close");
  req.ctx = ctx;
  auto sent = SendRequest(metric ? *metric_client_ : *client(), std::move(req),
                          metric ? "logzio metric" : "logzio log");
  if (!sent) return std::unexpected(Hide(sent.error()));
  return Ok();
}

std::optional<Error> Pusher::RequestProblem(bool metric) const {
  auto r = net::CheckRequestURL(metric ? metric_url_ : log_url_);
  if (r) return std::nullopt;
  return Hide(Errorf("failed to create http post request for %s, err: %v", Name(), r.error()));
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  if (const auto* logs = std::get_if<LogDocuments>(&request)) return SubmitLogs(ctx, *logs);
  // Whatever is not a log request has to hold metrics; std::get throws on any other alternative.
  return SubmitMetrics(ctx, std::get<MetricDocuments>(request));
}

output::SendOutcome Pusher::SubmitLogs(const Context& ctx, const LogDocuments& found) const {
  if (found.empty()) return output::SendOutcome::Sent();
  // A URL no request can be made of fails every attempt alike: neither tried again nor kept.
  if (auto bad = RequestProblem(false)) return output::SendOutcome::Permanent(std::move(*bad));
  // Trimming changes the documents: the item's own copy is cut, never the caller's.
  LogDocuments docs = found;
  auto bodies = BatchAndTrimForSize(docs);
  if (!bodies) {
    return output::SendOutcome::Permanent(
        Errorf("failed to marshal log payload, err: %v", bodies.error()));
  }
  if (bodies->Dropped > 0) {
    dropped_ += bodies->Dropped;
    logger().Warn(
        "%s left out %d log documents, err: payload attribute size too big for single "
        "log limit %d",
        Name(), bodies->Dropped, kDocumentLimit);
  }
  model::StreamStats stats;
  // These totals describe the whole request and are returned when every body was accepted;
  // `accepted` below keeps count for the partial case.
  stats.NumBytes = static_cast<int32_t>(bodies->Bytes);
  stats.NumRawBytes = static_cast<int32_t>(bodies->Bytes);
  stats.NumLines = static_cast<int32_t>(bodies->Documents);
  multierr::Error errs;
  // The documents of the bodies that failed: the accepted ones are never sent again.
  LogDocuments left;
  model::StreamStats accepted;
  for (size_t i = 0; i < bodies->Bodies.size(); ++i) {
    // The size is read before the body is moved into the call.
    const auto bytes = static_cast<int32_t>(bodies->Bodies[i].size());
    if (auto r = SubmitBody(ctx, std::move(bodies->Bodies[i]), false); !r) {
      errs.Append(r.error());
      // An index belongs to one body, so its document is moved out once at most. Trimmed messages
      // go along in their cut form.
      for (size_t k : bodies->Members[i]) left.push_back(std::move(docs[k]));
      continue;
    }
    accepted.NumBytes += bytes;
    accepted.NumRawBytes += bytes;
    accepted.NumLines += static_cast<int32_t>(bodies->Members[i].size());
  }
  if (auto e = errs.ErrorOrNil()) {
    auto failed = output::SendOutcome::Failure(std::move(*e));
    // With nothing accepted there is no remainder to split off, and the request fails as a whole.
    // If bodies of 10, 10 and 5 documents are sent and the second fails, the outcome instead
    // carries those 10 documents and reports 15 lines as accepted.
    if (accepted.NumLines == 0) return failed;
    // Each document left counts under the data set it says it is of (a log type, "alert").
    frame::LineCounts lines;
    for (const auto& d : left) {
      auto type = d.Attributes.find("fernquill_datatype");
      ++lines[type == d.Attributes.end() ? std::string("log") : type->second];
    }
    return output::SendOutcome::Rest(std::move(failed), Request(std::move(left)), std::move(lines),
                                     std::move(accepted));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

// Unlike logs, metrics are neither trimmed nor split. One document that cannot be encoded makes
// the whole request a permanent failure, since it would fail the same way again.
output::SendOutcome Pusher::SubmitMetrics(const Context& ctx, const MetricDocuments& docs) const {
  if (docs.empty()) return output::SendOutcome::Sent();
  if (auto bad = RequestProblem(true)) return output::SendOutcome::Permanent(std::move(*bad));
  std::string body;
  int64_t bytes = 0;
  for (const auto& d : docs) {
    auto enc = logzio::Encode(d);
    if (!enc) {
      return output::SendOutcome::Permanent(
          Errorf("failed to marshall log payload, err: %v", enc.error()));
    }
    if (!body.empty()) body += '\n';
    // Bytes are summed per document, so the newlines in the body do not count in the statistics.
    bytes += static_cast<int64_t>(enc->size());
    body += *enc;
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(docs.size());
  if (auto r = SubmitBody(ctx, std::move(body), true); !r) {
    return output::SendOutcome::Failure(std::move(r.error()));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::logzio
