/*
 * Recognizes metadata keys that lead to credentials by searching a normalized copy for known path
 * fragments.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "fq/expr/program.h"

namespace fq::expr {

bool IsCredentialMetadataKey(std::string_view key) {
  std::string k(key);
  // Dots become slashes, so "IAM.Security-Credentials" matches too.
  std::transform(k.begin(), k.end(), k.begin(),
                 [](unsigned char c) { return c == '.' ? '/' : std::tolower(c); });
  for (std::string_view part :
       {"iam/security-credentials", "identity-credentials", "service-accounts"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace fq::expr
