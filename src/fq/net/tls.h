// TLS settings of destinations, inputs and backend connections, turned into an immutable TLS
// configuration that both the HTTP client and the listeners apply. No TLS library header
// leaks from here: the certificate material is held behind opaque handles.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/records.h"

namespace fq::runtime {
class Logger;
}

namespace fq::net {

// The TLS settings record of destinations, inputs and backend connections.
using TLS = model::TLS;

enum class TlsVersion : int {
  kTls10 = 0x0301,
  kTls11 = 0x0302,
  kTls12 = 0x0303,
  kTls13 = 0x0304,
};
// "TLSv1_2" etc., for messages.
std::string_view TlsVersionName(TlsVersion v);
// The highest version the TLS library offers.
TlsVersion MaxSupportedTlsVersion();

// How a listener treats client certificates; outgoing clients ignore it.
enum class ClientAuthType {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};
// Spaces around, letter case and "_" do not matter ("Require_And_Verify_Client_Cert");
// an empty or unknown text means no client certificate.
ClientAuthType ParseClientAuthType(std::string_view text);

// A certificate chain (leaf first) paired with its decrypted private key.
class Certificate {
 public:
  struct Rep;
  explicit Certificate(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return *rep_; }
  // The leaf's subject, one line, for messages and tests.
  std::string Subject() const;
  // Number of certificates in the chain (leaf included).
  int ChainLength() const;

 private:
  std::shared_ptr<const Rep> rep_;
};

// A set of trusted CA certificates.
class CertPool {
 public:
  struct Rep;
  explicit CertPool(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const Rep& rep() const { return *rep_; }
  int Size() const;

 private:
  std::shared_ptr<const Rep> rep_;
};

class KeyLogWriter;

// An immutable TLS configuration, shared by every connection made with it.
struct TlsConfig {
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = MaxSupportedTlsVersion();
  std::vector<Certificate> certificates;     // at most one: the client (or server) certificate
  std::shared_ptr<const CertPool> root_cas;  // absent: the system's roots
  bool insecure_skip_verify = false;
  ClientAuthType client_auth = ClientAuthType::kNoClientCert;
  // Absent unless the key-log file was set before this configuration was built.
  std::shared_ptr<KeyLogWriter> key_log;
};

// Minimum version TLS 1.2, the key-log writer when one is installed.
TlsConfig DefaultTLSConfig();

// Builds the configuration of a settings record: certificate and key, CA pool from a file
// (or, without one, a folder), verification switch, client-authentication mode, version
// bounds. Errors name the file at fault.
Result<TlsConfig> LoadTLSConfig(const TLS& settings);

// Reads a certificate chain and its private key; the key may be encrypted in the legacy
// PEM form (DEK-Info header) or as encrypted PKCS#8.
Result<Certificate> LoadClientCertificate(std::string_view crt_file, std::string_view key_file,
                                          std::string_view key_password);

// Loads a CA pool from PEM text; false when no certificate could be added.
Result<CertPool> CertPoolFromPEM(std::string_view pem);

// Writes TLS session secrets in the NSS key log format, one line per secret, through a single
// writer task; a write waits at most 2 seconds for the task.
class KeyLogWriter {
 public:
  virtual ~KeyLogWriter() = default;
  // Hands `line` (without its newline) to the writer task.
  virtual Result<void> WriteLine(std::string_view line) = 0;
  virtual const std::string& Path() const = 0;
};

// The start-up step: `path` is SSLKEYLOGFILE, the only way to turn key logging on (no
// configuration key can). A non-empty path is opened as SetKeyLogFile does, with a warning naming
// the file; an empty one changes nothing.
Result<void> EnableKeyLog(std::string_view path, runtime::Logger& logger);

// Opens (creates or truncates, owner read/write only) the key-log file and installs it for
// every configuration built from now on. An empty path changes nothing.
Result<void> SetKeyLogFile(std::string_view path);
// The installed writer, or nullptr.
std::shared_ptr<KeyLogWriter> CurrentKeyLogWriter();
// Removes the installed writer (tests only: production sets it once at start-up).
void ResetKeyLogFileForTesting();

}  // namespace fq::net
