// The port destination: graph items in the agent port protocol's encodings (JSON or
// MessagePack), over pooled TCP connections or as HTTP POST requests, to another agent's port
// listener or any receiver of those encodings. The payload is either the items as the item
// model writes them (the base schema) or flattened observations ("FlattenedObservation").
//
//   auto s = NewPortDestination(rt, features, "out", 5s, std::nullopt,
//                            {WithTCP("127.0.0.1", 4555, 0), WithEncoder("msgpack")});
//   auto pusher = outputs::NewPusher(rt, *s);
//
// A receiver that is down at construction is no failure: the connection pool is made at the
// first send that can reach it (dials back off while it stays down).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/once_success.h"
#include "fq/destinations/port/encoder.h"
#include "fq/destinations/port/request.h"
#include "fq/destinations/port/settings.h"
#include "fq/destinations/port/strategy.h"
#include "fq/destinations/port/wire.h"
#include "fq/net/base_client.h"
#include "fq/net/tcp_pool.h"
#include "fq/output/convert.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender_destination.h"

namespace fq::destinations::port {

// The payload schema: how a batch becomes a request.
class Schema {
 public:
  virtual ~Schema() = default;
  virtual Result<PortRequest> Convert(item::ItemSpan items,
                                      const output::CustomTemplates& templates) = 0;
};

// Pool size 0 or less: 5. A host and port that do not resolve fail; an unreachable listener
// does not (the pool is made at a later send).
Option WithTCP(std::string host, uint64_t port, int pool_size);
// `base` is the HTTP client sent through (a default one when null).
Option WithHTTP(std::string endpoint, std::shared_ptr<model::HealthManager> health_manager,
                std::shared_ptr<net::HttpClient> base = nullptr);
// "json" (with "Content-Type: application/json") or "msgpack".
Option WithEncoder(std::string format);
Option WithCustomTags(std::map<std::string, std::string> tags);
Option WithLegacyFormatting();
// The payload schema by name, and whether each entry is encoded as a value of its own.
Option WithSchema(std::string schema, bool object_streaming);

class PortDestination final : public output::SenderDestination<PortRequest>,
                              public TCPConnectioner,
                              public HTTPRequester {
 public:
  ~PortDestination() override;

  // One request of the batch in its schema; cluster pattern-and-sample items are split into
  // their parts first (and counted as those).
  Result<std::vector<output::Converted<PortRequest>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const PortRequest& request) override;
  // Over TCP, queued requests go in one write.
  output::BatchSendOutcome SendMany(const Context& ctx,
                                    std::span<const PortRequest* const> requests) override;
  bool SendsMany() const override { return is_tcp(); }
  // Items are kept as "[]Item", flattened observations as "[]FlattenedObservation", whichever
  // schema wrote them.
  std::span<const std::string_view> TypeNames() const override;
  size_t TypeIndex(const PortRequest& request) const override;
  Result<std::string> Encode(const PortRequest& request) const override;
  Result<PortRequest> Decode(size_t type_index, std::string_view bytes) const override;

  // TCPConnectioner: a connection of the pool, made first when needed.
  Result<std::unique_ptr<net::PooledConn>> GetConn() override;
  // HTTPRequester
  Result<net::Response> Do(net::Request request) override;
  std::string Endpoint() const override { return endpoint_; }
  std::map<std::string, std::string> HeaderParams() const override { return headers_; }

  bool is_tcp() const { return !tcp_addr_.empty(); }
  const std::string& tcp_addr() const { return tcp_addr_; }
  int pool_size() const { return pool_size_; }
  const std::string& schema_name() const { return schema_name_; }
  bool object_streaming() const { return object_streaming_; }
  bool use_legacy() const { return use_legacy_; }
  const output::CustomTemplates& custom_templates() const { return custom_templates_; }
  const encoder::Encoder& encoder() const { return *encoder_; }
  bool pool_made() const;

 private:
  friend Result<std::shared_ptr<PortDestination>> NewPortDestination(
      const output::DestinationView&, model::Features, const std::string&, Duration,
      std::optional<output::outputbuffer::Config>, std::vector<Option>);
  friend Option WithTCP(std::string, uint64_t, int);
  friend Option WithHTTP(std::string, std::shared_ptr<model::HealthManager>,
                         std::shared_ptr<net::HttpClient>);
  friend Option WithEncoder(std::string);
  friend Option WithCustomTags(std::map<std::string, std::string>);
  friend Option WithLegacyFormatting();
  friend Option WithSchema(std::string, bool);

  PortDestination(const output::DestinationView& runtime, model::Features features,
                  const std::string& node_name);
  // Makes the pool unless a dial failed within the back-off window.
  Result<void> CreatePool();

  std::unique_ptr<Schema> schema_;
  std::unique_ptr<Wire> wire_;
  std::string endpoint_;
  std::string tcp_addr_;
  std::map<std::string, std::string> headers_;
  mutable std::mutex pool_mu_;
  std::shared_ptr<net::ChannelPool> pool_;
  std::string schema_name_;
  bool object_streaming_ = true;
  std::unique_ptr<encoder::Encoder> encoder_;
  int pool_size_ = 0;
  bool use_legacy_ = false;
  output::CustomTemplates custom_templates_;
  std::optional<output::outputbuffer::Config> output_buffer_cfg_;
  Duration failed_check_items_interval_{0};
  OnceSuccess create_pool_once_;
  // Dial back-off while the receiver stays unreachable.
  Duration dial_backoff_{0};
  Duration next_dial_{0};
  std::optional<Error> last_dial_err_;
};

// Builds the destination for the output node `node_name`: schema, transport, encoder, headers and,
// with `buffer`, the output buffer its failed sends are kept in.
Result<std::shared_ptr<PortDestination>> NewPortDestination(
    const output::DestinationView& runtime, model::Features features, const std::string& node_name,
    Duration failed_check_items_interval, std::optional<output::outputbuffer::Config> buffer,
    std::vector<Option> options);

}  // namespace fq::destinations::port
