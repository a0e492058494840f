// A small HTTP/1.1 server for the agent's local endpoints: routes by method and path, plain or
// TLS from the same settings as outgoing clients, read/write/idle time-outs and a graceful stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/net/http.h"
#include "fq/net/listener.h"
#include "fq/net/tls.h"

namespace fq::net {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;  // without the "?"
  std::string proto;  // "HTTP/1.1"
  Headers header;
  std::string body;
  std::string remote_addr;  // "ip:port"
  bool tls = false;
};

// A "Connection: close" header ends the connection once the answer is written.
struct ServerResponse {
  int status = 200;
  Headers header;
  std::string body;
  // Closes the connection once this answer is written.
  bool close_connection = false;
};

// Runs on one of the server's threads; it may block, but then holds that thread.
using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;
// Runs once a request's headers are in, before its body is read (the request's body is empty):
// false refuses the request with `refusal`, and the connection is closed without reading the
// body.
using HeaderCheck = std::function<bool(const ServerRequest& head, ServerResponse& refusal)>;

struct ServerOptions {
  std::string name = "http-server";
  // Address to bind; empty: every interface.
  std::string address{};
  uint16_t port = 0;  // 0: any free port (see Port())
  // Absent: plain HTTP.
  std::optional<TlsConfig> tls{};
  // Zero: no limit. A request's clock starts at the accept for a connection's first request
  // (the TLS handshake included) and at the first byte of each later one. Its headers must be
  // in within the header time-out (the read time-out when zero) and its body within the read
  // time-out, however slowly the bytes come. The idle time-out is how long a kept-alive
  // connection waits for the next request's first byte (the read time-out when zero).
  Duration header_timeout{0};
  Duration read_timeout{0};
  Duration write_timeout{0};
  Duration idle_timeout{0};
  // Requests with a larger body get 413.
  size_t max_body_bytes = 32 << 20;
  int threads = 2;
  // Called on the accepting thread each time accepting fails (it pauses and tries again, the
  // pause doubling from 5 ms to 1 s while the failures go on), and with the first connection
  // accepted after such failures.
  std::function<void(const Error&)> on_accept_error{};
  std::function<void()> on_accept_resumed{};
};

class HttpServer {
 public:
  explicit HttpServer(ServerOptions options);
  ~HttpServer();  // stops at once
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes a method ("" for every method; "GET" also serves HEAD) and a path. A path ending in "/"
  // also serves every path below it; the longest match wins. Add routes before Start.
  void Handle(std::string method, std::string path, Handler handler);
  // As Handle, with `check` run on the headers of every request the route takes.
  void Handle(std::string method, std::string path, Handler handler, HeaderCheck check);

  // Binds and starts serving; "listen tcp <addr>: ..." on failure.
  Result<void> Start();
  // The bound port (useful with port 0).
  uint16_t Port() const;
  // "127.0.0.1:8080", to dial it (127.0.0.1 when every interface is bound).
  std::string Address() const;
  // Where it is bound, once started ("0.0.0.0:8080").
  BoundAddress Local() const;
  const ServerOptions& options() const;
  // Base URL: "http://127.0.0.1:8080" or "https://...".
  std::string URL() const;

  // Stops accepting, closes idle connections, lets requests in progress finish for at most
  // `grace`, then closes whatever is left. Idempotent.
  void Stop(Duration grace);

  // True from the start of Stop on.
  bool Stopping() const;

  // Connections accepted so far (lets tests and benchmarks see connection reuse).
  uint64_t ConnectionsAccepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The server as a long-lived component. Routes are added to server() before Start; Stop lets
// requests in progress finish until the deadline (5 s without one). The server serves once: a
// Start after Stop does nothing, and one after a failed Start gives the same error.
class HttpServerComponent final : public Component {
 public:
  explicit HttpServerComponent(ServerOptions options);

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  HttpServer& server() { return server_; }

 private:
  const std::string name_;
  HttpServer server_;
  std::mutex mu_;
  bool attempted_ = false;
  bool running_ = false;
  std::string last_error_;
};

}  // namespace fq::net
