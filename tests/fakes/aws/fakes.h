// Fakes of the AWS services the store clients call, each on FakeService (so every request's
// signature is recomputed with aws4), keeping what they receive and answering as the services
// do, with scriptable failures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/aws/fake_service.h"
#include "fq/base/clock.h"
#include "fq/stores/aws/s3/eventstream.h"

namespace fq::test::aws {

// A scripted failure: status and error code (and message) of the next answers.
struct Failure {
  int status = 400;
  std::string code;
  std::string message = "scripted failure";
  // CloudWatch's expected token of an InvalidSequenceTokenException.
  std::optional<std::string> expected_token{};
};

// STS AssumeRole: hands out fresh keys (added to the key ring) valid for the asked duration on
// `clock`.
class StsFake final : public FakeService {
 public:
  StsFake(std::shared_ptr<KeyRing> keys, Clock& clock) : FakeService("sts-fake", std::move(keys)), clock_(clock) {}
  struct Call {
    std::string role_arn, external_id, session_name, duration, signed_with;
  };
  std::vector<Call> Calls() const;
  void FailNext(Failure f);

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  Clock& clock_;
  std::vector<Call> calls_;
  std::deque<Failure> failures_;
  int issued_ = 0;
};

// Secrets Manager: GetSecretValue, PutSecretValue, CreateSecret over a map of secrets.
class SecretsFake final : public FakeService {
 public:
  explicit SecretsFake(std::shared_ptr<KeyRing> keys) : FakeService("secrets-fake", std::move(keys)) {}
  void PutString(std::string id, std::string secret_string);
  // The binary payload as it travels (Base64 of the bytes).
  void PutBinary(std::string id, std::string wire_base64);
  std::optional<std::string> SecretString(const std::string& id) const;
  // The next answer's body as given, with status 200 (bad-input tests).
  void AnswerRaw(std::string body);

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  std::map<std::string, std::pair<std::string, bool>> secrets_;  // value, binary
  std::optional<std::string> raw_;
};

// CloudWatch Logs: groups, streams and events; paged listings; scripted PutLogEvents errors.
class CloudWatchFake final : public FakeService {
 public:
  explicit CloudWatchFake(std::shared_ptr<KeyRing> keys) : FakeService("logs-fake", std::move(keys)) {}
  void AddGroup(std::string group);
  void AddStream(std::string group, std::string stream);
  // Pages of GetLogEvents for a stream, in order; the last page's forward token repeats.
  void SetEventPages(std::string group, std::string stream, std::vector<std::vector<std::string>> pages);
  void FailPuts(std::vector<Failure> failures);
  void SetPageSize(size_t n) { page_size_ = n; }
  std::vector<std::string> Messages(const std::string& group, const std::string& stream) const;
  bool HasStream(const std::string& group, const std::string& stream) const;
  // The sequence tokens the PutLogEvents requests carried ("" for none), in order.
  std::vector<std::string> PutTokens() const;

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  std::map<std::string, std::map<std::string, std::vector<std::string>>> groups_;
  std::map<std::string, std::vector<std::vector<std::string>>> pages_;
  std::deque<Failure> put_failures_;
  std::vector<std::string> put_tokens_;
  size_t page_size_ = 50;
};

// SQS ReceiveMessage and DeleteMessageBatch on queues named by their URL: a received message
// stays in flight until deleted, and Redeliver hands the ones in flight out again.
class SqsFake final : public FakeService {
 public:
  explicit SqsFake(std::shared_ptr<KeyRing> keys) : FakeService("sqs-fake", std::move(keys)) {}
  // Returns the message id.
  std::string Send(std::string queue_url, std::string body);
  void Redeliver();
  void FailNext(std::string action, Failure f);
  // Messages waiting or in flight.
  size_t Pending(const std::string& queue_url) const;
  std::vector<std::string> Deleted() const;
  // Waits until `n` messages were deleted in all.
  bool WaitDeleted(size_t n, std::chrono::seconds bound = std::chrono::seconds(20)) const;

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  mutable std::condition_variable deleted_cv_;
  struct Msg {
    std::string id, body, receipt;
    bool in_flight = false;
  };
  std::map<std::string, std::vector<Msg>> queues_;
  std::map<std::string, Failure> failures_;
  std::vector<std::string> deleted_;
  int next_ = 0;
};

// EC2 DescribeRegions and DescribeTags.
class Ec2Fake final : public FakeService {
 public:
  explicit Ec2Fake(std::shared_ptr<KeyRing> keys) : FakeService("ec2-fake", std::move(keys)) {}
  struct RegionInfo {
    std::string name, status;
  };
  void SetRegions(std::vector<RegionInfo> regions);
  void SetTags(std::string resource, std::vector<std::pair<std::string, std::string>> tags);
  void FailNext(Failure f);
  // The form fields of the last request.
  std::map<std::string, std::string> LastForm() const;

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  std::vector<RegionInfo> regions_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> tags_;
  std::deque<Failure> failures_;
  std::map<std::string, std::string> last_form_;
};

// The instance-metadata service: PUT /latest/api/token, then GETs carrying the token.
class ImdsFake final : public FakeService {
 public:
  ImdsFake() : FakeService("imds-fake", nullptr) {}
  void Set(std::string path, std::string value);
  // The next GET is refused with 401 as if its token had expired.
  void ExpireToken();
  int TokensIssued() const;

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  std::map<std::string, std::string> values_;
  int tokens_ = 0;
  bool expire_ = false;
};

// The S3 calls s3rver lacks (bucket administration, multipart failures, S3 Select), path-style.
class S3AdminFake final : public FakeService {
 public:
  explicit S3AdminFake(std::shared_ptr<KeyRing> keys) : FakeService("s3-fake", std::move(keys)) {}
  struct Bucket {
    std::map<std::string, std::string> objects;
    std::map<std::string, std::string> config;  // sub-resource -> body
    std::vector<std::pair<std::string, std::string>> versions;  // key, version id
  };
  void AddBucket(std::string name);
  void AddObject(std::string bucket, std::string key, std::string body);
  void AddVersion(std::string bucket, std::string key, std::string version);
  // A sub-resource's stored body ("versioning", "encryption" ...).
  void SetConfig(std::string bucket, std::string subresource, std::string body);
  std::optional<Bucket> GetBucket(const std::string& name) const;
  // Operations (as OperationOf names them) that fail.
  void Fail(std::string operation, Failure f);
  // The frames the next SelectObjectContent answers with, in wire form.
  void SetSelectAnswer(std::string frames);
  // Multipart uploads started, completed and aborted.
  int started = 0, completed = 0, aborted = 0;

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Failure> failures_;
  std::string select_;
};

// Answers every signed request with scripted (status, content type, body) answers in order, the
// last repeating: bad-input tests of every client.
class ScriptedFake final : public FakeService {
 public:
  explicit ScriptedFake(std::shared_ptr<KeyRing> keys) : FakeService("scripted-fake", std::move(keys)) {}
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  void Script(std::vector<Answer> answers);

 protected:
  void Serve(const Received& r, net::ServerResponse& resp) override;
  std::string OperationOf(const Received& r) const override;

 private:
  std::deque<Answer> answers_;
};

}  // namespace fq::test::aws
