// The EC2 instance's facts by key: any instance-metadata path ("instance-id",
// "placement/region") and well-known instance tags ("cluster-name", "autoscaling-groupName"
// ...) read through the EC2 API. Answers are cached until Stop; failures are never cached.
// Keys that read credentials are refused.
//
//   auto ec2 = cloud::NewEC2Client(logger, {});   // the region comes from the metadata service
//   auto id = (*ec2)->Get(ctx, "instance-id");
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/once_success.h"
#include "fq/expr/program.h"
#include "fq/runtime/logger.h"
#include "fq/stores/aws/credentials.h"
#include "fq/stores/aws/ec2/client.h"
#include "fq/stores/aws/session.h"

namespace fq::platform::cloud {

// The tags of an instance (the EC2 API's DescribeTags).
class TagReader {
 public:
  virtual ~TagReader() = default;
  virtual Result<std::vector<stores::aws::ec2::TagDescription>> GetTags(
      const Context& ctx, std::string_view instance_id) = 0;
};

// Where the real clients go; empty endpoints are the services' own (the metadata address or
// AWS_EC2_METADATA_SERVICE_ENDPOINT, the region's EC2 endpoint).
struct EC2Settings {
  std::string metadata_endpoint;
  std::string ec2_endpoint;
  // What the EC2 API's session runs on (clock, logger, environment, credentials).
  stores::aws::SessionConfig session;
};

class EC2Client final : public expr::MetadataGetter {
 public:
  EC2Client(std::shared_ptr<stores::aws::MetadataReader> metadata, std::shared_ptr<TagReader> tags,
            runtime::Logger& logger);

  // A cached answer, else a tag of the table (after loading the tags: "failed to find tag %s"
  // when the instance lacks it), else the metadata path (cached once fetched).
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  // Forgets every cached answer; the next tag lookup loads the tags again.
  void Stop();

 private:
  Result<std::string> Fetch(const Context& ctx, const std::string& key);
  Result<void> LoadTags(const Context& ctx);

  std::shared_ptr<stores::aws::MetadataReader> metadata_;
  std::shared_ptr<TagReader> tags_;
  runtime::Logger& logger_;
  std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> metadatas_;
  std::shared_ptr<OnceSuccess> populate_tags_once_ = std::make_shared<OnceSuccess>();
};

// Makes the metadata client, reads the region ("failed to create ec2 metadata client: %v",
// "failed to get region for ec2 tags: %v") and makes the EC2 API client of that region
// ("failed to create ec2 client: %v").
Result<std::shared_ptr<EC2Client>> NewEC2Client(runtime::Logger& logger, EC2Settings settings);

}  // namespace fq::platform::cloud
