#include "fq/base/format.h"
#include "fq/graph/nodespec/forms/forms.h"
#include "fq/runtime/logger.h"

namespace fq::graph::nodespec::forms {

namespace {

// "read_timeout" -> "Read Timeout", with the usual capitals for abbreviations.
std::string TitleOf(std::string_view key) {
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"tls", "TLS"},   {"ttl", "TTL"},   {"id", "ID"},   {"api", "API"},    {"arn", "ARN"},
      {"aws", "AWS"},   {"hmac", "HMAC"}, {"ssl", "SSL"}, {"s3", "S3"},      {"k8s", "K8s"},
      {"json", "JSON"}, {"ca", "CA"},     {"crt", "CRT"}, {"sec", "Secret"}, {"k", "K"}};
  std::string out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t end = key.find('_', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view word = key.substr(start, end - start);
    if (!out.empty()) out += ' ';
    if (auto it = kWords.find(word); it != kWords.end()) {
      out += it->second;
    } else if (!word.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      out += word.substr(1);
    }
    start = end + 1;
  }
  return out;
}

std::string Visibility(unsigned marks) {
  if (marks & kNoVisibility) return {};
  if (marks & kHidden) return "hidden";
  if (marks & kAdvanced) return "advanced";
  return "basic";
}

// The stream types' feature lists, built from the metric and the log kinds.
const std::map<std::string, std::vector<std::string>, std::less<>>& StreamFeatures() {
  static const auto table = [] {
    const std::vector<std::string> metric = {"metric"};
    const std::vector<std::string> log = {"fqac",           "cluster", "cluster_pattern",
                                          "cluster_sample", "log",     "topk"};
    auto join = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> out;
      for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
      return out;
    };
    const auto all = join({metric, log});
    const auto all_alert = join({all, {"alert"}});
    const auto all_alert_health = join({all, {"alert", "health"}});
    return std::map<std::string, std::vector<std::string>, std::less<>>{
        {"appdynamics", all_alert},
        {"azure", all},
        {"cloudmonitoring", metric},
        {"cloudwatch", log},
        {"cribl", all_alert},
        {"datadog", all_alert_health},
        {"dynatrace", all},
        {"port", all_alert},
        {"elastic", all_alert},
        {"eventhubstream", all_alert},
        {"fluentd", all_alert_health},
        {"graylog", all_alert_health},
        {"honeycomb", all_alert},
        {"humio", all_alert},
        {"influxdb", all_alert},
        {"kafka", all_alert},
        {"loggly", all_alert},
        {"logzio", all_alert},
        {"loki", join({log, {"alert"}})},
        {"newrelic", all_alert_health},
        {"observeinc", all_alert_health},
        {"openmetrics", metric},
        {"otlp", all},
        {"s3stream", all},
        {"scalyr", all_alert},
        {"signalfx", join({metric, {"alert"}})},
        {"splunk", all_alert},
        {"sumologic", all_alert},
        {"wavefront", metric},
    };
  }();
  return table;
}

}  // namespace

Feature MakeField(const Row& row, int order) {
  Feature f;
  f.Name = row.name;
  f.DisplayName = row.title.empty() ? TitleOf(row.name) : row.title;
  f.Description = row.help.empty() ? f.DisplayName + "." : row.help;
  f.ValueType = row.type;
  f.PlaceholderText = row.placeholder;
  f.Required = (row.marks & kRequired) != 0;
  f.IntegrationStatic = (row.marks & kIntegrationStatic) != 0;
  f.IncludeInSample = (row.marks & kInSample) != 0;
  f.SingleSelect = (row.marks & kSingleSelect) != 0;
  f.FieldVisibility = Visibility(row.marks);
  f.OptionList = row.options;
  f.Order = order;
  for (const auto& s : row.sub) f.Features.push_back(MakeField(s, s.order));
  return f;
}

FormBuilder::FormBuilder(std::string title, std::string description, bool ordered)
    : ordered_(ordered) {
  form_.DisplayName = std::move(title);
  form_.Description = std::move(description);
}

FormBuilder& FormBuilder::Field(const Row& row) {
  const int position = static_cast<int>(form_.Features.size()) + 1;
  int order = row.order;
  if (order == 0 && ordered_ && (row.marks & kNoOrder) == 0) order = position;
  form_.Features.push_back(MakeField(row, order));
  return *this;
}

