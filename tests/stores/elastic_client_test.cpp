// The Elasticsearch client against the fake store: bulk writes and their callbacks, flushing on
// the fake clock, single writes, authentication, signing, searches and administration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "fq/codec/json.h"
#include "model/fake_run.h"
#include "stores/aws_support.h"
#include "stores/elastic_support.h"
#include "stores/test_util.h"
#include "support/peers.h"

namespace fq::stores::elastic {
namespace {

using namespace std::chrono_literals;
using fq::test::elastic::ElasticFake;
using fq::test::elastic::Refusal;
using ::testing::HasSubstr;
using ::testing::Not;
using test::Borrowed;
using test::ErrorHas;
using test::Outcomes;

// Each test gets a fresh store, clock and log. Flush timers run on the fake clock, so a test
// decides when an interval is over.
class ElasticClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(es.Start()); }

  // Fills in the fake store when the endpoint has neither addresses nor a cloud id. An endpoint
  // with an address is used as given, even with an empty index. The options of the test are placed
  // after the defaults. Returns null after recording a failure.
  std::shared_ptr<DefaultClient> Client(std::vector<Option> more = {}, Endpoint endpoint = {}) {
    if (endpoint.Addresses.empty() && endpoint.CloudID.empty()) endpoint = test::FakeEndpoint(es);
    std::vector<Option> options{WithEndpoint(endpoint), WithClock(clock), WithLogger(Borrowed(log))};
    for (auto& o : more) options.push_back(std::move(o));
    auto c = DefaultClient::NewClient(std::move(options));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  ElasticFake es;
  FakeClock clock;
  fq::test::CaptureLogger log;
};

// An empty address leaves Addresses empty, which the cloud id cases need. The optional callback
// sets the remaining fields after address and index.
Endpoint Ep(std::string address, std::string index, const std::function<void(Endpoint&)>& more = nullptr) {
  Endpoint e;
  if (!address.empty()) e.Addresses = {std::move(address)};
  e.Index = std::move(index);
  if (more) more(e);
  return e;
}

// For endpoints whose requests must be signed; the same region has to show up in the signatures.
void InUsWest2(Endpoint& e) { e.Region = "us-west-2"; }

// The time is a fixed number of milliseconds, so the encoded document can be compared as text.
Log Doc(std::string msg) {
  Log d;
  d.Timestamp = 1704067200000;
  d.OrgID = "o1";
  d.Message = std::move(msg);
  return d;
}

TEST_F(ElasticClientTest, BulkWritesCreateDocumentsThroughTheirPipelinesAtTheirIntervals) {
  auto c = Client({WithMetricBulkIndexerEnabled(), WithHealthBulkIndexerEnabled()});
  Outcomes out;
  Log tagged = Doc("one");
  // An explicit zero has to be written as "value":0, while a value that was never set is left out
  // of the document.
  tagged.Value = 0.0;
  tagged.CustomSourceTags.K8sNamespace = "prod";
  Metric m;
  m.MetricName = "cpu";
  model::HealthEntry h;
  h.Name = "tailer";
  ASSERT_TRUE(c->BulkWriteLogEntries(Background(), {tagged, Doc("two")}, out.OnFailure(), out.OnSuccess()));
  ASSERT_TRUE(c->BulkWriteMetricEntries(Background(), {m}, out.OnFailure(), out.OnSuccess()));
  ASSERT_TRUE(c->BulkWriteHealthEntries(Background(), {h}, out.OnFailure(), out.OnSuccess()));
  // Queuing alone sends nothing; without an advance of the clock and below the size limit the
  // documents stay in the client.
  EXPECT_EQ(es.BulkRequests(), 0u);

  ASSERT_TRUE(clock.WaitForArmed(3));  // one flush timer per indexer
  // At 5 s the log and metric indexers flush, one request each, which answers two logs and one
  // metric.
  clock.Advance(5s);
  ASSERT_TRUE(out.WaitFor(3));
  EXPECT_EQ(es.BulkRequests(), 2u);  // health entries wait for their 15 s
  // Reaches 15 s in total, when the health indexer flushes its single document.
  clock.Advance(10s);
  ASSERT_TRUE(out.WaitFor(4));
  EXPECT_EQ(out.Successes(), 4u);

  auto logs = es.Documents("logs");
  ASSERT_EQ(logs.size(), 4u);
  // Grouped by pipeline because the requests of separate indexers have no fixed order. Logs
  // written in bulk name no pipeline, in contrast to single writes, which go through fq_agent_log.
  std::map<std::string, std::vector<std::string>> by_pipeline;
  for (const auto& d : logs) {
    EXPECT_EQ(d.action, "create");
    by_pipeline[d.pipeline].push_back(d.source);
  }
  ASSERT_EQ(by_pipeline[""].size(), 2u);
  EXPECT_EQ(by_pipeline[""][0],
            R"({"timestamp":1704067200000,"org_id":"o1","msg":"one","value":0,"k8s_namespace":"prod"})");
  EXPECT_EQ(by_pipeline["fq_agent_metric"], std::vector<std::string>{R"({"metric_name":"cpu"})"});
  EXPECT_EQ(by_pipeline["fq_agent_health"], std::vector<std::string>{R"({"name":"tailer"})"});

  // The counters belong to the log indexer alone: two documents in one request, without the metric
  // and health entries.
  auto stats = c->BulkLogsStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->NumAdded, 2u);
  EXPECT_EQ(stats->NumFlushed, 2u);
  EXPECT_EQ(stats->NumCreated, 2u);
  EXPECT_EQ(stats->NumRequests, 1u);
  EXPECT_TRUE(c->Stop());
  EXPECT_TRUE(c->Stop());  // once
}

