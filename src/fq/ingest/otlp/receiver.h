// The OTLP receiver (source type "otlp"): one collector service over plaintext gRPC on the
// source's port, for the source's data type ("otlp_log", "otlp_metric" or "otlp_trace"). Each
// received resource record becomes one message to the source's ingester, in the order the
// records were queued.
//
//   auto tailer = otlp::NewTailer(otlp::RuntimeFrom(runtime), ingester, source);
//   if (auto started = tailer->Start(ctx); !started) ...  // "failed to listen for port ..."
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/tailer.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/runtime/logger.h"

namespace fq::ingest {
class FactoryView;
}  // namespace fq::ingest

namespace fq::ingest::otlp {

inline constexpr std::string_view kTraceType = "otlp_trace";
inline constexpr std::string_view kLogType = "otlp_log";
inline constexpr std::string_view kMetricType = "otlp_metric";
// Records waiting for the ingester; a full queue makes senders wait.
inline constexpr size_t kQueueCapacity = 1000;
// The largest request the server reads (the gRPC default).
inline constexpr int kDefaultMaxReceiveBytes = 4 << 20;

// The receiver's view of the run: the health manager, the agent's tag and the logger, and the
// clock of its counters.
class ReceiverView : public metrics::GaugeRuntime {
 public:
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
};
std::shared_ptr<const ReceiverView> RuntimeFrom(std::shared_ptr<const ingest::FactoryView> runtime);

struct Options {
  int max_receive_bytes = kDefaultMaxReceiveBytes;
  size_t queue_capacity = kQueueCapacity;
};

class Tailer final : public ingest::Tailer,
                     public model::Reporter,
                     public std::enable_shared_from_this<Tailer> {
 public:
  Tailer(std::shared_ptr<const ReceiverView> runtime, std::shared_ptr<model::Ingester> ingester,
         const model::SourceDef& source, Options options);
  ~Tailer() override;

  // "<source name>-tailer"
  std::string Name() const override;
  // "otlp tailer doesn't support data type %s", "failed to listen for port %d, err: %v"; a
  // failed start leaves nothing open and may be tried again.
  Result<void> Start(const Context& ctx) override;
  // Refuses further exports (a waiting one answers UNAVAILABLE), stops the server, hands every
  // queued record to the ingester, then stops the ingester; within the deadline.
  Result<void> Stop(const Context& deadline) override;
  // "ok" while started, else "nok"; with "running", "component", "last_error" ("<nil>": the
  // receiver records no error of its own) and "error.count".
  fq::Health Health() override;

  // The port the server listens on while started (the chosen one for port 0), else 0.
  int Port() const { return bound_port_.load(); }

  // What the services' Export does with each record (a value holding one OTLP record of the
  // source's kind): waits for room in the queue; false once the receiver stops.
  bool Accept(Value record);

 private:
  struct Server;

  std::shared_ptr<const ReceiverView> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  model::SourceDef def_;
  Options options_;
  std::string src_name_;
  std::string group_name_;
  std::string object_type_;  // "" for an unsupported data type
  std::shared_ptr<metrics::Counter> error_count_;
  std::shared_ptr<metrics::Counter> last_ten_min_error_count_;

  std::mutex mu_;  // serialises Start and Stop
  std::atomic<bool> running_{false};
  std::atomic<int> bound_port_{0};
  std::unique_ptr<Server> server_;
  std::shared_ptr<Channel<Value>> queue_;
  Context exports_ctx_;
  CancelFunc cancel_exports_;
  CancelFunc cancel_processing_;
  std::shared_ptr<Channel<bool>> processed_;
  Task processing_;
  mutable std::mutex last_err_mu_;
  std::string last_err_;
};

std::shared_ptr<Tailer> NewTailer(std::shared_ptr<const ReceiverView> runtime,
                                  std::shared_ptr<model::Ingester> ingester,
                                  const model::SourceDef& source, Options options = {});

}  // namespace fq::ingest::otlp
