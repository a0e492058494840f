#include "fq/stores/aws/builder.h"

#include <mutex>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/net/tls.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/sts/client.h"

namespace fq::stores::aws {
namespace {

struct HostedKeys {
  std::string id;
  std::string secret;
};


// The hosted agent's own user keys, when the endpoint and the agent qualify.
Result<std::optional<HostedKeys>> HostedAgentKeys(const Settings& settings,
                                                  const model::S3Endpoint& ep,
                                                  runtime::Logger& logger) {
  const bool eligible = !ep.RoleARN.empty() && !ep.ExternalID.empty() &&
                        !(!ep.AccessKeyID.empty() && !ep.SecretAccessKey.empty());
  const runtime::Vars& vars =
      settings.Vars != nullptr ? *settings.Vars : runtime::env::ProcessVars();
  if (!eligible || !vars.IsEnabled("FQ_HOSTED_AGENT")) return std::nullopt;
  if (!settings.smCreatorFn) {
    return Errorf("fq-hosted-agent user will be used to assume role %s, but secret manager creator "
                  "func is not initialized to get user details",
                  ep.RoleARN);
  }
  const Getenv getenv = settings.Base.getenv ? settings.Base.getenv : ProcessGetenv();
  const std::string provider = getenv("FQ_SECRET_PROVIDER").value_or("");
  auto manager = settings.smCreatorFn(provider, kDefaultRegion);
  if (!manager) return Errorf("failed to create secret manager, err: %v", manager.error());
  HostedKeys keys;
  for (auto [name, out] : {std::pair{kHostedAgentKeyIDSecret, &keys.id},
                           std::pair{kHostedAgentSecretSecret, &keys.secret}}) {
    auto value = (*manager)->Get(name);
    if (!value) {
      return Errorf("roleARN and externalID are provided and the agent is running as hosted-agent so "
                    "it was tried to get fq-hosted-agent iam user but %s could not get from kms, "
                    "err: %v",
                    std::string(name), value.error());
    }
    *out = std::move(*value);
  }
  logger.Debug(
      "roleARN and externalID are provided without access-key-id and access-secret and the agent is "
      "running as hosted-agent. So, fq-hosted-agent iam user will be used and aws user key details "
      "retrieved from kms.");
  return std::optional<HostedKeys>(std::move(keys));
}

Result<std::shared_ptr<CredentialsProvider>> ResolveCredentials(
    const Settings& settings, const model::S3Endpoint& ep, const std::optional<HostedKeys>& hosted,
    Clock& clock) {
  const Context bg = Background(clock);
  if (!ep.RoleARN.empty()) {
    std::vector<sts::Option> options;
    SessionConfig base = settings.Base;
    base.endpoint.clear();
    base.tls.reset();
    options.push_back(sts::WithBaseConfig(std::move(base)));
    if (hosted) {
      options.push_back(sts::WithCredentials(hosted->id, hosted->secret));
    } else if (!ep.AccessKeyID.empty() && !ep.SecretAccessKey.empty()) {
      options.push_back(sts::WithCredentials(ep.AccessKeyID, ep.SecretAccessKey));
    }
    auto client = sts::Client::NewClient(ep.Region, std::move(options));
    if (!client) return Errorf("unable to initialize aws sts client err: %v", client.error());
    auto provider = NewCachingProvider(
        NewAssumeRoleProvider(sts::AssumeRoleWith(*client), ep.RoleARN, ep.ExternalID,
                              kAssumeRoleDuration, clock),
        clock);
    if (auto got = provider->Retrieve(bg); !got) {
      return Errorf("failed to get aws assume role %q credential, err: %v", ep.RoleARN, got.error());
    }
    return provider;
  }
  const Getenv getenv = settings.Base.getenv ? settings.Base.getenv : ProcessGetenv();
  if (!ep.CredentialFilePath.empty()) {
    auto provider = NewSharedFileProvider(ep.CredentialFilePath, "default", getenv);
    if (auto got = provider->Retrieve(bg); !got) {
      return Errorf("failed to get aws shared credential from file %s, err: %v",
                    ep.CredentialFilePath, got.error());
    }
    return provider;
  }
  if (!ep.AccessKeyID.empty() || !ep.SecretAccessKey.empty()) {
    auto provider = NewStaticProvider(ep.AccessKeyID, ep.SecretAccessKey);
    if (auto got = provider->Retrieve(bg); !got) {
      return Errorf("failed to get aws static credential, err: %v", got.error());
    }
    return provider;
  }
  auto provider = NewEnvProvider(getenv);
  if (auto got = provider->Retrieve(bg); !got) {
    return Errorf("failed to get aws environment credential, err: %v", got.error());
  }
  return provider;
}

}  // namespace

Option WithSecretManager(ManagerCreatorFn creator) {
  return [creator = std::move(creator)](Settings& s) { s.smCreatorFn = creator; };
}

namespace {
std::mutex process_creator_mu;
ManagerCreatorFn& ProcessCreatorSlot() {
  static ManagerCreatorFn creator;
  return creator;
}
}  // namespace

void SetProcessSecretManagerCreator(ManagerCreatorFn creator) {
  std::lock_guard lock(process_creator_mu);
  ProcessCreatorSlot() = std::move(creator);
}

ManagerCreatorFn ProcessSecretManagerCreator() {
  std::lock_guard lock(process_creator_mu);
  return ProcessCreatorSlot();
}

std::vector<Option> ProcessSessionOptions() {
  auto creator = ProcessSecretManagerCreator();
  if (!creator) return {};
  return {WithSecretManager(std::move(creator))};
}

const model::S3Endpoint& DefaultEndpoint() {
  static const model::S3Endpoint endpoint = [] {
    model::S3Endpoint e;
    e.Region = std::string(kDefaultRegion);
    e.UseSharedCredentials = true;
    return e;
  }();
  return endpoint;
}

Result<std::shared_ptr<Session>> New(Settings settings, std::vector<Option> options) {
  if (!settings.Endpoint) settings.Endpoint = DefaultEndpoint();
  SessionConfig config = settings.Base;
  config.region = settings.Endpoint->Region;
  config.endpoint = settings.Endpoint->Endpoint;
  config.credentials.reset();
  // The options see the endpoint in place; the credentials follow what they leave in it.
  for (auto& opt : options) opt(settings);
  if (!settings.Endpoint) settings.Endpoint = DefaultEndpoint();
  const model::S3Endpoint ep = *settings.Endpoint;
  if (!config.clock) config.clock = &SystemClock();
  if (!config.logger) {
    config.logger = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(),
                                                     [](runtime::Logger*) {});
  }
  if (!ep.CanUseSharedCredentials()) {
    auto hosted = HostedAgentKeys(settings, ep, *config.logger);
    if (!hosted) return hosted.error();
    auto creds = ResolveCredentials(settings, ep, *hosted, *config.clock);
    if (!creds) return creds.error();
    config.credentials = std::move(*creds);
  }
  if (settings.DisableSSL) config.disable_ssl = *settings.DisableSSL;
  if (settings.ForcePathStyle) config.force_path_style = *settings.ForcePathStyle;
  if (settings.TLSConfig) {
    auto tls = net::LoadTLSConfig(*settings.TLSConfig);
    if (!tls) return Errorf("failed to load tls config, err: %v", tls.error());
    config.tls = std::move(*tls);
  }
  return NewSession(std::move(config));
}

}  // namespace fq::stores::aws
