/*
 * Renders metric observations as text lines and posts them to one endpoint. Convert formats the
 * name and point tags once for each group, appends a line for each metric to a single body and
 * counts the lines by type; Send wraps that shared body in a request, so another attempt formats
 * nothing again. Metric::String and Body produce the same line form from complete Metric values
 * through the same helpers, so a change to a helper alters both. The size of the last body is kept
 * between conversions to reserve room for the next.
 */
#include "fq/destinations/wavefront/wavefront.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/destinations/frame/encode.h"

namespace fq::destinations::wavefront {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "WaveFront-Pusher:%s";
  v.core.streamer_name = "Wavefront";
  v.client_name = {"wavefront"};
  v.core.workers = 1;
  v.total_timeout = std::chrono::seconds(30);
  v.request_timeout = std::chrono::seconds(10);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.refuses_when_stopped = false;
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

// CreateTags copies these from the custom tags whatever their metadata says; other keys apart from
// labels need an enrichment mark.
constexpr std::array<std::string_view, 9> kK8sKeys = {
    "controllerKind",  "controllerName", "controllerLogicalName",
    "pod_name",        "pod_id",         "container_name",
    "container_image", "docker_id",      "namespace_name"};

// Bytes a name, a source or a tag key may hold unquoted; any other becomes "_".
bool NameByte(char c, bool key) {
  // Plain byte ranges, independent of the locale. Each byte outside them is replaced on its own,
  // so a two-byte UTF-8 letter becomes "__".
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '.' || c == '_' || c == '-') return true;
  return !key && (c == '/' || c == ',' || c == '~' || c == ':' || c == '#');
}

void AppendName(std::string& out, std::string_view name, bool key, size_t limit) {
  // Every byte gives exactly one byte of output, so cutting the input also bounds what is written.
  if (name.size() > limit) name = name.substr(0, limit);
  for (char c : name) out.push_back(NameByte(c, key) ? c : '_');
}

// The value cut to `room` bytes (never inside a UTF-8 sequence), line breaks dropped, quotes
// and backslashes escaped.
void AppendQuoted(std::string& out, std::string_view value, size_t room) {
  // Line breaks go first, since one inside a value would end the line. The cut comes before the
  // escaping, so it cannot part a backslash from its character; `room` therefore does not count
  // the added backslashes.
  std::string plain;
  for (char c : value) {
    if (c != '\n' && c != '\r') plain.push_back(c);
  }
  if (plain.size() > room) {
    // Steps back while the first byte to be dropped continues a sequence. "aé" is 3 bytes; with
    // room for 2 the cut moves from 2 to 1 and leaves "a" rather than half a letter.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(plain[cut]) & 0xC0) == 0x80) --cut;
    plain.resize(cut);
  }
  out.push_back('"');
  for (char c : plain) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("WavefrontSettings")
          .Field("endpoint", "Endpoint", &Settings::Endpoint)
          .Field("token", "Token", &Settings::Token, codec::kSecret)
          .Field("root_metric_name", "RootMetricName", &Settings::RootMetricName)
          .Field("include_agent_tag_in_metric_name", "IncludeAgentTagInMetricName",
                 &Settings::IncludeAgentTagInMetricName)
          .Done();
  return r;
}

namespace {

// " <value>" with six decimals, as printf writes it.
void AppendValue(std::string& out, double value) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that is 317 characters, which fits.
  char buf[400];
  // Infinities and NaN are left to AppendF, so to_chars sees finite values only: 1.5 gives "
  // 1.500000".
  if (!std::isfinite(value)) {
    AppendF(out, " %f", value);
  } else if (auto [end, ec] =
                 std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
             ec == std::errc()) {
    out.push_back(' ');
    out.append(buf, end);
  } else {
    AppendF(out, " %f", value);
  }
}

