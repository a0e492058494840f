#include "fq/destinations/cloudmonitoring/cloudmonitoring.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fq/codec/json.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::cloudmonitoring {

namespace {

// A service account's key with a fresh RSA key, made once.
const std::string& SampleKey() {
  static const std::string key = [] {
    std::string pem;
    if (EVP_PKEY* k = EVP_RSA_gen(2048); k != nullptr) {
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      pem.assign(data, static_cast<size_t>(n));
      BIO_free(bio);
      EVP_PKEY_free(k);
    }
    auto json = codec::ToJson(Value(ValueMap{{"client_email", Value("sample@sample.invalid")},
                                             {"private_key", Value(pem)},
                                             {"token_uri", Value("http://127.0.0.1:9/token")}}));
    return json ? *json : std::string();
  }();
  return key;
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  auto make = [](bool with_key) {
    return [with_key](const frame::View& v, const model::Features& f) {
      Settings s;
      s.ProjectID = "sample";
      if (with_key) s.Key = SampleKey();
      s.Endpoint = "http://127.0.0.1:9";
      return NewPusher(v, f, "sample", s);
    };
  };
  return registry.Register(
      "cloudmonitoring_pusher",
      {.minimal = frame::Sample("CloudMonitoring-Pusher:sample", "metric", make(true)),
       .failing_start = frame::Sample("CloudMonitoring-Pusher:sample", "metric", make(false))});
}

}  // namespace fq::destinations::cloudmonitoring
