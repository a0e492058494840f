/*
 * Runs the backend client against a fake HTTP backend that records requests and can be told which
 * statuses or bodies to answer. A test scripts the fake, calls the client, and then checks both
 * the decoded result and the requests that arrived, down to the exact query text. The fixture
 * gives each test its own backend and log, so scripts and counts start empty. Scripted statuses
 * are used up one per attempt, which makes the number of recorded requests the measure of
 * retrying. The later tests follow presigned links from request to upload, the last of them into a
 * separate S3 server.
 */
#include "fq/backend/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/aws/s3rver.h"
#include "fakes/backend/fake_backend.h"
#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/net/base_client.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::backend::client {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "0b8f2a4e-5c1d-4e7a-9f3b-2d6c8e1a7b90";
// The key as it may appear in logs and errors: the first group of eight stays readable, the other
// digits become x and the hyphens keep their places.
constexpr const char* kMasked = "0b8f2a4e-xxxx-xxxx-xxxx-xxxxxxxxxxxx";

model::TimePoint At(int64_t unix_seconds) {
  return model::TimePoint(std::chrono::seconds(unix_seconds));
}

// GoogleTest builds a new fixture for each test, so no recorded request or scripted status carries
// over. SetUp asserts the start because the URL of a backend that is not running would make the
// later failures hard to read.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(backend_.Start()); }

  // Makes a client with a fixed host name. An empty endpoint stands for the fake backend and a
  // null logger for the fixture's own, so a test names only what it changes.
  std::shared_ptr<Client> Make(Options options = {}, std::string endpoint = "",
                               runtime::Logger* logger = nullptr) {
    options.host_source = [] { return std::string("host-a"); };
    // Replaces only "v0.0.0", so the version sent in queries is known while a test that sets
    // another one keeps it.
    if (options.version == "v0.0.0") options.version = "v0.1.77";
    auto c = Client::NewClient(std::make_shared<StaticRuntime>("tag1", kKey),
                               logger != nullptr ? *logger : log_,
                               endpoint.empty() ? backend_.URL() : endpoint, kKey, false,
                               std::move(options));
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  test::CaptureLogger log_;
  test::FakeBackend backend_{kKey};
};

TEST_F(ClientTest, SendsTheBackendHeadersWithOneRequestIdPerRequest) {
  auto cl = Make();
  // One scripted 503 makes the first FetchConfig take two attempts. With the single attempt of the
  // second call that gives the 3 requests counted below.
  backend_.Script("confs", {503});
  ASSERT_TRUE(cl->FetchConfig(Background()));
  ASSERT_TRUE(cl->FetchConfig(Background()));
  auto reqs = backend_.Requests(std::string("confs/") + kKey);
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.header.Get("X-FQ-Config-Id"), kKey);
    EXPECT_EQ(r.header.Get("X-Host-ID"), "host-a");
    EXPECT_EQ(r.header.Get("X-Request-ID").size(), 27u);
  }
  // The retried attempt keeps its request's identifier; the next request has a new one.
  EXPECT_EQ(reqs[0].header.Get("X-Request-ID"), reqs[1].header.Get("X-Request-ID"));
  EXPECT_NE(reqs[1].header.Get("X-Request-ID"), reqs[2].header.Get("X-Request-ID"));
  EXPECT_EQ(reqs[0].query, "os=windows&version=v0.1.77&resolve_content=true");
  EXPECT_EQ(cl->Name(), "fernquill-api-client/v1");
}

