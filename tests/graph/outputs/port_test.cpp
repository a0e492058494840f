// The port push strategy against receivers in the test process: a TCP listener and an HTTP
// server, JSON and MessagePack, both payload schemas, the pool made at a later send, and the
// output buffer sending refused payloads again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "fq/codec/json.h"
#include "fq/codec/msgpack.h"
#include "fq/destinations/port/register.h"
#include "fq/destinations/port/sender.h"
#include "fq/graph/outputs/create.h"
#include "fq/graph/outputs/pusher.h"
#include "fq/net/http_server.h"
#include "graph/outputs/support.h"
#include "support/http_receiver.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::graph::outputs::port {
namespace {

using namespace std::chrono_literals;
using namespace ::fq::destinations::port;
using TcpSink = fq::test::TcpReceiver;
using HttpReceiver = fq::test::HttpReceiver;
using ::testing::HasSubstr;

std::vector<Value> DecodeAllMsgPack(std::string_view data) {
  std::vector<Value> out;
  while (!data.empty()) {
    auto v = codec::ReadMsgPack(data);
    if (!v) break;
    out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(s.substr(start, nl - start));
  }
  return out;
}

struct Fixture {
  testing::Run run;
  std::shared_ptr<PortDestination> strategy;
  std::shared_ptr<Pusher> pusher;

  Result<void> Make(std::vector<Option> options, std::string features = "log,metric",
                    std::optional<output::outputbuffer::Config> buffer = std::nullopt) {
    output::DestinationView view = run.View();
    view.workers = destinations::port::kPortWorkers;
    auto s = NewPortDestination(view, testing::F3(features), "out", 5s, buffer, std::move(options));
    if (!s) return s.error();
    strategy = *s;
    auto p = NewPusher(view, strategy);
    if (!p) return p.error();
    pusher = *p;
    return pusher->Start(Background());
  }
  Result<void> Push(std::vector<std::unique_ptr<item::Item>>& items) {
    std::vector<item::Item*> batch;
    for (auto& it : items) batch.push_back(it.get());
    return pusher->BatchPush(batch, {});
  }
  ~Fixture() {
    if (pusher) (void)pusher->Stop(Background());
  }
};

TEST(PortDestination, TcpJsonItemsInOrderEachOnce) {
  TcpSink sink;
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 1)}));
  EXPECT_TRUE(f.strategy->is_tcp());
  EXPECT_EQ(f.strategy->encoder().DataFormat(), "json");
  std::vector<std::unique_ptr<item::Item>> items;
  for (int i = 0; i < 5; ++i) items.push_back(f.run.Log(Sprintf("line-%d", i)));
  // Batches of one, as the push processor sends them; one worker keeps them in order.
  for (auto& it : items) {
    std::vector<std::unique_ptr<item::Item>> one;
    one.push_back(std::move(it));
    ASSERT_TRUE(f.Push(one));
  }
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return Lines(d).size() >= 5; }));
  auto lines = Lines(sink.Data());
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < lines.size(); ++i) {
    auto v = codec::ParseJson(lines[i]);
    ASSERT_TRUE(v) << lines[i];
    EXPECT_EQ(v->Find("_raw")->AsText(), std::optional<std::string_view>(Sprintf("line-%d", i)));
    EXPECT_EQ(v->Find("_type")->AsText(), std::optional<std::string_view>("log"));
  }
}

// The base schema writes a batch's items as their own JSON forms, one a line (object streaming)
// or as one list, whether an item's data map was ever made or not.
TEST(PortDestination, BaseSchemaWritesEachItemsOwnJsonOneALineOrAsOneList) {
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming);
    TcpSink sink;
    Fixture f;
    ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 1), WithSchema("", streaming)}));
    const std::string long_line(100, 'x');
    std::vector<std::unique_ptr<item::Item>> items;
    items.push_back(f.run.factory->CreateLogItem(f.run.Source(), "fresh <line>\r", {}));
    items.push_back(f.run.Log("its map made"));
    items.push_back(f.run.factory->CreateLogItem(f.run.Source(), "a field", TextMap{{"f", "1"}}));
    items.push_back(f.run.factory->CreateLogItem(f.run.Source(), long_line, {}));
    std::string want = streaming ? "" : "[";
    for (size_t i = 0; i < items.size(); ++i) {
      auto json = items[i]->Base()->MarshalJSON();
      ASSERT_TRUE(json);
      if (!streaming && i > 0) want += ",";
      want += *json + (streaming ? "\n" : "");
    }
    if (!streaming) want += "]\n";
    ASSERT_TRUE(f.Push(items));
    ASSERT_TRUE(sink.WaitFor([&](const std::string& d) { return d.size() >= want.size(); }));
    EXPECT_EQ(sink.Data(), want);
  }
}

