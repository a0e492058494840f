/*
 * Gives the destinations their common base and helpers: the life cycle from Init through Start to
 * Stop, the gates a batch or an alert passes, and the naming, redaction, attribute and JSON
 * routines they share. A Pusher owns a core that runs the queue; the core calls back into
 * BatchPush, which asks for admission and then hands the batch to the destination's Convert.
 * Alerts come in through SaveAlert and end in the destination's Alert. Init must come before
 * Start, and Stop must run while the derived object is still whole. The free functions keep no
 * state between calls, apart from one constant key.
 */
#include "fq/destinations/frame/frame.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/destinations/frame/client.h"
#include "fq/metrics/stat_layer.h"
#include "fq/net/tls.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/user_error.h"

namespace fq::destinations::frame {
namespace {

// The statistics layer's view when the run gives none: the output view's tag, health manager,
// logger and clock; nothing to preload from and no remote layers.
std::shared_ptr<const metrics::histogram::HistogramRuntime> OutputStatRuntime(
    const output::StreamerView& rt) {
  // Both callers pass a view whose logger LoggerOr has already filled in.
  return std::make_shared<metrics::StandaloneStatRuntime>(rt.tag, rt.health_manager, rt.logger,
                                                          rt.clock);
}

std::shared_ptr<runtime::Logger> LoggerOr(std::shared_ptr<runtime::Logger> logger) {
  if (logger) return logger;
  // The default logger is not owned here, hence the deleter that does nothing.
  return {&runtime::GetDefaultLogger(), [](runtime::Logger*) {}};
}

}  // namespace

bool CanSendAsMessage(const model::Features& f, const model::Observation& o,
                      std::string_view data_set) {
  return o.StringValue.has_value() && f.Contains(data_set);
}

bool CanSendAsMetric(const model::Features& f, const model::Observation& o, std::string_view name) {
  if (!o.FloatValue) return false;
  // A heartbeat has a feature of its own: with just "metric" enabled, an observation named
  // "heartbeat" stays behind.
  if (name == "heartbeat") return f.Contains("heartbeat");
  return f.Contains("metric");
}

std::string_view MetricDataType(const model::ObservationAttributes& a) {
  return a.Name == "heartbeat" ? "heartbeat" : "metric";
}

std::string_view WebAppURL(const output::StreamerView& rt) {
  // The word may stand anywhere in the endpoint; without it, and so for an empty endpoint too, the
  // production address is given.
  return rt.api_endpoint.find("staging") != std::string::npos ? kStagingWebApp : kProductionWebApp;
}

// Writes the time into the caller's buffer and returns a view of it, so the buffer must outlive
// the view. 1'700'000'000'123 becomes 2023-11-14T22:13:20.123Z.
std::string_view FormatMillisUTC(int64_t unix_millis, MillisText& out) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(unix_millis)};
  // Flooring, unlike truncation, keeps the time of day from going negative before 1970: -1 ms
  // falls on 1969-12-31 at 23:59:59.999. The digit arithmetic below depends on that.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  const int year = static_cast<int>(ymd.year());
  if (year >= 0 && year <= 9999) {
    // Written digit by digit: this runs once for every record of most destinations.
    char* buf = out.data();
    // Writes exactly two digits, so the value must be below 100.
    auto two = [](char* p, unsigned v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, static_cast<unsigned>(year / 100));
    two(buf + 2, static_cast<unsigned>(year % 100));
    buf[4] = '-';
    two(buf + 5, static_cast<unsigned>(ymd.month()));
    buf[7] = '-';
    two(buf + 8, static_cast<unsigned>(ymd.day()));
    buf[10] = 'T';
    two(buf + 11, static_cast<unsigned>(hms.hours().count()));
    buf[13] = ':';
    two(buf + 14, static_cast<unsigned>(hms.minutes().count()));
    buf[16] = ':';
    two(buf + 17, static_cast<unsigned>(hms.seconds().count()));
    buf[19] = '.';
    const auto ms = static_cast<unsigned>(hms.subseconds().count());
    // The hundreds go first and the rest is padded: 7 ms gives "0" and then "07".
    buf[20] = static_cast<char>('0' + ms / 100);
    two(buf + 21, ms % 100);
    buf[23] = 'Z';
    return std::string_view(buf, 24);
  }
  const std::string text =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, static_cast<unsigned>(ymd.month()),
              static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
              hms.seconds().count(), hms.subseconds().count());
  // A year outside 0 to 9999 can make the text longer than usual, so it is cut to the buffer. No
  // terminating zero is added.
  const size_t n = std::min(text.size(), out.size());
  std::memcpy(out.data(), text.data(), n);
  return std::string_view(out.data(), n);
}

