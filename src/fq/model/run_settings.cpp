/*
 * Lists the fields of RunSettings for the codec in one description that is built on first use and
 * shared by later calls. It reads the stored members directly, so the values that RunSettings
 * derives through its methods do not appear in it.
 */
#include "fq/model/run_settings.h"

#include "fq/codec/record.h"

namespace fq::model {

// An empty AgentMode is described as empty, although EffectiveAgentMode() returns "standalone".
// Likewise, with ArchiveMaxByteLimit at 1000000 the description holds 1000000, while
// ArchivePaddedMaxByteLimit() returns 1010240. Code that compares printed settings with behaviour
// has to allow for both differences.
const codec::Record<RunSettings>& DescribeRecord(const RunSettings*) {
  using S = RunSettings;
  // The record is named "Config", not after its C++ type. Entries follow the struct's declaration
  // order, and the compiler does not check this: a member added to RunSettings alone builds
  // without complaint but is absent here, so add its entry at the matching place.
  // CaptureFlushCustom, DataPreferences and SentimentWords are records themselves, with
  // DescribeRecord overloads of their own; new keys inside them belong there. No entry carries
  // codec::kSecret, which is why masking ConfigID is left to the caller.
  static const auto r =
      codec::Record<S>("Config")
          .Field("APIEndpoint", "APIEndpoint", &S::APIEndpoint)
          .Field("ConfigID", "ConfigID", &S::ConfigID)
          .Field("OrgID", "OrgID", &S::OrgID)
          .Field("Tag", "Tag", &S::Tag)
          .Field("SoftCPULimit", "SoftCPULimit", &S::SoftCPULimit)
          .Field("CaptureSize", "CaptureSize", &S::CaptureSize)
          .Field("CaptureByteSize", "CaptureByteSize", &S::CaptureByteSize)
          .Field("CaptureDuration", "CaptureDuration", &S::CaptureDuration)
          .Field("CaptureCentered", "CaptureCentered", &S::CaptureCentered)
          .Field("CaptureFlushMode", "CaptureFlushMode", &S::CaptureFlushMode)
          .Field("CaptureFlushCustom", "CaptureFlushCustom", &S::CaptureFlushCustom)
          .Field("CaptureFlushFallbackMode", "CaptureFlushFallbackMode",
                 &S::CaptureFlushFallbackMode)
          .Field("MultilineSize", "MultilineSize", &S::MultilineSize)
          .Field("MultilineByteSize", "MultilineByteSize", &S::MultilineByteSize)
          .Field("GracePeriod", "GracePeriod", &S::GracePeriod)
          .Field("AnomalyConfidencePeriod", "AnomalyConfidencePeriod", &S::AnomalyConfidencePeriod)
          .Field("AnomalyTolerance", "AnomalyTolerance", &S::AnomalyTolerance)
          .Field("SkipEmptyIntervals", "SkipEmptyIntervals", &S::SkipEmptyIntervals)
          .Field("OnlyReportNonZero", "OnlyReportNonZero", &S::OnlyReportNonZero)
          .Field("AnomalyCoefficient", "AnomalyCoefficient", &S::AnomalyCoefficient)
          .Field("DataPreferences", "DataPreferences", &S::DataPreferences)
          .Field("SentimentWords", "SentimentWords", &S::SentimentWords)
          .Field("CustomAttributes", "CustomAttributes", &S::CustomAttributes)
          .Field("AgentMode", "AgentMode", &S::AgentMode)
          .Field("RunningConfigTest", "RunningConfigTest", &S::RunningConfigTest)
          .Field("IsOnboarding", "IsOnboarding", &S::IsOnboarding)
          .Field("OnboardingPeriod", "OnboardingPeriod", &S::OnboardingPeriod)
          .Field("OnboardingSourceInterval", "OnboardingSourceInterval",
                 &S::OnboardingSourceInterval)
          .Field("MaxFilePerGlobPath", "MaxFilePerGlobPath", &S::MaxFilePerGlobPath)
          .Field("ForgetFileAfter", "ForgetFileAfter", &S::ForgetFileAfter)
          .Field("TotalSeekCapacity", "TotalSeekCapacity", &S::TotalSeekCapacity)
          .Field("MaxSeekSize", "MaxSeekSize", &S::MaxSeekSize)
          .Field("MinSeekSize", "MinSeekSize", &S::MinSeekSize)
          .Field("InitialSeekSize", "InitialSeekSize", &S::InitialSeekSize)
          .Field("MaxIncompleteLineBufferSize", "MaxIncompleteLineBufferSize",
                 &S::MaxIncompleteLineBufferSize)
          .Field("SourceDiscoveryInterval", "SourceDiscoveryInterval", &S::SourceDiscoveryInterval)
          .Field("FileTailerBufferSize", "FileTailerBufferSize", &S::FileTailerBufferSize)
          .Field("RouterPerSrcBufferSize", "RouterPerSrcBufferSize", &S::RouterPerSrcBufferSize)
          .Field("ArchiveFlushInterval", "ArchiveFlushInterval", &S::ArchiveFlushInterval)
          .Field("ArchiveFlushOnFQAC", "ArchiveFlushOnFQAC", &S::ArchiveFlushOnFQAC)
          .Field("ArchiveFlushOnMetricFinding", "ArchiveFlushOnMetricFinding",
                 &S::ArchiveFlushOnMetricFinding)
          .Field("ArchiveMaxByteLimit", "ArchiveMaxByteLimit", &S::ArchiveMaxByteLimit)
          .Field("SourceDetectionEvictionPeriod", "SourceDetectionEvictionPeriod",
                 &S::SourceDetectionEvictionPeriod)
          .Field("ConfigLastUpdated", "ConfigLastUpdated", &S::ConfigLastUpdated)
          .Done();
  // Every caller gets the same object, which lasts until program exit, so the reference can be
  // kept.
  return r;
}

}  // namespace fq::model
