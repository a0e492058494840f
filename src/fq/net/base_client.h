// Pooled base HTTP clients: a transport over libcurl with keep-alive connection pools, and the
// plain client that the named client's layers are installed on.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/net/http.h"
#include "fq/net/tls.h"

namespace fq::net {

struct TransportOptions {
  // Absent: DefaultTLSConfig() at the time the transport is built.
  std::optional<TlsConfig> tls;
  Duration connect_timeout = std::chrono::seconds(30);
  Duration tcp_keepalive = std::chrono::seconds(30);
  int max_idle_conns = 256;
  int max_idle_conns_per_host = 128;
  Duration idle_conn_timeout = std::chrono::seconds(90);
  Duration expect_continue_timeout = std::chrono::seconds(1);
  // From the TCP connection to the end of the TLS handshake; zero: only the connect and the
  // exchange's own bounds apply.
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  // Offer HTTP/2 over TLS; the agent's base clients speak HTTP/1.1 only.
  bool allow_http2 = false;
  // False: a fresh connection for every request, closed afterwards.
  bool keep_alive = true;
  // Set: every request goes over this Unix-domain socket; the URL's host only names the peer.
  std::string unix_socket;
};

// A transport with a connection pool of its own. Proxies come from http_proxy / HTTP_PROXY,
// https_proxy / HTTPS_PROXY and no_proxy / NO_PROXY as the process had them when the transport
// was built; loopback destinations never go through a proxy.
std::shared_ptr<Transport> NewCurlTransport(TransportOptions options = {});

// The client that layers are installed on: its transport is replaced by each layer option. A
// named client installs its layers on a copy of its own, so one base can serve many clients.
class HttpClient {
 public:
  // `timeout` bounds a whole exchange, reading the body included; zero: no limit.
  HttpClient(std::shared_ptr<Transport> transport, Duration timeout);

  const std::shared_ptr<Transport>& transport() const { return transport_; }
  void set_transport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }
  Duration timeout() const { return timeout_; }
  // Set when the client was built with a TLS configuration that skips verification.
  bool tls_verification_off() const { return tls_verification_off_; }
  void set_tls_verification_off(bool off) { tls_verification_off_ = off; }

  // Sends through the current transport (all layers). Redirects are not followed.
  Result<Response> Do(Request request) const;
  Result<Response> Get(const Context& ctx, std::string url) const;
  Result<Response> Head(const Context& ctx, std::string url) const;
  Result<Response> Post(const Context& ctx, std::string url, std::string_view content_type,
                        std::string body) const;
  Result<Response> PostForm(const Context& ctx, std::string url,
                            const std::map<std::string, std::vector<std::string>>& form) const;
  void CloseIdleConnections() const;

 private:
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
  bool tls_verification_off_ = false;
};

// The base clients of the agent: each has its own pool.
std::shared_ptr<HttpClient> DefaultClient(Duration timeout);
std::shared_ptr<HttpClient> DefaultClientNoTimeout();
// `tls` absent: DefaultTLSConfig().
std::shared_ptr<HttpClient> CustomTLSClient(std::optional<TlsConfig> tls, Duration timeout);
std::shared_ptr<HttpClient> CustomTLSClientNoTimeout(std::optional<TlsConfig> tls);
std::shared_ptr<Transport> DefaultTransport(std::optional<TlsConfig> tls);

// "a b" -> "a+b": the form encoding of PostForm (keys sorted).
std::string EncodeForm(const std::map<std::string, std::vector<std::string>>& form);

}  // namespace fq::net