FormBuilder& FormBuilder::Add(Feature field) {
  form_.Features.push_back(std::move(field));
  return *this;
}

FormBuilder& FormBuilder::Add(std::vector<Feature> fields) {
  for (auto& f : fields) form_.Features.push_back(std::move(f));
  return *this;
}

FormBuilder& FormBuilder::WithDocLink(std::string_view type) {
  form_.DocLink = Sprintf("docs/nodes/%s.md", type);
  return *this;
}

Feature PortField(int order) {
  Feature f = MakeField({.name = "port",
                         .type = "int",
                         .marks = kRequired,
                         .placeholder = "3421",
                         .help = "Port number to be listened."},
                        order);
  f.Validation = nodespec::Validation{.Type = "min-max", .Regex = "", .Min = 1, .Max = 65535};
  return f;
}

std::vector<Feature> GetTLSConfigTemplate(int order) {
  const std::vector<std::string> versions = {"TLSv1_0", "TLSv1_1", "TLSv1_2", "TLSv1_3"};
  Row tls{.name = "tls",
          .type = "TLSConfig",
          .marks = kAdvanced,
          .help = "TLS Settings",
          .order = order,
          .sub =
              {
                  {.name = "ignore_certificate_check",
                   .type = "bool",
                   .marks = kAdvanced,
                   .help = "Skips the verification of the peer's certificate.",
                   .order = 1},
                  {.name = "ca_file",
                   .type = "text",
                   .marks = kAdvanced,
                   .placeholder = "absolute ca file path",
                   .help = "File of the certificate authorities to verify the peer with.",
                   .order = 2,
                   .title = "CA File"},
                  {.name = "ca_path",
                   .type = "text",
                   .marks = kAdvanced,
                   .placeholder = "absolute ca path to scan CA certificate files",
                   .help = "Folder scanned for certificate authority files.",
                   .order = 3,
                   .title = "CA Path"},
                  {.name = "crt_file",
                   .type = "text",
                   .marks = kAdvanced,
                   .placeholder = "absolute crt file path",
                   .help = "Certificate file presented to the peer.",
                   .order = 4,
                   .title = "CRT File"},
                  {.name = "key_file",
                   .type = "text",
                   .marks = kAdvanced,
                   .placeholder = "absolute key file path",
                   .help = "Private key file of the certificate.",
                   .order = 5},
                  {.name = "key_password",
                   .type = "text",
                   .marks = kAdvanced,
                   .placeholder = "key file password",
                   .help = "Password of the private key file.",
                   .order = 6},
                  {.name = "client_auth_type",
                   .type = "anyOption",
                   .marks = kAdvanced,
                   .help = "Default client auth type is noclientcert.",
                   .options = {"noclientcert", "requestclientcert", "requireanyclientcert",
                               "verifyclientcertifgiven", "requireandverifyclientcert"},
                   .order = 7},
                  {.name = "min_version",
                   .type = "anyOption",
                   .marks = kAdvanced,
                   .help = "Minimum version for TLS, default is TLSv1_2.",
                   .options = versions,
                   .order = 8,
                   .title = "Minimum Version"},
                  {.name = "max_version",
                   .type = "anyOption",
                   .marks = kAdvanced,
                   .help = "Maximum version for TLS",
                   .options = versions,
                   .order = 9,
                   .title = "Maximum Version"},
              },
          .title = "TLS"};
  return {MakeField(tls, order)};
}

Feature GetStreamFeatures(std::string_view stream_type) {
  Feature f = MakeField({.name = "features",
                         .type = "option",
                         .marks = kHidden,
                         .help = "Features are the data types enabled for this streaming endpoint",
                         .title = "Features"},
                        0);
  const auto& table = StreamFeatures();
  auto it = table.find(stream_type);
  if (it == table.end()) {
    runtime::log::Warn("Stream %q has no features defined", stream_type);
    return f;
  }
  ValueList predefined;
  for (const auto& feature : it->second) {
    f.OptionList.push_back(feature);
    f.OptionDisplayList.push_back(feature == "cluster_pattern"  ? "cluster pattern"
                                  : feature == "cluster_sample" ? "cluster sample"
                                                                : feature);
    for (std::string_view kind : {"metric", "fqac", "cluster", "log", "alert", "topk"}) {
      if (feature == kind) predefined.push_back(Value(feature));
    }
  }
  f.PredefinedValues = Value(std::move(predefined));
  return f;
}

