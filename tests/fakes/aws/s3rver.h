// s3rver (a local S3) on a free loopback port over a temporary folder, with the given buckets,
// behind a proxy that checks every request's SigV4 signature with aws4 (s3rver itself checks
// only the access key of V4 requests) and records what passes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fakes/aws/fake_service.h"
#include "fq/base/error.h"
#include "fq/stores/aws/builder.h"
#include "support/temp_dir.h"

namespace fq::test {
class PeerProcess;
}

namespace fq::test::aws {

// s3rver's fixed access key and secret.
inline constexpr const char* kS3rverKey = "S3RVER";

class S3rver {
 public:
  S3rver();
  ~S3rver();
  // An error when node or the package is missing (Installed() tells which) or it does not start.
  Result<void> Start(const std::vector<std::string>& buckets);
  static bool Installed();
  // The checking proxy's address.
  std::string URL() const;
  // Session settings of a path-style client of the proxy with s3rver's key.
  stores::aws::Settings Session(std::shared_ptr<runtime::Logger> logger) const;
  // The requests that reached the proxy.
  FakeService& proxy() { return *proxy_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
  std::unique_ptr<FakeService> proxy_;
};

}  // namespace fq::test::aws
