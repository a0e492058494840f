/*
 * Turns observation batches and alerts into event collector requests and posts them. Convert and
 * Alert choose the request form by raw_, which the constructor fixes from the endpoint; Send then
 * hands each form to its own Submit method, and these meet again in Post. Setup fills templates_,
 * which Convert and Alert read, so it has to run first for the configured tags to appear. For a
 * batch in event form the body is already written in Convert and is only shared when sent, while
 * the other forms build theirs at each send.
 */
#include "fq/destinations/splunk/splunk.h"

#include <charconv>
#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/net/tls.h"
#include "fq/output/config_id.h"
#include "fq/output/json_entries.h"
#include "fq/runtime/user_error.h"

namespace fq::destinations::splunk {
namespace {

// Passed to the base class by the constructor, so it must not depend on any member of Pusher. The
// graph destination gives its client the same three durations.
frame::Values Frame() {
  frame::Values v;
  v.name_format = "Splunk-Pusher:%s";
  v.core.streamer_name = "Splunk";
  v.client_name = {"splunk"};
  v.total_timeout = std::chrono::seconds(30);
  v.request_timeout = std::chrono::seconds(10);
  v.initial_interval = std::chrono::milliseconds(20);
  return v;
}

// Held as a static so that the tag lookup made for each message does not build a new string.
const std::string& PatternCountKey() {
  static const std::string k = "pattern_count";
  return k;
}

// Convert keeps a pointer to this string beyond the branch that chose it, so it has to be a
// lasting object and not a temporary.
const std::string& MetricType() {
  static const std::string k = "metric";
  return k;
}

// An alert is one line of its own data type.
std::map<std::string, int64_t> AlertLine() { return {{"alert", 1}}; }

// bytes is the size of the body as sent and raw the size of the texts before JSON or newlines were
// added around them.
model::StreamStats Counts(int64_t bytes, int64_t raw, int64_t lines) {
  model::StreamStats s;
  s.NumBytes = static_cast<int32_t>(bytes);
  s.NumRawBytes = static_cast<int32_t>(raw);
  s.NumLines = static_cast<int32_t>(lines);
  return s;
}

}  // namespace

// The record is built on the first call and then shared. The pointer argument is not read; its
// type alone picks this overload. The token is marked as a secret field.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("SplunkSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Field("index", "Index", &Settings::Index)
                            .Field("tls", "TLS", &Settings::TLS)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Done();
  return r;
}

// Convert writes the same object by hand, with the keys in this order, so a change to the layout
// has to be made in both places.
void AppendEvent(std::string& out, const Event& e) {
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    frame::WriteTextIfAny(w, "sourcetype", e.SourceType);
    frame::WriteTextIfAny(w, "source", e.Source);
    frame::WriteTextIfAny(w, "host", e.Host);
    frame::WriteTextIfAny(w, "index", e.Index);
    frame::WriteTextIfAny(w, "event", e.Text);
    frame::WriteTextMapIfAny(w, "fields", e.Fields);
    frame::WriteTextIfAny(w, "time", e.Time);
    w.EndObject();
  }
  out.push_back('\n');
}