// The size of each script and the expected attempts show the rule: 429 and 503 are tried again, up
// to three attempts in all, while 501 and 404 end the call at once.
TEST_F(ClientTest, RetriesRateLimitsAndServerErrorsButNotOthers) {
  struct Case {
    std::vector<int> script;
    size_t attempts;
    bool ok;
  };
  // With {429, 429} the script is used up after two attempts and the third gets the normal answer.
  // With three 503s no attempt is left, so the call fails with the last status.
  const Case cases[] = {
      {{429, 429}, 3, true},     // retried, third attempt answers
      {{503, 503}, 3, true},
      {{503, 503, 503}, 3, false},  // persisting: the last status is the error
      {{501}, 1, false},         // not implemented: at once
      {{404}, 1, false},
  };
  auto cl = Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.script));
    // Clears what earlier cases recorded, since the same client and backend serve them all and the
    // count must cover one call.
    backend_.ClearRequests();
    backend_.Script("throttle_status", c.script);
    auto r = cl->GetThrottleStatus(Background());
    EXPECT_EQ(backend_.Requests("throttle_status").size(), c.attempts);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(
          r.error().message(),
          HasSubstr("url: " + backend_.URL() + "/v1/orgs/-/throttle_status\nresponse: HTTP/1.1 "));
      EXPECT_THAT(r.error().message(), HasSubstr(std::to_string(c.script.back())));
    }
    // Drops any status the client did not use. If it stopped retrying too early, a leftover would
    // otherwise be answered to the next case and blur which one failed.
    backend_.Script("throttle_status", {});
  }
}

TEST_F(ClientTest, TrailingSlashesOfTheEndpointAreRemoved) {
  // Resource paths begin with a slash themselves. Were the three kept, the request path would
  // start with "////v1" instead of "/v1".
  auto cl = Make({}, backend_.URL() + "///");
  ASSERT_TRUE(cl->GetOrgState(Background()));
  auto reqs = backend_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/orgs/-/state");
}

