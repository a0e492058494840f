// The S3 calls s3rver lacks, against the S3 fake: bucket administration, S3 Select event
// streams, and an aborted multipart upload.
#include <gtest/gtest.h>

#include "fq/stores/aws/s3/client.h"
#include "fq/stores/aws/s3/eventstream.h"
#include "fq/stores/aws/uploader/client.h"
#include "stores/aws_support.h"

namespace fq::stores::aws::s3 {
namespace {

using fq::test::aws::Failure;
using fq::test::aws::S3AdminFake;
using test::ErrorHas;

// "true" or "false", or the error of a check that failed (its value is then no answer at all).
std::string Answer(const Result<bool>& r) {
  if (!r) return "error: " + r.error().message();
  return *r ? "true" : "false";
}

// Each test gets its own fake server, so buckets, planned failures and the request list do not
// carry over between tests.
class S3AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  // Shared by the S3 client and the uploader, so both reach the same fake with the same
  // credentials.
  Settings SessionSettings() {
    Settings s;
    model::S3Endpoint ep;
    ep.AccessKeyID = test::kKeyID;
    ep.SecretAccessKey = test::kSecret;
    ep.Region = "us-west-2";
    ep.Endpoint = fake_.URL();
    s.Endpoint = ep;
    // Path style keeps the bucket in the URL path instead of the host name; the request lists
    // expected below, such as "PUT /tenant", depend on that.
    s.ForcePathStyle = true;
    s.Base.logger = log_.logger;
    s.Base.getenv = test::FakeEnv();
    return s;
  }
  // An ASSERT cannot be used in a function that returns a value, so a failed construction is
  // recorded here and the caller receives a null pointer.
  std::shared_ptr<Client> NewS3() {
    auto c = Client::NewClient({WithSessionSettings(SessionSettings())});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& r : fake_.Requests()) ops.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return ops;
  }
  fq::test::CaptureLogger log_;
  S3AdminFake fake_{test::TestKeys()};
};

TEST_F(S3AdminTest, CreateBucketSteps) {
  auto s3 = NewS3();
  ASSERT_TRUE(s3->CreateBucket("org-42", "tenant"));
  // The exact sequence matters: the bucket is looked up with HEAD after its creation and before
  // the first configuration call, and the four settings follow one at a time.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"PUT /tenant", "HEAD /tenant", "PUT /tenant?tagging",
                                             "PUT /tenant?encryption", "PUT /tenant?versioning",
                                             "PUT /tenant?publicAccessBlock"}));
  auto bucket = fake_.GetBucket("tenant");
  ASSERT_TRUE(bucket);
  const std::string tags = bucket->config["tagging"];
  const auto type = tags.find("<Key>type</Key><Value>customer</Value>");
  const auto org = tags.find("<Key>org</Key><Value>org-42</Value>");
  EXPECT_NE(type, std::string::npos) << tags;
  EXPECT_LT(type, org) << tags;
  EXPECT_NE(bucket->config["encryption"].find("<SSEAlgorithm>AES256</SSEAlgorithm>"), std::string::npos);
  // Reading the settings back through the client checks the parsing side as well as the stored
  // documents.
  EXPECT_EQ(Answer(s3->IsServerSideEncryptionEnabled("tenant")), "true");
  EXPECT_EQ(Answer(s3->IsVersioningEnabled("tenant")), "true");
  EXPECT_EQ(Answer(s3->IsPublicAccessBlockEnabled("tenant")), "true");
  EXPECT_TRUE(fake_.AllSigned());
}

// Tagging is the first of the four settings, so its failure means that encryption, versioning and
// the public access block are never sent. The bucket itself stays, as creation is not rolled back.
TEST_F(S3AdminTest, AFailedStepSkipsTheRest) {
  fake_.Fail("PUT tagging", {400, "InvalidTag", "bad tag"});
  auto s3 = NewS3();
  auto created = s3->CreateBucket("org", "tenant");
  ASSERT_FALSE(created);
  EXPECT_TRUE(ErrorHas(created.error(), "InvalidTag")) << created.error().message();
  auto bucket = fake_.GetBucket("tenant");
  ASSERT_TRUE(bucket);
  EXPECT_TRUE(bucket->config.empty());
  // A bucket without a given setting answers false and not an error. That is why the loop first
  // requires a result and only then looks at its value.
  const struct {
    const char* name;
    std::function<Result<bool>()> check;
  } checks[] = {
      {"encryption", [&] { return s3->IsServerSideEncryptionEnabled("tenant"); }},
      {"versioning", [&] { return s3->IsVersioningEnabled("tenant"); }},
      {"public access", [&] { return s3->IsPublicAccessBlockEnabled("tenant"); }},
  };
  for (const auto& c : checks) {
    auto got = c.check();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_FALSE(*got) << c.name;
  }
}

