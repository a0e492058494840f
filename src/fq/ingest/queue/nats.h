// The NATS input (source type "nats"): reads durable consumers of a JetStream stream and hands
// each message (or each of its lines) to the source's ingester. A source reads one subject
// ("normal" input mode) or takes its share of a numbered family of subjects ("distributed"
// mode: the agent whose name ends in "-<n>" reads prefix-n, prefix-(n+A), ... for A agents).
// Consumers are pulled ("pull") or push to a private inbox ("push"). A message is acknowledged
// only after its Ingest returned, so a crash delivers it again rather than losing it.
//
//   auto tailer = queue::NewNatsTailer(queue::NatsRuntimeFrom(runtime), ingester, source);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::ingest {
class FactoryView;
}  // namespace fq::ingest

namespace fq::ingest::queue {

inline constexpr Duration kDefaultNatsTimeout = std::chrono::seconds(10);
inline constexpr Duration kDefaultNatsAckWait = std::chrono::seconds(5);

// The NATS input's view of the run.
class NatsRuntime {
 public:
  virtual ~NatsRuntime() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual const runtime::Vars& GetVars() const = 0;
};
std::shared_ptr<const NatsRuntime> NatsRuntimeFrom(std::shared_ptr<const ingest::FactoryView> rt);

// One delivered message.
class NatsMessage {
 public:
  virtual ~NatsMessage() = default;
  // Sends the positive acknowledgment.
  virtual Result<void> Ack() = 0;
  virtual const std::vector<uint8_t>& Data() const = 0;
};

// One durable consumer of a stream.
class NatsConsumer {
 public:
  virtual ~NatsConsumer() = default;
  // Ends the push subscription (if any); the durable consumer stays on the server. No handler
  // call runs once Close returned.
  virtual Result<void> Close() = 0;
  // Pulls the next message; an error when none came before `ctx` ended.
  virtual Result<std::unique_ptr<NatsMessage>> NextMsg(const Context& ctx) = 0;
};

using NatsMessageHandler = std::function<void(std::unique_ptr<NatsMessage>)>;

struct NatsConsumerOptions {
  std::string stream;
  std::string subject;  // also the durable name
  bool push = false;
  bool disable_acks = false;
  Duration ack_wait = kDefaultNatsAckWait;
  Duration timeout = kDefaultNatsTimeout;  // of management requests and of each pull
};

// A connection with JetStream management.
class NatsConnection {
 public:
  virtual ~NatsConnection() = default;
  virtual void Close() = 0;
  // Loads the durable consumer or creates it: "failed to subscribe for push mode, err: %v",
  // "failed to load or create consumer, err: %v". Push consumers call `handler` for each
  // message on the client's delivery task.
  virtual Result<std::shared_ptr<NatsConsumer>> CreateConsumer(const NatsConsumerOptions& options,
                                                               NatsMessageHandler handler) = 0;
};

// Connects to `url`: "failed to connect nats, err: %v".
using NatsConnect = std::function<Result<std::shared_ptr<NatsConnection>>(
    const std::string& url, Duration timeout, runtime::Logger& logger)>;

// The client library's connection (nats.c).
NatsConnect LibraryNatsConnect();

// The subjects the agent named `agent_name` reads of `count` subjects shared by `agents`:
// "value obtained from environment variable 'FQ_NATS_AGENT_NAME' is empty", "cannot parse the
// value %q as integer, err: %v".
Result<std::vector<std::string>> NatsDistributedSubjects(std::string_view agent_name,
                                                         const std::string& prefix,
                                                         int64_t agents, int64_t count);

class NatsTailer final : public ingest::Tailer,
                         public model::Reporter,
                         public std::enable_shared_from_this<NatsTailer> {
 public:
  NatsTailer(std::shared_ptr<const NatsRuntime> runtime, std::shared_ptr<model::Ingester> ingester,
             const model::SourceDef& source, NatsConnect connect);
  ~NatsTailer() override;

  // "<source name>-tailer"
  std::string Name() const override { return name_; }
  // "error creating nats client and consumer, err: %v"; a failed Start leaves nothing open.
  Result<void> Start(const Context& ctx) override;
  // Ends the pull tasks, closes the consumers and the connection, then stops the ingester.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // The consumers' subjects, in order (for tests and diagnostics).
  std::vector<std::string> Subjects() const;

 private:
  Result<void> Connect();
  void Receive(const Context& ctx, std::shared_ptr<NatsConsumer> consumer);
  void ProcessMessage(std::unique_ptr<NatsMessage> message);
  void CloseAll();

  std::shared_ptr<const NatsRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  model::SourceDef def_;
  NatsConnect connect_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  std::string name_;
  std::string group_name_;

  std::mutex mu_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
  std::shared_ptr<NatsConnection> client_;
  std::vector<std::shared_ptr<NatsConsumer>> consumers_;
  std::vector<std::string> subjects_;
  CancelFunc cancel_;
  std::vector<Task> tasks_;
  std::mutex ing_mu_;  // keeps the lines of one split message together
};

std::shared_ptr<NatsTailer> NewNatsTailer(std::shared_ptr<const NatsRuntime> runtime,
                                          std::shared_ptr<model::Ingester> ingester,
                                          const model::SourceDef& source,
                                          NatsConnect connect = {});

}  // namespace fq::ingest::queue
