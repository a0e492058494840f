// The health rows the agent reports about its components, and the backend's settings that
// narrow, widen, sample or re-time that reporting per cluster tag and per host.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/codec/record_fwd.h"

namespace fq::model {

// One component's health row. Every JSON key is left out when empty.
struct HealthEntry {
  std::string IP;
  std::string OrgID;
  std::string ConfID;
  std::string Tag;
  std::string Host;
  std::string Type;
  std::string Name;
  std::string Component;
  std::string Status;
  bool Running = false;
  double ErrorCount = 0;
  double ErrorCountTenMinutes = 0;
  double SuccessCount = 0;
  double SuccessCountTenMinutes = 0;
  // A JSON object as text.
  std::string Properties;
  // Milliseconds since the Unix epoch, taken from whole seconds.
  int64_t Timestamp = 0;

  // The time in whole seconds (truncated toward zero).
  int64_t UnixTimestamp() const { return Timestamp / 1000; }
};
const codec::Record<HealthEntry>& DescribeRecord(const HealthEntry*);

// A host's own reporting settings inside a cluster entry.
struct HealthReportConfigurationOverrideHost {
  std::vector<std::string> Components;
  Duration ReportInterval{0};
  Duration ReportAllInterval{0};
};
const codec::Record<HealthReportConfigurationOverrideHost>& DescribeRecord(
    const HealthReportConfigurationOverrideHost*);

// The reporting settings of the agents of one cluster tag (or "*" for every tag).
struct HealthReportConfigurationCluster {
  std::chrono::system_clock::time_point EnabledUntil{};
  double SampleRate = 0;
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> Components;
  Duration ReportInterval{0};
  Duration ReportAllInterval{0};
  std::map<std::string, HealthReportConfigurationOverrideHost> OverrideHosts;
};
const codec::Record<HealthReportConfigurationCluster>& DescribeRecord(
    const HealthReportConfigurationCluster*);

// The health reporting settings of the agent self-configuration.
struct HealthReportConfiguration {
  std::vector<std::string> Components;
  std::vector<std::string> AllowedHosts;
  std::chrono::system_clock::time_point EnabledUntil{};
  std::map<std::string, HealthReportConfigurationCluster> Clusters;
  bool UseS3Upload = false;
};
const codec::Record<HealthReportConfiguration>& DescribeRecord(const HealthReportConfiguration*);

}  // namespace fq::model
