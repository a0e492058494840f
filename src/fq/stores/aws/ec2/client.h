// The EC2 client: the regions the account may use and the tags of a resource, over the query
// API with XML answers, on a plain session (a region and optional static keys).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/stores/aws/session.h"

namespace fq::stores::aws::ec2 {

struct Region {
  std::string RegionName;
  std::string Endpoint;
  std::string OptInStatus;
};

struct TagDescription {
  std::string Key;
  std::string Value;
  std::string ResourceId;
  std::string ResourceType;
};

// The opt-in states of the regions GetEnabledRegions asks for.
inline constexpr std::string_view kOptInNotRequired = "opt-in-not-required";
inline constexpr std::string_view kOptedIn = "opted-in";

struct Config {
  std::string awsKeyID;
  std::string awsSecKey;
  // What the session runs on (endpoints, clock, logger, environment); region and credentials
  // are set by New.
  SessionConfig base;
};
using Option = std::function<void(Config&)>;
// Static keys; with either one empty the default chain applies.
Option WithAWSCredentials(std::string access_key_id, std::string secret_key);
Option WithSessionConfig(SessionConfig base);

class Client {
 public:
  // "unable to initialize aws ec2 client, err: %v".
  static Result<std::shared_ptr<Client>> New(std::string region, std::vector<Option> options = {});

  // "failed to get regions err: %v" on failure.
  Result<std::vector<Region>> GetEnabledRegions();
  // The first answer page; "failed to get tags, err: %v" on failure.
  Result<std::vector<TagDescription>> GetTags(const Context& ctx, std::string_view resource_id);

  const Session& session() const { return *session_; }

 private:
  Client() = default;
  std::shared_ptr<Session> session_;
  std::shared_ptr<ServiceClient> svc_;
};

}  // namespace fq::stores::aws::ec2
