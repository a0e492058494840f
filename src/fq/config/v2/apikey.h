// The API key: FQ_API_KEY of the process environment, else the "ApiKey" value of the registry
// key "SOFTWARE\FernQuill" (trimmed, lower case, and of the key's form).
//
//   auto key = APIKey(app_path, env, *NewRegistryReader());
//   if (!key) logger.Fatal("invalid FQ_API_KEY agent will not start, err: %v", key.error());
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/config/v2/env.h"
#include "fq/model/masking.h"

namespace fq::config::v2 {

// The agent's values under HKEY_LOCAL_MACHINE\SOFTWARE\FernQuill, as the API key reads them.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  // The string value `name` ("ApiKey", "AppPath"), as stored; the registry's error when the key
  // or the value is missing or the value is not a string.
  virtual Result<std::string> ReadString(std::string_view name) = 0;
};

// This host's registry. Hosts without one have no agent key in it: every read answers the
// registry's "not found" error.
std::unique_ptr<RegistryReader> NewRegistryReader();

// FQ_API_KEY as given when it is set, else the registry's key. A key holding a control
// character (CR, LF, any byte below 0x20) is refused: it goes into a request header.
Result<std::string> APIKey(std::string_view app_path, const Environment& env,
                           RegistryReader& registry);
// The registry's "ApiKey", trimmed and in lower case.
Result<std::string> RegistryAPIKey(RegistryReader& registry);
// Five groups of 8, 4, 4, 4 and 12 lower-case hexadecimal digits joined by "-".
bool ValidateAPIKey(std::string_view key);
// How a key appears in messages and log lines.
using model::MaskAPIKey;

}  // namespace fq::config::v2
