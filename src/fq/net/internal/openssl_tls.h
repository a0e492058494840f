// Applies a TlsConfig to an OpenSSL context; used by the curl transport and the server.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/net/tls.h"

namespace fq::net {

struct Certificate::Rep {
  std::vector<X509*> chain;  // leaf first, owned
  EVP_PKEY* key = nullptr;   // owned
  ~Rep();
};

struct CertPool::Rep {
  std::vector<X509*> certs;     // owned
  X509_STORE* store = nullptr;  // owned, shared by every context the pool is applied to
  ~Rep();
};

namespace internal {

enum class TlsRole { kClient, kServer };

// Sets versions, certificate, trusted roots, verification and key logging on `ctx`.
Result<void> ApplyTlsConfig(SSL_CTX* ctx, const TlsConfig& config, TlsRole role);

// The first queued OpenSSL error as text ("" when the queue is empty); clears the queue.
std::string TakeOpenSslError();

}  // namespace internal
}  // namespace fq::net