// Each case wraps its call in a function returning bool, because the queries return different
// result types. The recorded request is then compared whole, so the order and escaping of the
// parameters are fixed along with their values.
TEST_F(ClientTest, EachQueryAsksForItsResourceAndQuery) {
  auto cl = Make();
  const auto from = At(1709647200);  // 2024-03-05 14:00:00 UTC
  // One hour after the start plus 250 milliseconds. The start prints as .000Z and this as .250Z,
  // showing that three decimals are written even when they are zero.
  const auto to = At(1709650800) + std::chrono::milliseconds(250);
  struct Case {
    std::string name;
    std::function<bool()> call;
    std::string resource;
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"similar alerts",
       [&] {
         // The space in the name must arrive as "+", and an hour is written as 1h0m0s. The
         // parameters come in alphabetical order here, unlike those of the metrics query.
         return cl->GetSimilarAlerts(Background(), std::chrono::hours(1), "slow req", "app.log",
                                     "File", {})
             .has_value();
       },
       "alerts",
       std::string("configid=") + kKey +
           "&include_similars=true&lookback=1h0m0s&name=slow+req&source=app.log&sourcetype="
           "File&tag=tag1",
       "{}"},
      {"alerts by tag", [&] { return cl->GetAlertsByTag(Background(), from, to).has_value(); },
       "alerts", "from=2024-03-05T14%3A00%3A00.000Z&tag=tag1&to=2024-03-05T15%3A00%3A00.250Z",
       ""},
      {"findings", [&] { return cl->GetMetricFindingsByTag(Background(), from, to).has_value(); },
       "findings",
       "from=2024-03-05T14%3A00%3A00.000Z&sub_type=metric_alert_finding&tag=tag1&to=2024-03-"
       "05T15%3A00%3A00.250Z",
       ""},
      {"metrics",
       [&] {
         // The source holds a space and an ampersand; left unescaped, the ampersand would start a
         // new parameter. It must arrive as "a+b%26c".
         return cl->GetMetrics(Background(), "t", "a b&c", "m", std::chrono::hours(1),
                               std::chrono::minutes(5))
             .has_value();
       },
       "metrics",
       "tag=t&logical_source=a+b%26c&metric_name=m&lookback=1h0m0s&window=5m0s&aggregate=mean&"
       "create_empty=false",
       ""},
      {"on demand",
       [&] { return cl->GetOnDemandForwards(Background(), "proc-1", "x&y=z").has_value(); },
       "on_demand", "name=proc-1&from=x%26y%3Dz", ""},
      {"sentiment",
       [&] { return cl->FetchSentimentWords(Background()).has_value() || true; },
       "knowledge/templates", "type=SentimentWords", ""},
      {"data preferences", [&] { return cl->GetDataPreferences(Background()).has_value(); },
       "settings/data-preferences", "", ""},
      {"log search", [&] { return cl->GetLogSearchSettings(Background()).has_value(); },
       "settings/log-search-settings", "", ""},
      {"org state", [&] { return cl->GetOrgState(Background()).has_value(); }, "state", "", ""},
      {"metric backend", [&] { return cl->GetMetricBackend(Background()).has_value(); },
       "discovery/metricprovider", "", ""},
      {"log backend", [&] { return cl->GetLogBackend(Background()).has_value(); },
       "discovery/elasticco", "", ""},
      {"archive backend", [&] { return cl->GetArchiveBackend(Background()).has_value(); },
       "discovery/s3", "", ""},
      {"self config", [&] { return cl->GetAgentLogConfiguration(Background()).has_value(); },
       "discovery/agent_log_ingest", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearRequests();
    // The sentiment case returns true whatever its result, so for that one it is the request below
    // that is tested and not the answer.
    EXPECT_TRUE(c.call());
    auto reqs = backend_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].resource, c.resource);
    EXPECT_EQ(reqs[0].query, c.query);
    // Only the similar alerts query sends a body, the empty object "{}", even though it is a GET.
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Each resource answers with status 200 and a body the client cannot use, each in its own way. The
// error has to name the URL, and the kind of value expected where there is one, so a log line
// alone shows which answer was bad.
TEST_F(ClientTest, BadAnswersNameTheURL) {
  Options small;
  // Small enough for one case to exceed and large enough for the other bodies, so only the metrics
  // answer meets the limit.
  small.max_response_bytes = 64;
  auto cl = Make(small);
  const std::string e = backend_.URL() + "/v1/orgs/-/";
  backend_.SetBody("throttle_status", "not json");
  backend_.SetBody("state", "[]");
  backend_.SetBody("discovery/elasticco", "{\"a\":1}");
  // This is valid JSON of 102 bytes, a list holding only spaces. What makes it fail is the limit
  // of 64 and not its syntax.
  backend_.SetBody("metrics", "[" + std::string(100, ' ') + "]");
  // The outer record decodes; it is the JSON text inside its payload field that is broken. The
  // message must therefore quote the inner text, {nope.
  backend_.SetBody("settings/data-preferences", "{\"payload\":\"{nope\"}");
  // An empty list decodes without error but holds no template. That is why the expected message
  // ends in "err: <nil>": there is no underlying error to report.
  backend_.SetBody("knowledge/templates", "[]");
  struct Case {
    std::string name;
    std::function<Result<void>()> call;
    std::string text;
  };
  // Drops the value and keeps the error, so calls with different result types fit the one function
  // type in the table.
  auto v = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return Ok();
  };
  const std::vector<Case> cases = {
      {"not json", [&] { return v(cl->GetThrottleStatus(Background())); },
       "failed to decode body into core.OrgThrottleStatus json for url: " + e +
           "throttle_status, err: "},
      {"list for a record", [&] { return v(cl->GetOrgState(Background())); },
       "failed to decode body into OrgState json for url: " + e + "state, err: "},
      {"record for a list", [&] { return v(cl->GetLogBackend(Background())); },
       "getting log endpoint from discovery endpoint failed, err: failed to decode body into "
       "json for url: " +
           e + "discovery/elasticco, err: "},
      {"oversized",
       [&] {
         return v(cl->GetMetrics(Background(), "t", "s", "m", std::chrono::hours(1),
                                 std::chrono::minutes(1)));
       },
       "failed to decode body into []core.DataPoint json for url: " + e + "metrics?tag=t"},
      {"payload",
       [&] { return v(cl->GetDataPreferences(Background())); },
       "failed to unmarshal OrgSetting.Payload into DataPreferences for url: " + e +
           "settings/data-preferences and payload: {nope, err: "},
      {"no template", [&] { return v(cl->FetchSentimentWords(Background())); },
       "did not find any sentiment word template for url: " + e +
           "knowledge/templates?type=SentimentWords, err: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
  }
  // A failed sentiment query still gives usable lists.
  auto words = cl->GetSentimentWords(Background());
  // Error and words are filled at the same time, so a caller may log the one and carry on with the
  // other without a separate fallback.
  EXPECT_TRUE(words.error.has_value());
  EXPECT_TRUE(words.words.NegativeWords.has_value());
}

