// The signer against the independent aws4 package: the same canonical request and signature for
// every request shape the clients send, and presigned links a fake accepts.
#include "fq/stores/aws/sigv4.h"

#include <gtest/gtest.h>

#include "fakes/aws/fake_service.h"
#include "fakes/peer_process.h"
#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "fq/stores/aws/credentials.h"
#include "fq/stores/crypto.h"
#include "fq/stores/url.h"
#include "support/peers.h"
#include "support/time_points.h"

namespace fq::stores::aws {
namespace {

using fq::test::aws::Aws4;

// One request shape to sign. The url is given already percent-encoded, and an empty token means
// credentials without a session token.
struct SignCase {
  const char* name;
  const char* method;
  const char* url;
  std::string service;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string token;
};

Credentials Keys(std::string id, std::string secret, std::string token = "") {
  Credentials c;
  c.AccessKeyID = std::move(id);
  c.SecretAccessKey = std::move(secret);
  c.SessionToken = std::move(token);
  return c;
}

const WallTime kAt = WallTime(std::chrono::seconds(1704164645));  // 2024-01-02T03:04:05Z

// Rebuilds the aws4 input from a request that SignRequest has already signed, and hands back our
// own signature through our_signature. Only the headers named in the Authorization value are
// passed on, so both signers cover the same set.
Aws4::Output Aws4Of(const net::Request& req, const SignCase& c, const Credentials& creds,
                    std::string* our_signature) {
  auto u = stores::ParseURL(req.url);
  EXPECT_TRUE(u);
  Aws4::Input in;
  in.method = req.method;
  in.host = u->HostPort();
  in.path = u->path + (u->query.empty() ? "" : "?" + u->query);
  const std::string auth = req.header.Get("Authorization");
  const auto sh = auth.find("SignedHeaders=");
  const auto sig = auth.find("Signature=");
  EXPECT_NE(sh, std::string::npos);
  // 14 is the length of "SignedHeaders=" and 10, below, that of "Signature=". From
  // "SignedHeaders=host;x-amz-date, Signature=ab" this takes "host;x-amz-date", up to the comma;
  // the signature is read to the end of the value, so it has to come last.
  std::string signed_headers = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
  *our_signature = auth.substr(sig + 10);
  size_t start = 0;
  while (start < signed_headers.size()) {
    auto semi = signed_headers.find(';', start);
    // The last name has no semicolon after it. Taking the end of the text instead moves start past
    // the size, which ends the loop.
    if (semi == std::string::npos) semi = signed_headers.size();
    const std::string h = signed_headers.substr(start, semi - start);
    // The host value comes from the URL, the others from the request as signed.
    in.headers.emplace_back(h, h == "host" ? in.host : req.header.Get(h));
    start = semi + 1;
  }
  in.body = c.body;
  in.service = c.service;
  in.region = "us-west-2";
  // This must be the same instant the request was signed with, since the time is part of what is
  // signed.
  in.datetime = AmzDate(kAt);
  in.key = creds.AccessKeyID;
  in.secret = creds.SecretAccessKey;
  in.token = creds.SessionToken;
  auto out = Aws4::Shared()->Sign(in);
  EXPECT_TRUE(out) << out.error().message();
  // An empty output after a failed call makes the caller's comparisons fail instead of
  // dereferencing a missing result.
  return out ? *out : Aws4::Output{};
}

TEST(SignRequest, MatchesAws4) {
  FQ_REQUIRE_PEER(fq::test::NodePackage("aws4"), "the aws4 package");
  ASSERT_NE(Aws4::Shared(), nullptr);
  // The table covers rules that are easy to break. Query parameters are sorted by name and then
  // value, so "b=2&a=x%20y&a=1" is signed as "a=1&a=x%20y&b=2". For s3 the path is signed as sent,
  // while for other services it is encoded once more: "a%20b" becomes "a%2520b".
  const SignCase cases[] = {
      {"query api", "POST", "https://sts.us-west-2.amazonaws.com/", "sts",
       {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr", ""},
      {"json target", "POST", "https://logs.us-west-2.amazonaws.com/", "logs",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "Logs_20140328.PutLogEvents"}},
       R"({"logGroupName":"g"})", ""},
      {"unsorted query with reserved characters", "GET",
       "https://ec2.us-west-2.amazonaws.com/?b=2&a=x%20y&a=1&c=%2F%3D%7E", "ec2", {}, "", ""},
      {"s3 key with spaces and plus, unsigned payload", "PUT",
       "http://127.0.0.1:4568/bucket/logs/a%20b/c%2Bd~e.log", "s3",
       {{"X-Amz-Content-Sha256", std::string(kUnsignedPayload)}, {"Content-Type", "text/plain"}}, "", ""},
      {"s3 empty key listing", "GET", "http://127.0.0.1:4568/bucket?list-type=2&prefix=a%2Fb&delimiter=%2F",
       "s3", {}, "", ""},
      {"other service path encoded twice", "GET", "https://es.example.com:9243/idx/_doc/a%20b", "es", {}, "", ""},
      {"header spaces collapsed", "PUT", "https://s3.us-west-2.amazonaws.com/b/k", "s3",
       {{"X-Amz-Meta-Note", "  a   b  "}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "", ""},
      {"session token", "POST", "https://secretsmanager.us-west-2.amazonaws.com/", "secretsmanager",
       {{"Content-Type", "application/x-amz-json-1.1"}, {"X-Amz-Target", "secretsmanager.GetSecretValue"}},
       R"({"SecretId":"s"})", "session-token-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req = net::NewRequest(c.method, c.url, c.body);
    // The headers have to be in place before signing, or the signature could not cover them.
    for (const auto& [k, v] : c.headers) req.header.Set(k, v);
    const Credentials creds = Keys("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token);
    ASSERT_TRUE(SignRequest(req, creds, c.service, "us-west-2", kAt));
    EXPECT_EQ(req.header.Get("X-Amz-Date"), "20240102T030405Z");
    EXPECT_EQ(req.header.Get("X-Amz-Security-Token"), c.token);
    std::string ours;
    auto theirs = Aws4Of(req, c, creds, &ours);
    // A payload header, whether set by the case or by the signer, stands in for the body hash, as
    // with the unsigned payload marker. Without one, the SHA-256 of the body is used.
    auto payload = req.header.Has("X-Amz-Content-Sha256") ? req.header.Get("X-Amz-Content-Sha256")
                                                          : stores::Sha256Hex(c.body);
    auto canonical = MakeCanonicalRequest(req, c.service, payload);
    ASSERT_TRUE(canonical);
    // The canonical text is compared before the signature because two differing hashes say nothing
    // about the cause, while the text shows which line differs.
    EXPECT_EQ(canonical->text, theirs.canonical);
    EXPECT_EQ(ours, theirs.signature);
  }
}

// A URL that does not parse and an empty secret must both give an error that mentions the cause,
// not a request with a useless signature.
TEST(SignRequest, RefusesWhatCannotBeSigned) {
  const struct {
    const char* url;
    Credentials creds;
    const char* want;
  } cases[] = {
      {"not a url", Keys("a", "b"), "not a url"},
      {"https://s3.amazonaws.com/b", Keys("a", ""), "credentials"},
  };
  for (const auto& c : cases) {
    net::Request req = net::NewRequest("GET", c.url);
    auto signed_ = SignRequest(req, c.creds, "s3", "us-west-2", kAt);
    ASSERT_FALSE(signed_) << c.url;
    EXPECT_NE(signed_.error().message().find(c.want), std::string::npos) << signed_.error().message();
  }
}

// A fake that accepts every presigned request aws4 signs alike.
class EchoFake final : public fq::test::aws::FakeService {
 public:
  using FakeService::FakeService;

 protected:
  // The method in the body is there for the failure message; the test itself judges by the status.
  void Serve(const fq::test::aws::Received& r, net::ServerResponse& resp) override { resp.body = r.method; }
  std::string OperationOf(const fq::test::aws::Received& r) const override { return r.method; }
};

TEST(Presign, LinksAreAcceptedByAPlainClient) {
  FQ_REQUIRE_PEER(fq::test::NodePackage("aws4"), "the aws4 package");
  auto keys = std::make_shared<fq::test::aws::KeyRing>();
  // The id and secret must equal those in creds below, since the fake checks signatures against
  // this key ring.
  keys->Add("AKIDEXAMPLE", "secret");
  EchoFake fake("presign-fake", keys);
  ASSERT_TRUE(fake.Start());
  const Credentials creds = Keys("AKIDEXAMPLE", "secret");
  auto http = net::DefaultClient(std::chrono::seconds(30));
  for (const char* method : {"GET", "PUT"}) {
    // The link is dated with the current time because kAt would put its validity in the past.
    // Fifteen minutes are 900 seconds, the value expected in X-Amz-Expires.
    auto link = Presign(method, fake.URL() + "/bucket/a%20b.log", creds, "s3", "us-west-2",
                        SystemClock().Now(), std::chrono::minutes(15));
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_NE(link->find("X-Amz-Expires=900"), std::string::npos) << *link;
    auto resp = http->Do(net::NewRequest(method, *link, std::string(method) == "PUT" ? "body" : ""));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status_code, 200) << method << " " << *net::ReadAll(*resp->body);
  }
  EXPECT_TRUE(fake.AllSigned());
  // Signature Version 4 lets a presigned link live for seven days at most, 604800 seconds; eight
  // days are 691200, so no link may be made.
  auto too_long = Presign("GET", fake.URL() + "/b/k", creds, "s3", "us-west-2", SystemClock().Now(),
                          std::chrono::hours(24 * 8));
  EXPECT_FALSE(too_long);
}

TEST(Credentials, PrintingMasksSecrets) {
  // The secret key and the token both contain "secret" and the key id does not, so one search
  // below covers both hidden values while the id must stay visible.
  const Credentials c = Keys("AKIDSHOWN", "very-secret", "tok-secret");
  for (const char* verb : {"%v", "%+v"}) {
    const std::string s = Sprintf(verb, c);
    EXPECT_NE(s.find("AKIDSHOWN"), std::string::npos) << s;
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace fq::stores::aws