// Each batch's JSON is written into the text of a batch sent before it where there is one: a
// short batch after a long one carries only its own bytes, never the tail of the one before.
TEST(PortDestination, ABatchAfterALongerOneCarriesOnlyItsOwnBytes) {
  TcpSink sink;
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 1)}));
  std::string want;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    // A long batch first, then ever shorter ones with shorter lines.
    const int count = round == 0 ? 200 : 6 - round;
    const std::string body(round == 0 ? 400 : 10 * round, static_cast<char>('a' + round));
    std::vector<std::unique_ptr<item::Item>> items;
    for (int i = 0; i < count; ++i) {
      items.push_back(f.run.factory->CreateLogItem(f.run.Source(), Sprintf("%d %s", i, body), {}));
      auto json = items.back()->Base()->MarshalJSON();
      ASSERT_TRUE(json);
      want += *json + "\n";
    }
    ASSERT_TRUE(f.Push(items));
    // The batch is sent, so its text can be taken again, before the next one is written.
    ASSERT_TRUE(sink.WaitFor([&](const std::string& d) { return d.size() >= want.size(); }));
    ASSERT_EQ(sink.Data(), want);
  }
}

// Items queued faster than they are written go out several to a write; each still arrives
// once, in order, in its own encoding, and the bytes counted are the bytes received.
TEST(PortDestination, TcpItemsQueuedTogetherArriveInOrderEachOnceAndCounted) {
  for (std::string format : {"json", "msgpack"}) {
    SCOPED_TRACE(format);
    TcpSink sink;
    Fixture f;
    ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 1), WithEncoder(format)}));
    constexpr int kCount = 300;
    for (int i = 0; i < kCount; ++i) {
      std::vector<std::unique_ptr<item::Item>> one;
      one.push_back(f.run.Log(Sprintf("line-%d", i)));
      ASSERT_TRUE(f.Push(one));
    }
    std::vector<std::string> raws;
    ASSERT_TRUE(sink.WaitFor([&](const std::string& d) {
      raws.clear();
      if (format == "json") {
        for (const auto& line : Lines(d)) {
          auto v = codec::ParseJson(line);
          raws.emplace_back(v ? v->Find("_raw")->AsText().value_or("") : "<bad json>");
        }
      } else {
        for (const auto& v : DecodeAllMsgPack(d)) {
          const Value* raw = v.Find("_raw");
          raws.emplace_back(raw == nullptr
                                ? "<no raw>"
                                : raw->AsText().value_or(raw->AsBytesView().value_or("")));
        }
      }
      return raws.size() >= static_cast<size_t>(kCount);
    }));
    ASSERT_EQ(raws.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(raws[i], Sprintf("line-%d", i));
    ASSERT_TRUE(f.pusher->Stop(Background()));
    EXPECT_EQ(f.strategy->TotalBytes(), static_cast<int64_t>(sink.Data().size()));
  }
}

// The quick-start's receiver: default features, patterns and metrics as the item model writes
// them, each pattern with samples split into its pattern and its samples.
TEST(PortDestination, DefaultFeaturesSplitPatternsAndSendMetrics) {
  TcpSink sink;
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 1)}, ""));
  std::vector<std::unique_ptr<item::Item>> items;
  items.push_back(f.run.factory->CreateClusterPatternSamplesItem(f.run.Source(), "p *",
                                                                 {"p 1", "p 2"}, 2, {}, 0.5));
  items.push_back(f.run.Metric("latency_ms", 12));
  ASSERT_TRUE(f.Push(items));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return Lines(d).size() >= 4; }));
  std::vector<std::string> types;
  for (const auto& line : Lines(sink.Data())) {
    auto v = codec::ParseJson(line);
    ASSERT_TRUE(v) << line;
    types.emplace_back(v->Find("_type")->AsText().value_or(""));
  }
  EXPECT_EQ(types, (std::vector<std::string>{"cluster_pattern", "cluster_sample", "cluster_sample",
                                             "metric"}));
}