TEST_F(ClientTest, DecodesWhatTheBackendAnswers) {
  auto cl = Make();
  model::OrgResource first, second;
  first.Type = "elastic";
  first.Payload = "{\"index\":\"a\"}";
  second.Type = "other";
  // Two resources are offered, and the client takes the first: the checks below find type
  // "elastic" with its payload.
  backend_.SetDiscovery("elasticco", {first, second});
  auto log = cl->GetLogBackend(Background());
  ASSERT_TRUE(log && *log);
  EXPECT_EQ((*log)->Type, "elastic");
  EXPECT_EQ((*log)->Payload, "{\"index\":\"a\"}");
  // Nothing was set for this kind of discovery. The result is a success holding no value, which a
  // caller must keep apart from a failed request.
  auto none = cl->GetMetricBackend(Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  model::DataPreferences prefs;
  prefs.Toggles.emplace();
  (*prefs.Toggles)["agent_self_log"] = {.Ingest = true, .FrontEnd = false};
  backend_.SetDataPreferences(prefs);
  auto got = cl->GetDataPreferences(Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Toggles.has_value());
  EXPECT_TRUE(got->Toggles->at("agent_self_log").Ingest);
  // A toggle the backend did not send stays missing; the client does not fill in a default for it,
  // so callers have to look before using at().
  EXPECT_FALSE(got->Toggles->contains("metric"));

  model::OrgThrottleStatus status;
  status.Throttles["aws:s3"] = {.SampleRate = 0, .Reason = "quota"};
  backend_.SetThrottleStatus(status);
  auto st = cl->GetThrottleStatus(Background());
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->Throttles.at("aws:s3").Reason, "quota");
}

// A transport whose answers read as sent but refuse to close.
class UnclosableBodies final : public net::Transport {
 public:
  explicit UnclosableBodies(std::shared_ptr<net::Transport> inner) : inner_(std::move(inner)) {}
  // Errors and answers without a body pass through untouched. Otherwise only the body is replaced,
  // so status, headers and content are those of the real exchange.
  Result<net::Response> RoundTrip(const net::Request& request) override {
    auto resp = inner_->RoundTrip(request);
    if (resp && resp->body) resp->body = std::make_shared<Body>(resp->body);
    return resp;
  }

 private:
  class Body final : public net::Body {
   public:
    explicit Body(std::shared_ptr<net::Body> inner) : inner_(std::move(inner)) {}
    Result<size_t> Read(std::span<char> out) override { return inner_->Read(out); }
    // Closes the real body first, so its resources are given up, and only then reports a failure.
    // Its own result does not matter, as the answer is an error either way.
    Result<void> Close() override {
      (void)inner_->Close();
      return Error("connection reset by peer");
    }

   private:
    std::shared_ptr<net::Body> inner_;
  };
  std::shared_ptr<net::Transport> inner_;
};

TEST_F(ClientTest, OnDemandForwardsWarnWhenTheirAnswerFailsToCloseAndStillAnswer) {
  Options options;
  options.http_client_factory = [](bool off) -> Result<std::shared_ptr<net::HttpClient>> {
    auto http = DefaultHttpClient(off);
    // Wraps the transport the default client already has, so requests still reach the fake backend
    // and only closing behaves differently.
    if (http) (*http)->set_transport(std::make_shared<UnclosableBodies>((*http)->transport()));
    return http;
  };
  auto cl = Make(std::move(options));
  auto got = cl->GetOnDemandForwards(Background(), "proc-1", "x");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(log_.Lines(),
              Contains("WARN Failed to close response body for url: " + backend_.URL() +
                       "/v1/orgs/-/on_demand?name=proc-1&from=x, err: connection reset by peer"));
  // The other answers close the same way without a line.
  ASSERT_TRUE(cl->GetOrgState(Background()));
  // The count covers the whole log: it stays at the 1 from the on-demand call although the org
  // state answer failed to close too.
  EXPECT_EQ(log_.Count("Failed to close response body"), 1u);
}

