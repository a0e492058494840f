// The output maps of a workflow run: destinations by type through recording rows, notifiers,
// thresholds, and the port family's completed settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fq/archive/destinations.h"
#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/destinations/datadog/datadog.h"
#include "fq/destinations/elastic/elastic.h"
#include "fq/destinations/frame/frame.h"
#include "fq/destinations/otlp/otlp.h"
#include "fq/destinations/otlp/register.h"
#include "fq/destinations/port/pusher.h"
#include "fq/destinations/register.h"
#include "fq/workflow/adaptor/outputs.h"
#include "fq/workflow/register.h"
#include "output/output_test_support.h"
#include "support/capture_logger.h"
#include "support/observation_pusher.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::workflow::adaptor {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace v2 = config::v2;

// A document that does not parse fails the test but does not end it: the caller goes on with an
// empty configuration. ASSERT_TRUE cannot be used here because the function returns a value.
v2::Config Parse(std::string_view text) {
  auto cfg = v2::Unmarshal(text);
  EXPECT_TRUE(cfg) << cfg.error().message();
  return cfg ? std::move(*cfg) : v2::Config{};
}

// What a row was called with.
struct Call {
  // The name the row was registered under, not the spelling in the document.
  std::string type;
  model::Features features;
  std::string name;
  Value settings;
};

// A registry whose rows build nothing real: they note their arguments and hand back an observation
// pusher. The rows capture this, so a Rows object must stay where it was constructed for as long
// as its registry is used.
struct Rows {
  output::WorkflowDestinationRegistry types{"destination"};
  // In the order the rows were called; the tests pick calls by index.
  std::vector<Call> calls;
  explicit Rows(std::initializer_list<std::string> names) {
    for (const auto& n : names) {
      (void)types.Register(n, [this, n](const output::StreamerView&, const model::Features& f,
                                        std::string_view name, const Value& s)
                                  -> Result<std::shared_ptr<model::StoppablePusher>> {
        // Noted before anything is returned, so an empty list proves that the factory gave up
        // before it reached a row.
        calls.push_back({n, f, std::string(name), s});
        // The name joins type and configured name, as in s3:same, so a test can tell which row
        // made the pusher it finds in the map.
        return std::shared_ptr<model::StoppablePusher>(
            std::make_shared<test::ObservationPusher>(n + ":" + std::string(name)));
      });
    }
  }
};

// Settings must hold a map, since the result of AsMap is used unchecked. An absent key gives a
// marker text, which keeps a key that was left out apart from one set to false or zero.
std::string Text(const Value& settings, std::string_view key) {
  const Value* v = settings.AsMap()->Find(key);
  if (v == nullptr) return "<absent>";
  if (auto t = v->AsText()) return std::string(*t);
  // Values that are not text are formatted: a flag becomes true or false, a duration its count of
  // nanoseconds.
  return Sprintf("%v", *v);
}

