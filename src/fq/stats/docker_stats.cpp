/*
 * Reads one statistics sample per running container and publishes its figures as gauges. Collect
 * lists the containers and hands each sample to Parse, which works out the figures and passes them
 * to Set, where the gauge is found or made. Processor rates come from the two readings inside a
 * single sample, so the gauges are all that is kept between collections. They are grouped by
 * container ID, which lets Collect drop a stopped container's gauges together. That map has no
 * lock here, so Collect, Values and Stop must not overlap.
 */
#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <set>

#include "fq/base/format.h"
#include "fq/base/string_ext.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"
#include "fq/runtime/host.h"
#include "fq/stats/collectors.h"
#include "fq/stats/internal/engine_json.h"

namespace fq::stats {
namespace json = boost::json;

namespace internal {

// Follows the keys down nested objects and gives null as soon as a step is not an object or lacks
// the key, so callers need not tell the two apart. The result points into `v` and is valid only
// while `v` lives unchanged.
const json::value* Path(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* cur = &v;
  for (auto k : keys) {
    const auto* obj = cur->if_object();
    if (!obj) return nullptr;
    auto it = obj->find(k);
    if (it == obj->end()) return nullptr;
    cur = &it->value();
  }
  return cur;
}

// Null, negative and non-numeric values all become 0, so a figure missing from the sample reads as
// zero instead of failing it. A fraction is cut: 2.9 gives 2.
uint64_t U64(const json::value* v) {
  if (!v) return 0;
  if (auto p = v->if_uint64()) return *p;
  if (auto p = v->if_int64()) return *p < 0 ? 0 : static_cast<uint64_t>(*p);
  if (auto p = v->if_double()) return *p < 0 ? 0 : static_cast<uint64_t>(*p);
  return 0;
}

Result<json::value> ParseSample(std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return Errorf("failed to unmarshal error %v", ec.message());
  // Valid JSON such as [] is refused too; Path would find nothing in it and the figures would all
  // come out as 0.
  if (!v.is_object()) return Errorf("failed to unmarshal error %v", "not a JSON object");
  return v;
}

}  // namespace internal

namespace {

using internal::Path;
using internal::U64;

// The nanoseconds between "preread" and "read"; 0 when either is missing or unreadable.
int64_t ReadSpanNanos(const json::value& sample) {
  // The views point into the sample's own strings; a missing or non-string field gives an empty
  // view.
  auto text = [&](std::string_view key) -> std::string_view {
    const auto* v = Path(sample, {key});
    if (!v || !v->is_string()) return {};
    return v->get_string();
  };
  auto read = codec::ParseTime(text("read"));
  auto preread = codec::ParseTime(text("preread"));
  if (!read || !preread) return 0;
  // Negative when "read" is earlier than "preread"; Parse publishes rates only for a span above 0.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*read - *preread).count();
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '-';
    out += names[i];
  }
  return out;
}

// Image "nginx" with ID "0123456789abcdef" gives "nginx-0123456789ab"; an ID shorter than 12
// characters is used whole.
std::string ContainerText(const EngineContainer& c) {
  return Sprintf("%s-%s", c.Image, c.ID.substr(0, std::min<size_t>(12, c.ID.size())));
}

}  // namespace

DockerStats::DockerStats(CollectorEnv env, std::string tag, std::shared_ptr<ContainerEngine> engine,
                         size_t max_body_bytes)
    : env_(std::move(env)),
      tag_(std::move(tag)),
      engine_(std::move(engine)),
      max_body_bytes_(max_body_bytes) {}

std::map<std::string, double> DockerStats::Values() const {
  std::map<std::string, double> out;
  // merge keeps the entry already present, so if two containers share a label, the one with the
  // lower ID is shown.
  for (const auto& [id, gauges] : containers_) out.merge(gauges->Values());
  return out;
}

