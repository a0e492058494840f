/*
 * Turns a batch of observations into Dynatrace requests and posts them. Convert reads the groups
 * once: text observations become log entries, while numbers and pattern counts are written at once
 * as metric lines into request bodies. Send later takes one such request; a metric body goes out
 * as it was built, and log entries are encoded as JSON lines just before the post. Both paths meet
 * in Submit, which picks the client, address and content type and redacts errors. Setup has to
 * succeed before the first Send, since it makes the two clients that Submit dereferences.
 */
#include "fq/destinations/dynatrace/dynatrace.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/partial_batch.h"
#include "fq/net/base_client.h"
#include "fq/net/tls.h"
#include "fq/output/config_id.h"

namespace fq::destinations::dynatrace {
namespace {

// The alert checks are turned off because this destination's Alert returns success without sending
// anything.
frame::Values Frame() {
  frame::Values v;
  v.name_format = "Dynatrace-Pusher:%s";
  v.core.streamer_name = "Dynatrace";
  v.client_name = {};  // two clients of its own
  v.total_timeout = std::chrono::seconds(45);
  v.request_timeout = std::chrono::seconds(15);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.not_running_name = "Dynatrace";
  v.core.stopping_format = "";
  v.core.stopped_format = "";
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

// What each byte is to the line format.
enum : uint8_t {
  kKeyByte = 1,     // kept in a dimension key (upper case lowered) and in a metric key
  kLowerKey = 2,    // kept as it is in a dimension key
  kMetricKey = 4,   // kept in a metric key
  kPlainValue = 8,  // written as it is in a quoted value
};
// Built at compile time, so each byte test is one table look-up. A byte can be in several classes:
// 'a' gets 1+2+4+8 = 15, 'A' gets 13 because a dimension key must lower it, '.' gets 12 as metric
// keys and values keep it, and a double quote gets 0.
constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool lower = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    const bool key = lower || (c >= 'A' && c <= 'Z');
    t[c] = (key ? kKeyByte : 0) | (lower ? kLowerKey : 0) | (key || c == '.' ? kMetricKey : 0) |
           (c == '"' || c == '\\' || c == '\n' || c == '\r' ? 0 : kPlainValue);
  }
  return t;
}();

// The cast matters: char may be signed, and a byte above 127 would then index before the table.
bool Is(char c, uint8_t cls) { return (kByteClasses[static_cast<unsigned char>(c)] & cls) != 0; }

bool KeyByte(char c) { return Is(c, kKeyByte); }

// True when the key is its own clean form: lower-case key bytes within the limit.
bool CleanDimensionKey(std::string_view key) {
  if (key.size() > kMaxDimensionKeyBytes) return false;
  for (char c : key) {
    if (!Is(c, kLowerKey)) return false;
  }
  return true;
}

// Lower case, each run of other bytes one "_", within the key limit; appended to `out`.
void AppendDimensionKey(std::string& out, std::string_view key) {
  // A clean key is copied whole. Otherwise "Host..Name" becomes "host_name": upper case is lowered
  // and the two dots give one underscore.
  if (CleanDimensionKey(key)) {
    out.append(key);
    return;
  }
  const size_t start = out.size();
  bool in_run = false;
  for (char c : key) {
    if (KeyByte(c)) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  // Cut after the rewriting, since a run of bytes shrinks to one underscore and a long key may fit
  // after all. The written key is plain ASCII by now, so no character can be split.
  if (out.size() - start > kMaxDimensionKeyBytes) out.resize(start + kMaxDimensionKeyBytes);
}

// Each unwanted byte gets an underscore of its own, unlike in dimension keys: "a..b" stays as it
// is, while "a  b" with two spaces becomes "a__b". Case is kept. One byte gives one byte, so
// cutting the input first bounds the output too.
void AppendMetricKey(std::string& out, std::string_view key) {
  if (key.size() > kMaxMetricKeyBytes) key = key.substr(0, kMaxMetricKeyBytes);
  size_t from = 0;
  for (size_t i = 0; i < key.size(); ++i) {
    if (Is(key[i], kMetricKey)) continue;
    out.append(key.substr(from, i - from)).push_back('_');
    from = i + 1;
  }
  out.append(key.substr(from));
}

bool LineBreak(char c) { return c == '\n' || c == '\r'; }

// The value with its quotes and backslashes escaped and its line breaks dropped, from `p` on;
// room for twice its size. Returns the end.
char* WriteEscaped(char* p, std::string_view value) {
  // A byte gives at most two, which is why callers make room for twice the value's size: a quote
  // becomes a backslash and a quote, and a line feed gives nothing.
  for (char c : value) {
    if (Is(c, kPlainValue)) {
      *p++ = c;
    } else if (!LineBreak(c)) {
      *p++ = '\\';
      *p++ = c;
    }
  }
  return p;
}

void AppendEscaped(std::string& out, std::string_view value) {
  const size_t start = out.size();
  // The callback returns the new total length, counted from the start of the buffer, so the text
  // before `start` is kept and the unused part of the room is dropped.
  out.resize_and_overwrite(start + 2 * value.size(), [&](char* buf, size_t) {
    return WriteEscaped(buf + start, value) - buf;
  });
}

// Quoted, quotes and backslashes escaped, line breaks dropped, cut to the value limit on a
// character boundary.
void AppendDimensionValue(std::string& out, std::string_view value) {
  out.push_back('"');
  if (value.size() <= kMaxDimensionValueBytes) {
    // Within the limit even with its line breaks: nothing to cut, one pass.
    AppendEscaped(out, value);
    out.push_back('"');
    return;
  }
  // Declared outside the branch because `value` may become a view of it and is read until the end.
  std::string plain;
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    for (char c : value) {
      if (!LineBreak(c)) plain.push_back(c);
    }
    value = plain;
  }
  // Measured again without the line breaks: a value of 252 bytes with two of them is 250 bytes
  // here and is not cut.
  if (value.size() > kMaxDimensionValueBytes) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so the cut moves back to a first
    // byte. If a two-byte character lies at 249 and 250, the cut ends at 249 and the whole
    // character is left out. value[cut] exists because the size is above the limit.
    size_t cut = kMaxDimensionValueBytes;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
    value = value.substr(0, cut);
  }
  // Escaping comes after the cut, so the limit counts unescaped bytes and no escape pair is split.
  AppendEscaped(out, value);
  out.push_back('"');
}

