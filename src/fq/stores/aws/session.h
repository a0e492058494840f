// A resolved AWS session: region, credentials, where each service is reached, TLS and the base
// HTTP client; and the service clients made on it, which sign every attempt and turn error
// answers into typed errors naming service, operation and error code.
//
//   auto session = aws::NewSession({.region = "us-west-2", .credentials = creds});
//   auto logs = aws::ServiceClient::New(*session, {.endpoint_id = "logs", .label = "CloudWatchLogs"});
//   auto body = aws::JsonCall(**logs, ctx, "Logs_20140328.DescribeLogGroups", "DescribeLogGroups", "{}");
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/net/http.h"
#include "fq/net/tls.h"
#include "fq/stores/aws/credentials.h"
#include "fq/stores/url.h"

namespace fq::runtime {
class Logger;
}
namespace fq::net {
class Client;
class HttpClient;
}  // namespace fq::net

namespace fq::stores::aws {

inline constexpr std::string_view kDefaultRegion = "us-west-2";

struct SessionConfig {
  std::string region{};
  // A custom address for every service of the session ("http://127.0.0.1:9000"); empty: the
  // service's public endpoint in the region.
  std::string endpoint{};
  // Addresses of single services by endpoint id ("sts", "logs", "secretsmanager" ...); they win
  // over `endpoint` and over AWS_ENDPOINT_URL_<ID>.
  std::map<std::string, std::string> service_endpoints{};
  // Null: the default chain (environment, shared file, container, instance role).
  std::shared_ptr<CredentialsProvider> credentials{};
  // Requests go unsigned (public objects, the metadata service).
  bool anonymous = false;
  bool disable_ssl = false;
  bool force_path_style = false;
  // Absent: verification on, TLS 1.2 at least.
  std::optional<net::TlsConfig> tls{};
  Clock* clock = nullptr;                     // the system clock when null
  std::shared_ptr<runtime::Logger> logger{};    // the default logger when null
  Getenv getenv{};                              // the process environment when empty
};

class Session {
 public:
  const std::string& Region() const { return config_.region; }
  // The custom endpoint, or "".
  const std::string& Endpoint() const { return config_.endpoint; }
  bool DisableSSL() const { return config_.disable_ssl; }
  bool ForcePathStyle() const { return config_.force_path_style; }
  bool Anonymous() const { return config_.anonymous; }
  // Never null: the explicit provider or the default chain.
  const std::shared_ptr<CredentialsProvider>& Credentials() const { return credentials_; }
  Clock& clock() const { return *config_.clock; }
  runtime::Logger& logger() const { return *config_.logger; }
  const std::shared_ptr<runtime::Logger>& shared_logger() const { return config_.logger; }
  const SessionConfig& config() const { return config_; }
  const Getenv& getenv() const { return config_.getenv; }

  // The base URL of a service: its entry in service_endpoints, AWS_ENDPOINT_URL_<ID>, the
  // custom endpoint, or https://<id>.<region>.amazonaws.com (http with disable_ssl).
  Result<stores::URL> ServiceURL(std::string_view endpoint_id) const;
  // A base HTTP client with the session's TLS settings; `timeout` zero: no overall limit.
  std::shared_ptr<net::HttpClient> NewHttpBase(Duration timeout) const;

 private:
  friend Result<std::shared_ptr<Session>> NewSession(SessionConfig config);
  explicit Session(SessionConfig config) : config_(std::move(config)) {}
  SessionConfig config_;
  std::shared_ptr<CredentialsProvider> credentials_;
};

// Fills the defaults (clock, logger, environment, region "us-east-1" for signing when empty)
// and the default credential chain when no provider is given. (The HTTP client of each service
// logs its own warning when TLS verification is off.)
Result<std::shared_ptr<Session>> NewSession(SessionConfig config);

// An AWS service error: what the service answered, kept for callers that decide on its code.
struct ApiError final : ErrorDetail {
  std::string service;    // "CloudWatchLogs"
  std::string operation;  // "PutLogEvents"
  std::string code;       // "ResourceNotFoundException"; "" for an answer without one
  std::string message;
  int status = 0;
  std::string request_id;
  Value body;  // the decoded JSON error body (JSON services), else null
};
// The service error along the chain, or null.
const ApiError* FindApiError(const Error& err);
// Its code, or "".
std::string ErrorCode(const Error& err);
// "<service> <operation>: <code>: <message>, status code: <n>, request id: <id>"
Error MakeApiError(ApiError detail);

struct ServiceSpec {
  std::string endpoint_id{};   // "s3", "logs", "sts" ...: the host prefix and the endpoint key
  std::string signing_name{};  // empty: endpoint_id
  std::string label{};         // the service's name in errors ("S3", "STS" ...)
  int max_attempts = 4;      // 3 retries
  Duration total_timeout = std::chrono::minutes(2);
  Duration initial_backoff = std::chrono::milliseconds(100);
  // Bound of one exchange, reading the answer included; zero: none.
  Duration http_timeout = std::chrono::minutes(5);
  // The most bytes of an answer the client reads into memory.
  size_t max_answer_bytes = size_t{16} << 20;
};

// One service on one session: a named HTTP client "aws-<id>" with the retry layer over the
// signing layer, so every attempt is signed afresh.
class ServiceClient {
 public:
  static Result<std::shared_ptr<ServiceClient>> New(const std::shared_ptr<const Session>& session,
                                                    ServiceSpec spec);
  ~ServiceClient();

  const stores::URL& BaseURL() const { return base_; }
  const ServiceSpec& spec() const { return spec_; }
  const Session& session() const { return *session_; }
  net::Client& client() const { return *client_; }

  // Sends through the retry and signing layers. A transport failure is
  // "<label> <operation>: request to <url> failed, err: <cause>" with the URL without its query.
  Result<net::Response> Do(net::Request request, std::string_view operation) const;
  // Reads a response body up to the session's size cap; errors name service and operation.
  Result<std::string> ReadBody(net::Response& response, std::string_view operation) const;
  // Frees the client's name and closes idle connections.
  void Stop();

 private:
  ServiceClient(std::shared_ptr<const Session> session, ServiceSpec spec, stores::URL base,
                std::shared_ptr<net::Client> client)
      : session_(std::move(session)),
        spec_(std::move(spec)),
        base_(std::move(base)),
        client_(std::move(client)) {}
  std::shared_ptr<const Session> session_;
  ServiceSpec spec_;
  stores::URL base_;
  std::shared_ptr<net::Client> client_;
};

// The JSON 1.1 protocol: POST "/" with X-Amz-Target `target` and a JSON body; the answer
// decoded (an empty answer reads as an empty map). Errors carry "__type" as their code.
Result<Value> JsonCall(const ServiceClient& client, const Context& ctx, std::string_view target,
                       std::string_view operation, std::string body);

// The query protocol: a form POST of Action, Version and `params`; the XML answer's text.
// Errors are read from <Error><Code>/<Message> answers.
Result<std::string> QueryCall(const ServiceClient& client, const Context& ctx,
                              std::string_view action, std::string_view version,
                              const stores::QueryParams& params);

// The code, message and request id of an XML error answer (any of the services' layouts);
// empty fields for a body that is not one.
struct XmlErrorFields {
  std::string code;
  std::string message;
  std::string request_id;
};
XmlErrorFields ParseXmlError(std::string_view body);

}  // namespace fq::stores::aws
