// The compactor's receiving end of the compaction stream: decodes each group into records of
// its destination's type, gathers a request's records per destination and path into one
// storage item for the storage manager, and keeps groups whose destination has not arrived yet
// (asking the agent for its destinations) until it does.
//
// Peers are authenticated: TLS with the compactor's certificate and a token in every call's
// metadata ("authorization: Bearer <token>", compared in constant time). Plaintext or a missing
// token are accepted only when the compactor runs insecure (FQ_COMPACTOR_INSECURE=1).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "fq/base/clock.h"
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
  Result<void> Start();
  // Closes the listener and every connection; open streams end with a stream error.
  Result<void> Stop(const Context& deadline);
  int port() const { return bound_port_.load(); }

  // One Upload call, until its stream ends or a request names an unknown data type.
  Result<void> HandleStream(ServerStream& stream);

  model::Health Health() override;
  std::map<std::string, double> GetStats() override;
  int64_t RecordsReceived() const { return records_received_.load(); }

  struct Grpc;

 private:
  CompactServer(int port, std::shared_ptr<StorageManager> storage,
                std::shared_ptr<runtime::Logger> logger,
                std::shared_ptr<model::HealthManager> health_mgr, ServerSecurity security,
                Clock& clock);

  const int port_;
  std::shared_ptr<StorageManager> storage_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  const ServerSecurity security_;
  TypeRegistry type_registry_;
  std::atomic<bool> running_{false};
  std::atomic<int> bound_port_{0};
  std::unique_ptr<Grpc> grpc_;
  Task serving_;
  metrics::RateWindow req_rate_;
  metrics::RateWindow req_data_rate_;
  ErrorTracker errors_;
  std::atomic<int64_t> records_received_{0};
};

}  // namespace fq::compaction::server
