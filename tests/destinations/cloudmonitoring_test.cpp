// The Cloud Monitoring destination against a fake token endpoint that verifies the signed
// token with the test's public key, and a fake monitoring endpoint: the series' shape, the
// label rules, the data-set rules, the request split and the token's reuse and renewal.
#include "fq/destinations/cloudmonitoring/cloudmonitoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <set>

#include "destinations/metric_support.h"
#include "fq/codec/json.h"
#include "fq/destinations/cloudmonitoring/register.h"
#include "fq/net/http_server.h"
#include "support/started.h"
#include "support/temp_dir.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;
namespace cm = cloudmonitoring;

// Turns URL-safe base64 back into the standard alphabet and restores the padding that JWT parts
// leave off: six characters get "==" to reach eight. Text that does not decode comes back empty,
// and Check then refuses it, since an empty signature does not verify.
std::string FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto d = codec::DecodeBase64(s);
  return d ? *d : std::string();
}

// Returns the value as it stands in the body, without percent-decoding, which is why Check
// compares the grant type in its escaped form. A JWT is made of base64url characters and dots, so
// it passes through a form unescaped. A missing key gives an empty string.
std::string FormValue(std::string_view body, std::string_view key) {
  const std::string k = std::string(key) + "=";
  size_t at = body.find(k);
  if (at == std::string_view::npos) return "";
  at += k.size();
  // For the last field find returns npos, and npos minus at is longer than what is left, so substr
  // stops at the end of the body.
  return std::string(body.substr(at, body.find('&', at) - at));
}

