// Destination, notifier and threshold maps of a workflow run.
#include "fq/workflow/adaptor/outputs.h"

#include <set>

#include "fq/base/ascii.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/regex.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/destinations/frame/frame.h"
#include "fq/destinations/port/pusher.h"

namespace fq::workflow::adaptor {
namespace v2 = config::v2;

namespace {

// A key that is present but null counts as absent. Any other value is kept, including false, 0 and
// empty text, so settings where empty text also means "not given" need a check of their own.
void SetDefault(ValueMap& m, std::string_view key, Value v) {
  const Value* have = m.Find(key);
  if (have == nullptr || have->IsNull()) m.Set(key, std::move(v));
}

}  // namespace

// The names are in lower case and compared exactly, so callers lower the type first. The
// transparent comparison lets a string_view be looked up without building a string. The set is
// built on the first call and lives until the process ends.
const std::set<std::string, std::less<>>& ArchiveTypes() {
  static const std::set<std::string, std::less<>> t = {
      "s3", "dos", "gcs", "ibmos", "minio", "zenko", "blob", "localstorage"};
  return t;
}

// Types in this set skip the archive defaults in PrepareDestination. The same lower-case rule
// applies as for the archive types.
const std::set<std::string, std::less<>>& StreamTypes() {
  static const std::set<std::string, std::less<>> t = {
      "s3stream",  "loki",     "otlp",       "azure",          "cribl",       "humio",
      "kafka",     "fqport",   "fluentd",    "graylog",        "observeinc",  "scalyr",
      "splunk",    "loggly",   "logzio",     "datadog",        "elastic",     "influxdb",
      "newrelic",  "signalfx", "dynatrace",  "honeycomb",      "sumologic",   "wavefront",
      "cloudwatch", "appdynamics", "openmetrics", "eventhubstream", "cloudmonitoring"};
  return t;
}

bool KnownDestinationType(std::string_view lower_type) {
  return ArchiveTypes().contains(lower_type) || StreamTypes().contains(lower_type);
}

// Archive types come first, then stream types, each group in alphabetical order because the sets
// are sorted.
std::vector<std::string> KnownDestinationTypes() {
  std::vector<std::string> out(ArchiveTypes().begin(), ArchiveTypes().end());
  out.insert(out.end(), StreamTypes().begin(), StreamTypes().end());
  return out;
}

// Turns a destination into the arguments its factory takes: the document is encoded to JSON and
// parsed back into a value map, and defaults are then filled in for the type. `d` itself is not
// changed. CreatePusher and CheckPusher both go through here, so a check sees the same settings as
// a run with the same view.
Result<DestinationArgs> PrepareDestination(const OutputView& view, const v2::Destination& d) {
  const model::FeaturesOption mode[] = {model::WithAgentMode(view.agent_mode)};
  auto features = model::NewFeatures(d.Features, mode);
  if (!features) return std::unexpected(features.error());
  const std::string type = ascii::ToLower(d.Type);
  DestinationArgs args;
  args.features = *features;
  // The integration name stands in when the destination has no name of its own.
  args.name = d.Name.empty() ? d.IntegrationName : d.Name;
  // The destination's keys as written (absent options stay absent).
  auto json = codec::EncodeJson(d);
  if (!json) return std::unexpected(json.error());
  auto parsed = codec::ParseJson(*json);
  if (!parsed) return std::unexpected(parsed.error());
  args.settings = std::move(*parsed);
  ValueMap* m = args.settings.MutableMap();
  if (m == nullptr) return Errorf("destination %s has no settings", args.name);
  // These two replace what the document says: the name after the fallback above, and the type in
  // lower case, so "Kafka" is stored as "kafka".
  m->Set("name", Value(args.name));
  m->Set("type", Value(type));
  // Alerts go as events unless switched off; as logs only when switched on.
  SetDefault(*m, "alert_as_event", Value(true));
  SetDefault(*m, "alert_as_log", Value(false));
  if (ArchiveTypes().contains(type)) {
    auto archive = model::NewFeatures("archive", mode);
    if (!archive) return std::unexpected(archive.error());
    // Archive destinations always run with the "archive" feature, whatever the document lists. The
    // listed features still had to parse above, so a bad list fails here too.
    args.features = *archive;
    // SetDefault would not do for these two, since it keeps an empty text; the test on the field
    // covers both a missing and an empty setting.
    if (d.Compression.empty()) m->Set("compression", Value("gzip"));
    if (d.Encoding.empty()) m->Set("encoding", Value("json"));
    SetDefault(*m, "use_native_compression", Value(false));
    SetDefault(*m, "disable_metadata_ingestion", Value(false));
  }
  // Durations travel as whole nanoseconds, as the settings decoders read them.
  if (type == "s3stream")
    SetDefault(*m, "flush_interval",
               Value::Int64(std::chrono::nanoseconds(std::chrono::minutes(3)).count()));
  if (type == "kafka") {
    // Brokers: the endpoint's comma-separated addresses, trimmed, empty ones dropped.
    std::vector<std::string> brokers;
    std::string_view rest = d.Endpoint;
    // The last piece has no comma after it, so it is handled before the loop ends. "a, ,b," yields
    // the pieces "a", "", "b" and "", and the endpoint is stored as "a,b".
    while (true) {
      size_t comma = rest.find(',');
      auto piece = ascii::TrimSpace(rest.substr(0, comma));
      if (!piece.empty()) brokers.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
    // An endpoint of nothing but blanks and commas counts as no broker at all.
    if (brokers.empty())
      return Errorf("invalid kafka config, no valid broker found in Kafka endpoint: %q",
                    d.Endpoint);
    std::string joined;
    for (const auto& b : brokers) joined += (joined.empty() ? "" : ",") + b;
    m->Set("endpoint", Value(joined));
    // The mechanism is filled in only when SASL is configured without one. It goes into the
    // settings map, because `d` is read-only here.
    if (d.SASL && !d.SASL->Mechanism) {
      if (ValueMap* sasl = m->Find("sasl") ? m->Find("sasl")->MutableMap() : nullptr)
        sasl->Set("mechanism", Value("PLAIN"));
    }
    SetDefault(*m, "required_acks", Value::Int64(1));
    SetDefault(*m, "batch_size", Value::Int64(1000));
    SetDefault(*m, "batch_bytes", Value::Int64(512000));
    // Ten seconds are stored as 10000000000, in nanoseconds like the other durations.
    SetDefault(*m, "batch_timeout",
               Value::Int64(std::chrono::nanoseconds(std::chrono::seconds(10)).count()));
  }
  // The Datadog settings read the buffer's time-to-live as duration text; the other options
  // travel as written and the constructors apply each only when its condition holds (alerts as
  // logs only when switched on, Elasticsearch worker counts above 0, non-empty custom tags).
  if (type == "datadog" && d.BufferTTL) m->Set("buffer_ttl", Value(FormatDuration(*d.BufferTTL)));
  // Elasticsearch sends as is with the options given, the defaults when none are.
  if (type == "elastic" && d.SendRawDataAsIs) SetDefault(*m, "send_as_is_options", Value(ValueMap{}));
  if (type == "influxdb" && !d.Version.empty() && d.Version != "1.x" && d.Version != "2.x")
    return Errorf("unsupported version. use '1.x' or '2.x' for selecting influxdb version");
  // The extra key exists only during a configuration test. Datadog takes it from its log ingestion
  // host, the four other types from the plain host, and the remaining types get none.
  if (view.config_test) {
    if (type == "logzio" || type == "newrelic" || type == "honeycomb" || type == "appdynamics")
      m->Set("config_test_endpoint", Value(d.Host));
    if (type == "datadog") m->Set("config_test_endpoint", Value(d.LogIngestionHost));
  }
  return args;
}

// Prepares the settings, looks up the factory for the type and calls it. Because the preparation
// runs first, a destination with both bad settings and an unknown type reports the settings.
Result<std::shared_ptr<model::StoppablePusher>> CreatePusher(
    const output::WorkflowDestinationRegistry& types, const OutputView& view,
    const v2::Destination& d) {
  auto args = PrepareDestination(view, d);
  if (!args) return std::unexpected(args.error());
  const std::string type = ascii::ToLower(d.Type);
  // A type in neither list is refused here with the type as written. A listed type that the
  // registry cannot supply fails below with the registry's own error instead.
  if (!KnownDestinationType(type))
    return Errorf("unknown streaming pusher type %q for config", d.Type);
  auto make = types.Find(type);
  if (!make) return std::unexpected(make.error());
  auto made = (**make)(view.output, args->features, args->name, args->settings);
  if (made) return made;
  // The families whose failures name the family. The Elasticsearch and InfluxDB
  // registrations word their failures themselves.
  const char* wrap = type == "kafka"   ? "failed to initialize kafka pusher, err: %v"
                     : type == "cribl" ? "failed to initialize cribl pusher, err: %v"
                                       : nullptr;
  // Other types return the factory's error unchanged.
  if (wrap == nullptr) return made;
  return Errorf(wrap, made.error());
}

// Creates the pushers of all streams, then of all archives. A failure is collected and the rest
// still get their turn, so the result can hold both usable pushers and an error; callers need to
// look at both.
PusherMapResult GetPusherMap(const output::WorkflowDestinationRegistry& types,
                             const OutputView& view, const v2::Output& outputs) {
  PusherMapResult out;
  multierr::Error errs;
  for (const auto* list : {&outputs.Streams, &outputs.Archives}) {
    for (const auto& d : *list) {
      auto p = CreatePusher(types, view, d);
      if (!p) {
        errs.Append(Errorf("failed to create pusher: %s, err: %v", d.Type, p.error()));
        continue;
      }
      // A later destination replaces an earlier one of the same name, and archives come after
      // streams, so an archive wins over a stream.
      out.pushers[d.Name] = std::move(*p);
    }
  }
  // Added last, so it takes the reserved name even when a configured destination uses it.
  if (view.backend_pusher) out.pushers[std::string(kBackendPusherName)] = view.backend_pusher;
  out.error = errs.ErrorOrNil();
  return out;
}

// Starts the pushers that belong to the given outputs. As in GetPusherMap, one failure does not
// keep the others from starting; the errors are returned together, and none means an absent
// result.
std::optional<Error> StartPushers(const Context& ctx, const PusherMap& pushers,
                                  const v2::Output& outputs) {
  multierr::Error errs;
  for (const auto* list : {&outputs.Streams, &outputs.Archives}) {
    for (const auto& d : *list) {
      auto it = pushers.find(d.Name);
      // A destination without a pusher is passed over without an error, as happens after a failed
      // creation, which GetPusherMap has already reported. The backend pusher was handed in
      // ready-made through the view and is not started here.
      if (it == pushers.end() || !it->second || d.Name == kBackendPusherName) continue;
      if (auto started = it->second->Start(ctx); !started) {
        errs.Append(Errorf("failed to create pusher: %s, err: %v", d.Type, started.error()));
      }
    }
  }
  return errs.ErrorOrNil();
}

model::TriggerNotificationDef FromTriggerToTriggerNotificationDef(const v2::Trigger& t) {
  model::TriggerNotificationDef d;
  d.Endpoint = t.Endpoint;
  // Zero and negative windows both mean "not set" and take the default, so a trigger cannot switch
  // suppression off with a window of 0.
  d.SuppressionWindow = t.SuppressionWindow > Duration::zero() ? t.SuppressionWindow
                                                               : model::kDefaultSuppressionWindow;
  d.SuppressionMode = static_cast<int64_t>(model::ParseSuppressionMode(t.SuppressionMode));
  d.ContextLogSize = t.ContextLogSize;
  // Without notify content the title, custom fields and related options keep their defaults.
  if (t.NotifyContent) {
    d.Title = t.NotifyContent->Title;
    d.CustomFields = t.NotifyContent->CustomFields;
    d.DisableDefaultFields = t.NotifyContent->DisableDefaultFields;
    d.AdvancedContent = t.NotifyContent->AdvancedContent;
  }
  d.Payload = t.Payload;
  d.Username = t.Username;
  d.Password = t.Password;
  d.APIKey = t.APIKey;
  d.Token = t.Token;
  // The receivers whose default payload names an application key refuse alerts without it.
  d.AppKey = t.AppKey;
  d.CustomHeaders = t.CustomHeaders;
  return d;
}

// Builds one notifier per trigger and, like GetPusherMap, goes on after a failure, so notifiers
// and an error can come back together.
NotifierMapResult GetNotifierMap(const output::NotifierRegistry& types,
                                 const output::notify::IntegrationView& view,
                                 const v2::Output& outputs) {
  NotifierMapResult out;
  multierr::Error errs;
  for (const auto& t : outputs.Triggers) {
    const std::string type = ascii::ToLower(t.Type);
    if (!types.Contains(type)) {
      // The inner error gives an unsupported type the same frame as any other failure. For type
      // "x" it reads "failed to create notifier: x, err: notifier type: x is not supported".
      errs.Append(Errorf("failed to create notifier: %s, err: %v", t.Type,
                         Errorf("notifier type: %s is not supported", t.Type)));
      continue;
    }
    auto n = output::notify::NewTriggerNotifier(types, view, type,
                                                FromTriggerToTriggerNotificationDef(t));
    if (!n) {
      errs.Append(Errorf("failed to create notifier: %s, err: %v", t.Type, n.error()));
      continue;
    }
    // Stored under the trigger's name; for a repeated name the later trigger wins.
    out.notifiers[t.Name] = std::move(*n);
  }
  out.error = errs.ErrorOrNil();
  return out;
}

// Unlike the pusher and notifier maps, this is all or nothing: the first threshold with a bad
// pattern ends the conversion and no partial map is returned.
Result<std::map<std::string, model::ThresholdDef>> GetThresholdMap(
    const std::vector<v2::AdvancedThreshold>& thresholds) {
  std::map<std::string, model::ThresholdDef> out;
  for (const auto& t : thresholds) {
    std::optional<Error> failed;
    // Converts one condition. It returns the condition itself and not a Result, so a bad pattern
    // is noted in `failed` and has to be checked after the last call. The pattern is compiled even
    // when its text is empty.
    const auto condition = [&](const v2::ThresholdCondition& c) {
      model::ThresholdCondition o;
      o.MetricName = c.MetricName;
      auto re = Regex::Compile(c.MetricNamePattern);
      if (!re) {
        if (!failed)
          failed = Errorf("failed to compile metric_name_pattern %q of threshold %s, err: %v",
                          c.MetricNamePattern, t.Name, re.error());
      } else {
        o.MetricNameRegex = std::move(*re);
      }
      o.Operator = c.Operator;
      o.Value = c.Value;
      o.Consecutive = c.Consecutive;
      return o;
    };
    model::ThresholdDef d;
    // The nested conditions are converted before the threshold's own, so when both have bad
    // patterns the nested one is reported.
    for (const auto& c : t.Conditions) d.Conditions.push_back(condition(c));
    // Assigns just the condition part that the definition inherits, leaving the list filled above
    // untouched.
    static_cast<model::ThresholdCondition&>(d) = condition(t.ThresholdCondition);
    if (failed) return std::unexpected(*failed);
    d.Name = t.Name;
    d.Type = ascii::ToLower(t.Type);
    d.Interval = t.Interval;
    out[t.Name] = std::move(d);
  }
  return out;
}

namespace {

// Must name the same types as RegisterPortDestinations. A type registered there but missing here
// would pass CheckPusher without its settings being validated.
bool IsPortType(std::string_view type) {
  return type == "fqport" || type == "fluentd" || type == "graylog" || type == "observeinc";
}

// The port pusher's settings of a port-family destination.
Result<destinations::port::Settings> PortSettings(const Value& settings, std::string_view name) {
  // Reads the prepared settings back into the document's structure, the reverse of the encoding in
  // PrepareDestination, so changes made there, such as the lower-case type, are seen here.
  auto d = destinations::frame::DecodeSettings<v2::Destination>(settings);
  if (!d) return std::unexpected(d.error());
  destinations::port::Settings s;
  s.Type = ascii::ToLower(d->Type);
  s.Name = std::string(name);
  s.Host = d->Host;
  s.Port = static_cast<int64_t>(d->Port);
  s.PoolSize = d->PoolSize;
  s.Endpoint = d->Endpoint;
  s.Schema = d->Schema;
  s.Encoder = d->Encoder;
  // Fluentd speaks its forward schema; Graylog and Observe read flattened
  // observations as JSON only, whatever the document says.
  if (s.Type == "fluentd") s.Schema = "fluentd";
  if (s.Type == "graylog" || s.Type == "observeinc") {
    s.Schema = "FlattenedObservation";
    s.Encoder = "json";
  }
  s.BufferPath = d->BufferPath;
  // An absent time-to-live or buffer size is passed on as 0.
  s.BufferTTL = d->BufferTTL.value_or(Duration::zero());
  s.BufferMaxBytesize = d->BufferMaxByteSize ? d->BufferMaxByteSize->Bytes() : 0;
  s.TagPrefix = d->TagPrefix;
  s.Features = d->Features;
  s.CustomTags = d->CustomTags;
  return s;
}

}  // namespace

// Registers one shared factory under the four port-family names. The factory captures nothing and
// learns the actual type from the settings it is given. Registration stops at the first name the
// registry refuses, and the names after it are not registered.
Result<void> RegisterPortDestinations(output::WorkflowDestinationRegistry& types) {
  for (const char* type : {"fqport", "fluentd", "graylog", "observeinc"}) {
    auto r = types.Register(
        type,
        [](const output::StreamerView& rt, const model::Features& features, std::string_view name,
           const Value& settings) -> Result<std::shared_ptr<model::StoppablePusher>> {
          auto s = PortSettings(settings, name);
          if (!s) return std::unexpected(s.error());
          auto p = destinations::port::NewPusher(rt, features, *s);
          if (!p) return std::unexpected(p.error());
          return std::shared_ptr<model::StoppablePusher>(std::move(*p));
        });
    if (!r) return r;
  }
  return Ok();
}

// Follows the steps of CreatePusher up to the factory lookup but does not call the factory, so no
// pusher is built or started. Port-family settings are validated in addition; for other types a
// successful preparation and lookup is enough.
Result<void> CheckPusher(const output::WorkflowDestinationRegistry& types, const OutputView& view,
                         const v2::Destination& d) {
  auto args = PrepareDestination(view, d);
  if (!args) return std::unexpected(args.error());
  const std::string type = ascii::ToLower(d.Type);
  if (!KnownDestinationType(type))
    return Errorf("unknown streaming pusher type %q for config", d.Type);
  if (auto make = types.Find(type); !make) return std::unexpected(make.error());
  if (IsPortType(type)) {
    // Uses the same conversion as the registered factory, so the values validated here are the
    // ones a pusher would be built from.
    auto s = PortSettings(args->settings, args->name);
    if (!s) return std::unexpected(s.error());
    if (auto v = destinations::port::Validate(*s); !v) return v;
  }
  return Ok();
}

}  // namespace fq::workflow::adaptor
