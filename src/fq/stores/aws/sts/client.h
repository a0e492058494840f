// The STS client of assume-role credential providers: the AssumeRole operation of the query
// API, with XML answers, on a session of its own.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/stores/aws/credentials.h"
#include "fq/stores/aws/session.h"

namespace fq::stores::aws::sts {

struct AssumeRoleOutput {
  Credentials Creds;
  std::string AssumedRoleARN;
  std::string AssumedRoleID;
};

class Client;
// Options run in order on the client's configuration; the first that fails ends NewClient
// with its error.
using Option = std::function<Result<void>(SessionConfig&)>;

// Static credentials from the two keys, fetched at once:
// "failed to get aws static credential, err: %v".
Option WithCredentials(std::string access_key_id, std::string secret_access_key);
// The session settings the client starts from (endpoints, TLS, clock, logger); region and
// credentials are set by NewClient and WithCredentials.
Option WithBaseConfig(SessionConfig base);

class Client {
 public:
  // "unable to initialize aws sts client, err: %v" when the session cannot be made.
  static Result<std::shared_ptr<Client>> NewClient(std::string region,
                                                   std::vector<Option> options = {});
  ~Client();

  // While running, one AssumeRole call (span "sts.AssumeRole"); after Stop
  // "unable to assume role, client already stopped".
  Result<AssumeRoleOutput> AssumeRole(const Context& ctx, const AssumeRoleRequest& request);
  // Clears the running flag once and drops the service client; always succeeds.
  Result<void> Stop(const Context& deadline);
  bool Running() const { return is_running_.load() == 1; }

 private:
  Client() = default;
  std::atomic<int32_t> is_running_{0};
  std::shared_ptr<ServiceClient> svc_;
  std::mutex mu_;  // guards svc_ against Stop during a call
};

// The assume-role function credential providers take; it keeps `client` alive.
AssumeRoleFn AssumeRoleWith(std::shared_ptr<Client> client);

}  // namespace fq::stores::aws::sts
