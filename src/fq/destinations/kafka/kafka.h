// The Kafka destination: one record per log line, anomaly-capture line, pattern, metric or
// alert, produced to one topic. Lines go out raw with send-as-is, everything else as the log
// document of the Elasticsearch-style strategy. Records are bounded: each waits at most the
// message time-out for its delivery, and Stop flushes within its deadline, counting what is
// left undelivered as dropped.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/destinations/frame/destination.h"
#include "fq/destinations/port/elastic_observation.h"
#include "fq/destinations/port/strategy.h"
#include "fq/metrics/instruments.h"
#include "fq/model/records.h"
#include "fq/output/templates.h"

namespace fq::destinations::kafka {

inline constexpr int64_t kDefaultRequiredAcks = 1;
inline constexpr int64_t kDefaultBatchSize = 1000;
inline constexpr int64_t kDefaultBatchBytes = 512'000;
inline constexpr Duration kDefaultBatchTimeout = std::chrono::seconds(10);
inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr Duration kMessageTimeout = std::chrono::seconds(30);
// What a record costs in a batch beyond its value.
inline constexpr int64_t kRecordOverhead = 22;

struct SASL {
  std::string Username;
  std::string Password;
  std::string Mechanism;  // "PLAIN" when empty
};
const codec::Record<SASL>& DescribeRecord(const SASL*);

struct Settings {
  std::string Endpoint;  // comma-separated brokers
  std::string Topic;
  std::optional<model::TLS> TLS;
  std::optional<kafka::SASL> SASL;
  std::optional<int64_t> RequiredAcks;
  std::optional<int64_t> BatchSize;
  std::optional<int64_t> BatchBytes;
  std::optional<Duration> BatchTimeout;
  std::optional<bool> Async;
  std::optional<Size> MaxMessageSize;
  std::map<std::string, std::string> CustomTags;
  bool SendAsIs = false;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

using Records = std::vector<std::string>;

class Pusher final : public frame::Destination<Records, Settings>,
                     public port::FeatureChecker,
                     public port::Common {
 public:
  explicit Pusher(const Made& made);

  fq::Health HealthReport() const;
  int64_t Dropped() const { return dropped_.load(); }

  // port::FeatureChecker
  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const override;
  bool CanSendAsMetric(const model::Observation& o, std::string_view name) const override;
  // port::Common
  std::string ConfigID() const override { return conf_id_; }
  const port::encoder::Encoder* Encoder() const override { return nullptr; }
  std::string HostName() const override { return rt().HostName(); }
  std::string Tag() const override { return tag(); }
  std::string TagPrefix() const override { return {}; }

  // One request of every record of the batch that fits; none when none does.
  Result<std::vector<output::Converted<Records>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // Produces every record to the topic.
  output::SendOutcome Send(const Context& ctx, const Records& records) override;

 private:
  struct Producer;
  class Reporter;
  friend Result<std::shared_ptr<Pusher>> NewPusher(const frame::View&, const model::Features&,
                                                   std::string_view, const Settings&);
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<void> StopExtras(const Context& deadline) override;
  // Keeps the value when it fits the batch and message limits; counts it dropped otherwise.
  bool Fits(const std::string& value) const;
  // Counts `n` records dropped, in the total and in the ten-minute window.
  void CountDropped(int64_t n) const;
  Result<std::string> EncodeEntry(const port::ElasticObservation& e) const;
  // Every entry encoded, the ones that fit appended; the ones that do not encode are logged
  // together.
  void AppendRecords(const port::ElasticEntries& entries, Records& records) const;

  std::string conf_id_;
  int64_t batch_bytes_ = kDefaultBatchBytes;
  output::CustomTemplates templates_;
  std::unique_ptr<port::StrategyElasticObservation> strategy_;
  std::unique_ptr<Producer> producer_;
  std::shared_ptr<Reporter> reporter_;
  mutable std::atomic<int64_t> dropped_{0};
  std::shared_ptr<metrics::Counter> dropped_10m_;
};

// The brokers of an endpoint: entries trimmed, empty ones dropped; none fails with
// "invalid kafka config, no valid broker found in Kafka endpoint: %q".
Result<std::vector<std::string>> Brokers(std::string_view endpoint);

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings);

}  // namespace fq::destinations::kafka
