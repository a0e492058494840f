// The SQS client against its fake: signed receive and batch delete, per-entry failures, and
// service errors.
#include "fq/stores/aws/sqs/client.h"

#include <gtest/gtest.h>

#include "stores/aws_support.h"

namespace fq::stores::aws {
namespace {

using fq::test::aws::SqsFake;

// The URL only names the queue. The requests go to the fake, whose address BaseConfig is given for
// "sqs".
constexpr const char* kQueue = "https://sqs.us-east-1.amazonaws.com/123456789012/logs";

// Each test has its own fake, so queues and recorded requests start empty and the first message
// sent is "msg-1".
class SqsTest : public ::testing::Test {
 protected:
  // The fake has to be running before NewClient asks for its URL.
  void SetUp() override { ASSERT_TRUE(fake_.Start()); }
  std::shared_ptr<sqs::Client> NewClient() {
    Settings s;
    model::S3Endpoint ep;
    ep.AccessKeyID = test::kKeyID;
    ep.SecretAccessKey = test::kSecret;
    ep.Region = "us-east-1";
    s.Endpoint = ep;
    s.Base = test::BaseConfig({{"sqs", fake_.URL()}}, SystemClock(), test::FakeEnv(), log_.logger);
    auto c = sqs::Client::New(s);
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  fq::test::CaptureLogger log_;
  SqsFake fake_{test::TestKeys()};
};

TEST_F(SqsTest, ReceiveAndDelete) {
  // The quotes, ampersand and angle brackets must come back unchanged, whatever encoding carries
  // the body.
  fake_.Send(kQueue, R"({"Records":[{"s3":{"object":{"key":"a&b <c>"}}}]})");
  fake_.Send(kQueue, "second");
  auto client = NewClient();
  auto got = client->ReceiveMessage(Background(), kQueue, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].MessageId, "msg-1");
  EXPECT_EQ((*got)[0].Body, R"({"Records":[{"s3":{"object":{"key":"a&b <c>"}}}]})");
  // One entry has the handle just received, the other an unknown one. The call as a whole succeeds
  // and returns only the failed entry, while "msg-1" is still deleted.
  auto failed = client->DeleteMessageBatch(
      Background(), kQueue, {{"msg-1", (*got)[0].ReceiptHandle}, {"stale", "rh-unknown"}});
  ASSERT_TRUE(failed) << failed.error().message();
  ASSERT_EQ(failed->size(), 1u);
  EXPECT_EQ((*failed)[0].Id, "stale");
  EXPECT_EQ((*failed)[0].Code, "ReceiptHandleIsInvalid");
  EXPECT_EQ(fake_.Deleted(), std::vector<std::string>{"msg-1"});
  // "second" has not been received yet and is still pending.
  EXPECT_EQ(fake_.Pending(kQueue), 1u);
  // An empty queue answers with no message.
  auto next = client->ReceiveMessage(Background(), kQueue, 1);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  auto none = client->ReceiveMessage(Background(), kQueue, 1);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(fake_.AllSigned());
  for (const auto& r : fake_.Requests()) EXPECT_EQ(r.service, "sqs");
}

// The client's error must carry both the service's code and its message, so callers can tell the
// cause from the text.
TEST_F(SqsTest, ServiceErrors) {
  fake_.FailNext("ReceiveMessage", {400, "AWS.SimpleQueueService.NonExistentQueue", "no such queue"});
  auto got = NewClient()->ReceiveMessage(Background(), kQueue, 1);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("AWS.SimpleQueueService.NonExistentQueue"), std::string::npos)
      << got.error().message();
  EXPECT_NE(got.error().message().find("no such queue"), std::string::npos);
}

}  // namespace
}  // namespace fq::stores::aws
