/*
 * Turns observation batches into HTTP POST requests for one endpoint and reports what became of
 * them. Convert joins log lines by report name and field header and collects metric samples, or
 * builds JSON documents instead; Send makes the HTTP requests anew from that stored form, so
 * another attempt needs no second conversion. The Submit functions do the same work for callers
 * that bring their own client and send function. Both ways check the endpoint before anything goes
 * out, then pass the requests to the frame's fan-out. Setup has to run before Convert, which looks
 * at the parsed templates to decide whether custom tags are fetched.
 */
#include "fq/destinations/sumologic/sumologic.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/output/config_id.h"
#include "fq/output/json_entries.h"

namespace fq::destinations::sumologic {
namespace {

// One static string, so that the lookup Convert makes for every log line passes a ready key
// instead of building one from a literal.
const std::string& PatternCountKey() {
  static const std::string k = "pattern_count";
  return k;
}

// Nothing here reads the settings, so a change to a value applies to every Pusher alike.
frame::Values Frame() {
  frame::Values v;
  v.name_format = "SumoLogic-Pusher:%s";
  v.core.streamer_name = "SL";
  v.client_name = {"SL"};
  v.total_timeout = std::chrono::seconds(45);
  v.request_timeout = std::chrono::seconds(15);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.stopped_format = "%s is stopped";
  return v;
}

// Raw and sent bytes get the same figure, the size of the bodies as built here. What `lines` means
// is up to the caller: report names for logs, samples for metrics, documents for JSON.
model::StreamStats Counts(int64_t bytes, int64_t lines) {
  model::StreamStats s;
  s.NumBytes = static_cast<int32_t>(bytes);
  s.NumRawBytes = static_cast<int32_t>(bytes);
  s.NumLines = static_cast<int32_t>(lines);
  return s;
}

// The statistics go back beside the combined error, not instead of it. They were added up while
// the requests were built, so `stats` has to be complete before the call.
SubmitResult FanOut(std::vector<net::Request> requests, const net::Client& client,
                    const SendFn& send, runtime::Logger& logger, std::string_view what,
                    model::StreamStats stats) {
  // The label tells the kinds of send apart: a client named "SL" sending metrics gives
  // "SL/metrics".
  auto sent = frame::SendAll(logger, send, std::move(requests), kFanOut,
                             Sprintf("%s/%s", client.Name(), what));
  return {std::move(stats), sent.Combined()};
}

// Why no request can be made of the endpoint, if so: then nothing of a send is sent.
std::optional<Error> EndpointProblem(std::string_view endpoint) {
  auto r = net::CheckRequestURL(endpoint);
  if (r) return std::nullopt;
  // The endpoint is declared a secret in the settings record, so its text is taken out of the
  // error before that can reach a log or a caller.
  return frame::Redact(r.error(), {std::string(endpoint)});
}

// One request a sample, its body the value; `bytes` adds up the bodies.
std::vector<net::Request> MetricRequests(const Context& ctx, const MetricBatch& batch,
                                         std::string_view endpoint, int64_t& bytes) {
  std::vector<net::Request> requests;
  requests.reserve(batch.size());
  for (const auto& m : batch) {
    // Six decimals: 0.5 becomes "0.500000" and adds 8 bytes. Send works out the bytes of the
    // samples taken with the same format, so the two must change together or the statistics of a
    // partly failed send no longer match the bodies.
    std::string body = Sprintf("%f", m.Value);
    bytes += static_cast<int64_t>(body.size());
    net::Request req = net::NewRequest("POST", std::string(endpoint), std::move(body));
    req.ctx = ctx;
    // Tags whose values are all empty give an empty header text, and then the header is left off.
    if (auto fields = GenerateCustomTagHeader(m.CustomTags); !fields.empty()) {
      req.header.Set("X-Sumo-Fields", fields);
    }
    req.header.Set("X-Sumo-Name", m.Name);
    requests.push_back(std::move(req));
  }
  return requests;
}

}  // namespace

// The pointer argument is not read; its type alone selects this overload. The record is built on
// the first call and the reference stays valid afterwards.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("SumoLogicSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint, codec::kSecret)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Field("send_as_json", "SendAsJSON", &Settings::SendAsJSON)
                            .Done();
  return r;
}