// Of the eight entries, five reach a row and three fail, each for a different reason, and the
// failures do not keep the others from being built.
TEST(DestinationFactory, RowPerTypeWithFeaturesNameAndSettings) {
  Rows rows({"splunk", "s3", "loki", "s3stream"});
  OutputView view;
  view.backend_pusher = std::make_shared<test::ObservationPusher>("backend");
  auto cfg = Parse(R"(
outputs:
  streams:
    - {integration_name: from-integration, type: SPLUNK, features: 'metric,log'}
    - {name: logs, type: loki}
    - {name: st, type: s3stream, features: log}
    - {name: same, type: splunk}
    - {name: odd, type: carrier-pigeon}
    - {name: nothere, type: datadog}
  archives:
    - {name: same, type: s3, bucket: b}
    - {name: badfeat, type: s3, features: 'bogus'}
)");
  auto got = GetPusherMap(rows.types, view, cfg.Outputs);
  // The checks below index into the calls, so a wrong count has to end the test here.
  ASSERT_EQ(rows.calls.size(), 5u);
  const auto& splunk = rows.calls[0];
  EXPECT_EQ(splunk.type, "splunk") << "matched after lower-casing";
  // This stream has no name of its own, so its integration_name takes that place.
  EXPECT_EQ(splunk.name, "from-integration");
  EXPECT_TRUE(splunk.features.Contains("metric"));
  // The document does not set this key; the factory fills it in for splunk.
  EXPECT_EQ(Text(splunk.settings, "alert_as_event"), "true");
  EXPECT_EQ(Text(rows.calls[1].settings, "alert_as_log"), "false") << "loki without the key";
  EXPECT_EQ(Text(rows.calls[2].settings, "flush_interval"), "180000000000") << "3 minutes";
  // Streams are built before archives, so index 3 is the stream called same and index 4 the
  // archive of that name.
  const auto& archive = rows.calls[4];
  // An archive without a features key gets the archive feature, and not the wider set that
  // includes metrics.
  EXPECT_TRUE(archive.features.Contains("archive"));
  EXPECT_FALSE(archive.features.Contains("metric"));
  EXPECT_EQ(Text(archive.settings, "compression"), "gzip");
  EXPECT_EQ(Text(archive.settings, "encoding"), "json");
  EXPECT_EQ(Text(archive.settings, "bucket"), "b");

  // The map is keyed by the configured name. Both entries called same were built, and the later
  // one took the slot.
  EXPECT_EQ(got.pushers.at("same")->Name(), "s3:same") << "the archive replaces the stream";
  // The backend's pusher comes from the view rather than from a row, and is filed under its
  // reserved name.
  EXPECT_EQ(got.pushers.at(std::string(kBackendPusherName))->Name(), "backend");
  ASSERT_TRUE(got.error);
  const std::string& msg = got.error->message();
  EXPECT_THAT(msg, HasSubstr("3 errors occurred"));
  // This type is unknown to the configuration itself, so the wording differs from that for a type
  // which merely has no row.
  EXPECT_THAT(msg, HasSubstr("failed to create pusher: carrier-pigeon, err: unknown streaming "
                             "pusher type \"carrier-pigeon\" for config"));
  // A type the document knows that the registry does not hold.
  EXPECT_THAT(msg, HasSubstr("failed to create pusher: datadog, err: unknown destination type "
                             "\"datadog\""));
  // The feature list is read before the row is called, which is why the bad archive left no sixth
  // call.
  EXPECT_THAT(msg, HasSubstr("failed to create pusher: s3, err: unknown feature type bogus"));
  EXPECT_EQ(got.pushers.count("badfeat"), 0u);

  // Empty outputs are no error.
  auto none = GetPusherMap(rows.types, view, v2::Output{});
  EXPECT_EQ(none.pushers.size(), 1u) << "only the backend entry";
  EXPECT_FALSE(none.error);
}

// Every pusher the outputs name is started, a failing one not stopping the others; the
// backend's is left alone, as is an entry the outputs do not name.
TEST(DestinationFactory, StartPushersStartsEveryNamedPusherAndJoinsTheFailures) {
  auto cfg = Parse(R"(
outputs:
  streams:
    - {name: ok, type: splunk}
    - {name: stuck, type: loki}
  archives:
    - {name: cold, type: s3, bucket: b}
)");
  PusherMap pushers;
  // Holds the same objects as the pusher map under their concrete type, so that failures can be
  // set and starts counted.
  std::map<std::string, std::shared_ptr<test::ObservationPusher>> made;
  for (const char* n : {"ok", "stuck", "cold", "unnamed", kBackendPusherName.data()}) {
    made[n] = std::make_shared<test::ObservationPusher>(n);
    pushers[n] = made[n];
  }
  made["stuck"]->FailStart("no workers");
  made["cold"]->FailStart("no bucket");
  auto failed = StartPushers(Background(), pushers, cfg.Outputs);
  ASSERT_TRUE(failed);
  EXPECT_THAT(failed->message(), HasSubstr("2 errors occurred"));
  // The message names the type of the entry, loki, and not its configured name, stuck.
  EXPECT_THAT(failed->message(), HasSubstr("failed to create pusher: loki, err: no workers"));
  EXPECT_THAT(failed->message(), HasSubstr("failed to create pusher: s3, err: no bucket"));
  // A start that fails counts too, so exactly one start also shows that a failing pusher is not
  // tried a second time within the call.
  for (const char* n : {"ok", "stuck", "cold"}) EXPECT_EQ(made[n]->Starts(), 1) << n;
  EXPECT_EQ(made["unnamed"]->Starts(), 0);
  EXPECT_EQ(made[std::string(kBackendPusherName)]->Starts(), 0) << "the process starts it";

  // Clears the failures, so the same map now starts without an error. The counts were checked
  // before this because the second round calls the pushers again.
  made["stuck"]->FailStart("");
  made["cold"]->FailStart("");
  EXPECT_FALSE(StartPushers(Background(), pushers, cfg.Outputs));
}

