// azurite's Blob service (a local Azure storage emulator that checks shared-key signatures) on
// a free loopback port, persisting to a temporary folder whose files the tests read back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "support/temp_dir.h"

namespace fq::test {
class PeerProcess;
}

namespace fq::test::azure {

// The emulator's well-known development account and its published key.
inline constexpr const char* kAccount = "devstoreaccount1";
inline constexpr const char* kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

class Azurite {
 public:
  Azurite();
  ~Azurite();
  static bool Installed();
  Result<void> Start();
  // The account's Blob endpoint: http://127.0.0.1:<port>/devstoreaccount1.
  std::string Endpoint() const;
  // Whether a stored data file holds `bytes`.
  bool StoredContains(std::string_view bytes) const;
  // The inflated content of the first stored gzip member whose header names `gzip_name`; none
  // when there is no such member or it does not inflate.
  std::optional<std::string> StoredGzipNamed(std::string_view gzip_name) const;

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace fq::test::azure
