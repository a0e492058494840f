// The S3 client of one set of credentials: object reads, listings, presigned links, S3 Select
// streaming, the upload calls the uploader builds on, and bucket administration.
//
//   auto s3 = s3::Client::NewClient({s3::WithEndpoint(endpoint)});
//   auto bytes = (*s3)->DownloadObject(ctx, "bucket", "logs/2024/a.log.gz");
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/model/backend.h"
#include "fq/net/http.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/session.h"

namespace fq::stores::aws::s3 {

// The largest object DownloadObject reads into memory unless an option says otherwise.
inline constexpr size_t kDefaultMaxDownloadBytes = size_t{256} << 20;

struct Object {
  std::string FileName;  // the key, or a common prefix
  int64_t Size = 0;
  WallTime LastModified{};
};

struct ListObjectsRequest {
  std::string Delimiter;
  int MaxKeys = 0;  // 0: the service's page size
  std::string StartAfter;
};
using ListOption = std::function<void(ListObjectsRequest&)>;
ListOption WithDelimiter(std::string delimiter);
ListOption WithMaxKeys(int max_keys);
ListOption WithStartAfter(std::string key);

struct GetPresignedGetURLsInput {
  Context Ctx;
  std::string Bucket;
  std::string Prefix;
  std::vector<std::string> SuffixPatterns;
  Duration ExpiresIn{0};
};

struct ObjectInfo {
  int64_t ContentLength = -1;
  std::string ContentType;
  std::string ETag;
  WallTime LastModified{};
  std::map<std::string, std::string> Metadata;  // x-amz-meta-* without the prefix
};

// An object whose body the caller reads and closes.
struct GetObjectOutput {
  ObjectInfo Info;
  std::shared_ptr<net::Body> Body;
};

struct FilterRule {
  std::string Name;
  std::string Value;
};
struct TopicConfiguration {
  std::string Id;
  std::string TopicArn;
  std::vector<std::string> Events;
  std::vector<FilterRule> FilterRules;
};
struct NotificationConfiguration {
  std::vector<TopicConfiguration> TopicConfigurations;
};
struct EncryptionConfiguration {
  std::string SSEAlgorithm = "AES256";
  std::string KMSMasterKeyID;
};

// Object headers of a put.
struct PutOptions {
  std::optional<std::string> ContentType;
  std::optional<std::string> ACL;
  // Signed as UNSIGNED-PAYLOAD: the body is not hashed before it is sent.
  bool unsigned_payload = true;
};
struct CompletedPart {
  int PartNumber = 0;
  std::string ETag;
};

// Called with each records event's payload; an error ends the stream.
using SelectCallback = std::function<Result<void>(std::string_view payload)>;

class Client;
using Option = std::function<void(Client&)>;
// The endpoint record of the session (keys, region, address, role).
Option WithEndpoint(model::S3Endpoint endpoint);
// The whole session settings (endpoint record, switches, TLS, secret-manager creator).
Option WithSessionSettings(Settings settings);
Option WithMaxDownloadBytes(size_t max_bytes);

class Client {
 public:
  // The session builder's error unchanged.
  static Result<std::shared_ptr<Client>> NewClient(std::vector<Option> options = {});

  // The whole object in memory, with the caller's context; an object above the download cap is
  // refused with an error naming bucket and key.
  Result<std::string> DownloadObject(const Context& ctx, std::string_view bucket, std::string_view key);
  Result<GetObjectOutput> GetObject(const Context& ctx, std::string_view bucket, std::string_view key);
  Result<ObjectInfo> HeadObject(const Context& ctx, std::string_view bucket, std::string_view key);
  // No error when the bucket does not exist.
  Result<void> DeleteObject(std::string_view bucket, std::string_view key);
  // Every page of ListObjectsV2. With a delimiter, a page that lists no objects contributes its
  // common prefixes instead.
  Result<std::vector<Object>> ListObjects(const Context& ctx, std::string_view bucket,
                                          std::string_view prefix,
                                          const std::vector<ListOption>& options = {});
  // S3 Select over a gzip JSON document, records delimited by "\n".
  Result<void> StreamObjectContent(const Context& ctx, std::string_view bucket,
                                   std::string_view key, std::string_view expression,
                                   const SelectCallback& callback);

