// The agent's end of the compaction service. Producers register destinations and sources; one
// sink task per source batches its items, and a run loop turns the batches every cycle (2 s)
// into requests of about 16 MiB at most and sends a rate-controlled number of them over the
// Upload stream, keeping at most 100 unsent requests (256 MiB of declared size). A monitor
// watches the connection, replaces it every 5 minutes and announces outages and recoveries
// with "compact-client-status-changed".
//
// Every request is numbered on its stream, and the compactor confirms each once its records are
// durable. An item's acknowledgement (its line's) is held until then and finished at the
// confirmation; the requests a stream leaves unconfirmed when it is dropped go again on the next
// stream, and what is still unconfirmed at the stop (after up to 10 s for the last
// confirmations) or dropped on the way is given up, so the line's input does not pass it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/task.h"
#include "fq/compaction/client/connection.h"
#include "fq/compaction/client/sink.h"
#include "fq/compaction/error_tracker.h"
#include "fq/compaction/registry.h"
#include "fq/metrics/rate_window.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::client {

inline constexpr size_t kRequestGroupBytes = 16'777'216;
// The encoded JSON of one group stays below the server's 16 MiB message cap, with room for the
// request's other fields; a single larger record still goes alone.
inline constexpr size_t kGroupJsonBytes = 15 * 1024 * 1024;
inline constexpr int64_t kMaxPendingDeclaredBytes = 256 * 1024 * 1024;
// The source-batch queue from the sinks to the run loop.
inline constexpr size_t kSourceQueueCapacity = 100;
inline constexpr std::chrono::seconds kStopConfirmWait{10};

struct CompactClientConfig {
  std::string orgID;
  std::string apiKey;
  std::string tag;
  std::string host;
  int64_t confVersion = 0;  // Unix milliseconds of the running configuration
  std::string serverAddr;
  // 0 or below: the defaults 100, 2, 2, 60 s, 2 and 300 s.
  int maxRequestQueueSize = 0;
  int requestIntervalSeconds = 0;
  int minRequestsPerCycle = 0;
  size_t groupJsonBytes = kGroupJsonBytes;
  Duration maxDownTimeToDeclareOutage{0};
  int requestsRateControlMultiplier = 0;
  Duration connRotateInterval{0};
  // How long the stop waits for the confirmations of the requests sent; 0 or below: 10 s.
  Duration stopConfirmWait{0};
  std::shared_ptr<model::EventManager> eventMgr;
  std::shared_ptr<model::HealthManager> healthMgr;
  std::shared_ptr<runtime::Logger> logger;
  ConnectionOps ops;
  Clock* clock = nullptr;  // the system clock when absent
  // Whether the compactor's service address is known (service resolution); always when absent.
  std::function<bool()> serviceResolved;
};

class CompactClient final : public model::ICompactorClient,
                            public model::Reporter,
                            public std::enable_shared_from_this<CompactClient> {
 public:
  // Opens the first connection (in the background); its failure is returned.
  static Result<std::shared_ptr<CompactClient>> New(CompactClientConfig config);
  ~CompactClient() override;

  std::string Name() const { return "compactor-client"; }
  Result<void> Start(const Context& ctx);
  // Waits up to 10 s for the sources to end, sends what it can and closes the connection.
  Result<void> Stop(const Context& deadline);

  Result<void> RegisterDestination(std::string_view name, std::string_view data_type,
                                   Duration flush_interval, int64_t size_limit,
                                   const model::S3DestinationConf& conf,
                                   std::optional<bool> force_path_style,
                                   std::optional<bool> disable_ssl,
                                   std::string_view endpoint) override;
  Result<void> RegisterSource(std::string_view source_name, std::string_view destination_name,
                              std::string_view data_type, bool pass_through,
                              std::shared_ptr<Channel<model::CompactDataItem>> items) override;
  Result<void> RegisterFQDestination(std::string_view destination_name,
                                     std::string_view data_set_type, std::string_view data_type,
                                     Duration flush_interval, int64_t size_limit) override;
  void UnregisterFQDestination(std::string_view name) override;

  model::Health Health() override;
  // Records in requests the stream accepted, in all and on the current stream.
  int64_t RecordsSent() const { return records_sent_.load(); }
  int64_t StreamRecordsSent() const { return stream_records_sent_.load(); }
  // Records in requests the compactor confirmed.
  int64_t RecordsConfirmed() const { return records_confirmed_.load(); }

  struct Pending;
  struct InFlight;
  // What arrived for one destination path since the last cycle, each value already encoded.
  struct PendingPath;
  // Destination name -> destination path -> what arrived.
  using PendingData = std::map<std::string, std::map<std::string, PendingPath>>;

 private:
  explicit CompactClient(CompactClientConfig config);
  void Run();
  void Monitor(Channel<bool>& status);
  void Listen(std::shared_ptr<ClientStream> stream, std::shared_ptr<InFlight> flight);
  void PrepareRequests(PendingData& data, std::vector<Pending>& pending);
  Result<void> CreateAndSend(ClientStream* stream, InFlight* flight, PendingData& data,
                             std::vector<Pending>& pending);
  void Fail(const Error& e);
  Result<void> AddDestination(Destination d, std::string_view kind);

  CompactClientConfig cfg_;
  Clock& clock_;
  runtime::Logger& logger_;
  TypeRegistry type_registry_;
  std::mutex mu_;
  std::map<std::string, Destination> dest_info_;
  std::atomic<bool> running_{false};
  std::atomic<bool> sync_dest_{false};
  std::atomic<bool> connected_{false};
  std::mutex conn_mu_;
  std::shared_ptr<Connection> conn_;
  Context stop_ctx_;
  CancelFunc stop_;
  Channel<std::shared_ptr<SourceData>> src_data_ch_{kSourceQueueCapacity};
  std::atomic<int> running_sinks_{0};
  std::mutex sinks_mu_;
  std::condition_variable sinks_cv_;
  std::vector<Task> sinks_;
  Task run_task_;
  metrics::RateWindow req_rate_;
  metrics::RateWindow req_gen_rate_;
  ErrorTracker errors_;
  std::atomic<int32_t> num_pending_reqs_{0};
  std::atomic<int64_t> records_sent_{0};
  std::atomic<int64_t> stream_records_sent_{0};
  std::atomic<int64_t> records_confirmed_{0};
};

}  // namespace fq::compaction::client