std::string FormatMillisUTC(int64_t unix_millis) {
  MillisText buf;
  return std::string(FormatMillisUTC(unix_millis, buf));
}

// Replaces each secret wherever it stands in the error's text. A secret that is a URL is shown as
// its host, another as eight asterisks. If nothing matched, the error goes back as it came.
Error Redact(const Error& err, std::initializer_list<std::string_view> secrets) {
  std::string text = err.message();
  bool changed = false;
  for (std::string_view secret : secrets) {
    // An empty secret would match at every position and the loop below would never end.
    if (secret.empty()) continue;
    const bool is_url = secret.find("://") != std::string_view::npos;
    const std::string shown = is_url ? net::RedactURLToHost(secret) : std::string("********");
    // The search goes on after the replacement, so a shown text that itself contains the secret is
    // not replaced again.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + shown.size())) {
      text.replace(at, secret.size(), shown);
      changed = true;
    }
  }
  return changed ? Error(std::move(text), err) : err;
}

void UnescapeHTMLInPlace(std::string& json) {
  size_t i = json.find('\\');
  if (i == std::string::npos) return;
  const size_t n = json.size();
  size_t o = i;  // where the next kept byte goes
  while (i < n) {
    const size_t j = json.find('\\', i);
    const size_t run = (j == std::string::npos ? n : j) - i;
    // Source and target can overlap, which memmove allows and memcpy does not.
    if (o != i) std::memmove(json.data() + o, json.data() + i, run);
    o += run;
    if (j == std::string::npos) break;
    // A backslash at the very end has nothing to escape and is kept.
    if (j + 1 >= n) {
      json[o++] = '\\';
      break;
    }
    const std::string_view rest = std::string_view(json).substr(j + 1);
    if (rest.starts_with("u003c")) {
      json[o++] = '<';
    } else if (rest.starts_with("u003e")) {
      json[o++] = '>';
    } else if (rest.starts_with("u0026")) {
      json[o++] = '&';
    } else {
      // Any other escape is copied whole, so an escaped backslash never starts a sequence.
      json[o++] = '\\';
      // `o` was at most `j` before the backslash was written, so the byte at j + 1 has not been
      // overwritten yet.
      json[o++] = json[j + 1];
      i = j + 2;
      continue;
    }
    // Skips the backslash and the five characters after it.
    i = j + 6;
  }
  json.resize(o);
}

namespace {
// Made once: a look-up with a literal would make the key text for every observation.
const std::string& CaptureIDKey() {
  static const std::string key = "capture_id";
  return key;
}
}  // namespace

// Observations without a capture_id share the name worked out for the first of them; one with a
// capture_id gets its own each time. That second name lives in a single member, so the reference
// changes with the next such call and must be used or copied before it.
const std::string& ReportNames::Name(const model::Observation& o) {
  if (o.Tags.contains(CaptureIDKey())) {
    capture_name_ = group_.ReportName(o);
    return capture_name_;
  }
  if (!name_) name_ = group_.ReportName(o);
  return *name_;
}

// Caches as Name does, and the reference for a tagged observation has the same short life.
const std::map<std::string, std::string>& ReportNames::Tags(const model::Observation& o) {
  if (o.Tags.contains(CaptureIDKey())) {
    capture_tags_ = group_.ReportNameInTags(o);
    return capture_tags_;
  }
  if (!tags_) tags_ = group_.ReportNameInTags(o);
  return *tags_;
}