TEST_F(ElasticClientTest, FlushesBySizeWithoutWaitingForTheTimer) {
  auto c = Client();
  Outcomes out;
  std::vector<Log> docs;
  // Two documents hold 2,000,002 message bytes and stay below the limit of 3,000,000; the third
  // brings them to 3,000,003 and starts a flush. The clock is never advanced, so size is the only
  // trigger.
  for (int i = 0; i < 4; ++i) docs.push_back(Doc(std::string(1'000'001, 'a' + i)));
  ASSERT_TRUE(c->BulkWriteLogEntries(Background(), docs, out.OnFailure(), out.OnSuccess()));
  ASSERT_TRUE(out.WaitFor(3));  // the third document passes 3,000,000 bytes
  EXPECT_EQ(es.BulkRequests(), 1u);
  // The fourth document has no callback yet, since it was not part of the first request.
  EXPECT_EQ(out.Total(), 3u);
  ASSERT_TRUE(c->Stop());  // flushes the fourth
  EXPECT_EQ(out.Successes(), 4u);
  EXPECT_EQ(es.BulkRequests(), 2u);
}

// Callers rely on one answer per document, whether the store refuses one item, the request fails
// as a whole or the answer cannot be matched to the documents.
TEST_F(ElasticClientTest, EveryDocumentGetsExactlyOneCallback) {
  struct Case {
    const char* name;
    // Runs after the client was built, so the fault meets the bulk request and not the client's
    // start.
    std::function<void(ElasticFake&)> arrange;
    size_t successes;
    const char* whole_error;  // every document fails with this; nullptr: per-document answers
  } cases[] = {
      {"refused items", [](ElasticFake& es) {
         es.RefuseWhere([](const Value& doc) -> std::optional<Refusal> {
           const Value* msg = doc.Find("msg");
           if (msg && msg->AsText() == "bad") return Refusal{400, "mapper_parsing_exception", "failed to parse [value]",
                                                             "number_format_exception", "For input string"};
           return std::nullopt;
         });
       },
       2, nullptr},
      {"whole-request 500", [](ElasticFake& es) { es.FailBulk(10, 500); }, 0, "status: 500"},
      {"an answer that is not JSON", [](ElasticFake& es) { es.FailBulk(1, 200, "<html>gateway</html>"); }, 0,
       "the answer is not JSON"},
      {"fewer items than documents", [](ElasticFake& es) { es.ShortBulkAnswers(1); }, 0, "the answer holds 2 items"},
      {"the store went away", [](ElasticFake& es) { es.Stop(); }, 0, "failed, err:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate store per row, because a stopped store or a standing refusal would spoil the
    // following rows.
    ElasticFake fake;
    ASSERT_TRUE(fake.Start());
    FakeClock fake_clock;
    auto client = DefaultClient::NewClient({WithEndpoint(test::FakeEndpoint(fake)), WithClock(fake_clock),
                                            WithLogger(Borrowed(log)), WithHealthReportingEnabled(nullptr, "c1")});
    ASSERT_TRUE(client);
    c.arrange(fake);
    Outcomes out;
    ASSERT_TRUE((*client)->BulkWriteLogEntries(Background(), {Doc("ok"), Doc("bad"), Doc("ok")}, out.OnFailure(),
                                               out.OnSuccess()));
    // The flush timer has to be armed before the advance, or the advance would not make it fire.
    ASSERT_TRUE(fake_clock.WaitForArmed(1));
    fake_clock.Advance(5s);
    ASSERT_TRUE(out.WaitFor(3));
    // The result of Stop does not count here, since the store may be broken. The call matters
    // because a second callback for a document would come out by the time it returns.
    ASSERT_TRUE((*client)->Stop() || true);
    EXPECT_EQ(out.Total(), 3u);  // nothing more came at Stop
    EXPECT_EQ(out.Successes(), c.successes);
    auto stats = (*client)->BulkLogsStats();  // stopped: refused
    EXPECT_FALSE(stats);
    const auto failures = out.Failures();
    if (c.whole_error == nullptr) {
      ASSERT_EQ(failures.size(), 1u);
      // The request itself succeeded, so err is empty and the reason is in the item: its status,
      // its error and the nested cause.
      EXPECT_FALSE(failures[0].err);
      EXPECT_EQ(failures[0].item.Status, 400);
      EXPECT_EQ(failures[0].item.Error.Type, "mapper_parsing_exception");
      EXPECT_EQ(failures[0].item.Error.Cause.Type, "number_format_exception");
      // A refused item is not a failed request, so the health entry still reports no bulk error.
      const Value* last = (*client)->Health().Metrics.Find("last_bulk_index_error");
      ASSERT_NE(last, nullptr);
      EXPECT_EQ(std::string(last->AsText().value_or("")), "<nil>");
      continue;
    }
    // When the request fails as a whole, each of the three documents gets the same reason together
    // with the index name. The item status stays 0, because there is no usable answer for a single
    // document.
    ASSERT_EQ(failures.size(), 3u);
    for (const auto& f : failures) {
      ASSERT_TRUE(f.err);
      EXPECT_TRUE(ErrorHas(*f.err, c.whole_error)) << f.err->message();
      EXPECT_TRUE(ErrorHas(*f.err, "index logs")) << f.err->message();
      EXPECT_EQ(f.item.Status, 0);
    }
    // A failed request, unlike a refused item, is kept as the last bulk error in the health entry.
    auto health = (*client)->Health();
    EXPECT_THAT(std::string(health.Metrics.Find("last_bulk_index_error")->AsText().value_or("")),
                HasSubstr(c.whole_error));
  }
}

TEST_F(ElasticClientTest, DocumentsThatCannotBeQueuedOrEncodedFailAtOnce) {
  // With room for one queued document, a few writes are enough to fill the queue.
  auto c = Client({WithQueueCapacity(1), WithMetricBulkIndexerEnabled()});
  es.Hold();  // the worker's first flush waits, so the queue fills
  Outcomes out;
  // Cancelled before the write on purpose. Documents still enter the queue while there is room,
  // and a full queue refuses at once instead of blocking the test.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  std::vector<Log> docs;
  // Each document alone exceeds the flush size of 3,000,000 bytes, so the first one the worker
  // takes starts a request, which the store then holds.
  for (int i = 0; i < 4; ++i) docs.push_back(Doc(std::string(3'000'001, 'a')));
  ASSERT_TRUE(c->BulkWriteLogEntries(ctx, docs, out.OnFailure(), out.OnSuccess()));
  // The worker holds at most one document and the queue one more; the rest were refused.
  const auto refused = out.Failures();
  // Two are refused when the worker took a document in time to free the queue, three when it did
  // not. The later checks use refused.size() because both results are valid.
  ASSERT_GE(refused.size(), 2u);
  ASSERT_LE(refused.size(), 3u);
  for (const auto& f : refused) {
    ASSERT_TRUE(f.err);
    EXPECT_TRUE(f.err->Is(ErrCanceled())) << f.err->message();
  }
  // Counts documents that entered the queue, not those that were offered.
  EXPECT_EQ(c->BulkLogsStats()->NumAdded, 4u - refused.size());

  Log nan = Doc("nan");
  // JSON has no form for NaN or infinity, so these documents cannot be encoded. The write call
  // itself still succeeds, and the failure arrives through the document's callback.
  nan.Value = std::numeric_limits<double>::quiet_NaN();
  Metric bad;
  bad.Value = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(c->BulkWriteLogEntries(Background(), {nan}, out.OnFailure(), out.OnSuccess()));
  ASSERT_TRUE(c->BulkWriteMetricEntries(Background(), {bad}, out.OnFailure(), out.OnSuccess()));
  // Read without waiting, because encoding fails inside the call. The list keeps growing in order,
  // so the new failures follow the refused ones.
  const auto all = out.Failures();
  ASSERT_EQ(all.size(), refused.size() + 2);
  for (size_t i = refused.size(); i < all.size(); ++i) {
    ASSERT_TRUE(all[i].err);
    EXPECT_TRUE(ErrorHas(*all[i].err, "cannot encode the document")) << all[i].err->message();
  }
  EXPECT_TRUE(log.Has("cannot encode metric entry"));
  // A document that cannot be encoded never counts as added.
  EXPECT_EQ(c->BulkLogsStats()->NumAdded, 4u - refused.size());

  // Must come before Stop, which flushes and would otherwise wait for the held request.
  es.Release();
  ASSERT_TRUE(c->Stop());
  EXPECT_EQ(out.Successes(), 4u - refused.size());
  // Four large logs, one NaN log and one infinite metric make six documents with one callback
  // each.
  EXPECT_EQ(out.Total(), 6u);
}

TEST_F(ElasticClientTest, DisabledIndexersAndStoppedClientsRefuseWithClearErrors) {
  auto c = Client();
  Outcomes out;
  // The log indexer is always there, while metrics and health need their option. Without it the
  // call is refused as a whole with a fixed error, and no document gets a callback, as the count
  // of zero below shows.
  auto metric = c->BulkWriteMetricEntries(Background(), {Metric{}}, out.OnFailure(), out.OnSuccess());
  ASSERT_FALSE(metric);
  EXPECT_TRUE(metric.error().Is(ErrMetricBulkIndexerDisabled()));
  auto health = c->BulkWriteHealthEntries(Background(), {model::HealthEntry{}}, out.OnFailure(), out.OnSuccess());
  ASSERT_FALSE(health);
  EXPECT_TRUE(health.error().Is(ErrHealthBulkIndexerDisabled()));
  EXPECT_FALSE(c->BulkMetricsStats());
  EXPECT_FALSE(c->BulkHealthStats());
  EXPECT_EQ(out.Total(), 0u);

  // No index: the client never runs and says so; Stop is harmless.
  auto manager = std::make_shared<model::testing::RecordingHealthManager>();
  // The address is set, so the helper keeps this endpoint with its empty index. The client is
  // built without an error but does not run, and it does not register with the health manager.
  auto stopped = Client({WithHealthReportingEnabled(manager, "c2")}, Ep(es.URL(), ""));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->Running());
  EXPECT_TRUE(manager->Reporters().empty());
  const Context bg = Background();
  // The null callbacks show that the stopped check comes before any use of them.
  const std::pair<const char*, std::function<Result<void>()>> refusals[] = {
      {"unable to BulkWriteLogEntries, client already stopped",
       [&] { return stopped->BulkWriteLogEntries(bg, {Doc("x")}, nullptr, nullptr); }},
      {"unable to WriteLog, client already stopped", [&] { return stopped->WriteLog(bg, Doc("x")); }},
      {"unable to UpdateLog, client already stopped", [&] { return stopped->UpdateLog(bg, {}, {}); }},
      {"unable to SearchLog, client already stopped",
       [&]() -> Result<void> {
         // Drops the search result and keeps the error, so the call fits the common Result<void>
         // signature.
         auto r = stopped->SearchLog(bg, "logs", SearchRequest{});
         return r ? Ok() : Result<void>(r.error());
       }},
      {"unable to create index, client already stopped", [&] { return stopped->CreateIndex(bg, {"i", ""}); }},
      {"unable to delete index client already stopped", [&] { return stopped->DeleteIndex(bg, "i"); }},
      {"unable to delete token client already stopped", [&] { return stopped->DeleteCustomerToken(bg, "eDp5"); }},
      {"unable to get stats client already stopped",
       [&]() -> Result<void> {
         auto r = stopped->GetIndexStats(bg, "logs");
         return r ? Ok() : Result<void>(r.error());
       }},
  };
  for (const auto& [want, call] : refusals) {
    auto r = call();
    ASSERT_FALSE(r) << want;
    // Compares the whole message, so the differences in wording between the operations are fixed
    // by this table.
    EXPECT_EQ(r.error().message(), want);
  }
  // Stopping a client that never ran succeeds.
  EXPECT_TRUE(stopped->Stop());
  // The existence check and the raw search still reach the store.
  EXPECT_EQ(stopped->IndexExist("logs"), false);
  auto raw = stopped->RawSearch(bg, "logs", "{}");
  ASSERT_TRUE(raw) << raw.error().message();
  (void)(*raw)->Close();

  // A running client registers under its id and leaves the manager again at Stop.
  auto running = Client({WithHealthReportingEnabled(manager, "c3")});
  EXPECT_TRUE(manager->Reporters().contains("c3"));
  ASSERT_TRUE(running->Stop());
  EXPECT_FALSE(manager->Reporters().contains("c3"));
}