namespace {

// EventTime written into `buf`.
std::string_view EventTimeTo(int64_t unix_nanos, char (&buf)[32]) {
  // Zero or a negative time gives an empty text, and Convert then leaves the time key out.
  if (unix_nanos <= 0) return {};
  // "<seconds>.<milliseconds, three digits>"
  char* p = std::to_chars(buf, buf + 20, unix_nanos / 1'000'000'000).ptr;
  // Cut off, not rounded: 1700000000123456789 gives the seconds 1700000000 and the millis 123, so
  // "1700000000.123". The digits are written one by one to keep leading zeros, so 5 becomes "005".
  // The largest int64 has ten digits of seconds, which makes 14 characters at most in the 32 of
  // the buffer.
  const int64_t millis = (unix_nanos % 1'000'000'000) / 1'000'000;
  *p++ = '.';
  *p++ = static_cast<char>('0' + millis / 100);
  *p++ = static_cast<char>('0' + millis / 10 % 10);
  *p++ = static_cast<char>('0' + millis % 10);
  // The view points into the caller's buffer and holds only until that buffer is written again or
  // goes away.
  return std::string_view(buf, static_cast<size_t>(p - buf));
}

}  // namespace

std::string EventTime(int64_t unix_nanos) {
  char buf[32];
  // Copied into a string because the buffer ends with this call.
  return std::string(EventTimeTo(unix_nanos, buf));
}

Error Translate(const Error& err) {
  const auto* user = err.Find<runtime::UserErrorDetail>();
  // The message is compared as a whole, so the wording here must stay equal to the one used where
  // the error is made. An error with any other message goes on to ExplainFromAnswer.
  if (user != nullptr && user->user() && user->user()->Message() == "Unknown endpoint host") {
    return runtime::AsError(
        runtime::NewUserError(user->user()->Error(), "Incorrect Splunk HEC URL"));
  }
  return frame::ExplainFromAnswer(err);
}

std::string RawURL(std::string_view endpoint, std::string_view host, std::string_view index,
                   std::string_view source, std::string_view source_type) {
  // A query already in the endpoint is cut off, so that the result has a single question mark: a
  // path ending in raw?x=1 continues as raw?host=. Without a question mark find gives npos and the
  // whole endpoint is kept.
  std::string base(endpoint.substr(0, endpoint.find('?')));
  // The values are escaped because a source name may itself contain characters such as & or =,
  // which would otherwise split the query.
  return Sprintf("%s?host=%s&index=%s&source=%s&sourcetype=%s", base, net::QueryEscape(host),
                 net::QueryEscape(index), net::QueryEscape(source), net::QueryEscape(source_type));
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  // Changes the pusher's own settings, so every later use of the index sees the default.
  if (settings_.Index.empty()) settings_.Index = std::string(kDefaultIndex);
  raw_ = settings_.Endpoint.find("services/collector/raw") != std::string::npos;
}

// Refuses no settings itself; it only passes the TLS part on to the view.
Result<void> Pusher::Check(frame::View& view, const Settings& settings) {
  frame::UseTLS(view, settings.TLS);
  return Ok();
}

Result<void> Pusher::Setup() { return ParseCustomTags("Splunk", templates_); }

// Builds one request per (source, source type) in raw form, or a single body for the whole batch
// otherwise. Null groups, groups without attributes and null observations are passed over in both.
Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  const std::string host = rt().HostName();
  std::vector<output::Converted<Request>> out;
  if (raw_) {
    // Each (source, source type)'s lines, and how many of them are of each data type.
    struct Lines {
      std::vector<std::string> texts;
      std::map<std::string, int64_t> by_type;
    };
    // The source comes first in this key, and RawPayload below takes the two in that order; the
    // map in graph.cpp has them the other way round.
    std::map<std::pair<std::string, std::string>, Lines> groups;
    for (const auto& g : batch.Groups) {
      if (!g || !g->Attributes) continue;
      for (const auto& op : g->Observations) {
        if (!op) continue;
        const model::Observation& o = *op;
        // The message test comes first, so an observation that would pass both tests is sent once,
        // as a message. One that passes neither is left out.
        if (CanSendAsMessage(o, g->Attributes->LogType)) {
          Lines& l = groups[{g->ReportName(o), g->Attributes->SourceType}];
          l.texts.push_back(*o.StringValue);
          ++l.by_type[g->Attributes->LogType];
        } else if (CanSendAsMetric(o, g->Attributes->Name)) {
          Lines& l = groups[{g->ReportName(o), g->Attributes->SourceType}];
          // Six decimals: 0.5 becomes the line "0.500000".
          l.texts.push_back(Sprintf("%f", *o.FloatValue));
          ++l.by_type["metric"];
        }
      }
    }
    out.reserve(groups.size());
    for (auto& [key, lines] : groups) {
      out.emplace_back(RawPayload{std::move(lines.texts), key.first, key.second},
                       std::move(lines.by_type));
    }
    return out;
  }
  // The events are written into the request body while the batch is read, in AppendEvent's
  // form, from the observations' own texts.
  auto body = std::make_shared<std::string>();
  // Reserves by the sizes of earlier bodies, so that a steady load seldom has to grow the string.
  // This is only a hint and does not limit the body.
  body->reserve(body_size_.Get());
  int64_t raw = 0;
  int64_t lines = 0;
  std::map<std::string, int64_t> by_type;
  frame::FieldViews fields;
  std::string text;
  char when[32];
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    // Worked out once per group, since it depends on the attributes and not on the single
    // observation.
    const frame::GroupGates gates = Gates(a);
    frame::ReportNames names(*g);
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      // A view into either the observation or text, so text must not be written again before the
      // event is in the body.
      std::string_view event;
      const std::string* type = &a.LogType;
      if (gates.Message(o)) {
        auto pc = o.Tags.find(PatternCountKey());
        if (pc == o.Tags.end()) {
          event = *o.StringValue;
        } else {
          // A message "timeout" with the tag value 12 becomes "timeout [12]". The buffer is reused
          // across observations and has to be cleared, because AppendF adds to it.
          text.clear();
          AppendF(text, "%s [%s]", *o.StringValue, pc->second);
          event = text;
        }
      } else if (gates.Metric(o)) {
        type = &MetricType();
        text.clear();
        AppendF(text, "%f", *o.FloatValue);
        event = text;
      } else {
        continue;
      }
      // The observation's tags win over the group's, which win over the templates' fields.
      fields.Assign(o.Tags);
      // With overwrite off a key that is present stays: env=a on the observation and env=b on the
      // group give env=a.
      fields.Merge(a.CustomTags, /*overwrite=*/false);
      // Declared outside the if so that the rendered texts are still alive when fields is written
      // into the body below.
      std::map<std::string, std::string> rendered;
      if (!templates_.empty()) {
        rendered = output::FetchCustomTags(
            g.get(), &o, tag(), templates_, [&host] { return host; }, conf_id_, false);
        fields.Merge(rendered, /*overwrite=*/false);
      }
      {
        codec::JsonWriter w(*body);
        auto str = [&w](std::string_view key, std::string_view v) {
          // An empty value drops its key as well, so the event never carries an empty string for
          // one of these keys.
          if (v.empty()) return;
          w.Key(key);
          w.String(v);
        };
        w.BeginObject();
        str("sourcetype", a.SourceType);
        str("source", names.Name(o));
        str("host", host);
        str("index", settings_.Index);
        str("event", event);
        if (!fields.empty()) {
          w.Key("fields");
          w.BeginObject();
          for (const auto& [k, v] : fields) {
            w.Key(k);
            w.String(v);
          }
          w.EndObject();
        }
        str("time", EventTimeTo(o.Timestamp, when));
        w.EndObject();
      }
      body->push_back('\n');
      // Counts the event text alone, including an added pattern count, but not the JSON around it
      // or the fields.
      raw += static_cast<int64_t>(event.size());
      ++lines;
      // Messages count under the group's log type, metrics under "metric" whatever the group's
      // type is.
      ++by_type[*type];
    }
  }
  // Without lines there is no request, and the size hint is not pulled down by an empty body.
  if (lines == 0) return out;
  body_size_.Put(body->size());
  out.emplace_back(EventsBody{std::move(body), raw, lines}, std::move(by_type));
  return out;
}

