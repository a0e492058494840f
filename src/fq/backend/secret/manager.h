// Named secrets: "kms" (the cloud secrets store, what it read kept 5 minutes from its last use),
// "env" (process environment variables) and "noop" (nothing), chosen by name.
//
//   auto m = NewManager("env", "us-west-2");
//   auto token = (*m)->Get("INFLUX_TOKEN");
//
// Creator() is the function the AWS session builder takes to make a provider.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/stores/aws/secret.h"
#include "fq/stores/aws/secretsmanager/client.h"

namespace fq::runtime {
class Logger;
}

namespace fq::backend::secret {

using Manager = stores::aws::SecretManager;

inline constexpr Duration kCacheLifetime = std::chrono::minutes(5);
inline constexpr Duration kCacheSweep = std::chrono::minutes(2);

struct Options {
  // Passed to the Secrets Manager client ("kms").
  std::vector<stores::aws::secretsmanager::Option> client_options;
  // The deployment mode ("prod", "staging", "local"); the process's when empty.
  std::string mode;
  Clock* clock = nullptr;                 // the cache's and the retries' clock
  runtime::Logger* logger = nullptr;      // the process logger when null
};

// "" and "kms": the cloud store; "env"; "noop"; any other name: "not supported secret
// provider: %s". Names are compared exactly.
Result<std::shared_ptr<Manager>> NewManager(std::string_view provider, std::string_view region,
                                            Options options = {});

// NewManager behind the creator contract, errors wrapped "failed to create secret manager, err:
// %v".
stores::aws::ManagerCreatorFn Creator(Options options = {});

}  // namespace fq::backend::secret
