// The smallest node of every registered node type, as a configuration document holds it, for
// the contract test of registered nodes. A new node type adds its line here; the contract test
// fails for a registered type without one. Every sample is named "n".
#pragma once

#include <map>
#include <string>

namespace fq::graph::testing {

// Maps a registered type name to one YAML flow mapping. `SampleOf` in nodes.cpp puts the text
// behind `nodes:` and a dash, parses it, and returns an error unless exactly one node named "n"
// results. The name matters further on: `NodeRun` registers the memory input's channels under "n",
// and the finished graph is searched for "n". Keep the key equal to the `type` inside its text,
// because the lookup goes by the key while the graph is built from the parsed document.
inline const std::map<std::string, std::string>& MinimalNodes() {
  // Built once, on the first call. An initializer list with a repeated key keeps one of the
  // entries without an error. Each text is read twice, first by C++ and then by YAML, so quoting
  // matters: a comma or brace meant as a value needs quotes, as in `delimiter: ','`, and `command:
  // 'true'` stays a string instead of a boolean. In `top_k` the raw literal leaves both
  // backslashes of `\\w`, and the double-quoted YAML string turns them into `\w`. Listeners use
  // port 0, which lets the system pick a free port, so samples do not compete for a fixed one.
  static const std::map<std::string, std::string> nodes = {
      // inputs
      {"file_input", "{name: n, type: file_input, path: /var/log/app.log}"},
      {"memory_input", "{name: n, type: memory_input}"},
      {"kubernetes_input", "{name: n, type: kubernetes_input, include: ['k8s_namespace=shop']}"},
      {"k8s_traffic_input", "{name: n, type: k8s_traffic_input}"},
      {"fq_agent_stats_input", "{name: n, type: fq_agent_stats_input}"},
      {"fq_system_stats_input", "{name: n, type: fq_system_stats_input}"},
      {"fq_container_stats_input", "{name: n, type: fq_container_stats_input}"},
      {"fq_pipeline_io_stats_input", "{name: n, type: fq_pipeline_io_stats_input}"},
      {"fq_component_health_input", "{name: n, type: fq_component_health_input}"},
      {"fq_node_health_input", "{name: n, type: fq_node_health_input}"},
      {"fq_k8s_metrics_input", "{name: n, type: fq_k8s_metrics_input}"},
      {"tcp_input", "{name: n, type: tcp_input, port: 0, listen: 127.0.0.1}"},
      {"udp_input", "{name: n, type: udp_input, port: 0, listen: 127.0.0.1}"},
      {"http_input", "{name: n, type: http_input, port: 0, listen: 127.0.0.1}"},
      {"fluentd_input", "{name: n, type: fluentd_input, port: 0, listen: 127.0.0.1}"},
      {"splunk_hec_input", "{name: n, type: splunk_hec_input, port: 0, listen: 127.0.0.1}"},
      {"docker_input", "{name: n, type: docker_input, include: ['docker_image_name=nginx']}"},
      {"demo_input", "{name: n, type: demo_input, speed: 1s, error_interval: 1m, error_count: 2}"},
      {"exec_input", "{name: n, type: exec_input, command: 'true', run_interval: 1h}"},
      // destinations: a receiver that is down at start is not an error
      {"tcp_output", "{name: n, type: tcp_output, host: 127.0.0.1, port: 4555}"},
      {"fluentd_output", "{name: n, type: fluentd_output, host: 127.0.0.1, port: 4555}"},
      {"http_output", "{name: n, type: http_output, endpoint: \"http://127.0.0.1:4555/\"}"},
      {"splunk_output",
       "{name: n, type: splunk_output, endpoint: \"http://127.0.0.1:4555/services/collector\", "
       "token: t}"},
      {"sumologic_output",
       "{name: n, type: sumologic_output, endpoint: \"http://127.0.0.1:4555/receiver\"}"},
      {"elastic_output",
       "{name: n, type: elastic_output, address: [\"http://127.0.0.1:4555\"], index: logs}"},
      {"openmetrics_output",
       "{name: n, type: openmetrics_output, endpoint: \"http://127.0.0.1:4555/metrics\"}"},
      {"datadog_output",
       "{name: n, type: datadog_output, api_key: k, log_host: \"127.0.0.1:4555\", "
       "metric_host: \"127.0.0.1:4555\", event_host: \"127.0.0.1:4555\"}"},
      // archive outputs: nothing is stored before an archive arrives
      {"s3_output",
       "{name: n, type: s3_output, bucket: b, region: us-east-1, aws_key_id: k, aws_sec_key: s}"},
      {"gcs_output", "{name: n, type: gcs_output, bucket: b, hmac_access_key: k, hmac_secret: s}"},
      {"minio_output",
       "{name: n, type: minio_output, bucket: b, access_key: k, secret_key: s, "
       "endpoint: \"http://127.0.0.1:4555\"}"},
      {"zenko_output",
       "{name: n, type: zenko_output, bucket: b, access_key: k, secret_key: s, "
       "endpoint: \"http://127.0.0.1:4555\"}"},
      {"ibm_object_storage_output",
       "{name: n, type: ibm_object_storage_output, bucket: b, access_key: k, secret_key: s, "
       "endpoint: \"http://127.0.0.1:4555\"}"},
      {"digitalocean_spaces_output",
       "{name: n, type: digitalocean_spaces_output, bucket: b, access_key: k, secret_key: s, "
       "endpoint: \"http://127.0.0.1:4555\"}"},
      {"blob_output",
       "{name: n, type: blob_output, account_name: a, account_key: a2V5, container: c}"},
      {"localstorage_output",
       "{name: n, type: localstorage_output, mounted_path: /tmp/fq-archive-sample}"},
      // backend outputs
      {"fq_patterns_output", "{name: n, type: fq_patterns_output}"},
      {"fq_archive_output", "{name: n, type: fq_archive_output}"},
      {"fq_metrics_output", "{name: n, type: fq_metrics_output}"},
      {"fq_health_output", "{name: n, type: fq_health_output}"},
      // notifier outputs: an endpoint nobody serves
      {"slack_output", "{name: n, type: slack_output, endpoint: \"http://127.0.0.1:9/hook\"}"},
      {"teams_output", "{name: n, type: teams_output, endpoint: \"http://127.0.0.1:9/hook\"}"},
      {"webhook_output",
       "{name: n, type: webhook_output, endpoint: \"http://127.0.0.1:9/hook\", payload: '{}'}"},
      // processors
      {"base64_decode", "{name: n, type: base64_decode}"},
      {"gzip_decompress", "{name: n, type: gzip_decompress}"},
      {"extract_json_field", "{name: n, type: extract_json_field, field_path: message}"},
      {"enrich", "{name: n, type: enrich}"},
      {"log_to_metric", "{name: n, type: log_to_metric, pattern: error}"},
      {"log_to_pattern", "{name: n, type: log_to_pattern}"},
      {"observer", "{name: n, type: observer}"},
      {"opentsdb_parse", "{name: n, type: opentsdb_parse}"},
      {"log_level_detector", "{name: n, type: log_level_detector, pattern: '(ERROR|WARN|INFO)'}"},
      {"mask", "{name: n, type: mask, pattern: x}"},
      {"regex_filter", "{name: n, type: regex_filter, pattern: x}"},
      {"ratio", "{name: n, type: ratio, success_pattern: ok, failure_pattern: fail}"},
      {"route", "{name: n, type: route}"},
      {"source_manipulate",
       "{name: n, type: source_manipulate, target_source_type: file, "
       "source_field_overrides: [{field: file_path, expression: '\"/a\"'}, "
       "{field: file_glob_path, expression: '\"/*\"'}]}"},
      {"split_with_delimiter", "{name: n, type: split_with_delimiter, delimiter: ','}"},
      {"threshold", "{name: n, type: threshold, filter: 'true', condition: 'value > 1.0'}"},
      {"top_k", R"yaml({name: n, type: top_k, pattern: "(?P<user>\\w+)", k: 1})yaml"},
      {"log_transform",
       "{name: n, type: log_transform, transformations: [{field_path: env, "
       "operation: upsert, value: '\"prod\"'}]}"},
      {"output_transform", "{name: n, type: output_transform}"},
      // what the engine puts behind inputs and in front of destinations
      {"incoming_stats_processor", "{name: n, type: incoming_stats_processor}"},
      {"item_buffered", "{name: n, type: item_buffered}"},
      {"archive_buffered", "{name: n, type: archive_buffered}"},
  };
  // Returning a reference to the one static map is required, not just cheaper: `SampleOf` calls
  // this function once for `find` and again for `end()`, and comparing those iterators is valid
  // only if both belong to the same map. The map is const and lasts until static destruction, so
  // callers may hold the reference. Lookup is by key, so the order of the rows and their grouping
  // serve the reader alone.
  return nodes;
}

}  // namespace fq::graph::testing
