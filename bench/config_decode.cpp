// Strict decoding of a 500-node graph document into its records, against building the YAML
// tree that the decoder starts from.
#include <benchmark/benchmark.h>

#include <string>

#include "fq/base/format.h"
#include "fq/codec/yaml.h"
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

void BM_ConfigDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = fq::config::v3::Unmarshal(Text());
    if (!cfg) state.SkipWithError(cfg.error().message().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_ConfigDecode);

void BM_ParseYamlNodeBaseline(benchmark::State& state) {
  for (auto _ : state) {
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
      },
      {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true"});
}