// " %f\n": the value with six decimals, as printf writes it.
void AppendFixed(std::string& out, double v) {
  // Room for any finite double: the largest has 309 digits before the point, to which come the
  // sign, the point and six decimals.
  char buf[400];
  out.push_back(' ');
  // A value whose millionths come out whole, well within a double's exact integers, is that
  // many millionths exactly to six decimals (the product's rounding error is far below half of
  // one): written as digits without the general conversion.
  if (const double millionths = std::fabs(v) * 1e6;
      millionths < 0x1p50 && millionths == std::floor(millionths)) {
    // For 1.5 the product is 1500000: the quotient 1 goes before the point, the remainder 500000
    // fills the decimals, and the text is "1.500000". NaN and infinity both fail the bound in the
    // condition and go on to the next branch.
    const auto n = static_cast<uint64_t>(millionths);
    char* p = buf;
    // Taken from the sign bit and not from v < 0, so that negative zero is written "-0.000000", as
    // printf does.
    if (std::signbit(v)) *p++ = '-';
    p = std::to_chars(p, buf + sizeof(buf), n / 1'000'000).ptr;
    *p++ = '.';
    uint64_t frac = n % 1'000'000;
    // Filled from the last digit backwards, which keeps leading zeros: 0.05 leaves a remainder of
    // 50000, written as "050000".
    for (int i = 5; i >= 0; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
    out.append(buf, p + 6);
  } else if (!std::isfinite(v)) {
    AppendF(out, "%f", v);
  } else if (auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, 6);
             ec == std::errc()) {
    out.append(buf, end);
  } else {
    AppendF(out, "%f", v);
  }
  out.push_back('\n');
}

// ",<key>=<value>": a clean key and a short value are written in one step.
void AppendDimension(std::string& out, std::string_view key, std::string_view value) {
  // This path takes keys that need rewriting and values that may need a cut. For a clean key and a
  // short value it would write the same text as the one below.
  if (!CleanDimensionKey(key) || value.size() > kMaxDimensionValueBytes) {
    out.push_back(',');
    AppendDimensionKey(out, key);
    out.push_back('=');
    AppendDimensionValue(out, value);
    return;
  }
  const size_t start = out.size();
  // The 4 stands for the comma, the equals sign and the two quotes. With twice the value's size
  // for escapes, the writes below cannot pass the end.
  out.resize_and_overwrite(start + key.size() + 4 + 2 * value.size(), [&](char* buf, size_t) {
    char* p = buf + start;
    *p++ = ',';
    p = std::copy(key.begin(), key.end(), p);
    *p++ = '=';
    *p++ = '"';
    p = WriteEscaped(p, value);
    *p++ = '"';
    return p - buf;
  });
}