namespace {

using StringMap = std::map<std::string, std::string>;
// Fields as (key, value) views in key order, unique keys.
using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The fields of several maps in key order, a later map's value winning for a key several have.
void MergeFields(FieldViews& out, std::initializer_list<const StringMap*> sources) {
  // A merge of sorted maps that copies no string: `out` holds views into the sources, so these
  // must outlive its use. Clearing first lets a caller keep one vector, and its capacity, from
  // line to line.
  out.clear();
  struct Head {
    StringMap::const_iterator at, end;
  };
  // Room for eight non-empty sources; empty or null ones take no slot. Convert passes five, and a
  // longer list needs a larger array.
  Head heads[8];
  size_t n = 0;
  for (const StringMap* m : sources) {
    if (m != nullptr && !m->empty()) heads[n++] = {m->begin(), m->end()};
  }
  for (;;) {
    // The smallest key among the heads; its value from the last source that has it.
    const std::string* least = nullptr;
    for (size_t i = 0; i < n; ++i) {
      if (heads[i].at != heads[i].end && (least == nullptr || heads[i].at->first < *least)) {
        least = &heads[i].at->first;
      }
    }
    if (least == nullptr) return;
    const std::string_view key = *least;
    std::string_view value;
    for (size_t i = 0; i < n; ++i) {
      // Every head standing at the key moves on, so the key comes out once and the last source
      // decides its value. With {a:1, b:2} and then {b:3}, the first round gives a=1, and the
      // second moves both heads past b and gives b=3.
      if (heads[i].at != heads[i].end && heads[i].at->first == key) {
        value = heads[i].at->second;
        ++heads[i].at;
      }
    }
    out.emplace_back(key, value);
  }
}

// The header text of the fields, written over `out`.
void WriteHeader(std::string& out, const FieldViews& fields) {
  // The "key=value" texts sorted: that is the keys' order unless a key is followed by a longer
  // one it starts, whose next byte sorts at or before "=" ("a" then "a+b" or "a=b"), as adjacent
  // keys show. Then the texts are sorted; otherwise they are written in the keys' order.
  out.clear();
  bool keys_order = true;
  size_t bytes = 0;
  std::string_view prev;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string_view k = fields[i].first;
    // The 2 stands for "=" and a comma. Fields with empty values are counted although they are
    // skipped below, so this is an upper bound, used only to reserve.
    bytes += k.size() + fields[i].second.size() + 2;
    // For "a" and "a+b" the keys sort in that order, but the texts "a+b=2" and "a=1" sort the
    // other way, as "+" comes before "=". With "a" and "a_b" the orders agree, because "_" comes
    // after "=".
    if (i > 0 && k.size() > prev.size() && k.starts_with(prev) &&
        static_cast<unsigned char>(k[prev.size()]) <= '=') {
      keys_order = false;
    }
    prev = k;
  }
  auto append = [](std::string& to, std::string_view k, std::string_view v) {
    to += k;
    to.push_back('=');
    const size_t at = to.size();
    to += v;
    // Commas separate the fields, so one inside a value would look like the start of another
    // field. The replacement begins after the "=", and value "x,y" of key "k" becomes "k=x#y".
    std::replace(to.begin() + static_cast<std::ptrdiff_t>(at), to.end(), ',', '#');
  };
  if (keys_order) {
    out.reserve(bytes);
    for (const auto& [k, v] : fields) {
      if (v.empty()) continue;
      // Testing the output rather than the index keeps the commas right when leading fields were
      // skipped for their empty values.
      if (!out.empty()) out.push_back(',');
      append(out, k, v);
    }
    return;
  }
  // The slower way, with a string for each field, as the order depends on the whole texts. Empty
  // values are dropped before the sort, so the index can decide on the comma below.
  std::vector<std::string> parts;
  parts.reserve(fields.size());
  for (const auto& [k, v] : fields) {
    if (v.empty()) continue;
    std::string part;
    append(part, k, v);
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  out.reserve(bytes);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += parts[i];
  }
}

std::string HeaderOf(const FieldViews& fields) {
  std::string out;
  WriteHeader(out, fields);
  return out;
}

}  // namespace