TEST_F(ElasticClientTest, AuthenticatesWithTheKeyOrTheLoginAndNeverShowsThem) {
  const std::string url = es.URL();
  // Inserts the login just behind "://", with the at sign of the password percent-encoded. The
  // expected header is built from the decoded password "p@ss".
  const std::string with_login = std::string(url).insert(url.find("://") + 3, "ann:p%40ss@");
  struct Case {
    const char* name;
    Endpoint endpoint;
    // The exact header expected on every request. A key wins over a login when both are set, and
    // an empty text means that no header is sent.
    std::string authorization;
  } cases[] = {
      {"key over login", Ep(url, "logs", [](Endpoint& e) { e.Token = "tok", e.Username = "u", e.Password = "pw"; }),
       "ApiKey tok"},
      {"login", Ep(url, "logs", [](Endpoint& e) { e.Username = "u", e.Password = "pw"; }),
       "Basic " + codec::EncodeBase64("u:pw")},
      {"login in the address", Ep(with_login, "logs"),
       "Basic " + codec::EncodeBase64("ann:p@ss")},
      {"none", Ep(url, "logs"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    es.Clear();
    // The store answers 401 to any other header, so each successful call below also proves the
    // right one.
    es.RequireAuthorization(c.authorization);
    // Trace output is switched on so that the most detailed lines are searched for secrets as
    // well.
    fq::test::CaptureLogger seen({.trace = true});
    auto client = DefaultClient::NewClient({WithEndpoint(c.endpoint), WithClock(clock), WithLogger(Borrowed(seen))});
    ASSERT_TRUE(client);
    EXPECT_EQ((*client)->IndexExist("logs"), false);  // 404, not 401
    ASSERT_TRUE((*client)->WriteLog(Background(), Doc("x")));
    // The base URL no longer contains a login that was given in the address.
    EXPECT_EQ((*client)->BaseURL(), url);
    // Covers the requests made while the client was being built too, not just the two calls above.
    for (const auto& r : es.Requests()) EXPECT_EQ(r.header.Get("Authorization"), c.authorization);
    // Both formats are tried, because either could end up in a log line.
    const std::string printed = Sprintf("%v %+v", c.endpoint, c.endpoint);
    EXPECT_THAT(std::string((*client)->Health().Metrics.Find("addresses")->AsText().value_or("")),
                Not(HasSubstr("@")));
    // The password from the address is sought in its encoded and its decoded form.
    for (const char* secret : {"tok", "pw", "p%40ss", "p@ss"}) {
      EXPECT_THAT(printed, Not(HasSubstr(secret)));
      for (const auto& line : seen.Lines()) EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
  es.RequireAuthorization("ApiKey right");
  // A wrong key does not stop construction. The failed look at the cluster is only logged, and the
  // first real call returns the 401.
  auto wrong = Client({}, Ep(url, "logs", [](Endpoint& e) { e.Token = "wrong"; }));
  auto exists = wrong->IndexExist("logs");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(ErrorHas(exists.error(), "[401 Unauthorized]")) << exists.error().message();
  EXPECT_TRUE(log.Has("Failed to get elastic cluster info"));
}

// The part after the name and colon is base64 of host, cluster id and an optional third part,
// split by dollar signs. The cluster id goes in front of the host, and the port is 443 unless the
// host or the cluster id brings one, as 9243 and 9200 do. A cloud id without a name is accepted.
TEST(ElasticCloudID, DecodesToTheNodeURLAndIsMaskedWhenShown) {
  struct Case {
    std::string id;
    std::string url;  // empty: refused with `error`
    const char* error;
  } cases[] = {
      {"prod:" + codec::EncodeBase64("example.io$abc123$kb456"), "https://abc123.example.io:443", nullptr},
      {"prod:" + codec::EncodeBase64("example.io:9243$abc123$kb456"), "https://abc123.example.io:9243", nullptr},
      {codec::EncodeBase64("example.io$abc123:9200"), "https://abc123.example.io:9200", nullptr},
      {"prod:%%%", "", "cannot decode the cloud id"},
      {"prod:" + codec::EncodeBase64("example.io"), "", "expected the host and the cluster id"},
      {"prod:" + codec::EncodeBase64("example.io:44x$abc"), "", "bad host or port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto url = CloudIDToURL(c.id);
    if (c.error == nullptr) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.url);
      continue;
    }
    ASSERT_FALSE(url);
    EXPECT_TRUE(ErrorHas(url.error(), c.error)) << url.error().message();
    // The refused ids start with "prod:", five characters; what follows is the encoded part, which
    // the error must not repeat.
    EXPECT_THAT(url.error().message(), Not(HasSubstr(c.id.substr(5))));
  }
  EXPECT_EQ(MaskCloudID(""), "");
  // A long id keeps its first 20 characters. A short one must lose something too, so "abc" keeps
  // two of three instead of being shown whole.
  EXPECT_EQ(MaskCloudID("abc"), "ab***REDACTED***");
  EXPECT_EQ(MaskCloudID("0123456789abcdefghijklmn"), "0123456789abcdefghij***REDACTED***");
  // Only the login before the host is removed; the at sign in the path stays. Text without a login
  // comes back unchanged.
  EXPECT_EQ(StripUserInfo("https://u:p@h:1/x@y"), "https://h:1/x@y");
  EXPECT_EQ(StripUserInfo("h:9200"), "h:9200");
  Endpoint e = Ep("", "i", [](Endpoint& e) { e.CloudID = "0123456789abcdefghijklmn", e.Token = "t", e.Password = "p"; });
  // Token and password are shown as a fixed mask that does not reveal their length, and an unset
  // user name is printed as empty.
  EXPECT_EQ(Sprintf("%+v", e),
            "{CloudID:0123456789abcdefghij***REDACTED*** Addresses:[] Token:******** Username: Password:******** "
            "Index:i Region: RoleARN: ExternalID:}");
  // A cloud id that cannot be decoded is refused at construction, not at the first request.
  auto bad = DefaultClient::NewClient({WithEndpoint(Ep("", "i", [](Endpoint& e) { e.CloudID = "prod:%%%"; }))});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ErrorHas(bad.error(), "cannot decode the cloud id")) << bad.error().message();
}

TEST(ElasticSigned, EveryRequestIsSignedForTheRegion) {
  // Stands before any setup because this test depends on Node's aws4 package.
  FQ_REQUIRE_PEER(fq::test::NodePackage("aws4"), "the aws4 package");
  ElasticFake es(test::TestKeys());
  ASSERT_TRUE(es.Start());
  FakeClock clock;
  fq::test::CaptureLogger log;
  auto c = DefaultClient::NewClient(
      {WithEndpoint(Ep(es.URL(), "logs", InUsWest2)), WithClock(clock),
       WithLogger(Borrowed(log)),
       WithAWSConfig(test::BaseConfig({}, clock, test::EnvWithTestKeys(), Borrowed(log)))});
  ASSERT_TRUE(c) << c.error().message();
  Outcomes out;
  ASSERT_TRUE((*c)->BulkWriteLogEntries(Background(), {Doc("signed")}, out.OnFailure(), out.OnSuccess()));
  ASSERT_TRUE((*c)->WriteLog(Background(), Doc("single")));
  // The number comes back as the index's store size in the statistics below.
  es.AddIndex("logs", 7);
  EXPECT_EQ((*c)->IndexExist("logs"), true);
  auto stats = (*c)->GetIndexStats(Background(), "logs");
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Indices["logs"].Total.Store.Size, 7);
  ASSERT_TRUE((*c)->DeleteIndex(Background(), "logs"));
  // The clock is never advanced in this test, so Stop is what sends the bulk document. The counts
  // and the signature check have to come after it to include that request.
  ASSERT_TRUE((*c)->Stop());
  EXPECT_EQ(out.Successes(), 1u);
  EXPECT_EQ(es.AllDocuments().size(), 2u);
  // Covers the bulk request, the single write, the existence check, the statistics and the
  // deletion, so signing cannot be missing from one kind of request.
  EXPECT_TRUE(es.AllSigned());
  for (const auto& r : es.Requests()) {
    EXPECT_EQ(r.service, "es");
    EXPECT_EQ(r.region, "us-west-2");
  }

  // A region without any keys fails while the client is built, even with an empty index, so the
  // missing keys are noticed before a document is accepted.
  auto keyless = DefaultClient::NewClient({WithEndpoint(Ep(es.URL(), "", InUsWest2)),
                                           WithClock(clock), WithLogger(Borrowed(log)),
                                           WithAWSConfig(test::BaseConfig({}, clock, test::FakeEnv(), Borrowed(log)))});
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(ErrorHas(keyless.error(), "failed to retrieve creds")) << keyless.error().message();
}

TEST_F(ElasticClientTest, SingleWritesGoThroughTheirPipelinesAndRefusalsNameTheStatus) {
  auto c = Client();
  model::HealthEntry h;
  h.Name = "tailer";
  Metric m;
  m.MetricName = "cpu";
  ASSERT_TRUE(c->WriteLog(Background(), Doc("one")));
  ASSERT_TRUE(c->WriteMetric(Background(), m));
  ASSERT_TRUE(c->WriteHealthEntry(Background(), h));
  LogUpdate update;
  // Only the two fields set here may appear in the update, inside "doc"; a field sent without
  // being set could overwrite stored data.
  update.Doc.Score = 0.5;
  update.Doc.TimestampEnd = 1704067260000;
  // The id contains a space, which has to be escaped in the request path and must reach the store
  // unchanged.
  ASSERT_TRUE(c->UpdateLog(Background(), {.LogID = "id 1", .Index = "logs-o1-2024"}, update));
  // Single writes return after the store has answered, so the documents are there without waiting
  // and in the order of the calls.
  const auto docs = es.AllDocuments();
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].pipeline, "fq_agent_log");
  EXPECT_EQ(docs[1].pipeline, "fq_agent_metric");
  EXPECT_EQ(docs[2].pipeline, "fq_agent_health");
  EXPECT_EQ(docs[3].index, "logs-o1-2024");
  EXPECT_EQ(docs[3].id, "id 1");
  EXPECT_EQ(docs[3].source, R"({"doc":{"score":0.5,"timestamp_end":1704067260000}})");

  // The predicate refuses whatever document arrives, so the next write meets a conflict.
  es.RefuseWhere([](const Value&) { return std::optional<Refusal>(Refusal{409, "version_conflict_engine_exception", "document already exists", "", ""}); });
  auto refused = c->WriteLog(Background(), Doc("two"));
  ASSERT_FALSE(refused);
  // The error has the client's text, the status and the store's own answer, so the cause can be
  // read without the log.
  EXPECT_TRUE(ErrorHas(refused.error(), "unable to write entry: ")) << refused.error().message();
  EXPECT_TRUE(ErrorHas(refused.error(), "status: 409, resp: ")) << refused.error().message();
  EXPECT_TRUE(ErrorHas(refused.error(), "version_conflict_engine_exception")) << refused.error().message();
}