// One metric line and its line feed.
template <class Dimensions>
void AppendMetricLine(std::string& out, std::string_view key, const Dimensions& dims,
                      double value) {
  // `dims` may be a map of strings or a FieldViews; the dimensions come out in the container's own
  // order.
  AppendMetricKey(out, key);
  for (const auto& [k, v] : dims) AppendDimension(out, k, v);
  AppendFixed(out, value);
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("DynatraceSettings")
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Field("metric_endpoint", "MetricEndpoint", &Settings::MetricEndpoint)
                            .Field("log_endpoint", "LogEndpoint", &Settings::LogEndpoint)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Field("tls", "TLS", &Settings::TLS)
                            .Done();
  return r;
}

// The token is escaped here, so the text inside the address can differ from the configured token.
// Submit therefore redacts both forms.
std::string WithToken(std::string_view address, std::string_view token) {
  if (token.empty()) return std::string(address);
  const char sep = address.find('?') == std::string_view::npos ? '?' : '&';
  return Sprintf("%s%capi-token=%s", address, sep, net::QueryEscape(token));
}

std::string MetricBody(const MetricPayloads& payloads) {
  std::string body;
  body.reserve(payloads.size() * 256);
  for (const auto& p : payloads) AppendMetricLine(body, p.Key, p.Dimensions, p.Data);
  // Each payload ended its line with a line feed, so one is left over; the test covers an empty
  // list, which gives an empty body.
  if (!body.empty()) body.pop_back();
  return body;
}

// settings_ belongs to the base class, which is built first, so the addresses with their token can
// be made here once for all requests.
Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      conf_id_(output::PublicConfigID(made.view.output.config_id)),
      metric_endpoint_(WithToken(settings_.MetricEndpoint, settings_.Token)),
      log_endpoint_(WithToken(settings_.LogEndpoint, settings_.Token)) {}

Result<void> Pusher::Check(frame::View& view, const Settings& settings) {
  frame::UseTLS(view, settings.TLS);
  return Ok();
}

// The templates are parsed first, so a bad one fails before a client is made.
Result<void> Pusher::Setup() {
  if (auto r = ParseCustomTags("Dynatrace", custom_tmpls_); !r) return std::unexpected(r.error());
  metric_client_ = MakeClient({"Dynatrace", "metric"});
  log_client_ = MakeClient({"Dynatrace", "log"});
  core().extra_clients = {metric_client_, log_client_};
  return Ok();
}

// Later writes replace earlier ones, so the order sets the rank: observation tags, group tags,
// rendered templates, then the four fixed entries. A tag named "source" thus gives way to
// SourceName. The result owns its strings because Convert changes it and keeps it as a log entry.
std::map<std::string, std::string> Pusher::CombineAttributes(const model::ObservationGroup& g,
                                                             const model::Observation& o,
                                                             std::string_view data_type) const {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : o.Tags) m[k == "capture_id" ? "fqac_id" : k] = v;
  for (const auto& [k, v] : g.Attributes->CustomTags) m[k] = v;
  if (!custom_tmpls_.empty()) {
    const Value data =
        output::ParseTemplateDataFromObservation(&g, &o, tag(), rt().HostName(), conf_id_);
    for (auto& [k, v] : output::ParseTagTemplate(custom_tmpls_, false, data)) m[k] = std::move(v);
  }
  m["source_type"] = g.Attributes->SourceType;
  m["source"] = g.Attributes->SourceName;
  m["integration"] = "fernquill";
  m["fernquill_datatype"] = std::string(data_type);
  return m;
}