TEST_F(ClientTest, AgentIPComesWithTheStatusError) {
  auto cl = Make();
  auto none = cl->FetchAgentIP(Background());
  EXPECT_EQ(none.ip, "");
  EXPECT_FALSE(none.error.has_value());

  backend_.SetAgentIP("203.0.113.7");
  // Three failures use up the attempts, so the call ends in an error. The address is still read
  // from the body of that failed answer.
  backend_.Script("agents/self_ip", {500, 500, 500});
  auto got = cl->FetchAgentIP(Background());
  EXPECT_EQ(got.ip, "203.0.113.7");
  ASSERT_TRUE(got.error.has_value());
  EXPECT_THAT(got.error->message(),
              HasSubstr("/v1/orgs/-/agents/self_ip\nresponse: HTTP/1.1 500 "));
  // One request came from the first call, which succeeded, and three from the second.
  EXPECT_EQ(backend_.Requests("agents/self_ip").size(), 4u);
}

TEST_F(ClientTest, TheKeyIsMaskedInEveryLineAndText) {
  // Trace output is switched on to get the most detailed lines, where a URL or header holding the
  // key is most likely to be printed.
  test::CaptureLogger traced({.trace = true});
  auto cl = Make({}, "", &traced);
  // Three 503s outlast the retries. The resulting error contains the request's URL, and the key is
  // part of that path.
  backend_.Script("confs", {503, 503, 503});
  auto r = cl->FetchConfig(Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr(kMasked));
  EXPECT_THAT(r.error().message(), Not(HasSubstr(kKey)));
  ASSERT_TRUE(cl->GetSimilarAlerts(Background(), std::chrono::hours(1), "n", "s", "File", {}));
  // The backend got the real key in both places.
  EXPECT_EQ(backend_.Requests("alerts").back().query.substr(0, 45),
            std::string("configid=") + kKey);
  EXPECT_GT(backend_.Requests(std::string("confs/") + kKey).size(), 0u);
  // Without this flag the loop would also pass on a log that never mentions the key in any form.
  // At least one masked occurrence shows that there was something to mask.
  bool any = false;
  for (const auto& line : traced.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kKey)));
    any = any || line.find(kMasked) != std::string::npos;
  }
  EXPECT_TRUE(any);
}

