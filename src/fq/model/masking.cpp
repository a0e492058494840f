/*
 * Shortens an API key for display after checking only its length, not its characters.
 */
#include "fq/model/masking.h"

#include "fq/base/format.h"

namespace fq::model {

std::string MaskAPIKey(std::string_view api_key) {
  if (api_key.size() != 36) return "Invalid apiKey: invalid";
  return Sprintf("%s-xxxx-xxxx-xxxx-xxxxxxxxxxxx", api_key.substr(0, 8));
}

}  // namespace fq::model
