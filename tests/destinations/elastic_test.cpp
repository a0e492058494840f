// The Elasticsearch destination against the fake Elasticsearch: routing of a batch into
// documents, raw lines and APM bodies; send-as-is with and without FQ metadata; alerts; the
// APM intake's requests (against the capture server); construction refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "destinations/destination_support.h"
#include "fakes/elastic/elastic_fake.h"
#include "fq/codec/json.h"
#include "fq/destinations/elastic/elastic.h"
#include "fq/destinations/register.h"
#include "fq/output/config_id.h"
#include "support/temp_dir.h"

namespace fq::destinations::elastic {
namespace {

using namespace testing;
using fq::test::elastic::ElasticFake;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs `f`, which waits for a bulk flush, on a task of its own while the run's clock moves by
// the flush interval, until `f` returns.
template <class F>
auto WhileFlushing(FakeClock& clock, F f) {
  auto fut = std::async(std::launch::async, std::move(f));
  while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    clock.Advance(std::chrono::seconds(5));
  }
  return fut.get();
}

std::string Text(const Value& doc, std::string_view key) {
  const Value* v = doc.Find(key);
  return v != nullptr && v->IsText() ? std::string(*v->AsText()) : std::string("<none>");
}

model::Observation Tagged(model::Observation o, std::map<std::string, std::string> tags) {
  o.Tags = std::move(tags);
  return o;
}

struct ElasticDest : ::testing::Test {
  TestRun t;
  ElasticFake es;
  std::shared_ptr<Pusher> p;

  void SetUp() override { ASSERT_TRUE(es.Start()); }
  void TearDown() override {
    if (p) {
      EXPECT_TRUE(p->Stop(Background()));
    }
  }
  Settings Base() {
    Settings s;
    s.Address = {es.URL()};
    s.Index = "logs";
    // The run's clock moves fast while a send waits: the wait must not end on it.
    s.BulkIndexerAsyncWriteTimeoutInterval = std::chrono::hours(1);
    return s;
  }
  void Make(Settings s, std::string features = "log,metric,fqac,alert,cluster_sample") {
    auto made = test::Started(NewPusher(t.view, FeaturesOf(features), "es", s));
    ASSERT_TRUE(made) << made.error().message();
    p = *made;
  }
  Result<void> Push(model::Observations b) {
    b.PushOptions.SyncMode = true;
    return WhileFlushing(t.run.clock, [&] { return p->BatchPush(b); });
  }
};

TEST_F(ElasticDest, BatchRoutesDocumentsAndApmBodies) {
  Settings s = Base();
  s.APMServerURL = t.server.URL("/apm/");
  s.APMToken = "apm-secret";
  Make(s);
  auto logs = Group("log", "app", {Line("GET /"),
                                   Tagged(Line("{\"metadata\":{}}\n{\"span\":{}}"),
                                          {{"elastic-apm-log", "true"}}),
                                   Tagged(Line("not apm"), {{"elastic-apm-log", "True"}})});
  logs->Attributes->CustomTags["app"] = "shop";
  auto metrics = Group("metric", "cpu", {Metric(0)});
  auto heartbeat = Group("metric", "heartbeat", {Metric(1)});  // "heartbeat" is not enabled
  ASSERT_TRUE(Push(Batch({logs, metrics, heartbeat})));

  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].action, "create");
  EXPECT_EQ(docs[0].source,
            Sprintf(R"({"timestamp":1704164645678,"conf_id":"%s","tag":"test-tag","host":"host#1",)"
                    R"("src_type":"File","src_name":"/var/log/app.log","type":"log","name":"app",)"
                    R"("msg":"GET /","logical_source":"File,/var/log/app.log","app":"shop"})",
                    output::PublicConfigID("cfg-1")))
      << "the configuration id leaves only in its public form";
  EXPECT_EQ(Text(docs[1].doc, "msg"), "not apm") << "only the exact tag \"true\" is an APM body";
  EXPECT_EQ(Text(docs[2].doc, "name"), "cpu");
  EXPECT_THAT(docs[2].source, HasSubstr(R"("value":0)")) << "a zero value is written";

  ASSERT_EQ(t.server.Count(), 1u);
  auto req = t.server.Request(0);
  EXPECT_EQ(req.path, "/apm/intake/v2/events");
  EXPECT_EQ(req.header.Get("Content-Encoding"), "deflate");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(req.header.Get("User-Agent"), Sprintf("fernquill-agent/%s", kAgentBuildVersion));
  EXPECT_EQ(req.header.Get("Authorization"), "Bearer apm-secret");
  EXPECT_EQ(t.server.Body(0), "{\"metadata\":{}}\n{\"span\":{}}");
}

