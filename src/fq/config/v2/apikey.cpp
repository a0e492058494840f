/*
 * Finds the agent's API key, first in the process environment, then through the RegistryReader,
 * and masks a refused key in the error text.
 */
#include "fq/config/v2/apikey.h"

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/tables.h"

namespace fq::config::v2 {
namespace {

class AbsentRegistry final : public RegistryReader {
 public:
  Result<std::string> ReadString(std::string_view) override {
    return Errorf(msg::kRegistryNotFound);
  }
};

bool HasControlCharacter(std::string_view key) {
  for (char c : key) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<RegistryReader> NewRegistryReader() { return std::make_unique<AbsentRegistry>(); }

bool ValidateAPIKey(std::string_view key) { return APIKeyPattern().Match(key); }

Result<std::string> RegistryAPIKey(RegistryReader& registry) {
  auto value = registry.ReadString("ApiKey");
  if (!value) return value.error();
  return ascii::ToLower(ascii::TrimSpace(*value));
}

Result<std::string> APIKey(std::string_view, const Environment& env, RegistryReader& registry) {
  // An empty variable counts as unset. A set one is returned unchanged, with neither the
  // lower-casing nor the pattern check that the registry's key goes through.
  if (std::string key = env.Process("FQ_API_KEY"); !key.empty()) {
    if (HasControlCharacter(key)) return Errorf(msg::kBadAPIToken, MaskAPIKey(key));
    return key;
  }
  auto key = RegistryAPIKey(registry);
  if (!key) return key.error();
  if (!ValidateAPIKey(*key)) return Errorf(msg::kBadAPIToken, MaskAPIKey(*key));
  return key;
}

}  // namespace fq::config::v2
