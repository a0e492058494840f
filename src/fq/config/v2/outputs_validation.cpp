#include "fq/config/v2/outputs_validation.h"

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/value_tests.h"
#include "fq/expr/template/template.h"
#include "fq/model/enrichment.h"
#include "fq/model/features.h"

namespace fq::config::v2 {
namespace {

// Alert data with the given texts and every other field empty.
Value Sample(std::string_view tag, std::string_view config_id, std::string_view host,
             std::string_view fqac, std::string_view source, std::string_view source_type,
             std::string_view metric_name) {
  model::TriggerCustomTemplateData d;
  d.Tag = tag;
  d.ConfigID = config_id;
  d.Host = host;
  d.FQAC = fqac;
  d.Source = source;
  d.SourceType = source_type;
  d.MetricName = metric_name;
  d.Epoch = "0";
  return d.ToTemplateValue();
}

// The alert data that message, advanced-content, header and payload templates are tried with.
const Value& AlertSample() {
  static const Value v =
      Sample("Tag", "ConfigID", "HOST", "FQAC", "Source", "SourceType", "MetricName");
  return v;
}

// The alert data that titles and custom fields are tried with.
const Value& TitleSample() {
  static const Value v = Sample("f", "", "b", "a", "d", "e", "c");
  return v;
}

// A template of these sections: "{{ }}", the language's own functions only, and a reference
// to a field the alert data lacks fails as it would when an alert is sent.
Result<expr::tmpl::Template> ParseAlertTemplate(std::string_view text) {
  expr::tmpl::Options o;
  o.missing_key = expr::tmpl::MissingKey::kError;
  return expr::tmpl::Template::Parse(text, std::move(o));
}

bool IsSet(const std::string& s) { return !s.empty(); }

std::optional<Error> Fail(std::string_view text) { return Error(std::string(text)); }

// The rules of one stream type, in order; the first that fails is the stream's problem.
// The kinds that dial `port`: a number no socket takes must not wait for the run to start,
// where it would end the agent instead of leaving a running configuration alone.
std::optional<Error> CheckStreamPort(const Destination& d) {
  const std::string type = ascii::ToLower(d.Type);
  if ((type == "fluentd" || type == "fqport" || type == "graylog" || type == "observeinc" ||
       type == "otlp" || type == "influxdb") &&
      d.Port > 65535) {
    return Errorf(msg::kStreamPortRange, d.Port, type, d.Name.empty() ? d.IntegrationName : d.Name);
  }
  return std::nullopt;
}

std::optional<Error> CheckStreamType(const Destination& d, const std::string& type) {
  if (auto e = CheckStreamPort(d)) return e;
  if (type == "loki") {
    if (!IsSet(d.Endpoint)) return Fail(msg::kLoki);
  } else if (type == "otlp" || type == "humio" || type == "loggly" || type == "cloudmonitoring") {
  } else if (type == "kafka") {
    if (!IsSet(d.Endpoint) || !IsSet(d.Topic)) return Fail(msg::kKafka);
  } else if (type == "azure") {
    if (!IsSet(d.Endpoint) || !IsSet(d.APIKey)) return Fail(msg::kAzure);
    if (!d.BaseType.empty() && d.BaseType != "EventData" && d.BaseType != "MessageData") {
      return Errorf(msg::kAzureBaseType, d.BaseType);
    }
  } else if (type == "cribl") {
    if (!IsSet(d.Endpoint) || !IsSet(d.Token)) return Fail(msg::kCribl);
  } else if (type == "logzio") {
    if (!IsSet(d.Endpoint) || (!IsSet(d.Token) && !IsSet(d.MetricToken))) return Fail(msg::kLogzio);
  } else if (type == "scalyr") {
    if (!IsSet(d.Endpoint)) return Fail(msg::kScalyr);
  } else if (type == "splunk") {
    if (!IsSet(d.Endpoint) || !IsSet(d.Token)) return Fail(msg::kSplunk);
  } else if (type == "fluentd") {
    if (!IsSet(d.Host) || d.Port == 0) return Fail(msg::kFluentdHostPort);
    if (IsSet(d.Endpoint)) return Fail(msg::kFluentdEndpoint);
    if (d.PoolSize < 0) return Fail(msg::kFluentdPool);
  } else if (type == "fqport" || type == "graylog" || type == "observeinc") {
    if (IsSet(d.Host) && IsSet(d.Endpoint)) return Errorf(msg::kPortHostAndEndpoint, type);
    if (!IsSet(d.Host) && d.Port == 0 && !IsSet(d.Endpoint)) return Errorf(msg::kPortTarget, type);
    if (IsSet(d.Host) && d.Port == 0) return Errorf(msg::kPortNeedsPort, type);
    if (d.PoolSize < 0) return Fail(msg::kPortPool);
  } else if (type == "datadog") {
    if (!IsSet(d.APIKey)) return Fail(msg::kDatadog);
  } else if (type == "elastic") {
    const bool cloud_id = IsSet(d.CloudID);
    const bool address = !d.Addresses.empty();
    if (cloud_id && address) return Fail(msg::kElasticBoth);
    if (cloud_id && !IsValidElasticCloudID(d.CloudID)) return Fail(msg::kElasticCloudID);
    if (!cloud_id && !address) return Fail(msg::kElasticTarget);
    if (IsSet(d.Region) && (IsSet(d.Username) || IsSet(d.Password))) {
      return Fail(msg::kElasticRegion);
    }
  } else if (type == "s3stream") {
    if (!IsSet(d.Bucket)) return Fail(msg::kS3StreamBucket);
    if (!IsSet(d.Region)) return Fail(msg::kS3StreamRegion);
  } else if (type == "signalfx") {
    if (!IsSet(d.Endpoint) || !IsSet(d.Token)) return Fail(msg::kSignalFx);
  } else if (type == "influxdb") {
    if (!IsSet(d.Token) || !IsSet(d.Endpoint)) return Fail(msg::kInfluxTarget);
    if ((d.Version.empty() || d.Version == "2.x") && (!IsSet(d.Bucket) || !IsSet(d.Organization))) {
      return Fail(msg::kInfluxBucket);
    }
    if (d.Version == "1.x" && !IsSet(d.DB)) return Fail(msg::kInfluxDB);
    if (!d.Version.empty() && d.Version != "1.x" && d.Version != "2.x") {
      return Errorf(msg::kInfluxVersion, d.Version);
    }
  } else if (type == "newrelic") {
    if (!IsSet(d.APIKey)) return Fail(msg::kNewRelic);
    if (d.AlertAsEvent.value_or(false) && !IsSet(d.AccountName)) {
      return Fail(msg::kNewRelicAccount);
    }
  } else if (type == "sumologic") {
    if (!IsSet(d.Endpoint)) return Fail(msg::kSumoLogic);
  } else if (type == "wavefront") {
    if (!IsSet(d.Endpoint) || !IsSet(d.Token)) return Fail(msg::kWavefront);
  } else if (type == "dynatrace") {
    if (!IsSet(d.LogEndpoint) && !IsSet(d.MetricEndpoint)) return Fail(msg::kDynatrace);
  } else if (type == "honeycomb") {
    if (!IsSet(d.APIKey)) return Fail(msg::kHoneycombKey);
    if (!IsSet(d.DatasetName)) return Fail(msg::kHoneycombDataset);
    if (d.DatasetName.find(' ') != std::string::npos) return Fail(msg::kDatasetSpaces);
  } else if (type == "appdynamics") {
    if (!IsSet(d.GlobalAccountName)) return Fail(msg::kAppDynamicsAccount);
    if (!IsSet(d.APIKey)) return Fail(msg::kAppDynamicsKey);
    if (!IsSet(d.SchemaName)) return Fail(msg::kAppDynamicsSchema);
    if (d.SchemaName.find(' ') != std::string::npos) return Fail(msg::kDatasetSpaces);
  } else if (type == "openmetrics") {
    if (!IsSet(d.Endpoint)) return Fail(msg::kOpenMetrics);
  } else if (type == "eventhubstream") {
    if (!IsSet(d.Endpoint) || !IsSet(d.Token)) return Fail(msg::kEventHubStream);
  } else {
    return Errorf(msg::kUnknownStream, d.Type);
  }
  return std::nullopt;
}

// With "auto_configure" a cloudwatch stream is complete once its region is the only field set:
// true then. Otherwise false, with its problem (if any) in `err`.
bool CheckCloudwatchStream(const Destination& d, std::optional<Error>& err) {
  if (d.AutoConfigure) {
    if (IsSet(d.LogGroupName) || IsSet(d.LogStreamName) || IsSet(d.LogStreamPrefix) ||
        !IsSet(d.Region)) {
      err = Fail(msg::kCloudwatchAuto);
      return false;
    }
    return true;
  }
  if (!IsSet(d.Region) || !IsSet(d.LogGroupName)) {
    err = Fail(msg::kCloudwatchRequired);
  } else if (IsSet(d.LogStreamPrefix) && IsSet(d.LogStreamName)) {
    err = Fail(msg::kCloudwatchBothStreams);
  } else if (!IsSet(d.LogStreamPrefix) && !IsSet(d.LogStreamName)) {
    err = Fail(msg::kCloudwatchStream);
  }
  return false;
}

// Path prefix fields that need no further test.
bool IsFixedPrefixField(std::string_view f) {
  static constexpr std::string_view kFields[] = {"Year",
                                                 "Month",
                                                 "Day",
                                                 "Hour",
                                                 "Tag",
                                                 "Host",
                                                 "ECSCluster",
                                                 "ECSContainerName",
                                                 "ECSTaskFamily",
                                                 "ECSTaskVersion",
                                                 "K8sNamespace",
                                                 "K8sControllerKind",
                                                 "K8sControllerLogicalName",
                                                 "K8sPodName",
                                                 "K8sContainerName",
                                                 "K8sContainerImage",
                                                 "DockerContainerName",
                                                 "DockerImageName"};
  for (auto k : kFields) {
    if (f == k) return true;
  }
  return f.size() >= 10 && (f.starts_with("OtherTags.") || f.starts_with("LogFields."));
}

void CheckPathPrefix(const PathPrefix& p, multierr::Error& errs) {
  for (size_t i = 0; i < p.Order.size(); ++i) {
    const std::string& entry = p.Order[i];
    const size_t number = i + 1;
    if (IsFixedPrefixField(entry)) continue;
    if (!entry.ends_with("Minute")) {
      errs.Append(Errorf(msg::kPrefixNotMember, entry, number));
      continue;
    }
    size_t digits = 0;
    while (digits < entry.size() && ascii::IsDigit(entry[digits])) ++digits;
    auto n = digits == 0 || digits > 18
                 ? std::nullopt
                 : std::optional<int64_t>(std::stoll(entry.substr(0, digits)));
    if (!n) {
      errs.Append(Errorf(msg::kPrefixNoNumber, entry, number));
    } else if (*n == 0 || 60 % *n != 0) {
      errs.Append(Errorf(msg::kPrefixNotDivisor, entry, number, *n));
    }
  }
  size_t variables = 0;
  for (size_t at = p.Format.find("%s"); at != std::string::npos; at = p.Format.find("%s", at + 2)) {
    ++variables;
  }
  if (variables != p.Order.size()) {
    errs.Append(Errorf(msg::kPrefixCount, p.Order.size(), variables));
  }
}

void CheckEncodingAndCompression(const Destination& d, const std::string& type,
                                 multierr::Error& errs) {
  const std::string& e = d.Encoding;
  if (!e.empty() && e != "json" && e != "avro" && e != "parquet") {
    errs.Append(Errorf(msg::kArchiveEncoding, e, type));
  }
  const std::string& c = d.Compression;
  if (!c.empty() && c != "gzip" && c != "zstd" && c != "snappy" && c != "uncompressed") {
    errs.Append(Errorf(msg::kArchiveCompression, c, type));
  }
}

// A template of `values` that fails: the first parse error as it is, or the first execution
// error in the words of `execute_text` with the value masked.
template <class Map>
std::optional<Error> FirstFailingValue(const std::string& name, const Map& values,
                                       std::string_view execute_text) {
  for (const auto& [key, value] : values) {
    std::string_view text;
    if constexpr (std::is_same_v<typename Map::mapped_type, Value>) {
      auto t = value.AsText();
      if (!t) continue;
      text = *t;
    } else {
      text = value;
    }
    auto t = ParseAlertTemplate(text);
    if (!t) return t.error();
    if (auto r = t->Execute(AlertSample()); !r) {
      // Header and payload values carry tokens, and validation errors end in a fatal line.
      return Errorf(execute_text, name, key, msg::kMasked, r.error());
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> ValidateCustomTriggerField(std::string_view text) {
  auto t = ParseAlertTemplate(text);
  if (!t) return t.error();
  if (auto r = t->Execute(TitleSample()); !r) return r.error();
  return std::nullopt;
}

std::optional<Error> ValidateDestinationMessageTemplate(const Destination& d) {
  multierr::Error errs;
  for (const auto& [key, value] : d.MessageTemplate) {
    auto text = value.AsText();
    if (!text) continue;
    auto t = ParseAlertTemplate(*text);
    if (!t) {
      errs.Append(Errorf(msg::kMessageTemplateParse, d.Name, t.error()));
    } else if (auto r = t->Execute(AlertSample()); !r) {
      errs.Append(Errorf(msg::kMessageTemplateExecute, key, *text, r.error()));
    }
  }
  return errs.ErrorOrNil();
}

std::optional<Error> ValidateStream(const Destination& d) {
  for (const auto& [key, value] : d.CustomTags) {
    if (!IsValidTagKey(key)) return Errorf(msg::kReservedCustomTag, key);
    if (auto e = TryCreateTemplate(value)) return Errorf(msg::kCustomTagTemplate, value, *e);
  }
  if (!model::NewFeatures(d.Features)) return Errorf(msg::kInvalidFeatures, d.Name, d.Features);
  const std::string type = ascii::ToLower(d.Type);
  if (type == "cloudwatch") {
    std::optional<Error> err;
    if (CheckCloudwatchStream(d, err)) return std::nullopt;
    if (err) return err;
  } else if (auto e = CheckStreamType(d, type)) {
    return e;
  }
  return ValidateDestinationMessageTemplate(d);
}

std::optional<Error> ValidateArchive(const Destination& d) {
  multierr::Error errs;
  if (!d.Features.empty() && d.Features != "archive") errs.Append(Errorf(msg::kArchiveFeatures));
  const std::string type = ascii::ToLower(d.Type);
  if (type == "s3") {
    if (d.Bucket.empty()) errs.Append(Errorf(msg::kS3ArchiveBucket));
    if (d.Region.empty()) errs.Append(Errorf(msg::kS3ArchiveRegion));
    CheckEncodingAndCompression(d, type, errs);
  } else if (type == "gcs") {
    if (d.Bucket.empty()) errs.Append(Errorf(msg::kGCSBucket));
    if (d.HMACAccessKey.empty()) errs.Append(Errorf(msg::kGCSAccessKey));
    if (d.HMACSecret.empty()) errs.Append(Errorf(msg::kGCSSecret));
    CheckEncodingAndCompression(d, type, errs);
  } else if (type == "dos" || type == "ibmos" || type == "minio" || type == "zenko") {
    if (d.Bucket.empty()) errs.Append(Errorf(msg::kArchiveBucket, type));
    if (d.Endpoint.empty()) errs.Append(Errorf(msg::kArchiveEndpoint, type));
    if (d.AccessKey.empty()) errs.Append(Errorf(msg::kArchiveAccessKey, type));
    if (d.SecretKey.empty()) errs.Append(Errorf(msg::kArchiveSecretKey, type));
    CheckEncodingAndCompression(d, type, errs);
  } else if (type != "blob" && type != "localstorage") {
    errs.Append(Errorf(msg::kUnknownArchive, d.Type));
  }
  if (d.PathPrefix) CheckPathPrefix(*d.PathPrefix, errs);
  return errs.ErrorOrNil();
}

std::optional<Error> ValidateCustomTriggerContent(const Trigger& t) {
  if (!t.NotifyContent) return std::nullopt;
  multierr::Error errs;
  const NotifyContentConfig& c = *t.NotifyContent;
  if (!c.Title.empty()) {
    if (auto e = ValidateCustomTriggerField(c.Title)) {
      errs.Append(Errorf(msg::kTriggerTitle, t.Name, c.Title, *e));
    }
  }
  for (const auto& [field, value] : c.CustomFields.entries) {
    if (auto e = ValidateCustomTriggerField(value)) {
      errs.Append(Errorf(msg::kTriggerField, t.Name, field, value, *e));
    }
  }
  return errs.ErrorOrNil();
}

std::optional<Error> ValidateAdvancedNotifyContent(const Trigger& t) {
  if (!t.NotifyContent || t.NotifyContent->AdvancedContent.empty()) return std::nullopt;
  auto tmpl = ParseAlertTemplate(t.NotifyContent->AdvancedContent);
  if (!tmpl) return Errorf(msg::kAdvancedParse, t.Name, tmpl.error());
  if (auto r = tmpl->Execute(AlertSample()); !r)
    return Errorf(msg::kAdvancedExecute, t.Name, r.error());
  return std::nullopt;
}

std::optional<Error> ValidateTriggerPayload(const Trigger& t) {
  return FirstFailingValue(t.Name, t.Payload, msg::kTriggerPayload);
}

std::optional<Error> ValidateTriggerHeaders(const Trigger& t) {
  return FirstFailingValue(t.Name, t.CustomHeaders, msg::kTriggerHeader);
}

namespace {

// Streams and archives: integration entries are checked only with the first switch on and are
// never duplicates; other entries are checked unless their name was met before.
void CheckDestinations(const std::vector<Destination>& list, NameSet& names,
                       const ValidationSwitches& switches, std::string_view duplicate_text,
                       std::optional<Error> (*check)(const Destination&), multierr::Error& errs) {
  for (const Destination& d : list) {
    if (!d.IntegrationName.empty()) {
      if (switches.from_integration) {
        errs.Append(check(d));
      } else {
        errs.Append(CheckStreamPort(d));
      }
      names.insert(d.Name.empty() ? d.IntegrationName : d.Name);
      continue;
    }
    if (names.contains(d.Name)) {
      errs.Append(Errorf(duplicate_text, d.Name));
    } else {
      errs.Append(check(d));
    }
    names.insert(d.Name);
  }
}

}  // namespace

void ValidateStreams(const Config& config, NameSet& names, const ValidationSwitches& switches,
                     multierr::Error& errs) {
  CheckDestinations(config.Outputs.Streams, names, switches, msg::kDuplicateStream, &ValidateStream,
                    errs);
}

void ValidateArchives(const Config& config, NameSet& names, const ValidationSwitches& switches,
                      multierr::Error& errs) {
  CheckDestinations(config.Outputs.Archives, names, switches, msg::kDuplicateArchive,
                    &ValidateArchive, errs);
}

void ValidateTriggers(const Config& config, NameSet& names, const ValidationSwitches& switches,
                      multierr::Error& errs) {
  for (const Trigger& t : config.Outputs.Triggers) {
    if (!t.IntegrationName.empty()) {
      if (switches.from_integration) errs.Append(ValidateTriggerPayload(t));
      names.insert(t.Name.empty() ? t.IntegrationName : t.Name);
      continue;
    }
    if (names.contains(t.Name)) errs.Append(Errorf(msg::kDuplicateTrigger, t.Name));
    names.insert(t.Name);
    errs.Append(ValidateCustomTriggerContent(t), ValidateAdvancedNotifyContent(t),
                ValidateTriggerPayload(t), ValidateTriggerHeaders(t));
  }
}

NameSet AllThresholds(const std::vector<AdvancedThreshold>& thresholds, multierr::Error& errs) {
  ValidateAdvancedThresholds(thresholds, errs);
  NameSet names;
  for (const auto& t : thresholds) {
    if (!names.insert(t.Name).second) errs.Append(Errorf(msg::kDuplicateThreshold, t.Name));
  }
  return names;
}

}  // namespace fq::config::v2
