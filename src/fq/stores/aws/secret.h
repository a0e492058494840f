// The secret contract: a manager that resolves secret names to values, and the creator that
// makes one for a provider name and a region. The session builder uses the creator its settings
// carry; the S3, uploader and CloudWatch Logs clients give it the process's creator
// (ProcessSessionOptions, builder.h), which the agent sets at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::stores::aws {

class SecretManager {
 public:
  virtual ~SecretManager() = default;
  virtual Result<std::string> Get(std::string_view name) = 0;
};

// (provider name, region) -> manager.
using ManagerCreatorFn =
    std::function<Result<std::shared_ptr<SecretManager>>(std::string_view provider,
                                                         std::string_view region)>;

}  // namespace fq::stores::aws