// Uses the real rows of the port family, so the settings are read back from the pushers
// themselves. The pushers are built and stopped here but not started.
TEST(DestinationFactory, PortFamilyGetsItsCompletedSettings) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(RegisterPortDestinations(types));
  OutputView view;
  test::CaptureLogger log;
  view.output.logger = log.logger;
  auto cfg = Parse(R"(
outputs:
  streams:
    - {name: gl, type: Graylog, host: 127.0.0.1, port: 1, schema: whatever, encoder: msgpack}
    - {name: fd, type: FluentD, host: 127.0.0.1, port: 1}
    - {name: fq, type: fqport, host: 127.0.0.1, port: 1, features: metric}
    - {name: broken, type: fqport}
)");
  auto got = GetPusherMap(types, view, cfg.Outputs);
  ASSERT_TRUE(got.error);
  // The entry without host and port fails alone; the three others are still found in the map
  // below.
  EXPECT_THAT(got.error->message(), HasSubstr("destination \"broken\" needs host and port"));
  // The map holds base pointers. A pusher of another class gives null here, and the assertion ends
  // the test before it is used.
  auto* graylog = dynamic_cast<destinations::port::Pusher*>(got.pushers.at("gl").get());
  ASSERT_NE(graylog, nullptr);
  EXPECT_EQ(graylog->settings().Type, "graylog");
  // For graylog the schema and the encoder are fixed: the values whatever and msgpack from the
  // document are overruled.
  EXPECT_EQ(graylog->settings().Schema, "FlattenedObservation");
  EXPECT_EQ(graylog->settings().Encoder, "json");
  EXPECT_EQ(graylog->streamer().Name(), "Graylog-Streamer-gl");
  auto* fluentd = dynamic_cast<destinations::port::Pusher*>(got.pushers.at("fd").get());
  ASSERT_NE(fluentd, nullptr);
  // No schema was configured for this entry, so this one comes from the type.
  EXPECT_EQ(fluentd->settings().Schema, "fluentd");
  EXPECT_EQ(fluentd->streamer().Name(), "FluentD-Streamer-fd");
  auto* fq = dynamic_cast<destinations::port::Pusher*>(got.pushers.at("fq").get());
  ASSERT_NE(fq, nullptr);
  EXPECT_EQ(fq->settings().Port, 1);
  EXPECT_EQ(fq->Name().find("fq") != std::string::npos, true);
  for (auto& [n, p] : got.pushers) (void)p->Stop(Background());
}