// Queues one request with one line, in the form raw_ asks for: the alert's JSON, or an event whose
// text names the FQAC and the metric. The rendered tags go into both.
Result<void> Pusher::Alert(const model::AlertRecord& alert,
                           const model::ObservationAttributes& attributes) {
  const std::string host = rt().HostName();
  std::map<std::string, std::string> fields =
      frame::AlertCustomTags(templates_, alert, rt(), conf_id_);
  if (raw_) {
    JSONBatch one{output::AlertToJSON(alert, attributes, fields, [&host] { return host; })};
    return QueueRequest(output::Converted<Request>(std::move(one), AlertLine()), {});
  }
  Event e;
  e.Host = host;
  e.SourceType = alert.SourceType;
  e.Index = settings_.Index;
  e.Fields = std::move(fields);
  e.Text = Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName);
  e.Source = alert.Tag;
  return QueueRequest(output::Converted<Request>(Events{std::move(e)}, AlertLine()), {});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  return output::SendOutcome::Of(std::visit(
      [&](const auto& r) -> Result<std::optional<model::StreamStats>> {
        using R = std::decay_t<decltype(r)>;
        // Every alternative of Request needs a branch here; one without would run off the end of
        // the lambda with no result to return.
        if constexpr (std::is_same_v<R, Events>) return SubmitEvents(ctx, r);
        if constexpr (std::is_same_v<R, EventsBody>) return SubmitBody(ctx, r);
        if constexpr (std::is_same_v<R, JSONBatch>) return SubmitJSON(ctx, r);
        if constexpr (std::is_same_v<R, RawPayload>) return SubmitRaw(ctx, r);
      },
      request));
}

namespace {

// A URL no request can be made of fails every attempt alike: the send is neither tried again
// nor kept.
Error RequestRefused(const Error& err, bool json) {
  // Only the wording differs by form; both errors are marked as not retryable.
  return MarkNonRetryable(json ? Errorf("splunk make request err: %v", err)
                               : Errorf("failed to construct request, err: %v", err));
}

}  // namespace

// Builds and checks the request, then leaves the headers and the sending to the overload below. A
// refused URL returns before anything is sent.
Result<void> Pusher::Post(const Context& ctx, std::string url, std::string body, bool json) const {
  auto req = net::NewCheckedRequest("POST", std::move(url), std::move(body));
  if (!req) return std::unexpected(RequestRefused(req.error(), json));
  return Post(ctx, std::move(*req), json);
}