Feature GetNotifyContent(int order) {
  return MakeField({.name = "notify_content",
                    .type = "NotifyContentConfig",
                    .marks = kHidden,
                    .help = "Notify Content configuration",
                    .order = order,
                    .sub = {{.name = "title",
                             .type = "text",
                             .marks = kHidden,
                             .help = "Title of the notification"},
                            {.name = "disable_default_fields",
                             .type = "bool",
                             .marks = kHidden,
                             .help = "Disable default fields in the notification"},
                            {.name = "custom_fields",
                             .type = "[]CustomField",
                             .marks = kHidden,
                             .help = "Custom fields in the notification",
                             .sub = {{.name = "name",
                                      .type = "text",
                                      .marks = kHidden,
                                      .help = "Name of the field"},
                                     {.name = "value",
                                      .type = "text",
                                      .marks = kHidden,
                                      .help = "Value of the field"}}},
                            {.name = "advanced_content",
                             .type = "text",
                             .marks = kHidden,
                             .help = "User defined customization of the notification content"}},
                    .title = "Notify Content"},
                   order);
}

Feature IntegrationField() {
  return MakeField({.name = "node_reference",
                    .type = "option",
                    .help = "User defined name of this specific destination.",
                    .title = "Integration"},
                   1);
}

std::vector<Feature> BufferBlock(int first_order) {
  return {
      MakeField({.name = "buffer_ttl",
                 .type = "duration",
                 .marks = kAdvanced,
                 .placeholder = "15m",
                 .help = "Output will be saved and retried for specified duration if streaming "
                         "fails",
                 .title = "Buffer TTL"},
                first_order),
      MakeField({.name = "buffer_path",
                 .type = "text",
                 .marks = kAdvanced,
                 .placeholder = "/var/log/fernquill/outputbuffer",
                 .help = "Output will be saved to this path if streaming fails, and will be "
                         "retried later"},
                first_order + 1),
      MakeField({.name = "buffer_max_bytesize",
                 .type = "text",
                 .placeholder = "10MB",
                 .help = "Max size to save output and retry if streaming fails",
                 .title = "Buffer Max Byte Size"},
                first_order + 2),
  };
}

std::vector<Feature> ArchiveFlushBlock(int first_order) {
  return {
      MakeField({.name = "flush_interval",
                 .type = "duration",
                 .marks = kHidden,
                 .help = "Max duration before flushing to archive destination"},
                first_order),
      MakeField({.name = "max_byte_limit",
                 .type = "text",
                 .marks = kHidden,
                 .help = "Max bytes before flushing to archive destination"},
                first_order + 1),
      MakeField({.name = "disable_compaction",
                 .type = "bool",
                 .marks = kHidden,
                 .help = "Disable compaction of archived files"},
                first_order + 2),
  };
}

Feature PathPrefixBlock(int order) {
  Feature f = MakeField(
      {.name = "path_prefix",
       .type = "",
       .marks = kNoVisibility,
       .help = "Path prefix configuration",
       .order = order,
       .sub = {{.name = "order",
                .type = "[]text",
                .marks = kNoVisibility,
                .help = "Names the parts of the path prefix, in order; the default prefix is "
                        "<Year>/<Month>/<Day>/<Hour>/<Tag>/<Host> (<Year>/<Month>/<Day>/<Hour>/"
                        "<Tag> in archiver and compactor mode). Names that may be used: Year, "
                        "Month, Day, Hour, tag, host and OtherTags.<other enrichment tag keys>."},
               {.name = "format",
                .type = "text",
                .marks = kNoVisibility,
                .placeholder = "year=%s/month=%s/day=%s/role=%s",
                .help = "Format of the path prefix: as many %s as there are entries in the "
                        "order list, filled in that order."}}},
      order);
  return f;
}

Row EncodingRow() {
  return {.name = "encoding",
          .type = "option",
          .help = "Encoding of the archived files.",
          .options = {"avro", "json", "parquet"}};
}

Row CompressionRow() {
  return {.name = "compression",
          .type = "option",
          .help = "Compression of the archived files; gzip by default.",
          .options = {"gzip", "zstd", "snappy", "uncompressed"}};
}

}  // namespace fq::graph::nodespec::forms
