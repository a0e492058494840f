#include "fq/output/config_id.h"

#include <openssl/evp.h>

#include <array>

namespace fq::output {

std::string PublicConfigID(std::string_view config_id) {
  if (config_id.empty()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(config_id.data(), config_id.size(), digest.data(), &len, EVP_sha256(), nullptr) !=
          1 ||
      len < 8) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace fq::output