Result<void> Pusher::Post(const Context& ctx, net::Request req, bool json) const {
  req.ctx = ctx;
  req.header.Set("Authorization", Sprintf("Splunk %s", settings_.Token));
  if (json) req.header.Set("Content-Type", "application/json");
  req.header.Set("Connection", "close");
  if (auto sent = SendRequest(*client(), std::move(req), "splunk"); !sent) {
    // Redact gets the token before the error is translated, so the texts passed upwards come from
    // the redacted error.
    return std::unexpected(Translate(frame::Redact(sent.error(), {settings_.Token})));
  }
  return Ok();
}

Result<std::optional<model::StreamStats>> Pusher::SubmitEvents(const Context& ctx,
                                                               const Events& events) const {
  if (events.empty()) return std::optional<model::StreamStats>();
  std::string body;
  int64_t raw = 0;
  // Room for the whole body at once: the texts, the field pairs and the keys' and quotes' share.
  size_t room = 0;
  for (const auto& e : events) {
    // The key names, quotes, colons, commas, braces and the newline of one event come to 84
    // characters when written without spaces, which the 96 covers. A field pair such as "a":"b",
    // needs 6 beyond its texts. Escaping can make a text longer; the string then simply grows.
    room += e.SourceType.size() + e.Source.size() + e.Host.size() + e.Index.size() + e.Text.size() +
            e.Time.size() + 96;
    for (const auto& [k, v] : e.Fields) room += k.size() + v.size() + 6;
  }
  body.reserve(room);
  for (const auto& e : events) {
    AppendEvent(body, e);
    raw += static_cast<int64_t>(e.Text.size());
  }
  // Read before the body is moved into Post.
  const auto size = static_cast<int64_t>(body.size());
  if (auto sent = Post(ctx, settings_.Endpoint, std::move(body), true); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(Counts(size, raw, static_cast<int64_t>(events.size())));
}

// The request shares the bytes made in Convert, so they stay available for another send and must
// not be changed here. The raw size and the line count come along with them, since they cannot be
// read back from the finished body.
Result<std::optional<model::StreamStats>> Pusher::SubmitBody(const Context& ctx,
                                                             const EventsBody& events) const {
  if (!events.bytes) return std::optional<model::StreamStats>();
  const auto size = static_cast<int64_t>(events.bytes->size());
  auto req = frame::NewCheckedSharedRequest("POST", settings_.Endpoint, events.bytes);
  if (!req) return std::unexpected(RequestRefused(req.error(), true));
  if (auto sent = Post(ctx, std::move(*req), true); !sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(Counts(size, events.raw, events.lines));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitJSON(const Context& ctx,
                                                             const JSONBatch& batch) const {
  if (batch.empty()) return std::optional<model::StreamStats>();
  std::string body;
  for (const auto& e : batch) {
    auto text = codec::EncodeJson(e);
    // One entry that cannot be encoded fails the whole batch, before anything has been sent.
    if (!text) {
      return Errorf("failed to create encoder while submitting data to splunk, err: %v",
                    text.error());
    }
    body += *text;
    body.push_back('\n');
  }
  const auto size = static_cast<int64_t>(body.size());
  if (auto sent = Post(ctx, settings_.Endpoint, std::move(body), true); !sent) {
    return std::unexpected(sent.error());
  }
  // The JSON is itself the data here, so the same size, newlines included, stands for both counts.
  return std::optional<model::StreamStats>(Counts(size, size, static_cast<int64_t>(batch.size())));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitRaw(const Context& ctx,
                                                            const RawPayload& p) const {
  if (p.Messages.empty()) return std::optional<model::StreamStats>();
  std::string body;
  int64_t raw = 0;
  for (const auto& m : p.Messages) {
    raw += static_cast<int64_t>(m.size());
    body += m;
    // Closes a line only where the message has not done so: "a" and "b\n" make a body of 4 bytes
    // from 3 raw bytes.
    if (!m.ends_with('\n')) body.push_back('\n');
  }
  const auto size = static_cast<int64_t>(body.size());
  const std::string url =
      RawURL(settings_.Endpoint, rt().HostName(), settings_.Index, p.Source, p.SourceType);
  auto req = net::NewCheckedRequest("POST", url, std::move(body));
  // The request is built here and not in the string overload of Post, so a refused URL returns
  // with its own message and without the "failed to submit" text that send errors get below.
  if (!req) return std::unexpected(RequestRefused(req.error(), false));
  if (auto sent = Post(ctx, std::move(*req), false); !sent) {
    return Errorf("failed to submit raw data to splunk, err: %v", sent.error());
  }
  return std::optional<model::StreamStats>(
      Counts(size, raw, static_cast<int64_t>(p.Messages.size())));
}

}  // namespace fq::destinations::splunk