// A processor hands its aggregator only what a processor reports: its port-family destinations
// leave out the cluster patterns of the default "all" and the alerts, health and heartbeats a
// document lists, on the wire as in their features.
TEST(DestinationFactory, APortDestinationOfAProcessorSendsOnlyAProcessorsDataSets) {
  model::testing::FakeRun run;
  // Declared ahead of the pushers and therefore destroyed after them, so the receiver is still
  // there while they shut down.
  fq::test::TcpReceiver sink;
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(RegisterPortDestinations(types));
  OutputView view;
  view.output = output::testing::RuntimeFrom(run);
  // This mode is what narrows the features; the document itself asks for more.
  view.agent_mode = "processor";
  auto cfg = Parse(Sprintf(R"(
outputs:
  streams:
    - {name: all, type: fqport, host: 127.0.0.1, port: %d, pool_size: 1,
       schema: FlattenedObservation}
    - {name: listed, type: graylog, host: 127.0.0.1, port: %d, pool_size: 1,
       features: 'alert,health,heartbeat,log'}
)",
                           sink.port(), sink.port()));
  auto got = GetPusherMap(types, view, cfg.Outputs);
  ASSERT_FALSE(got.error) << got.error->message();
  // The entry lists no features, so it starts from the default and keeps only these two.
  EXPECT_THAT(got.pushers.at("all")->Features().ToList(), ElementsAre("fqac", "metric"));
  // Of the four listed features only log is left.
  EXPECT_THAT(got.pushers.at("listed")->Features().ToList(), ElementsAre("log"));

  ASSERT_FALSE(StartPushers(Background(), got.pushers, cfg.Outputs));
  // Builds a group with a single observation that carries either a text or a number; the caller
  // passes nullopt for the other.
  auto group = [](std::string log_type, std::optional<std::string> text,
                  std::optional<double> number) {
    model::Observation o;
    o.StringValue = std::move(text);
    o.FloatValue = number;
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = std::make_shared<model::ObservationAttributes>();
    g->Attributes->LogType = std::move(log_type);
    g->Attributes->Name = "n";
    g->Observations.push_back(std::make_shared<model::Observation>(std::move(o)));
    return g;
  };
  model::Observations batch;
  batch.PushOptions.SyncMode = true;
  // The pattern stands ahead of the metric in the batch, and the test waits for 42.5 before it
  // looks for the pattern. Without that sign of arrival, a missing pattern could just mean that
  // nothing had been sent yet.
  batch.Groups.push_back(group("cluster_pattern", "a pattern <*>", std::nullopt));
  batch.Groups.push_back(group("metric", std::nullopt, 42.5));
  ASSERT_TRUE(got.pushers.at("all")->BatchPush(batch));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d.find("42.5") != d.npos; }))
      << sink.Data();
  EXPECT_THAT(sink.Data(), Not(HasSubstr("a pattern")));
  // The deadline of ten seconds is passed to each stop through its context.
  for (auto& [n, p] : got.pushers) (void)p->Stop(WithTimeout(Background(), 10s).first);
}

