// The S3 upload client: one object per call, a single PUT below one part and a multipart upload
// of 17 MiB parts (5 in flight) above it, optionally gzip-compressed first. A multipart upload
// that fails is aborted, so no orphaned parts stay in the bucket.
//
//   auto up = uploader::DefaultClient::NewClient({uploader::WithEndpoint(endpoint)});
//   auto done = (*up)->Upload(ctx, {.Key = "a/log.gz", .Bucket = "b", .Data = body, .Compressed = true});
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/net/http.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/s3/client.h"

namespace fq::stores::aws::uploader {

inline constexpr int64_t kPartSize = 17'825'792;  // 17 MiB
inline constexpr int kPartsInFlight = 5;
inline constexpr int kMaxParts = 10'000;

struct Input {
  std::string Key;
  std::string Bucket;
  // Read to its end, never closed: the caller owns it.
  std::shared_ptr<net::Body> Data;
  bool Compressed = false;
  std::optional<std::string> ContentType;
  std::optional<std::string> ACL;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<void> Stop() = 0;
  virtual Result<void> Upload(const Context& ctx, const Input& input) = 0;
};

class DefaultClient;
using Option = std::function<void(DefaultClient&)>;
Option WithEndpoint(model::S3Endpoint endpoint);
Option WithSessionSettings(Settings settings);

class DefaultClient final : public Client {
 public:
  static Result<std::shared_ptr<DefaultClient>> NewClient(std::vector<Option> options = {});

  // The transfer runs to its end under a context of its own; `ctx` only carries the latency line
  // ("uploader.Upload"). After Stop: "unable to upload, client already stopped".
  Result<void> Upload(const Context& ctx, const Input& input) override;
  // Refuses later uploads; one under way goes on. Always succeeds.
  Result<void> Stop() override;

  const s3::Client& s3() const { return *s3_; }
  Settings session_settings_;

 private:
  DefaultClient() = default;
  Result<void> Transfer(const Input& input, std::shared_ptr<net::Body> body);
  Result<void> Multipart(const Context& ctx, const Input& input, net::Body& body, std::string first);

  std::atomic<int32_t> is_running_{0};
  std::shared_ptr<s3::Client> s3_;
};

}  // namespace fq::stores::aws::uploader
