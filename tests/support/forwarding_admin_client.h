// A backend client that answers every call as the do-nothing client does; a test double
// derives from it and overrides the calls it scripts.
#pragma once

#include "fq/model/contracts.h"
#include "fq/model/noop.h"

namespace fq::test {

// Passes calls unchanged to one do-nothing client held by value and returns its result as is, so a
// test double defines just the calls its test cares about. Two calls don't take that path: the
// sentiment words come back value-initialised, and Stop has an empty body. Nothing is recorded,
// counted or locked here, so a double that keeps state must guard it itself. Each method is marked
// override, so a signature that drifts from the interface fails to compile instead of dropping out
// of the virtual call.
class ForwardingAdminClient : public model::AdminClient {
 public:
  // The result has two levels: an error says that the call failed, an empty optional that it
  // succeeded with nothing to give. A double scripting this call picks the one its test is about.
  Result<std::optional<model::AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const Context& c) override {
    return noop_.GetAgentLogConfiguration(c);
  }
  Result<std::vector<model::AlertRecord>> GetAlertsByTag(const Context& c, model::TimePoint a,
                                                         model::TimePoint b) override {
    return noop_.GetAlertsByTag(c, a, b);
  }
  Result<std::optional<model::ArchiveStoreBackend>> GetArchiveBackend(const Context& c) override {
    return noop_.GetArchiveBackend(c);
  }
  Result<model::DataPreferences> GetDataPreferences(const Context& c) override {
    return noop_.GetDataPreferences(c);
  }
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context& c) override {
    return noop_.GetLogBackend(c);
  }
  Result<model::LogSearchSetting> GetLogSearchSettings(const Context& c) override {
    return noop_.GetLogSearchSettings(c);
  }
  Result<std::optional<model::MetricBackend>> GetMetricBackend(const Context& c) override {
    return noop_.GetMetricBackend(c);
  }
  Result<std::vector<model::FindingRecord>> GetMetricFindingsByTag(const Context& c,
                                                                   model::TimePoint a,
                                                                   model::TimePoint b) override {
    return noop_.GetMetricFindingsByTag(c, a, b);
  }
  // Three text views stand side by side, then two durations, so swapping neighbours here or in an
  // override would still compile; keep the order.
  Result<std::vector<model::DataPoint>> GetMetrics(const Context& c, std::string_view t,
                                                   std::string_view l, std::string_view m,
                                                   Duration lb, Duration w) override {
    return noop_.GetMetrics(c, t, l, m, lb, w);
  }
  Result<std::vector<model::OnDemandRequest>> GetOnDemandForwards(const Context& c,
                                                                  std::string_view a,
                                                                  std::string_view b) override {
    return noop_.GetOnDemandForwards(c, a, b);
  }
  Result<std::optional<model::OrgState>> GetOrgState(const Context& c) override {
    return noop_.GetOrgState(c);
  }
  Result<std::optional<model::PresignedPathResponse>> GetPreSignedPathAndURL(
      const Context& c, std::string_view a, std::string_view b) override {
    return noop_.GetPreSignedPathAndURL(c, a, b);
  }
  Result<std::string> GetPreSignedURL(const Context& c, std::string_view a,
                                      std::string_view b) override {
    return noop_.GetPreSignedURL(c, a, b);
  }
  // There is no Result around this value, so a double can't report a failure through its return.
  model::SentimentWordsResult GetSentimentWords(const Context&) override { return {}; }
  Result<std::optional<model::OrgThrottleStatus>> GetThrottleStatus(const Context& c) override {
    return noop_.GetThrottleStatus(c);
  }
  Result<void> PostSelfLogs(const Context& c, std::string_view n,
                            const model::LogIngestRequest& r) override {
    return noop_.PostSelfLogs(c, n, r);
  }
  Result<void> PostSelfPprof(const Context& c, const model::PprofIngestRequest& r) override {
    return noop_.PostSelfPprof(c, r);
  }
  Result<void> PresignedUpload(const Context& c, std::span<const uint8_t> d, std::string_view k,
                               std::string_view n) override {
    return noop_.PresignedUpload(c, d, k, n);
  }
  // The stream goes on by reference and isn't read here; an override that reads it before
  // forwarding hands on only what is left.
  Result<void> PresignedUploadFromReader(const Context& c, std::istream& r, int64_t s,
                                         std::string_view k, std::string_view n) override {
    return noop_.PresignedUploadFromReader(c, r, s, k, n);
  }
  void Stop() override {}
  Result<std::vector<model::AlertRecord>> GetSimilarAlerts(
      const Context& c, Duration d, std::string_view a, std::string_view b, std::string_view e,
      const std::map<std::string, std::string>& t) override {
    return noop_.GetSimilarAlerts(c, d, a, b, e, t);
  }

 protected:
  // Protected, so a derived double can still give the default answer from inside an override, for
  // example after counting the call.
  model::NoOpAdminClient noop_;
};

}  // namespace fq::test
