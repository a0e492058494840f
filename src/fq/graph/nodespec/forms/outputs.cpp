#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::nodespec::forms {

namespace {

const Row kNativeCompression{.name = "use_native_compression",
                             .type = "bool",
                             .marks = kAdvanced,
                             .help = "Lets the store compress the files instead of the agent."};
const Row kLegacyFormatting{.name = "use_legacy_formatting",
                            .type = "bool",
                            .marks = kHidden,
                            .help = "Sends records in the earlier format."};
const Row kCustomTags{.name = "custom_tags",
                      .type = "[]CustomTag",
                      .marks = kNoOrder | kNoVisibility,
                      .help = "Tags added to every record.",
                      .sub = {{.name = "name",
                               .type = "text",
                               .marks = kNoVisibility,
                               .placeholder = "name",
                               .help = "Name of the tag."},
                              {.name = "value",
                               .type = "text",
                               .marks = kHidden,
                               .placeholder = "value",
                               .help = "Template of the tag's value."}}};
const Row kEncoder{.name = "encoder",
                   .type = "anyOption",
                   .marks = kHidden,
                   .help = "Encoding type for message while streaming data. Default is raw data.",
                   .options = {"msgpack", "json"}};

Row Static(std::string name, std::string type, std::string placeholder, unsigned more = 0) {
  return {.name = std::move(name),
          .type = std::move(type),
          .marks = kIntegrationStatic | more,
          .placeholder = std::move(placeholder)};
}

Row Plain(std::string name, std::string type, unsigned marks = 0, std::string placeholder = {}) {
  return {.name = std::move(name),
          .type = std::move(type),
          .marks = marks,
          .placeholder = std::move(placeholder)};
}

// An output form; from "elastic_output" on they carry no description.
FormBuilder Output(std::string title, std::string_view type, bool doc_link = true,
                   std::string description = {}) {
  FormBuilder b(std::move(title), std::move(description), true);
  if (doc_link) b.WithDocLink(type);
  b.Add(IntegrationField());
  return b;
}

// The S3-style archive stores: endpoint, bucket and keys, then the archive fields.
Component ObjectStore(std::string title, std::string_view type, std::string endpoint_example,
                      std::string bucket_example, bool ssl_fields) {
  auto b = Output(std::move(title), type);
  b.Field(Plain("endpoint", "text", kRequired, std::move(endpoint_example)))
      .Field(Plain("bucket", "text", kRequired, std::move(bucket_example)))
      .Field(Plain("access_key", "password", kRequired))
      .Field(Plain("secret_key", "password", kRequired))
      .Field(EncodingRow())
      .Field(CompressionRow())
      .Field(kNativeCompression)
      .Add(PathPrefixBlock(9));
  if (ssl_fields) {
    b.Field({.name = "disable_ssl",
             .type = "bool",
             .help = "Talks to the store without TLS.",
             .order = 11})
        .Field({.name = "s3_force_path_style",
                .type = "bool",
                .help = "Puts the bucket in the path instead of the host name.",
                .order = 12})
        .Add(GetTLSConfigTemplate(13))
        .Add(BufferBlock(22))
        .Add(ArchiveFlushBlock(25));
  } else {
    b.Add(GetTLSConfigTemplate(11)).Add(BufferBlock(20)).Add(ArchiveFlushBlock(23));
  }
  return b.Done();
}

}  // namespace

