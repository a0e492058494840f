/*
 * Runs the port pusher against in-process TCP and HTTP receivers and checks the bytes, headers,
 * errors and counters that result. A Fixture owns a fake run whose clock, log and health registry
 * the pusher uses, and builds started pushers from Settings. Input goes in through BatchPush,
 * SaveAlert or SaveHealth. A push in sync mode returns the send's own result, while the other
 * sends are awaited with the receiver's WaitFor or with Eventually. A started pusher is stopped
 * before its fixture and receivers go out of scope, so it has to be declared after them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <msgpuck.h>

#include <functional>
#include <limits>

#include "fq/base/format.h"
#include "fq/destinations/port/pusher.h"
#include "fq/net/http_server.h"
#include "output/output_test_support.h"
#include "support/eventually.h"
#include "support/http_receiver.h"
#include "support/started.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::destinations::port {
using output::StreamerView;
namespace {

using namespace std::chrono_literals;
using output::testing::RuntimeFrom;
using ::testing::HasSubstr;

// Each observation is copied into its own shared pointer, so changing the caller's objects
// afterwards does not touch the group. SourceName is fixed at app.log, which the template tests
// expect back for {{ .Source }}.
std::shared_ptr<model::ObservationGroup> Group(std::string log_type, std::string name,
                                               std::vector<model::Observation> obs) {
  auto g = std::make_shared<model::ObservationGroup>();
  g->Attributes = std::make_shared<model::ObservationAttributes>();
  g->Attributes->LogType = std::move(log_type);
  g->Attributes->Name = std::move(name);
  g->Attributes->SourceName = "app.log";
  for (auto& o : obs) g->Observations.push_back(std::make_shared<model::Observation>(o));
  return g;
}

// The timestamp is in nanoseconds: the default of 1'700'000'000'000'000'000 is second
// 1'700'000'000. FloatValue stays unset unless a test adds it, so the observation is a line and
// not a metric.
model::Observation Line(std::string s, int64_t ts = 1'700'000'000'000'000'000) {
  model::Observation o;
  o.StringValue = std::move(s);
  o.Timestamp = ts;
  return o;
}

// Puts every line into one group of type log and leaves sync mode at its default; tests that need
// the result of the send set PushOptions.SyncMode themselves.
model::Observations Batch(std::vector<std::string> lines) {
  std::vector<model::Observation> obs;
  for (auto& l : lines) obs.push_back(Line(l));
  model::Observations b;
  b.Groups.push_back(Group("log", "n", obs));
  return b;
}

// Counts newlines, not entries: an entry with a line break inside it adds two.
int CountLines(const std::string& d) {
  return static_cast<int>(std::count(d.begin(), d.end(), '\n'));
}

// rt is built from run, so run has to stay declared before it. A test may change rt, for example
// its clock, but only before Make, which hands rt to the new pusher.
struct Fixture {
  model::testing::FakeRun run;
  StreamerView rt = RuntimeFrom(run);
  // The ten seconds are measured on the run's clock, which tests move with Advance. Every call
  // makes a new context, so time advanced earlier in a test does not shorten the deadline given to
  // a later Stop.
  Context Deadline() { return WithTimeout(Background(run.clock), 10s).first; }
  // Fills in only Type, Name and Features, and only where they are empty. The default features
  // leave out alert and health, so tests of those name them. A pusher that fails to build or start
  // is recorded as a failure without ending the test and comes back as null, which is why callers
  // assert the pointer before using it.
  std::unique_ptr<Pusher> Make(Settings s) {
    if (s.Type.empty()) s.Type = "fqport";
    if (s.Name.empty()) s.Name = "dest";
    if (s.Features.empty()) s.Features = "log,metric,fqac";
    auto p = test::Started(NewPusher(rt, *model::NewFeatures(s.Features), s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? std::move(*p) : nullptr;
  }
};

TEST(PortSettings, StrictDecodingAndValidationNameTheValue) {
  struct Case {
    std::string yaml, error;
  };
  // Each failing row breaks one thing and keeps the rest valid, so the message can come from that
  // alone. The last row has a legal port 1, for instance, which leaves the unknown key as the only
  // reason to refuse it.
  const Case cases[] = {
      {"type: fqport\nname: a\nhost: 127.0.0.1\nport: 9000\n", ""},
      {"type: fqport\nname: a\nhost: h\nport: 9000\nschema: avro\n",
       "schema avro is unsupported by fqport pusher"},
      {"type: fqport\nname: a\nhost: h\nport: 9000\nencoder: xml\n",
       "data format xml not supported as encoder by fqport pusher"},
      {"type: fqport\nname: a\nhost: h\nport: 70000\n", "port 70000 is out of range 1-65535"},
      {"type: fqport\nname: a\n", "destination \"a\" needs host and port or an endpoint"},
      {"type: fqport\nname: a\nhost: h\nport: 1\nbogus: 1\n", "bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto s = DecodeSettings(c.yaml);
    // The valid row needs its own branch: every string contains the empty string, so a substring
    // check with an empty expectation would accept any error.
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    }
  }
}

// Built, the pusher has started nothing and is not in the health report: batches and alerts
// are refused until Start, which registers it; after Stop it says it is stopped and does not
// start again.
TEST(PortPusher, StartsOnceAndRefusesWorkBeforeItStarts) {
  Fixture f;
  // Built directly because Make would also start the pusher, and the state between building and
  // starting is what the first half looks at.
  auto built = NewPusher(f.rt, *model::NewFeatures("log,alert"),
                         {.Type = "fqport", .Name = "dest", .Host = "127.0.0.1", .Port = 9});
  ASSERT_TRUE(built) << built.error().message();
  auto& p = **built;
  EXPECT_FALSE(f.run.health->Reporters().contains("FQ-Port-Pusher:dest"));
  model::AlertRecord alert;
  alert.FQAC = "capture";
  // The same two calls run before Start and again after Stop, so only the pusher's state can
  // explain the different messages. The lambdas hold p and alert by reference, and both outlive
  // the table. Only the message from before Start names the refused call.
  const struct {
    std::string what;
    std::function<Result<void>()> call;
  } calls[] = {{"BatchPush", [&] { return p.BatchPush(Batch({"early"})); }},
               {"SaveAlert", [&] { return p.SaveAlert(alert, {}); }}};
  for (const auto& c : calls) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(),
              "FQ-Port-Pusher:dest is not running so cannot process " + c.what);
  }

  ASSERT_TRUE(p.Start(f.Deadline()));
  EXPECT_TRUE(p.Start(f.Deadline())) << "a second start does nothing";
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(f.run.health->Reporters().contains("FQ-Port-Pusher:dest"));
  ASSERT_TRUE(p.Stop(f.Deadline()));
  // Stop also takes the pusher out of the health report, undoing what Start registered.
  EXPECT_FALSE(f.run.health->Reporters().contains("FQ-Port-Pusher:dest"));
  for (const auto& c : calls) {
    auto refused = c.call();
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), "FQ-Port-Pusher:dest is stopped") << c.what;
  }
  // Stopping is final: Start on a running pusher succeeds without effect, but after Stop it
  // returns an error.
  auto again = p.Start(f.Deadline());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "FQ-Port-Pusher:dest was stopped and does not start again");
}

TEST(PortPusher, RawTcpEndsEveryEntryInANewlineAndNeverJoinsSubmissions) {
  Fixture f;
  fq::test::TcpReceiver sink;
  auto p = f.Make({.Host = "127.0.0.1", .Port = sink.port(), .PoolSize = 1});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name(), "FQ-Port-Pusher:dest");
  ASSERT_TRUE(p->BatchPush(Batch({"first", "multi\nline"})));
  ASSERT_TRUE(p->BatchPush(Batch({"second"})));
  // Three entries give four newlines, because the break inside the second one counts too: first,
  // multi, line, second.
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return CountLines(d) == 4; }));
  auto data = sink.Data();
  // The two batches may go out in either order, but the entries of one batch stay together and in
  // sequence. Data such as first, second, multi, line would have the right count and still fail
  // here.
  EXPECT_TRUE(data == "first\nmulti\nline\nsecond\n" || data == "second\nfirst\nmulti\nline\n")
      << data;
  auto h = p->Health();
  EXPECT_EQ(h.Metrics["component"].AsText(), "pusher");
  EXPECT_EQ(h.Metrics["total_conn_pool_size"].AsInt(), 1);
  ASSERT_TRUE(p->Stop(f.Deadline()));
  EXPECT_FALSE(p->BatchPush(Batch({"late"}))) << "a stopped pusher refuses batches";
}

// With the flattened schema, an empty Encoder sends the batch as one JSON array on one line, while
// json sends one object per line. Three records therefore end in one newline or in three, and the
// first byte is a bracket or a brace.
TEST(PortPusher, FlattenedJsonArrayIsOneLineAndObjectStreamingOnePerRecord) {
  for (bool streaming : {false, true}) {
    SCOPED_TRACE(streaming);
    Fixture f;
    fq::test::TcpReceiver sink;
    Settings s{.Host = "127.0.0.1",
               .Port = sink.port(),
               .PoolSize = 1,
               .Schema = "FlattenedObservation",
               .Encoder = streaming ? "json" : ""};
    auto p = f.Make(s);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->BatchPush(Batch({"<a&b>", "two", "three"})));
    const int want = streaming ? 3 : 1;
    ASSERT_TRUE(sink.WaitFor([&](const std::string& d) { return CountLines(d) == want; }));
    auto data = sink.Data();
    // The encoder writes the angle brackets and the ampersand of the message as Unicode escapes,
    // so the raw text of the line is not found in the output.
    EXPECT_THAT(data, HasSubstr("\\u003ca\\u0026b\\u003e"));
    // TCP has no headers to carry the sender's identity, so host and configuration id are part of
    // the records themselves.
    EXPECT_THAT(data, HasSubstr("\"host\":\"host#1\""));
    EXPECT_THAT(data, HasSubstr("\"config_id\":\"cfg-1\""));
    EXPECT_EQ(data.front(), streaming ? '{' : '[');
    ASSERT_TRUE(p->Stop(f.Deadline()));
  }
}

TEST(PortPusher, MessagePackRecordsCarryAllKeysAndFixedWidthNumbers) {
  Fixture f;
  fq::test::TcpReceiver sink;
  // The schema name is written in lower case here and still selects flattened records, so its
  // spelling does not depend on case.
  auto p = f.Make({.Host = "127.0.0.1",
                   .Port = sink.port(),
                   .PoolSize = 1,
                   .Schema = "flattenedobservation",
                   .Encoder = "msgpack"});
  ASSERT_TRUE(p);
  model::Observation metric;
  metric.FloatValue = 2.5;
  metric.Timestamp = 7;
  model::Observations b;
  b.Groups.push_back(Group("metric", "cpu", {metric}));
  ASSERT_TRUE(p->BatchPush(b));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d.size() > 20; }));
  ASSERT_TRUE(p->Stop(f.Deadline()));
  const std::string data = sink.Data();
  // pos walks through the buffer of data, so data has to stay alive and unchanged until the last
  // check. A fresh call to sink.Data() would not do as the end to compare with.
  const char* pos = data.data();
  ASSERT_EQ(mp_typeof(*pos), MP_ARRAY);
  ASSERT_EQ(mp_decode_array(&pos), 1u);
  ASSERT_EQ(mp_typeof(*pos), MP_MAP);
  const uint32_t keys = mp_decode_map(&pos);
  EXPECT_EQ(keys, 14u);
  std::map<std::string, std::string> kinds;
  for (uint32_t i = 0; i < keys; ++i) {
    uint32_t len = 0;
    const char* k = mp_decode_str(&pos, &len);
    std::string key(k, len);
    // The marker byte is read before decoding, since the decode calls move pos past it. It shows
    // the width: MessagePack could hold 7 in a single byte, but 0xd3 announces a full 64-bit
    // integer, as 0xcb announces a 64-bit float for 2.5.
    const auto first = static_cast<uint8_t>(*pos);
    if (key == "Timestamp") {
      EXPECT_EQ(first, 0xd3);
      EXPECT_EQ(mp_decode_int(&pos), 7);
      continue;
    }
    if (key == "MetricValue") {
      EXPECT_EQ(first, 0xcb);
      EXPECT_EQ(mp_decode_double(&pos), 2.5);
      continue;
    }
    // Fields without a value are written as nil and not left out, which keeps the map at 14 keys
    // for this metric. The check does not move pos, so mp_next below still has to skip the value.
    if (key == "LogMessage" || key == "CustomTags" || key == "HealthData") {
      EXPECT_EQ(mp_typeof(*pos), MP_NIL) << key;
    }
    mp_next(&pos);
  }
  // Decoding ends exactly at the last byte received: the array is all that was sent, with no
  // newline after it as the text formats have.
  EXPECT_EQ(pos, data.data() + data.size());
}

using ::fq::test::Eventually;

TEST(PortPusher, HttpCarriesTheHeadersAndContentTypeOnlyWithJson) {
  for (std::string encoder : {"json", "msgpack"}) {
    SCOPED_TRACE(encoder);
    Fixture f;
    fq::test::HttpReceiver r;
    auto p = f.Make(
        {.Endpoint = r.URL("/v0/collect"), .Schema = "FlattenedObservation", .Encoder = encoder});
    ASSERT_TRUE(p);
    output::Item sync;
    ASSERT_TRUE(p->BatchPush(Batch({"hello"})));
    ASSERT_TRUE(Eventually([&] { return r.Requests().size() == 1; }));
    auto req = r.Requests()[0];
    std::map<std::string, std::string> names;
    for (const auto& [k, v] : req.header.Entries()) names[k] = v;
    EXPECT_EQ(names["X-Fq-Config-Id"], "cfg-1");
    EXPECT_EQ(names["X-Fq-Host"], "host#1");
    EXPECT_EQ(names["X-Fq-Tag"], "test-tag");
    // Compares two truths: the JSON content type has to be there for json and must not be there
    // for msgpack. The contains call comes first because operator[] would add an empty entry for a
    // missing header.
    EXPECT_EQ(names.contains("Content-Type") && names["Content-Type"] == "application/json",
              encoder == "json");
    ASSERT_TRUE(p->Stop(f.Deadline()));
  }
}

TEST(PortPusher, HttpFailuresAreRetriedThreeTimesAndCountedForBothSchemas) {
  for (std::string schema : {"", "FlattenedObservation"}) {
    SCOPED_TRACE(schema);
    Fixture f;
    fq::test::HttpReceiver r;
    // The fourth answer would succeed, so a client that tried once more would be caught both by
    // the request count and by an error count that stays at zero.
    r.Script({500, 500, 500, 200});
    // The client's pauses between attempts (1s, then about 1.5s) run on the real clock here.
    f.rt.clock = &SystemClock();
    // The clock has to be swapped before this call, because the pusher is given f.rt when it is
    // built.
    auto p = f.Make({.Endpoint = r.URL("/v0/collect"), .Schema = schema});
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->BatchPush(Batch({"x"})));
    // Three failed attempts are one failed submission, so error.count reaches 1 and not 3. A
    // metric that is not there yet compares unequal to 1.0, and the wait goes on. With no output
    // buffer configured the failed batch is not kept for a later try.
    ASSERT_TRUE(Eventually([&] {
      return p->streamer().output_buffer() == nullptr &&
             const_cast<output::Streamer&>(p->streamer())
                     .Health()
                     .Metrics["error.count"]
                     .AsFloat64() == 1.0;
    }));
    EXPECT_EQ(r.Requests().size(), 3u) << "at most three attempts";
    // The client's statistics count every attempt, not the one send.
    auto reporters = f.run.health->Reporters();
    // The HTTP client reports under this name of its own, apart from the pusher's
    // FQ-Port-Pusher:dest, and that is where the count per status code is found.
    ASSERT_TRUE(reporters.contains("fq-port-pusher"));
    auto h = reporters["fq-port-pusher"]->Health();
    EXPECT_EQ(h.Metrics["status_code_500"].AsFloat64(), 3.0) << h.Metrics.size();
    ASSERT_TRUE(p->Stop(f.Deadline()));
  }
}

TEST(PortPusher, APoolThatCannotBeBuiltAtFirstIsBuiltOnTheNextSubmission) {
  Fixture f;
  fq::test::TcpReceiver sink;
  // The port is remembered before the receiver goes down, so that Up can listen on the same one
  // and the pusher's settings still point at it.
  const int port = sink.port();
  sink.Down();
  auto p = f.Make({.Host = "127.0.0.1", .Port = port, .PoolSize = 0});
  ASSERT_TRUE(p);
  EXPECT_TRUE(f.run.log.Has(
      "Failed to created TCP connection pool and will be tried when first message will be sent"));
  // The failed pool does not fail Start; it only leaves the pool size out of the health metrics.
  // The size appears once the next BatchPush has built the pool.
  EXPECT_FALSE(p->Health().Metrics.Contains("total_conn_pool_size"));
  sink.Up(port);
  ASSERT_TRUE(p->BatchPush(Batch({"after"})));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d == "after\n"; }));
  EXPECT_EQ(p->Health().Metrics["total_conn_pool_size"].AsInt(), 5) << "pool_size 0 means 5";
  ASSERT_TRUE(p->Stop(f.Deadline()));
}

TEST(PortPusher, AlertsNeedACaptureIdAndRawHealthIsRefused) {
  Fixture f;
  fq::test::TcpReceiver sink;
  Settings s{.Host = "127.0.0.1", .Port = sink.port(), .PoolSize = 1};
  s.Features = "log,metric,fqac,alert,health";
  // Alert tags are rendered from the alert record itself.
  s.CustomTags = {{"from", "{{ .Source }}/{{ .SourceType }}"}};
  auto p = f.Make(s);
  ASSERT_TRUE(p);
  model::AlertRecord alert;
  // An alert with an empty FQAC is refused in the call itself, so nothing of it reaches the
  // receiver and the count of one line below belongs to the second alert.
  auto missing = p->SaveAlert(alert, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "AlertRecord must have FQAC");
  alert.FQAC = "cap-1";
  alert.Timestamp = 1'700'000'000'123;
  alert.ThresholdDescription = "too high";
  alert.SourceName = "app.log";
  alert.SourceType = "File";
  ASSERT_TRUE(p->SaveAlert(alert, {}));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return CountLines(d) == 1; }));
  // Alert timestamps come in as milliseconds and go out as nanoseconds: 1'700'000'000'123 times
  // 1'000'000 is 1700000000123000000.
  EXPECT_THAT(sink.Data(), HasSubstr("\"event_timestamp\":1700000000123000000"));
  EXPECT_THAT(sink.Data(), HasSubstr("\"fqac_id\":\"cap-1\""));
  EXPECT_THAT(sink.Data(), HasSubstr("\"from\":\"app.log/File\""));
  EXPECT_TRUE(p->SaveHealth(Context(), {})) << "no entries: nothing to send";
  // A single entry is enough to reach the raw schema's refusal, whereas the empty list above
  // returns success before it. The health feature is on here, so the error comes from the schema
  // and not from the data set being off.
  auto raw_health = p->SaveHealth(Context(), {model::HealthEntry{}});
  ASSERT_FALSE(raw_health);
  EXPECT_EQ(raw_health.error().message(), "strategy has not implemented GetHealthEntries yet");
  ASSERT_TRUE(p->Stop(f.Deadline()));
}

TEST(PortPusher, DataSetsThatAreOffLeaveAlertsAndHealthOut) {
  Fixture f;
  fq::test::TcpReceiver sink;
  auto p = f.Make({.Host = "127.0.0.1",
                   .Port = sink.port(),
                   .PoolSize = 1,
                   .Schema = "FlattenedObservation",
                   .Features = "log"});
  ASSERT_TRUE(p);
  model::AlertRecord alert;
  alert.FQAC = "cap-1";
  EXPECT_TRUE(p->SaveAlert(alert, {})) << "an alert the destination does not take is no failure";
  // Unlike the alert, which is skipped with success, health is an error when its data set is off.
  // The message names two possible reasons; the pusher is running here, so the second applies.
  auto health = p->SaveHealth(Context(), {model::HealthEntry{}});
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(),
            "FQ-Port-Pusher:dest is not running or is not able to send health data so cannot "
            "process SaveHealth");
  // A batch asking for sync mode is sent in the caller's task: the data is there on return.
  model::Observations batch = Batch({"synchronous"});
  batch.PushOptions.SyncMode = true;
  ASSERT_TRUE(p->BatchPush(batch));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return CountLines(d) == 1; }));
  EXPECT_THAT(sink.Data(), HasSubstr("synchronous"));
  // The alert was saved before the batch, and the batch has already arrived as the only line, so
  // the alert was skipped and not merely late.
  EXPECT_THAT(sink.Data(), ::testing::Not(HasSubstr("cap-1")));
  ASSERT_TRUE(p->Stop(f.Deadline()));
}

TEST(PortPusher, ASyncBatchReturnsItsSendFailureAndFluentdWithoutTcpSaysWhy) {
  Fixture f;
  fq::test::HttpReceiver r;
  r.Script({400});
  model::Observations batch = Batch({"refused"});
  batch.PushOptions.SyncMode = true;
  auto http = f.Make({.Endpoint = r.URL("/v0/collect"), .Schema = "FlattenedObservation"});
  ASSERT_TRUE(http);
  auto refused = http->BatchPush(batch);
  ASSERT_FALSE(refused) << "the send ran in this call";
  EXPECT_THAT(refused.error().message(), HasSubstr("response: HTTP/1.1 400"));
  ASSERT_TRUE(http->Stop(f.Deadline()));

  // Fluentd messages go over TCP only; an endpoint alone gives a pool of no connections.
  auto fluentd = f.Make({.Type = "fluentd", .Name = "f", .Endpoint = r.URL("/")});
  ASSERT_TRUE(fluentd);
  // Decoding rules and Start accept an endpoint without host and port for this type as well, so
  // the missing connections first show when something is sent. Sync mode brings that error back to
  // the caller.
  auto no_pool = fluentd->BatchPush(batch);
  ASSERT_FALSE(no_pool);
  EXPECT_THAT(no_pool.error().message(),
              HasSubstr("- failed to get conn, err: invalid capacity settings\n"))
      << "each tag group's failure, once wrapped";
  ASSERT_TRUE(fluentd->Stop(f.Deadline()));
}

}  // namespace
}  // namespace fq::destinations::port

namespace fq::destinations::port {
using output::StreamerView;
namespace {

// What a batch's request stands for by data type is what a refused send loses, entry by entry as
// each schema makes them (a Fluentd record of each side of an observation that is both), and
// over HTTP what a taken send counts as sent.
TEST(PortPusher, EntriesAreTheLinesSentOrDroppedByDataType) {
  struct Case {
    std::string type;
    std::string schema;
    std::map<std::string, int64_t> lines;
  };
  // The log group holds two plain lines and one observation with both text and a value; the cpu
  // group holds two values. That makes 3 log and 2 metric entries. Fluentd writes the double
  // observation as a line and as a metric, so its metric count is 2 + 1 = 3.
  const std::vector<Case> cases = {
      {"fqport", "", {{"log", 3}, {"metric", 2}}},
      {"fqport", "FlattenedObservation", {{"log", 3}, {"metric", 2}}},
      {"fluentd", "", {{"log", 3}, {"metric", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.schema);
    Fixture f;
    fq::test::HttpReceiver r;
    auto both = Line("4");
    both.FloatValue = 4;
    model::Observation cpu;
    cpu.FloatValue = 0.5;
    cpu.Timestamp = 1'700'000'000'000'000'000;
    model::Observation load = cpu;
    load.FloatValue = 1.5;
    model::Observations batch;
    batch.Groups = {Group("log", "n", {Line("a"), Line("b"), both}),
                    Group("cpu", "cpu", {cpu, load})};
    batch.PushOptions.SyncMode = true;
    // Fluentd goes over TCP only: an endpoint alone fails every send.
    auto p = f.Make({.Type = c.type,
                     .Name = "d",
                     .Endpoint = r.URL("/v0/collect"),
                     .Schema = c.schema,
                     .Features = "log,metric,alert"});
    ASSERT_TRUE(p);
    // Convert is called by itself to see the counts before anything is sent. Both groups end up in
    // one request, whose Lines holds a count for each data type.
    auto converted = p->Convert(batch, batch.PushOptions);
    ASSERT_TRUE(converted);
    ASSERT_EQ(converted->size(), 1u);
    EXPECT_EQ(converted->front().Lines, c.lines);
    if (c.type != "fluentd") {
      // Sent while the receiver still accepts requests, so the 400 answers are scripted only
      // afterwards. The count is the sum over data types, 3 + 2 = 5, for a single HTTP request.
      auto sent = p->Send(f.Deadline(), converted->front().Payload);
      ASSERT_TRUE(sent.ok()) << sent.error->message();
      ASSERT_TRUE(sent.stats);
      EXPECT_EQ(sent.stats->NumLines, c.lines.at("log") + c.lines.at("metric"));
    }

    // The last answer repeats because the alert further down has to be refused too, after the
    // batch has used up the first one.
    r.Script({400}, fq::test::HttpReceiver::Then::kRepeatLast);
    ASSERT_FALSE(p->BatchPush(batch));
    EXPECT_EQ(p->streamer().DroppedLines(), c.lines) << "not one line for the request";
    model::AlertRecord alert;
    alert.FQAC = "cap";
    ASSERT_TRUE(p->SaveAlert(alert, {}));
    // Dropped lines add up over the pusher's life, so the alert joins the batch's counts as one
    // more entry. The alert is not sent in sync mode, hence the wait for its failure to be
    // counted.
    auto with_alert = c.lines;
    with_alert["alert"] = 1;
    EXPECT_TRUE(fq::test::Eventually([&] { return p->streamer().DroppedLines() == with_alert; }));
    ASSERT_TRUE(p->Stop(f.Deadline()));
  }
}

TEST(PortPusher, StoredFlattenedEntriesComeBackAsTheirOwnType) {
  Fixture f;
  test::TempDir dir("port-buffer");
  fq::test::TcpReceiver sink;
  const int port = sink.port();
  // Taken down before the pusher exists, so the first send must fail and the batch has to go
  // through the buffer.
  sink.Down();
  auto p = f.Make({.Host = "127.0.0.1",
                   .Port = port,
                   .PoolSize = 1,
                   .Schema = "FlattenedObservation",
                   .Encoder = "json",
                   .BufferPath = dir.path().string(),
                   .BufferTTL = 10min});
  ASSERT_TRUE(p);
  EXPECT_TRUE(f.run.log.Has(
      Sprintf("output buffer cfg: &{Path:%s TTL:10m0s MaxSize:0}", dir.path().string())));
  ASSERT_TRUE(p->BatchPush(Batch({"kept for later"})));
  // Waits until the buffer reports one stored item. Bringing the receiver back earlier could let
  // the batch through without ever being written to disk, and the test would not cover the way
  // back.
  ASSERT_TRUE(Eventually([&] {
    return const_cast<output::Streamer&>(p->streamer())
               .Health()
               .Metrics["outputbuffer.success.count.five_minutes"]
               .AsFloat64()
               .value_or(0) >= 1;
  }));
  sink.Up(port);
  ASSERT_TRUE(Eventually([&] {
    f.run.clock.Advance(5s);
    return sink.WaitFor([](const std::string& d) { return CountLines(d) == 1; }, 50ms);
  }));
  EXPECT_THAT(sink.Data(), HasSubstr("\"message\":\"kept for later\""));
  ASSERT_TRUE(p->Stop(f.Deadline()));
}

// Records read back from the output buffer go over TCP with this agent's host, tag and
// configuration id, as the records of a batch do, even when they were kept without them; over
// HTTP the headers carry those.
TEST(PortPusher, StoredFlattenedRecordsAreStampedForTcpOnly) {
  Fixture f;
  fq::test::TcpReceiver sink;
  fq::test::HttpReceiver r;
  // The record is encoded with empty host, tag and configuration id, and the same bytes are
  // decoded by both pushers. Any value found afterwards was therefore put there by Decode.
  const auto kept = EncodeKept(PortRequest(FlattenedEntries{model::FlattenedObservation{}}));
  ASSERT_TRUE(kept) << kept.error().message();
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp);
    Settings s{.Schema = "FlattenedObservation"};
    if (tcp) {
      s.Host = "127.0.0.1";
      s.Port = sink.port();
    } else {
      s.Endpoint = r.URL("/v0/collect");
    }
    auto p = f.Make(s);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->TypeNames().size(), 1u);
    EXPECT_EQ(p->TypeNames()[0], kKeptFlattened);
    // The first argument picks the stored type by its place in TypeNames, which the lines above
    // have shown to hold kKeptFlattened at 0.
    auto back = p->Decode(0, *kept);
    ASSERT_TRUE(back) << back.error().message();
    const auto& record = std::get<FlattenedEntries>(*back).at(0);
    EXPECT_EQ(record.Host, tcp ? "host#1" : "");
    EXPECT_EQ(record.Tag, tcp ? "test-tag" : "");
    EXPECT_EQ(record.ConfigID, tcp ? "cfg-1" : "");
    ASSERT_TRUE(p->Stop(f.Deadline()));
  }
}

}  // namespace
}  // namespace fq::destinations::port

namespace fq::destinations::port {
using output::StreamerView;
namespace {

// With tracing on, a Fluentd submission writes each record it made, each group it streamed and
// each connection it gives up; a raw HTTP submission writes the answer it got.
TEST(PortPusher, TraceLinesOfFluentdAndRawHttpSubmissions) {
  struct Case {
    std::string name;
    bool fluentd;
    std::optional<double> value;  // a metric observation instead of a line
    std::vector<std::string> want;
  };
  // JSON has no form for infinity, so the second row fails while encoding and makes the pusher
  // give up its connection. The receiver itself is up in that row as in the others.
  const std::vector<Case> cases = {
      {"a fluentd line",
       true,
       std::nullopt,
       {"Populated data map[fernquill_tag:test-tag host:host#1 message:hello type:log] to stream "
        "fluentd",
        "size of bytes and 1 num of messages streamed successfully"}},
      {"a fluentd value JSON cannot carry",
       true,
       std::numeric_limits<double>::infinity(),
       {"Connection will be marked as unusable to not to use it anymore because of a network "
        "problem"}},
      {"a raw line over http",
       false,
       std::nullopt,
       {"fq-port-pusher response status code: 200 - Response Body: taken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Switched on before the pusher is made, with a pattern for all files; without it the expected
    // lines would not be written to the log.
    f.run.log.UpdateTraceFiles(std::vector<std::string>{"*"}, true);
    fq::test::TcpReceiver sink;
    fq::test::HttpReceiver receiver;
    receiver.ScriptAnswers({{.status = 200, .body = "taken", .headers = {}}});
    Settings s;
    if (c.fluentd) {
      s = {.Type = "fluentd",
           .Host = "127.0.0.1",
           .Port = sink.port(),
           .PoolSize = 1,
           .Encoder = "json"};
    } else {
      s = {.Endpoint = receiver.URL("/v0/collect")};
    }
    auto p = f.Make(s);
    ASSERT_TRUE(p);
    model::Observations b;
    if (c.value) {
      model::Observation o;
      o.FloatValue = *c.value;
      o.Timestamp = 1'700'000'000'000'000'000;
      b.Groups.push_back(Group("metric", "errors.count", {o}));
    } else {
      b = Batch({"hello"});
    }
    // Sync mode finishes the send within the push, before the log is searched. The result of the
    // push is ignored because the infinity row fails and the others succeed; only the trace lines
    // matter here.
    b.PushOptions.SyncMode = true;
    (void)p->BatchPush(b);
    ASSERT_TRUE(p->Stop(f.Deadline()));
    for (const auto& line : c.want) EXPECT_TRUE(f.run.log.Has(line)) << line;
  }
}

TEST(PortPusher, FluentdForwardMessagesDecodeWithTheTagFilterApplied) {
  Fixture f;
  fq::test::TcpReceiver sink;
  auto p = f.Make({.Type = "fluentd",
                   .Host = "127.0.0.1",
                   .Port = sink.port(),
                   .PoolSize = 1,
                   .Encoder = "msgpack",
                   .TagPrefix = "fq."});
  ASSERT_TRUE(p);
  // The 900 milliseconds show how the time is cut to seconds: the message below carries
  // 1'700'000'000, where rounding would give 1'700'000'001.
  auto o = Line("hello", 1'700'000'000'900'000'000);
  o.Tags = {{"capture_id", "c1"}, {"labels.app", "x"}, {"globPath", "/var/*.log"}, {"kept", "k"}};
  model::Observations b;
  b.Groups.push_back(Group("log", "n", {o}));
  ASSERT_TRUE(p->BatchPush(b));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d.size() > 30; }));
  ASSERT_TRUE(p->Stop(f.Deadline()));
  const std::string data = sink.Data();
  const char* pos = data.data();
  // The message is a pair of tag and entries, and each entry is a pair of time and record. The
  // nested array headers have to be read in that order, since every decode call moves pos to the
  // next element.
  ASSERT_EQ(mp_decode_array(&pos), 2u);
  uint32_t len = 0;
  const char* tag = mp_decode_str(&pos, &len);
  // TagPrefix goes directly in front of the run's tag with no separator added: fq. and test-tag
  // give fq.test-tag.
  EXPECT_EQ(std::string(tag, len), "fq.test-tag");
  ASSERT_EQ(mp_decode_array(&pos), 1u);
  ASSERT_EQ(mp_decode_array(&pos), 2u);
  EXPECT_EQ(static_cast<uint8_t>(*pos), 0xd3);
  EXPECT_EQ(mp_decode_int(&pos), 1'700'000'000);
  std::map<std::string, std::string> record;
  const uint32_t n = mp_decode_map(&pos);
  for (uint32_t i = 0; i < n; ++i) {
    const char* k = mp_decode_str(&pos, &len);
    std::string key(k, len);
    // Only string values are kept for comparison. Others are skipped and noted as a question mark,
    // so their keys still count as present in the checks below.
    if (mp_typeof(*pos) == MP_STR) {
      const char* v = mp_decode_str(&pos, &len);
      record[key] = std::string(v, len);
    } else {
      mp_next(&pos);
      record[key] = "?";
    }
  }
  EXPECT_EQ(record["message"], "hello");
  // The filter renames capture_id to fqac_id, drops labels.app and globPath, and passes an
  // ordinary tag through unchanged.
  EXPECT_EQ(record["fqac_id"], "c1");
  EXPECT_EQ(record["kept"], "k");
  EXPECT_FALSE(record.contains("labels.app"));
  EXPECT_FALSE(record.contains("globPath"));
  EXPECT_EQ(p->streamer().Name(), "FluentD-Streamer-dest");
}

}  // namespace
}  // namespace fq::destinations::port

namespace fq::destinations::port {
using output::StreamerView;
namespace {

TEST(PortPusher, RenderedCustomTagsJoinTheRecords) {
  Fixture f;
  fq::test::TcpReceiver sink;
  Settings s{
      .Host = "127.0.0.1", .Port = sink.port(), .PoolSize = 1, .Schema = "FlattenedObservation"};
  s.CustomTags = {{"source", "{{ .Source }}"}};
  auto p = f.Make(s);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->BatchPush(Batch({"tagged"})));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return CountLines(d) == 1; }));
  EXPECT_THAT(sink.Data(), HasSubstr("\"custom_tags\":{\"source\":\"app.log\"}"));
  ASSERT_TRUE(p->Stop(f.Deadline()));

  // Make takes its settings by value, so the defaults it filled in never reached s; type, name and
  // features have to be set here by hand.
  Settings bad = s;
  bad.CustomTags = {{"x", "{{ .Tag "}};
  bad.Type = "fqport";
  bad.Name = "b";
  bad.Features = "log";
  // Built without Make, which would record the expected error as a test failure. The template
  // lacks its closing braces, so it is refused when parsed, before any record is rendered.
  auto refused = test::Started(NewPusher(f.rt, *model::NewFeatures(bad.Features), bad));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("failed to craft FQPort pusher custom tag templates, err: failed to parse "
                        "template for \"x\""));
}

}  // namespace
}  // namespace fq::destinations::port
