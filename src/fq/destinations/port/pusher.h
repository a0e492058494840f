// The destination that sends over the agent-to-agent port protocol: to another agent's port
// listener, Graylog and Observe endpoints, over pooled TCP connections or HTTP, through its own
// streamer (with the output buffer when configured).
//
//   auto settings = DecodeSettings(yaml);                 // strict, validated once
//   auto pusher = NewPusher(runtime, *settings);          // built, nothing started
//   (*pusher)->Start(ctx);                                // the run starts it
//   (*pusher)->BatchPush(batch);
//   (*pusher)->Stop(deadline);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/destinations/port/strategy.h"
#include "fq/model/features.h"
#include "fq/model/pusher.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/tcp_pool.h"
#include "fq/output/streamer.h"

namespace fq::metrics::histogram {
class HistogramRuntime;
}  // namespace fq::metrics::histogram

namespace fq::destinations::port {

// A destination's settings as configured.
struct Settings {
  std::string Type{};
  std::string Name{};
  std::string Host{};
  int64_t Port = 0;
  int64_t PoolSize = 0;
  std::string Endpoint{};
  std::string Schema{};
  std::string Encoder{};
  std::string BufferPath{};
  Duration BufferTTL{0};
  int64_t BufferMaxBytesize = 0;
  std::string TagPrefix{};
  std::string Features{};
  std::map<std::string, std::string> CustomTags{};
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// Strict YAML decoding and validation: unknown keys, an unknown type, a port outside 1..65535,
// a negative pool size or neither host:port nor endpoint fail with a text naming the value.
Result<Settings> DecodeSettings(std::string_view yaml);
Result<void> Validate(const Settings& s);

inline constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

class Pusher final : public model::StoppablePusher,
                     public FeatureChecker,
                     public Common,
                     public TCPConnectioner,
                     public HTTPRequester {
 public:
  ~Pusher() override;

  // model::StoppablePusher
  Result<void> BatchPush(const model::Observations& batch) override;
  model::Features Features() const override { return features_; }
  std::string Name() const override { return name_; }
  Result<void> SaveAlert(const model::AlertRecord& alert,
                         const model::ObservationAttributes& attributes) override;
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  int64_t TotalBytes() const override { return streamer_->TotalBytes(); }
  // Starts the streamer and registers the pusher's health, once; a stopped pusher does not
  // start again, and a streamer that cannot start leaves the pusher stopped.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health();
  bool running() const { return state_.load() == kRunning; }

  // FeatureChecker
  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const override;
  bool CanSendAsMetric(const model::Observation& o, std::string_view name) const override;
  // Common
  std::string ConfigID() const override { return config_id_; }
  const encoder::Encoder* Encoder() const override { return encoder_.get(); }
  std::string HostName() const override { return runtime_.HostName(); }
  std::string Tag() const override { return tag_; }
  std::string TagPrefix() const override { return settings_.TagPrefix; }
  // TCPConnectioner
  Result<std::unique_ptr<net::PooledConn>> GetConn() override;
  // HTTPRequester
  Result<net::Response> Do(net::Request request) override;
  std::string Endpoint() const override { return settings_.Endpoint; }
  std::map<std::string, std::string> HeaderParams() const override { return headers_; }

  const Streamer& streamer() const { return *streamer_; }
  const Settings& settings() const { return settings_; }

 private:
  friend Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView&, const Settings&,
                                                   std::shared_ptr<net::HttpClient>);
  class HealthReporter;
  Pusher() = default;
  // `submit_ctx`: the context the submission runs under instead of the worker's.
  Result<void> Queue(std::shared_ptr<const Payload> entries, model::PushOptions options,
                     std::optional<Context> submit_ctx = std::nullopt);
  // Ok while running; otherwise why `what` is refused.
  Result<void> Refuse(std::string_view what) const;

  output::StreamerView runtime_;
  Settings settings_;
  std::string name_;
  std::string tag_;
  std::string config_id_;
  model::Features features_;
  std::map<std::string, std::string> headers_;
  std::unique_ptr<encoder::Encoder> encoder_;
  std::unique_ptr<Strategy> strategy_;
  CustomTemplates templates_;
  std::string tcp_addr_;
  int pool_size_ = 0;
  std::mutex pool_mu_;
  std::shared_ptr<net::ChannelPool> pool_;
  // Outlives the client, whose statistics layer reads it.
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stat_runtime_;
  std::shared_ptr<net::Client> client_;
  std::unique_ptr<Streamer> streamer_;
  enum State : int { kMade = 0, kRunning = 1, kStopped = 2 };
  std::atomic<int> state_{kMade};
  std::shared_ptr<HealthReporter> reporter_;
};

// Builds the pusher; Start starts it and registers it for health. `base` is the HTTP client to
// send with (a default one when null).
Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView& runtime, const Settings& settings,
                                          std::shared_ptr<net::HttpClient> base = nullptr);

}  // namespace fq::destinations::port
