// Records of the backend's API and of the pipeline definitions that the service contracts
// carry: only the fields those contracts read and write so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/duration.h"
#include "fq/model/health_records.h"
#include "fq/model/records.h"

namespace fq::model {

// A store the backend assigns: the provider type and its settings as JSON.
struct LogBackend {
  std::string Type;
  std::string Payload;
};
struct MetricBackend {
  std::string Type;
  std::string Payload;
};
struct ArchiveStoreBackend {
  std::string Type;
  std::string Payload;
};
struct AgentSelfLogsBackend {
  std::string Type;
  std::string Payload;
};

// Identifies a store's settings; repositories rebuild a store when the code changes.
class BackendPayload {
 public:
  virtual ~BackendPayload() = default;
  virtual std::string UniqueCode() const = 0;
};

// The anomaly-capture store reached through presigned uploads.
class FqacS3Payload final : public BackendPayload {
 public:
  std::string UniqueCode() const override { return "S3_Fqac_Payload"; }
};

// The health store reached through presigned uploads.
class HealthS3Payload final : public BackendPayload {
 public:
  std::string UniqueCode() const override { return "S3_Health_Payload"; }
};

struct OrgState {};
struct OrgThrottleStatus {};
struct PresignedPathResponse {};
struct LogIngestRequest {};
struct PprofIngestRequest {};
struct OnDemandRequest {};

// A triggered alert.
struct AlertRecord {};
// A stored metric finding.
struct FindingRecord {};

struct MetricReportIntervalConfiguration {
  Duration InitialReportInterval{0};
  Duration ReportInterval{0};
};

struct MetricReportConfigurationPayload {
  std::shared_ptr<MetricReportIntervalConfiguration> EssentialMetricReportIntervalConf;
};

// The agent's self-configuration from the backend.
struct AgentLogIngestResourcePayload {
  // "health_report_conf", left out when absent.
  std::shared_ptr<model::HealthReportConfiguration> HealthReportConfiguration;
  std::shared_ptr<MetricReportConfigurationPayload> MetricReportConf;
};

// A source the agent reads.
struct SourceDef {
  std::string Name;
};

// Source-detection settings of an input.
struct SourceDetection {};

// A source's pipeline definition.
struct PipelineDef {};

// What a notifier is asked to send and what it answers.
struct NotifyObject {};
struct NotifyResult {};

// One item for the compaction client.
struct CompactDataItem {
  std::string DestinationPath;
  std::shared_ptr<const void> Data;
  int64_t Size = 0;
};

}  // namespace fq::model