TEST_F(ElasticDest, ApmRecordsWithoutAServerAreDroppedAndNothingIsPushed) {
  Make(Base());
  auto logs = Group("log", "app", {Tagged(Line("{}"), {{"elastic-apm-log", "true"}})});
  auto other = Group("cluster_pattern", "p", {Line("x")});  // not an enabled kind
  ASSERT_TRUE(Push(Batch({logs, other})));
  EXPECT_EQ(es.BulkRequests(), 0u);
  EXPECT_EQ(p->streamer()->TotalBytes(), 0);
}

TEST_F(ElasticDest, SendAsIsLinesGoRawWithEnrichmentAndBadLinesAreSkipped) {
  Settings s = Base();
  s.SendAsIs = true;
  s.FQACEnrichment = FQACEnrichment{"capture", "metric"};
  Make(s);
  auto logs = Group("log", "app", {Line(R"({"a":1})"), Line("plain text")});
  auto fqac = Group("fqac", "cap",
                    {Tagged(Line(R"({"b":2})"),
                            {{"capture_id", "7"}, {"capture_metric_name", "errors"}}),
                     Tagged(Line(R"({"c":3})"), {{"capture_id", "8"}})});  // no metric name
  ASSERT_TRUE(Push(Batch({logs, fqac})));
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 3u);
  std::set<std::string> sources;
  for (const auto& d : docs) sources.insert(d.source);
  EXPECT_TRUE(sources.contains(R"({"a":1})"));
  EXPECT_TRUE(sources.contains(R"({"b":2,"capture":"7","metric":"errors"})"));
  bool document = false;
  for (const auto& d : docs) document |= Text(d.doc, "fqac_id") == "8";
  EXPECT_TRUE(document) << "a capture line without its metric name becomes a document";
  EXPECT_TRUE(t.run.log.Has("Some of the log entries (2 out of 3) are not valid JSON"));

  auto only_bad = Push(Batch({Group("log", "app", {Line("plain text")})}));
  ASSERT_FALSE(only_bad);
  EXPECT_THAT(only_bad.error().message(),
              HasSubstr("none of the log entries (out of 1) were valid JSON. last err: failed to "
                        "unmarshal msg"));
}

TEST_F(ElasticDest, FailedDocumentsAreKeptAndSentAgainWhole) {
  fq::test::TempDir dir("esbuf");
  Settings s = Base();
  s.BufferPath = dir.path();
  Make(s);
  es.FailBulk(1, 400);
  auto g = Group("log", "app", {Line("a"), Line("b")});
  g->Attributes->CustomTags["namespace_name"] = "shop";
  g->Attributes->SourceType = "K8s";
  ASSERT_FALSE(Push(Batch({g})));
  EXPECT_TRUE(es.Documents("logs").empty());
  // The buffer's check runs on the run's clock: the stored documents come back as they were.
  for (int i = 0; i < 3000 && es.Documents("logs").size() < 2; ++i) {
    t.run.clock.Advance(std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(Text(docs[0].doc, "msg"), "a");
  EXPECT_EQ(Text(docs[1].doc, "msg"), "b");
  EXPECT_EQ(Text(docs[0].doc, "k8s_namespace"), "shop") << docs[0].source;
  EXPECT_EQ(Text(docs[0].doc, "src_type"), "K8s");
}

TEST_F(ElasticDest, SendAsIsOnFailureNestsTheLineUnderItsField) {
  Settings s = Base();
  s.SendAsIs = true;
  s.SendAsIsOptions = SendAsIsOptions{};
  s.SendAsIsOptions->OnFailureOptions.SubFieldName = "raw";
  Make(s);
  ASSERT_TRUE(Push(Batch({Group("log", "app", {Line("plain text")})})));
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].source, R"({"raw":"plain text"})");
}

