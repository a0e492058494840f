// AWS credentials and the providers that produce them: static keys, the environment, a shared
// credentials file, container credentials, the instance role, assumed roles, a chain of
// providers and a cache that renews credentials before they expire.
//
//   auto creds = aws::NewCachingProvider(aws::NewAssumeRoleProvider(assume, role, {}), clock);
//   auto got = creds->Retrieve(ctx);   // calls STS once, then again 5 minutes before expiry
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/format.h"

namespace fq::net {
class HttpClient;
}

namespace fq::stores::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  // Absent for credentials that do not expire.
  std::optional<WallTime> Expires;
  // Which provider made them ("StaticProvider", "AssumeRoleProvider" ...).
  std::string ProviderName;

  bool HasKeys() const { return !AccessKeyID.empty() && !SecretAccessKey.empty(); }
  // %v and %+v print the key id and mask the secret key and the session token.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

// Process environment lookups: the value, or none when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
// The real environment.
Getenv ProcessGetenv();

// Fixed keys; fails when either key is empty.
std::shared_ptr<CredentialsProvider> NewStaticProvider(std::string access_key_id,
                                                       std::string secret_access_key,
                                                       std::string session_token = {});

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY) and
// AWS_SESSION_TOKEN.
std::shared_ptr<CredentialsProvider> NewEnvProvider(Getenv getenv = ProcessGetenv());

// The INI-style credentials file: `aws_access_key_id`, `aws_secret_access_key` and
// `aws_session_token` of section [profile]. An empty path means AWS_SHARED_CREDENTIALS_FILE or
// ~/.aws/credentials; an empty profile AWS_PROFILE or "default".
std::shared_ptr<CredentialsProvider> NewSharedFileProvider(std::string path, std::string profile,
                                                           Getenv getenv = ProcessGetenv());

// Container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI (below http://169.254.170.2) or
// AWS_CONTAINER_CREDENTIALS_FULL_URI (loopback or https only), with
// AWS_CONTAINER_AUTHORIZATION_TOKEN as the Authorization header when set.
std::shared_ptr<CredentialsProvider> NewContainerProvider(std::shared_ptr<net::HttpClient> http,
                                                          Getenv getenv = ProcessGetenv());

// What the instance-role provider reads from the instance metadata service.
class MetadataReader {
 public:
  virtual ~MetadataReader() = default;
  // The value below the metadata root ("iam/security-credentials/").
  virtual Result<std::string> GetMetadata(const Context& ctx, std::string_view path) = 0;
};
std::shared_ptr<CredentialsProvider> NewInstanceRoleProvider(std::shared_ptr<MetadataReader> imds);

// One assume-role call: role, optional external id, session name and duration in; credentials
// with their expiry out.
struct AssumeRoleRequest {
  std::string RoleARN;
  std::string RoleSessionName;
  std::string ExternalID;  // empty: none sent
  Duration SessionDuration{std::chrono::minutes(15)};
};
using AssumeRoleFn = std::function<Result<Credentials>(const Context&, const AssumeRoleRequest&)>;
// The session name defaults to the current UTC time in nanoseconds since the epoch.
std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(AssumeRoleFn assume, std::string role_arn,
                                                           std::string external_id,
                                                           Duration duration, Clock& clock);

// The first provider that succeeds; when none does, every provider's error joined.
std::shared_ptr<CredentialsProvider> NewChainProvider(
    std::vector<std::shared_ptr<CredentialsProvider>> providers);

// Keeps what `inner` gave until `refresh_before` ahead of its expiry (credentials without expiry
// are kept for good); concurrent callers share one renewal.
inline constexpr Duration kRenewBeforeExpiry = std::chrono::minutes(5);
std::shared_ptr<CredentialsProvider> NewCachingProvider(std::shared_ptr<CredentialsProvider> inner,
                                                        Clock& clock,
                                                        Duration refresh_before = kRenewBeforeExpiry);

// The default chain: environment, shared credentials file, container credentials, instance role
// (through `imds`), cached.
std::shared_ptr<CredentialsProvider> NewDefaultChain(std::shared_ptr<net::HttpClient> http,
                                                     std::shared_ptr<MetadataReader> imds,
                                                     Clock& clock, Getenv getenv = ProcessGetenv());

}  // namespace fq::stores::aws