// A token endpoint that checks the assertion's signature with the account's public key and its
// claims, and hands out "token-<n>".
class TokenServer {
 public:
  // Each fixture makes its own RSA key. The private half reaches the pusher as PEM text through
  // KeyJSON, while the same key object stays here to verify what the pusher signs, so no key has
  // to be kept with the tests.
  TokenServer() : key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied into pem_ before
    // BIO_free.
    const long n = BIO_get_mem_data(b, &data);
    pem_.assign(data, static_cast<size_t>(n));
    BIO_free(b);
    server_.Handle("", "/token", [this](const net::ServerRequest& req, net::ServerResponse& resp) {
      std::string why = Check(req);
      if (!why.empty()) {
        // The reason is recorded as a test failure here, because the pusher sees just a 401 and
        // its error would not tell which check failed. ADD_FAILURE does not return, so the answer
        // is still filled in.
        ADD_FAILURE() << why;
        resp.status = 401;
        resp.body = R"({"error":"invalid_grant"})";
        return;
      }
      resp.header.Set("Content-Type", "application/json");
      // The counter goes up before it is printed, so the first token is "token-1" and the number
      // in a token equals Issued() at that moment. The 3600 seconds are what the renewal test
      // measures its clock step against.
      resp.body = Sprintf(R"({"access_token":"token-%d","expires_in":3600,"token_type":"Bearer"})",
                          ++issued_);
    });
    EXPECT_TRUE(server_.Start());
  }
  // The handler uses this object, and issued_ is declared after server_, so it would be destroyed
  // while the server still stood. Stopping here comes before any member goes away.
  ~TokenServer() { server_.Stop(std::chrono::seconds(5)); }

  // A service account key whose token_uri is this server, which is how the pusher is led here for
  // its tokens. The client_email must stay equal to the issuer that Check expects.
  std::string KeyJSON() const {
    auto json = codec::ToJson(Value(ValueMap{{"type", Value("service_account")},
                                             {"client_email", Value("agent@p.iam.invalid")},
                                             {"private_key", Value(pem_)},
                                             {"token_uri", Value(URI())}}));
    return json ? *json : "";
  }
  // Serves both as the address the pusher calls and as the audience its claims must name, so the
  // two cannot drift apart.
  std::string URI() const { return server_.URL() + "/token"; }
  int Issued() const { return issued_.load(); }

 private:
  // Returns an empty string for a good request and otherwise the first reason to refuse it. The
  // signature is verified before the header and claims are parsed, and of the claims iss, aud and
  // scope are compared.
  std::string Check(const net::ServerRequest& req) const {
    if (req.method != "POST") return "token: method " + req.method;
    if (req.header.Get("Content-Type") != "application/x-www-form-urlencoded") {
      return "token: content type";
    }
    if (FormValue(req.body, "grant_type") !=
        "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer") {
      return "token: grant type";
    }
    const std::string jwt = FormValue(req.body, "assertion");
    // The first and last dots bound the three parts: in "h.c.s" a is 1 and b is 3. Equal positions
    // mean a single dot, hence no separate signature. What was signed is everything before the
    // last dot, the first dot included.
    const size_t a = jwt.find('.'), b = jwt.rfind('.');
    if (a == std::string::npos || a == b) return "token: not a JWT";
    const std::string input = jwt.substr(0, b);
    const std::string sig = FromBase64URL(jwt.substr(b + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative number on an
    // error, so both calls are compared with 1 and not tested for truth.
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return "token: the signature does not verify";
    }
    auto header = codec::ParseJson(FromBase64URL(jwt.substr(0, a)));
    auto claims = codec::ParseJson(FromBase64URL(jwt.substr(a + 1, b - a - 1)));
    if (!header || !claims) return "token: header or claims not JSON";
    // A field that is missing or not text reads as an empty string, which then fails the
    // comparison like any wrong value.
    auto text = [](const Value& v, std::string_view k) {
      const Value* f = v.Find(k);
      return f != nullptr && f->AsText() ? std::string(*f->AsText()) : std::string();
    };
    if (text(*header, "alg") != "RS256") return "token: alg";
    if (text(*claims, "iss") != "agent@p.iam.invalid") return "token: iss";
    if (text(*claims, "aud") != URI()) return "token: aud";
    if (text(*claims, "scope") != cm::kScope) return "token: scope";
    return "";
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string pem_;
  net::HttpServer server_{{.address = "127.0.0.1", .threads = 2}};
  // Atomic because the server's threads raise it while the test's thread reads it through
  // Issued().
  std::atomic<int> issued_{0};
};

// Two local servers stand behind each test: tokens hands out the access tokens, and r.server plays
// the monitoring endpoint and keeps its requests. Request counts on r.server therefore never
// include token requests.
struct CloudMonitoringTest : ::testing::Test {
  TestRun r;
  TokenServer tokens;
  cm::Settings Settings() {
    cm::Settings s;
    s.ProjectID = "proj-1";
    s.Key = tokens.KeyJSON();
    s.Endpoint = r.server.URL();
    return s;
  }
  // The tag and host name must be set on the view before the pusher is built from it. They come
  // out as labels, where "Web-01" turns into "web_01". A failure to build or start is recorded and
  // gives a null pointer, which the callers use without a further check.
  std::shared_ptr<cm::Pusher> Make(std::string_view features, cm::Settings s) {
    r.view.output.tag = "prod";
    r.view.output.host_name = "Web-01";
    auto p = test::Started(cm::NewPusher(r.view, FeaturesOf(features), "gcm", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
  // Parses the body of request i, counted from zero over the whole test. A body that is not JSON
  // records a failure and gives an empty Value, so the caller's own expectations fail instead of
  // the test crashing.
  Value Body(size_t i) {
    auto v = codec::ParseJson(r.server.Request(i).body);
    EXPECT_TRUE(v) << r.server.Request(i).body;
    return v ? *v : Value();
  }
};

TEST_F(CloudMonitoringTest, OneSeriesPerObservation) {
  auto p = Make("metric", Settings());
  EXPECT_EQ(p->Name(), "CloudMonitoring-Pusher:gcm");
  // The fraction of a second is cut off, not rounded: 1,700,000,000.999999999 seconds is sent as
  // 22:13:20Z. The NaN gets no point, since JSON has no form for it, and is counted in
  // NonFiniteDropped.
  auto cpu = Group("metric", "cpu.usage", {Metric(0.25, 1'700'000'000'999'999'999), Metric(NAN)});
  // Each tag shows one label rule. "9lives" loses its leading digit, "123" has nothing left and is
  // dropped, and the custom "source" replaces the one made from the file name, which the second
  // group still shows as "_var_log_app_log".
  cpu->Attributes->CustomTags = {
      {"Service-Name", "Web API"}, {"9lives", "x"}, {"123", "gone"}, {"source", "custom source"}};
  auto same_name = Group("metric", "cpu.usage", {Metric(2, 1'700'000'001'000'000'000)});
  // A text line has no number to send, so this group adds no series. It does not raise the
  // non-finite count either, nor the number of cached metric types.
  auto no_value = Group("metric", "mem", {Line("text")});
  ASSERT_TRUE(p->BatchPush(Batch({cpu, same_name, no_value}, Sync())));
  ASSERT_EQ(r.server.Count(), 1u);
  auto req = r.server.Request(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v3/projects/proj-1/timeSeries");
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer token-1");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
  // The whole body is compared, so the order of series and of the sorted labels counts too. Each
  // point is an instant, its start equal to its end.
  EXPECT_EQ(
      req.body,
      R"({"timeSeries":[{"metric":{"type":"custom.googleapis.com/cpu.usage","labels":{)"
      R"("host":"web_01","lives":"x","service_name":"web_api","source":"custom_source",)"
      R"("sourcetype":"file","tag":"prod"}},"resource":{"type":"global","labels":{"project_id":)"
      R"("proj-1"}},"points":[{"interval":{"startTime":"2023-11-14T22:13:20Z","endTime":)"
      R"("2023-11-14T22:13:20Z"},"value":{"doubleValue":0.25}}]},)"
      R"({"metric":{"type":"custom.googleapis.com/cpu.usage","labels":{"host":"web_01",)"
      R"("source":"_var_log_app_log","sourcetype":"file","tag":"prod"}},"resource":{"type":)"
      R"("global","labels":{"project_id":"proj-1"}},"points":[{"interval":{"startTime":)"
      R"("2023-11-14T22:13:21Z","endTime":"2023-11-14T22:13:21Z"},"value":{"doubleValue":2}}]}]})");
  EXPECT_EQ(p->NonFiniteDropped(), 1);
  EXPECT_EQ(p->CachedMetricTypes(), 1u) << "two groups of one name share the metric type";
  EXPECT_TRUE(Eventually([&] { return p->TotalBytes() == 0; }));

  // The token is reused until a minute before it expires, then renewed.
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "m", {Metric(1)})}, Sync())));
  EXPECT_EQ(tokens.Issued(), 1);
  // The token lasts 3600 seconds and 3541 have now passed on the test's clock. The 59 left are
  // under the one-minute margin, so the next push must fetch a new token although the old one has
  // not expired.
  r.run.clock.Advance(std::chrono::minutes(59) + std::chrono::seconds(1));
  ASSERT_TRUE(p->BatchPush(Batch({Group("metric", "m", {Metric(1)})}, Sync())));
  EXPECT_EQ(tokens.Issued(), 2);
  // The last request with "m" (the outgoing statistics may have gone out in between).
  std::string last_m;
  for (const auto& req : r.server.Requests()) {
    // The closing quote is part of the search, so that a longer metric name beginning with "m"
    // does not match.
    if (req.body.find("custom.googleapis.com/m\"") != std::string::npos) {
      last_m = req.header.Get("Authorization");
    }
  }
  EXPECT_EQ(last_m, "Bearer token-2");
}