// Covers settings that the factory assembles or checks itself before a row is called: the broker
// list, the Kafka defaults, the SASL section and the InfluxDB version.
TEST(DestinationFactory, CompositeSettingsOfKafkaAndInfluxDB) {
  Rows rows({"kafka", "influxdb"});
  OutputView view;
  struct Case {
    std::string_view destination;
    std::string_view error;  // empty: built
  };
  // The first endpoint has blanks and an empty item between its brokers, and two brokers remain.
  // The second has nothing but blanks and a comma, so no broker is left and the entry is refused.
  const Case cases[] = {
      {"{name: k, type: kafka, endpoint: ' a:1 ,, b:2 ', topic: t, sasl: {username: u}}", ""},
      {"{name: k, type: kafka, endpoint: ' , '}",
       "invalid kafka config, no valid broker found in Kafka endpoint: \" , \""},
      {"{name: i, type: influxdb}", ""},
      {"{name: i, type: influxdb, version: 1.X}",
       "unsupported version. use '1.x' or '2.x' for selecting influxdb version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    // The rows are shared by all cases, so calls of the previous case would spoil the count below.
    rows.calls.clear();
    auto cfg = Parse(Sprintf("outputs:\n  streams:\n    - %s\n", c.destination));
    // Builds one stream directly, so the error is that entry's own and not a joined list; this is
    // what allows the exact comparison.
    auto got = CreatePusher(rows.types, view, cfg.Outputs.Streams[0]);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(rows.calls.empty()) << "nothing is built";
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(rows.calls.size(), 1u);
    // For InfluxDB it is enough that the row was called.
    if (rows.calls[0].type != "kafka") continue;
    const Value& s = rows.calls[0].settings;
    // Blanks around the brokers are trimmed and the empty item is dropped.
    EXPECT_EQ(Text(s, "endpoint"), "a:1,b:2");
    EXPECT_EQ(Text(s, "required_acks"), "1");
    EXPECT_EQ(Text(s, "batch_size"), "1000");
    EXPECT_EQ(Text(s, "batch_bytes"), "512000");
    EXPECT_EQ(Text(s, "batch_timeout"), "10000000000") << "10 seconds";
    // A key nobody configured is left out here rather than written as false.
    EXPECT_EQ(Text(s, "async"), "<absent>");
    // The document gives only a username, and the mechanism is filled in. The section is a map
    // inside the map, so it is looked up first and then read like the outer one.
    EXPECT_EQ(Text(*s.AsMap()->Find("sasl"), "mechanism"), "PLAIN");
  }
}

// Decodes the recorded settings with the destinations' own settings types. A key that the factory
// spells differently from what the constructor reads would show up here as a field without its
// value.
TEST(DestinationFactory, DatadogAndElasticSettingsAsTheirConstructorsReadThem) {
  Rows rows({"datadog", "elastic"});
  OutputView view;
  auto cfg = Parse(R"(
outputs:
  streams:
    - {name: dd, type: datadog, api_key: k3y, log_host: 'https://logs.example', buffer_path: /b, buffer_ttl: 5m}
    - {name: dd-log, type: datadog, api_key: k3y, alert_as_log: true}
    - {name: es, type: elastic, address: ['http://127.0.0.1:9200'], index: logs, worker_count: 0, custom_tags: {}}
    - {name: es-raw, type: elastic, address: ['http://127.0.0.1:9200'], index: logs, send_as_is: true, worker_count: 3, bulk_indexer_worker_count: 2, bulk_indexer_async_write_timeout_interval: 2s, fqac_enrichment: {fqac_id_field: id, metric_name_field: metric}}
)");
  auto got = GetPusherMap(rows.types, view, cfg.Outputs);
  ASSERT_FALSE(got.error) << got.error->message();
  // One call per stream, in document order: dd, dd-log, es, es-raw.
  ASSERT_EQ(rows.calls.size(), 4u);

  auto dd = destinations::frame::DecodeSettings<destinations::datadog::Settings>(
      rows.calls[0].settings);
  ASSERT_TRUE(dd) << dd.error().message();
  EXPECT_EQ(dd->APIKey, "k3y");
  EXPECT_EQ(dd->LogHost, "https://logs.example");
  EXPECT_EQ(dd->BufferPath, "/b");
  EXPECT_EQ(dd->BufferTTL, "5m0s") << "duration text, as the Datadog settings read it";
  EXPECT_FALSE(dd->AlertAsLog) << "alerts as logs only when switched on";
  auto dd_log = destinations::frame::DecodeSettings<destinations::datadog::Settings>(
      rows.calls[1].settings);
  ASSERT_TRUE(dd_log) << dd_log.error().message();
  EXPECT_TRUE(dd_log->AlertAsLog);
  // Without a configured lifetime the key is missing altogether, not present as a zero duration.
  EXPECT_EQ(Text(rows.calls[1].settings, "buffer_ttl"), "<absent>");

  auto es = destinations::frame::DecodeSettings<destinations::elastic::Settings>(
      rows.calls[2].settings);
  ASSERT_TRUE(es) << es.error().message();
  EXPECT_EQ(es->Address, std::vector<std::string>{"http://127.0.0.1:9200"});
  EXPECT_EQ(es->Index, "logs");
  EXPECT_EQ(es->WorkerCount, 0) << "no worker count: the constructor keeps its default";
  // An empty map in the document decodes to no tags and is not an error.
  EXPECT_TRUE(es->CustomTags.empty());
  EXPECT_FALSE(es->SendAsIs);
  EXPECT_FALSE(es->SendAsIsOptions) << "no as-is options without send_as_is";
  // Stays unset unless the document has the section; the last stream shows the other case.
  EXPECT_FALSE(es->FQACEnrichment);
  auto raw = destinations::frame::DecodeSettings<destinations::elastic::Settings>(
      rows.calls[3].settings);
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_TRUE(raw->SendAsIs);
  EXPECT_TRUE(raw->SendAsIsOptions) << "send_as_is without options sends with the defaults";
  EXPECT_EQ(raw->WorkerCount, 3);
  EXPECT_EQ(raw->BulkIndexerWorkerCount, 2);
  // Arrives as a real duration, unlike the Datadog lifetime above, which is passed as text.
  EXPECT_EQ(raw->BulkIndexerAsyncWriteTimeoutInterval, std::chrono::seconds(2));
  ASSERT_TRUE(raw->FQACEnrichment);
  EXPECT_EQ(raw->FQACEnrichment->FQACIDField, "id");
  EXPECT_EQ(raw->FQACEnrichment->MetricNameField, "metric");
}

// The row fails with a bare message, and the factory puts the family's wording in front of it.
TEST(DestinationFactory, KafkaFailuresNameTheFamily) {
  output::WorkflowDestinationRegistry types("destination");
  (void)types.Register("kafka", [](const output::StreamerView&, const model::Features&,
                                   std::string_view, const Value&)
                                    -> Result<std::shared_ptr<model::StoppablePusher>> {
    return Errorf("no leader");
  });
  // The endpoint has to be a usable broker: with none, the entry would be refused before the row
  // is reached and the test would see another error.
  auto cfg = Parse("outputs:\n  streams:\n    - {name: k, type: kafka, endpoint: a:1}\n");
  auto got = CreatePusher(types, OutputView{}, cfg.Outputs.Streams[0]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "failed to initialize kafka pusher, err: no leader");
}

TEST(NotifierMap, DefinitionsAndUnknownTypes) {
  auto cfg = Parse(R"(
outputs:
  triggers:
    - {name: s, type: Slack, endpoint: 'http://x', suppression_mode: Global, app_key: k}
    - {name: w, type: webhook, suppression_window: 5m, suppression_mode: global}
    - {name: f, type: fax}
)");
  auto a = FromTriggerToTriggerNotificationDef(cfg.Outputs.Triggers[0]);
  // The first trigger sets no window, so this is the default.
  EXPECT_EQ(a.SuppressionWindow, std::chrono::minutes(20));
  // The mode is compared with its case intact, unlike the type: Global gives 0, and global in the
  // second trigger gives 1.
  EXPECT_EQ(a.SuppressionMode, 0) << "\"Global\" is local";
  EXPECT_EQ(a.AppKey, "k");
  auto b = FromTriggerToTriggerNotificationDef(cfg.Outputs.Triggers[1]);
  EXPECT_EQ(b.SuppressionWindow, std::chrono::minutes(5));
  EXPECT_EQ(b.SuppressionMode, 1);

  output::NotifierRegistry types("notifier");
  std::vector<std::string> built;
  for (const char* n : {"slack", "webhook"}) {
    (void)types.Register(n, [&built, n](const output::notify::IntegrationView&,
                                        const model::TriggerNotificationDef& d)
                                -> Result<std::shared_ptr<model::StoppableNotifier>> {
      // Notes type and endpoint, so the list shows which rows ran and in which order.
      built.push_back(std::string(n) + " " + d.Endpoint);
      // A successful result that holds a null pointer. It is enough here because the test only
      // counts the entries.
      return std::shared_ptr<model::StoppableNotifier>();
    });
  }
  auto got = GetNotifierMap(types, {}, cfg.Outputs);
  // Slack found the row slack, so the type is lower-cased first. The webhook has no endpoint,
  // which leaves the blank at the end of its text.
  EXPECT_EQ(built, (std::vector<std::string>{"slack http://x", "webhook "}));
  EXPECT_EQ(got.notifiers.size(), 2u);
  ASSERT_TRUE(got.error);
  // The unknown type is reported next to the two notifiers that were built, not instead of them.
  EXPECT_THAT(got.error->message(),
              HasSubstr("failed to create notifier: fax, err: notifier type: fax is not supported"));
}

TEST(ThresholdMap, LowerCasedTypesAndAPatternThatFails) {
  auto cfg = Parse(R"(
thresholds:
  - {name: t, type: AND, interval: 1m, conditions: [{metric_name: a, metric_name_pattern: 'b.*', operator: '>', value: 1, consecutive: 2}]}
  - {name: u, metric_name: c, operator: '>=', value: 3}
)");
  auto got = GetThresholdMap(cfg.Thresholds);
  ASSERT_TRUE(got) << got.error().message();
  // Written as AND in the document.
  EXPECT_EQ(got->at("t").Type, "and");
  ASSERT_EQ(got->at("t").Conditions.size(), 1u);
  // The pattern b.* is compiled while the map is made, so a condition arrives with a regex that is
  // ready to match.
  EXPECT_TRUE(got->at("t").Conditions[0].MetricNameRegex->Match("bcd"));
  EXPECT_EQ(got->at("u").MetricName, "c");
  auto bad = Parse("thresholds:\n  - {name: x, metric_name_pattern: '('}\n");
  // One pattern that does not compile fails the whole map. The pusher and notifier maps differ:
  // they return what was built along with the error.
  auto failed = GetThresholdMap(bad.Thresholds);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("failed to compile metric_name_pattern \"(\" of threshold x"));
}

