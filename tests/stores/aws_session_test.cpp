// The session builder's credential rules (the hosted-agent step included) against the STS fake,
// per-attempt signing, the STS client and the Secrets Manager client.
#include <gtest/gtest.h>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/tls.h"
#include "fq/runtime/env.h"
#include "fq/stores/aws/builder.h"
#include "fq/stores/aws/cloudwatch/client.h"
#include "fq/stores/aws/s3/client.h"
#include "fq/stores/aws/secretsmanager/client.h"
#include "fq/stores/aws/sts/client.h"
#include "fq/stores/aws/uploader/client.h"
#include "stores/aws_support.h"
#include "support/temp_dir.h"

namespace fq::stores::aws {
namespace {

using namespace std::chrono_literals;
using fq::test::aws::Failure;
using fq::test::aws::SecretsFake;
using fq::test::aws::StsFake;
using test::EnvWithTestKeys;
using test::kKeyID;

class MapSecrets final : public SecretManager {
 public:
  explicit MapSecrets(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  Result<std::string> Get(std::string_view name) override {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return Errorf("secret %s is missing", std::string(name));
    return it->second;
  }

 private:
  std::map<std::string, std::string> values_;
};

class SessionBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_->Add("AKIDENDPOINT", "endpoint-secret");
    keys_->Add("AKIDHOSTED", "hosted-secret");
    ASSERT_TRUE(sts_.Start());
    fq::test::WriteFile(dir_.Path("credentials"), "[default]\naws_access_key_id=AKIDFILE\naws_secret_access_key=file-secret\n");
  }

  Settings Base(model::S3Endpoint ep, std::string hosted = "") {
    Settings s;
    s.Endpoint = std::move(ep);
    s.Base = test::BaseConfig({{"sts", sts_.URL()}}, clock_, EnvWithTestKeys(), log_.logger);
    vars_.Set("FQ_HOSTED_AGENT", hosted);
    s.Vars = &vars_;
    return s;
  }

  static ManagerCreatorFn Creator(std::map<std::string, std::string> values, std::string* provider = nullptr) {
    return [values, provider](std::string_view p, std::string_view) -> Result<std::shared_ptr<SecretManager>> {
      if (provider != nullptr) *provider = std::string(p);
      return std::shared_ptr<SecretManager>(std::make_shared<MapSecrets>(values));
    };
  }