TEST_F(ElasticDest, FQMetadataFlattensTheMessageUnderItsPrefix) {
  Settings s = Base();
  s.SendAsIs = true;
  s.SendAsIsOptions = SendAsIsOptions{"m", true, {}};
  Make(s);
  ASSERT_TRUE(Push(Batch({Group("log", "app", {Line(R"({"k":"v","n":2})")}),
                          Group("metric", "cpu", {Metric(2.5)})})));
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(Text(docs[0].doc, "m.k"), "v");
  EXPECT_NE(docs[0].doc.Find("m.n"), nullptr);
  EXPECT_EQ(docs[0].doc.Find("msg"), nullptr);
  EXPECT_EQ(Text(docs[0].doc, "type"), "log");
  EXPECT_THAT(docs[1].source, Not(HasSubstr("m.")));
  EXPECT_THAT(docs[1].source, HasSubstr(R"("value":2.5)"));
}

TEST_F(ElasticDest, CustomTagsBecomeFieldsAndHostReplacesTheDocumentsHost) {
  Settings s = Base();
  s.CustomTags["host"] = "{{ .Tag }}-node";
  s.CustomTags["empty"] = "";
  Make(s);
  ASSERT_TRUE(Push(Batch({Group("log", "app", {Line("x")})})));
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(Text(docs[0].doc, "host"), "test-tag-node");
  EXPECT_EQ(docs[0].doc.Find("empty"), nullptr);
}

TEST_F(ElasticDest, PreservedHostOrTheAgentsWithAWarning) {
  Make(Base());
  model::PushOptions keep;
  keep.PreserveOriginalHost = true;
  auto with_host = Group("log", "app", {Line("a")});
  with_host->Attributes->Host = "origin";
  auto without = Group("log", "app", {Line("b")});
  ASSERT_TRUE(Push(Batch({with_host, without}, keep)));
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(Text(docs[0].doc, "host"), "origin");
  EXPECT_EQ(Text(docs[1].doc, "host"), "host#1");
  EXPECT_TRUE(t.run.log.Has("Will use the default hostname host#1 as hostname for this group's"));
}

TEST_F(ElasticDest, AlertsAreDocumentsAfterTheChecks) {
  Make(Base(), "log,alert");
  model::AlertRecord a;
  a.FQAC = "";
  auto refused = p->SaveAlert(a, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AlertRecord must have FQAC");
  a.FQAC = "42";
  a.MetricName = "errors";
  a.ThresholdDescription = "over 5";
  a.Timestamp = 1700000000000;
  ASSERT_TRUE(WhileFlushing(t.run.clock, [&] {
    auto r = p->SaveAlert(a, {});
    if (!r) return r;
    // An alert is queued: wait for it to be indexed.
    for (int i = 0; i < 3000 && es.Documents("logs").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Result<void>(Ok());
  }));
  auto docs = es.Documents("logs");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(Text(docs[0].doc, "type"), "alert");
  EXPECT_EQ(Text(docs[0].doc, "msg"), "FQAC:42,MetricName:errors,ThresholdDescription:over 5");
  EXPECT_EQ(Text(docs[0].doc, "fqac_id"), "42");

  ASSERT_TRUE(p->Stop(Background()));
  EXPECT_TRUE(p->SaveAlert(a, {})) << "a stopped pusher takes alerts without sending";
  EXPECT_TRUE(p->Stop(Background())) << "a second stop does nothing";
}

TEST_F(ElasticDest, ApmBodiesAreAllPostedAndOneRefusalFailsTheItem) {
  Settings s = Base();
  s.APMServerURL = t.server.URL("");
  Make(s);
  t.server.Script({200, 400, 200});
  std::vector<model::Observation> obs;
  for (const char* body : {"{\"metadata\":{}}", "{\"metadata\":{}}\n{\"x\":1}", "{}"}) {
    obs.push_back(Tagged(Line(body), {{"elastic-apm-log", "true"}}));
  }
  auto r = Push(Batch({Group("log", "apm", obs)}));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("failed to send elastic apm log to apm server"));
  EXPECT_THAT(r.error().message(), HasSubstr("1 errors occurred"));
  ASSERT_EQ(t.server.Count(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t.server.Request(i).path, "/intake/v2/events");
    EXPECT_EQ(t.server.Request(i).header.Get("Authorization"), "") << "no token, no header";
  }
  EXPECT_EQ(t.server.Body(1), "{\"metadata\":{}}\n{\"x\":1}");
}

TEST(ElasticApm, IntakeURLs) {
  const struct {
    std::string server;
    std::string want;
  } cases[] = {
      {"http://apm:8200", "http://apm:8200/intake/v2/events"},
      {"http://apm:8200/", "http://apm:8200/intake/v2/events"},
      {"https://apm/base", "https://apm/base/intake/v2/events"},
      {"https://apm/base/", "https://apm/base/intake/v2/events"},
      {"https://apm/a//b/../c?x=1", "https://apm/a/c/intake/v2/events?x=1"},
  };
  for (const auto& c : cases) {
    TestRun t;
    Settings s;
    s.Address = {"http://127.0.0.1:9"};
    s.Index = "logs";
    s.APMServerURL = c.server;
    auto p = test::Started(NewPusher(t.view, FeaturesOf("log"), "es", s));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->apm_endpoint(), c.want) << c.server;
    EXPECT_FALSE((*p)->apm_headers().Has("Authorization"));
  }
}