TEST(DestinationFactory, FamilyFailuresAreWordedOnce) {
  output::WorkflowDestinationRegistry types("destination");
  // The real rows are needed, because the wording under test comes partly from the destinations
  // themselves.
  ASSERT_TRUE(destinations::Register({.workflow = &types}));
  OutputView view;
  test::CaptureLogger log;
  view.output.logger = log.logger;
  // The InfluxDB endpoint opens a bracket for an IPv6 address and does not close it, so it cannot
  // be read as a URL.
  auto cfg = Parse(R"(
outputs:
  streams:
    - {name: es, type: elastic, address: ['http://127.0.0.1:9']}
    - {name: i1, type: influxdb, version: 1.x, endpoint: 'http://[::1'}
)");
  // Pairs the index of a stream in the document above with the prefix its error must carry.
  const struct {
    size_t stream;
    std::string_view wrap;
  } cases[] = {{0, "failed to create elastic pusher, err: "},
               {1, "invalid influxdb config, err: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wrap);
    auto got = CreatePusher(types, view, cfg.Outputs.Streams[c.stream]);
    ASSERT_FALSE(got);
    const std::string& msg = got.error().message();
    ASSERT_TRUE(msg.starts_with(c.wrap)) << msg;
    // The factory's wording around the constructor's own (the 1.x endpoint error has it too).
    size_t times = 0;
    // Counts how often the prefix occurs. Each search starts one character after the last hit, so
    // the loop moves forward and ends when nothing more is found.
    for (size_t at = msg.find(c.wrap); at != std::string::npos; at = msg.find(c.wrap, at + 1)) {
      ++times;
    }
    EXPECT_EQ(times, c.stream == 1 ? 2u : 1u) << msg;
  }
}

// Three streams show the three outcomes: plaintext when insecure is set, no plaintext when it is
// left out, and an error when it is combined with a tls section.
TEST(DestinationFactory, OTLPReachesAPlaintextReceiverOnlyWhenAsked) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(destinations::otlp::Register({.workflow = &types}));
  OutputView view;
  test::CaptureLogger log;
  view.output.logger = log.logger;
  view.output.tag = "prod";
  view.output.host_name = "web-1";
  auto cfg = Parse(R"(
outputs:
  streams:
    - name: plain
      type: otlp
      features: log
      host: 127.0.0.1
      port: 4317
      insecure: true
    - name: verified
      type: otlp
      features: log
      host: collector.example
      port: 4317
    - {name: both, type: otlp, host: collector.example, port: 4317, insecure: true,
       tls: {disable_verify: true}}
)");
  // The streams are used by index from here on.
  ASSERT_EQ(cfg.Outputs.Streams.size(), 3u);
  EXPECT_TRUE(cfg.Outputs.Streams[0].Insecure);
  auto plain = CreatePusher(types, view, cfg.Outputs.Streams[0]);
  ASSERT_TRUE(plain) << plain.error().message();
  // The cast gives access to the transport setting and the target, which the base pusher does not
  // show here.
  const auto* p = dynamic_cast<const destinations::otlp::Pusher*>(plain->get());
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->plaintext()) << "insecure: true is the plaintext setting";
  EXPECT_EQ(p->target(), "127.0.0.1:4317");
  auto verified = CreatePusher(types, view, cfg.Outputs.Streams[1]);
  ASSERT_TRUE(verified) << verified.error().message();
  // This stream says nothing about its transport, so leaving the key out must not lead to
  // plaintext.
  EXPECT_FALSE(dynamic_cast<const destinations::otlp::Pusher*>(verified->get())->plaintext());
  // The contradiction is refused outright; neither setting wins silently over the other.
  auto both = CreatePusher(types, view, cfg.Outputs.Streams[2]);
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().message(), HasSubstr("tls and insecure cannot both be set"));
  // Only two pushers exist to be stopped, since the third stream was not built.
  EXPECT_TRUE((*plain)->Stop(Background()));
  EXPECT_TRUE((*verified)->Stop(Background()));
}

}  // namespace
}  // namespace fq::workflow::adaptor

