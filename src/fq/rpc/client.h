// The calling side of the aggregator RPC service, both versions: each method is one HTTP POST of
// the binary protobuf request to "<base URL>/twirp/<package>.Aggregator/<Method>", answered by
// the binary response (status 200) or a Twirp error (JSON). Every failure is a Twirp error
// (twirp.h), "twirp error <code>: <msg>".
//
//   auto http = rpc::WrapClient(net::Client::NewClient({"aggregator-cli"}, base, {...}));
//   auto agg = rpc::v2::NewAggregatorProtobufClient(destination, http, {.bearer_token = token});
//   auto pong = agg->Ping(ctx, request);
//
// A client never changes after construction: any number of tasks may call it at once. It never
// retries; the HTTP client it is given may.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "fq/base/error.h"
#include "fq/net/http.h"
#include "fq/rpc/aggregator.h"
#include "fq/rpc/twirp.h"

namespace fq::net {
class Client;
class HttpClient;
}  // namespace fq::net

namespace fq::rpc {

// The one operation the client needs of an HTTP client.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual Result<net::Response> Do(net::Request request) const = 0;
};

// The agent's named client, or a base client; neither follows redirects, so a 3xx answer reaches
// the RPC client as it came.
std::shared_ptr<HTTPClient> WrapClient(std::shared_ptr<const net::Client> client);
std::shared_ptr<HTTPClient> WrapClient(std::shared_ptr<const net::HttpClient> client);

// The most bytes of an answer a client reads.
inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

struct ClientOptions {
  std::string path_prefix = std::string(kDefaultPathPrefix);
  // Sent as "Authorization: Bearer <token>" when not empty.
  std::string bearer_token{};
  // A larger answer (success or error) fails the call.
  size_t max_response_bytes = kMaxMessageBytes;
};

// The base URL as the client uses it: read as a URI reference; one without a scheme gets
// "http://" ("agg:8080" has the scheme "agg" and stays as it is); text that is no URI reference
// stays as it is. Nothing else changes (a trailing "/" stays).
std::string SanitizeBaseURL(std::string_view base_url);

}  // namespace fq::rpc

namespace fq::rpc::v1 {
// Never fails: a bad base URL shows only when a method is called.
std::shared_ptr<Aggregator> NewAggregatorProtobufClient(std::string base_url,
                                                        std::shared_ptr<HTTPClient> http,
                                                        ClientOptions options = {});
}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {
std::shared_ptr<Aggregator> NewAggregatorProtobufClient(std::string base_url,
                                                        std::shared_ptr<HTTPClient> http,
                                                        ClientOptions options = {});
}  // namespace fq::rpc::v2
