// The Secrets Manager client: secrets whose payload is a JSON object, read whole or by field,
// and written as {"value": text}, created when missing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/stores/aws/session.h"

namespace fq::stores::aws::secretsmanager {

using Option = std::function<void(SessionConfig&)>;

class Client {
 public:
  // Credentials from the default chain unless an option sets them;
  // "unable to initialize AWS SecretsManager client, err: %v" when the session cannot be made.
  static Result<std::shared_ptr<Client>> New(std::string region, std::vector<Option> options = {});

  // The secret's JSON object (a binary secret is Base64 text of it).
  Result<ValueMap> GetSecretFields(const Context& ctx, std::string_view secret_id);
  // A text field; a missing secret is marked non-retryable.
  Result<std::string> GetSecretFieldValue(const Context& ctx, std::string_view secret_id,
                                          std::string_view field_name);
  // Puts {"value": value} as the secret's new string, creating the secret when it is missing.
  Result<void> UpsertSecret(const Context& ctx, std::string_view secret_id, std::string_view value);

 private:
  Client(std::shared_ptr<ServiceClient> svc, std::shared_ptr<runtime::Logger> logger)
      : svc_(std::move(svc)), logger_(std::move(logger)) {}
  std::shared_ptr<ServiceClient> svc_;
  std::shared_ptr<runtime::Logger> logger_;
};

}  // namespace fq::stores::aws::secretsmanager