  Result<std::string> GetPresignedPutURL(std::string_view bucket, std::string_view key, Duration d);
  Result<std::string> GetPresignedGetURL(std::string_view bucket, std::string_view key, Duration d);
  // Name (relative to the prefix) -> GET link for every listed key a pattern selects; none (and
  // a warning) when the prefix lists nothing. A pattern that does not compile is an error.
  Result<std::optional<std::map<std::string, std::string>>> GetPresignedGetURLsWithPrefix(
      const GetPresignedGetURLsInput& input);

  // The calls an upload is made of.
  Result<std::string> PutObject(const Context& ctx, std::string_view bucket, std::string_view key,
                                std::shared_ptr<const std::string> body, const PutOptions& options);
  Result<std::string> CreateMultipartUpload(const Context& ctx, std::string_view bucket,
                                            std::string_view key, const PutOptions& options);
  // The part's ETag.
  Result<std::string> UploadPart(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::string_view upload_id, int part_number,
                                 std::shared_ptr<const std::string> body);
  Result<void> CompleteMultipartUpload(const Context& ctx, std::string_view bucket,
                                       std::string_view key, std::string_view upload_id,
                                       const std::vector<CompletedPart>& parts);
  Result<void> AbortMultipartUpload(const Context& ctx, std::string_view bucket,
                                    std::string_view key, std::string_view upload_id);

  // Bucket administration.
  Result<void> CreateBucket(std::string_view org_id, std::string_view bucket);
  Result<void> DeleteBucket(std::string_view bucket);
  Result<void> DeleteBucketPrefix(std::string_view bucket, std::string_view prefix);
  Result<void> SetBucketPolicy(std::string_view bucket, const ValueMap& policy);
  Result<void> ConfigureSNSNotification(std::string_view bucket, std::string_view topic_arn);
  Result<void> SetBucketSNSEventNotificationConfiguration(
      std::string_view bucket, const std::vector<TopicConfiguration>& topics);
  Result<NotificationConfiguration> GetBucketeEventNotifications(std::string_view bucket);
  Result<void> EnableServerSideEncryption(std::string_view bucket,
                                          const std::optional<EncryptionConfiguration>& config);
  Result<void> EnableBucketVersioning(std::string_view bucket);
  Result<void> PutPublicAccessBlock(std::string_view bucket);
  Result<bool> IsServerSideEncryptionEnabled(std::string_view bucket);
  Result<bool> IsVersioningEnabled(std::string_view bucket);
  Result<bool> IsPublicAccessBlockEnabled(std::string_view bucket);
  Result<void> PutBucketLifecycleConfiguration(std::string_view bucket, std::string_view prefix,
                                               int64_t expiration_days,
                                               int64_t noncurrent_expiration_days,
                                               int64_t abort_incomplete_days);
  Result<void> DeleteBucketLifecycle(std::string_view bucket);

  const Session& session() const { return *session_; }
  const Settings& sessionSettings() const { return session_settings_; }
  void Stop();

  // Internal state, reachable by the options.
  Settings session_settings_;
  size_t max_download_bytes_ = kDefaultMaxDownloadBytes;

 private:
  struct Call;
  Client() = default;
  // The URL of a bucket (and key) with an encoded query.
  std::string URLFor(std::string_view bucket, std::string_view key, std::string_view query) const;
  Result<net::Response> Send(const Context& ctx, Call call) const;
  Result<std::string> SendRead(const Context& ctx, Call call) const;
  Result<void> SendDiscard(const Context& ctx, Call call) const;
  Result<std::string> Presigned(std::string_view method, std::string_view bucket,
                                std::string_view key, Duration d) const;
  Result<void> DeleteVersions(std::string_view bucket, std::optional<std::string_view> prefix);

  std::shared_ptr<Session> session_;
  std::shared_ptr<ServiceClient> svc_;
};

// A batch deletion's per-object failures.
struct BatchDeleteError final : ErrorDetail {
  std::vector<Error> errors;
};

// True for "NoSuchBucket", also inside a batch-delete error list of exactly one entry.
bool IsBucketNotFound(const std::optional<Error>& err);

}  // namespace fq::stores::aws::s3
