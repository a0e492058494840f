// Credential providers: environment, shared file, container, instance role, chains and the
// cache that renews credentials five minutes before they expire, on the injected clock.
#include "fq/stores/aws/credentials.h"

#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/net/base_client.h"
#include "fq/net/http_server.h"
#include "fq/stores/aws/ec2metadata/client.h"
#include "stores/aws_support.h"
#include "support/temp_dir.h"

namespace fq::stores::aws {
namespace {

using namespace std::chrono_literals;
using test::FakeEnv;

// The provider accepts two pairs of variable names. A key id without a secret and a missing key id
// give different errors, and the session token is optional.
TEST(EnvProvider, ReadsEitherSpelling) {
  const struct {
    // Stands in for the process environment, so keys set on the machine that runs the test have no
    // effect.
    std::map<std::string, std::string> env;
    std::string id, token, error;
  } cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "A1"}, {"AWS_SECRET_ACCESS_KEY", "S1"}, {"AWS_SESSION_TOKEN", "T1"}}, "A1", "T1", ""},
      {{{"AWS_ACCESS_KEY", "A2"}, {"AWS_SECRET_KEY", "S2"}}, "A2", "", ""},
      {{{"AWS_ACCESS_KEY_ID", "A3"}}, "", "", "EnvSecretNotFound"},
      {{}, "", "", "EnvAccessKeyNotFound"},
  };
  for (const auto& c : cases) {
    auto got = NewEnvProvider(FakeEnv(c.env))->Retrieve(Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(test::ErrorHas(got.error(), c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, c.id);
    EXPECT_EQ(got->SessionToken, c.token);
  }
}

// An explicit path or profile is used first, then the environment, then the defaults. The HOME row
// fails because the file lies directly in that directory, not in the .aws folder where the default
// path looks.
TEST(SharedFileProvider, ProfilesAndFailures) {
  fq::test::TempDir dir("creds");
  const std::string file = dir.Path("credentials");
  // The text mixes a comment, blank lines, spaces around the equals sign and an indented key, all
  // of which the parser must accept. The half profile has a key id and no secret.
  fq::test::WriteFile(file,
                      "# comment\n[default]\naws_access_key_id = DEFAULTID\n aws_secret_access_key=defsecret \n\n"
                      "[other]\naws_access_key_id=OTHERID\naws_secret_access_key=othersecret\n"
                      "aws_session_token=othertoken\n[half]\naws_access_key_id=HALF\n");
  const struct {
    std::string path, profile;
    std::map<std::string, std::string> env;
    std::string id, error;
  } cases[] = {
      {file, "", {}, "DEFAULTID", ""},
      {file, "other", {}, "OTHERID", ""},
      {file, "", {{"AWS_PROFILE", "other"}}, "OTHERID", ""},
      {"", "", {{"AWS_SHARED_CREDENTIALS_FILE", file}}, "DEFAULTID", ""},
      {"", "", {{"HOME", dir.path().string()}}, "", "failed to load shared credentials file"},
      {file, "missing", {}, "", "failed to get profile missing"},
      {file, "half", {}, "", "did not contain aws_secret_access_key"},
      {dir.Path("absent"), "", {}, "", "SharedCredsLoad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.path);
    auto got = NewSharedFileProvider(c.path, c.profile, FakeEnv(c.env))->Retrieve(Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(test::ErrorHas(got.error(), c.error)) << got.error().message();
      // An error about the file must not quote a secret from it, even when the refused profile is
      // another one.
      EXPECT_FALSE(test::ErrorHas(got.error(), "defsecret")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, c.id);
  }
}

// Counts calls and hands out credentials that expire `life` after the clock's now.
class CountingProvider final : public CredentialsProvider {
 public:
  // Keeps a reference to the clock, so the clock must outlive the provider.
  CountingProvider(Clock& clock, Duration life) : clock_(clock), life_(life) {}
  Result<Credentials> Retrieve(const Context&) override {
    // Counted before the id is formatted, so the first credentials are K1 and the id tells which
    // call produced them.
    ++calls;
    Credentials c;
    c.AccessKeyID = Sprintf("K%d", calls);
    c.SecretAccessKey = "s";
    // Taken from the clock at the time of the call, so each renewal gets a full lifetime of its
    // own.
    c.Expires = clock_.Now() + life_;
    return c;
  }
  int calls = 0;

 private:
  Clock& clock_;
  Duration life_;
};

TEST(CachingProvider, RenewsFiveMinutesBeforeExpiry) {
  FakeClock clock;
  auto inner = std::make_shared<CountingProvider>(clock, 15min);
  auto cached = NewCachingProvider(inner, clock);
  const struct {
    Duration advance;
    // The advances add up on one clock. K1 expires at 15:00 and is due for renewal at 10:00: at
    // 9:59 it is still served, at 10:00 exactly K2 replaces it. K2 expires at 25:00, so 15:00
    // still gives K2 and 20:00 gives K3.
    std::string id;
  } steps[] = {{0s, "K1"}, {9min, "K1"}, {59s, "K1"}, {1s, "K2"}, {5min, "K2"}, {5min, "K3"}};
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    auto got = cached->Retrieve(Background());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->AccessKeyID, s.id);
  }
  // Six reads reach the inner provider three times; the others come from the cache.
  EXPECT_EQ(inner->calls, 3);
}

TEST(ChainProvider, FirstSuccessOrEveryError) {
  fq::test::TempDir dir("chain");
  fq::test::WriteFile(dir.Path("credentials"), "[default]\naws_access_key_id=FILEID\naws_secret_access_key=x\n");
  auto file_env = FakeEnv({{"AWS_SHARED_CREDENTIALS_FILE", dir.Path("credentials")}});
  // Order matters here: the environment holds no key id, so the first provider fails and the chain
  // must go on to the file.
  auto chain = NewChainProvider({NewEnvProvider(file_env), NewSharedFileProvider("", "", file_env)});
  auto got = chain->Retrieve(Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AccessKeyID, "FILEID");

  // HOME names a directory that was never created and no key variable is set. The error must keep
  // the reason of each provider that refused, so a user can see why none of them worked.
  auto none = NewDefaultChain(nullptr, nullptr, SystemClock(), FakeEnv({{"HOME", dir.Path("nohome")}}))
                  ->Retrieve(Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(test::ErrorHas(none.error(), "NoCredentialProviders")) << none.error().message();
  EXPECT_TRUE(test::ErrorHas(none.error(), "EnvAccessKeyNotFound")) << none.error().message();
  EXPECT_TRUE(test::ErrorHas(none.error(), "SharedCredsLoad")) << none.error().message();
}

// Serves one answer at /creds and keeps the Authorization header of the last request.
struct CredsServer {
  // The handler captures this, so the object has to stay at its address while the server runs. The
  // lock is needed because the test changes the answer and reads the header while the handler may
  // use them.
  CredsServer() : server(net::ServerOptions{.name = "creds", .address = "127.0.0.1"}) {
    server.Handle("", "/", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      std::lock_guard lock(mu);
      authorization = req.header.Get("Authorization");
      resp.status = status;
      resp.body = body;
    });
    // Starting in the constructor body means that all members, also those declared after server,
    // are initialised before a request can arrive.
    EXPECT_TRUE(server.Start());
  }
  net::HttpServer server;
  std::mutex mu;
  int status = 200;
  std::string body;
  std::string authorization;
};

// Plain http is accepted for the loopback server but refused for another host, before its answer
// could matter. The other failing rows cover a bad status, JSON that is not an object, an
// Expiration that is no time, and an environment without any endpoint.
TEST(ContainerProvider, FullURIWithToken) {
  CredsServer srv;
  const std::string doc = R"({"AccessKeyId":"CONTAINERID","SecretAccessKey":"cs","Token":"ct","Expiration":"2030-01-01T00:00:00Z"})";
  const struct {
    std::map<std::string, std::string> env;
    int status;
    std::string body, id, error;
  } cases[] = {
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", srv.server.URL() + "/creds"}, {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "auth"}},
       200, doc, "CONTAINERID", ""},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"}}, 200, doc, "", "neither loopback nor https"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", srv.server.URL() + "/creds"}}, 500, "oops", "", "answered with status 500"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", srv.server.URL() + "/creds"}}, 200, "[1]", "", "not a JSON object"},
      {{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", srv.server.URL() + "/creds"}}, 200,
       R"({"AccessKeyId":"A","SecretAccessKey":"B","Expiration":"soon"})", "", "invalid Expiration"},
      {{}, 200, doc, "", "no container credentials endpoint"},
  };
  for (const auto& c : cases) {
    {
      // The lock is released at the end of this block. Keeping it during Retrieve would deadlock,
      // because the handler needs the same mutex to answer.
      std::lock_guard lock(srv.mu);
      srv.status = c.status;
      srv.body = c.body;
    }
    auto got = NewContainerProvider(net::DefaultClient(5s), FakeEnv(c.env))->Retrieve(Background());
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_TRUE(test::ErrorHas(got.error(), c.error)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AccessKeyID, c.id);
    EXPECT_EQ(got->SessionToken, "ct");
    // Without an expiry a cache in front of the provider could not tell when to renew.
    EXPECT_TRUE(got->Expires.has_value());
    std::lock_guard lock(srv.mu);
    // The token from the environment is sent as it is, with no scheme put before it.
    EXPECT_EQ(srv.authorization, "auth");
  }
}

