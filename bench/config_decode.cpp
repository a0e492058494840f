// Strict decoding of a 500-node graph document into its records, and the expansion, strict
// decoding and whole validation of a workflow document of 200 workflows, 500 inputs and 200
// rules, each against building the YAML tree that the decoder starts from.
#include <benchmark/benchmark.h>

#include <string>

#include "fq/base/format.h"
#include "fq/codec/yaml.h"
#include "fq/config/v2/config.h"
#include "fq/config/v3/config.h"
#include "ratio_reporter.h"

namespace {

std::string Document(int nodes) {
  static constexpr std::string_view kNodes[] = {
      "  - name: tail%d\n    type: file_input\n    path: /var/log/app%d/*.log\n    exclude: "
      "['\\.gz$']\n    enable_persisting_cursor: true\n    line_pattern: ^\\d{4}\n",
      "  - name: route%d\n    type: route\n    paths:\n      - path: errors\n        condition: "
      "item[\"level\"] == \"error\"\n        exit_if_matched: true\n      - path: rest%d\n        "
      "condition: 'true'\n",
      "  - name: l2m%d\n    type: log_to_metric\n    pattern: (?P<method>\\w+) (?P<latency>\\d+)\n "
      "   interval: 1m\n    retention: 1h\n    enabled_stats: [count, p95, p99]\n    "
      "dimension_groups:\n      - dimensions: [method]\n        numeric_dimension: latency\n     "
      "   interval: 2m\n    group_by: ['item.attrs.host%d']\n",
      "  - name: s3_%d\n    type: s3_output\n    bucket: logs%d\n    region: us-west-2\n    "
      "aws_key_id: id\n    aws_sec_key: secret\n    encoding: parquet\n    compression: zstd\n    "
      "path_prefix:\n      order: [Year, Month, Day, 15Minute]\n      format: "
      "'y=%%s/m=%%s/d=%%s/q=%%s'\n    flush_interval: 5m\n    max_byte_limit: 16MiB\n",
      "  - name: tcp%d\n    type: tcp_input\n    port: %d\n    read_timeout: 30s\n    tls:\n      "
      "ca_file: /etc/ca.pem\n      crt_file: /etc/crt.pem\n      key_file: /etc/key.pem\n",
  };
  std::string out = "version: v3\nsettings:\n  tag: bench\n  log:\n    level: info\nnodes:\n";
  for (int i = 0; i < nodes; ++i) {
    out += fq::Sprintf(std::string(kNodes[i % 5]), i, 1000 + i);
  }
  out += "links:\n";
  for (int i = 0; i + 1 < nodes; ++i) {
    out += fq::Sprintf("  - from: n%d\n    to: n%d\n", i, i + 1);
  }
  return out;
}

const std::string& Text() {
  static const std::string text = Document(500);
  return text;
}

// Inputs of five kinds with filters and late arrival, regex, top-K and trace rules, a stream
// and a trigger per workflow; every workflow reads its own label into its own processor.
std::string WorkflowDocument(int workflows, int inputs, int rules) {
  std::string out =
      "version: v2\nagent_settings:\n  tag: bench\n  log:\n    level: info\nfilters:\n  - {name: "
      "errors, pattern: 'error|fail'}\n  - {name: mask, type: mask, predefined_pattern: "
      "credit_card}\ninputs:\n  files:\n";
  for (int i = 0; i < inputs; ++i) {
    out += fq::Sprintf(
        "    - labels: 'l%d, all'\n      path: /var/log/app%d/*.log\n      exclude: ['\\.gz$']\n   "
        " "
        "  filters: [errors]\n      late_arrival_handling: {patterns: {ignore_after: 1h, "
        "report_with_original_timestamp: true}}\n",
        i % workflows, i);
  }
  out +=
      "processors:\n  cluster: {name: patterns, num_of_clusters: 50, reporting_frequency: "
      "1m}\n  regexes:\n";
  for (int i = 0; i < rules; ++i) {
    out += fq::Sprintf(
        "    - name: rule%d_x\n      pattern: '(?P<method>\\w+) (?P<code>\\d{3}) "
        "(?P<latency>\\d+)'\n      dimensions: [method, code]\n      numeric_dimension: latency\n "
        "     interval: 1m\n      retention: 1h\n      enabled_stats: [count, p95]\n      filters: "
        "[mask]\n",
        i);
  }
  out += "outputs:\n  streams:\n";
  for (int i = 0; i < workflows; ++i) {
    out += fq::Sprintf(
        "    - {name: s%d, type: kafka, endpoint: 'broker:9092', topic: t, message_template: "
        "{title: '{{ .Title }}'}}\n",
        i);
  }
  out += "  triggers:\n";
  for (int i = 0; i < workflows; ++i) {
    out += fq::Sprintf(
        "    - {name: t%d, type: webhook, endpoint: 'http://hook', payload: {text: '{{ .Tag "
        "}}'}}\n",
        i);
  }
  out += "workflows:\n";
  for (int i = 0; i < workflows; ++i) {
    out += fq::Sprintf(
        "  w%d:\n    input_labels: [l%d]\n    processors: [rule%d_x]\n    destinations: [s%d, "
        "t%d]\n",
        i, i, i % rules, i, i);
  }
  return out;
}

const std::string& WorkflowText() {
  static const std::string text = WorkflowDocument(200, 500, 200);
  return text;
}

void BM_WorkflowDecodeValidate(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    auto cfg = fq::config::v2::Unmarshal(WorkflowText());
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      break;
    }
    if (auto v = cfg->Validate(); !v) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(WorkflowText().size()));
}
BENCHMARK(BM_WorkflowDecodeValidate);

void BM_WorkflowParseYamlNodeBaseline(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    auto node = fq::codec::ParseYamlNode(WorkflowText());
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(WorkflowText().size()));
}
BENCHMARK(BM_WorkflowParseYamlNodeBaseline);

void BM_ConfigDecode(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    auto cfg = fq::config::v3::Unmarshal(Text());
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_ConfigDecode);

void BM_ParseYamlNodeBaseline(benchmark::State& state) {
  for (auto _ : fq::bench::Counted(state)) {
    auto node = fq::codec::ParseYamlNode(Text());
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_ParseYamlNodeBaseline);

}  // namespace

int main(int argc, char** argv) {
  return fq::bench::RunWithRatios(
      argc, argv,
      [](const fq::bench::RatioReporter& r) {
        fq::bench::PrintTimeRatio("config_decode", r.CpuPerIteration("BM_ConfigDecode"),
                                  r.CpuPerIteration("BM_ParseYamlNodeBaseline"));
        fq::bench::PrintTimeRatio("config_decode (workflow document, with validation)",
                                  r.CpuPerIteration("BM_WorkflowDecodeValidate"),
                                  r.CpuPerIteration("BM_WorkflowParseYamlNodeBaseline"));
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
