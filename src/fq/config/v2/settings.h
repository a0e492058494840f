// The "agent_settings" section of a workflow document and its getters: each gives the setting,
// else (for ten of them) a usable FQ_ variable, else the default. Getters read the environment
// through an Environment (the process's own when left default) and log there; every call reads
// and logs anew. The section is decoded once and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/multierr.h"
#include "fq/codec/record_fwd.h"
#include "fq/config/shared_records.h"
#include "fq/config/v2/env.h"
#include "fq/config/v2/rules.h"
#include "fq/model/records.h"

namespace fq::config::v2 {

using config::FQLogs;
using config::PersistingCursorSettings;

struct Attributes {
  std::string Environment;
  std::string App;
  std::string Region;
};

struct DataPreferences {
  std::optional<bool> Metrics;
  std::optional<bool> FQAC;
  std::optional<bool> Alert;
  std::optional<bool> Event;
  std::optional<bool> Health;
  std::optional<bool> ClusterPattern;
  std::optional<bool> ClusterSample;
  std::optional<bool> Log;
  std::optional<bool> Heartbeat;
  std::optional<bool> Archive;
  std::optional<bool> AgentSelfLog;
};

struct SupervisedLearning {
  bool Enabled = false;
  int64_t SampleMsgCount = 0;
  Duration ReportingFrequency{0};
  std::string OnceEvery;  // duration text
  bool DisableCompression = false;

  // "once_every" when it parses as a duration, else "reporting_frequency".
  Duration GetDuration() const;
};

struct FQResourceLimits {
  double CPUUtilizationLimit = 0;
  double MemoryUtilizationLimitInMB = 0;
  double MemoryUtilizationLimitPercent = 0;
  double PersistentStorageSizeLimit = 0;
};

struct Buffer {
  std::string Path;
};

struct Archive {
  std::string Name;
  std::string AWSKeyID;
  std::string AWSSecKey;
  std::string CredentialPath;
  std::string S3Bucket;
  std::string S3Region;
  std::string Compress;
  std::string Size;  // size text with 1000-based units
  v2::Buffer Buffer;

  // "size" in bytes: 10 MiB when empty, -1 (with an error line) when it does not parse.
  int64_t ByteSize(const Environment& env = {}) const;
};

inline constexpr int64_t kDefaultArchiveByteSize = 10 * 1024 * 1024;
inline constexpr Duration kDefaultCursorFlushInterval = std::chrono::minutes(3);

struct FQSetting {
  std::string Tag;
  FQLogs Logs;
  std::optional<int64_t> AnomalyCaptureSize;
  std::optional<Size> AnomalyCaptureByteSize;
  std::optional<Duration> AnomalyCaptureDuration;
  bool AnomalyCaptureCentered = false;
  std::optional<int64_t> MultilineMaxSize;
  std::optional<Size> MultilineMaxByteSize;
  model::CaptureFlushMode CaptureFlushMode;
  model::CaptureFlushCustom CaptureFlushCustom;
  double SoftCPULimit = 0;
  std::optional<bool> Ephemeral;
  v2::Attributes Attributes;
  v2::PersistingCursorSettings PersistingCursorSettings;
  v2::AnomalySettings AnomalySettings;  // inline
  std::optional<int64_t> MaxFilePerGlobPath;
  std::optional<Duration> ForgetFileAfter;
  std::optional<Size> TotalSeekCapacity;
  std::optional<Size> MaxSeekSize;
  std::optional<Duration> SourceDiscoveryInterval;
  std::optional<int64_t> FileTailerBufferSize;
  std::optional<int64_t> RouterPerSrcBufferSize;
  std::optional<Duration> ArchiveFlushInterval;
  std::optional<bool> ArchiveFlushOnFQAC;
  std::optional<bool> ArchiveFlushOnMetricFinding;
  std::optional<Size> ArchiveMaxByteLimit;
  std::optional<Duration> SourceDetectionEvictionPeriod;
  bool AgentStatsEnabled = false;
  bool InternalPromStatsEnabled = false;
  bool RuleMetricsPromStatsEnabled = false;
  std::optional<Size> MaxIncompleteLineBufferSize;
  model::MetricColumnOptions MetricColumnOptions;  // already the form the pushers take
  bool GranularIncomingMetricsEnabled = false;
  std::optional<v2::DataPreferences> DataPreferences;
  bool DisablePrinter = false;
  v2::SupervisedLearning SupervisedLearning;
  FQResourceLimits ResourceLimit;
  std::map<std::string, std::string> Misc;
  std::string GracePeriod;  // duration text
  v2::Archive Archive;