TEST(ElasticConstruction, SettingsAndRefusals) {
  TestRun t;
  auto settings = [](std::string_view json) {
    auto v = codec::ParseJson(json);
    EXPECT_TRUE(v);
    auto s = frame::DecodeSettings<Settings>(*v);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? *s : Settings{};
  };
  {
    auto s = settings(R"({"address":["http://127.0.0.1:9"],"index":"logs","worker_count":0,)"
                      R"("bulk_indexer_worker_count":0})");
    auto p = test::Started(NewPusher(t.view, FeaturesOf("log"), "es", s));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->workers(), 2);
    EXPECT_EQ((*p)->bulk_workers(), 1);
    EXPECT_EQ((*p)->Name(), "Elastic-Pusher:es");
  }
  {
    auto s = settings(R"({"address":["http://u:secretpw@127.0.0.1:9"],"index":"logs"})");
    auto p = test::Started(NewPusher(t.view, FeaturesOf("log"), "es", s));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(t.run.log.Has("Elastic pusher is created with addresses"));
    EXPECT_FALSE(t.run.log.Has("secretpw")) << "credentials in node URLs are never logged";
  }
  {
    auto s = settings(R"({"address":["http://127.0.0.1:9"],"index":"logs","worker_count":3,)"
                      R"("bulk_indexer_worker_count":2})");
    auto p = test::Started(NewPusher(t.view, FeaturesOf("log"), "es", s));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->workers(), 3);
    EXPECT_EQ((*p)->bulk_workers(), 2);
  }
  {
    // TLS settings that do not load: the store's client and the APM intake's each log it and
    // go on with the default TLS settings.
    auto s = settings(
        R"({"address":["http://127.0.0.1:9"],"index":"logs",)"
        R"("apm_server_url":"http://127.0.0.1:9","tls":{"ca_file":"/nonexistent/ca.pem"}})");
    auto p = test::Started(NewPusher(t.view, FeaturesOf("log"), "es", s));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(t.run.log.Has("failed to load tls config, err: "))
        << ::testing::PrintToString(t.run.log.Messages());
    EXPECT_TRUE(t.run.log.Has(". will fallback to default configuration"));
    EXPECT_TRUE(t.run.log.Has("Failed to load tls config for elastic client, err: "));
  }
  const struct {
    std::string json;
    std::string error;
  } refused[] = {
      {R"({"address":["http://127.0.0.1:9"]})",
       "failed to create elastic pusher, err: index is required"},
      {R"({"index":"l","custom_tags":{"a":"{{ .Tag "}})",
       "failed to craft Elastic pusher custom tag templates"},
      {R"({"index":"l","send_as_is":true,"send_as_is_options":{"include_fq_metadata":true}})",
       "nest_under is required"},
      {R"({"index":"l","apm_server_url":"::bad"})", "failed to parse given server url"},
  };
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(destinations::Register({.workflow = &types}));
  auto factory = types.Find("elastic");
  ASSERT_TRUE(factory);
  for (const auto& c : refused) {
    auto v = codec::ParseJson(c.json);
    ASSERT_TRUE(v);
    auto p = (**factory)(t.view.output, FeaturesOf("log"), "es", *v);
    ASSERT_FALSE(p) << c.json;
    EXPECT_THAT(p.error().message(), HasSubstr(c.error)) << c.json;
    EXPECT_THAT(p.error().message(), HasSubstr("failed to create elastic pusher, err: "));
  }
}

}  // namespace
}  // namespace fq::destinations::elastic