std::string UnescapeHTML(std::string_view json) {
  std::string out(json);
  UnescapeHTMLInPlace(out);
  return out;
}

std::shared_ptr<const metrics::histogram::HistogramRuntime> StatRuntimeOf(
    const output::StreamerView& rt) {
  output::StreamerView with_logger = rt;
  with_logger.logger = LoggerOr(rt.logger);
  return OutputStatRuntime(with_logger);
}

void UseTLS(View& view, const std::optional<model::TLS>& tls) {
  // A base client already set wins over the TLS settings. MakeClient reads the base from the
  // pusher's own view, so this has to run before the pusher is made.
  if (view.base || !tls) return;
  auto loaded = net::LoadTLSConfig(*tls);
  if (!loaded) {
    // The destination still runs, on the default TLS settings (which verify the peer).
    LoggerOr(view.output.logger)->Error("invalid tls config %v using default conf", loaded.error());
    return;
  }
  view.base = net::CustomTLSClientNoTimeout(*loaded);
}

// Looks for a JSON object in the user message and, if it has a "text" string, makes that the
// message while keeping the underlying error. An answer of {"text":"no such channel"} is thus
// shown as: no such channel. Whenever a step finds something else, the error is returned
// untouched.
Error ExplainFromAnswer(const Error& err) {
  const auto* user = err.Find<runtime::UserErrorDetail>();
  if (user == nullptr || !user->user()) return err;
  auto parsed = codec::ParseJson(user->user()->Message());
  if (!parsed || !parsed->IsMap()) return err;
  const Value* text = parsed->AsMap()->Find("text");
  if (text == nullptr || !text->IsText()) return err;
  return runtime::AsError(runtime::NewUserError(user->user()->Error(), *text->AsText()));
}

Result<output::CustomTemplates> CustomTagTemplates(
    std::string_view kind, const std::map<std::string, std::string>& custom_tags) {
  auto parsed = output::ParseCustomTagTemplateMappings(custom_tags);
  if (!parsed) {
    return Errorf("failed to craft %s pusher custom tag templates, err: %v", kind, parsed.error());
  }
  return parsed;
}

std::map<std::string, std::string> AlertCustomTags(const output::CustomTemplates& templates,
                                                   const model::AlertRecord& alert,
                                                   const output::StreamerView& rt,
                                                   std::string_view config_id,
                                                   bool add_integration) {
  // Without templates the alert's template data is never built.
  if (templates.empty()) return {};
  return output::ParseTagTemplate(templates, add_integration,
                                  output::MessageTemplateDataValue(output::AlertTemplateData(
                                      alert, rt.tag, config_id, rt.HostName())));
}

std::map<std::string, std::string> AlertLogAttributes(const output::CustomTemplates& templates,
                                                      const model::AlertRecord& alert,
                                                      const output::StreamerView& rt,
                                                      std::string_view config_id) {
  // Later writes win: source tags first, then the custom tags, then the fixed names. A custom tag
  // called "source" therefore cannot hide the alert's own source.
  std::map<std::string, std::string> attrs = alert.CustomSourceTags.ToMap(alert.SourceType);
  for (auto& [k, v] : AlertCustomTags(templates, alert, rt, config_id)) attrs[k] = std::move(v);
  attrs["sourceType"] = alert.SourceType;
  attrs["source"] = alert.SourceName;
  attrs["fernquill_datatype"] = "alert";
  attrs["integration"] = "fernquill";
  return attrs;
}

