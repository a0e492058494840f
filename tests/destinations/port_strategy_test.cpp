#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fq/base/format.h"
#include "fq/destinations/port/fluentd.h"
#include "fq/destinations/port/pusher.h"
#include "fq/destinations/port/raw.h"
#include "fq/destinations/port/strategy.h"
#include "output/output_test_support.h"
#include "support/capture_logger.h"
#include "support/http_receiver.h"
#include "support/started.h"
#include "support/tcp_receiver.h"

namespace fq::destinations::port {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The pusher's side of a strategy, counting what the strategy asks of the network.
struct FakePusher final : FeatureChecker, Common, TCPConnectioner, HTTPRequester {
  bool CanSendAsMessage(const model::Observation&, std::string_view) const override {
    return true;
  }
  bool CanSendAsMetric(const model::Observation&, std::string_view) const override { return true; }
  std::string ConfigID() const override { return "cfg-pusher"; }
  const encoder::Encoder* Encoder() const override { return encoder.get(); }
  std::string HostName() const override { return "host-pusher"; }
  std::string Tag() const override { return "tag-pusher"; }
  std::string TagPrefix() const override { return ""; }
  Result<std::unique_ptr<net::PooledConn>> GetConn() override {
    ++conns;
    if (!pool) return Errorf("no pool");
    return pool->Get();
  }
  Result<net::Response> Do(net::Request) override {
    ++posts;
    return Errorf("no receiver");
  }
  std::string Endpoint() const override { return "http://127.0.0.1:1/v0/collect"; }
  std::map<std::string, std::string> HeaderParams() const override { return {}; }

  std::unique_ptr<encoder::Encoder> encoder = encoder::JSON();
  std::shared_ptr<net::ChannelPool> pool;
  int conns = 0;
  int posts = 0;
};

model::FlattenedObservation Entry(std::string message, std::optional<double> value = {}) {
  model::FlattenedObservation e;
  e.Name = "n";
  e.Timestamp = 1;
  e.LogMessage = std::move(message);
  e.MetricValue = value;
  return e;
}

TEST(PortStrategySubmit, RefusesWhatIsNotItsKindAndSendsNothingForAnEmptyList) {
  test::CaptureLogger log;
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp);
    FakePusher p;
    auto flatten = NewStrategyFlattenObservation(&p, &p, &p, &p, false, tcp, &log);
    auto raw = schema::NewStrategyRawMessage(&p, &p, &p, &p, tcp, &log);
    auto fluentd = schema::NewStrategyFluentdLog(&p, &p, &p, &log);
    const char* raw_kind = tcp ? "port pusher's SubmitTCP" : "fq-port-pusher's SubmitHTTP";
    struct Case {
      Strategy* strategy;
      std::shared_ptr<const Payload> payload;  // null: no payload at all
      std::string error;                       // empty: no statistics and no error
    };
    const Case cases[] = {
        {flatten.get(), nullptr, "fq-port-pusher's Submit is called with nil data"},
        {flatten.get(), MakePayload(std::string("x")),
         "fq-port-pusher's Submit expects data to be of type []*ty.FlattenedObservation but found "
         "std::"},
        {flatten.get(), MakePayload(FlattenedEntries{}), ""},
        {raw.get(), nullptr, Sprintf("%s is called with nil data", raw_kind)},
        {raw.get(), MakePayload(FlattenedEntries{}),
         Sprintf("%s expects data to be of type [][]byte but found std::vector<fq::model::"
                 "FlattenedObservation",
                 raw_kind)},
        {fluentd.get(), nullptr, "port pusher's submit is called with nil data"},
        {fluentd.get(), MakePayload(RawEntries{}),
         "port pusher's submit expects data to be of type []*schema.FluentdLogs but found std::"},
        {fluentd.get(), MakePayload(schema::FluentdEntries{}), ""},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      output::Item item;
      item.Data = c.payload;
      // What the streamer hands over for an item queued without a payload.
      struct None final : Payload {
        const std::type_info& Type() const override { return typeid(void); }
      } none;
      auto got = c.strategy->Submit(Background(), c.payload ? *c.payload : none);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_FALSE(got->has_value()) << "an empty list has no statistics";
      } else {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message(), StartsWith(c.error));
      }
    }
    EXPECT_EQ(p.conns + p.posts, 0) << "nothing is sent";
  }
}

