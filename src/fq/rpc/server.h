// The serving side of the aggregator RPC service, both versions: a request handler that routes
// "<prefix>/<package>.Aggregator/<Method>" POSTs with protobuf or JSON bodies to the operation
// of the same name on a service object and encodes what it returns; every failure is answered
// with a Twirp error body (JSON). The server holds no state of its own beyond its counters.
//
//   auto twirp = rpc::v2::NewAggregatorServer(service, {.bearer_token = token});
//   rpc::Mount(http_server, twirp);   // every path under twirp->PathPrefix()
//
// Peers are authenticated when a bearer token is set: a request without
// "Authorization: Bearer <token>" is refused with "unauthenticated" (401) before its body is
// read; a body over the size limit is refused with 413 before it is decoded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fq/base/duration.h"
#include "fq/net/http_server.h"
#include "fq/rpc/aggregator.h"
#include "fq/rpc/twirp.h"

namespace fq::runtime {
class Logger;
}

namespace fq::rpc {

struct ServerOptions {
  // JSON answers leave out fields that hold their default value.
  bool json_skip_defaults = false;
  // JSON answers name fields by their lowerCamelCase JSON names.
  bool json_camel_case = false;
  std::string path_prefix = std::string(kDefaultPathPrefix);
  // Empty: every caller is served.
  std::string bearer_token{};
  size_t max_body_bytes = size_t{16} << 20;
  // The deadline of each operation's context.
  Duration request_timeout = std::chrono::seconds(10);
  // Where an operation's crash is logged; the process default logger when null.
  std::shared_ptr<runtime::Logger> logger{};
};

// What the server refused or failed, since it was made.
struct ServerStats {
  uint64_t requests = 0;
  uint64_t unauthenticated = 0;
  uint64_t too_large = 0;
  uint64_t bad_route = 0;
  uint64_t malformed = 0;
  uint64_t failed = 0;  // operations that returned an error
  uint64_t panics = 0;
};

class TwirpServer {
 public:
  virtual ~TwirpServer() = default;
  // "/twirp/aggregator_v2.Aggregator/": every route lies below it.
  virtual std::string PathPrefix() const = 0;
  virtual std::string ProtocGenTwirpVersion() const = 0;
  // Runs on a request's headers before its body is read: false when `refusal` holds the answer.
  virtual bool CheckHeaders(const net::ServerRequest& head, net::ServerResponse& refusal) = 0;
  // Handles one request whose body has been read.
  virtual void ServeHTTP(const net::ServerRequest& request, net::ServerResponse& response) = 0;
  // The version's schema file descriptor, serialized and gzip-compressed, and the service's
  // index within it.
  virtual std::pair<std::string, int> ServiceDescriptor() const = 0;
  virtual ServerStats Stats() const = 0;
};

// Routes every path below the server's prefix, any method, to it (headers checked first).
void Mount(net::HttpServer& http, std::shared_ptr<TwirpServer> server);

}  // namespace fq::rpc

namespace fq::rpc::v1 {
// `service` must accept concurrent calls.
std::shared_ptr<TwirpServer> NewAggregatorServer(std::shared_ptr<Aggregator> service,
                                                 ServerOptions options = {});
}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {
std::shared_ptr<TwirpServer> NewAggregatorServer(std::shared_ptr<Aggregator> service,
                                                 ServerOptions options = {});
}  // namespace fq::rpc::v2
