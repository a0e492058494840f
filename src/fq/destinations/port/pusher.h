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

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/destinations/frame/sender_pusher.h"
#include "fq/destinations/port/request.h"
#include "fq/destinations/port/strategy.h"
#include "fq/destinations/port/wire.h"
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

// The pusher over the destination frame: a batch, an alert or health entries become one
// request of the configured schema (flattened records, raw lines or Fluentd groups), which the
// port wire sends; the output buffer keeps failed requests under their kind's name.
// The schemas ask the pusher itself for its identity (Common); the features and the connections
// they and the wire need are members of their own.
class Pusher final : public frame::SenderPusher<PortRequest>, public Common {
 public:
  ~Pusher() override;

  // output::Sender: the batch's request in the configured schema; none when nothing in it can
  // be sent.
  Result<std::vector<output::Converted<PortRequest>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const PortRequest& request) override;
  // The one kind of request the schema makes, under the name the output buffer keeps it as.
  std::span<const std::string_view> TypeNames() const override;
  Result<std::string> Encode(const PortRequest& request) const override;
  Result<PortRequest> Decode(size_t type_index, std::string_view bytes) const override;

  // Sent under the caller's context rather than a worker's.
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  fq::Health Health();

  // Common
  std::string ConfigID() const override { return rt().config_id; }
  const encoder::Encoder* Encoder() const override { return encoder_.get(); }
  std::string HostName() const override { return rt().HostName(); }
  std::string Tag() const override { return tag(); }
  std::string TagPrefix() const override { return settings_.TagPrefix; }

  // The connections the wire sends on (the HTTP side with its statistics layer), for a caller
  // that sends through them itself.
  TCPConnectioner& tcp() { return link_; }
  HTTPRequester& http() { return link_; }
  const output::Streamer& streamer() const { return *frame::Pusher::streamer(); }
  const Settings& settings() const { return settings_; }

 private:
  friend Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView&,
                                                   const model::Features&, const Settings&,
                                                   std::shared_ptr<net::HttpClient>);
  class HealthReporter;
  // The connections requests go out on, for the wire: the TCP pool (made at the first send when
  // it could not be made at the start) and the HTTP client, with the endpoint and headers.
  class Link final : public TCPConnectioner, public HTTPRequester {
   public:
    Result<std::unique_ptr<net::PooledConn>> GetConn() override;
    Result<net::Response> Do(net::Request request) override;
    std::string Endpoint() const override { return endpoint; }
    std::map<std::string, std::string> HeaderParams() const override { return headers; }

    runtime::Logger* logger = nullptr;
    std::string endpoint;
    std::map<std::string, std::string> headers;
    std::string tcp_addr;
    int pool_size = 0;
    std::mutex pool_mu;
    std::shared_ptr<net::ChannelPool> pool;
    std::shared_ptr<net::Client> client;
  };
  Pusher(const frame::View& view, const model::Features& features, const Settings& settings,
         frame::Values values);

  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  // Registers the pusher's health once it runs; Stop takes it out again.
  void StartExtras(const Context& ctx) override;
  Result<void> StopExtras(const Context& deadline) override;
  // Over TCP, flattened records carry this agent's host, tag and configuration id.
  void Stamp(PortRequest& request) const;

  Settings settings_;
  FeaturesChecker checker_{&features()};
  std::unique_ptr<encoder::Encoder> encoder_;
  std::unique_ptr<Strategy> strategy_;
  std::unique_ptr<Wire> wire_;
  output::CustomTemplates templates_;
  // Outlives the client, whose statistics layer reads it.
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stat_runtime_;
  Link link_;
  std::shared_ptr<HealthReporter> reporter_;
};

// Builds the pusher for the data sets of `features` (the caller's reading of the record's
// `features` for the agent's mode; the record's own text is not read again); Start starts it and
// registers it for health. `base` is the HTTP client to send with (a default one when null).
Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView& runtime,
                                          const model::Features& features, const Settings& settings,
                                          std::shared_ptr<net::HttpClient> base = nullptr);

}  // namespace fq::destinations::port
