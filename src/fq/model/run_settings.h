// The settings of one run, shared by both pipeline generations: the assembly fills the record
// once per run from the configuration and the agent settings, and from then on it is immutable,
// so components read it without a lock. Each generation's holder adds the fields only it has
// (holders::ProcessConfig, holders::AgentConfig).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/model/records.h"

namespace fq::model {

struct RunSettings {
  std::string APIEndpoint;
  std::string ConfigID;  // the agent's API key: a secret, masked in the holders' log lines
  std::string OrgID;
  std::string Tag;
  double SoftCPULimit = 0;  // in CPUs
  int64_t CaptureSize = 0;
  std::optional<Size> CaptureByteSize;
  std::optional<Duration> CaptureDuration;
  bool CaptureCentered = false;
  model::CaptureFlushMode CaptureFlushMode;
  model::CaptureFlushCustom CaptureFlushCustom;
  model::CaptureFlushMode CaptureFlushFallbackMode;
  int64_t MultilineSize = 0;
  Size MultilineByteSize;
  Duration GracePeriod{0};
  Duration AnomalyConfidencePeriod{0};
  double AnomalyTolerance = 0;
  bool SkipEmptyIntervals = false;
  bool OnlyReportNonZero = false;
  double AnomalyCoefficient = 0;
  model::DataPreferences DataPreferences;
  model::SentimentWords SentimentWords;
  std::map<std::string, std::string> CustomAttributes;
  model::AgentMode AgentMode;
  bool RunningConfigTest = false;
  bool IsOnboarding = false;
  Duration OnboardingPeriod{0};
  Duration OnboardingSourceInterval{0};
  int64_t MaxFilePerGlobPath = 0;
  Duration ForgetFileAfter{0};
  double TotalSeekCapacity = 0;
  double MaxSeekSize = 0;
  double MinSeekSize = 0;
  double InitialSeekSize = 0;
  int64_t MaxIncompleteLineBufferSize = 0;
  Duration SourceDiscoveryInterval{0};
  int64_t FileTailerBufferSize = 0;
  int64_t RouterPerSrcBufferSize = 0;
  Duration ArchiveFlushInterval{0};
  bool ArchiveFlushOnFQAC = false;
  bool ArchiveFlushOnMetricFinding = false;
  int64_t ArchiveMaxByteLimit = 0;
  Duration SourceDetectionEvictionPeriod{0};
  int64_t ConfigLastUpdated = 0;  // Unix seconds

  // Room an archive batch keeps beyond its byte limit.
  static constexpr int64_t kArchivePadding = 10240;

  // The two readings that are not the field itself: an empty mode is "standalone", and the
  // padded limit is ArchiveMaxByteLimit plus kArchivePadding.
  model::AgentMode EffectiveAgentMode() const {
    return AgentMode.empty() ? std::string(kAgentModeStandalone) : AgentMode;
  }
  int64_t ArchivePaddedMaxByteLimit() const { return ArchiveMaxByteLimit + kArchivePadding; }
};

// For the settings' %+v form ("{APIEndpoint:... ConfigLastUpdated:...}"), field by field in
// declaration order. Mask `ConfigID` before printing.
const codec::Record<RunSettings>& DescribeRecord(const RunSettings*);

}  // namespace fq::model