// Builds the attributes in layers, each replacing equal keys of the one before: the observation's
// tags, the group's tags, the templates' results, then the fixed names. `g.Attributes` must not be
// null; ForEachEvent passes over groups without it.
std::map<std::string, std::string> EventAttributes(const output::CustomTemplates& templates,
                                                   const model::ObservationGroup& g,
                                                   const model::Observation& o,
                                                   std::string_view kind,
                                                   const output::StreamerView& rt,
                                                   std::string_view config_id) {
  std::map<std::string, std::string> m;
  if (!o.Tags.contains("capture_id")) {
    m = o.Tags;  // a copy of the tree, with no look-ups
  } else {
    // capture_id goes out as fqac_id. The tags come in key order, so if the observation also has
    // an fqac_id of its own, that is written later and wins.
    for (const auto& [k, v] : o.Tags) m[k == "capture_id" ? "fqac_id" : k] = v;
  }
  for (const auto& [k, v] : g.Attributes->CustomTags) m[k] = v;
  if (!templates.empty()) {
    const Value data =
        output::ParseTemplateDataFromObservation(&g, &o, rt.tag, rt.HostName(), config_id);
    for (auto& [k, v] : output::ParseTagTemplate(templates, false, data)) m[k] = std::move(v);
  }
  m["sourceType"] = g.Attributes->SourceType;
  m["source"] = g.Attributes->SourceName;
  m["integration"] = "fernquill";
  // A metric has a fixed type; for another kind the group's LogType tells which data set it came
  // from.
  m["fernquill_datatype"] = kind == "metric" ? std::string("metric") : g.Attributes->LogType;
  return m;
}

Result<void> LimitAttributes(std::map<std::string, std::string>& attrs, std::string_view kind,
                             const AttributeLimits& limits, runtime::Logger& logger) {
  // Too many attributes is an error and leaves the map as it was, while over-long names and values
  // are merely cut. Exactly `limits.count` entries pass.
  if (attrs.size() > limits.count) {
    return Errorf("max number of attributes for %s should be at most %d but found %d", kind,
                  limits.count, attrs.size());
  }
  bool cut = false;
  for (const auto& [k, v] : attrs) {
    cut = cut || k.size() > limits.name_bytes || v.size() > limits.value_bytes;
  }
  // The usual case ends here, without copying the map.
  if (!cut) return Ok();
  // A map's keys cannot be changed in place, so cutting a name needs a new map.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : attrs) {
    std::string name = k;
    std::string value = v;
    if (name.size() > limits.name_bytes) {
      logger.Warn("name length limit exceeds for name: %s len: %d limit: %d", k, k.size(),
                  limits.name_bytes);
      name.resize(limits.name_bytes);
    }
    if (value.size() > limits.value_bytes) {
      logger.Warn("value length limit exceeds for name: %s value: %s len: %d limit: %d", k, v,
                  v.size(), limits.value_bytes);
      value.resize(limits.value_bytes);
    }
    // Names that become equal once cut share one entry and the last in key order stays: with a
    // limit of 3, "abcd" and "abce" both become "abc", which holds the value of "abce".
    out[std::move(name)] = std::move(value);
  }
  attrs = std::move(out);
  return Ok();
}

GroupProperties GroupPropertiesOf(const model::ObservationAttributes& a, const std::string& host) {
  auto tag = [&a](const std::string& key) {
    auto it = a.CustomTags.find(key);
    // A missing tag reads as empty text, which WriteGroupProperties then leaves out.
    return it == a.CustomTags.end() ? std::string() : it->second;
  };
  GroupProperties p;
  p.Host = host;
  p.SourceType = a.SourceType;
  p.SourceName = a.SourceName;
  p.StatType = a.StatType;
  p.Name = a.Name;
  p.SourceTags = model::MapToSourceTags(a.SourceType, &a.CustomTags);
  // Takes the SourceTags filled in just above, so the two statements must keep their order.
  p.LogicalSource =
      model::GetOrConstructLogicalSource(&a.CustomTags, a.SourceType, a.SourceName, p.SourceTags);
  p.Environment = tag("environment");
  p.App = tag("app");
  p.Region = tag("region");
  return p;
}

