// The syslog listener: receives RFC 3164 and RFC 5424 messages on one address over TCP
// (optionally TLS; newline, pattern-split or octet-counted frames) or UDP, renders each parsed
// message as one line and hands it to the source's own ingester.
//
//   auto made = NewSyslogTailer(runtime, ingester, source);   // checks protocol and TLS
//   (*made)->Start(ctx);   // binds "<listen>:<port>"
//   (*made)->Stop(deadline);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/net/accept_watch.h"
#include "fq/ingest/net/listener_tasks.h"
#include "fq/ingest/net/syslog/parse.h"
#include "fq/ingest/net/types.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/source_def.h"
#include "fq/net/tls.h"

namespace fq::net {
class TcpConnection;
class TcpListener;
class UdpSocket;
}  // namespace fq::net

namespace fq::ingest::net {

// Limits of one syslog listener (settings with these defaults).
struct SyslogLimits {
  size_t max_token_bytes = 65536;
  Duration idle_timeout = std::chrono::minutes(5);
  size_t max_connections = 1024;
};

class SyslogListener;
// Checks the protocol ("tcp" or "udp"), loads the TLS block and the line pattern; nothing is
// opened yet.
Result<std::shared_ptr<SyslogListener>> NewSyslogTailer(std::shared_ptr<const ListenerView> runtime,
                                                        std::shared_ptr<model::Ingester> ingester,
                                                        const model::SourceDef& source,
                                                        SyslogLimits limits = {});

class SyslogListener final : public Tailer,
                             public model::Reporter,
                             public std::enable_shared_from_this<SyslogListener> {
 public:
  // Use NewSyslogTailer.
  SyslogListener(std::shared_ptr<const ListenerView> runtime, std::shared_ptr<model::Ingester> ingester,
                 const model::SourceDef& source, SyslogLimits limits);
  ~SyslogListener() override;

  // "Net-Tailer-<listen>:<port>"
  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Closes the sockets and connections and hands what was received on, within the deadline
  // (5 s at most).
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;
  uint16_t BoundPort() const { return port_.load(); }

 private:
  friend Result<std::shared_ptr<SyslogListener>> NewSyslogTailer(std::shared_ptr<const ListenerView>,
                                                                 std::shared_ptr<model::Ingester>,
                                                                 const model::SourceDef&,
                                                                 SyslogLimits);
  void Serve(fq::net::TcpConnection& conn);
  void Datagrams();
  // Messages go to the ingesting task a batch at a time; it gives the batches back and their
  // messages are filled again, so a steady stream allocates nothing and no message is freed
  // on another thread than the one that made it.
  struct Batch {
    std::vector<model::Message> messages;  // the first `size` are filled
    size_t size = 0;
  };
  // A batch given back, or a new one.
  Batch Spare();
  void GiveBack(Batch batch);
  // What one peer's frames are rendered with.
  struct Rendering {
    syslog::LineRenderer renderer;
    std::string line;
  };
  // Parses and renders one frame into `batch`; a full batch is queued. False once the listener
  // has stopped.
  bool Deliver(std::string_view frame, const std::string& client, const std::string& tls_peer,
               WallTime now, Rendering& rendering, Batch& batch);
  // Queues what `batch` holds; false once the listener has stopped.
  bool Flush(Batch& batch);
  void Listen(std::shared_ptr<Channel<Batch>> queue);
  void StopLocked(Duration budget);

  std::shared_ptr<const ListenerView> runtime_;
  runtime::Logger& logger_;
  std::shared_ptr<model::Ingester> ingester_;
  std::shared_ptr<LogEnricher> enricher_;
  model::SourceDef def_;
  SyslogLimits limits_;
  std::string name_;
  std::string address_;
  std::string group_name_;
  std::optional<fq::net::TlsConfig> tls_;
  syslog::Splitter splitter_;
  std::shared_ptr<model::HealthManager> health_;

  std::mutex lifecycle_mu_;
  std::atomic<bool> running_{false};
  // Failed accepts of the TCP socket (or the HTTP server): logged, and unhealthy meanwhile.
  AcceptWatch accept_;
  std::shared_ptr<Channel<Batch>> queue_;
  std::mutex spare_mu_;
  std::vector<Batch> spare_;
  std::unique_ptr<fq::net::TcpListener> tcp_;
  std::unique_ptr<fq::net::UdpSocket> udp_;
  std::atomic<uint16_t> port_{0};
  Task udp_task_;
  // The connections still being read and the listening task.
  ListenerTasks tasks_;
  std::atomic<uint64_t> refused_frames_{0};
};

}  // namespace fq::ingest::net