// A map already gives what WriteHeader relies on, unique keys in order, so views of it suffice.
// {a:"1", b:"", c:"x,y"} gives "a=1,c=x#y".
std::string GenerateCustomTagHeader(const std::map<std::string, std::string>& fields) {
  FieldViews views;
  views.reserve(fields.size());
  for (const auto& [k, v] : fields) views.emplace_back(k, v);
  return HeaderOf(views);
}

SubmitResult SubmitMetrics(const Context& ctx, const MetricBatch& batch, std::string_view endpoint,
                           const net::Client& client, const SendFn& send, runtime::Logger& logger) {
  // An empty batch returns neither counts nor an error, and a bad endpoint returns an error
  // without counts. Counts thus mean that requests were handed to the fan-out.
  if (batch.empty()) return {std::nullopt, std::nullopt};
  if (auto bad = EndpointProblem(endpoint)) return {std::nullopt, std::move(bad)};
  int64_t bytes = 0;
  std::vector<net::Request> requests = MetricRequests(ctx, batch, endpoint, bytes);
  return FanOut(std::move(requests), client, send, logger, "metrics",
                Counts(bytes, static_cast<int64_t>(batch.size())));
}

SubmitResult SubmitLogs(const Context& ctx, const LogBatch& batch, std::string_view endpoint,
                        std::string_view content_encoding, const net::Client& client,
                        const SendFn& send, runtime::Logger& logger) {
  if (batch.empty()) return {std::nullopt, std::nullopt};
  if (auto bad = EndpointProblem(endpoint)) return {std::nullopt, std::move(bad)};
  std::vector<net::Request> requests;
  int64_t bytes = 0;
  for (const auto& [name, by_fields] : batch) {
    for (const auto& [fields, lines] : by_fields) {
      std::string body;
      // A lone message is sent exactly as it is. Several are joined so that each ends with one
      // line feed of its own or an added one: "a" and "b\n" become "a\nb\n", 4 bytes. Convert
      // keeps the same rule for the bodies it joins.
      if (lines.size() == 1) {
        body = lines.front().Message;
      } else {
        for (const auto& l : lines) {
          body += l.Message;
          if (!l.Message.ends_with('\n')) body.push_back('\n');
        }
      }
      bytes += static_cast<int64_t>(body.size());
      net::Request req = net::NewRequest("POST", std::string(endpoint), std::move(body));
      req.ctx = ctx;
      req.header.Set("X-Sumo-Name", name);
      // Only the header is set here; the body stays as joined above, and `bytes` counts it in that
      // form.
      if (!content_encoding.empty()) req.header.Set("Content-Encoding", content_encoding);
      if (!fields.empty()) req.header.Set("X-Sumo-Fields", fields);
      requests.push_back(std::move(req));
    }
  }
  // The batch is keyed by report name, so its size counts names, not messages: ten messages under
  // two names count as 2.
  return FanOut(std::move(requests), client, send, logger, "logs",
                Counts(bytes, static_cast<int64_t>(batch.size())));
}

SubmitResult SubmitAsJSON(const Context& ctx, const JSONBatch& batch, std::string_view endpoint,
                          const net::Client& client, const SendFn& send, runtime::Logger& logger) {
  if (batch.empty()) return {std::nullopt, std::nullopt};
  if (auto bad = EndpointProblem(endpoint)) return {std::nullopt, std::move(bad)};
  std::vector<net::Request> requests;
  int64_t bytes = 0;
  for (const auto& e : batch) {
    auto body = codec::EncodeJson(e);
    // All documents are encoded before the fan-out starts, so one that cannot be encoded ends the
    // call with nothing sent.
    if (!body) {
      return {std::nullopt,
              Errorf("failed to marshal JSONObservation to payload to send to SL, err: %v",
                     body.error())};
    }
    // The size has to be read before the body is moved into the request below.
    bytes += static_cast<int64_t>(body->size());
    net::Request req = net::NewRequest("POST", std::string(endpoint), std::move(*body));
    req.ctx = ctx;
    req.header.Set("X-Sumo-Name", e.FlattenedObservation.SourceName);
    requests.push_back(std::move(req));
  }
  return FanOut(std::move(requests), client, send, logger, "json",
                Counts(bytes, static_cast<int64_t>(batch.size())));
}