// Writes bare keys and values, so the caller must have the JSON object open and close it
// afterwards.
void WriteGroupProperties(codec::JsonWriter& w, const GroupProperties& p) {
  WriteTextIfAny(w, "host", p.Host);
  WriteTextIfAny(w, "src_type", p.SourceType);
  WriteTextIfAny(w, "src_name", p.SourceName);
  WriteTextIfAny(w, "stat_type", p.StatType);
  WriteTextIfAny(w, "name", p.Name);
  WriteTextIfAny(w, "logical_source", p.LogicalSource);
  WriteSourceTags(w, p.SourceTags);
  WriteTextIfAny(w, "environment", p.Environment);
  WriteTextIfAny(w, "app", p.App);
  WriteTextIfAny(w, "region", p.Region);
}

std::optional<double> NumberTag(const std::map<std::string, std::string>& tags,
                                const std::string& key) {
  auto it = tags.find(key);
  // Missing, empty and unreadable tags all come back as no number, never as 0; "12.5" gives 12.5.
  if (it == tags.end() || it->second.empty()) return std::nullopt;
  return number::ParseFloat(it->second).opt();
}

void WriteSourceTags(codec::JsonWriter& w, const model::CustomSourceTags& t) {
  // Paired by position with model::SourceTagKeys(): entry i is written under key i. A key added,
  // removed or moved there needs the same change here, and there may be no more keys than the 16
  // entries, or the loop reads past the array.
  const std::string* fields[] = {&t.ECSCluster,
                                 &t.ECSContainerName,
                                 &t.ECSTaskFamily,
                                 &t.ECSTaskVersion,
                                 &t.K8sNamespace,
                                 &t.K8sControllerKind,
                                 &t.K8sControllerLogicalName,
                                 &t.K8sPodName,
                                 &t.K8sContainerName,
                                 &t.K8sContainerImage,
                                 &t.DockerContainerName,
                                 &t.DockerImageName,
                                 &t.FileGlobPath,
                                 &t.Target,
                                 &t.IntegrationName,
                                 &t.DataType};
  const auto& keys = model::SourceTagKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (fields[i]->empty()) continue;
    w.Key(keys[i]);
    w.String(*fields[i]);
  }
}

// Leaves stats_push alone, since that must call into a particular pusher; the Pusher constructor
// sets it.
output::DestinationTraits WorkflowTraits() {
  output::DestinationTraits t;
  t.queue_size = kQueueSize;
  t.workers = 2;
  // A count of 0 or less is the streamer's to refuse.
  t.default_workers = 0;
  t.health_component = "pusher";
  t.keeps_error_report = false;
  t.starts_again = false;
  t.started_format = "";
  return t;
}

namespace {

View WithLogger(View view) {
  // Changes the pusher's own copy of the view. From here on the logger is not null, which the
  // constructor needs when it asks for TraceOn.
  view.output.logger = LoggerOr(view.output.logger);
  return view;
}

std::string NameOf(const Values& values, std::string_view integration_name) {
  // A format without a verb is a fixed name, the same for every destination of the type.
  return values.name_format.find('%') == std::string::npos
             ? values.name_format
             : Sprintf(values.name_format, integration_name);
}

}  // namespace

// The initialisers build on one another: name_ reads values_ and integration_name_, and core_
// reads view_, name_ and values_. Members are initialised in the order of their declaration, so
// the class must declare them in an order that allows this.
Pusher::Pusher(const View& view, model::Features features, std::string_view integration_name,
               Values values)
    : view_(WithLogger(view)),
      features_(std::move(features)),
      integration_name_(integration_name),
      values_(std::move(values)),
      name_(NameOf(values_, integration_name_)),
      core_(view_.output, name_, integration_name_, [this] {
        output::DestinationTraits t = values_.core;
        if (t.queue_size <= 0) t.queue_size = kQueueSize;
        // Replaces whatever stats_push the values carried. The callback holds `this`, so the
        // pusher must outlive the core's use of it and must not move.
        t.stats_push = [this](const std::shared_ptr<model::Observations>& batch) {
          return BatchPush(*batch);
        };
        return t;
      }()) {
  stats_ = view_.stats ? view_.stats : OutputStatRuntime(view_.output);
  // Decided once: a later change of level neither adds nor removes the layer.
  trace_ = view_.output.logger->TraceOn();
}

