// The Pub/Sub input (source type "pubsub"): pulls the messages of one subscription over the
// service's REST interface, hands each message's data to the source's ingester and then
// acknowledges it. A failed pull is tried again after a pause that grows from 1 s to 60 s; the
// health reads "nok" with "last_error" until a pull succeeds again.
//
// Credentials are a service account's key (`Key`, the JSON text, before `KeyPath`, its file):
// the input signs an RS256 token with the account's private key and trades it for an access
// token at the key's token address.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::net {
class HttpClient;
}  // namespace fq::net

namespace fq::ingest {
class FactoryView;
}  // namespace fq::ingest

namespace fq::ingest::cloud {

class PubSubRuntime {
 public:
  virtual ~PubSubRuntime() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
};
std::shared_ptr<const PubSubRuntime> PubSubRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt);

struct PubSubMessage {
  std::string ack_id;
  std::vector<uint8_t> data;
};

// One subscription of the service.
class PubSubSubscriber {
 public:
  virtual ~PubSubSubscriber() = default;
  // The next messages; none when nothing arrived while the service held the request.
  virtual Result<std::vector<PubSubMessage>> Pull(const Context& ctx) = 0;
  virtual Result<void> Acknowledge(const Context& ctx, const std::vector<std::string>& ack_ids) = 0;
};

inline constexpr std::string_view kPubSubEndpoint = "https://pubsub.googleapis.com";

struct PubSubSettings {
  // The service's address; tests and emulators give their own.
  std::string endpoint = std::string(kPubSubEndpoint);
  int max_messages = 100;
  size_t max_answer_bytes = size_t{16} << 20;
  Duration request_timeout = std::chrono::seconds(90);
  Duration initial_backoff = std::chrono::seconds(1);
  Duration max_backoff = std::chrono::seconds(60);
  // The base client; a fresh one when null.
  std::shared_ptr<fq::net::HttpClient> http;
};

// The subscriber over REST with a service account's key (JSON text): "error creating pubsub
// client: %v" for a key that does not read.
Result<std::shared_ptr<PubSubSubscriber>> NewRestSubscriber(const std::string& project,
                                                            const std::string& subscription,
                                                            const std::string& key_json,
                                                            const PubSubSettings& settings,
                                                            Clock& clock);

class PubSubTailer final : public ingest::Tailer,
                           public model::Reporter,
                           public std::enable_shared_from_this<PubSubTailer> {
 public:
  PubSubTailer(std::shared_ptr<const PubSubRuntime> runtime,
               std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
               PubSubSettings settings);
  ~PubSubTailer() override;

  // "<source name>-tailer"
  std::string Name() const override { return name_; }
  // "no credentials", "error creating pubsub client: %v"; a failed Start leaves nothing open.
  Result<void> Start(const Context& ctx) override;
  // Ends receiving (waiting for the task), then stops the ingester.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  void Receive(const Context& ctx, std::shared_ptr<PubSubSubscriber> subscriber);
  void SetLastError(std::string text);

  std::shared_ptr<const PubSubRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  model::SourceDef def_;
  PubSubSettings settings_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  std::string name_;
  std::string group_name_;

  std::mutex mu_;
  std::atomic<bool> running_{false};
  CancelFunc cancel_;
  Task task_;
  mutable std::mutex last_err_mu_;
  std::string last_err_;
};

std::shared_ptr<PubSubTailer> NewPubSubTailer(std::shared_ptr<const PubSubRuntime> runtime,
                                              std::shared_ptr<model::Ingester> ingester,
                                              const model::SourceDef& source,
                                              PubSubSettings settings = {});

}  // namespace fq::ingest::cloud
