// The compactor's receiving end of the compaction stream: decodes each group into records of
// its destination's type, gathers a request's records per destination and path into one
// storage item for the storage manager, and keeps groups whose destination has not arrived yet
// (asking the agent for its destinations) until it does. A request with a sequence number is
// confirmed on the stream once its records are durable in the compactor's files.
//
// Peers are authenticated: TLS with the compactor's certificate and a token in every call's
// metadata ("authorization: Bearer <token>", compared in constant time). Plaintext or a missing
// token are accepted only when the compactor runs insecure (FQ_COMPACTOR_INSECURE=1).
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/pools.h"
#include "fq/base/task.h"
#include "fq/compaction/error_tracker.h"
#include "fq/compaction/server/records.h"
#include "fq/compaction/wire.h"
#include "fq/metrics/rate_window.h"
#include "fq/model/health.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}

namespace fq::compaction::server {

inline constexpr int kMaxReceiveMessageBytes = 16 * 1024 * 1024;
inline constexpr int kMaxConcurrentStreams = 10240;
// A stream's groups waiting for their destination.
inline constexpr size_t kMaxPendingGroups = 1000;
inline constexpr int64_t kMaxPendingBytes = 64 * 1024 * 1024;
// A stream's requests examined and being decoded while an earlier one is handed over.
inline constexpr size_t kRequestsAhead = 2;
// Decoders shared by every stream (at most one a core), and the decodes that wait for one;
// beyond that a stream's reader decodes itself.
inline constexpr unsigned kMaxDecoders = 4;
inline constexpr size_t kDecodeQueue = 16;
// How long a stream the agent has ended waits for the confirmations it still owes.
inline constexpr std::chrono::seconds kConfirmWait{10};

struct ServerSecurity {
  std::string cert_file = {};  // TLS when both files are set
  std::string key_file = {};
  std::string token = {};  // required of every call when set
  bool insecure = false;  // allows plaintext and calls without a token

  // FQ_COMPACTOR_TLS_CERT_FILE, FQ_COMPACTOR_TLS_KEY_FILE, FQ_COMPACTOR_TOKEN and
  // FQ_COMPACTOR_INSECURE ("1").
  static ServerSecurity FromVars(const runtime::Vars& vars);
};

class CompactServer final : public StatsSource,
                            public model::Reporter,
                            public std::enable_shared_from_this<CompactServer> {
 public:
  // Port 0 takes a free port (port() tells which once started).
  static std::shared_ptr<CompactServer> New(int port, std::shared_ptr<StorageManager> storage,
                                            std::shared_ptr<runtime::Logger> logger,
                                            std::shared_ptr<model::HealthManager> health_mgr,
                                            ServerSecurity security, Clock* clock = nullptr);
  ~CompactServer() override;

  std::string Name() const { return "compactor-server"; }
  // Listens on every local address.
  Result<void> Start(const Context& ctx);
  // Closes the listener and every connection; open streams end with a stream error.
  Result<void> Stop(const Context& deadline);
  int port() const { return bound_port_.load(); }

  // One Upload call, until its stream ends or a request names an unknown data type.
  Result<void> HandleStream(ServerStream& stream);

  model::Health Health() override;
  std::map<std::string, double> GetStats() override;
  int64_t RecordsReceived() const { return records_received_.load(); }

  struct Grpc;
  struct Examined;
  struct Confirmations;

 private:
  CompactServer(int port, std::shared_ptr<StorageManager> storage,
                std::shared_ptr<runtime::Logger> logger,
                std::shared_ptr<model::HealthManager> health_mgr, ServerSecurity security,
                Clock& clock);

  // The records of a group's JSON, decoded by one of the decoders.
  std::future<Result<std::vector<Record>>> Decode(DataKind kind, std::string data);
  // Receives and examines the stream's requests in order until the stream ends: each goes to
  // `out` with its groups' decodes begun, the last one with the reason the stream ends.
  void ReadStream(ServerStream& stream, Channel<Examined>& out,
                  const std::shared_ptr<Confirmations>& confirms);

  const int port_;
  std::shared_ptr<StorageManager> storage_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  const ServerSecurity security_;
  TypeRegistry type_registry_;
  std::unique_ptr<workerpool::Pool> decoders_;
  std::atomic<bool> running_{false};
  Context stop_ctx_ = Background();  // done once Stop begins
  CancelFunc stop_;
  std::atomic<int> bound_port_{0};
  std::unique_ptr<Grpc> grpc_;
  Task serving_;
  metrics::RateWindow req_rate_;
  metrics::RateWindow req_data_rate_;
  ErrorTracker errors_;
  std::atomic<int64_t> records_received_{0};
};

}  // namespace fq::compaction::server