namespace {

// One request a body, sharing its bytes; `bytes` adds up the bodies.
std::vector<net::Request> BodyRequests(const Context& ctx, const LogBodies& batch,
                                       std::string_view endpoint, int64_t& bytes) {
  std::vector<net::Request> requests;
  requests.reserve(batch.requests.size());
  for (const auto& r : batch.requests) {
    // The body pointer must not be null. Convert creates one for every entry, and the rest of a
    // partly failed send copies the pointers, not the text.
    bytes += static_cast<int64_t>(r.body->size());
    net::Request req = frame::NewSharedRequest("POST", std::string(endpoint), r.body);
    req.ctx = ctx;
    req.header.Set("X-Sumo-Name", r.name);
    if (!r.fields.empty()) req.header.Set("X-Sumo-Fields", r.fields);
    requests.push_back(std::move(req));
  }
  return requests;
}

// The report names among `bodies`: what their statistics count as lines.
int64_t NamesOf(const std::vector<LogBody>& bodies) {
  // A name can occur in several bodies, one for each field header, so duplicates are removed:
  // bodies named b, a, b count as 2. The views borrow from `bodies`, which outlives them here.
  std::vector<std::string_view> names;
  names.reserve(bodies.size());
  for (const auto& b : bodies) names.emplace_back(b.name);
  std::sort(names.begin(), names.end());
  return static_cast<int64_t>(std::unique(names.begin(), names.end()) - names.begin());
}

// What is left of a request after a send of its parts (`sent`, one entry a part): the whole
// failure when nothing or everything was taken; else the failed parts alone as the rest, with
// their lines by type, and the taken parts counted as sent. `bytes` gives a part's body size,
// `lines_of` adds a part's lines by type, and `finish` makes the rest's request and the sent
// statistics from the failed parts and the taken parts.
template <class Part, class Bytes, class LinesOf, class Finish>
output::SendOutcome PartlySent(const std::vector<Part>& parts, const frame::SentAll& sent,
                               std::string_view secret, Bytes bytes, LinesOf lines_of,
                               Finish finish) {
  auto err = sent.Combined();
  if (!err) return output::SendOutcome::Sent();
  auto failed = output::SendOutcome::Failure(frame::Redact(*err, {std::string(secret)}));
  std::vector<Part> left, taken;
  std::map<std::string, int64_t> left_lines;
  int64_t taken_bytes = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Position ties a result to its part, so `parts` must have been turned into requests one for
    // one and in order, as BodyRequests and MetricRequests do.
    if (sent.failures[i]) {
      left.push_back(parts[i]);
      lines_of(parts[i], left_lines);
    } else {
      taken_bytes += bytes(parts[i]);
      taken.push_back(parts[i]);
    }
  }
  // With nothing taken the request stays whole and no statistics are due. Otherwise, if bodies of
  // 10, 20 and 30 bytes were sent and the second failed, the rest holds the second alone and the
  // statistics say 40 bytes.
  if (taken.empty()) return failed;
  auto [rest, stats] = finish(std::move(left), taken, taken_bytes);
  return output::SendOutcome::Rest(std::move(failed), Request(std::move(rest)),
                                   std::move(left_lines), std::move(stats));
}

// The lines of one name and header while a batch is read.
struct Joining {
  std::string body;
  int64_t lines = 0;
  std::map<std::string, int64_t> lines_by_type;
  bool line_feed_added = false;  // the last line had none of its own
};

}  // namespace

// The public form of the config id is worked out once, as the custom tag lookup needs it for every
// observation.
Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {}

Result<void> Pusher::Setup() {
  // Without custom tags the templates stay empty, which Convert takes as the sign to skip the tag
  // lookup.
  if (!settings_.CustomTags.empty()) {
    if (auto r = ParseCustomTags("SumoLogic", templates_); !r) return std::unexpected(r.error());
  }
  return Ok();
}