Result<void> DockerStats::Collect(const Context& ctx, const Registries& registries) {
  if (!engine_) return {};
  auto listed = engine_->ListContainers(ctx);
  if (!listed) return Errorf("error occurred in docker auto discovery err: %v", listed.error());
  std::set<std::string> seen;
  std::optional<Error> refused;
  for (const auto& c : *listed) {
    // Marked as seen before its sample is read, so a container whose sample is refused keeps its
    // gauges and their last values.
    seen.insert(c.ID);
    auto sample = engine_->ContainerStats(ctx, c.ID, max_body_bytes_);
    // Unlike a refused sample, a failed read ends the pass at once, before the removal of stopped
    // containers below.
    if (!sample) return Errorf("error occurred in docker stats err: %v", sample.error());
    // A sample that does not decode is refused; the other containers are still read.
    if (auto parsed = Parse(registries, *sample, c); !parsed) {
      refused = Errorf("container %s: %v", c.ID, parsed.error());
    }
  }
  for (auto it = containers_.begin(); it != containers_.end();) {
    if (seen.contains(it->first)) {
      ++it;
      continue;
    }
    // Deregistering comes before the erase, because the map entry owns the GaugeMap that knows
    // which gauges to remove.
    it->second->DeregisterFrom(registries);
    it = containers_.erase(it);
  }
  // Reported only after the clean-up; if several samples were refused, the last error is returned.
  if (refused) return *refused;
  return {};
}

Result<void> DockerStats::Parse(const Registries& registries, const EngineStatsSample& sample,
                                const EngineContainer& container) {
  // Checked before parsing, since an engine may hand over a body cut just past the cap. A body of
  // exactly the cap is accepted.
  if (sample.Body.size() > max_body_bytes_) {
    return Errorf(
        "failed to read response body %v",
        Errorf("statistics of container %s exceed %d bytes", container.ID, max_body_bytes_));
  }
  auto parsed = internal::ParseSample(sample.Body);
  if (!parsed) return parsed.error();
  const json::value& s = *parsed;
  const bool windows = sample.OSType == "windows";

  // Processor use between the two readings.
  const int64_t span_ns = ReadSpanNanos(s);
  // Windows counts processor time in units of 100 ns, so the span is brought to the same unit: one
  // second is 10,000,000 there and 1,000,000,000 on Linux.
  const double span = windows ? static_cast<double>(span_ns) / 100 : static_cast<double>(span_ns);
  auto usage = [&](std::string_view which, std::string_view key) {
    return U64(Path(s, {which, "cpu_usage", key}));
  };
  // On Linux, 250,000,000 ns of user time over a one-second span gives 25 percent. Two fully used
  // processors give 200, as the span is not multiplied by their number.
  const uint64_t user_delta =
      usage("cpu_stats", "usage_in_usermode") - usage("precpu_stats", "usage_in_usermode");
  const uint64_t kernel_delta =
      usage("cpu_stats", "usage_in_kernelmode") - usage("precpu_stats", "usage_in_kernelmode");
  // Two readings at one instant give no rate: 0 rather than a division by zero.
  Set(registries, container, "cpu_user_perc.value",
      span > 0 ? static_cast<double>(user_delta) / span * 100 : 0);
  Set(registries, container, "cpu_system_perc.value",
      span > 0 ? static_cast<double>(kernel_delta) / span * 100 : 0);

  int64_t host_span = windows ? span_ns / 100 : span_ns;
  double cpus = 0;
  if (windows) {
    cpus = static_cast<double>(U64(Path(s, {"num_procs"})));
  } else {
    // The processor count sets the limit the host figure is checked against: 4 processors allow
    // 400. When the online count is missing or 0, the length of the per-processor list stands in.
    cpus = static_cast<double>(U64(Path(s, {"cpu_stats", "online_cpus"})));
    if (cpus == 0) {
      const auto* per = Path(s, {"cpu_stats", "cpu_usage", "percpu_usage"});
      if (per && per->is_array()) cpus = static_cast<double>(per->get_array().size());
    }
  }
  const uint64_t total_delta =
      usage("cpu_stats", "total_usage") - usage("precpu_stats", "total_usage");
  double host =
      host_span > 0 ? static_cast<double>(total_delta) / static_cast<double>(host_span) * 100 : 0;
  if (host > 100 * cpus) {
    if (env_.logger->TraceOn()) {
      env_.logger->Trace("CPU reported usage name: %s with value: %.2f > %.2f",
                         "cpu_host_perc.value", host, 100 * cpus);
    }
    host = 100;
  }
  Set(registries, container, "cpu_host_perc.value", host);

  // Memory.
  const double total = windows ? 0 : static_cast<double>(U64(Path(s, {"memory_stats", "limit"})));
  double used = 0;
  if (sample.OSType == "linux") {
    // Cache is not counted as use: 300 MiB with 100 MiB of cache gives 200 MiB. Without a cache
    // figure the usage stands whole.
    used = static_cast<double>(U64(Path(s, {"memory_stats", "usage"})) -
                               U64(Path(s, {"memory_stats", "stats", "cache"})));
  } else if (windows) {
    used = static_cast<double>(U64(Path(s, {"memory_stats", "privateworkingset"})));
  }
  // 200 MiB of an 800 MiB limit gives 25; a limit of 0 gives 0 instead of a division by zero.
  double perc = total != 0 ? used / total * 100 : 0;
  Set(registries, container, "memory_total.value", total);
  Set(registries, container, "memory_used.value", used);
  if (perc > 100) {
    if (env_.logger->TraceOn()) {
      env_.logger->Trace(
          "Docker reported usage name: %s with value: %.2f (MemUsage=%.2f/MemLimit=%.2f x 100) > "
          "100",
          "memory_used_perc.value", perc, used, total);
    }
    // Only the percentage is capped; the used and total gauges keep the figures set above.
    perc = 100;
  }
  Set(registries, container, "memory_used_perc.value", perc);

  // Disk.
  double read = 0, write = 0;
  if (windows) {
    read = static_cast<double>(U64(Path(s, {"storage_stats", "read_size_bytes"})));
    write = static_cast<double>(U64(Path(s, {"storage_stats", "write_size_bytes"})));
  } else if (const auto* io = Path(s, {"blkio_stats", "io_service_bytes_recursive"});
             io && io->is_array()) {
    // The list holds an entry per device and operation, so reads of 100 and 50 bytes on two
    // devices add up to 150. Operations other than read and write are passed over; a "total" entry
    // would count the same bytes again.
    for (const auto& e : io->get_array()) {
      const auto* op = Path(e, {"op"});
      if (!op || !op->is_string()) continue;
      std::string name(op->get_string());
      // Lower-cased so that "Read" and "read" both match. The lambda takes unsigned char because
      // tolower is undefined for negative values.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      if (name == "read") read += static_cast<double>(U64(Path(e, {"value"})));
      if (name == "write") write += static_cast<double>(U64(Path(e, {"value"})));
    }
  }
  Set(registries, container, "disk_read_bytes.value", read);
  Set(registries, container, "disk_write_bytes.value", write);

  // Network.
  double rx = 0, tx = 0;
  // Sums the byte counters of all the container's interfaces; these are running totals, not rates.
  // Without a "networks" object both gauges are set to 0.
  if (const auto* nets = Path(s, {"networks"}); nets && nets->is_object()) {
    for (const auto& [name, n] : nets->get_object()) {
      rx += static_cast<double>(U64(Path(n, {"rx_bytes"})));
      tx += static_cast<double>(U64(Path(n, {"tx_bytes"})));
    }
  }
  Set(registries, container, "net_received_bytes.value", rx);
  Set(registries, container, "net_sent_bytes.value", tx);
  return {};
}