TEST(InstanceRoleProvider, ReadsTheRoleThroughTheTokenFlow) {
  fq::test::aws::ImdsFake imds;
  ASSERT_TRUE(imds.Start());
  // The role name is served with a trailing newline. The provider has to trim it, or the second
  // read would ask for a path that is not set.
  imds.Set("iam/security-credentials/", "app-role\n");
  imds.Set("iam/security-credentials/app-role",
           R"({"Code":"Success","AccessKeyId":"ROLEID","SecretAccessKey":"rs","Token":"rt","Expiration":"2030-01-01T00:00:00Z"})");
  ec2metadata::Options options;
  options.endpoint = imds.URL();
  auto reader = ec2metadata::Client::New(options);
  ASSERT_TRUE(reader);
  auto got = NewInstanceRoleProvider(*reader)->Retrieve(Background());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AccessKeyID, "ROLEID");
  EXPECT_EQ(got->SessionToken, "rt");
  // The list of roles and the role's document are two reads that share one session token.
  EXPECT_EQ(imds.TokensIssued(), 1);

  // The metadata service can answer a read normally and still report a failure in the document.
  // The provider must look at Code and put it in the error, not return credentials without keys.
  imds.Set("iam/security-credentials/app-role", R"({"Code":"AssumeRoleUnauthorizedAccess","Message":"no"})");
  auto refused = NewInstanceRoleProvider(*reader)->Retrieve(Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(test::ErrorHas(refused.error(), "AssumeRoleUnauthorizedAccess")) << refused.error().message();
}

TEST(AssumeRoleProvider, SessionNameAndDuration) {
  FakeClock clock;
  // Filled by the callback through a reference, so the checks see the exact request that the
  // provider built.
  AssumeRoleRequest seen;
  auto provider = NewAssumeRoleProvider(
      [&](const Context&, const AssumeRoleRequest& r) -> Result<Credentials> {
        seen = r;
        Credentials c;
        c.AccessKeyID = "ASSUMED";
        c.SecretAccessKey = "x";
        return c;
      },
      "arn:aws:iam::1:role/r", "ext", 15min, clock);
  ASSERT_TRUE(provider->Retrieve(Background()));
  EXPECT_EQ(seen.RoleARN, "arn:aws:iam::1:role/r");
  EXPECT_EQ(seen.ExternalID, "ext");
  EXPECT_EQ(seen.SessionDuration, 15min);
  // The session name is the clock's time in nanoseconds since the epoch: 1704067200 seconds
  // followed by nine zeros. The fake clock makes it predictable.
  EXPECT_EQ(seen.RoleSessionName, "1704067200000000000");
}

}  // namespace
}  // namespace fq::stores::aws