// Log bodies and metric samples are sent part by part and can leave a rest to send again. JSON
// documents and alert logs go through the Submit functions and succeed or fail as a whole.
output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  const net::Client& c = *client();
  // An endpoint no request can be made of fails every attempt alike: neither tried again nor kept.
  if (auto bad = EndpointProblem(settings_.Endpoint)) {
    return output::SendOutcome::Permanent(std::move(*bad));
  }
  // The closure refers to this object and the local client reference, so it must not be kept
  // beyond this call.
  SendFn send = [this, &c](const net::Request& r) { return SendRequest(c, r, "sumologic"); };
  if (const auto* bodies = std::get_if<LogBodies>(&request)) {
    if (bodies->requests.empty()) return output::SendOutcome::Sent();
    int64_t bytes = 0;
    // `bytes` is filled as a side effect of building the requests argument, so it may be read only
    // after this statement.
    auto sent =
        frame::SendAll(logger(), send, BodyRequests(ctx, *bodies, settings_.Endpoint, bytes),
                       kFanOut, Sprintf("%s/logs", c.Name()));
    if (sent.ok()) return output::SendOutcome::Sent(Counts(bytes, bodies->names));
    return PartlySent(
        bodies->requests, sent, settings_.Endpoint,
        [](const LogBody& b) { return static_cast<int64_t>(b.body->size()); },
        [](const LogBody& b, std::map<std::string, int64_t>& lines) {
          for (const auto& [type, n] : b.lines) lines[type] += n;
        },
        [](std::vector<LogBody> left, const std::vector<LogBody>& taken, int64_t taken_bytes) {
          // Names are counted again after the split, for both halves. If a report has two bodies
          // and one fails, its name counts once in the statistics now and once more in the rest,
          // to be reported when that is sent.
          LogBodies rest{std::move(left), 0};
          rest.names = NamesOf(rest.requests);
          return std::pair{std::move(rest), Counts(taken_bytes, NamesOf(taken))};
        });
  }
  if (const auto* metrics = std::get_if<MetricBatch>(&request)) {
    if (metrics->empty()) return output::SendOutcome::Sent();
    int64_t bytes = 0;
    auto sent =
        frame::SendAll(logger(), send, MetricRequests(ctx, *metrics, settings_.Endpoint, bytes),
                       kFanOut, Sprintf("%s/metrics", c.Name()));
    if (sent.ok()) {
      return output::SendOutcome::Sent(Counts(bytes, static_cast<int64_t>(metrics->size())));
    }
    // Each sample is one request and one line, so the rest and the taken samples need no recount
    // beyond their sizes.
    return PartlySent(
        *metrics, sent, settings_.Endpoint,
        [](const MetricPayload& m) { return static_cast<int64_t>(Sprintf("%f", m.Value).size()); },
        [](const MetricPayload& m, std::map<std::string, int64_t>& lines) { ++lines[m.Type]; },
        [](MetricBatch left, const MetricBatch& taken, int64_t taken_bytes) {
          return std::pair{std::move(left),
                           Counts(taken_bytes, static_cast<int64_t>(taken.size()))};
        });
  }
  // The visitor must compile for every alternative of the variant, though just JSONBatch and
  // LogBatch get this far. Any error here makes a failure of the whole request, with no rest split
  // off.
  SubmitResult got = std::visit(
      [&](const auto& r) -> SubmitResult {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, LogBatch>) {
          return SubmitLogs(ctx, r, settings_.Endpoint, "", c, send, logger());
        } else if constexpr (std::is_same_v<R, JSONBatch>) {
          return SubmitAsJSON(ctx, r, settings_.Endpoint, c, send, logger());
        } else {
          return {std::nullopt, std::nullopt};  // sent above
        }
      },
      request);
  if (got.second)
    return output::SendOutcome::Failure(frame::Redact(*got.second, {settings_.Endpoint}));
  return output::SendOutcome::Sent(std::move(got.first));
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  const std::string host = rt().HostName();
  std::vector<output::Converted<Request>> out;
  // In this shape logs and metrics travel together in one request, and the line counts are worked
  // out in a separate pass over the same batch.
  if (settings_.SendAsJSON) {
    auto entries = output::GetJSONEntries(
        batch, tag(), templates_, [&host] { return host; }, view().output.config_id, features());
    // The documents' lines by data set, as the entries were chosen: a log by its log type, a
    // metric as "metric" or "heartbeat".
    frame::LineCounts lines;
    for (const auto& g : batch.Groups) {
      if (!g || !g->Attributes) continue;
      const auto& a = *g->Attributes;
      for (const auto& op : g->Observations) {
        if (!op) continue;
        // The log test comes first and the metric test is its else, so an observation with both
        // values counts once, as a log if its log type is enabled.
        if (op->StringValue && features().Contains(a.LogType)) {
          ++lines[a.LogType];
        } else if (op->FloatValue && features().Contains(frame::MetricDataType(a))) {
          ++lines[std::string(frame::MetricDataType(a))];
        }
      }
    }
    // One request is returned even when there are no entries; SubmitAsJSON then returns at once
    // and Send reports it as sent.
    out.emplace_back(JSONBatch(std::move(entries)), std::move(lines));
    return out;
  }
  // Report name -> field header -> the lines joined so far.
  std::map<std::string, std::map<std::string, Joining>> logs;
  MetricBatch metrics;
  // The lines of the last header written to: a group's lines mostly share one.
  Joining* last_lines = nullptr;
  const std::string* last_name = nullptr;
  const std::string* last_header = nullptr;
  std::string header;
  FieldViews views;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    const frame::GroupGates gates = Gates(a);
    frame::ReportNames names(*g);
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      const bool is_log = gates.Message(o);
      // An observation that passes both gates is treated as a log; one that passes neither is
      // dropped before any tag work is done for it.
      if (!is_log && !gates.Metric(o)) continue;
      const StringMap custom = templates_.empty() ? StringMap()
                                                  : output::FetchCustomTags(
                                                        g.get(), &o, tag(), templates_,
                                                        [&host] { return host; }, conf_id_, false);
      const std::string& name = names.Name(o);
      if (is_log) {
        const std::string& message = *o.StringValue;
        StringMap cluster;
        const std::string* count = nullptr;
        // The pattern count tag marks a clustered line. For a pattern the message is itself the
        // pattern, while a sample carries it in its "pattern" tag; other log types get the count
        // alone.
        if (auto pc = o.Tags.find(PatternCountKey()); pc != o.Tags.end()) {
          if (a.LogType == "cluster_pattern") {
            cluster["cluster_pattern"] = message;
          } else if (a.LogType == "cluster_sample") {
            auto pattern = o.Tags.find("pattern");
            // A missing pattern is still entered, with an empty value. It wins over an earlier
            // source's "cluster_pattern" in the merge and is then dropped by WriteHeader, so the
            // field is absent from the header.
            cluster["cluster_pattern"] = pattern == o.Tags.end() ? std::string() : pattern->second;
          }
          cluster["cluster_count"] = pc->second;
          count = &pc->second;
        }
        // The header straight from the sources, later ones winning, with no map of their own.
        MergeFields(views, {&custom, &names.Tags(o), &a.CustomTags, &o.Tags, &cluster});
        WriteHeader(header, views);
        // Two map lookups are saved while name and header stay the same. The kept pointers remain
        // good because inserting into a std::map does not move its existing nodes.
        if (last_lines == nullptr || *last_name != name || *last_header != header) {
          auto by_name = logs.try_emplace(name).first;
          auto by_header = by_name->second.try_emplace(header).first;
          last_lines = &by_header->second;
          last_name = &by_name->first;
          last_header = &by_header->first;
        }
        // Groups of different log types can share a name and header, so a body keeps its counts
        // for each type.
        ++last_lines->lines_by_type[a.LogType];
        std::string& body = last_lines->body;
        // Needed to recognise an empty line: the body then still ends with the previous line's
        // feed, which the test of the last byte alone would take for this line's own.
        const size_t line_start = body.size();
        body += message;
        // The count becomes part of the line: message "err" with count 5 gives "err [5]".
        if (count != nullptr) AppendF(body, " [%s]", *count);
        // Every line ends with a line feed: its own, or one added (an empty line gets one).
        last_lines->line_feed_added = body.size() == line_start || body.back() != '\n';
        if (last_lines->line_feed_added) body.push_back('\n');
        ++last_lines->lines;
      } else {
        // The same precedence as for logs, without cluster fields. A real map is built here
        // because the payload keeps it after the batch is gone.
        StringMap fields = custom;
        for (const auto& [k, v] : names.Tags(o)) fields[k] = v;
        for (const auto& [k, v] : a.CustomTags) fields[k] = v;
        for (const auto& [k, v] : o.Tags) fields[k] = v;
        // Set last, so a tag named "mvalue" cannot replace the sample's value.
        fields["mvalue"] = Sprintf("%f", *o.FloatValue);
        logger().Trace("Record name of metric is: %s", name);
        metrics.push_back(
            {name, *o.FloatValue, std::move(fields), std::string(frame::MetricDataType(a))});
      }
    }
  }
  LogBodies bodies;
  std::map<std::string, int64_t> log_lines;
  for (auto& [name, by_header] : logs) {
    // The outer map has one entry for each report name, so counting its entries gives the distinct
    // names without a call to NamesOf.
    ++bodies.names;
    // A single line "a" was stored as "a\n" and goes out as "a", while a line that brought its own
    // feed keeps it. An empty lone line ends up as an empty body.
    for (auto& [fields, joined] : by_header) {
      // A lone line is its own body, without the line feed added after it.
      if (joined.lines == 1 && joined.line_feed_added) joined.body.pop_back();
      // The totals have to be added up before the counts are moved into the body's entry.
      for (const auto& [type, n] : joined.lines_by_type) log_lines[type] += n;
      bodies.requests.push_back({name, fields,
                                 std::make_shared<const std::string>(std::move(joined.body)),
                                 std::move(joined.lines_by_type)});
    }
  }
  if (!bodies.requests.empty()) out.emplace_back(std::move(bodies), std::move(log_lines));
  if (!metrics.empty()) {
    std::map<std::string, int64_t> metric_lines;
    for (const auto& m : metrics) ++metric_lines[m.Type];
    // Logs and metrics become separate requests, logs first, so a failure of one does not hold
    // back the other's result.
    out.emplace_back(std::move(metrics), std::move(metric_lines));
  }
  return out;
}