TEST(PortDestination, TcpMsgPackFlattenedObservations) {
  TcpSink sink;
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 0),
                      WithSchema("flattenedOBSERVATION", false), WithEncoder("msgpack")}));
  EXPECT_EQ(f.strategy->pool_size(), 5) << "pool size 0 gives 5";
  std::vector<std::unique_ptr<item::Item>> items;
  items.push_back(f.run.Log("hello", 1700));
  items.push_back(f.run.Metric("cpu", 2.5));
  items.push_back(f.run.factory->CreateHealthItem(f.run.Source(), ValueMap{}, "diagnostic", {}));
  ASSERT_TRUE(f.Push(items));
  std::vector<Value> values;
  ASSERT_TRUE(sink.WaitFor([&](const std::string& d) {
    values = DecodeAllMsgPack(d);
    return !values.empty();
  }));
  ASSERT_EQ(values.size(), 1u) << "without object streaming the list is one value";
  const ValueList* list = values[0].AsList();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u) << "the diagnostic item has no flattened form";
  EXPECT_EQ(*(*list)[0].Find("LogMessage"), Value("hello"));
  EXPECT_EQ((*list)[0].Find("Timestamp")->WidenSigned(), std::optional<int64_t>(1700'000'000));
  EXPECT_EQ(*(*list)[1].Find("Name"), Value("cpu"));
  auto h = f.strategy->Health();
  EXPECT_EQ(*h.Metrics.Find("total_conn_pool_size"), Value::Int(5));
}

TEST(PortDestination, HttpJsonAndMsgPackHeaders) {
  for (std::string format : {"json", "msgpack"}) {
    SCOPED_TRACE(format);
    HttpReceiver rx;
    Fixture f;
    std::vector<Option> options{WithHTTP(rx.URL("/ingest"), f.run.fake.health)};
    if (format == "msgpack") options.push_back(WithEncoder("msgpack"));
    ASSERT_TRUE(f.Make(std::move(options)));
    EXPECT_FALSE(f.strategy->is_tcp());
    std::vector<std::unique_ptr<item::Item>> items;
    items.push_back(f.run.Log("a"));
    items.push_back(f.run.Log("b"));
    ASSERT_TRUE(f.Push(items));
    ASSERT_TRUE(rx.WaitFor(1));
    auto req = rx.Requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header.Get("X-Fq-Host"), "host-1");
    EXPECT_EQ(req.header.Get("X-Fq-Tag"), "tag-1");
    EXPECT_EQ(req.header.Get("X-Fq-Config-Id"), "cfg-1");
    if (format == "json") {
      EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
      auto lines = Lines(req.body);
      ASSERT_EQ(lines.size(), 2u) << "object streaming: one value per item";
      auto second = codec::ParseJson(lines[1]);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->Find("_raw")->AsText(), std::optional<std::string_view>("b"));
    } else {
      EXPECT_EQ(req.header.Get("Content-Type"), "");
      auto values = DecodeAllMsgPack(req.body);
      ASSERT_EQ(values.size(), 2u);
      const Value* raw = values[0].Find("_raw");
      ASSERT_NE(raw, nullptr);
      EXPECT_EQ(raw->AsText().value_or(raw->AsBytesView().value_or("")), "a");
    }
  }
}

TEST(PortDestination, TcpWinsOverHttp) {
  TcpSink sink;
  HttpReceiver rx;
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", sink.port(), 1), WithHTTP(rx.URL("/ingest"), nullptr)}));
  std::vector<std::unique_ptr<item::Item>> items;
  items.push_back(f.run.Log("x"));
  ASSERT_TRUE(f.Push(items));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return !d.empty(); }));
  ASSERT_TRUE(f.pusher->Stop(Background()));
  EXPECT_TRUE(rx.Requests().empty());
}

// A name that does not resolve (a passing DNS failure is enough) is looked up again at each
// dial instead of failing the output.
TEST(PortDestination, AHostThatDoesNotResolveIsLookedUpAgainAtEachDial) {
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("no-such-host.invalid", 4555, 1)}));
  EXPECT_TRUE(
      f.run.fake.log.Has("Failed to resolve TCP address and it will be resolved again "
                         "when the connection is dialled"));
  EXPECT_FALSE(f.strategy->pool_made());
  auto conn = f.strategy->GetConn();
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().message(), HasSubstr("no-such-host.invalid:4555"));
}