// Four states are told apart: never configured and suspended both count as not enabled, enabled
// counts as true, and a bucket that does not exist is an error instead of false.
TEST_F(S3AdminTest, VersioningStates) {
  fake_.AddBucket("b");
  auto s3 = NewS3();
  EXPECT_EQ(Answer(s3->IsVersioningEnabled("b")), "false");
  ASSERT_TRUE(s3->EnableBucketVersioning("b"));
  EXPECT_EQ(Answer(s3->IsVersioningEnabled("b")), "true");
  EXPECT_NE(fake_.GetBucket("b")->config["versioning"].find("<Status>Enabled</Status>"), std::string::npos);
  fake_.SetConfig("suspended", "versioning", "<VersioningConfiguration><Status>Suspended</Status></VersioningConfiguration>");
  auto suspended = s3->IsVersioningEnabled("suspended");
  ASSERT_TRUE(suspended);
  EXPECT_FALSE(*suspended);
  auto missing = s3->IsVersioningEnabled("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorHas(missing.error(), "NoSuchBucket")) << missing.error().message();
}

TEST_F(S3AdminTest, DeletesToleratesMissingBuckets) {
  fake_.AddBucket("full");
  for (const char* k : {"logs/a", "logs/b", "keep/c"}) {
    fake_.AddObject("full", k, "x");
    fake_.AddVersion("full", k, std::string("v-") + k);
  }
  auto s3 = NewS3();
  // Deleting from a bucket that does not exist counts as done, for the bucket, a prefix and a
  // single object.
  ASSERT_TRUE(s3->DeleteBucket("absent"));
  ASSERT_TRUE(s3->DeleteBucketPrefix("absent", "logs/"));
  ASSERT_TRUE(s3->DeleteObject("absent", "k"));
  ASSERT_TRUE(s3->DeleteBucketPrefix("full", "logs/"));
  // Deleting by prefix leaves the bucket in place. "keep/c" is outside the prefix, so the full
  // delete that follows still has to empty the bucket, because S3 refuses to delete one that holds
  // objects or versions.
  ASSERT_TRUE(fake_.GetBucket("full"));
  ASSERT_TRUE(s3->DeleteBucket("full"));
  EXPECT_FALSE(fake_.GetBucket("full"));
  for (const auto& r : fake_.Requests()) {
    if (r.query.starts_with("delete")) {
      // S3 requires an integrity header on batch deletes, so each such request is checked for one.
      EXPECT_FALSE(r.header.Get("Content-MD5").empty());
    }
  }
}

TEST(IsBucketNotFound, Table) {
  // The status is 404 whatever the code, so the "AccessDenied" case shows that the code decides
  // and not the HTTP status.
  auto api = [](std::string code) {
    ApiError e;
    e.service = "S3";
    e.operation = "DeleteBucket";
    e.code = std::move(code);
    e.status = 404;
    return MakeApiError(std::move(e));
  };
  // The entries travel in the error's detail, not in its message. A batch counts as a missing
  // bucket with exactly one matching entry; two give false even though both carry the code.
  auto batch = [](std::vector<Error> errors) {
    auto detail = std::make_shared<BatchDeleteError>();
    detail->errors = std::move(errors);
    return Error("batch delete failed").WithDetail(detail);
  };
  const struct {
    const char* name;
    std::optional<Error> err;
    bool want;
  } cases[] = {
      {"no error", std::nullopt, false},
      {"no such bucket", api("NoSuchBucket"), true},
      {"wrapped", Errorf("deleting: %w", api("NoSuchBucket")), true},
      {"another code", api("AccessDenied"), false},
      {"one batch entry", batch({api("NoSuchBucket")}), true},
      {"two batch entries", batch({api("NoSuchBucket"), api("NoSuchBucket")}), false},
      {"plain error", Errorf("NoSuchBucket"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBucketNotFound(c.err), c.want) << c.name;
}

// Builds one complete frame, with lengths and checksums, so that frames can be joined into a
// stream by concatenating strings.
std::string Event(std::string type, std::string payload) {
  EventMessage m;
  m.headers = {{":message-type", "event"}, {":event-type", type}, {":content-type", "application/octet-stream"}};
  m.payload = std::move(payload);
  return EncodeEventMessage(m);
}

TEST_F(S3AdminTest, SelectStreams) {
  fake_.AddBucket("b");
  fake_.AddObject("b", "doc.json.gz", "");
  std::string damaged = Event("Records", "{\"c\":3}\n");
  // A frame ends with a four-byte checksum. The last payload byte, the newline, is therefore at
  // size - 5 and the closing brace at size - 6; flipping this bit turns the brace into a square
  // bracket while the frame's length stays right.
  damaged[damaged.size() - 6] ^= 0x20;  // a payload byte: the message CRC no longer matches
  EventMessage error;
  error.headers = {{":message-type", "error"}, {":error-code", "InvalidTextEncoding"}, {":error-message", "bad bytes"}};
  // Payloads that arrive before a failure are still delivered, so several cases expect both a
  // payload and an error. The 20-byte cut lies beyond the 12-byte prelude but inside the headers,
  // so that case delivers nothing.
  const struct {
    const char* name;
    std::string frames;
    int fail_on;  // the callback fails on this call (0: never)
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"records, stats and end", Event("Records", "{\"a\":1}\n") + Event("Stats", "<Stats/>") +
                                     Event("Records", "{\"b\":2}\n") + Event("End", ""),
       0, {"{\"a\":1}\n", "{\"b\":2}\n"}, ""},
      {"callback error ends at once", Event("Records", "1") + Event("Records", "2"), 1, {"1"},
       "callback function returned error so terminating streaming events, err: stop here"},
      {"bad message crc", Event("Records", "ok") + damaged, 0, {"ok"},
       "failed to read from SelectObjectContent EventStream"},
      {"truncated frame", Event("Records", "ok").substr(0, 20), 0, {}, "failed to read from SelectObjectContent EventStream"},
      {"error event", Event("Records", "x") + EncodeEventMessage(error), 0, {"x"},
       "InvalidTextEncoding: bad bytes"},
  };
  auto s3 = NewS3();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetSelectAnswer(c.frames);
    std::vector<std::string> got;
    auto streamed = s3->StreamObjectContent(Background(), "b", "doc.json.gz", "SELECT * FROM S3Object s",
                                            [&](std::string_view payload) -> Result<void> {
                                              // The payload is copied before the failure check, so
                                              // the call that fails is counted too: with fail_on 1
                                              // the list holds "1" and never "2".
                                              got.emplace_back(payload);
                                              if (static_cast<int>(got.size()) == c.fail_on) return Errorf("stop here");
                                              return Ok();
                                            });
    EXPECT_EQ(got, c.want);
    if (c.error.empty()) {
      EXPECT_TRUE(streamed) << streamed.error().message();
    } else {
      ASSERT_FALSE(streamed);
      EXPECT_TRUE(ErrorHas(streamed.error(), c.error)) << streamed.error().message();
    }
  }
  // The Stats event is logged and not handed to the callback, which is why the first case expects
  // just its two records.
  EXPECT_TRUE(log_.Has("S3 event stream stats: <Stats/>"));
  auto select = fake_.Requests().back();
  // The compression type follows from the ".gz" ending of the key; the stored object is empty, so
  // its content cannot have given it away.
  EXPECT_NE(select.body.find("<CompressionType>GZIP</CompressionType>"), std::string::npos);
}

TEST_F(S3AdminTest, AFailedMultipartUploadIsAborted) {
  fake_.AddBucket("b");
  fake_.Fail("UploadPart", {400, "InvalidPart", "part refused"});
  auto up = uploader::DefaultClient::NewClient({uploader::WithSessionSettings(SessionSettings())});
  ASSERT_TRUE(up);
  uploader::Input in;
  in.Bucket = "b";
  in.Key = "big";
  // 20 MiB (20,971,520 bytes) is large enough for the uploader to split the body into parts,
  // without which UploadPart would never be called and the planned failure never hit.
  in.Data = net::StringBody(std::string(size_t{20} << 20, 'z'));
  auto done = (*up)->Upload(Background(), in);
  ASSERT_FALSE(done);
  EXPECT_TRUE(ErrorHas(done.error(), "InvalidPart")) << done.error().message();
  EXPECT_EQ(fake_.started, 1);
  EXPECT_EQ(fake_.completed, 0);
  // An upload that is neither completed nor aborted keeps its stored parts in S3, so the one that
  // was started must also be aborted, and the caller still sees the part's own error.
  EXPECT_EQ(fake_.aborted, 1);
}

TEST_F(S3AdminTest, Notifications) {
  fake_.AddBucket("b");
  auto s3 = NewS3();
  ASSERT_TRUE(s3->ConfigureSNSNotification("b", "arn:aws:sns:us-west-2:1:topic"));
  auto got = s3->GetBucketeEventNotifications("b");
  ASSERT_TRUE(got) << got.error().message();
  // One call sets up two configurations for the same topic and events, differing in their suffix,
  // because an S3 filter takes a single suffix rule. Their order is pinned by the check on the
  // second one.
  ASSERT_EQ(got->TopicConfigurations.size(), 2u);
  for (const auto& t : got->TopicConfigurations) {
    EXPECT_EQ(t.TopicArn, "arn:aws:sns:us-west-2:1:topic");
    EXPECT_EQ(t.Events, (std::vector<std::string>{"s3:ObjectCreated:Put", "s3:ObjectCreated:CompleteMultipartUpload"}));
    ASSERT_EQ(t.FilterRules.size(), 1u);
    EXPECT_EQ(t.FilterRules[0].Name, "suffix");
  }
  EXPECT_EQ(got->TopicConfigurations[1].FilterRules[0].Value, ".log.gz");
}

}  // namespace
}  // namespace fq::stores::aws::s3
