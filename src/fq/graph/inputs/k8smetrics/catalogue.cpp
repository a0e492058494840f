/*
 * Holds the tables that decide which Prometheus series are collected from cAdvisor, the kubelet
 * and the node exporter, and under which metric name, type and attributes each one goes out. The
 * cAdvisor table also feeds two quick membership tests: one on a bare metric name, and one on a
 * whole text line that rejects most foreign names by their first bytes before the name is cut out.
 * Both derive their lookup data from the table on first use, so a new table entry needs no second
 * edit. Attributes are then picked from a parsed line by the keys its entry lists.
 */
#include "fq/graph/inputs/k8smetrics/catalogue.h"

#include <array>
#include <cstring>

#include "fq/base/format.h"

namespace fq::graph::inputs::k8smetrics {

// Each entry maps a series name, matched exactly and with its case, to the outgoing name, the type
// and the labels to keep. A trailing "_total" is left out of the outgoing name:
// "container_cpu_usage_seconds_total" becomes "fq_k8s_metric_container_cpu_usage_seconds.value",
// with the label "cpu". The map is built once, on the first call, and is deliberately not deleted,
// because InCAdvisorCatalogue keeps views into its keys and callers hold references that must stay
// valid even during static destruction.
const Catalogue& CAdvisorCatalogue() {
  static const Catalogue* c = new Catalogue{
      {"container_cpu_cfs_throttled_periods_total",
       {"fq_k8s_metric_container_cpu_cfs_throttled_periods.value", "value", {}}},
      {"container_cpu_cfs_periods_total",
       {"fq_k8s_metric_container_cpu_cfs_periods.value", "value", {}}},
      {"container_cpu_cfs_throttled_seconds_total",
       {"fq_k8s_metric_container_cpu_cfs_throttled_seconds.value", "value", {}}},
      {"container_spec_cpu_period", {"fq_k8s_metric_container_spec_cpu_period.value", "value", {}}},
      {"container_last_seen", {"fq_k8s_metric_container_last_seen.value", "value", {}}},
      {"container_memory_usage_bytes",
       {"fq_k8s_metric_container_memory_usage_bytes.value", "value", {}}},
      {"container_processes", {"fq_k8s_metric_container_processes.value", "value", {}}},
      {"container_cpu_usage_seconds_total",
       {"fq_k8s_metric_container_cpu_usage_seconds.value", "value", {"cpu"}}},
      {"container_fs_writes_bytes_total",
       {"fq_k8s_metric_container_fs_writes_bytes.value", "value", {"device"}}},
      {"container_fs_reads_bytes_total",
       {"fq_k8s_metric_container_fs_reads_bytes.value", "value", {"device"}}},
      {"container_network_receive_bytes_total",
       {"fq_k8s_metric_container_network_receive_bytes.value", "value", {"interface"}}},
      {"container_network_receive_errors_total",
       {"fq_k8s_metric_container_network_receive_errors.value", "value", {"interface"}}},
      {"container_network_receive_packets_dropped_total",
       {"fq_k8s_metric_container_network_receive_packets_dropped.value", "value", {"interface"}}},
      {"container_network_receive_packets_total",
       {"fq_k8s_metric_container_network_receive_packets.value", "value", {"interface"}}},
      {"container_network_transmit_bytes_total",
       {"fq_k8s_metric_container_network_transmit_bytes.value", "value", {"interface"}}},
      {"container_network_transmit_errors_total",
       {"fq_k8s_metric_container_network_transmit_errors.value", "value", {"interface"}}},
      {"container_network_transmit_packets_dropped_total",
       {"fq_k8s_metric_container_network_transmit_packets_dropped.value", "value", {"interface"}}},
      {"container_network_transmit_packets_total",
       {"fq_k8s_metric_container_network_transmit_packets.value", "value", {"interface"}}},
  };
  return *c;
}

// A histogram takes up to three entries here, since Prometheus exposes it as separate series:
// "_sum" and "_count" go out as plain values, while "_bucket" goes out as type "histogram" under
// the base name. Bucket entries also ask for "bucket_start" and "bucket_end". Prometheus itself
// labels a bucket with "le", so these two have to be in the line's attributes before
// ObtainMetricAttributes runs, or they come out as empty strings.
const Catalogue& KubeletCatalogue() {
  static const Catalogue* c = new Catalogue{
      {"kubelet_node_config_error", {"fq_k8s_metric_kubelet_node_config_error.value", "value", {}}},
      {"kubelet_pleg_relist_duration_seconds_sum",
       {"fq_k8s_metric_kubelet_pleg_relist_duration_seconds_sum.value", "value", {}}},
      {"kubelet_pleg_relist_duration_seconds_count",
       {"fq_k8s_metric_kubelet_pleg_relist_duration_seconds_count.value", "value", {}}},
      {"kubelet_pleg_relist_interval_seconds_sum",
       {"fq_k8s_metric_kubelet_pleg_relist_interval_seconds_sum.value", "value", {}}},
      {"kubelet_pleg_relist_interval_seconds_count",
       {"fq_k8s_metric_kubelet_pleg_relist_interval_seconds_count.value", "value", {}}},
      {"kubelet_pod_start_duration_seconds_sum",
       {"fq_k8s_metric_kubelet_pod_start_duration_seconds_sum.value", "value", {}}},
      {"kubelet_pod_start_duration_seconds_count",
       {"fq_k8s_metric_kubelet_pod_start_duration_seconds_count.value", "value", {}}},
      {"kubelet_running_pods", {"fq_k8s_metric_kubelet_running_pods.value", "value", {}}},
      {"process_cpu_seconds_total", {"fq_k8s_metric_process_cpu_seconds.value", "value", {}}},
      {"process_resident_memory_bytes",
       {"fq_k8s_metric_process_resident_memory_bytes.value", "value", {}}},
      {"kubelet_cgroup_manager_duration_seconds_bucket",
       {"fq_k8s_metric_kubelet_cgroup_manager_duration_seconds.histogram",
        "histogram",
        {"operation_type", "bucket_start", "bucket_end"}}},
      {"kubelet_cgroup_manager_duration_seconds_sum",
       {"fq_k8s_metric_kubelet_cgroup_manager_duration_seconds_sum.value",
        "value",
        {"operation_type"}}},
      {"kubelet_cgroup_manager_duration_seconds_count",
       {"fq_k8s_metric_kubelet_cgroup_manager_duration_seconds_count.value",
        "value",
        {"operation_type"}}},
      {"kubelet_pleg_relist_duration_seconds_bucket",
       {"fq_k8s_metric_kubelet_pleg_relist_duration_seconds.histogram",
        "histogram",
        {"bucket_start", "bucket_end"}}},
      {"kubelet_pleg_relist_interval_seconds_bucket",
       {"fq_k8s_metric_kubelet_pleg_relist_interval_seconds.histogram",
        "histogram",
        {"bucket_start", "bucket_end"}}},
      {"kubelet_pod_start_duration_seconds_bucket",
       {"fq_k8s_metric_kubelet_pod_start_duration_seconds.histogram",
        "histogram",
        {"bucket_start", "bucket_end"}}},
      {"kubelet_pod_worker_duration_seconds_bucket",
       {"fq_k8s_metric_kubelet_pod_worker_duration_seconds.histogram",
        "histogram",
        {"operation_type", "bucket_start", "bucket_end"}}},
      {"kubelet_pod_worker_duration_seconds_sum",
       {"fq_k8s_metric_kubelet_pod_worker_duration_seconds_sum.value",
        "value",
        {"operation_type"}}},
      {"kubelet_pod_worker_duration_seconds_count",
       {"fq_k8s_metric_kubelet_pod_worker_duration_seconds_count.value",
        "value",
        {"operation_type"}}},
      {"kubelet_running_containers",
       {"fq_k8s_metric_kubelet_running_containers.value", "value", {"container_state"}}},
      {"kubelet_runtime_operations_duration_seconds_bucket",
       {"fq_k8s_metric_kubelet_runtime_operations_duration_seconds.histogram",
        "histogram",
        {"operation_type", "bucket_start", "bucket_end"}}},
      {"kubelet_runtime_operations_duration_seconds_sum",
       {"fq_k8s_metric_kubelet_runtime_operations_duration_seconds_sum.value",
        "value",
        {"operation_type"}}},
      {"kubelet_runtime_operations_duration_seconds_count",
       {"fq_k8s_metric_kubelet_runtime_operations_duration_seconds_count.value",
        "value",
        {"operation_type"}}},
      {"kubelet_runtime_operations_errors_total",
       {"fq_k8s_metric_kubelet_runtime_operations_errors.value", "value", {"operation_type"}}},
      {"kubelet_runtime_operations_total",
       {"fq_k8s_metric_kubelet_runtime_operations.value", "value", {"operation_type"}}},
      {"rest_client_request_duration_seconds_bucket",
       {"fq_k8s_metric_rest_client_request_duration_seconds.histogram",
        "histogram",
        {"url", "verb", "bucket_start", "bucket_end"}}},
      {"rest_client_request_duration_seconds_sum",
       {"fq_k8s_metric_rest_client_request_duration_seconds_sum.value", "value", {"url", "verb"}}},
      {"rest_client_request_duration_seconds_count",
       {"fq_k8s_metric_rest_client_request_duration_seconds_count.value",
        "value",
        {"url", "verb"}}},
      {"rest_client_requests_total",
       {"fq_k8s_metric_rest_client_requests.value", "value", {"code", "host", "method"}}},
      {"storage_operation_duration_seconds_bucket",
       {"fq_k8s_metric_storage_operation_duration_seconds.histogram",
        "histogram",
        {"migrated", "operation_name", "status", "volume_plugin", "bucket_start", "bucket_end"}}},
      {"storage_operation_duration_seconds_sum",
       {"fq_k8s_metric_storage_operation_duration_seconds_sum.value",
        "value",
        {"migrated", "operation_name", "status", "volume_plugin"}}},
      {"storage_operation_duration_seconds_count",
       {"fq_k8s_metric_storage_operation_duration_seconds_count.value",
        "value",
        {"migrated", "operation_name", "status", "volume_plugin"}}},
      {"volume_manager_total_volumes",
       {"fq_k8s_metric_volume_manager_total_volumes.value", "value", {"plugin_name", "state"}}},
  };
  return *c;
}

// The outgoing names are lower case with underscores even where the exporter mixes case:
// "node_memory_MemFree_bytes" goes out as "fq_k8s_metric_node_memory_mem_free_bytes.value". The
// key must keep the exporter's spelling, because the lookup compares it exactly.
const Catalogue& NodeExporterCatalogue() {
  static const Catalogue* c = new Catalogue{
      {"node_memory_MemAvailable_bytes",
       {"fq_k8s_metric_node_memory_mem_available_bytes.value", "value", {}}},
      {"node_memory_MemFree_bytes",
       {"fq_k8s_metric_node_memory_mem_free_bytes.value", "value", {}}},
      {"node_memory_MemTotal_bytes",
       {"fq_k8s_metric_node_memory_mem_total_bytes.value", "value", {}}},
      {"node_cpu_seconds_total",
       {"fq_k8s_metric_node_cpu_seconds.value", "value", {"cpu", "mode"}}},
      {"node_disk_read_bytes_total",
       {"fq_k8s_metric_node_disk_read_bytes.value", "value", {"device"}}},
      {"node_disk_read_time_seconds_total",
       {"fq_k8s_metric_node_disk_read_time_seconds.value", "value", {"device"}}},
      {"node_disk_write_time_seconds_total",
       {"fq_k8s_metric_node_disk_write_time_seconds.value", "value", {"device"}}},
      {"node_disk_written_bytes_total",
       {"fq_k8s_metric_node_disk_written_bytes.value", "value", {"device"}}},
      {"node_filesystem_avail_bytes",
       {"fq_k8s_metric_node_filesystem_avail_bytes.value",
        "value",
        {"device", "fstype", "mountpoint"}}},
      {"node_filesystem_free_bytes",
       {"fq_k8s_metric_node_filesystem_free_bytes.value",
        "value",
        {"device", "fstype", "mountpoint"}}},
      {"node_filesystem_size_bytes",
       {"fq_k8s_metric_node_filesystem_size_bytes.value",
        "value",
        {"device", "fstype", "mountpoint"}}},
      {"node_network_receive_bytes_total",
       {"fq_k8s_metric_node_network_receive_bytes.value", "value", {"device"}}},
      {"node_network_receive_drop_total",
       {"fq_k8s_metric_node_network_receive_drop.value", "value", {"device"}}},
      {"node_network_receive_errs_total",
       {"fq_k8s_metric_node_network_receive_errs.value", "value", {"device"}}},
      {"node_network_transmit_bytes_total",
       {"fq_k8s_metric_node_network_transmit_bytes.value", "value", {"device"}}},
      {"node_network_transmit_drop_total",
       {"fq_k8s_metric_node_network_transmit_drop.value", "value", {"device"}}},
      {"node_network_transmit_errs_total",
       {"fq_k8s_metric_node_network_transmit_errs.value", "value", {"device"}}},
  };
  return *c;
}

bool InCAdvisorCatalogue(std::string_view name) {
  // Views of the catalogue's own keys (which live as long as the process) by their length: a
  // name of another length is refused without reading it, one of a catalogued length is
  // compared with the few names of that length.
  constexpr size_t kLongest = 64;
  // Built once, under the language's thread-safe initialisation of local statics, and only read
  // afterwards, so concurrent callers need no lock.
  static const auto* by_length = [] {
    auto* out = new std::array<std::vector<std::string_view>, kLongest>();
    for (const auto& [k, _] : CAdvisorCatalogue()) {
      // Index n holds the names of exactly n bytes, so the last usable index is 63. A longer key
      // is left out here and is found through the map instead.
      if (k.size() < kLongest) (*out)[k.size()].push_back(k);
    }
    return out;
  }();
  // This has to come before the array access, since a length of 64 or more would index past its
  // end.
  if (name.size() >= kLongest) return CAdvisorCatalogue().contains(name);
  for (std::string_view k : (*by_length)[name.size()]) {
    // The lengths are equal by the choice of bucket, so comparing k.size() bytes stays inside both
    // strings. "container_last_seen" and "container_processes" share the bucket for 19 bytes and
    // are told apart here. An empty name meets an empty bucket and never gets this far.
    if (std::memcmp(k.data(), name.data(), k.size()) == 0) return true;
  }
  return false;
}

// The metric name must begin at the first byte of the line, because the filter hashes the line's
// head as it stands. A set bit proves nothing, as other names can share it, so the exact lookup
// still decides; a clear bit is final.
bool NamesCAdvisorMetric(std::string_view line) {
  // A set of the first 16 bytes of the catalogued names, by one bit of 64 each: a line whose
  // bit is clear names none of them. All lines are looked up when a name is shorter.
  constexpr size_t kHead = 16;
  auto bit = [](const char* p) {
    uint64_t a, b;
    // memcpy reads the bytes at any alignment. The value depends on the machine's byte order,
    // which does no harm because the set and the lines are hashed by the same code in the same
    // process.
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    // The shift by 58 keeps the top 6 bits of the 64-bit product, giving 0 to 63, which is a valid
    // shift count for the set. Overflow in the unsigned multiplications simply wraps.
    return ((a ^ (b * 0x9e3779b97f4a7c15ull)) * 0xc2b2ae3d27d4eb4full) >> 58;
  };
  static const uint64_t heads = [&bit] {
    uint64_t out = 0;
    for (const auto& [k, _] : CAdvisorCatalogue()) {
      // A shorter name would be followed in the line by labels or a value within the first 16
      // bytes, so its hash could not be known in advance. Setting every bit turns the filter off
      // rather than losing that metric. The shortest names now are 19 bytes long.
      if (k.size() < kHead) return ~uint64_t{0};
      // Names with the same first 16 bytes share a bit: all the network ones start with
      // "container_networ". The present table has nine different heads, so at most nine of the 64
      // bits are set.
      out |= uint64_t{1} << bit(k.data());
    }
    return out;
  }();
  // The length test guards the 16-byte read. A shorter line skips the filter and goes straight to
  // the exact lookup.
  if (line.size() >= kHead && ((heads >> bit(line.data())) & 1) == 0) return false;
  return InCAdvisorCatalogue(MetricNameOf(line));
}

// Labels that the entry does not list are dropped. For "node_cpu_seconds_total" with cpu="0" and
// an extra label, the result holds "__metric_category", "cpu" as "0" and "mode" as an empty string
// if the line had no mode.
std::map<std::string, std::string> ObtainMetricAttributes(const PrometheusMetric& line,
                                                          const Catalogue& catalogue,
                                                          std::string_view collector_type) {
  std::map<std::string, std::string> out{
      {"__metric_category", Sprintf("%s/%s", "K8s", collector_type)}};
  auto entry = catalogue.find(line.Name);
  // A series outside the catalogue is not an error here; it gets the category alone.
  if (entry == catalogue.end()) return out;
  for (const auto& key : entry->second.attributeKeys) {
    auto it = line.Attributes.find(key);
    // A listed label that the line lacks is still written, as an empty string, so every line of a
    // catalogued series yields the same set of keys.
    out[key] = it == line.Attributes.end() ? std::string() : it->second;
  }
  return out;
}

}  // namespace fq::graph::inputs::k8smetrics
