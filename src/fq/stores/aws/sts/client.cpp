/*
 * Exchanges a role name for temporary credentials through the AssumeRole call and decodes its XML
 * answer. Options shape a session configuration first; the session and service client are then
 * built from it, and only after that is the client marked as running. The running flag and the
 * mutex together let Stop drop the service client while calls are in progress on other threads.
 */
#include "fq/stores/aws/sts/client.h"

#include <pugixml.hpp>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/runtime/span.h"

namespace fq::stores::aws::sts {
namespace {

constexpr std::string_view kVersion = "2011-06-15";

Result<AssumeRoleOutput> DecodeAssumeRole(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) {
    return Errorf("STS AssumeRole: the answer is not XML");
  }
  // pugixml returns null nodes for missing elements and lets lookups continue on them, so one
  // check on the last node covers the whole path.
  pugi::xml_node result = doc.child("AssumeRoleResponse").child("AssumeRoleResult");
  pugi::xml_node creds = result.child("Credentials");
  if (!creds) return Errorf("STS AssumeRole: the answer holds no credentials");
  AssumeRoleOutput out;
  out.Creds.AccessKeyID = creds.child_value("AccessKeyId");
  out.Creds.SecretAccessKey = creds.child_value("SecretAccessKey");
  out.Creds.SessionToken = creds.child_value("SessionToken");
  // Absent key elements read as empty strings, so this check is needed to turn them into an error
  // here.
  if (!out.Creds.HasKeys()) return Errorf("STS AssumeRole: the answer's credentials have no keys");
  const std::string exp = creds.child_value("Expiration");
  auto t = codec::ParseTime(exp);
  if (!t) return Errorf("STS AssumeRole: invalid Expiration %q", exp);
  out.Creds.Expires = *t;
  out.AssumedRoleARN = result.child("AssumedRoleUser").child_value("Arn");
  out.AssumedRoleID = result.child("AssumedRoleUser").child_value("AssumedRoleId");
  return out;
}

}  // namespace

// The provider is asked for its credentials inside the option, so unusable keys fail NewClient
// instead of the first call.
Option WithCredentials(std::string access_key_id, std::string secret_access_key) {
  return [id = std::move(access_key_id), secret = std::move(secret_access_key)](
             SessionConfig& config) -> Result<void> {
    auto provider = NewStaticProvider(id, secret);
    if (auto got = provider->Retrieve(Background()); !got) {
      return Errorf("failed to get aws static credential, err: %v", got.error());
    }
    config.credentials = std::move(provider);
    return Ok();
  };
}

Option WithBaseConfig(SessionConfig base) {
  return [base = std::move(base)](SessionConfig& config) -> Result<void> {
    // Region and credentials already in the configuration are saved across the overwrite.
    // WithCredentials therefore wins whether it runs before or after this option, and the base's
    // credentials apply only if none were set. The base's region is not used.
    auto creds = std::move(config.credentials);
    std::string region = std::move(config.region);
    config = base;
    config.region = std::move(region);
    if (creds) config.credentials = std::move(creds);
    return Ok();
  };
}

Result<std::shared_ptr<Client>> Client::NewClient(std::string region, std::vector<Option> options) {
  SessionConfig config;
  config.region = std::move(region);
  for (auto& opt : options) {
    if (auto r = opt(config); !r) return r.error();
  }
  auto session = NewSession(std::move(config));
  if (!session) return Errorf("unable to initialize aws sts client, err: %v", session.error());
  auto svc = ServiceClient::New(*session, {.endpoint_id = "sts", .label = "STS"});
  if (!svc) return Errorf("unable to initialize aws sts client, err: %v", svc.error());
  auto client = std::shared_ptr<Client>(new Client());
  client->svc_ = std::move(*svc);
  // Set last, so a client that failed to build stays at 0 and the Stop in its destructor does
  // nothing.
  client->is_running_.store(1);
  return client;
}

Client::~Client() { (void)Stop(Background()); }

Result<AssumeRoleOutput> Client::AssumeRole(const Context& ctx, const AssumeRoleRequest& request) {
  std::shared_ptr<ServiceClient> svc;
  {
    // The lock covers only the check and the copy of the pointer, not the network call. Calls can
    // run side by side, and the local copy keeps the service client alive if Stop resets the
    // member meanwhile.
    std::lock_guard lock(mu_);
    if (is_running_.load() != 1 || !svc_) {
      return Errorf("unable to assume role, client already stopped");
    }
    svc = svc_;
  }
  const MonoTime start = ctx.clock().MonotonicNow();
  stores::QueryParams params{{"RoleArn", request.RoleARN},
                             {"RoleSessionName", request.RoleSessionName}};
  // Whole seconds are sent, any fraction cut off: 15 minutes becomes "900".
  params.emplace_back("DurationSeconds",
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(request.SessionDuration).count()));
  if (!request.ExternalID.empty()) params.emplace_back("ExternalId", request.ExternalID);
  // The lambda gathers the call's and the decoder's failures into one result, so that the tracking
  // below sees both along with successes.
  Result<AssumeRoleOutput> out = [&]() -> Result<AssumeRoleOutput> {
    auto body = QueryCall(*svc, ctx, "AssumeRole", kVersion, params);
    if (!body) return body.error();
    return DecodeAssumeRole(*body);
  }();
  std::optional<Error> err;
  if (!out) err = out.error();
  runtime::TrackWithError(ctx, "sts.AssumeRole", start, &err);
  return out;
}

AssumeRoleFn AssumeRoleWith(std::shared_ptr<Client> client) {
  return [client = std::move(client)](const Context& ctx,
                                      const AssumeRoleRequest& req) -> Result<Credentials> {
    auto out = client->AssumeRole(ctx, req);
    if (!out) return out.error();
    return out->Creds;
  };
}

Result<void> Client::Stop(const Context&) {
  int32_t expected = 1;
  // Only the caller that changes 1 to 0 does the release; later calls, the destructor's included,
  // fall through. The flag drops before the lock is taken, so an AssumeRole that gets the lock
  // first afterwards already sees the client as stopped.
  if (is_running_.compare_exchange_strong(expected, 0)) {
    std::lock_guard lock(mu_);
    if (svc_) svc_->Stop();
    svc_.reset();
  }
  return Ok();
}

}  // namespace fq::stores::aws::sts
