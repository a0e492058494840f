// Hosting the aggregator RPC server, and the security settings both sides read from the
// environment: the aggregator authenticates processors with a bearer token and may serve TLS;
// processors send the token and verify an https:// destination.
//
//   auto security = rpc::ServerSecurityFromVars(vars);           // refuses a missing token
//   auto twirp = rpc::v2::NewAggregatorServer(service, {.bearer_token = security->token});
//   rpc::Listener listener({.port = port, .tls = security->tls}, twirp);
//   if (auto bound = listener.Start(); !bound) return bound;     // bound before it returns
//   ... listener.Stop();                                          // requests in flight get 2 s
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/net/listener.h"
#include "fq/net/tls.h"
#include "fq/rpc/server.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::runtime {
class Vars;
}

namespace fq::rpc {

struct ServerSecurity {
  // FQ_AGGREGATOR_TOKEN; empty only when serving without authentication was asked for. The
  // token and FQ_AGGREGATOR_TLS_KEY_FILE are no listed settings (the settings' report leaves
  // the agent): read from the table when it was given them, else from the process environment.
  std::string token{};
  // From FQ_AGGREGATOR_TLS_CERT_FILE and FQ_AGGREGATOR_TLS_KEY_FILE; absent: plain HTTP.
  std::optional<net::TlsConfig> tls{};
  // FQ_AGGREGATOR_INSECURE is "1" and no token is set: callers warn at every start.
  bool insecure = false;
};

// The aggregator's side. Fails without a token unless FQ_AGGREGATOR_INSECURE is "1", when only
// one of the certificate and key files is set, and when they cannot be loaded.
Result<ServerSecurity> ServerSecurityFromVars(const runtime::Vars& vars);

struct ClientSecurity {
  std::string token{};
  // From FQ_AGGREGATOR_TLS_CA_FILE; absent: the system's roots verify an https:// destination.
  std::optional<net::TlsConfig> tls{};
};

// The processor's side: the same token, and the CA file when one is set.
Result<ClientSecurity> ClientSecurityFromVars(const runtime::Vars& vars);

struct ListenOptions {
  std::string name = "aggregator-rpc";
  // Empty: every interface.
  std::string address{};
  uint16_t port = 0;
  std::optional<net::TlsConfig> tls{};
  // Header, read, write and idle time-outs of every connection.
  Duration timeout = std::chrono::seconds(10);
  // What requests in progress get when the listener stops.
  Duration grace = std::chrono::seconds(2);
  // The listener's own body limit, above the server's so that the server answers first.
  size_t max_body_bytes = (size_t{16} << 20) + (size_t{1} << 20);
};

// One RPC server on an HTTP listener of its own; paths outside its prefix get a plain 404.
class Listener {
 public:
  Listener(ListenOptions options, std::shared_ptr<TwirpServer> server);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and serves; the bind error ("listen tcp :<port>: ...") otherwise.
  Result<void> Start();
  // Idempotent.
  void Stop();
  uint16_t Port() const;
  // "http://127.0.0.1:<port>" or https.
  std::string URL() const;
  // Where it is bound, once started.
  net::BoundAddress Local() const;
  const TwirpServer& server() const { return *server_; }

 private:
  ListenOptions options_;
  std::shared_ptr<TwirpServer> server_;
  std::unique_ptr<net::HttpServer> http_;
};

// A started listener that a run owns: it stops when the run's context ends, or at Close, which
// also waits for that watch to end. Idempotent.
class RunListener {
 public:
  RunListener(std::unique_ptr<Listener> listener, std::shared_ptr<runtime::Logger> logger);
  ~RunListener();
  RunListener(const RunListener&) = delete;
  RunListener& operator=(const RunListener&) = delete;

  // Watches `run` on a task of that name.
  void Watch(const Context& run, std::string task_name);
  uint16_t Port() const { return listener_->Port(); }
  void Close();

 private:
  void StopListener();

  std::unique_ptr<Listener> listener_;
  std::shared_ptr<runtime::Logger> logger_;
  CancelFunc cancel_;
  Task watcher_;
  std::mutex mu_;
  bool stopped_ = false;
};

// A decimal port, 0 to 65535; "invalid port %q" otherwise.
Result<uint16_t> ParsePort(std::string_view text);

// What one generation's aggregator server says while it is hosted; the texts are its own.
struct HostTexts {
  // "...%v": a bad port or a failed bind.
  std::string_view start_failed{};
  // "...%s": the server's path prefix, once its listener is made.
  std::string_view registered{};
  // "...%s": the port as configured, once bound.
  std::string_view started{};
  // The task that watches the run's context.
  std::string_view watch_task{};
};

struct Hosting {
  // The listener closes when this context ends.
  Context run{};
  // The port as configured (the started text names it); `listen.port` is its number.
  std::string port{};
  ListenOptions listen{};
  // The server is added here once it serves, when given.
  runtime::StopRegister* stoppers = nullptr;
  std::shared_ptr<runtime::Logger> logger{};
  HostTexts texts{};
};

// The hosting of an aggregator server ("aggregator-server") from its run's parameters: the
// fields both generations' RunServerParams have (ctx, port, address, tls, stoppers); `port` is
// the number ParsePort read from `params.port`.
template <class Params>
Hosting AggregatorHosting(const Params& params, uint16_t port,
                          std::shared_ptr<runtime::Logger> logger, const HostTexts& texts) {
  return {.run = params.ctx,
          .port = params.port,
          .listen = {.name = "aggregator-server",
                     .address = params.address,
                     .port = port,
                     .tls = params.tls},
          .stoppers = params.stoppers,
          .logger = std::move(logger),
          .texts = texts};
}

// Serves `twirp` on a listener of its own until the run's context ends. On a bind failure it
// stops `server` and returns the failure under the start_failed text; once bound it logs the
// address and adds `server` to the stop register.
Result<std::unique_ptr<RunListener>> Host(const Hosting& hosting,
                                          std::shared_ptr<TwirpServer> twirp,
                                          std::shared_ptr<runtime::Stopper> server);

// What a run keeps of a server it hosts: the server and its listener, which closes when the run's
// context ends or at Close (requests in flight get 2 s); Close is idempotent.
template <class Server>
class HostedServer {
 public:
  HostedServer(std::shared_ptr<Server> server, std::unique_ptr<RunListener> listener)
      : server_(std::move(server)), listener_(std::move(listener)) {}
  virtual ~HostedServer() = default;

  uint16_t Port() const { return listener_->Port(); }
  std::shared_ptr<Server> server() const { return server_; }
  void Close() { listener_->Close(); }

 private:
  std::shared_ptr<Server> server_;
  std::unique_ptr<RunListener> listener_;
};

}  // namespace fq::rpc