TEST(CloudMonitoringLabels, Sanitised) {
  const std::string seventy(70, 'V');
  // Keys and values are lower-cased and a run of other characters becomes one underscore, so
  // "a..b" gives "a_b". "Service-Name" and "service_name" end up as the same key; the former,
  // first in the list and in byte order, keeps its value. An empty key is dropped, and 70
  // characters are cut to 63.
  auto got = cm::SanitizeLabels({{"Service-Name", "Web API"},
                                 {"9lives", "Nine"},
                                 {"123", "dropped"},
                                 {"", "empty"},
                                 {"sourceType", "File"},
                                 {"long", seventy},
                                 {"a..b", "x--y"},
                                 {"service_name", "clean"}});
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"a_b", "x_y"},
                                                     {"lives", "nine"},
                                                     {"long", std::string(63, 'v')},
                                                     {"service_name", "web_api"},
                                                     {"sourcetype", "file"}}));
}

// Of 453 points, the first 400 fill two requests. The third takes the remaining 50 and the first
// repeated point, which makes 51, and the other two repeated points need a request each because a
// request may hold one point of a series.
TEST(CloudMonitoringRequests, AtMost200AndOnePointOfASeriesEach) {
  cm::Series series;
  for (int i = 0; i < 450; ++i) {
    cm::TimeSeries s;
    s.MetricType = "custom.googleapis.com/m";
    // A different label value makes each of the 450 points a series of its own, though they share
    // the metric type.
    s.Labels["i"] = std::to_string(i);
    s.Seconds = i;
    series.push_back(s);
  }
  // Three points of one series.
  cm::TimeSeries repeated;
  // These points differ in time alone, and time is not part of a series' identity, so they may not
  // share a request.
  repeated.MetricType = "custom.googleapis.com/r";
  for (int t = 0; t < 3; ++t) {
    repeated.Seconds = 1000 + t;
    series.push_back(repeated);
  }
  auto requests = cm::SplitRequests(series);
  // The repeated series' points come after the full requests, one request each.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].size(), 200u);
  EXPECT_EQ(requests[1].size(), 200u);
  EXPECT_EQ(requests[2].size(), 51u);
  EXPECT_EQ(requests[3].size(), 1u);
  EXPECT_EQ(requests[4].size(), 1u);
  size_t total = 0;
  std::vector<int64_t> repeated_at;
  for (size_t j = 0; j < requests.size(); ++j) {
    std::set<std::string> seen;
    for (const auto& s : requests[j]) {
      // Type and label value together identify a series in this data: "custom.googleapis.com/m17"
      // is one of the 450, while the repeated series has no label and is known by its type.
      const std::string key = s.MetricType + (s.Labels.empty() ? "" : s.Labels.begin()->second);
      EXPECT_TRUE(seen.insert(key).second) << "two points of " << key << " in request " << j;
      if (s.MetricType.ends_with("/r")) repeated_at.push_back(s.Seconds);
    }
    total += requests[j].size();
  }
  EXPECT_EQ(total, series.size());
  EXPECT_EQ(repeated_at, (std::vector<int64_t>{1000, 1001, 1002})) << "points keep their order";

  // Five points of one series alone: five requests.
  EXPECT_EQ(cm::SplitRequests(cm::Series(5, repeated)).size(), 5u);
}