// A writer whose close fails, and whose writes fail once `fail_writes` is set.
struct FailingCloser final : WriteCloser {
  Result<size_t> Write(std::string_view bytes) override {
    if (fail_writes) return Errorf("broken pipe");
    written += bytes;
    return bytes.size();
  }
  Result<void> Close() override {
    ++closes;
    return close_error.empty() ? Ok() : Result<void>(std::unexpected(Error(close_error)));
  }
  bool fail_writes = false;
  std::string close_error;
  std::string written;
  int closes = 0;
};

TEST(PortStrategyWriteData, ClosesTheWriterInEveryCaseAndReportsAFailedClose) {
  const auto json = encoder::JSON();
  const FlattenedEntries entries{Entry("a"), Entry("b")};
  struct Case {
    bool fail_writes;
    std::string close_error;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {false, "", ""},
      {false, "reset by peer", "close err: reset by peer"},
      {true, "", "broken pipe"},
      {true, "reset by peer", "close err: reset by peer, writeData err: broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    FailingCloser w;
    w.fail_writes = c.fail_writes;
    w.close_error = c.close_error;
    auto got = WriteData(entries, w, *json, /*object_streaming=*/true);
    EXPECT_EQ(w.closes, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->NumBytes, static_cast<int32_t>(w.written.size()));
      EXPECT_EQ((*got)->NumLines, 2);
      EXPECT_EQ(std::count(w.written.begin(), w.written.end(), '\n'), 2) << "one value a line";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(PortStrategyWriteData, AnEncodingFailureOverTcpDropsTheConnectionFromThePool) {
  test::TcpReceiver sink;
  auto pool = net::CreateChannelPool(1, Sprintf("127.0.0.1:%d", sink.port()));
  ASSERT_TRUE(pool) << pool.error().message();
  FakePusher p;
  p.pool = *pool;
  test::CaptureLogger log;
  auto s = NewStrategyFlattenObservation(&p, &p, &p, &p, /*object_streaming=*/true, true, &log);
  // JSON has no form for NaN: the second of three records cannot be written.
  const FlattenedEntries bad{Entry("one"), Entry("two", std::nan("")), Entry("three")};
  auto failed = s->Submit(Background(), *MakePayload(bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ((*pool)->Len(), 0) << "a connection that may hold half a record is not reused";
  auto sent = s->Submit(Background(), *MakePayload(FlattenedEntries{Entry("four")}));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*pool)->Len(), 1) << "a good connection goes back to the pool";
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) {
    return d.find("four") != std::string::npos;
  }));
  EXPECT_THAT(sink.Data(), HasSubstr("\"config_id\":\"cfg-pusher\""))
      << "records over TCP carry the pusher's own configuration id";
}

struct HttpFixture {
  model::testing::FakeRun run;
  output::StreamerView rt = output::testing::RuntimeFrom(run);
  test::HttpReceiver receiver;
  std::unique_ptr<Pusher> pusher;
  std::unique_ptr<Strategy> strategy;

  HttpFixture() {
    // Answers come at once: the client's pauses between attempts would run on the real clock.
    rt.clock = &SystemClock();
    auto p = test::Started(NewPusher(rt, Settings{.Type = "fqport",
                                                  .Name = "http",
                                                  .Endpoint = receiver.URL("/v0/collect"),
                                                  .Schema = "FlattenedObservation",
                                                  .Features = "log"}));
    EXPECT_TRUE(p) << p.error().message();
    pusher = std::move(*p);
    // The pusher's client, endpoint and headers under a strategy the test calls itself.
    Pusher* raw = pusher.get();
    strategy = NewStrategyFlattenObservation(raw, raw, raw, raw, false, false, run.log.logger.get());
  }
  ~HttpFixture() { (void)pusher->Stop(WithTimeout(Background(), 10s).first); }
};