TEST(PortDestination, PoolIsMadeAtALaterSendWhenTheReceiverWasDown) {
  TcpSink sink;
  const int port = sink.port();
  sink.Down();
  Fixture f;
  ASSERT_TRUE(f.Make({WithTCP("127.0.0.1", port, 1)}));
  EXPECT_FALSE(f.strategy->pool_made());
  EXPECT_TRUE(
      f.run.fake.log.Has("Failed to created TCP connection pool and will be tried when "
                         "first message will be sent"));
  // While the receiver stays down, sends fail (and back off) without breaking anything.
  auto conn = f.strategy->GetConn();
  EXPECT_FALSE(conn);
  sink.Up(port);
  f.run.fake.clock.Advance(30s);
  std::vector<std::unique_ptr<item::Item>> items;
  items.push_back(f.run.Log("late"));
  ASSERT_TRUE(f.Push(items));
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return d.find("late") != d.npos; }));
  EXPECT_TRUE(f.strategy->pool_made());
}

TEST(PortDestination, ConstructionErrors) {
  struct Case {
    std::string name;
    std::vector<Option> options;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"raw schema",
                   {WithHTTP("http://127.0.0.1:1/", nullptr), WithSchema("raw", true)},
                   "schema raw is unsupported by port push strategy"});
  cases.push_back({"unknown encoder",
                   {WithHTTP("http://127.0.0.1:1/", nullptr), WithEncoder("xml")},
                   "data format xml not supported as encoder by port push strategy"});
  cases.push_back({"no transport", {}, "needs a host and port or an endpoint"});
  cases.push_back({"bad template",
                   {WithHTTP("http://127.0.0.1:1/", nullptr), WithCustomTags({{"t", "{{ .Tag "}})},
                   "failed to craft port push strategy custom tag templates"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Run run;
    auto s = NewPortDestination(run.View(), testing::F3("log"), "out", 5s, std::nullopt,
                                std::move(c.options));
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
  }
}

// Without an output buffer a refused send is a counted, logged failure of the streamer.
TEST(PortDestination, ARefusingReceiverIsASendFailure) {
  HttpReceiver rx;
  rx.Script({400});
  Fixture f;
  ASSERT_TRUE(f.Make({WithHTTP(rx.URL("/ingest"), nullptr)}));
  std::vector<std::unique_ptr<item::Item>> items;
  items.push_back(f.run.Log("refused"));
  ASSERT_TRUE(f.Push(items));
  ASSERT_TRUE(rx.WaitFor(1));
  // Stopping waits for the send in progress, so its outcome is recorded afterwards.
  ASSERT_TRUE(f.pusher->Stop(Background()));
  EXPECT_TRUE(f.run.fake.log.Has("Port-Streamer-out streaming failure"));
}

// A refused send goes to the output buffer and is sent again from there, for both payloads.
TEST(PortDestination, OutputBufferSendsRefusedPayloadsAgain) {
  for (std::string schema : {"", "FlattenedObservation"}) {
    SCOPED_TRACE(schema.empty() ? "items" : schema);
    HttpReceiver rx;
    rx.Script({400});
    test::TempDir dir;
    Fixture f;
    std::vector<Option> options{WithHTTP(rx.URL("/ingest"), nullptr)};
    if (!schema.empty()) options.push_back(WithSchema(schema, true));
    output::outputbuffer::Config buffer;
    buffer.Path = dir.path().string();
    buffer.TTL = 10min;
    ASSERT_TRUE(f.Make(std::move(options), "log", buffer));
    std::vector<std::unique_ptr<item::Item>> items;
    items.push_back(f.run.Log("kept"));
    ASSERT_TRUE(f.Push(items));
    ASSERT_TRUE(rx.WaitFor(1));
    // The retry task ticks on the fake clock; advance until the stored payload is sent again.
    for (int i = 0; i < 20 && rx.Requests().size() < 2; ++i) {
      f.run.fake.clock.Advance(5s);
      rx.WaitFor(2, 1s);
    }
    auto reqs = rx.Requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body, reqs[0].body) << "the same payload, sent again";
    EXPECT_THAT(reqs[1].body, HasSubstr("kept"));
  }
}

}  // namespace
}  // namespace fq::graph::outputs::port