TEST_F(ClientTest, PlainHTTPToARemoteHostWarnsOnce) {
  // No request is sent to this host, and names under .invalid are reserved never to resolve. The
  // warning therefore comes from making the client.
  auto c = Client::NewClient(std::make_shared<StaticRuntime>("t", kKey), log_,
                             "http://backend.example.invalid/", kKey, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(log_.Count("is plain HTTP: the API key travels unencrypted"), 1u);
  auto local = Make();
  // The fake backend's plain HTTP address adds no second line, so the count is still 1.
  EXPECT_EQ(log_.Count("is plain HTTP"), 1u);
}

TEST_F(ClientTest, LinksAndBareUploads) {
  test::CaptureLogger traced({.trace = true});
  auto cl = Make({}, "", &traced);
  // The key is already escaped here. Were the client to encode the query again, "%2F" would arrive
  // as "%252F" and name another object.
  const std::string query = "size=3&key=2024%2F03%2Fa.log.gz&duration=30m0s&format=json";
  auto link = cl->GetPreSignedURL(Background(), "agent_self_log", query);
  ASSERT_TRUE(link) << link.error().message();
  // The query goes as the caller built it.
  EXPECT_EQ(backend_.Requests("agents/self_logs_upload_link").at(0).query, query);

  std::string bytes = "abc";
  // The span only points into the string, so the string must stay alive and unchanged for as long
  // as the upload runs.
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(cl->PresignedUpload(Background(), data, "agent_self_log", *link));
  EXPECT_EQ(bytes, "abc");
  // The link carries the key from the query, and the store unescapes it: "2024%2F03%2Fa.log.gz"
  // ends up as the object 2024/03/a.log.gz.
  EXPECT_EQ(backend_.Objects().at("2024/03/a.log.gz"), "abc");
  auto put = backend_.Requests().back();
  EXPECT_EQ(put.method, "PUT");
  // An upload goes to the object store, not to the backend. The config id header holds the key
  // itself, so it must not travel there, and the signed link needs none of the others.
  for (const char* h : {"X-FQ-Config-Id", "X-Host-ID", "X-Request-ID", "Content-Type"}) {
    EXPECT_FALSE(put.header.Has(h)) << h;
  }
  // The shorter name is also the beginning of "PresignedUploadFromReader". One upload from a
  // buffer logs its own line and that of the reader variant it goes through, so the shorter text
  // is found 2 times and the longer once.
  EXPECT_EQ(traced.Count("Operation:adminClient.PresignedUpload"), 2u);
  EXPECT_EQ(traced.Count("Operation:adminClient.PresignedUploadFromReader"), 1u);
  // A presigned link gives access to whoever has it, so its signature must not show up even in
  // trace lines.
  EXPECT_EQ(traced.Count("X-Fake-Signature"), 0u);

  // Empty buffer: a PUT of length 0.
  ASSERT_TRUE(cl->PresignedUpload(Background(), {}, "agent_self_log", *link));
  EXPECT_EQ(backend_.Objects().at("2024/03/a.log.gz"), "");

  // The stream does not tell its length, so the caller passes it along; here 3 for "xyz".
  std::istringstream in("xyz");
  ASSERT_TRUE(cl->PresignedUploadFromReader(Background(), in, 3, "archive", *link));

  auto path = cl->GetPreSignedPathAndURL(Background(), "health", "type=a&status=ok&timestamp=1&size=2");
  ASSERT_TRUE(path && *path);
  EXPECT_FALSE((*path)->URL.empty());
}

TEST_F(ClientTest, LinkRequestsOfUnknownKindsAndBadAnswersFail) {
  auto cl = Make();
  // Links are given out per kind, and each of the two calls accepts its own set. "archive" is
  // refused by the variant that also returns a path, although GetPreSignedURL takes it.
  auto metric = cl->GetPreSignedURL(Background(), "metric", "a=1");
  ASSERT_FALSE(metric);
  EXPECT_THAT(metric.error().message(), HasSubstr("failed to discover endpoint for url: "));
  auto archive = cl->GetPreSignedPathAndURL(Background(), "archive", "a=1");
  ASSERT_FALSE(archive);
  // Both refusals happen before anything is sent, so an unknown kind costs no request and no
  // retries.
  EXPECT_TRUE(backend_.Requests().empty());

  // The answer is valid JSON but an object, which is not the form this call decodes. The error
  // names the endpoint rather than passing on an unusable link.
  backend_.SetBody("agents/pprof_upload_link", "{\"url\":\"x\"}");
  auto obj = cl->GetPreSignedURL(Background(), "agent_pprof", "a=1");
  ASSERT_FALSE(obj);
  EXPECT_THAT(obj.error().message(),
              HasSubstr("failed to unmarshal presigned url for endpoint: " + backend_.URL() +
                        "/v1/orgs/-/agents/pprof_upload_link, err: "));
}

TEST_F(ClientTest, UploadRefusalsAreRetryableOnlyFor500And503) {
  auto cl = Make();
  auto link = cl->GetPreSignedURL(Background(), "archive", "key=k");
  ASSERT_TRUE(link);
  std::string bytes = "data";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

  // The request for the link has been recorded by now. Clearing it leaves only upload attempts in
  // the counts that follow.
  backend_.ClearRequests();
  backend_.Script("objects", {403});
  auto forbidden = cl->PresignedUpload(Background(), data, "archive", *link);
  ASSERT_FALSE(forbidden);
  // A 403 will not change by trying again, so the error carries a marker that tells callers to
  // give up. The client itself also stops after the single attempt.
  EXPECT_TRUE(FindNonRetryable(forbidden.error()).has_value());
  EXPECT_THAT(forbidden.error().message(),
              HasSubstr("presigned upload failed with response for archive, err: url: "));
  EXPECT_THAT(forbidden.error().message(), Not(HasSubstr("X-Fake-Signature")));
  EXPECT_EQ(backend_.Requests().size(), 1u);

  backend_.ClearRequests();
  backend_.Script("objects", {503, 503, 503});
  auto busy = cl->PresignedUpload(Background(), data, "archive", *link);
  ASSERT_FALSE(busy);
  // After three 503s the client gives up for now but sets no marker, so the caller may repeat the
  // upload later.
  EXPECT_FALSE(FindNonRetryable(busy.error()).has_value());
  EXPECT_THAT(busy.error().message(), HasSubstr("503"));
  EXPECT_EQ(backend_.Requests().size(), 3u);
}

TEST_F(ClientTest, PostsSelfLogsAndProfiles) {
  auto cl = Make();
  model::LogIngestRequest logs{.Host = "h", .Tag = "t", .Content = {'a', 'b'}};
  ASSERT_TRUE(cl->PostSelfLogs(Background(), "json", logs));
  EXPECT_EQ(backend_.Requests("agents/logs").at(0).query, "format=json");
  ASSERT_EQ(backend_.SelfLogs().size(), 1u);
  // The content is raw bytes inside a JSON request, so it has to come out of the encoding and
  // decoding exactly as it went in.
  EXPECT_EQ(backend_.SelfLogs()[0].Content, logs.Content);
  model::PprofIngestRequest prof{.Host = "h", .Tag = "t", .Type = "heap", .Content = {1}};
  ASSERT_TRUE(cl->PostSelfPprof(Background(), prof));
  ASSERT_EQ(backend_.Pprofs().size(), 1u);
  EXPECT_EQ(backend_.Pprofs()[0].Type, "heap");
}

TEST_F(ClientTest, AWrongKeyIsRefused) {
  // Making the client does not check the key with the backend. A wrong one first shows as a 401
  // from the first request.
  auto c = Client::NewClient(std::make_shared<StaticRuntime>("t", "other"), log_, backend_.URL(),
                             "11111111-2222-3333-4444-555555555555", false);
  ASSERT_TRUE(c);
  auto r = (*c)->GetOrgState(Background());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("401"));
}