TEST_F(CloudMonitoringTest, ABatchGoesOutInOrderedRequests) {
  auto p = Make("metric", Settings());
  // Two points of the series "a" and one of "b".
  ASSERT_TRUE(p->BatchPush(Batch(
      {Group("metric", "a", {Metric(1), Metric(2)}), Group("metric", "b", {Metric(3)})}, Sync())));
  ASSERT_EQ(r.server.Count(), 2u);
  // A body without a list counts as zero, so a malformed request shows up as a wrong count.
  auto count = [&](size_t i) {
    Value body = Body(i);
    const Value* list = body.Find("timeSeries");
    return list != nullptr && list->AsList() ? list->AsList()->size() : size_t{0};
  };
  EXPECT_EQ(count(0), 2u) << "a's first point and b";
  EXPECT_EQ(count(1), 1u) << "a's second point";
  std::vector<std::shared_ptr<model::ObservationGroup>> groups;
  // Two requests are already in, so these 250 series, each with a name of its own, arrive as
  // requests 2 and 3, split 200 and 50.
  for (int i = 0; i < 250; ++i) groups.push_back(Group("metric", Sprintf("g%d", i), {Metric(i)}));
  ASSERT_TRUE(p->BatchPush(Batch(groups, Sync())));
  ASSERT_EQ(r.server.Count(), 4u);
  EXPECT_EQ(count(2), 200u);
  EXPECT_EQ(count(3), 50u);
}

// All points get the same second and no labels, so two with the same type belong to one series and
// the value tells them apart.
cm::TimeSeries Point(std::string type, double value) {
  cm::TimeSeries s;
  s.MetricType = std::move(type);
  s.ProjectID = "proj-1";
  s.Seconds = 1'700'000'000;
  s.Value = value;
  return s;
}

TEST_F(CloudMonitoringTest, AFailedLaterRequestLeavesOnlyItselfAndThoseAfterIt) {
  auto p = Make("metric", Settings());
  // Three requests: a's first point with b, a's second, a's third.
  const cm::Series series{Point("a", 1), Point("b", 9), Point("a", 2), Point("a", 3)};
  ASSERT_EQ(cm::SplitRequests(series).size(), 3u);
  // The second request is refused and the third is not tried, so the server counts two. Sending
  // a's third point past its failed second would break the order of the series.
  r.server.Script({200, 400});
  output::SendOutcome out = p->Send(Background(), series);
  ASSERT_FALSE(out.ok());
  ASSERT_EQ(r.server.Count(), 2u);
  ASSERT_TRUE(out.rest) << "the first request's points are written; they are not sent again";
  const auto* rest = out.rest->Find<cm::Series>();
  ASSERT_NE(rest, nullptr);
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].Value, 2);
  EXPECT_EQ((*rest)[1].Value, 3);
  // The remaining points are counted by data set, not by metric type, so "a" appears here as
  // "metric". The two lines in the statistics are the first request's, a's first point and b.
  EXPECT_EQ(out.rest_lines, (std::map<std::string, int64_t>{{"metric", 2}}));
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->NumLines, 2);

  // The rest, sent again, keeps its order and repeats nothing the service holds.
  ASSERT_TRUE(p->Send(Background(), *rest).ok());
  ASSERT_EQ(r.server.Count(), 4u);
  EXPECT_THAT(r.server.Request(2).body, HasSubstr("\"doubleValue\":2"));
  EXPECT_THAT(r.server.Request(3).body, HasSubstr("\"doubleValue\":3"));
  EXPECT_THAT(r.server.Request(2).body, ::testing::Not(HasSubstr("\"doubleValue\":9")));

  // The first request failing leaves all of it.
  r.server.Script({400});
  out = p->Send(Background(), series);
  ASSERT_FALSE(out.ok());
  // An empty rest means that the whole payload is still to be sent, so a caller must not read it
  // as nothing left.
  EXPECT_FALSE(out.rest);
  EXPECT_EQ(r.server.Count(), 5u);

  // The send's context is the requests': once it is done, a failed request is not tried again.
  auto [done, cancel] = WithCancel(Background());
  cancel();
  // The context is done before Send begins, yet one request still goes out. The count rising from
  // five to exactly six shows that no retry follows the 503.
  r.server.Script({503});
  EXPECT_FALSE(p->Send(done, series).ok());
  EXPECT_EQ(r.server.Count(), 6u);
}

