// The port listener: receives other agents' port protocol and plain network feeds on one
// address over "tcp", "udp", "http" or "https". A schema strategy decodes every connection,
// datagram or request into items on one bounded queue; one forwarding task turns each item
// into messages and hands them, through source detection, to the source's ingester.
//
//   auto made = NewPortTailer(runtime, ingester, generator, source);
//   if (!made) return made.error();
//   if (auto started = (*made)->Start(ctx); !started) ...   // binds here
//   (*made)->Stop(deadline);  // closes connections, drains the queue within the deadline
//
// A full queue holds the readers back (TCP reading pauses, HTTP answers wait), so memory
// does not grow with a slow ingester.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/net/accept_watch.h"
#include "fq/ingest/net/listener_tasks.h"
#include "fq/ingest/net/types.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/net/tls.h"

namespace fq::net {
class HttpServer;
class TcpListener;
class UdpSocket;
}  // namespace fq::net

namespace fq::ingest::net {

// Limits of one listener (settings with these defaults).
struct ListenerLimits {
  size_t max_connections = 1024;
  size_t max_body_bytes = 16 << 20;
  size_t max_message_bytes = 16 << 20;
  // The HTTP server's own time-outs ("http", "https"); the source's read time-out is the third.
  Duration header_timeout = std::chrono::seconds(10);
  Duration write_timeout = std::chrono::seconds(10);
  Duration idle_timeout = std::chrono::seconds(60);
};

// The queue's capacity from FQ_FQPORT_BUFFER_SIZE: 2000 when empty, not a decimal integer or
// negative; otherwise the value (0: every put waits for the forwarding task).
size_t PortBufferSize(const runtime::Vars& vars);

class PortListener;
// Checks protocol, schema and TLS settings and builds the listener; nothing is opened yet.
Result<std::shared_ptr<PortListener>> NewPortTailer(
    std::shared_ptr<const ListenerView> runtime, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    ListenerLimits limits = {});

class PortListener final : public Tailer,
                           public model::Reporter,
                           public Sink,
                           public std::enable_shared_from_this<PortListener> {
 public:
  // Use NewPortTailer.
  PortListener(std::shared_ptr<const ListenerView> runtime, std::shared_ptr<model::Ingester> ingester,
               std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
               ListenerLimits limits);
  ~PortListener() override;

  // "fq-<protocol>-port-tailer-<port>"
  std::string Name() const override { return settings_.Name; }
  // Binds the address; "failed to listen on address %q, err: %v" when it cannot. A failed
  // Start leaves nothing open and may be retried.
  Result<void> Start(const Context& ctx) override;
  // Closes the socket and every connection, then hands what is queued to the ingester, all
  // within the deadline (5 s at most).
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  bool Put(IncomingData item) override;
  void LimitHit(std::string_view what, std::string_view remote) override;

  const ListenerSettings& settings() const { return settings_; }
  // The bound port while started (useful with port 0), else 0.
  uint16_t BoundPort() const;
  size_t QueueCapacity() const { return capacity_; }
  // Items waiting for the forwarding task.
  size_t Queued() const;
  // TCP connections being read now.
  size_t Connections() const;
  Strategy& strategy() { return *strategy_; }

 private:
  friend Result<std::shared_ptr<PortListener>> NewPortTailer(
      std::shared_ptr<const ListenerView> runtime, std::shared_ptr<model::Ingester> ingester,
      std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
      ListenerLimits limits);
  void Forward(std::shared_ptr<IncomingQueue> queue);
  void Deliver(IncomingData& item);
  // Waits for the parts at most `budget`; the strategy is given `deadline`.
  Result<void> StopLocked(const Context& deadline, Duration budget);

  std::shared_ptr<const ListenerView> runtime_;
  runtime::Logger& logger_;
  std::shared_ptr<model::Ingester> ingester_;
  std::shared_ptr<model::SourceGenerator> generator_;
  std::shared_ptr<LogEnricher> enricher_;
  model::SourceDef def_;
  ListenerSettings settings_;
  ListenerLimits limits_;
  std::string protocol_;
  size_t capacity_;
  std::optional<fq::net::TlsConfig> tls_;
  std::unique_ptr<Strategy> strategy_;
  std::shared_ptr<model::HealthManager> health_;

  std::mutex lifecycle_mu_;
  std::atomic<bool> running_{false};
  // Failed accepts of the TCP socket (or the HTTP server): logged, and unhealthy meanwhile.
  AcceptWatch accept_;
  std::shared_ptr<IncomingQueue> queue_;
  std::unique_ptr<fq::net::TcpListener> tcp_;
  std::unique_ptr<fq::net::UdpSocket> udp_;
  std::unique_ptr<fq::net::HttpServer> http_;
  std::atomic<uint16_t> port_{0};
  Task udp_task_;

  // The connections still being read and the forwarding task.
  ListenerTasks tasks_;

  std::string last_host_;  // the forwarding task's
  std::atomic<uint64_t> limit_hits_{0};
  std::atomic<uint64_t> ingested_{0};
};

}  // namespace fq::ingest::net
