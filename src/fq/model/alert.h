// Alerts, findings and monitors as the backend stores them, the health store's query, and the
// diagnostic report settings with the health and diagnostic upload indexes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fq/base/duration.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/source_tags.h"

namespace fq::model {

using DataSetSubType = std::string;

struct AlertRecord {
  std::string Type;
  std::string FQAC;
  std::string FqacPath;  // kept in memory only
  std::string MetricName;
  std::string StatType;
  std::string SourceType;
  std::string SourceName;
  std::string LogicalSourceName;
  std::string Title;
  int64_t Timestamp = 0;  // Unix milliseconds
  std::string ConfigID;
  std::string Host;
  std::string OrgID;
  std::string Tag;
  model::CustomSourceTags CustomSourceTags;
  std::string ThresholdDescription;
  std::string ThresholdType;
  double ThresholdValue = 0;
  double CurrentValue = 0;
  std::string CaptureFlushMode;
  std::optional<int64_t> CaptureBytesize;
  int64_t CaptureSize = 0;
  std::string CaptureDuration;
  std::map<std::string, std::string> CustomTags;
  std::string App;
  std::string Environment;
  std::string Region;
};
// Keys are the field names; FqacPath is never written, the tags sit at the top level, and an
// absent CaptureBytesize is null.
const codec::Record<AlertRecord>& DescribeRecord(const AlertRecord*);

struct FindingRecord {
  std::string Type;
  std::string FindingID;
  DataSetSubType SubType;
  int64_t Timestamp = 0;
  int64_t TimestampEnd = 0;
  std::string OrgID;
  std::string Tag;
  std::string Host;
  std::string SourceType;
  std::string SourceName;
  std::string LogicalSource;
  model::CustomSourceTags CustomSourceTags;
  std::string Message;
  std::string Title;
  std::optional<double> Score;
  std::string AlertDefID;
  std::string AlertDefName;
  std::string GroupID;
  std::string MergeLevel;
};
const codec::Record<FindingRecord>& DescribeRecord(const FindingRecord*);

struct AlertDefinition {
  std::string OrgID;
  std::string ID;
  std::string Name;
  std::string Creator;
  std::string Created;
  std::string Updated;
  bool Enabled = false;
  std::string Type;
  std::string Payload;
};
const codec::Record<AlertDefinition>& DescribeRecord(const AlertDefinition*);

struct HealthQuery {
  std::string OrgID;
  std::string ConfigID;
  std::chrono::system_clock::time_point From{};
  std::chrono::system_clock::time_point To{};
  std::string Tag;
  std::string Host;
  std::string Component;
  std::optional<double> ErrorCountGreaterThan;
  int64_t Size = 0;
};

struct DiagnosticReportConfigurationCluster {
  std::chrono::system_clock::time_point EnabledUntil{};
  Duration ReportInterval{0};
};
const codec::Record<DiagnosticReportConfigurationCluster>& DescribeRecord(
    const DiagnosticReportConfigurationCluster*);

struct DiagnosticReportConfiguration {
  std::chrono::system_clock::time_point EnabledUntil{};
  Duration ReportInterval{0};
  std::map<std::string, std::shared_ptr<DiagnosticReportConfigurationCluster>> Clusters;
};
const codec::Record<DiagnosticReportConfiguration>& DescribeRecord(
    const DiagnosticReportConfiguration*);

struct S3HealthIndex {
  std::string Path;
};
const codec::Record<S3HealthIndex>& DescribeRecord(const S3HealthIndex*);

struct S3DiagnosticIndex {
  std::string Path;
  std::chrono::system_clock::time_point MeasuredAt{};
};
const codec::Record<S3DiagnosticIndex>& DescribeRecord(const S3DiagnosticIndex*);

}  // namespace fq::model