  FakeClock clock_;
  fq::test::CaptureLogger log_;
  std::shared_ptr<fq::test::aws::KeyRing> keys_ = test::TestKeys();
  StsFake sts_{keys_, clock_};
  runtime::Vars vars_;
  fq::test::TempDir dir_{"builder"};
};

model::S3Endpoint Endpoint(std::string id, std::string secret, std::string role = "", std::string external = "",
                           std::string file = "", bool shared = false) {
  model::S3Endpoint e;
  e.AccessKeyID = std::move(id);
  e.SecretAccessKey = std::move(secret);
  e.RoleARN = std::move(role);
  e.ExternalID = std::move(external);
  e.CredentialFilePath = std::move(file);
  e.UseSharedCredentials = shared;
  e.Region = "eu-west-1";
  return e;
}

const std::map<std::string, std::string> kHostedSecrets = {
    {std::string(kHostedAgentKeyIDSecret), "AKIDHOSTED"}, {std::string(kHostedAgentSecretSecret), "hosted-secret"}};

TEST_F(SessionBuilder, CredentialRules) {
  const std::string role = "arn:aws:iam::123456789012:role/reader";
  const std::string file = dir_.Path("credentials");
  const struct {
    const char* name;
    std::optional<model::S3Endpoint> endpoint;
    std::string hosted;
    bool with_creator;
    std::string sts_signed_with;  // "" when STS is not called
    std::string key;              // the session's key id
    std::string error;
  } cases[] = {
      {"no endpoint: default chain", std::nullopt, "", false, "", kKeyID, ""},
      {"shared credentials win over keys", Endpoint("AKIDENDPOINT", "endpoint-secret", "", "", "", true), "", false, "", kKeyID, ""},
      {"blank fields count as none", Endpoint(" ", "\t", "  ", "", " "), "", false, "", kKeyID, ""},
      {"static keys", Endpoint("AKIDENDPOINT", "endpoint-secret"), "", false, "", "AKIDENDPOINT", ""},
      {"role with both keys", Endpoint("AKIDENDPOINT", "endpoint-secret", role), "", false, "AKIDENDPOINT", "ASIAFAKE", ""},
      {"role with one key uses the chain", Endpoint("AKIDENDPOINT", "", role), "", false, kKeyID, "ASIAFAKE", ""},
      {"hosted agent", Endpoint("", "", role, "ext-1"), "1", true, "AKIDHOSTED", "ASIAFAKE", ""},
      {"hosted true is not hosted", Endpoint("", "", role, "ext-1"), "true", true, kKeyID, "ASIAFAKE", ""},
      {"hosted 11 is not hosted", Endpoint("", "", role, "ext-1"), "11", true, kKeyID, "ASIAFAKE", ""},
      {"hosted empty is not hosted", Endpoint("", "", role, "ext-1"), "", true, kKeyID, "ASIAFAKE", ""},
      {"hosted without external id", Endpoint("", "", role), "1", true, kKeyID, "ASIAFAKE", ""},
      {"hosted without creator", Endpoint("", "", role, "ext-1"), "1", false, "", "", "secret manager creator func is not initialized"},
      {"file wins over keys", Endpoint("AKIDENDPOINT", "endpoint-secret", "", "", file), "", false, "", "AKIDFILE", ""},
      {"only a secret key", Endpoint("", "endpoint-secret"), "", false, "", "", "failed to get aws static credential"},
      {"missing file", Endpoint("", "", "", "", dir_.Path("absent")), "", false, "", "",
       "failed to get aws shared credential from file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sts_.Clear();
    keys_->Add("AKIDENDPOINT", "endpoint-secret");
    Settings s = Base(c.endpoint.value_or(model::S3Endpoint{}), c.hosted);
    if (!c.endpoint) s.Endpoint.reset();
    const auto before = s.Endpoint;
    std::vector<Option> options;
    if (c.with_creator) options.push_back(WithSecretManager(Creator(kHostedSecrets)));
    const size_t calls_before = sts_.Calls().size();
    auto session = New(s, options);
    if (!c.error.empty()) {
      ASSERT_FALSE(session);
      EXPECT_TRUE(test::ErrorHas(session.error(), c.error)) << session.error().message();
      continue;
    }
    ASSERT_TRUE(session) << session.error().message();
    auto calls = sts_.Calls();
    if (c.sts_signed_with.empty()) {
      EXPECT_EQ(calls.size(), calls_before);
    } else {
      ASSERT_EQ(calls.size(), calls_before + 1);
      EXPECT_EQ(calls.back().signed_with, c.sts_signed_with);
      EXPECT_EQ(calls.back().duration, "900");
      EXPECT_EQ(calls.back().role_arn, role);
    }
    auto creds = (*session)->Credentials()->Retrieve(Background());
    ASSERT_TRUE(creds) << creds.error().message();
    EXPECT_TRUE(creds->AccessKeyID.starts_with(c.key)) << creds->AccessKeyID;
    EXPECT_EQ((*session)->Region(), c.endpoint ? "eu-west-1" : "us-west-2");
    if (before) {
      EXPECT_EQ(s.Endpoint->AccessKeyID, before->AccessKeyID);  // the caller's record is untouched
      EXPECT_EQ(s.Endpoint->SecretAccessKey, before->SecretAccessKey);
    }
  }
  for (const auto& line : log_.Messages()) {
    EXPECT_EQ(line.find("hosted-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("endpoint-secret"), std::string::npos) << line;
  }
}

// Options run on the settings before the credentials are chosen, so keys an option puts into
// the endpoint are the ones the session signs with.
TEST_F(SessionBuilder, OptionsShapeTheEndpointBeforeTheCredentials) {
  keys_->Add("AKIDENDPOINT", "endpoint-secret");
  Settings s = Base(Endpoint("", ""), "");
  auto session = New(s, {[](Settings& changed) {
                       changed.Endpoint->AccessKeyID = "AKIDENDPOINT";
                       changed.Endpoint->SecretAccessKey = "endpoint-secret";
                     }});
  ASSERT_TRUE(session) << session.error().message();
  auto creds = (*session)->Credentials()->Retrieve(Background());
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->AccessKeyID, "AKIDENDPOINT");
}

// A hosted agent's S3, uploader and CloudWatch Logs clients read its own keys through the
// process's secret providers, whatever creator their settings carry; without the process's
// creator they refuse as the builder does.
TEST_F(SessionBuilder, CloudClientsUseTheProcesssSecretProviders) {
  const std::string role = "arn:aws:iam::123456789012:role/writer";
  struct Reset {
    ~Reset() { SetProcessSecretManagerCreator(nullptr); }
  } reset;
  const std::function<Result<void>(Settings)> clients[] = {
      [](Settings s) -> Result<void> {
        auto c = s3::Client::NewClient({s3::WithSessionSettings(std::move(s))});
        if (!c) return std::unexpected(c.error());
        return Ok();
      },
      [](Settings s) -> Result<void> {
        auto c = uploader::DefaultClient::NewClient({uploader::WithSessionSettings(std::move(s))});
        if (!c) return std::unexpected(c.error());
        return Ok();
      },
      [](Settings s) -> Result<void> {
        auto c = cloudwatch::Client::New(std::move(s), false);
        if (!c) return std::unexpected(c.error());
        return Ok();
      },
  };
  for (size_t i = 0; i < std::size(clients); ++i) {
    SCOPED_TRACE(i);
    SetProcessSecretManagerCreator(nullptr);
    auto refused = clients[i](Base(Endpoint("", "", role, "ext-1"), "1"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(test::ErrorHas(refused.error(), "secret manager creator func is not initialized"));

    SetProcessSecretManagerCreator(Creator(kHostedSecrets));
    Settings s = Base(Endpoint("", "", role, "ext-1"), "1");
    s.smCreatorFn = Creator({});  // replaced by the process's
    const size_t calls_before = sts_.Calls().size();
    auto made = clients[i](s);
    ASSERT_TRUE(made) << made.error().message();
    auto calls = sts_.Calls();
    ASSERT_EQ(calls.size(), calls_before + 1);
    EXPECT_EQ(calls.back().signed_with, "AKIDHOSTED");
    EXPECT_EQ(calls.back().role_arn, role);
  }
}

TEST_F(SessionBuilder, HostedAgentFailures) {
  const std::string role = "arn:aws:iam::1:role/r";
  std::string provider;
  Settings s = Base(Endpoint("", "", role, "ext"), "1");
  s.Base.getenv = EnvWithTestKeys({{"FQ_SECRET_PROVIDER", "kms"}});
  auto missing = New(s, {WithSecretManager(Creator({{std::string(kHostedAgentKeyIDSecret), "AKIDHOSTED"}}, &provider))});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(test::ErrorHas(missing.error(), "fq-hosted-agent-access-secret could not get from kms")) << missing.error().message();
  EXPECT_EQ(provider, "kms");

  sts_.FailNext({403, "AccessDenied", "not authorized to assume the role"});
  auto refused = New(Base(Endpoint("AKIDENDPOINT", "endpoint-secret", role), ""));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(test::ErrorHas(refused.error(), "failed to get aws assume role \"" + role + "\" credential")) << refused.error().message();
  EXPECT_TRUE(test::ErrorHas(refused.error(), "AccessDenied")) << refused.error().message();

  Settings tls = Base(Endpoint("AKIDENDPOINT", "endpoint-secret"));
  tls.TLSConfig = model::TLS{};
  tls.TLSConfig->CAFile = dir_.Path("absent-ca.pem");
  auto bad_tls = New(tls);
  ASSERT_FALSE(bad_tls);
  EXPECT_TRUE(test::ErrorHas(bad_tls.error(), "failed to load tls config")) << bad_tls.error().message();
}

TEST_F(SessionBuilder, AssumedRoleRenewsFiveMinutesBeforeExpiry) {
  auto session = New(Base(Endpoint("AKIDENDPOINT", "endpoint-secret", "arn:aws:iam::1:role/r")));
  ASSERT_TRUE(session) << session.error().message();
  auto& creds = *(*session)->Credentials();
  const struct {
    Duration advance;
    std::string key;
  } steps[] = {{0s, "ASIAFAKE1"}, {9min + 59s, "ASIAFAKE1"}, {1s, "ASIAFAKE2"}};
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    auto got = creds.Retrieve(Background());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->AccessKeyID, s.key);
    EXPECT_FALSE(got->SessionToken.empty());
  }
  EXPECT_EQ(sts_.Calls().size(), 2u);
}

// Hands out a different key on every call, so each signature shows which call it came from.
class RotatingKeys final : public CredentialsProvider {
 public:
  Result<Credentials> Retrieve(const Context&) override {
    Credentials c;
    c.AccessKeyID = Sprintf("AKIDROTATE%d", ++calls_);
    c.SecretAccessKey = "rotating";
    return c;
  }

 private:
  int calls_ = 0;
};

TEST_F(SessionBuilder, EveryAttemptIsSignedAfresh) {
  for (int i = 1; i <= 3; ++i) keys_->Add(Sprintf("AKIDROTATE%d", i), "rotating");
  SessionConfig base = test::BaseConfig({{"sts", sts_.URL()}}, clock_, EnvWithTestKeys(), log_.logger);
  base.credentials = std::make_shared<RotatingKeys>();
  auto client = sts::Client::NewClient("us-west-2", {sts::WithBaseConfig(base)});
  ASSERT_TRUE(client);
  sts_.FailNext({500, "InternalFailure", "try again"});
  sts_.FailNext({503, "ServiceUnavailable", "try again"});
  AssumeRoleRequest req;
  req.RoleARN = "arn:aws:iam::1:role/r";
  req.RoleSessionName = "s";
  auto got = (*client)->AssumeRole(Background(), req);
  ASSERT_TRUE(got) << got.error().message();
  auto calls = sts_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].signed_with, "AKIDROTATE1");
  EXPECT_EQ(calls[1].signed_with, "AKIDROTATE2");
  EXPECT_EQ(calls[2].signed_with, "AKIDROTATE3");
  EXPECT_TRUE(sts_.AllSigned());
}

TEST_F(SessionBuilder, StsClientStops) {
  auto client = sts::Client::NewClient("us-west-2", {sts::WithBaseConfig(test::BaseConfig(
                                                        {{"sts", sts_.URL()}}, clock_, EnvWithTestKeys(), log_.logger)),
                                                    sts::WithCredentials("AKIDENDPOINT", "endpoint-secret")});
  ASSERT_TRUE(client);
  AssumeRoleRequest req;
  req.RoleARN = "arn:aws:iam::1:role/r";
  req.RoleSessionName = "s";
  req.ExternalID = "ext";
  auto got = (*client)->AssumeRole(Background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AssumedRoleARN, "arn:aws:iam::1:role/r/s");
  EXPECT_EQ(sts_.Calls().back().external_id, "ext");
  ASSERT_TRUE((*client)->Stop(Background()));
  ASSERT_TRUE((*client)->Stop(Background()));
  auto stopped = (*client)->AssumeRole(Background(), req);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "unable to assume role, client already stopped");