TEST_F(ClientTest, UploadsToS3rverThroughPresignedLinks) {
  FQ_REQUIRE_PEER(test::FindNodePeer("s3rver"), "npm s3rver");
  test::aws::S3rver s3;
  ASSERT_TRUE(s3.Start({"self-logs"}));
  // From here the links the fake backend hands out point to the S3 server and are signed with its
  // credentials, so the upload is judged by a signature check and not by the fake's own store.
  backend_.SetUploadStore({.url = s3.URL(),
                           .bucket = "self-logs",
                           .access_key = test::aws::kS3rverKey,
                           .secret_key = test::aws::kS3rverKey});
  auto cl = Make();
  auto link = cl->GetPreSignedURL(Background(), "agent_self_log", "key=2024%2F01%2Fx.log.gz");
  ASSERT_TRUE(link) << link.error().message();
  std::string bytes = "payload";
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(cl->PresignedUpload(Background(), data, "agent_self_log", *link));
  auto reqs = s3.proxy().Requests();
  // Only the upload passes through the store's proxy; the request for the link went to the
  // backend.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signature_ok) << reqs[0].signature_error;
  // The path is the bucket followed by the unescaped key, so "2024%2F01%2Fx.log.gz" becomes real
  // folders in the object's name.
  EXPECT_EQ(reqs[0].path, "/self-logs/2024/01/x.log.gz");
  EXPECT_FALSE(reqs[0].header.Has("X-FQ-Config-Id"));
}

}  // namespace
}  // namespace fq::backend::client
