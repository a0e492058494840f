// The settings getters both generations' holders answer, each returning its field of the run's
// shared settings record unchanged, except the two noted. A holder derives from
// RunSettingsGetters<itself> and gives `Settings()`: the record itself, or a shared pointer to
// the current one, which the getter holds while it reads the field.
//
//   class ProcessRuntime : public RunSettingsGetters<ProcessRuntime> {
//    public:
//     std::shared_ptr<const Config> Settings() const;
//   };
//   holder.GetTag();  // holder.Settings()->Tag
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/model/records.h"
#include "fq/model/run_settings.h"

namespace fq::holders {

template <class Holder>
class RunSettingsGetters {
  using S = model::RunSettings;

 public:
  std::string GetAPIEndpoint() const { return Read(&S::APIEndpoint); }
  std::string GetConfigID() const { return Read(&S::ConfigID); }
  std::string GetOrgID() const { return Read(&S::OrgID); }
  std::string GetTag() const { return Read(&S::Tag); }
  double GetSoftCPULimit() const { return Read(&S::SoftCPULimit); }
  int64_t GetCaptureSize() const { return Read(&S::CaptureSize); }
  std::optional<Size> GetCaptureByteSize() const { return Read(&S::CaptureByteSize); }
  std::optional<Duration> GetCaptureDuration() const { return Read(&S::CaptureDuration); }
  bool GetAnomalyCaptureCentered() const { return Read(&S::CaptureCentered); }
  model::CaptureFlushMode GetCaptureFlushMode() const { return Read(&S::CaptureFlushMode); }
  model::CaptureFlushCustom GetCaptureFlushCustom() const { return Read(&S::CaptureFlushCustom); }
  model::CaptureFlushMode GetCaptureFlushFallbackMode() const {
    return Read(&S::CaptureFlushFallbackMode);
  }
  int64_t GetMultilineSize() const { return Read(&S::MultilineSize); }
  Size GetMultilineByteSize() const { return Read(&S::MultilineByteSize); }
  Duration GetGracePeriod() const { return Read(&S::GracePeriod); }
  Duration GetAnomalyConfidencePeriod() const { return Read(&S::AnomalyConfidencePeriod); }
  double GetAnomalyTolerance() const { return Read(&S::AnomalyTolerance); }
  bool SkipEmptyIntervals() const { return Read(&S::SkipEmptyIntervals); }
  bool OnlyReportNonZero() const { return Read(&S::OnlyReportNonZero); }
  double GetAnomalyCoefficient() const { return Read(&S::AnomalyCoefficient); }
  model::DataPreferences GetDataPreferences() const { return Read(&S::DataPreferences); }
  model::SentimentWords GetSentimentWords() const { return Read(&S::SentimentWords); }
  std::map<std::string, std::string> GetCustomAttributes() const {
    return Read(&S::CustomAttributes);
  }
  // "standalone" for an empty mode.
  model::AgentMode GetAgentMode() const {
    const auto& held = Self().Settings();
    return Record(held).EffectiveAgentMode();
  }
  bool GetRunningConfigTest() const { return Read(&S::RunningConfigTest); }
  bool GetOnboardingState() const { return Read(&S::IsOnboarding); }
  Duration GetOnboardingPeriod() const { return Read(&S::OnboardingPeriod); }
  Duration GetOnboardingSourceInterval() const { return Read(&S::OnboardingSourceInterval); }
  int64_t GetMaxFilePerGlobPath() const { return Read(&S::MaxFilePerGlobPath); }
  Duration GetForgetFileAfter() const { return Read(&S::ForgetFileAfter); }
  double GetTotalSeekCapacity() const { return Read(&S::TotalSeekCapacity); }
  double GetMaxSeekSize() const { return Read(&S::MaxSeekSize); }
  double GetMinSeekSize() const { return Read(&S::MinSeekSize); }
  double GetInitialSeekSize() const { return Read(&S::InitialSeekSize); }
  int64_t GetMaxIncompleteLineBufferSize() const { return Read(&S::MaxIncompleteLineBufferSize); }
  Duration GetSourceDiscoveryInterval() const { return Read(&S::SourceDiscoveryInterval); }
  int64_t GetFileTailerBufferSize() const { return Read(&S::FileTailerBufferSize); }
  int64_t GetRouterPerSrcBufferSize() const { return Read(&S::RouterPerSrcBufferSize); }
  Duration GetArchiveFlushInterval() const { return Read(&S::ArchiveFlushInterval); }
  bool GetArchiveFlushOnFQAC() const { return Read(&S::ArchiveFlushOnFQAC); }
  bool GetArchiveFlushOnMetricFinding() const { return Read(&S::ArchiveFlushOnMetricFinding); }
  int64_t GetArchiveMaxByteLimit() const { return Read(&S::ArchiveMaxByteLimit); }
  // ArchiveMaxByteLimit plus 10240.
  int64_t GetArchivePaddedMaxByteLimit() const {
    const auto& held = Self().Settings();
    return Record(held).ArchivePaddedMaxByteLimit();
  }
  Duration GetSourceDetectionEvictionPeriod() const {
    return Read(&S::SourceDetectionEvictionPeriod);
  }
  int64_t GetConfigLastUpdated() const { return Read(&S::ConfigLastUpdated); }

 protected:
  // The record a Settings() result holds.
  static const S& Record(const S& settings) { return settings; }
  template <class Pointer>
    requires(!std::is_base_of_v<S, Pointer>)
  static const S& Record(const Pointer& settings) {
    return *settings;
  }
  // One field, read while the current record is held.
  template <class T>
  T Read(T S::*field) const {
    const auto& held = Self().Settings();
    return Record(held).*field;
  }

 private:
  const Holder& Self() const { return static_cast<const Holder&>(*this); }
};

}  // namespace fq::holders