// Has to give the same dimensions as CombineAttributes, so a change of rank belongs in both. The
// views point into the observation, the group and `rendered`; the line must be written before the
// next call overwrites `rendered`.
void Pusher::FillDimensions(frame::FieldViews& dims, const model::ObservationGroup& g,
                            const model::Observation& o, std::string_view data_type,
                            std::map<std::string, std::string>& rendered) const {
  // CombineAttributes' dimensions, as views: the tags (the capture renamed), the group's tags
  // over them, the templates over those, then the fixed ones.
  dims.Assign(o.Tags);
  if (const std::string_view* capture = dims.Find("capture_id")) {
    // Copied out before the erase, because `capture` points into `dims`.
    const std::string_view id = *capture;
    dims.Erase("capture_id");
    dims.Add("fqac_id", id);  // a tag of that name comes later in the tags' order and wins
  }
  dims.Merge(g.Attributes->CustomTags);
  if (!custom_tmpls_.empty()) {
    const Value data =
        output::ParseTemplateDataFromObservation(&g, &o, tag(), rt().HostName(), conf_id_);
    rendered = output::ParseTagTemplate(custom_tmpls_, false, data);
    dims.Merge(rendered);
  }
  // The fixed ones over all, in one merge: their keys in byte order.
  static_assert(std::string_view("fernquill_datatype") < "integration" &&
                std::string_view("integration") < "source" &&
                std::string_view("source") < "source_type");
  const std::array<frame::FieldViews::Field, 4> fixed = {{
      {"fernquill_datatype", data_type},
      {"integration", "fernquill"},
      {"source", g.Attributes->SourceName},
      {"source_type", g.Attributes->SourceType},
  }};
  dims.Merge(fixed);
}

// One observation can give a log entry, a metric line, both or neither. Null groups, groups
// without attributes and null observations are passed over, and a conversion error is collected
// without ending the loop.
Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions& options) {
  multierr::Error errs;
  LogEntries logs;
  // The metric lines are written into their request bodies as the batch is read.
  struct Building {
    std::string body;
    size_t lines = 0;
    int64_t pattern_counts = 0;  // lines of the "cluster_pattern" data set; the others "metric"
  };
  std::vector<Building> metric_batches;
  // Returns the body for the next line and counts that line already, so each call must be followed
  // by exactly one write. A new body starts once the last one holds 999 lines: 1000 lines give
  // bodies of 999 and 1. The reference holds only until the next call, since a growing vector
  // moves its elements.
  auto next_line = [&](bool pattern_count) -> std::string& {
    if (metric_batches.empty() || metric_batches.back().lines >= kMaxLinesPerRequest) {
      // The size of a finished body feeds the hint that sets how much later bodies reserve.
      if (!metric_batches.empty()) metric_body_size_.Put(metric_batches.back().body.size());
      metric_batches.emplace_back();
      metric_batches.back().body.reserve(metric_body_size_.Get());
    }
    ++metric_batches.back().lines;
    if (pattern_count) ++metric_batches.back().pattern_counts;
    return metric_batches.back().body;
  };
  auto time_of = [&](const model::Observation& o) {
    // Timestamps are in nanoseconds: 1500000000 gives "1". A value that divides to zero, an unset
    // one included, takes the clock's current time instead.
    int64_t s = o.Timestamp / 1'000'000'000;
    if (s == 0) {
      s = std::chrono::duration_cast<std::chrono::seconds>(rt().clock->Now().time_since_epoch())
              .count();
    }
    return Sprintf("%d", s);
  };
  frame::FieldViews dims;
  std::map<std::string, std::string> rendered;
  const bool metrics_on = features().Contains("metric");
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    // A metric named "cpu" is sent under the key "brim.cpu".
    const std::string key = Sprintf("%s.%s", "brim", a.Name);
    const bool messages_on = features().Contains(a.LogType);
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      const bool text = messages_on && o.StringValue.has_value();
      // The pattern's text becomes the "pattern" dimension and its count the value of the line,
      // which is why "pattern_count" leaves the dimensions. This branch depends on the
      // "cluster_pattern" feature alone, not on "metric", and the number branch below is skipped.
      if (text && a.LogType == "cluster_pattern") {
        auto attrs = CombineAttributes(*g, o, "metric");
        auto count = attrs.find("pattern_count");
        const auto parsed =
            count != attrs.end() ? number::ParseFloat(count->second) : number::Parsed<double>{};
        const double value = *parsed;
        if (count == attrs.end() || !parsed) {
          errs.Append(Errorf("could not convert %s intos float64",
                             count == attrs.end() ? "<nil>" : "string"));
          continue;
        }
        attrs.erase(count);
        attrs["pattern"] = *o.StringValue;
        attrs["timestamp"] = time_of(o);
        AppendMetricLine(next_line(true), key, attrs, value);
        continue;
      }
      if (text) {
        // The data type is the group's log type here; the line counts after the loop read it back
        // from the entry, so it must stay in the map.
        auto attrs = CombineAttributes(*g, o, a.LogType);
        attrs["content"] = *o.StringValue;
        attrs["timestamp"] = time_of(o);
        logs.push_back(std::move(attrs));
      }
      // Not an alternative to the text branch: an observation with both a text and a number yields
      // a log entry and a metric line.
      if (o.FloatValue && metrics_on) {
        FillDimensions(dims, *g, o, "metric", rendered);
        AppendMetricLine(next_line(false), key, dims, *o.FloatValue);
      }
    }
  }
  std::vector<output::Converted<Request>> out;
  if (!logs.empty()) {
    frame::LineCounts lines;
    for (const LogEntry& e : logs) ++lines[e.at("fernquill_datatype")];
    out.emplace_back(std::move(logs), std::move(lines));
  }
  // next_line records a body's size only when it moves on to another, so the last one is recorded
  // here.
  if (!metric_batches.empty()) metric_body_size_.Put(metric_batches.back().body.size());
  for (auto& m : metric_batches) {
    m.body.pop_back();  // no line feed after the last line
    frame::LineCounts lines;
    if (m.pattern_counts > 0) lines["cluster_pattern"] = m.pattern_counts;
    // Of 10 lines with 3 pattern counts, 3 are counted as "cluster_pattern" and 7 as "metric"; a
    // kind without lines gets no entry.
    if (static_cast<int64_t>(m.lines) > m.pattern_counts) {
      lines["metric"] = static_cast<int64_t>(m.lines) - m.pattern_counts;
    }
    // The body is shared and constant, so sending the request, even more than once, does not copy
    // the text.
    out.emplace_back(MetricLines{std::make_shared<const std::string>(std::move(m.body)), m.lines},
                     std::move(lines));
  }
  return frame::QueueWhatConverted(std::move(out), errs, [&](output::Converted<Request> c) {
    return QueueRequest(std::move(c), options);
  });
}