// Queues one alert as a request of its own, counted as one line of type "alert", in the shape the
// settings ask for. If encoding fails in the header shape, the error is returned and nothing is
// queued.
Result<void> Pusher::Alert(const model::AlertRecord& alert,
                           const model::ObservationAttributes& attributes) {
  const std::string host = rt().HostName();
  std::map<std::string, std::string> fields =
      frame::AlertCustomTags(templates_, alert, rt(), conf_id_);
  if (settings_.SendAsJSON) {
    JSONBatch one{output::AlertToJSON(alert, attributes, fields, [&host] { return host; })};
    return QueueRequest(output::Converted<Request>(std::move(one), {{"alert", 1}}), {});
  }
  const std::string key = Sprintf("%s|alert|%s|%s|%s|%s|%s", alert.Tag, alert.Host,
                                  alert.SourceType, alert.SourceName, alert.MetricName, alert.FQAC);
  // The alert is const and its config id must leave in its public form, so a copy is changed and
  // encoded.
  model::AlertRecord shown = alert;
  shown.ConfigID = output::PublicConfigID(alert.ConfigID);
  auto message = codec::EncodeJson(shown);
  if (!message) {
    return Errorf("error while json marshaling alert %v, err: %v", alert.FQAC, message.error());
  }
  // Written over the custom tags, so a configured tag with one of these names loses. The alert's
  // own source tags follow in the loop below and win over both.
  fields["tag"] = alert.Tag;
  fields["datatype"] = "alert";
  fields["host"] = alert.Host;
  fields["sourcetype"] = alert.SourceType;
  fields["sourcefile"] = alert.SourceName;
  fields["metric"] = alert.MetricName;
  fields["fqac_id"] = alert.FQAC;
  for (const auto& [k, v] : alert.CustomSourceTags.ToMap(alert.SourceType)) fields[k] = v;
  LogBatch one;
  // The key serves as report name and as the payload's tag. With a single message SubmitLogs adds
  // no line feed, so the body is the bare JSON document.
  one[key][GenerateCustomTagHeader(fields)].push_back({key, std::move(*message)});
  return QueueRequest(output::Converted<Request>(std::move(one), {{"alert", 1}}), {});
}

}  // namespace fq::destinations::sumologic