  // ---- getters of the section alone ----
  // FQ_TAG_OVERRIDE of the process environment, else "tag", else "Brim".
  std::string TagString(const Environment& env = {}) const;
  // The setting; else 100000 when a capture byte size or duration is set; else 100.
  int64_t GetAnomalyCaptureSize() const;
  std::optional<Size> GetAnomalyCaptureByteSize() const { return AnomalyCaptureByteSize; }
  std::optional<Duration> GetAnomalyCaptureDuration() const { return AnomalyCaptureDuration; }
  bool GetAnomalyCaptureCentered() const;
  int64_t GetMultilineSize() const;
  Size GetMultilineByteSize() const;
  model::CaptureFlushMode GetCaptureFlushMode() const;
  model::CaptureFlushMode GetCaptureFlushFallbackMode() const;
  // 0 for empty text; an error line and 0 for text that does not parse.
  Duration GetGracePeriod(const Environment& env = {}) const;
  double GetAnomalyTolerance() const;
  Duration GetAnomalyConfidencePeriod() const;
  bool GetSkipEmptyIntervals() const;
  double GetAnomalyCoefficient() const;
  bool GetOnlyReportNonZero() const;
  // A new record with the defaults filled in; the section is not changed.
  v2::PersistingCursorSettings GetPersistingCursorSettings() const;
  // The custom tags of outgoing data: the attributes, then FQ_CUSTOM_TAGS pairs over them.
  std::map<std::string, std::string> GetAttributes(const Environment& env = {}) const;
  Size GetMaxIncompleteLineBufferSize() const;
  bool GetArchiveFlushOnFQAC() const;
  bool GetArchiveFlushOnMetricFinding() const;

  // ---- getters with an environment fall-back ----
  int64_t GetMaxFilePerGlobPath(const Environment& env = {}) const;
  Duration GetForgetFileAFter(const Environment& env = {}) const;
  double GetTotalSeekCapacity(const Environment& env = {}) const;
  double GetMaxSeekSize(const Environment& env = {}) const;
  Duration GetSourceDiscoveryInterval(const Environment& env = {}) const;
  int64_t GetFileTailerBufferSize(const Environment& env = {}) const;
  int64_t GetRouterPerSrcBufferSize(const Environment& env = {}) const;
  Duration GetArchiveFlushInterval(const Environment& env = {}) const;
  int64_t GetArchiveMaxByteLimit(const Environment& env = {}) const;
  Duration GetSourceDetectionEvictionPeriod(const Environment& env = {}) const;
};

// The section's checks; `labels` is every input label of the document.
void ValidateFQSettings(const NameSet& labels, multierr::Error& errs, const FQSetting& settings);
void ValidateFQSettingsCaptureFlushCustom(const NameSet& labels, multierr::Error& errs,
                                          const FQSetting& settings);

const codec::Record<Attributes>& DescribeRecord(const Attributes*);
const codec::Record<DataPreferences>& DescribeRecord(const DataPreferences*);
const codec::Record<SupervisedLearning>& DescribeRecord(const SupervisedLearning*);
const codec::Record<FQResourceLimits>& DescribeRecord(const FQResourceLimits*);
const codec::Record<Buffer>& DescribeRecord(const Buffer*);
const codec::Record<Archive>& DescribeRecord(const Archive*);
const codec::Record<FQSetting>& DescribeRecord(const FQSetting*);

}  // namespace fq::config::v2