Result<void> Pusher::Submit(const Context& ctx, std::shared_ptr<const std::string> body,
                            bool metric) const {
  if (logger().TraceOn()) logger().Trace("metric payload: %s", *body);
  // The redaction list holds the full addresses besides the raw and the escaped token, because the
  // token is part of both addresses.
  auto made = frame::NewPostRequest(
      metric ? metric_endpoint_ : log_endpoint_, std::move(body),
      "failed to create http post request for %s, err: %v", Name(),
      {metric_endpoint_, log_endpoint_, settings_.Token, net::QueryEscape(settings_.Token)});
  if (!made) return std::unexpected(std::move(made.error()));
  net::Request req = std::move(*made);
  req.ctx = ctx;
  req.header.Set("Connection", "close");
  req.header.Set("Content-Type", metric ? "text/plain" : "application/json; charset=utf-8");
  auto sent = SendRequest(metric ? *metric_client_ : *log_client_, std::move(req),
                          metric ? "dynatrace metric" : "dynatrace log");
  if (!sent) {
    return std::unexpected(frame::Redact(
        sent.error(),
        {metric_endpoint_, log_endpoint_, settings_.Token, net::QueryEscape(settings_.Token)}));
  }
  return Ok();
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  model::StreamStats stats;
  if (const auto* lines = std::get_if<MetricLines>(&request)) {
    if (lines->lines == 0) return output::SendOutcome::Sent();
    stats.NumBytes = stats.NumRawBytes = static_cast<int32_t>(lines->body->size());
    stats.NumLines = static_cast<int32_t>(lines->lines);
    if (auto sent = Submit(ctx, lines->body, true); !sent) {
      return output::SendOutcome::Failure(sent.error());
    }
    return output::SendOutcome::Sent(std::move(stats));
  }
  const LogEntries& entries = std::get<LogEntries>(request);
  if (entries.empty()) return output::SendOutcome::Sent();
  std::string body;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Written before each entry but the first, so the body does not end in a line feed.
    if (i > 0) body.push_back('\n');
    codec::JsonWriter w(body);
    w.BeginObject();
    for (const auto& [k, v] : entries[i]) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
    if (!w.ok()) {
      // Permanent, since encoding the same entries again would fail in the same way; a failed post
      // is reported through Failure instead.
      return output::SendOutcome::Permanent(
          Errorf("failed to marshal log payload, err: %v", *w.error()));
    }
  }
  stats.NumBytes = stats.NumRawBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(entries.size());
  if (auto sent = Submit(ctx, std::make_shared<const std::string>(std::move(body)), false); !sent) {
    return output::SendOutcome::Failure(sent.error());
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::dynatrace