TEST_F(CloudMonitoringTest, DataSetsAndFailures) {
  {
    // The group's name decides its data set: a "metric" group called "heartbeat" is a heartbeat,
    // anything else a metric. Each pusher sends the sets it was given, and a batch with nothing to
    // send succeeds without a request.
    auto heartbeat_only = Make("heartbeat", Settings());
    ASSERT_TRUE(heartbeat_only->BatchPush(Batch(
        {Group("metric", "heartbeat", {Metric(1)}), Group("metric", "cpu", {Metric(1)})}, Sync())));
    ASSERT_EQ(r.server.Count(), 1u);
    EXPECT_THAT(r.server.Request(0).body, HasSubstr("custom.googleapis.com/heartbeat"));
    auto metric_only = Make("metric", Settings());
    ASSERT_TRUE(metric_only->BatchPush(Batch({Group("metric", "heartbeat", {Metric(1)})}, Sync())));
    EXPECT_EQ(r.server.Count(), 1u) << "a heartbeat is not a metric";
  }
  auto p = Make("metric", Settings());
  r.server.ScriptAnswers(
      {{400, R"({"error":{"message":"Points must be written in order."}})", {}}});
  auto failed = p->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync()));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("Points must be written in order."));
  // Stopping twice must succeed both times.
  ASSERT_TRUE(p->Stop(Background()));
  ASSERT_TRUE(p->Stop(Background()));

  // The points given up on count under their data sets.
  auto both = Make("metric,heartbeat", Settings());
  // One refusal is enough to lose all three points. The heartbeat and the first cpu point share
  // the first request, the second cpu point would follow in another, and nothing is sent after a
  // failure.
  r.server.Script({400});
  EXPECT_FALSE(both->BatchPush(Batch(
      {Group("metric", "heartbeat", {Metric(1)}), Group("metric", "cpu", {Metric(1), Metric(2)})},
      Sync())));
  EXPECT_EQ(both->streamer()->DroppedLines(),
            (std::map<std::string, int64_t>{{"heartbeat", 1}, {"metric", 2}}));
  ASSERT_TRUE(both->Stop(Background()));
}

TEST_F(CloudMonitoringTest, Credentials) {
  test::TempDir dir("gcm");
  test::WriteFile(dir.Path("key.json"), tokens.KeyJSON());
  cm::Settings s = Settings();
  // A key of blanks counts as no key, so the path is read instead.
  s.Key = "   ";
  s.KeyPath = dir.Path("key.json");
  auto from_file = Make("metric", s);
  ASSERT_TRUE(from_file->BatchPush(Batch({Group("metric", "cpu", {Metric(1)})}, Sync())));
  s.Key = tokens.KeyJSON();
  s.KeyPath = "/nonexistent/key.json";
  EXPECT_TRUE(Make("metric", s)) << "the key wins over the key path";

  struct Case {
    std::string key, path, error;
  };
  // Blank values are treated as missing. An unreadable file and text that is not JSON fail under
  // the same message, while JSON without the needed fields and a key that is not PEM each have
  // their own. All of them surface before a pusher is handed out, not at the first push.
  for (const auto& c : std::vector<Case>{
           {"", "",
            "no credentials provided for cloudmonitoring stream, key or keyPath must be "
            "provided"},
           {" \n", "  ", "no credentials provided"},
           {"", "/nonexistent/key.json", "failed to create cloudmonitoring client"},
           {"not json", "", "failed to create cloudmonitoring client"},
           {R"({"client_email":"a@b"})", "", "lack client_email or private_key"},
           {R"({"client_email":"a@b","private_key":"nope"})", "", "not a PEM private key"}}) {
    cm::Settings bad = Settings();
    bad.Key = c.key;
    bad.KeyPath = c.path;
    auto made = test::Started(cm::NewPusher(r.view, FeaturesOf("metric"), "gcm", bad));
    ASSERT_FALSE(made) << c.key << c.path;
    EXPECT_THAT(made.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace fq::destinations
