// The session builder: turns an S3-style endpoint record into a session with the right region,
// endpoint, credentials and transport, including the hosted-agent step (a hosted agent given
// only a role and an external id assumes the role with its own user's keys, read through the
// secret manager the caller's creator makes).
//
//   aws::Settings settings{.Endpoint = endpoint, .ForcePathStyle = true};
//   auto session = aws::New(settings, {aws::WithSecretManager(creator)});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/records.h"
#include "fq/stores/aws/secret.h"
#include "fq/stores/aws/session.h"

namespace fq::runtime {
class Vars;
}

namespace fq::stores::aws {

inline constexpr std::string_view kHostedAgentKeyIDSecret = "fq-hosted-agent-access-key-id";
inline constexpr std::string_view kHostedAgentSecretSecret = "fq-hosted-agent-access-secret";
inline constexpr Duration kAssumeRoleDuration = std::chrono::seconds(900);

struct Settings {
  // Absent: region "us-west-2" with the default credential chain.
  std::optional<model::S3Endpoint> Endpoint;
  std::optional<bool> DisableSSL;
  std::optional<bool> ForcePathStyle;
  std::optional<model::TLS> TLSConfig;
  // Makes the secret manager of the hosted-agent step; may be absent.
  ManagerCreatorFn smCreatorFn;
  // What the session runs on: service endpoint overrides, clock, logger, environment. Its
  // region, endpoint, credentials and switches are set by the builder.
  SessionConfig Base;
  // The settings table that holds FQ_HOSTED_AGENT; the process table when null.
  const runtime::Vars* Vars = nullptr;
};

using Option = std::function<void(Settings&)>;
// Sets the settings' secret-manager creator (options run after the caller's settings are copied,
// so this replaces any creator the caller set).
Option WithSecretManager(ManagerCreatorFn creator);

// The process's secret-manager creator, set once at start by the agent (the backend's secret
// providers); empty until then.
void SetProcessSecretManagerCreator(ManagerCreatorFn creator);
ManagerCreatorFn ProcessSecretManagerCreator();
// The session options of the clients that always use the process's creator (S3, the uploader
// over it, CloudWatch Logs): WithSecretManager of it once it is set, else none.
std::vector<Option> ProcessSessionOptions();

// The default endpoint record: region "us-west-2", shared credentials.
const model::S3Endpoint& DefaultEndpoint();

// Builds the session. Explicit credentials (unless the endpoint allows shared ones): an
// assumed role (15-minute sessions renewed 5 minutes before they end), else the credentials
// file with profile "default", else the static keys, else the environment; each is fetched once
// here, so bad credentials fail New. The hosted-agent keys are kept in a provider of their own
// that signs only the STS calls; the caller's record is never changed.
Result<std::shared_ptr<Session>> New(Settings settings, std::vector<Option> options = {});

}  // namespace fq::stores::aws