// The derived part is already gone here, so Stop reaches Pusher's own StopExtras, not an override.
// The deleter in frame::New therefore calls Stop earlier, and Stop has to bear a second call.
Pusher::~Pusher() { (void)Stop(Background()); }

std::shared_ptr<net::Client> Pusher::MakeClient(std::vector<std::string> name) const {
  return frame::NewClient(
      std::move(name), view_.base, *stats_, *view_.output.logger,
      {values_.total_timeout, values_.request_timeout, values_.initial_interval}, trace_);
}

Result<void> Pusher::Init() {
  // The client is in place before Prepare runs; an empty client_name means the pusher has no main
  // client.
  if (!values_.client_name.empty()) core_.client = MakeClient(values_.client_name);
  if (auto made = core_.Prepare(); !made) {
    // A failed Init leaves no client running, including the extra ones that a Setup may have added
    // beforehand.
    if (core_.client) core_.client->Stop();
    for (auto& c : core_.extra_clients) c->Stop();
    return made;
  }
  return Ok();
}

Result<void> Pusher::Start(const Context& ctx) {
  bool fresh = false;
  // The core calls back to report a fresh start; without that call StartExtras is not run, even
  // though Start succeeds.
  auto started = core_.Start(ctx, [&fresh] { fresh = true; });
  if (!started) {
    // The pusher never ran: Stop releases what Init made, quietly.
    if (core_.made()) (void)Stop(ctx);
    return started;
  }
  if (fresh) StartExtras(ctx);
  return started;
}

Result<void> Pusher::BatchPush(const model::Observations& batch) {
  // A refusal goes back as it is, and the batch is not converted.
  if (auto admitted = core_.Admit(); !admitted) return admitted;
  return Convert(batch);
}

Result<void> Pusher::SaveAlert(const model::AlertRecord& alert,
                               const model::ObservationAttributes& attributes) {
  // The order of the gates decides the answer: with both settings on, an alert without FQAC is
  // dropped quietly while the pusher is not running, and is an error once it runs.
  if (values_.alert_checks_running && !core_.running()) return Ok();
  if (values_.alert_checks_data_set && !features_.Contains("alert")) return Ok();
  if (values_.alert_requires_capture && alert.FQAC.empty()) {
    return Errorf("AlertRecord must have FQAC");
  }
  // With no streamer there is nothing to queue into, and the alert is dropped without an error.
  if (!core_.streamer()) return Ok();
  // Queued before Start, the alert would wait for workers that may never come.
  if (core_.made()) return Errorf("%s is not running so cannot process SaveAlert", name_);
  return Alert(alert, attributes);
}

Result<void> Pusher::SaveHealth(const Context&, const std::vector<model::HealthEntry>&) {
  // Health entries are accepted and ignored.
  return Ok();
}

void Pusher::StartExtras(const Context&) {}

Result<void> Pusher::StopExtras(const Context&) { return Ok(); }

Result<void> Pusher::Stop(const Context& deadline) {
  multierr::Error errs = core_.Stop(
      deadline, {.before_clients = [&] { return StopExtras(deadline); }, .after_clients = {}});
  // A lone error is returned as itself rather than inside a list; several are combined, and none
  // gives success.
  if (errs.Len() == 1) return std::unexpected(errs.Errors().front());
  return errs.AsResult();
}

int64_t Pusher::TotalBytes() const { return core_.TotalBytes(); }

std::string Pusher::ClientName() const {
  return core_.client ? core_.client->Name() : std::string();
}

fq::Health Pusher::Health() const { return core_.Health(); }

Result<void> Pusher::Queue(output::Item item) { return core_.Queue(std::move(item)); }

Result<void> Pusher::SendRequest(const net::Client& client, net::Request request,
                                 std::string_view label) const {
  return net::SendWithCaringResponseCode(client, std::move(request), label);
}

}  // namespace fq::destinations::frame