TEST(PortStrategySubmitHTTP, TheSendContextEndsFurtherAttemptsButALiveOneIsRetried) {
  // The client tries again after a 503 (about a second later). A stop cancels the streamer's
  // send context at its deadline: no attempt starts after that, so a stop never waits for the
  // client's whole retry budget.
  {
    HttpFixture f;
    f.receiver.Script({503});
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    auto got = f.strategy->Submit(ctx, *MakePayload(FlattenedEntries{Entry("given up")}));
    EXPECT_FALSE(got);
    EXPECT_LE(f.receiver.Requests().size(), 1u);
  }
  HttpFixture f;
  f.receiver.Script({503});
  auto got = f.strategy->Submit(Background(), *MakePayload(FlattenedEntries{Entry("kept")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ(f.receiver.Requests().size(), 2u);
  const auto req = f.receiver.Requests()[1];
  EXPECT_EQ((*got)->NumBytes, static_cast<int32_t>(req.body.size()));
  EXPECT_EQ((*got)->NumLines, 1);
  EXPECT_THAT(req.body, StartsWith("[{")) << "one list in array mode";
  EXPECT_EQ(req.header.Get("X-Fq-Config-Id"), "cfg-1");
  EXPECT_EQ(req.header.Get("Content-Type"), "application/json");
}

TEST(PortStrategySubmitHTTP, AStatusOutsideTwoHundredsNamesTheEndpointAndTheAnswer) {
  HttpFixture f;
  f.receiver.ScriptAnswers({{.status = 404, .body = "no such path", .headers = {}}});
  auto got = f.strategy->Submit(Background(), *MakePayload(FlattenedEntries{Entry("x")}));
  ASSERT_FALSE(got);
  // The first line, the one a log line shows, names the path and the status.
  EXPECT_THAT(got.error().message(),
              StartsWith(Sprintf("url: %s, status code: 404\nresponse: HTTP/1.1 404",
                                 f.receiver.URL("/v0/collect"))));
  EXPECT_THAT(got.error().message(), HasSubstr("no such path"));
}

TEST(PortStrategySubmitHTTP, ASendFailureAndAnEncodingFailureSayWhichStepFailed) {
  FakePusher p;
  test::CaptureLogger log;
  auto s = NewStrategyFlattenObservation(&p, &p, &p, &p, false, false, &log);
  auto post = s->Submit(Background(), *MakePayload(FlattenedEntries{Entry("x")}));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(),
            "fq-port-pusher http post failed url: http://127.0.0.1:1/v0/collect, err: no receiver")
      << "the URL keeps scheme, host and path only";
  auto encode = s->Submit(Background(), *MakePayload(FlattenedEntries{
                                            Entry("x", std::numeric_limits<double>::infinity())}));
  ASSERT_FALSE(encode);
  EXPECT_THAT(encode.error().message(), StartsWith("failed to encode entries, err: "));
  EXPECT_EQ(p.posts, 1) << "what cannot be encoded is not posted";
}

TEST(PortStrategyHealth, EachEntryKeepsOnlyItsOwnPropertiesAndABadTextIsLogged) {
  FakePusher p;
  test::CaptureLogger log;
  auto flatten = NewStrategyFlattenObservation(&p, &p, &p, &p, false, true, &log);
  auto fluentd = schema::NewStrategyFluentdLog(&p, &p, &p, &log);
  std::vector<model::HealthEntry> entries(3);
  entries[0].Name = "a";
  entries[0].Properties = R"({"first":1})";
  entries[0].Timestamp = 1'700'000'000'000;
  entries[1].Name = "b";
  entries[1].Properties = R"({"second":2})";
  entries[2].Name = "c";
  entries[2].Properties = "[not an object";

  auto [flat, flat_opts] = flatten->GetHealthEntries(entries);
  const auto* records = flat->Find<FlattenedEntries>();
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), 3u);
  EXPECT_EQ((*records)[0].Timestamp, 1'700'000'000) << "health records count seconds";
  const auto props = [&](size_t i) { return *(*records)[i].HealthData.at("properties").AsMap(); };
  EXPECT_TRUE(props(0).Contains("first"));
  EXPECT_FALSE(props(1).Contains("first"));
  EXPECT_TRUE(props(1).Contains("second"));
  EXPECT_TRUE(props(2).empty());
  EXPECT_EQ(log.Count("Failed to unmarshal properties [not an object, err: "), 1);

  auto [groups, fluentd_opts] = fluentd->GetHealthEntries(entries);
  const auto* logs = groups->Find<schema::FluentdEntries>();
  ASSERT_NE(logs, nullptr);
  ASSERT_EQ(logs->size(), 1u);
  ASSERT_EQ((*logs)[0].Logs.size(), 3u);
  EXPECT_TRUE((*logs)[0].Logs[0].Data.Contains("properties"));
  EXPECT_FALSE((*logs)[0].Logs[2].Data.Contains("properties")) << "a bad text leaves the key out";
  EXPECT_EQ(log.Count("Failed to unmarshal properties [not an object, err: "), 2);
}

}  // namespace
}  // namespace fq::destinations::port