// The point tags as they end a line, each with its leading space.
void AppendPointTags(std::string& out, const std::map<std::string, std::string>& tags) {
  for (const auto& [k, v] : tags) {
    out.push_back(' ');
    const size_t key_start = out.size();
    // Stopping the key one byte short of the limit leaves a room of at least 1 for the value, so
    // the subtraction below cannot wrap around.
    AppendName(out, k, true, kMaxTagBytes - 1);
    const size_t key_len = out.size() - key_start;
    out.push_back('=');
    AppendQuoted(out, v, kMaxTagBytes - key_len);
  }
}

// The line from its name and source written already (`name`, `source`) and its point tags'
// text (`tags`).
void AppendLine(std::string& out, std::string_view name, double value, int64_t timestamp,
                std::string_view source, std::string_view tags) {
  // Gives, for example, cpu 1.500000 1700000000 source=h1 tag="a". The tags bring their own
  // leading space, so a line without tags ends right after the source.
  out.append(name);
  AppendValue(out, value);
  out.push_back(' ');
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room and its error code need not be read.
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof(digits), timestamp).ptr);
  out.append(" source=");
  out.append(source);
  out.append(tags);
}

}  // namespace

std::string Metric::String() const {
  std::string name, source, tags;
  AppendName(name, Name, false, kMaxNameBytes);
  AppendName(source, Source, false, kMaxNameBytes);
  AppendPointTags(tags, PointTags);
  std::string out;
  AppendLine(out, name, Value, Timestamp, source, tags);
  return out;
}

std::string Body(const Metrics& metrics) {
  std::string body;
  body.reserve(metrics.size() * 160);
  for (size_t i = 0; i < metrics.size(); ++i) {
    // Line feeds stand between lines, with none after the last, as in Convert.
    if (i > 0) body.push_back('\n');
    body += metrics[i].String();
  }
  return body;
}

// The result ends with a dot when it is not empty, so a metric name can be appended directly: root
// "r" with tag "t" gives "r.t.", and an empty root without the tag gives an empty prefix.
std::string BaseMetricName(std::string_view root, std::string_view tag, bool include_tag) {
  std::string out(root);
  if (include_tag) {
    if (!out.empty()) out.push_back('.');
    out.append(tag);
  }
  if (!out.empty()) out.push_back('.');
  return out;
}

// The base class is constructed first, so its settings can be read here. An unset tag option
// counts as false.
Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      base_(BaseMetricName(settings_.RootMetricName, made.view.output.tag,
                           settings_.IncludeAgentTagInMetricName.value_or(false))) {}

// Later steps overwrite earlier ones: the fixed tags, then the listed keys, then labels and
// enrichment tags, so an enrichment tag named "type" replaces the source type.
std::map<std::string, std::string> Pusher::CreateTags(const model::ObservationAttributes& a) const {
  std::map<std::string, std::string> tags;
  const std::string& host = rt().HostName();
  tags["tag"] = tag();
  tags["type"] = a.SourceType;
  tags["_source"] = a.SourceName;
  tags["fq_sourcename"] = a.Source;
  tags["nodename"] = host;
  for (std::string_view k : kK8sKeys) {
    auto it = a.CustomTags.find(std::string(k));
    if (it != a.CustomTags.end()) tags[it->first] = it->second;
  }
  for (const auto& [k, v] : a.CustomTags) {
    // "labels." is 7 bytes, and the first word after it names the tag: "labels.app" becomes
    // "label.app". With nothing but white space after the prefix the tag is logged and left out.
    if (k.size() >= 7 && k.starts_with("labels.")) {
      std::string_view rest = std::string_view(k).substr(7);
      const size_t start = rest.find_first_not_of(" \t\n\r\v\f");
      if (start == std::string_view::npos) {
        logger().Error("Failed to decomposed %s from attributes.CustomTags, err: %v", k,
                       Errorf("unexpected EOF"));
        continue;
      }
      rest = rest.substr(start);
      rest = rest.substr(0, rest.find_first_of(" \t\n\r\v\f"));
      tags[Sprintf("label.%s", rest)] = v;
      continue;
    }
    auto meta = a.TagsMetadata.find(k);
    if (meta != a.TagsMetadata.end() && meta->second.Type == model::kTagTypeEnrichment) tags[k] = v;
  }
  return tags;
}