  auto half = sts::Client::NewClient("us-west-2", {sts::WithCredentials("AKIDENDPOINT", "")});
  ASSERT_FALSE(half);
  EXPECT_TRUE(test::ErrorHas(half.error(), "failed to get aws static credential")) << half.error().message();
}

TEST(Session, TransportWarnings) {
  const struct {
    const char* name;
    std::string endpoint;
    bool disable_verify;
    std::vector<std::string> warnings;
  } cases[] = {
      {"loopback over plain http", "http://127.0.0.1:9", false, {}},
      {"plain http to another host", "http://192.0.2.1:9", false, {"plain HTTP"}},
      {"verification off", "", true, {"TLS certificate verification is off for http client aws/logs"}},
  };
  for (const auto& c : cases) {
    fq::test::CaptureLogger log;
    SessionConfig config = test::BaseConfig({}, SystemClock(), EnvWithTestKeys(), log.logger);
    config.region = "us-west-2";
    config.endpoint = c.endpoint;
    if (c.disable_verify) {
      config.tls = net::TlsConfig{};
      config.tls->insecure_skip_verify = true;
    }
    auto session = NewSession(config);
    ASSERT_TRUE(session) << c.name;
    auto svc = ServiceClient::New(*session, {.endpoint_id = "logs", .label = "CloudWatchLogs"});
    ASSERT_TRUE(svc) << c.name;
    auto svc2 = ServiceClient::New(*session, {.endpoint_id = "sts", .label = "STS"});
    size_t warnings = 0;
    for (const auto& line : log.Lines()) warnings += line.starts_with("WARN") ? 1 : 0;
    EXPECT_EQ(warnings, c.warnings.size() * 2) << c.name << "\n" << ::testing::PrintToString(log.Lines());
    for (const auto& w : c.warnings) EXPECT_TRUE(log.Has(w)) << c.name;
    for (const auto& line : log.Messages()) EXPECT_EQ(line.find(test::kSecret), std::string::npos);
  }
}

class SecretsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    auto c = secretsmanager::Client::New("us-west-2", {[this](SessionConfig& s) {
      s = test::BaseConfig({{"secretsmanager", fake_.URL()}}, SystemClock(), EnvWithTestKeys(), log_.logger);
    }});
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
  }
  fq::test::CaptureLogger log_;
  SecretsFake fake_{test::TestKeys()};
  std::shared_ptr<secretsmanager::Client> client_;
};

TEST_F(SecretsManagerTest, Fields) {
  fake_.PutString("text", R"({"value":"v1","n":5})");
  fake_.PutBinary("binary", codec::EncodeBase64(codec::EncodeBase64(R"({"value":"b1"})")));
  fake_.PutString("not-json", "plain");
  const struct {
    const char* secret;
    const char* field;
    std::string want, error;
    bool non_retryable = false;
  } cases[] = {
      {"text", "value", "v1", ""},
      {"binary", "value", "b1", ""},
      {"text", "n", "", "failed to convert secret field n to string"},
      {"text", "absent", "", "failed to find field absent in secret text"},
      {"not-json", "value", "", "failed to unmarshal secret not-json"},
      {"missing", "value", "", "ResourceNotFoundException", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret);
    auto got = client_->GetSecretFieldValue(Background(), c.secret, c.field);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(test::ErrorHas(got.error(), c.error)) << got.error().message();
      EXPECT_EQ(FindNonRetryable(got.error()).has_value(), c.non_retryable);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_TRUE(fake_.AllSigned());
}

TEST_F(SecretsManagerTest, UpsertCreatesOrPuts) {
  fake_.PutString("existing", R"({"value":"old"})");
  for (const char* id : {"existing", "fresh"}) {
    ASSERT_TRUE(client_->UpsertSecret(Background(), id, "new \"one\""));
    EXPECT_EQ(fake_.SecretString(id), R"({"value":"new \"one\""})");
  }
  EXPECT_EQ(fake_.Count("CreateSecret"), 1u);
  EXPECT_EQ(fake_.Count("PutSecretValue"), 2u);
  EXPECT_TRUE(log_.Has("Secret fresh not found so will create it"));
}

}  // namespace
}  // namespace fq::stores::aws
