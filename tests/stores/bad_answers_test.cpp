// Answers that do not parse, error bodies that do not parse, oversized bodies: every client
// fails with an error that names the service and the operation.
#include <gtest/gtest.h>

#include "fq/stores/aws/cloudwatch/client.h"
#include "fq/stores/aws/ec2/client.h"
#include "fq/stores/aws/secretsmanager/client.h"
#include "fq/stores/aws/sts/client.h"
#include "stores/aws_support.h"

namespace fq::stores::aws {
namespace {

using fq::test::aws::ScriptedFake;
using Answer = ScriptedFake::Answer;

using Call = std::function<Result<void>(const SessionConfig& base)>;

// Adapts the STS client to the Call signature used by the table. A failure in building the client
// and a failure in the operation come back through the same Result, so the test sees one error
// whichever step refused. The request values are arbitrary, because the answer is scripted before
// the call.
Result<void> AssumeRole(const SessionConfig& base) {
  auto c = sts::Client::NewClient("us-west-2", {sts::WithBaseConfig(base)});
  if (!c) return c.error();
  AssumeRoleRequest r;
  r.RoleARN = "arn:aws:iam::1:role/r";
  r.RoleSessionName = "s";
  auto got = (*c)->AssumeRole(Background(), r);
  if (!got) return got.error();
  return Ok();
}

Result<void> GetSecret(const SessionConfig& base) {
  // The option assigns over the whole SessionConfig instead of changing one field, so the
  // endpoints, clock, environment and logger held in base all reach the client.
  auto c = secretsmanager::Client::New("us-west-2", {[&](SessionConfig& s) { s = base; }});
  if (!c) return c.error();
  auto got = (*c)->GetSecretFieldValue(Background(), "s", "value");
  if (!got) return got.error();
  return Ok();
}

Result<void> DescribeGroups(const SessionConfig& base) {
  Settings s;
  s.Base = base;
  // The second argument is auto_create. It stays off, since a listing has no group to create.
  auto c = cloudwatch::Client::New(s, false);
  if (!c) return c.error();
  auto got = (*c)->GetAllGroups(Background(), {});
  if (!got) return got.error();
  return Ok();
}

Result<void> DescribeRegions(const SessionConfig& base) {
  auto c = ec2::Client::New("us-west-2", {ec2::WithSessionConfig(base)});
  if (!c) return c.error();
  auto got = (*c)->GetEnabledRegions();
  if (!got) return got.error();
  return Ok();
}

TEST(BadAnswers, ClearErrorsNamingServiceAndOperation) {
  // 17 << 20 is 17,825,792 bytes, which is 17 MiB. The row that uses it expects "larger than" in
  // the error, so the size must stay above the client's limit for one answer.
  const std::string huge(size_t{17} << 20, 'x');
  const struct {
    const char* name;
    Call call;
    Answer answer;
    // Fragments that must all occur in the error; the first one of a row names the service and the
    // operation.
    std::vector<std::string> want;
  } cases[] = {
      {"sts answer not xml", AssumeRole, {200, "text/xml", "<AssumeRoleResponse><unclosed>"}, {"STS AssumeRole", "not XML"}},
      {"sts answer without credentials", AssumeRole, {200, "text/xml", "<AssumeRoleResponse/>"},
       {"STS AssumeRole", "no credentials"}},
      {"sts error body not xml", AssumeRole, {403, "text/plain", "denied"}, {"STS AssumeRole", "status code: 403"}},
      {"sts answer too large", AssumeRole, {200, "text/xml", huge}, {"STS AssumeRole", "larger than"}},
      {"secret answer truncated", GetSecret, {200, "application/x-amz-json-1.1", R"({"SecretString": "ab)"},
       {"SecretsManager GetSecretValue", "not a JSON object"}},
      {"secret error body not json", GetSecret, {400, "application/x-amz-json-1.1", "<html>"},
       {"SecretsManager GetSecretValue", "status code: 400"}},
      {"logs answer not json", DescribeGroups, {200, "application/x-amz-json-1.1", "[1,2]"},
       {"CloudWatchLogs DescribeLogGroups", "not a JSON object"}},
      {"ec2 answer not xml", DescribeRegions, {200, "text/xml", "regions"}, {"EC2 DescribeRegions", "not XML"}},
      {"ec2 answer of another shape", DescribeRegions, {200, "text/xml", "<Other/>"}, {"EC2 DescribeRegions"}},
  };
  // Declared outside the loop so that it outlives the clients of all rows, which log through it.
  fq::test::CaptureLogger log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFake fake(test::TestKeys());
    ASSERT_TRUE(fake.Start());
    fake.Script({c.answer});
    // The four services share one fake, so the same loop body serves a row whichever client it
    // calls.
    SessionConfig base = test::BaseConfig({{"sts", fake.URL()}, {"secretsmanager", fake.URL()},
                                           {"logs", fake.URL()}, {"ec2", fake.URL()}},
                                          SystemClock(), test::EnvWithTestKeys(), log.logger);
    auto got = c.call(base);
    // A fatal assertion leaves the whole test function, so the rows after a call that wrongly
    // succeeds do not run.
    ASSERT_FALSE(got);
    for (const auto& w : c.want) EXPECT_TRUE(test::ErrorHas(got.error(), w)) << got.error().message();
    // The requests are signed with this secret, and an error built from a bad answer must not
    // carry it along.
    EXPECT_FALSE(test::ErrorHas(got.error(), test::kSecret));
  }
}

}  // namespace
}  // namespace fq::stores::aws