std::map<std::string, Component> GetOutputConfigs() {
  std::map<std::string, Component> forms;
  forms["fq_archive_output"] =
      FormBuilder("FQ Log Output", "Sends logs to the backend's archive.", true)
          .WithDocLink("fq_archive_output")
          .Done();
  forms["fq_metrics_output"] =
      FormBuilder("FQ Metric Output", "Sends metrics to the backend.", true)
          .WithDocLink("fq_metrics_output")
          .Done();
  forms["fq_health_output"] =
      FormBuilder("FQ Health Output", "Sends health records to the backend.", true)
          .WithDocLink("fq_health_output")
          .Done();
  forms["fq_patterns_output"] =
      FormBuilder("FQ Pattern Output", "Sends patterns to the backend.", true)
          .WithDocLink("fq_patterns_output")
          .Done();
  forms["elastic_output"] =
      Output("Elastic Output", "elastic_output")
          .Field(Plain("index", "text", 0, "index name"))
          .Field(Static("cloud_id", "text", "cloud id"))
          .Field(Static("user", "text", "username"))
          .Field(Static("password", "password", "password"))
          .Field(Static("token", "password", "api key"))
          .Field(Static("address", "[]text", "backend address"))
          .Field(Static("region", "text", "aws region for elastic search (opensearch) service"))
          .Field(Static("role_arn", "text", "arn:aws:iam::<ACCOUNT_ID>:role/<ROLE_NAME>"))
          .Field(Static("external_id", "text", "external id"))
          .Add(BufferBlock(11))
          .Add(GetStreamFeatures("elastic"))
          .Done();
  forms["datadog_output"] = Output("Datadog Output", "datadog_output")
                                .Field(Static("metric_host", "text", "https://metrics.example.com"))
                                .Field(Static("log_host", "text", "https://logs.example.com"))
                                .Field(Static("event_host", "text", "https://events.example.com"))
                                .Field(Static("api_key", "password", "api key", kRequired))
                                .Field(Plain("alert_as_log", "bool"))
                                .Add(BufferBlock(7))
                                .Add(GetStreamFeatures("datadog"))
                                .Done();
  {
    Row index = Plain("index", "text", kRequired);
    auto b = Output("Splunk Output", "splunk_output");
    b.Field(Static("endpoint", "text", "https://collector.example.com:8088/services/collector",
                   kRequired))
        .Field(Static("token", "password", "32-character GUID token", kRequired))
        .Field(index)
        .Add(GetTLSConfigTemplate(5))
        .Add(BufferBlock(14))
        .Add(GetStreamFeatures("splunk"));
    auto form = b.Done();
    for (auto& f : form.Features) {
      if (f.Name == "index") f.PredefinedValues = Value("main");
    }
    forms["splunk_output"] = std::move(form);
  }
  forms["tcp_output"] = Output("TCP Output", "tcp_output", false)
                            .Field(Plain("host", "text", 0, "host"))
                            .Field(Plain("port", "int", 0, "port"))
                            .Field(Plain("pool_size", "int", kHidden, "5"))
                            .Field(kEncoder)
                            .Add(BufferBlock(6))
                            .Done();
  forms["http_output"] = Output("HTTP Output", "http_output", false)
                             .Field(Plain("endpoint", "text", 0, "endpoint"))
                             .Field(kEncoder)
                             .Add(BufferBlock(4))
                             .Done();
  forms["fluentd_output"] = Output("FluentD Output", "fluentd_output", false)
                                .Field(Plain("host", "text", 0, "host"))
                                .Field(Plain("port", "int", 0, "port"))
                                .Field(Plain("pool_size", "int", kHidden, "5"))
                                .Add(BufferBlock(5))
                                .Done();
  forms["s3_output"] =
      Output("S3 Output", "s3_output")
          .Field(Plain("bucket", "text", kRequired, "my-s3-bucket-name"))
          .Field(Plain("region", "text", kRequired, "us-west-2"))
          .Field(Static("aws_key_id", "password", ""))
          .Field(Static("aws_sec_key", "password", ""))
          .Field(Static("role_arn", "text", "arn:aws:iam::<ACCOUNT_ID>:role/<ROLE_NAME>"))
          .Field(Static("external_id", "text", "external id"))
          .Field(CompressionRow())
          .Field(EncodingRow())
          .Field(kNativeCompression)
          .Field(Plain("disable_metadata_ingestion", "bool"))
          .Field(Plain("endpoint", "text", kHidden))
          .Add(PathPrefixBlock(13))
          .Add(GetTLSConfigTemplate(14))
          .Add(BufferBlock(23))
          .Add(ArchiveFlushBlock(26))
          .Add(GetStreamFeatures("s3stream"))
          .Done();
  forms["gcs_output"] = Output("GCS Output", "gcs_output")
                            .Field(Plain("bucket", "text", kRequired, "my-s3-bucket-name"))
                            .Field(Static("hmac_access_key", "password", "", kRequired))
                            .Field(Static("hmac_secret", "password", "", kRequired))
                            .Field(EncodingRow())
                            .Field(CompressionRow())
                            .Field(kNativeCompression)
                            .Add(PathPrefixBlock(9))
                            .Add(GetTLSConfigTemplate(13))
                            .Add(BufferBlock(22))
                            .Add(ArchiveFlushBlock(25))
                            .Done();
  forms["blob_output"] = Output("Azure Blob Output", "blob_output")
                             .Field(Static("account_name", "text", "account name", kRequired))
                             .Field(Static("account_key", "password", "account key", kRequired))
                             .Field(Plain("container", "text", kRequired))
                             .Field(Static("auto_create_container", "bool", ""))
                             .Field(EncodingRow())
                             .Field(CompressionRow())
                             .Field(kNativeCompression)
                             .Add(PathPrefixBlock(9))
                             .Add(GetTLSConfigTemplate(11))
                             .Add(BufferBlock(20))
                             .Add(ArchiveFlushBlock(23))
                             .Done();
  forms["localstorage_output"] =
      Output("Local Storage Output", "localstorage_output")
          .Field(Plain("mounted_path", "text", 0, "absolute path to a mounted/local directory"))
          .Field(EncodingRow())
          .Field(CompressionRow())
          .Field(kNativeCompression)
          .Add(PathPrefixBlock(7))
          .Add(BufferBlock(8))
          .Add(ArchiveFlushBlock(11))
          .Done();
  forms["openmetrics_output"] =
      Output("OpenMetrics Output", "openmetrics_output", false,
             "Sends metrics in the OpenMetrics text format.")
          .Field(Plain("endpoint", "text", kNoOrder | kRequired, "http://localhost:9090/metrics"))
          .Field(Row{.name = "use_legacy_formatting",
                     .type = "bool",
                     .marks = kNoOrder | kHidden,
                     .help = "Sends records in the earlier format."})
          .Field(kCustomTags)
          .Add(GetStreamFeatures("openmetrics"))
          .Done();
  forms["sumologic_output"] = Output("SumoLogic Output", "sumologic_output")
                                  .Field(Plain("endpoint", "text", kRequired))
                                  .Field(kLegacyFormatting)
                                  .Field(kCustomTags)
                                  .Add(GetStreamFeatures("sumologic"))
                                  .Done();
  {
    auto b = Output("DigitalOcean Spaces Output", "digitalocean_spaces_output");
    b.Field(Plain("endpoint", "text", kRequired, "https://region.spaces.example.com"))
        .Field(Plain("bucket", "text", kRequired, "my-digitalocean-spaces-bucket-name"))
        .Field(Plain("access_key", "password", kRequired))
        .Field(Plain("secret_key", "password", kRequired))
        .Field(EncodingRow())
        .Field(CompressionRow())
        .Field(kNativeCompression)
        .Add(PathPrefixBlock(9))
        .Field({.name = "send_as_json",
                .type = "bool",
                .marks = kHidden,
                .help = "Sends the records as JSON lines.",
                .order = 26})
        .Add(GetTLSConfigTemplate(11))
        .Add(BufferBlock(20))
        .Add(ArchiveFlushBlock(23));
    forms["digitalocean_spaces_output"] = b.Done();
  }
  forms["ibm_object_storage_output"] =
      ObjectStore("IBM Object Storage Output", "ibm_object_storage_output", "", "", false);
  forms["minio_output"] =
      ObjectStore("Minio Output", "minio_output", "http://localhost:9000", "", true);
  forms["zenko_output"] =
      ObjectStore("Zenko Output", "zenko_output", "http://localhost:8000", "", true);
  forms["slack_output"] =
      Output("Slack Output", "slack_output")
          .Field(Plain("endpoint", "text", kRequired,
                       "https://hooks.example.com/services/<TEAM>/<CHANNEL>/<TOKEN>"))
          .Field(Plain("suppression_window", "duration"))
          .Field(kLegacyFormatting)
          .Add(GetNotifyContent(5))
          .Done();
  forms["teams_output"] =
      Output("Microsoft Teams Output", "teams_output")
          .Field(Plain("endpoint", "text", kRequired, "https://teams.example.com/webhook/<ID>"))
          .Done();
  forms["webhook_output"] =
      Output("Webhook Output", "webhook_output")
          .Field(Plain("endpoint", "text", kRequired, "https://example.com/webhook"))
          .Field(Plain("headers", "map[string]string", kAdvanced))
          .Field(Plain("payload", "payload", kRequired | kAdvanced))
          .Done();
  return forms;
}

}  // namespace fq::graph::nodespec::forms