TEST_F(ElasticClientTest, AdministersPipelinesPoliciesTemplatesIndicesAndKeys) {
  auto c = Client();
  ASSERT_TRUE(c->AddIngestPipeline(Background(), "fq_agent_log", R"({"processors":[]})"));
  ASSERT_TRUE(c->AddILMPolicy(Background(), "fq-30d", R"({"policy":{}})"));
  ASSERT_TRUE(c->AddIndexTemplate(Background(), "fq-logs", R"({"index_patterns":["logs-*"]})"));
  // The definitions are compared as text, which shows that the client passes the caller's JSON
  // through unchanged.
  EXPECT_EQ(es.Pipelines().at("fq_agent_log"), R"({"processors":[]})");
  EXPECT_EQ(es.Policies().at("fq-30d"), R"({"policy":{}})");
  EXPECT_EQ(es.Templates().at("fq-logs"), R"({"index_patterns":["logs-*"]})");

  ASSERT_TRUE(c->CreateIndex(Background(), {"logs-o1", ""}));
  EXPECT_TRUE(es.HasIndex("logs-o1"));
  EXPECT_EQ(c->IndexExist("logs-o1"), true);
  // Creating an index that exists is an error, not a silent success. The store's answer goes into
  // the log as well as the status into the returned error.
  auto again = c->CreateIndex(Background(), {"logs-o1", ""});
  ASSERT_FALSE(again);
  EXPECT_TRUE(ErrorHas(again.error(), "unable to create index: logs-o1, status: 400")) << again.error().message();
  EXPECT_TRUE(log.Has("create index elastic error response: [400 Bad Request]"));
  ASSERT_TRUE(c->DeleteIndex(Background(), "logs-o1"));
  EXPECT_EQ(c->IndexExist("logs-o1"), false);
  // Statistics for a missing index are an error, in contrast to the existence check, which answers
  // false.
  auto missing = c->GetIndexStats(Background(), "logs-o1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(ErrorHas(missing.error(), "failed to get stats, err: [404 Not Found]")) << missing.error().message();

  auto token = c->CreateCustomerToken(Background(), "o1", "logs-o1");
  ASSERT_TRUE(token) << token.error().message();
  // The token is base64 of the key's id and its secret, joined by a colon. DeleteCustomerToken
  // depends on this form to find the id.
  EXPECT_EQ(*codec::DecodeStdBase64(*token, true), "key-1:secret-key-1");
  // Neither the secret nor the encoded token may be logged, since the token alone is enough to
  // write.
  EXPECT_FALSE(log.Has("secret-key-1"));
  EXPECT_FALSE(log.Has(*token));
  const auto keys = es.ApiKeys();
  ASSERT_EQ(keys.size(), 1u);
  // The key may create documents and nothing else, in indices that start with the customer's index
  // name or with the health prefix.
  EXPECT_EQ(keys.at("key-1"),
            R"({"name":"o1","role_descriptors":{"o1-role":{"index":[{"names":["logs-o1*","fq-agent-health*"],)"
            R"("privileges":["create_doc"]}]}}})");
  // The first three are refused for their form: not base64, too many colons, no colon. The last is
  // well formed and fails because the store does not know its id.
  const std::pair<std::string, const char*> bad_tokens[] = {
      {"not base64!", "base64"},
      {codec::EncodeBase64("a:b:c"), "expected an id and a key separated by one colon"},
      {codec::EncodeBase64("no-colon"), "expected an id and a key separated by one colon"},
      {codec::EncodeBase64("key-9:x"), "unable invalidate api key id: key-9, status: 404"},
  };
  for (const auto& [bad, want] : bad_tokens) {
    auto r = c->DeleteCustomerToken(Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(ErrorHas(r.error(), want)) << r.error().message();
  }
  // Deletes with the token exactly as it was issued, which closes the circle from creation to
  // removal.
  ASSERT_TRUE(c->DeleteCustomerToken(Background(), *token));
  EXPECT_TRUE(es.ApiKeys().empty());
}

TEST_F(ElasticClientTest, SearchesReportRefusalsOversizedAndUndecodableAnswers) {
  // The limit is low so that 300 spaces exceed it, while the good answer below still fits.
  auto c = Client({WithMaxAnswerBytes(256)});
  es.QueueSearchAnswer("logs", 200,
                       R"({"hits":{"total":{"value":1},"hits":[{"_index":"logs-1","_id":"a","_source":)"
                       R"({"timestamp":1704067200000,"org_id":"o1","msg":"hi"}}]}})");
  auto found = c->SearchLog(Background(), "logs", SearchRequest{});
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->Logs.size(), 1u);
  EXPECT_EQ(found->Logs[0].Message, "hi");
  // Logs and Metadata run in parallel: entry 0 of one describes entry 0 of the other.
  EXPECT_EQ(found->Metadata[0].LogID, "a");
  EXPECT_EQ(found->Metadata[0].Index, "logs-1");

  // The rows go through Aggregate. The bad bucket key is valid JSON of the wrong kind, an object
  // where a plain value is needed, so the refusal comes from decoding and not from parsing.
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;
  } cases[] = {
      {"missing index", 404, R"({"error":{"type":"index_not_found_exception"}})",
       "get search response elastic index: logs, err: [404 Not Found]"},
      {"too large", 200, std::string(300, ' '), "search of index logs"},
      {"not JSON", 200, "<html>", "unable decode search response, err: search of index logs"},
      {"a bad bucket key", 200, R"({"aggregations":{"result":{"buckets":[{"key":{"a":1},"doc_count":1}]}}})",
       "search of index logs"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    es.QueueSearchAnswer("logs", t.status, t.body);
    auto r = c->Aggregate(Background(), "logs", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(ErrorHas(r.error(), t.error)) << r.error().message();
  }
  // The number is taken from the aggregation named distinct_value, so a query must use that name.
  es.QueueSearchAnswer("logs", 200, R"({"aggregations":{"distinct_value":{"value":42}}})");
  auto cardinality = c->GetCardinality(Background(), "logs", "{}");
  ASSERT_TRUE(cardinality) << cardinality.error().message();
  EXPECT_EQ(*cardinality, 42);
  ASSERT_TRUE(c->Stop());
  auto after = c->GetPatternStats(Background(), "logs", "{}");
  ASSERT_FALSE(after);
  EXPECT_TRUE(ErrorHas(after.error(), "client already stopped")) << after.error().message();
}

TEST_F(ElasticClientTest, StopGivesTheHealthFlushTwoSecondsAndJoinsTheErrors) {
  auto c = Client({WithHealthBulkIndexerEnabled()});
  Outcomes out;
  model::HealthEntry h;
  h.Name = "tailer";
  // The document stays in the client, because the clock has not moved; Stop has to flush it.
  ASSERT_TRUE(c->BulkWriteHealthEntries(Background(), {h}, out.OnFailure(), out.OnSuccess()));
  // Held before Stop begins, so that the flush cannot be answered before its deadline.
  es.Hold();
  // Atomic because the loop below polls it while the other thread sets it. The result in stopped
  // is read only after the join.
  std::atomic<bool> done{false};
  Result<void> stopped = Ok();
  // Stop blocks until its flush ends, so it needs its own thread while the test moves the clock.
  std::thread stopper([&] {
    stopped = c->Stop();
    done = true;
  });
  // Run the clock until the health deadline passes, then let the request in flight end.
  bool released = false;
  // The bound keeps this polling loop finite when Stop makes no progress.
  for (long i = 0; !done && i < 100'000'000; ++i) {
    // The log line shows that the deadline has passed. Releasing earlier would let the flush
    // succeed, and there would be no error left to check.
    if (!released && log.Has("did not finish in time")) {
      es.Release();
      released = true;
    }
    // Jumps to the next armed timer. When none is armed it returns false, and the yield lets the
    // stopping thread get far enough to arm one.
    if (!clock.AdvanceToNext()) std::this_thread::yield();
  }
  stopper.join();
  ASSERT_TRUE(released);
  ASSERT_FALSE(stopped);
  // The error names the indexer that failed to close and keeps the deadline as its cause.
  EXPECT_TRUE(ErrorHas(stopped.error(), "closing the bulk health indexer")) << stopped.error().message();
  EXPECT_TRUE(ErrorHas(stopped.error(), "context deadline exceeded")) << stopped.error().message();
  EXPECT_EQ(out.Total(), 1u);  // the document's request was answered before Stop returned
}

}  // namespace
}  // namespace fq::stores::elastic
