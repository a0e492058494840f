// Listening sockets for the agent's network inputs: a TCP listener whose accepted connections
// read with a deadline per read (optionally inside TLS), and a bound UDP socket. Each accepted
// connection is driven by one task at a time; Close may come from any task and wakes a blocked
// read at once.
//
// A listener either hands out connections with Accept, or serves them itself with Serve: each
// connection then runs its serve function as a fiber on a few fixed threads, and the
// connection's Read and Write suspend only that fiber, so written as blocking code it costs a
// small stack instead of a thread, and nothing is left running once its peer has gone.
//
//   auto listener = TcpListener::Listen({.address = ":4545", .tls = tls});
//   if (!listener) return Errorf("failed to listen on address %q, err: %v", addr,
//   listener.error());
//   (*listener)->Serve({.name = "in", .serve = [](const std::shared_ptr<TcpConnection>& c) {
//     char buf[4096]; while (auto n = c->Read(buf, 60s)) ...;
//   }});
//   // elsewhere: (*listener)->Close() ends accepting and closes every live connection
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/net/tls.h"

namespace fq::runtime {
class Logger;
}

namespace fq::net {

// Read and accept failures callers tell apart.
const Error& ErrEndOfStream();       // "EOF": the peer closed its side
const Error& ErrReadTimeout();       // "i/o timeout": nothing arrived within the deadline
const Error& ErrConnectionClosed();  // "use of closed network connection": Close was called

// Splits "host:port", ":port" or "[v6]:port"; an empty host means every interface.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);

// Where a listening socket is bound, as the kernel reports it: "0.0.0.0:4545", "[::]:4317",
// "127.0.0.1:39213" (the port chosen when 0 was asked).
struct BoundAddress {
  std::string address;
  bool every_interface = false;
};

// An empty host, "0.0.0.0", "::" or "[::]": every interface.
bool IsEveryInterface(std::string_view host);

// The one line every listener writes once bound: "%s is listening on %s" at info level, and a
// warning when it takes connections on every interface, where any host that reaches this one
// can send it data.
void LogListening(runtime::Logger& logger, std::string_view name, const BoundAddress& bound);

class TcpConnection {
 public:
  struct Impl;
  explicit TcpConnection(std::shared_ptr<Impl> impl);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Up to buf.size() bytes, waiting at most `timeout` (zero: no limit) for the first of them.
  // A TLS connection performs its handshake within the first read's deadline. After a time-out
  // the connection is only good for Close.
  Result<size_t> Read(std::span<char> buf, Duration timeout);
  // All of `data`, within `timeout` (zero: no limit).
  Result<void> Write(std::string_view data, Duration timeout);
  // Bounds every later read (and a TLS handshake) to end by `total` from now, whatever each
  // read's own timeout: a peer that trickles bytes cannot hold the connection longer. Zero
  // removes the bound.
  void SetReadDeadline(Duration total);
  // "ip:port" of the peer.
  const std::string& RemoteAddr() const;
  bool IsTls() const;
  // The common name of the peer's certificate when the peer sent one and its chain was verified
  // against the listener's trusted authorities; absent otherwise (and before the handshake).
  std::optional<std::string> VerifiedPeerCommonName() const;
  // From any task; idempotent. A blocked Read or Write returns ErrConnectionClosed.
  void Close();

 private:
  std::shared_ptr<Impl> impl_;
};

struct ListenerOptions {
  // "host:port"; ":port" or "0.0.0.0:port" is every interface, port 0 any free port.
  std::string address{};
  // Present: every accepted connection is a TLS server connection.
  std::optional<TlsConfig> tls{};
  // Live connections at most; one more is closed as it is accepted. Zero: no limit.
  size_t max_connections = 1024;
  // Called with the peer's address of each connection closed at accept because the limit was
  // reached (in the accepting task), or because no stack could be had for it (when serving, on
  // its serving thread).
  std::function<void(const std::string& remote)> on_refused{};
};

struct ServeOptions {
  // The serving threads are named "<name>-<i>".
  std::string name = "listener";
  // Threads that serve every connection of the listener (and accept them), at least one.
  size_t threads = 2;
  // Runs once per accepted connection, as a fiber on one of the serving threads: the
  // connection's Read and Write suspend the fiber, not the thread. Anything else that blocks
  // (a full queue) holds the thread and the connections that share it; the connection is
  // closed when it returns. It must not hand the connection to another task.
  std::function<void(const std::shared_ptr<TcpConnection>&)> serve;
  // Called on a serving thread each time accepting fails for another cause than Close, with
  // whether accepting goes on. A failure that passes (no descriptor or memory left, a network
  // error of the pending connection) is tried again after a pause that doubles from 5 ms to 1 s
  // while it lasts; any other means the socket cannot accept, and accepting ends.
  std::function<void(const Error&, bool accepting)> on_accept_error{};
  // Called on a serving thread with the first connection accepted after such failures.
  std::function<void()> on_accept_resumed{};
  // What a failure escaping `serve` does (StartNamedTask's default: the process ends).
  TaskFailureHandler on_failure{};
};

class TcpListener {
 public:
  struct Impl;
  // Binds and listens; the error names the cause ("bind: Address already in use").
  static Result<std::unique_ptr<TcpListener>> Listen(ListenerOptions options);
  ~TcpListener();  // closes

  // Waits for the next connection; ErrConnectionClosed once closed. Not after Serve.
  Result<std::shared_ptr<TcpConnection>> Accept();
  // Starts the serving threads, which accept and serve connections until Close. Once only;
  // Accept may not be called then.
  Result<void> Serve(ServeOptions options);
  // Connections whose serve function has not returned yet.
  size_t Serving() const;
  // The bound port and "ip:port" to dial it (127.0.0.1 when every interface is bound).
  uint16_t Port() const;
  std::string Address() const;
  BoundAddress Local() const;
  // Connections accepted so far, and those closed because of the limit.
  uint64_t Accepted() const;
  uint64_t Refused() const;
  // Stops accepting and closes every live connection. Idempotent, from any task. The
  // destructor then waits for the serving threads (5 s at most: a serve function blocked
  // elsewhere keeps its thread, which ends on its own).
  void Close();

 private:
  explicit TcpListener(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with its accepting fiber
};

class UdpSocket {
 public:
  struct Impl;
  static Result<std::unique_ptr<UdpSocket>> Bind(std::string_view address);
  ~UdpSocket();

  // One datagram (cut at buf.size()), waiting at most `timeout` (zero: no limit); `from` gets
  // the sender's "ip:port".
  Result<size_t> ReceiveFrom(std::span<char> buf, std::string& from, Duration timeout);
  uint16_t Port() const;
  BoundAddress Local() const;
  // From any task; idempotent. A blocked receive returns ErrConnectionClosed.
  void Close();

 private:
  explicit UdpSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::net
