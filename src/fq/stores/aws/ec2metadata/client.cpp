/*
 * Reads instance metadata over HTTP with a session token that is fetched by PUT and kept between
 * reads. GetMetadata wraps Read, which takes the token from Token and sends it with a GET; a 401
 * on the first attempt makes Read ask for a new token and try again. The token and its deadline
 * are guarded by mu_, while endpoint, options and HTTP client are fixed at construction.
 */
#include "fq/stores/aws/ec2metadata/client.h"

#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/stores/internal/io.h"
#include "fq/stores/url.h"

namespace fq::stores::aws::ec2metadata {
namespace {
constexpr size_t kMaxMetadataBytes = 1 << 20;
}

Result<std::shared_ptr<Client>> Client::New(Options options) {
  if (!options.clock) options.clock = &SystemClock();
  if (!options.getenv) options.getenv = ProcessGetenv();
  std::string endpoint = options.endpoint;
  if (endpoint.empty()) {
    if (auto env = options.getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT"); env && !env->empty()) {
      endpoint = *env;
    } else {
      endpoint = std::string(kDefaultEndpoint);
    }
  }
  auto u = stores::ParseURL(endpoint, "http");
  if (!u) return Errorf("unable to initialize aws ec2metadata client, err: %v", u.error());
  auto http = options.http;
  if (!http) {
    net::TransportOptions t;
    t.connect_timeout = options.timeout;
    http = std::make_shared<net::HttpClient>(net::NewCurlTransport(t), options.timeout);
  }
  return std::shared_ptr<Client>(new Client(u->Origin(), std::move(options), std::move(http)));
}

Result<std::string> Client::Token(const Context& ctx, bool renew) {
  // Held across the HTTP exchange, so callers that arrive during a first fetch wait and then find
  // token_ set.
  std::lock_guard lock(mu_);
  Clock& clock = *options_.clock;
  // The monotonic clock keeps the deadline right when the wall clock is changed.
  if (!renew && token_ && clock.MonotonicNow() < token_until_) return *token_;
  net::Request req = net::NewRequest("PUT", endpoint_ + "/latest/api/token");
  req.ctx = ctx;
  const auto ttl = std::chrono::duration_cast<std::chrono::seconds>(options_.token_ttl).count();
  req.header.Set("X-aws-ec2-metadata-token-ttl-seconds", std::to_string(ttl));
  auto resp = http_->Do(std::move(req));
  if (!resp) return Errorf("failed to get an IMDSv2 token, err: %v", resp.error());
  auto body = internal::ReadCapped(*resp->body, 4096, "ec2metadata token");
  if (!body) return body.error();
  if (resp->status_code != 200) {
    return Errorf("failed to get an IMDSv2 token: status code %d", resp->status_code);
  }
  // Stored after a 200 alone, so a failed renewal leaves the former token and deadline in place.
  // With the default lifetime of 6 hours a token is reused for 5 hours 59 minutes.
  token_ = *body;
  // Renewed a minute before the service drops it.
  token_until_ = clock.MonotonicNow() + options_.token_ttl - std::chrono::minutes(1);
  return *token_;
}

Result<std::string> Client::Read(const Context& ctx, std::string_view path) {
  // The base below already ends in a slash, so "/placement/region" and "placement/region" give the
  // same URL.
  std::string p(path);
  while (p.starts_with("/")) p.erase(0, 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = Token(ctx, attempt > 0);
    if (!token) return token.error();
    net::Request req = net::NewRequest("GET", endpoint_ + "/latest/meta-data/" + p);
    req.ctx = ctx;
    req.header.Set("X-aws-ec2-metadata-token", *token);
    auto resp = http_->Do(std::move(req));
    if (!resp) return resp.error();
    auto body = internal::ReadCapped(*resp->body, kMaxMetadataBytes, "ec2metadata");
    if (!body) return body.error();
    if (resp->status_code == 401 && attempt == 0) continue;  // the token expired: renew once
    if (resp->status_code != 200) {
      return Errorf("EC2MetadataError: failed to make EC2Metadata request, status code: %d",
                    resp->status_code);
    }
    return body;
  }
  return Errorf("EC2MetadataError: the token was refused twice");
}

Result<std::string> Client::GetMetadata(const Context& ctx, std::string_view path) {
  auto got = Read(ctx, path);
  if (!got) return Errorf("failed to get metadata for %q, err: %v", std::string(path), got.error());
  return got;
}

}  // namespace fq::stores::aws::ec2metadata
