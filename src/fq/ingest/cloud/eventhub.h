// The Event Hubs input (source type "eventhub"): receives the events of one hub and hands each,
// with four fields of its JSON body, to the source's ingester. Two ways, by the source:
// - partition ids given: one receiver per listed partition, resuming after the offset kept in
//   a file per partition under `CheckpointDirectory` (folder 0750, files 0640, each replaced
//   whole: written aside, then renamed);
// - none given: a processor host that reads the hub's partitions and leases them through one
//   blob per consumer group and partition (in `StorageContainerName`, the holder named in the
//   blob's "owner" metadata). The hosts of a consumer group share the partitions: each takes
//   free and expired leases up to its share, and one that holds fewer than its share takes one
//   lease a round over from the host that holds the most, so N hosts end up with about 1/N of
//   the partitions each. A host renews its leases, checkpoints the offsets into the lease
//   blobs, stops reading a partition whose lease it lost, and at Stop writes the last offsets
//   and releases its leases.
// Bodies that are not JSON are refused (not ingested), counted, and the others go on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/ingest/cloud/eventhub_amqp.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/records.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::stores::azure::blob {
class Client;
}
namespace fq::ingest {
class FactoryView;
}

namespace fq::ingest::cloud {

class EventHubRuntime {
 public:
  virtual ~EventHubRuntime() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
};
std::shared_ptr<const EventHubRuntime> EventHubRuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> rt);

inline constexpr std::string_view kDefaultConsumerGroup = "$Default";
inline constexpr Duration kEventHubStepTimeout = std::chrono::seconds(20);

struct EventHubSettings {
  // The storage account's Blob address; https://<account>.blob.core.windows.net when empty.
  std::string blob_endpoint;
  Duration lease_duration = std::chrono::seconds(60);
  // Leases are renewed, free ones taken and offsets checkpointed this often.
  Duration lease_interval = std::chrono::seconds(10);
  // Passed to the AMQP client.
  Duration token_ttl = std::chrono::hours(1);
  Duration renew_before = std::chrono::minutes(5);
  Duration renew_check = std::chrono::seconds(1);
  Duration step_timeout = kEventHubStepTimeout;
  Duration idle_timeout = std::chrono::seconds(60);
};

// The read offsets of the partition receivers, one file per partition.
class OffsetFiles {
 public:
  // Creates the folder (0750) with its parents.
  static Result<OffsetFiles> Open(const std::string& dir, std::string prefix);
  // "-1" (the stream's start) when nothing was written.
  std::string Read(const std::string& partition) const;
  Result<void> Write(const std::string& partition, const std::string& offset,
                     int64_t sequence) const;
  std::string PathOf(const std::string& partition) const;

 private:
  std::string dir_;
  std::string prefix_;  // "<namespace>_<hub>_<group>_"
};

// What one host does in a lease round, from the partitions of the hub, the leases it holds,
// the partitions whose lease is free and the number of leases each other host holds. Its
// share is P/N of the P partitions among the N hosts, rounded up for as many hosts as the
// division leaves over: it takes free leases up to that, and only when none is free takes one
// over from the host holding the most, while that one holds more than its own share would be.
struct LeasePlan {
  size_t take_free = 0;
  std::string steal_from;  // empty: none
};
LeasePlan PlanLeases(size_t partitions, size_t mine, size_t free,
                     const std::map<std::string, size_t>& others);

// One event's message: "timestamp" ("@t"), "message" ("@mt"), "source_context", and
// "invocation_id" ("InvocationId", else "MS_FunctionInvocationId", else a fresh KSUID); the
// data is the whole body. A body that is not a JSON object is an error.
Result<model::Message> EventMessage(std::string_view body, const std::string& id, Clock& clock);

class EventHubTailer final : public ingest::Tailer,
                             public model::Reporter,
                             public std::enable_shared_from_this<EventHubTailer> {
 public:
  EventHubTailer(std::shared_ptr<const EventHubRuntime> runtime,
                 std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
                 EventHubSettings settings);
  ~EventHubTailer() override;

  // The initialisation's failure, if any (NewEventHubTailer returns it beside the tailer).
  const std::optional<Error>& init_error() const { return init_error_; }
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  int64_t Refused() const { return refused_.load(); }
  // Lease rounds the processor host has finished.
  int64_t LeaseRounds() const { return lease_rounds_.load(); }
  // Partitions this host receives.
  std::vector<std::string> Owned() const;
  const std::string& owner() const { return owner_; }
  eventhub::AmqpClient* client() const { return client_.get(); }

 private:
  struct Lease {
    std::string lease_id;
    std::string offset;
    int64_t sequence = 0;
    std::string written;  // the offset last checkpointed
  };
  void InitPartitions();
  void InitHost();
  Result<void> Handle(const eventhub::Event& e);
  eventhub::ClientConfig ClientConfigOf() const;
  Result<void> StartPartitions();
  Result<void> StartHost();
  // Leases what it can, renews what it holds, checkpoints offsets.
  void LeaseRound(const Context& ctx);
  // Takes free leases and, when the host holds less than its share, one of the busiest host.
  void Balance(const Context& ctx);
  Result<void> TakePartition(const Context& ctx, const std::string& partition);
  std::string BlobKey(const std::string& partition) const;
  bool Owns(const std::string& partition) const;
  std::string CheckpointJSON(const std::string& partition, const Lease& l) const;
  // Writes the lease blob under the lease, naming this host as its holder.
  Result<void> WriteLease(const Context& ctx, const std::string& partition, const Lease& l);
  // Forgets a partition whose lease another host holds now and stops reading it.
  void LoseLease(const std::string& partition);
  std::string HubText() const;

  std::shared_ptr<const EventHubRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  model::SourceDef def_;
  EventHubSettings settings_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  std::string name_;
  std::string group_name_;
  std::string consumer_group_;
  model::EventHub hub_details_;
  std::optional<eventhub::ConnectionParts> parts_;
  std::optional<OffsetFiles> offsets_;
  std::shared_ptr<stores::azure::blob::Client> blob_;
  std::string owner_;
  std::optional<Error> init_error_;

  std::mutex mu_;  // Start and Stop
  std::atomic<bool> running_{false};
  std::unique_ptr<eventhub::AmqpClient> client_;
  std::vector<std::string> hub_partitions_;
  mutable std::mutex leases_mu_;
  std::map<std::string, Lease> leases_;  // partitions owned by the host
  std::minstd_rand rand_{std::random_device{}()};  // the lease round's task only
  CancelFunc cancel_;
  Task task_;
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> lease_rounds_{0};
};

// The tailer, and the error of its initialisation (the tailer comes in both cases).
std::pair<std::shared_ptr<EventHubTailer>, std::optional<Error>> NewEventHubTailer(
    std::shared_ptr<const EventHubRuntime> runtime, std::shared_ptr<model::Ingester> ingester,
    const model::SourceDef& source, EventHubSettings settings = {});

}  // namespace fq::ingest::cloud