Result<std::vector<output::Converted<Lines>>> Pusher::Convert(const model::Observations& batch,
                                                              const model::PushOptions&) {
  // A group's lines differ only in value and time: its name, source and point tags are
  // written once, and each line is put together from them in the body.
  std::string body;
  body.reserve(body_size_.Get());
  size_t lines = 0;
  std::string source;
  AppendName(source, rt().HostName(), false, kMaxNameBytes);
  std::string name, tags;
  std::map<std::string, std::string> point_tags;
  int64_t heartbeats = 0;  // the lines of heartbeat groups, the others being metrics
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const frame::GroupGates gates = Gates(*g->Attributes);
    // Name and tags are built at the first metric that passes, so a group without one costs no
    // formatting.
    bool ready = false;
    for (const auto& op : g->Observations) {
      if (!op || !gates.Metric(*op)) continue;
      if (!ready) {
        ready = true;
        point_tags = CreateTags(*g->Attributes);
        name.clear();
        AppendName(name, base_ + g->Attributes->Name, false, kMaxNameBytes);
        tags.clear();
        AppendPointTags(tags, point_tags);
      }
      if (logger().TraceOn()) logger().Trace("tags to send k8s %v", point_tags);
      if (lines++ > 0) body.push_back('\n');
      // Whole seconds are written and the fraction is cut off: 1700000000999999999 becomes
      // 1700000000.
      AppendLine(body, name, *op->FloatValue, op->Timestamp / 1'000'000'000, source, tags);
      if (g->Attributes->Name == "heartbeat") ++heartbeats;
    }
  }
  std::vector<output::Converted<Lines>> out;
  // Returning here also leaves the remembered body size alone, so a batch without metrics does not
  // shrink the next reservation.
  if (lines == 0) return out;
  // Must come before the body is moved into the shared string below.
  body_size_.Put(body.size());
  frame::LineCounts by_type;
  if (heartbeats > 0) by_type["heartbeat"] = heartbeats;
  // Of 10 lines with 3 heartbeats, 7 count as metrics; a type without lines gets no entry.
  if (static_cast<int64_t>(lines) > heartbeats) {
    by_type["metric"] = static_cast<int64_t>(lines) - heartbeats;
  }
  out.emplace_back(Lines{std::make_shared<const std::string>(std::move(body)), lines},
                   std::move(by_type));
  return out;
}

output::SendOutcome Pusher::Send(const Context& ctx, const Lines& lines) {
  if (lines.lines == 0 || !lines.body) return output::SendOutcome::Sent();
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(lines.body->size());
  // The data lines sent, so the outgoing line counts tell what went out.
  stats.NumLines = static_cast<int32_t>(lines.lines);
  // The request shares the body with `lines`, which keeps it for a later attempt.
  auto made = frame::NewCheckedSharedRequest("POST", settings_.Endpoint, lines.body);
  if (!made) {
    // Every attempt would fail alike: the send is neither tried again nor kept.
    return output::SendOutcome::Permanent(
        frame::Redact(made.error(), {settings_.Endpoint, settings_.Token}));
  }
  net::Request req = std::move(*made);
  req.ctx = ctx;
  req.header.Set("Authorization", "Bearer " + settings_.Token);
  req.header.Set("Content-Type", "application/octet-stream");
  // The body goes out in one request, so it fails or succeeds as a whole. Endpoint and token are
  // removed from the error text.
  if (auto sent = SendRequest(*client(), std::move(req), "wavefront"); !sent) {
    return output::SendOutcome::Failure(
        frame::Redact(sent.error(), {settings_.Endpoint, settings_.Token}));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::wavefront
