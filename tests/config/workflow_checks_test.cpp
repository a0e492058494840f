// The checks of the inputs, outputs and workflows of the workflow document, and the
// whole-document validation with its exact error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/workflow_env.h"
#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/inputs_validation.h"
#include "fq/config/v2/outputs_validation.h"
#include "fq/config/v2/validation.h"
#include "fq/config/v2/workflow_validation.h"

namespace fq::config::v2 {
namespace {

using testing::Case;
using testing::Doc;
using testing::Texts;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs the input checks alone on a parsed document and returns one string for each collected
// error, in the order they were added. The tests compare the whole list, so a changed order, an
// extra error or a missing one all fail. Filter references are looked up in the filters argument,
// not in the filters section of the document, so a row that names a filter must pass a map that
// defines it.
std::vector<std::string> InputProblems(std::string_view yaml, const FilterMap& filters = {}) {
  Config cfg = Doc(yaml);
  multierr::Error errs;
  // The agent settings go in beside the inputs because a file input with enable_persisting_cursor
  // depends on them. Without a persisting_cursor_settings section the input is reported; with the
  // section written, even with an empty path, it is accepted.
  ValidateInputs(filters, {}, errs, cfg.Sources, cfg.FQSettings);
  return Texts(errs);
}

// Unlike the stream test below, this one expects an input to report several problems at once. The
// second fq_ports entry gives three: the negative timeout, the schema, then http combined with
// tls. The third entry, spelled HTTP, gives just the unsupported protocol, because names are
// compared with their case: the tls rule looks for lowercase http. In the ports row, TCP and the
// empty protocol are refused for the same reason while udp passes.
TEST(WorkflowInputs, EachKindInItsOrder) {
  // Several rows pair two modes of one input. For eventhubs, an entry without partition_ids needs
  // the three storage account values, while partition_ids of ',' already selects custom partitions
  // and asks for a checkpoint directory instead. For s3_sqs, a role_arn replaces the access key
  // and secret. Exclude patterns are numbered from 1 and valid ones count too, so '(', ok, '['
  // reports numbers 1 and 3. A known api name given twice to the cloudwatch rate limiters is a
  // duplicate, but the unknown Put is reported as undefined both times.
  const Case cases[] = {
      {"inputs: {}", {}},
      {"inputs:\n  ports:\n    - {protocol: ''}\n    - {protocol: TCP}\n    - {protocol: udp}",
       {"protocol  is not support by port inputs", "protocol TCP is not support by port inputs"}},
      {"inputs:\n  execs:\n    - {command: ls}\n  demos:\n    - {name: d}",
       {"exec input interval field is required, e.g. '1m','5s' or '1h'",
        "error interval field is required, e.g. '1ms','1s' or '1m'",
        "speed field is required, e.g. '1ms','1s' or '1m'"}},
      {"inputs:\n  fq_ports:\n    - {protocol: https, tls: {}}\n    - {protocol: http, tls: {}, "
       "read_timeout: -1s, schema: raw}\n    - {protocol: HTTP, tls: {}}",
       {"readTimeout is not allowed to be a negative value",
        "schema raw is not supported by fqport input",
        "http protocol is not allowed since tls configurations is provided",
        "protocol HTTP is not support by fqport input"}},
      {"inputs:\n  eventhubs:\n    - {connection_string: 'Endpoint=sb://x/'}\n    - "
       "{connection_string: 'EntityPath=p', partition_ids: ','}",
       {"eventhub input must have EntityPath",
        "eventhub storage account key must be non-empty when EPH mode is enabled",
        "eventhub storage account name must be non-empty when EPH mode is enabled",
        "eventhub storage container name must be non-empty when EPH mode is enabled",
        "eventhub input must have Endpoint",
        "eventhub checkpoint directory must be non-empty when custom partitions mode is "
        "enabled"}},
      {"inputs:\n  kafkas:\n    - {labels: k, source_detection: {source_type: Docker}}",
       {"kafka input must have Endpoint", "kafka input must have Topic",
        "source detection field of kafka input with label(s) \"k\" lacks "
        "\"docker_container_id\"",
        "source detection field of kafka input with label(s) \"k\" lacks "
        "\"docker_container_image\""}},
      {"inputs:\n  files:\n    - {enable_persisting_cursor: true, exclude: ['(', ok, '[']}",
       {"'persisting_cursor_settings' path field should be defined in order to activate "
        "persisting cursor",
        "failed to compile exclude pattern no. 1: \"(\", err: error parsing regexp: missing ): (",
        "failed to compile exclude pattern no. 3: \"[\", err: error parsing regexp: missing ]: ["}},
      {"agent_settings:\n  persisting_cursor_settings: {path: ''}\ninputs:\n  files:\n    - "
       "{enable_persisting_cursor: true}",
       {}},
      {"inputs:\n  kubernetes:\n    - {preserve_original_timestamp: true, "
       "auto_detect_line_pattern: true, include: ['bogus=1']}",
       {"invalid include filter provided for K8s as \"bogus=1\" err: bogus is not a supported "
        "filter for source type: "
        "K8s",
        "if preserve_original_k8s_timestamp is enabled then not allowed to enable "
        "auto_detect_line_pattern or boost_stacktrace_detection"}},
      {"inputs:\n  s3_sqs:\n    - {role_arn: r, log_type: elb}\n    - {region: r, sqs_url: u}",
       {"s3-sqs input must have AWS region", "s3-sqs input must have AWS SQS queue URL",
        "s3-sqs input doesn't support log type \"elb\"", "s3-sqs input must have AWS access key ID",
        "s3-sqs input must have AWS access secret"}},
      {"inputs:\n  cloudwatches:\n    - log_group: '('\n      rate_limiters:\n        - {api_name: "
       "GetLogEvents, limit: 1, every: 1s}\n        - {api_name: GetLogEvents, limit: 1, every: "
       "1s}\n        - {api_name: Put, limit: 1, every: 1s}\n        - {api_name: Put, limit: 1, "
       "every: 1s}\n        - {}",
       {"failed to compile log group name regex \"(\"",
        "duplicatie api name \"GetLogEvents\" in rate limiters",
        "not defined an api \"Put\" for rate limiter",
        "not defined an api \"Put\" for rate limiter", "rate limiter must have api name",
        "rate limiter limit value must have a positive value",
        "rate limiter every period value must have a positive value"}},
      {"inputs:\n  cloudwatches:\n    - {}", {"cloudwatch input must have log group"}},
      {"inputs:\n  pubsubs:\n    - {key: a, key_path: b, project_id: p, sub_id: s}\n    - {}",
       {"only one key or key path must be provided for pubsub input",
        "pubsub input must have Project ID", "pubsub input must have Sub ID",
        "either key or key path must be provided for pubsub input"}},
      {"inputs:\n  otlp:\n    - {labels: o}",
       {"port is mandatory for otlp input o", "otlp input doesn't support data type \"\""}},
      {"inputs:\n  nats:\n    - {input_mode: distributed, consumer_mode: pull, cluster_url: c, "
       "stream_name: s, total_agent_count: 0}\n    - {cluster_url: c, stream_name: s}",
       {"nats input must have subject prefix",
        "nats input must have total agent count and it should be bigger than 0",
        "nats input must have total subject count and it should be bigger than 0",
        "nats input doesn't support mode \"\"", "nats input doesn't support consumer mode \"\""}},
  };
  for (const auto& c : cases) {
    // The trace puts the document of the row into the failure output. EXPECT_EQ does not end the
    // test, so later rows still run and several failures can appear together; without the trace
    // they would show the two lists but not the row they belong to.
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(InputProblems(c.yaml), c.errors);
  }

  // The shared checks, as the entries name them.
  const FilterMap filters = {{"l", "log-level-detector"}, {"s", "source-detection"}};
  // The expected order is that of the validator, not of the document: winevents is written last
  // but reported before k8s_events. Within the file input, the undefined x comes before the
  // conflict over l, although l is listed first. The conflict depends on the type in the map,
  // log-level-detector, and not on the name l. Listing s twice gives one repetition error. The map
  // in the message is printed in key order, so the text stays stable.
  EXPECT_THAT(
      InputProblems("inputs:\n  files:\n    - {filters: [l, x], auto_log_level_detector: true, "
                    "source_detection: {source_type: File}, labels: a}\n  k8s_events:\n    "
                    "filters: [x]\n  winevents:\n    - {filters: [s, s]}",
                    filters),
      ElementsAre(
          "filter \"x\" referred in file input is not defined in the config. Defined filters: "
          "map[l:log-level-detector s:source-detection]",
          "\"log-level-detector\" filter type is not allowed to use since auto log level "
          "detector is enabled",
          "source detection field of file input with label(s) \"a\" lacks \"file_path\"",
          "source detection field of file input with label(s) \"a\" lacks \"file_glob_path\"",
          "filter \"s\" is repeated unnecessarily in windows event input",
          "filter \"x\" referred in kubernetes event input is not defined in the config. Defined "
          "filters: map[l:log-level-detector s:source-detection]"));
}

// Runs the stream, archive and trigger checks in that order into one error list, so stream
// problems come first whatever the order in the document. Each kind gets its own empty name set,
// which means duplicates are found within a kind only: a stream and an archive both named a pass
// here. Names shared across kinds are covered by the whole-document test at the end.
std::vector<std::string> OutputProblems(std::string_view yaml, bool from_integration = false) {
  Config cfg = Doc(yaml);
  multierr::Error errs;
  NameSet streams, archives, triggers;
  ValidationSwitches switches;
  // Off by default, which leaves entries with an integration_name almost unchecked: two splunk
  // streams with the same integration name and no endpoint report neither the missing fields nor a
  // duplicate.
  switches.from_integration = from_integration;
  ValidateStreams(cfg, streams, switches, errs);
  ValidateArchives(cfg, archives, switches, errs);
  ValidateTriggers(cfg, triggers, switches, errs);
  return Texts(errs);
}

// Wraps a single stream entry in a minimal document and returns its first error, or an empty
// string when there is none. The entry is pasted after a list dash, so it should be a one-line
// flow mapping; a block mapping would need matching indentation. Errors after the first are
// dropped and not compared, so a row that must prove there is exactly one error belongs in a table
// that uses OutputProblems.
std::string StreamProblem(std::string_view entry) {
  auto got = OutputProblems("outputs:\n  streams:\n    - " + std::string(entry) + "\n");
  return got.empty() ? std::string() : got[0];
}

// The type is matched without regard to case: Loki, FQPort and Fluentd all reach the checks of
// their type, and the port message prints the lowercase form. An unknown type such as Teletype is
// echoed as written. This differs from the protocols of the inputs above, where case matters.
TEST(WorkflowOutputs, StreamTypesStopAtTheirFirstProblem) {
  // Holds one error text instead of a list, to match what StreamProblem returns, so the shared
  // Case type does not fit here.
  struct StreamCase {
    std::string_view entry;
    std::string error;  // empty: valid
  };
  // Order matters inside a row, since just the first problem is seen. Port limits are tested at
  // both sides of the edge: 65535 passes and 65536 is refused. The influxdb rows show the version
  // choosing the required fields: 1.x needs db, no version needs bucket or organization, and 3.x
  // is refused. With auto_configure and a region, cloudwatch is accepted even with a template that
  // does not parse, while adding log_group_name is an error. In message_template the number 5 is
  // passed over and the string is checked.
  const StreamCase cases[] = {
      {"{name: a, type: loki, endpoint: http://loki}", ""},
      {"{name: a, type: Loki}", "endpoint, api_key and user are required for loki stream"},
      {"{name: a, type: humio}", ""},
      {"{name: a, type: kafka, endpoint: b}", "endpoint, topic is required for kafka stream"},
      {"{name: a, type: azure, endpoint: e, api_key: k, base_type: Other}",
       "Other is not allowed as base type for azure stream"},
      {"{name: a, type: cribl}", "endpoint and token definition must be provided for cribl stream"},
      {"{name: a, type: logzio, endpoint: e, metric_token: t}", ""},
      {"{name: a, type: scalyr}", "endpoint is required for scalyr stream"},
      {"{name: a, type: splunk, endpoint: e}", "endpoint, token is required for splunk stream"},
      {"{name: a, type: fluentd, host: h, port: 1, endpoint: e}",
       "not allowed to provide endpoint in fluentd stream"},
      {"{name: a, type: fluentd, host: h, port: 1, pool_size: -1}",
       "pool size is not allowed to be a negative number for fluentd"},
      {"{name: a, type: FQPort, host: h, endpoint: e}",
       "not allowed to provide both host and endpoint in fqport stream"},
      {"{name: a, type: graylog}",
       "host, port or endpoint definition must be provided for graylog "
       "stream"},
      {"{name: a, type: observeinc, host: h}",
       "port must be provided except 0 value when you define host for observeinc stream"},
      {"{name: a, type: fqport, endpoint: e, pool_size: -2}",
       "pool size is not allowed to be a negative number"},
      {"{name: a, type: fqport, host: h, port: 70000}",
       "port 70000 is out of range 1-65535 for fqport stream a"},
      {"{name: a, type: Fluentd, host: h, port: 65536}",
       "port 65536 is out of range 1-65535 for fluentd stream a"},
      {"{name: a, type: graylog, host: h, port: 65535}", ""},
      {"{name: a, type: otlp, host: h, port: 99999}",
       "port 99999 is out of range 1-65535 for otlp stream a"},
      {"{name: a, type: influxdb, token: t, endpoint: e, version: 1.x, db: d, port: 70000}",
       "port 70000 is out of range 1-65535 for influxdb stream a"},
      {"{name: a, type: datadog}", "api key is required for datadog stream"},
      {"{name: a, type: elastic, cloud_id: c, address: [x]}",
       "not allowed to provide both cloud_id and address list in elastic stream"},
      {"{name: a, type: elastic, cloud_id: name}", "cloud_id should be in base64 encoding format"},
      {"{name: a, type: elastic}", "cloud_id or address must be provided in elastic stream"},
      {"{name: a, type: elastic, address: [x], region: r, password: p}",
       "not allowed to provide both region and username/password in elastic stream"},
      {"{name: a, type: s3stream, bucket: b}",
       "region must be provided to s3 streaming "
       "destination"},
      {"{name: a, type: signalfx, endpoint: e}", "endpoint, token is required for signalFx stream"},
      {"{name: a, type: influxdb, token: t, endpoint: e, version: 3.x}",
       "non valid version \"3.x\" for influxDB stream, please use '1.x' or '2.x'"},
      {"{name: a, type: influxdb, token: t, endpoint: e}",
       "bucket and/or organization is required for influxDB stream"},
      {"{name: a, type: influxdb, token: t, endpoint: e, version: 1.x}",
       "db is required for influxDB stream"},
      {"{name: a, type: newrelic, api_key: k, alert_as_event: true}",
       "since send alert as event selected, account ID is required for newrelic stream"},
      {"{name: a, type: sumologic}", "endpoint is required for sumologic stream"},
      {"{name: a, type: wavefront, token: t}", "endpoint, token is required for wavefront stream"},
      {"{name: a, type: dynatrace}",
       "log endpoint/metric endpoint is required for dynatrace "
       "stream"},
      {"{name: a, type: honeycomb, api_key: k, dataset_name: 'my data'}",
       "dataset name cannot contain spaces"},
      // The expansion before decoding turns {{ "{{" }} into a broken template.
      {"{name: a, type: cloudwatch, auto_configure: true, region: r, message_template: {x: '{{ "
       "\"{{\" }}'}}",
       ""},
      {"{name: a, type: cloudwatch, auto_configure: true, region: r, log_group_name: g}",
       "when auto configured is set, only region field can be set"},
      {"{name: a, type: cloudwatch, region: r}",
       "region, group are required fields for cluster watcher"},
      {"{name: a, type: cloudwatch, region: r, log_group_name: g, log_stream_name: n, "
       "log_stream_prefix: p}",
       "both log stream prefix and log stream name can not be set at the same time"},
      {"{name: a, type: cloudwatch, region: r, log_group_name: g}",
       "either log stream prefix or log stream name is required"},
      {"{name: a, type: appdynamics, global_account_name: g, api_key: k}",
       "dataset name is required for appdynamics stream"},
      {"{name: a, type: openmetrics}", "endpoint is required for OpenMetrics stream"},
      {"{name: a, type: eventhubstream, endpoint: e}",
       "endpoint and token are required for EventHub stream"},
      {"{name: a, type: Teletype}", "unknown stream type Teletype"},
      {"{name: a, type: humio, features: bogus}", "output a has invalid features bogus"},
      {"{name: a, type: humio, custom_tags: {labels.app: x}}",
       "labels.app is used by agent and it is not allowed to be used in custom tags"},
      {"{name: a, type: humio, custom_tags: {team: '{{ \"{{\" }} .Tag'}}",
       "template with custom tag: {{ .Tag has error template: :1: unclosed action"},
      {"{name: a, type: humio, message_template: {t: '{{.Nope}}', n: 5}}",
       "1 errors occurred:\n\t- invalid message template content map item \"t\":\"{{.Nope}}\", "
       "err: template: :1:2: executing \"\" at <.Nope>: map has no entry for key \"Nope\"\n"},
      {"{name: a, type: humio, message_template: {t: '{{ .Title }} {{ .K8sPodName }} {{ "
       ".CustomSourceTags.DataType }}'}}",
       ""},
  };
  for (const auto& c : cases) {
    // Uses the entry itself as the trace, because the rows have no name and many share the same
    // start.
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(StreamProblem(c.entry), c.error);
  }
}

// Duplicates are handled differently by kind. A second stream named a is reported once and its
// unknown type nope is not mentioned, so the remaining checks of that entry are skipped. A second
// trigger named t is reported and its content is still checked, giving two errors. Archives
// collect their problems: one archive adds one error whose text is itself a numbered list, so the
// row with four archives expects three strings, the valid blob adding none.
TEST(WorkflowOutputs, ListsArchivesAndTriggers) {
  // Path prefix minutes must divide 60: 15Minute passes as 60 / 15 = 4, 7Minute fails as 7 leaves
  // 4 over, and 0Minute is refused with the same wording. Positions count from 1, so Weekday is
  // number 9, and the nine fields are then compared with the three %s of the format. Template
  // errors give a zero-based column: in 'tok {{ .Nope }}' four characters, two braces and a space
  // precede the field, hence 1:7. Payload values that are not strings, such as 1 and [x], are not
  // treated as templates.
  const Case cases[] = {
      {"outputs:\n  streams:\n    - {name: a, type: humio}\n    - {name: a, type: nope}\n  "
       "archives:\n    - {name: a, type: blob}",
       {"duplicate streaming output found: a"}},
      {"outputs:\n  streams:\n    - {integration_name: i, type: splunk}\n    - {integration_name: "
       "i, type: splunk}",
       {}},
      {"outputs:\n  archives:\n    - {name: s, type: s3, features: log, encoding: csv}",
       {"4 errors occurred:\n\t- s3 archive destination only supports 'features: archive'. Or "
        "simply leave it empty\n\t- bucket must be provided to s3 archive destination\n\t- "
        "region must be provided to s3 archive destination\n\t- given encoding \"csv\" is "
        "incorrect to s3 archive destination\n"}},
      {"outputs:\n  archives:\n    - {name: g, type: GCS, compression: lz4}\n    - {name: m, type: "
       "MinIO}\n    - {name: b, type: blob, encoding: csv}\n    - {name: x, type: ftp}",
       {"4 errors occurred:\n\t- bucket must be provided to gcs archive destination\n\t- "
        "hmac_access_key must be provided to gcs archive destination\n\t- hmac_secret must be "
        "provided to gcs archive destination\n\t- given compression \"lz4\" is incorrect to gcs "
        "archive destination\n",
        "4 errors occurred:\n\t- bucket must be provided to minio archive destination\n\t- "
        "endpoint must be provided to minio archive destination\n\t- access key must be provided "
        "to minio archive destination\n\t- secret key must be provided to minio archive "
        "destination\n",
        "1 errors occurred:\n\t- unknown archive destination type ftp\n"}},
      {"outputs:\n  archives:\n    - name: p\n      type: blob\n      path_prefix:\n        "
       "order: [Year, 15Minute, Host, 7Minute, Minute, 0Minute, 5xMinute, OtherTags.a, Weekday]\n "
       "       format: '%s/%s/%s'",
       {"5 errors occurred:\n\t- given path prefix field \"7Minute\" in number 4 is incorrect. 7 "
        "should divide 60 without any remainder\n\t- given path prefix field \"Minute\" in number "
        "5 is incorrect. It should have a number prior 'Minute'\n\t- given path prefix field "
        "\"0Minute\" in number 6 is incorrect. 0 should divide 60 without any remainder\n\t- "
        "given path prefix field \"Weekday\" in number 9 is incorrect. It should be the member "
        "of [Year, Month, Day, Hour, <any number> Minute, Tag, Host, ECSCluster, "
        "ECSContainerName, ECSTaskFamily, ECSTaskVersion, K8sNamespace, K8sControllerKind, "
        "K8sControllerLogicalName, K8sPodName, K8sContainerName, K8sContainerImage, "
        "DockerContainerName, DockerImageName, OtherTags.<any string>, LogFields.<any "
        "string>]\n\t- given path prefix order has 9 fields whilst format has 3 template "
        "variable in it, these numbers should match\n"}},
      {"outputs:\n  triggers:\n    - {name: t, type: slack}\n    - name: t\n      "
       "notify_content: {advanced_content: '{{ .Nope }}'}",
       {"duplicate trigger output found: t",
        "invalid advanced content for trigger \"t\", err: template: :1:3: executing \"\" at "
        "<.Nope>: map has no entry for key \"Nope\""}},
      {"outputs:\n  triggers:\n    - name: t\n      notify_content:\n        title: '{{ \"{{\" }} "
       ".Tag'\n        custom_fields: {a: '{{ .Host }}', b: '{{ .Nope }}'}\n        "
       "advanced_content: '{{ \"{{\" }}'",
       {"2 errors occurred:\n\t- trigger \"t\" has invalid title: {{ .Tag. Error: template: :1: "
        "unclosed action\n\t- trigger \"t\" has invalid field b: {{ .Nope }}. Error: template: "
        ":1:3: executing \"\" at <.Nope>: map has no entry for key \"Nope\"\n",
        "failed to parse advanced content template for trigger \"t\", err: template: :1: "
        "unclosed action"}},
      // Header and payload values carry tokens: the message names the key, not the value.
      {"outputs:\n  triggers:\n    - name: t\n      payload: {a: 1, b: [x], c: 'tok {{ .Nope "
       "}}'}\n "
       "     custom_headers: {Authorization: 'Bearer secret-token {{ .Missing }}'}",
       {"trigger t has invalid payload field \"c\":\"********\", err: template: :1:7: executing "
        "\"\" at <.Nope>: map has no entry for key \"Nope\"",
        "trigger t has invalid header value \"Authorization\":\"********\", err: template: :1:23: "
        "executing \"\" at <.Missing>: map has no entry for key \"Missing\""}},
      {"outputs:\n  triggers:\n    - {name: t, payload: {a: 1, b: [x, y]}}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(OutputProblems(c.yaml), c.errors);
  }
  // The table above expects no error from this kind of entry. Here the switch is on and the same
  // missing endpoint and token are reported, which shows that the silence comes from the switch
  // and not from the splunk check.
  EXPECT_THAT(
      OutputProblems("outputs:\n  streams:\n    - {integration_name: i, type: splunk}\n", true),
      ElementsAre("endpoint, token is required for splunk stream"))
      << "integration entries are checked with the first switch on";
  // A port no socket takes fails the run it starts, so it is refused wherever it comes from.
  EXPECT_THAT(OutputProblems("outputs:\n  streams:\n    - {integration_name: i, type: fqport, "
                             "host: h, port: 70000}\n"),
              ElementsAre("port 70000 is out of range 1-65535 for fqport stream i"));
}

// Checks the workflows against fixed name tables instead of names gathered from the document, so a
// row needs no inputs, processors or outputs of its own. A name outside the tables, such as x, z
// or nope, is undefined by design; adding it to a table would silence the rows that rely on it.
// Conditions are the exception: they are read from workflow_conditions in the document.
std::vector<std::string> WorkflowProblems(std::string_view yaml) {
  Config cfg = Doc(yaml);
  // h and hb are listed as ordinary labels and again in the health and heartbeat sets below. Both
  // are needed: the label table makes the reference valid, and the special set limits the label to
  // a single workflow.
  const NameSet processors = {"p", "q"}, triggers = {"t"}, streams = {"s"}, archives = {"a1", "a2"},
                labels = {"", "l", "m", "h", "hb"}, thresholds = {"th"};
  const FilterMap filters = {{"f", "regex"}, {"e", "enrichment"}};
  const NameSet health = {"h"}, heartbeat = {"hb"};
  multierr::Error errs;
  // The tables are passed by position, and eight of the nine have the type NameSet, so swapping
  // two of them still compiles and shows up only as odd errors in the rows. Keep this order in
  // step with the declaration.
  ValidateWorkflows(
      cfg,
      {processors, triggers, streams, archives, labels, thresholds, filters, health, heartbeat}, {},
      errs);
  return Texts(errs);
}

// A reference that still holds a Param template is not looked up. The row with '{{ Param "p" }}'
// as its filter passes although the filter table has no p. For an undefined processor listed
// twice, both uses are reported as undefined and the repetition is reported once, after them.
TEST(WorkflowWorkflows, NamesReferencesAndSingleWorkflowInputs) {
  // The archive rule compares a workflow with the previous one that has an archive: w, x and y
  // give the pairs w and x, then x and y, while a1 and a2 together in w are fine. The heartbeat
  // label is counted by use, so hb listed twice in workflow a already breaks the rule, and the
  // message names a as the first place. An empty condition name is refused even though a condition
  // with an empty name is defined.
  const Case cases[] = {
      {"workflows:\n  my.flow: {input_labels: [l]}\n  My_Flow-2: {input_labels: [l]}",
       {"incorrect name for workflow my.flow, it can only contains alphanumerical characters "
        "(a-z and 0-9) or - (dash) or _ (underscore)"}},
      {"workflows:\n  fq-agent-stats-workflow: {input_labels: [x]}",
       {"invalid workflow name, fq-agent-stats-workflow is a reserved name",
        "undefined label x in workflow fq-agent-stats-workflow"}},
      {"workflows:\n  w: {input_labels: [l], processors: [z, z]}",
       {"processor z in workflow w is not defined", "processor z in workflow w is not defined",
        "duplicate processor z in workflow w"}},
      {"workflows:\n  w: {input_labels: [l], processors: ['{{ Param \"p\" }}'], filter: '{{ Param "
       "\"p\" }}'}",
       {}},
      {"workflows:\n  w: {input_labels: []}", {"workflow w has no input labels"}},
      {"workflows:\n  w: {input_labels: [l], destinations: [s, t, a1, a2, nope], thresholds: "
       "[th, x]}\n  x: {input_labels: [l], destinations: [a1]}\n  y: {input_labels: [l], "
       "destinations: [a2]}",
       {"destination nope in workflow w is not defined in streams/archives/triggers",
        "undefined threshold x in workflow w",
        "there can be at most one workflow with archive destinations. Found archive destinations "
        "in workflows w and x",
        "there can be at most one workflow with archive destinations. Found archive destinations "
        "in workflows x and y"}},
      {"workflows:\n  a: {input_labels: [h, hb, hb]}\n  b: {input_labels: [h, l]}",
       {"agent heartbeat inputs can only be defined in single workflow. It is already defined in "
        "a",
        "agent components health inputs can only be defined in single workflow. It is already "
        "defined in a"}},
      {"workflow_conditions:\n  - {name: c1, type: on_demand}\n  - {name: c2, type: weekly}\n  - "
       "{name: '', type: on_demand}\nworkflows:\n  w: {input_labels: [l], conditions: [c1, c2, "
       "c3, '']}",
       {"undefined condition type weekly found for c2 in workflow w",
        "condition with name c3 referenced in workflow w, but not defined in workflow_conditions "
        "globally",
        "not allowed for empty condition name in workflow w"}},
      {"workflows:\n  w: {input_labels: [l], filter: nope, filters: [e, f, f]}",
       {"undefined filter nope in workflow w",
        "filter e referred in workflow w with type enrichment can only be defined as a source "
        "level filter",
        "filter \"f\" is repeated unnecessarily in workflow w"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(WorkflowProblems(c.yaml), c.errors);
  }

  // This workflow has no input labels and names an undefined processor, two things the rows above
  // report. With skip_references set, neither appears, but the reserved name is still caught, so
  // the name checks run regardless of the switch.
  Config cfg = Doc("workflows:\n  fq-k8s-traffic-workflow: {processors: [x]}\n");
  multierr::Error errs;
  ValidationSwitches skip;
  skip.skip_references = true;
  const NameSet none;
  ValidateWorkflows(cfg, {none, none, none, none, none, none, {}, none, none}, skip, errs);
  EXPECT_THAT(Texts(errs),
              ElementsAre("invalid workflow name, fq-k8s-traffic-workflow is a reserved name"))
      << "the second switch skips the references";

  // Process groups have a validator of their own, so they are tested apart from InputProblems. The
  // parsed document is a temporary; it lives until the end of the call expression, which is long
  // enough because the results are read from groups afterwards. Include patterns are reported
  // before exclude patterns, and the valid ok adds nothing.
  multierr::Error groups;
  ValidateProcessGroups(
      Doc("inputs:\n  process_stats:\n    groups:\n      - include: {cmds: ['(']}\n        "
          "exclude: {cmds: ['[', ok]}\n")
          .Sources.ProcessStats.ProcessGroups,
      groups);
  EXPECT_THAT(Texts(groups),
              ElementsAre("invalid include cmdline regex: error parsing regexp: missing ): (",
                          "invalid exclude cmdline regex: error parsing regexp: missing ]: ["));
}

// Runs the full validation and returns the complete message, or an empty string on success. Unlike
// the helpers above it does not split the errors, so the count line, the tabs and the line breaks
// are all part of what is compared.
std::string Validation(std::string_view yaml) {
  Config cfg = Doc(yaml);
  auto r = cfg.Validate();
  return r ? std::string() : r.error().message();
}

TEST(WorkflowValidation, WholeDocumentsInStepOrder) {
  EXPECT_EQ(Validation("version: v2\n"), "") << "no error at all, not an empty list";
  // A single problem is still wrapped in the list form, with the plural "errors" even for a count
  // of 1.
  EXPECT_EQ(Validation("workflows:\n  w: {input_labels: [nope]}\n"),
            "1 errors occurred:\n\t- undefined label nope in workflow w\n");

  // The name describes the rule under test and serves as the trace, since the documents are long;
  // the text must match to the last newline.
  struct Golden {
    std::string_view name;
    std::string_view yaml;
    std::string_view text;
  };
  // These rules need several sections at once. A name used by three kinds gives two errors, one
  // for each use after the first. The ignore_after limit is inclusive: with a 30s reporting
  // frequency 6h passes and 6h1s fails, while 9h passes because report_with_original_timestamp is
  // false. The heartbeat labels 'a, hb' must be split and trimmed, or hb would not match the label
  // used in w1 and w2.
  const Golden cases[] = {
      {"a stream and a trigger share a name",
       "outputs:\n  streams:\n    - {name: a, type: humio}\n  triggers:\n    - {name: a}\n",
       "1 errors occurred:\n\t- all outputs (streams, archives and triggers) must have unique "
       "names. Found duplicate: a\n"},
      {"three kinds share a name",
       "outputs:\n  streams:\n    - {name: a, type: humio}\n  archives:\n    - {name: a, type: "
       "blob}\n  triggers:\n    - {name: a}\n",
       "2 errors occurred:\n\t- all outputs (streams, archives and triggers) must have unique "
       "names. Found duplicate: a\n\t- all outputs (streams, archives and triggers) must have "
       "unique names. Found duplicate: a\n"},
      {"a label and a processor in two workflows",
       "processors:\n  regexes:\n    - {name: p, pattern: x}\nworkflows:\n  a: {input_labels: "
       "[''], processors: [p]}\n  b: {input_labels: [''], processors: [p]}\n",
       "1 errors occurred:\n\t- duplicate (input: \"\", processor: \"p\") pair found on workflow "
       "\"b\". This is not allowed. Remove any duplicate inputs/processors by re-arranging your "
       "workflows to have unique input-processor pairs\n"},
      {"late arrival beyond the cluster's reports",
       "processors:\n  cluster: {name: c, num_of_clusters: 1, reporting_frequency: 30s}\ninputs:\n "
       " "
       "files:\n    - late_arrival_handling: {patterns: {ignore_after: 6h, "
       "report_with_original_timestamp: true}}\n    - late_arrival_handling: {patterns: "
       "{ignore_after: 6h1s, report_with_original_timestamp: true}}\n    - "
       "late_arrival_handling: {patterns: {ignore_after: 9h, report_with_original_timestamp: "
       "false}}\n",
       "1 errors occurred:\n\t- field error, ignore_after cannot be greater than 6h0m0s for "
       "cluster reporting frequency 30s\n"},
      {"heartbeat labels are trimmed like the others",
       "inputs:\n  agent_heartbeat: {labels: 'a, hb'}\nworkflows:\n  w1: {input_labels: [hb]}\n  "
       "w2: {input_labels: [hb]}\n",
       "1 errors occurred:\n\t- agent heartbeat inputs can only be defined in single workflow. It "
       "is already defined in w1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validation(c.yaml), c.text);
  }

  // One problem per step, reported in the order of the steps.
  constexpr std::string_view kEverySection = R"(processors:
  regexes:
    - pattern: x
      interval: 2s
  cluster: {name: c, num_of_clusters: 1, reporting_frequency: 30s}
filters:
  - {name: f, pattern: '('}
imports:
  - {name: i}
inputs:
  ports:
    - {protocol: sctp}
  files:
    - late_arrival_handling: {patterns: {ignore_after: 7h, report_with_original_timestamp: true}}
  process_stats:
    groups:
      - include: {cmds: ['(']}
outputs:
  streams:
    - {name: s, type: kafka}
  archives:
    - {name: a, type: ftp}
  triggers:
    - {name: s, payload: {x: '{{ .Nope }}'}}
agent_settings:
  capture_flush_mode: sometimes
thresholds:
  - {name: t, operator: '<'}
workflows:
  w.1: {input_labels: [nope]}
)";
  // The steps do not follow the document: the unnamed regex rule is reported first for its missing
  // name, later for its 2s interval and the prefix clash, and last for its invalid name. The empty
  // name clashes with c because an empty string is a prefix of any name. The stream and trigger
  // named s produce the duplicate error after their own errors. The count of 17 covers top-level
  // entries; a nested list, as for the archive, counts as one and ends with its own newline, which
  // leaves a blank line. A new step changes both the count and the list.
  EXPECT_EQ(Validation(kEverySection),
            "17 errors occurred:\n"
            "\t- Name field of Config.ProcessingRules.RegexRules[0].RuleCommons.Name is "
            "required.\n"
            "\t- regex filter \"f\" has invalid pattern, err: error parsing regexp: missing ): (\n"
            "\t- import no. 1 cannot be imported: its conf_id or pack_id is empty\n"
            "\t- protocol sctp is not support by port inputs\n"
            "\t- field error, ignore_after cannot be greater than 6h0m0s for cluster reporting "
            "frequency 30s\n"
            "\t- invalid include cmdline regex: error parsing regexp: missing ): (\n"
            "\t- endpoint, topic is required for kafka stream\n"
            "\t- 1 errors occurred:\n\t- unknown archive destination type ftp\n\n"
            "\t- trigger s has invalid payload field \"x\":\"********\", err: template: :1:3: "
            "executing \"\" at <.Nope>: map has no entry for key \"Nope\"\n"
            "\t- all outputs (streams, archives and triggers) must have unique names. Found "
            "duplicate: s\n"
            "\t- interval for processor  is lower than minimum allowed: 2s < 5s\n"
            "\t- a processor name must not be a prefix of another processor to avoid metric name "
            "overlap. Found \"\" and \"c\"\n"
            "\t- capture flush mode sometimes is not valid\n"
            "\t- threshold t must have one of metric_name or metric_name_pattern\n"
            "\t- incorrect name for workflow w.1, it can only contains alphanumerical characters "
            "(a-z and 0-9) or - (dash) or _ (underscore)\n"
            "\t- undefined label nope in workflow w.1\n"
            "\t- failed to validate regex rule with name \"\", err: 1 errors occurred:\n\t- "
            "invalid name: \"\"\n\n");
}

}  // namespace
}  // namespace fq::config::v2
