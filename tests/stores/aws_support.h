// What the AWS client tests share: a key ring with the test user's keys, a fake environment and
// session settings that send every service to the fakes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "fakes/aws/fakes.h"
#include "fq/stores/aws/session.h"
#include "stores/test_util.h"
#include "support/capture_logger.h"

namespace fq::stores::test {

inline constexpr const char* kKeyID = "AKIDFERNQUILLTEST";
inline constexpr const char* kSecret = "test-secret-key";

inline std::shared_ptr<fq::test::aws::KeyRing> TestKeys() {
  auto keys = std::make_shared<fq::test::aws::KeyRing>();
  keys->Add(kKeyID, kSecret);
  return keys;
}

// An environment of the given variables only; the instance-metadata lookup of the default
// chain is switched off unless the map says otherwise.
inline aws::Getenv FakeEnv(std::map<std::string, std::string> vars = {}) {
  vars.emplace("AWS_EC2_METADATA_DISABLED", "true");
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Environment credentials of the test user.
inline aws::Getenv EnvWithTestKeys(std::map<std::string, std::string> more = {}) {
  more.emplace("AWS_ACCESS_KEY_ID", kKeyID);
  more.emplace("AWS_SECRET_ACCESS_KEY", kSecret);
  return FakeEnv(std::move(more));
}

inline aws::SessionConfig BaseConfig(std::map<std::string, std::string> endpoints, Clock& clock,
                                     aws::Getenv getenv, std::shared_ptr<runtime::Logger> logger) {
  aws::SessionConfig c;
  c.service_endpoints = std::move(endpoints);
  c.clock = &clock;
  c.getenv = std::move(getenv);
  c.logger = std::move(logger);
  return c;
}

}  // namespace fq::stores::test
