#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <mutex>
#include <string>

#include "fq/codec/json.h"
#include "samples/samples.h"

namespace fq::test {
namespace {

// A fresh 2048-bit RSA key in PEM, made once: making one takes a good part of a second.
const std::string& PrivateKeyPEM() {
  static const std::string pem = [] {
    std::string out;
    if (EVP_PKEY* k = EVP_RSA_gen(2048); k != nullptr) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      out.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
      EVP_PKEY_free(k);
    }
    return out;
  }();
  return pem;
}

}  // namespace

std::string ServiceAccountKey(std::string_view token_uri) {
  auto json = codec::ToJson(Value(ValueMap{{"client_email", Value("sample@sample.invalid")},
                                           {"private_key", Value(PrivateKeyPEM())},
                                           {"token_uri", Value(std::string(token_uri))}}));
  return json ? *json : std::string();
}

}  // namespace fq::test
