// The instance-metadata client of the host the agent runs on: the session-token flow only (a
// PUT for a token, then reads that carry it), with the token renewed once when a read is
// refused with 401.
//
//   auto imds = ec2metadata::Client::New();
//   auto region = (*imds)->GetMetadata(ctx, "placement/region");
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/stores/aws/credentials.h"

namespace fq::net {
class HttpClient;
}

namespace fq::stores::aws::ec2metadata {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct Options {
  // Empty: AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254.
  std::string endpoint;
  // Bound of one exchange: outside an instance the address does not answer.
  Duration timeout = std::chrono::seconds(2);
  Duration token_ttl = std::chrono::hours(6);
  Clock* clock = nullptr;
  Getenv getenv;
  // The base client; a fresh one without a proxy when null.
  std::shared_ptr<net::HttpClient> http;
};

class Client final : public MetadataReader {
 public:
  // "unable to initialize aws ec2metadata client, err: %v" for an endpoint that does not parse.
  static Result<std::shared_ptr<Client>> New(Options options = {});

  // The value at `path` below /latest/meta-data/; failures are
  // "failed to get metadata for %q, err: %v".
  Result<std::string> GetMetadata(const Context& ctx, std::string_view path) override;

  const std::string& endpoint() const { return endpoint_; }

 private:
  Client(std::string endpoint, Options options, std::shared_ptr<net::HttpClient> http)
      : endpoint_(std::move(endpoint)), options_(std::move(options)), http_(std::move(http)) {}
  Result<std::string> Token(const Context& ctx, bool renew);
  Result<std::string> Read(const Context& ctx, std::string_view path);

  const std::string endpoint_;
  const Options options_;
  const std::shared_ptr<net::HttpClient> http_;
  std::mutex mu_;
  std::optional<std::string> token_;
  MonoTime token_until_{};
};

}  // namespace fq::stores::aws::ec2metadata