namespace fq::workflow::adaptor {
namespace {

// The archive types take the settings as the workflow configuration writes them.
TEST(DestinationFactory, ArchiveTypesReadTheConfiguredKeys) {
  output::WorkflowDestinationRegistry types("destination");
  ASSERT_TRUE(archive::RegisterDestinations(types));
  // Declared before the pusher map, so the directory outlives the pushers that are given paths in
  // it.
  test::TempDir dir;
  OutputView view;
  test::CaptureLogger log;
  view.output.logger = log.logger;
  view.output.tag = "prod";
  view.output.host_name = "web-1";
  view.output.agent_mode = "standalone";
  view.backend_pusher = std::make_shared<test::ObservationPusher>("backend");
  // The raw string is interrupted twice to insert directories of this run. The YAML quotes around
  // each path belong to the literals on either side, so both halves of a pair must be kept when
  // the text is edited.
  auto cfg = Parse(R"(
outputs:
  streams:
    - {name: st, type: s3stream, bucket: b, region: us-east-1, aws_key_id: k, aws_sec_key: s,
       flush_interval: 1m, flush_bytesize: 1 KB}
  archives:
    - {name: disk, type: localstorage, mounted_path: ')" + dir.Path("mnt") + R"(', encoding: parquet}
    - {name: cold, type: minio, bucket: b, endpoint: 'http://127.0.0.1:1', access_key: k,
       secret_key: s, s3_force_path_style: true, buffer_path: ')" + dir.Path("buffer") +
                   R"(', buffer_ttl: 10m, buffer_max_bytesize: 1 MB}
    - {name: az, type: blob, account_name: acct, account_key: a2V5, container: c}
    - {name: snd, type: localstorage, encoding: parquet, compression: snappy,
       use_native_compression: true, archiver: {endpoint: 'http://127.0.0.1:1', token: t}}
)");
  // The archiver section reaches the factory whole, its token included.
  auto snd = PrepareDestination(view, cfg.Outputs.Archives.back());
  // Preparing yields the settings without going through a row, so they can be inspected before any
  // pusher exists.
  ASSERT_TRUE(snd) << snd.error().message();
  // The section stays a nested map, and its keys are read from it and not from the outer settings.
  const Value* archiver = snd->settings.AsMap()->Find("archiver");
  ASSERT_NE(archiver, nullptr);
  EXPECT_EQ(Text(*archiver, "token"), "t");
  EXPECT_EQ(Text(*archiver, "endpoint"), "http://127.0.0.1:1");
  auto got = GetPusherMap(types, view, cfg.Outputs);
  ASSERT_FALSE(got.error) << got.error->message();
  // The names come from the pushers and carry the class of storage, so they show that each type
  // reached its own constructor.
  EXPECT_EQ(got.pushers.at("st")->Name(), "S3-Streamer-Pusher:st");
  EXPECT_EQ(got.pushers.at("disk")->Name(), "LocalStorage-Pusher:disk");
  EXPECT_EQ(got.pushers.at("cold")->Name(), "MINIO-Pusher:cold");
  EXPECT_EQ(got.pushers.at("az")->Name(), "Azblob-Pusher:az");
  // This archive has no mounted path, only an archiver section, and is still built as local
  // storage.
  EXPECT_EQ(got.pushers.at("snd")->Name(), "LocalStorage-Pusher:snd");
  // Covers the backend's entry as well, since the map holds it next to the configured ones. A stop
  // must succeed even though none of these pushers was started.
  for (const auto& [name, p] : got.pushers) EXPECT_TRUE(p->Stop(Background())) << name;
}

}  // namespace
}  // namespace fq::workflow::adaptor