void DockerStats::Set(const Registries& registries, const EngineContainer& container,
                      const std::string& metric, double value) {
  // A new container ID gets an empty slot here, filled on the next line. With one GaugeMap per
  // container, the metric name alone is enough as the key.
  auto& gauges = containers_[container.ID];
  if (!gauges) gauges = std::make_unique<GaugeMap>();
  const std::string c = ContainerText(container);
  // Passed uncalled, so it runs only when the gauge is first made; a container renamed later keeps
  // its old name in the tags. Capturing by reference works because Get calls it before returning.
  auto attr = [&] {
    model::ObservationAttributes a;
    a.CustomTags["metricCategory"] = "systat";
    a.CustomTags["containerName"] = JoinNames(container.Names);
    a.CustomTags["imageName"] = container.Image;
    model::StringMap attrs;
    attrs["imageName"] = container.Image;
    a.CustomTags["logicalSource"] =
        model::MapToSourceTags("Docker", &attrs).ToHierarchyString("Docker", container.Image);
    a.Source = Sprintf("%s|systat|%s|docker|%s", tag_, runtime::Hostname(), c);
    a.SourceType = "Docker";
    a.SourceName = c;
    a.Name = metric;
    return a;
  };
  gauges->Get(registries, metric, {c, metric}, tag_, attr)->Set(value);
}

// Takes no registries, so the gauges are let go without being deregistered. A failed close is
// logged and not returned, and a null engine is skipped.
void DockerStats::Stop() {
  containers_.clear();
  if (engine_) {
    if (auto closed = engine_->Close(); !closed) {
      env_.logger->Error("Error while closing DockerCLI, err: %v", closed.error());
    }
  }
}

}  // namespace fq::stats
