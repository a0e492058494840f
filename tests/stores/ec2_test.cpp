// The EC2 client (regions, tags) and the instance-metadata client against their fakes.
#include "fq/stores/aws/ec2/client.h"

#include <gtest/gtest.h>

#include "fakes/peer_process.h"
#include "fq/base/format.h"
#include "fq/stores/aws/ec2metadata/client.h"
#include "stores/aws_support.h"

namespace fq::stores::aws {
namespace {

using namespace std::chrono_literals;
using fq::test::aws::Ec2Fake;
using fq::test::aws::ImdsFake;
using test::ErrorHas;

class Ec2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake shares this key ring by pointer, so a pair added after the fake was constructed is
    // still known to it.
    keys_->Add("AKIDEC2", "ec2-secret");
    ASSERT_TRUE(fake_.Start());
  }
  // Gives the client two sources of keys, the explicit pair and the environment behind the session
  // config, so a test can see which one signs.
  std::shared_ptr<ec2::Client> NewClient(std::string id, std::string secret) {
    auto c = ec2::Client::New(
        "us-east-1", {ec2::WithSessionConfig(test::BaseConfig({{"ec2", fake_.URL()}}, SystemClock(),
                                                               test::EnvWithTestKeys(), log_.logger)),
                      ec2::WithAWSCredentials(std::move(id), std::move(secret))});
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }
  fq::test::CaptureLogger log_;
  // Declared before fake_, whose initialiser uses it; members are initialised in the order of
  // declaration.
  std::shared_ptr<fq::test::aws::KeyRing> keys_ = test::TestKeys();
  Ec2Fake fake_{keys_};
};

TEST_F(Ec2Test, KeysOrTheDefaultChain) {
  const struct {
    // An explicit pair is used only when it is complete. The row with an id and an empty secret
    // falls back to the environment's key, like the row with neither.
    std::string id, secret, signed_with;
  } cases[] = {{"AKIDEC2", "ec2-secret", "AKIDEC2"}, {"AKIDHALF", "", test::kKeyID}, {"", "", test::kKeyID}};
  for (const auto& c : cases) {
    // Leaves exactly one request to inspect for this row.
    fake_.Clear();
    ASSERT_TRUE(NewClient(c.id, c.secret)->GetEnabledRegions());
    auto requests = fake_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].access_key, c.signed_with);
    EXPECT_TRUE(requests[0].signature_ok) << requests[0].signature_error;
  }
}

TEST_F(Ec2Test, EnabledRegionsAndTags) {
  // The region that is not opted in must be missing from the result, and the form checked below
  // shows that the request itself carries a filter on opt-in-status.
  fake_.SetRegions({{"us-east-1", "opt-in-not-required"}, {"af-south-1", "not-opted-in"}, {"ap-east-1", "opted-in"}});
  fake_.SetTags("i-1", {{"Name", "web"}, {"team", "a&b"}});
  auto client = NewClient("AKIDEC2", "ec2-secret");
  auto regions = client->GetEnabledRegions();
  ASSERT_TRUE(regions) << regions.error().message();
  std::vector<std::string> names;
  for (const auto& r : *regions) names.push_back(r.RegionName + "/" + r.OptInStatus);
  EXPECT_EQ(names, (std::vector<std::string>{"us-east-1/opt-in-not-required", "ap-east-1/opted-in"}));
  auto form = fake_.LastForm();
  EXPECT_EQ(form["Filter.1.Name"], "opt-in-status");

  auto tags = client->GetTags(Background(), "i-1");
  ASSERT_TRUE(tags) << tags.error().message();
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[1].Key, "team");
  EXPECT_EQ((*tags)[1].ResourceId, "i-1");
  EXPECT_EQ(fake_.LastForm()["Filter.1.Name"], "resource-id");
  // A resource without tags gives an empty list, not an error.
  auto none = client->GetTags(Background(), "i-untagged");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  fake_.FailNext({401, "AuthFailure", "denied"});
  auto failed = client->GetEnabledRegions();
  ASSERT_FALSE(failed);
  // The message keeps three layers: the client's own text, the service and operation, and the code
  // and message from the answer.
  EXPECT_TRUE(ErrorHas(failed.error(), "failed to get regions err: EC2 DescribeRegions: AuthFailure: denied"))
      << failed.error().message();
}

// Passes the endpoint through the environment variable, not through Options::endpoint, so this way
// of configuring the client is covered too. The client gets a pointer to the clock, which must
// outlive it.
std::shared_ptr<ec2metadata::Client> Imds(const std::string& endpoint, Clock& clock = SystemClock()) {
  ec2metadata::Options o;
  o.getenv = test::FakeEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint}});
  o.clock = &clock;
  auto c = ec2metadata::Client::New(o);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

TEST(InstanceMetadata, TokenFlow) {
  ImdsFake fake;
  ASSERT_TRUE(fake.Start());
  fake.Set("placement/region", "eu-central-1");
  FakeClock clock;
  auto imds = Imds(fake.URL(), clock);
  EXPECT_EQ(imds->endpoint(), fake.URL());
  const struct {
    const char* step;
    bool expire;
    Duration advance;
    // Tokens issued in total so far. The second token is fetched at 1 h on the fake clock and
    // lives 21600 seconds, which is 6 h, so the last step reaches exactly the end of its life and
    // needs a third.
    int tokens;
  } steps[] = {
      {"first read fetches a token", false, 0s, 1},
      {"the token is reused", false, 1h, 1},
      {"a refused token is renewed once", true, 0s, 2},
      {"a token past its lifetime is renewed", false, 6h, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    // Makes the fake refuse a token that the client still takes for good, so renewal here depends
    // on the refusal and not on the clock.
    if (s.expire) fake.ExpireToken();
    clock.Advance(s.advance);
    auto region = imds->GetMetadata(Background(), "placement/region");
    ASSERT_TRUE(region) << region.error().message();
    EXPECT_EQ(*region, "eu-central-1");
    EXPECT_EQ(fake.TokensIssued(), s.tokens);
  }
  for (const auto& r : fake.Requests()) {
    // The PUT requests are the token fetches, and they alone carry the lifetime header.
    if (r.method == "PUT") {
      EXPECT_EQ(r.header.Get("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
    }
  }
  auto missing = imds->GetMetadata(Background(), "tags/instance/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorHas(missing.error(), "failed to get metadata for \"tags/instance/none\"")) << missing.error().message();
  EXPECT_TRUE(ErrorHas(missing.error(), "status code: 404")) << missing.error().message();
}

TEST(InstanceMetadata, OutsideAnInstance) {
  // Nothing is expected to listen on a port just found free, so the read fails to connect.
  // Construction still succeeds, which shows that it does not contact the service.
  auto imds = Imds(Sprintf("http://127.0.0.1:%d", fq::test::FreePort()));
  auto got = imds->GetMetadata(Background(), "placement/region");
  ASSERT_FALSE(got);
  EXPECT_TRUE(ErrorHas(got.error(), "failed to get metadata for \"placement/region\", err: ")) << got.error().message();
  ec2metadata::Options bad;
  // An endpoint with a scheme other than http or https is refused at construction, before any
  // read.
  bad.endpoint = "ftp://metadata";
  auto refused = ec2metadata::Client::New(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(ErrorHas(refused.error(), "unable to initialize aws ec2metadata client")) << refused.error().message();
}

}  // namespace
}  // namespace fq::stores::aws
