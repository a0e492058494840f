// A container engine in memory: containers with one statistics record each, and failures to
// inject, for the Docker collector and the self CPU tracker.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/stats/collectors.h"

namespace fq::test {

class FakeEngine final : public stats::ContainerEngine {
 public:
  void Add(stats::EngineContainer c, std::string os, std::string body) {
    std::lock_guard lock(mu_);
    samples_[c.ID] = {std::move(os), std::move(body)};
    containers_.push_back(std::move(c));
  }
  void SetSample(const std::string& id, std::string os, std::string body) {
    std::lock_guard lock(mu_);
    samples_[id] = {std::move(os), std::move(body)};
  }
  void Remove(const std::string& id) {
    std::lock_guard lock(mu_);
    std::erase_if(containers_, [&](const auto& c) { return c.ID == id; });
  }
  void FailList(std::string why) {
    std::lock_guard lock(mu_);
    list_error_ = std::move(why);
  }
  void FailStats(const std::string& id, std::string why) {
    std::lock_guard lock(mu_);
    stats_errors_[id] = std::move(why);
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  int stats_calls() const {
    std::lock_guard lock(mu_);
    return stats_calls_;
  }

  Result<std::vector<stats::EngineContainer>> ListContainers(const Context&) override {
    std::lock_guard lock(mu_);
    if (!list_error_.empty()) return Errorf("%s", list_error_);
    return containers_;
  }
  Result<stats::EngineStatsSample> ContainerStats(const Context&, std::string_view id,
                                                  size_t max_body_bytes) override {
    std::lock_guard lock(mu_);
    ++stats_calls_;
    if (auto e = stats_errors_.find(std::string(id)); e != stats_errors_.end()) {
      return Errorf("%s", e->second);
    }
    auto it = samples_.find(std::string(id));
    if (it == samples_.end()) return Errorf("No such container: %s", id);
    stats::EngineStatsSample s{it->second.first, it->second.second};
    if (s.Body.size() > max_body_bytes)
      s.Body.resize(max_body_bytes + 1);  // a capped reader's sign
    return s;
  }
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::vector<stats::EngineContainer> containers_;
  std::map<std::string, std::pair<std::string, std::string>> samples_;
  std::map<std::string, std::string> stats_errors_;
  std::string list_error_;
  int closed_ = 0;
  int stats_calls_ = 0;
};

// 10 s between readings; 45 s of processor time on 4 processors, 2 s user, 1 s kernel.
inline std::string LinuxSample() {
  return R"({"read":"2024-01-01T00:00:10Z","preread":"2024-01-01T00:00:00Z",
    "cpu_stats":{"cpu_usage":{"total_usage":45000000000,"percpu_usage":[1,2,3,4],
      "usage_in_kernelmode":1000000000,"usage_in_usermode":2000000000},
      "system_cpu_usage":100000000000,"online_cpus":4},
    "precpu_stats":{"cpu_usage":{"total_usage":0,"usage_in_kernelmode":0,"usage_in_usermode":0},
      "system_cpu_usage":60000000000,"online_cpus":4},
    "memory_stats":{"usage":1000,"limit":1600,"stats":{"cache":200}},
    "blkio_stats":{"io_service_bytes_recursive":[{"op":"Read","value":10},
      {"op":"write","value":5},{"op":"Read","value":1},{"op":"Total","value":16}]},
    "networks":{"eth0":{"rx_bytes":3,"tx_bytes":4},"eth1":{"rx_bytes":1,"tx_bytes":1}}})";
}

// 10 s between readings in units of 100 ns: one of 2 processors fully busy.
inline std::string WindowsSample() {
  return R"({"read":"2024-01-01T00:00:10Z","preread":"2024-01-01T00:00:00Z","num_procs":2,
    "cpu_stats":{"cpu_usage":{"total_usage":100000000,"usage_in_kernelmode":0,"usage_in_usermode":0}},
    "precpu_stats":{"cpu_usage":{"total_usage":0}},
    "memory_stats":{"privateworkingset":500,"limit":9999},
    "storage_stats":{"read_size_bytes":7,"write_size_bytes":8}})";
}

}  // namespace fq::test
