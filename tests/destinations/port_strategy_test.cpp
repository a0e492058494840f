/*
 * Drives the port destination's sending path from request to network: strategies turn health
 * entries into requests, EncodeKept and DecodeKept store and restore requests, WriteData encodes
 * to a writer, and Wire sends over TCP or HTTP. Tests that need exact failures put FakePusher
 * under the Wire, which counts connections and posts; the others use local receivers that record
 * what arrived. A send yields an error, or an optional of statistics that is empty when there was
 * nothing to send. The encoder, pool and logger are handed over as pointers or references, so they
 * have to outlive the Wire that uses them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fq/base/format.h"
#include "fq/destinations/port/fluentd.h"
#include "fq/destinations/port/pusher.h"
#include "fq/destinations/port/raw.h"
#include "fq/destinations/port/strategy.h"
#include "fq/destinations/port/wire.h"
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
  // Both feature checks accept everything, so no entry is filtered out before it reaches the code
  // under test.
  bool CanSendAsMessage(const model::Observation&, std::string_view) const override { return true; }
  bool CanSendAsMetric(const model::Observation&, std::string_view) const override { return true; }
  std::string ConfigID() const override { return "cfg-pusher"; }
  const encoder::Encoder* Encoder() const override { return encoder.get(); }
  std::string HostName() const override { return "host-pusher"; }
  std::string Tag() const override { return "tag-pusher"; }
  std::string TagPrefix() const override { return ""; }
  // The attempt is counted before the outcome is known, so conns includes refused ones. Refusals
  // are used up first: with refused = 1, the first call fails and the second goes to the pool.
  // Without a pool each call fails, which suits tests that expect no connection.
  Result<std::unique_ptr<net::PooledConn>> GetConn() override {
    ++conns;
    if (refused > 0) {
      --refused;
      return Errorf("dial refused");
    }
    if (!pool) return Errorf("no pool");
    return pool->Get();
  }
  // Every post fails after being counted, so HTTP tests on this fake see how a send error is
  // reported and how often one was tried.
  Result<net::Response> Do(net::Request) override {
    ++posts;
    return Errorf("no receiver");
  }
  std::string Endpoint() const override { return endpoint; }
  std::map<std::string, std::string> HeaderParams() const override { return {}; }

  // A Wire is given the raw pointer to this encoder. A test that wants another one must replace it
  // before building the Wire, or the Wire would point to a destroyed object.
  std::unique_ptr<encoder::Encoder> encoder = encoder::JSON();
  std::string endpoint = "http://127.0.0.1:1/v0/collect";
  std::shared_ptr<net::ChannelPool> pool;
  int refused = 0;  // connections refused before the pool is asked
  int conns = 0;
  int posts = 0;
};

// Name and timestamp are fixed, so tests differ only in message and value. Passing NaN or infinity
// as the value gives a record that JSON cannot encode.
model::FlattenedObservation Entry(std::string message, std::optional<double> value = {}) {
  model::FlattenedObservation e;
  e.Name = "n";
  e.Timestamp = 1;
  e.LogMessage = std::move(message);
  e.MetricValue = value;
  return e;
}

TEST(PortWire, AnEmptyRequestOfAnyKindSendsNothing) {
  test::CaptureLogger log;
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp);
    FakePusher p;
    // The same fake is passed twice, once as the source of TCP connections and once as the HTTP
    // requester. The flag that follows decides which of the two is used.
    Wire wire(&p, &p, tcp, p.encoder.get(), false, &log);
    const std::pair<std::string, PortRequest> cases[] = {
        {"items", PortRequest(ItemList{})},
        {"encoded items", PortRequest(std::in_place_type<EncodedItems>)},
        {"flattened", PortRequest(FlattenedEntries{})},
        {"raw lines", PortRequest(RawEntries{})},
        {"fluentd groups", PortRequest(FluentdEntries{})},
    };
    for (const auto& [kind, request] : cases) {
      SCOPED_TRACE(kind);
      auto got = wire.Send(Background(), request);
      ASSERT_TRUE(got) << got.error().message();
      // Two layers are checked: the outer result is a success, while the optional inside it is
      // empty. A caller must test the optional before reading statistics.
      EXPECT_FALSE(got->has_value()) << "an empty request has no statistics";
    }
    EXPECT_EQ(p.conns + p.posts, 0) << "nothing is sent";
  }
}

// What the output buffer keeps reads back as the same request, under its kind's name.
TEST(PortKept, EveryKindReadsBackAsItWasKeptAndDeliveredGroupsAreLeftOut) {
  FluentdLogs delivered{.Tag = "done", .Logs = {{1, ValueMap{{"message", Value("old")}}}}};
  // The delivered flag is held behind a pointer and is set before the group is placed in the
  // request, so encoding sees this group as already sent.
  delivered.sent->store(true);
  FluentdLogs pending{.Tag = "app", .Logs = {{2, ValueMap{{"message", Value("new")}}}}};
  struct Case {
    std::string_view name;
    PortRequest request;
  };
  Case cases[] = {
      {kKeptFlattened, PortRequest(FlattenedEntries{Entry("a"), Entry("b", 2.5)})},
      {kKeptLines, PortRequest(RawEntries{"first", "multi\nline"})},
      {kKeptFluentd, PortRequest(FluentdEntries{delivered, pending})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = EncodeKept(c.request);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto back = DecodeKept(c.name, *bytes);
    ASSERT_TRUE(back) << back.error().message();
    // The index check has to come first: the chain below ends in a plain std::get, which would
    // throw if another kind had been read back.
    ASSERT_EQ(back->index(), c.request.index());
    if (const auto* flat = std::get_if<FlattenedEntries>(&*back)) {
      ASSERT_EQ(flat->size(), 2u);
      EXPECT_EQ((*flat)[0].LogMessage, "a");
      EXPECT_EQ((*flat)[1].MetricValue, 2.5);
    } else if (const auto* lines = std::get_if<RawEntries>(&*back)) {
      // The newline inside the second entry must survive. If it were taken as a separator, three
      // lines would come back instead of two.
      EXPECT_EQ(*lines, (RawEntries{"first", "multi\nline"}));
    } else {
      const auto& groups = std::get<FluentdEntries>(*back);
      ASSERT_EQ(groups.size(), 1u) << "a group delivered already is not kept again";
      EXPECT_EQ(groups[0].Tag, "app");
      ASSERT_EQ(groups[0].Logs.size(), 1u);
      EXPECT_EQ(groups[0].Logs[0].Timestamp, 2);
      const Value* message = groups[0].Logs[0].Data.Find("message");
      ASSERT_NE(message, nullptr);
      EXPECT_EQ(message->AsText(), "new");
      EXPECT_FALSE(groups[0].sent->load()) << "read back, a group is to be sent";
    }
  }
  // The kind's name selects how the bytes are read, so an unknown name is an error even when the
  // bytes themselves would parse.
  auto unknown = DecodeKept("[]Unknown", "[]");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no port request is kept as \"[]Unknown\"");
  auto truncated = DecodeKept(kKeptFluentd, "\x92");
  ASSERT_FALSE(truncated) << "bytes that are not a list of groups are refused";
}

// A writer whose close fails, and whose writes fail once `fail_writes` is set.
struct FailingCloser final : output::WriteCloser {
  // A write is taken whole or refused whole, so `written` holds exactly the bytes that were
  // accepted and its size can be compared with the reported byte count.
  Result<size_t> Write(std::string_view bytes) override {
    if (fail_writes) return Errorf("broken pipe");
    written += bytes;
    return bytes.size();
  }
  Result<void> Close() override {
    ++closes;
    // The close is counted even when it fails. An empty close_error means success, so any text set
    // here becomes the error.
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
  // The rows cover each mix of write and close outcome. A write error alone passes through
  // unchanged, a close error gets its own prefix, and when both fail the close error comes first
  // with the write error after it, so neither is lost.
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
    // Exactly one close is required, after a failed write as well: none would leak the connection,
    // and a second could act on one already given back.
    EXPECT_EQ(w.closes, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      // The statistics describe the encoded output: bytes as written, newlines included, and one
      // line per entry, so two entries give NumLines 2.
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
  // The pool holds at most one connection, so its length shows directly whether the last one was
  // returned (1) or dropped (0).
  auto pool = net::CreateChannelPool(1, Sprintf("127.0.0.1:%d", sink.port()));
  ASSERT_TRUE(pool) << pool.error().message();
  FakePusher p;
  p.pool = *pool;
  test::CaptureLogger log;
  Wire wire(&p, &p, /*is_tcp=*/true, p.encoder.get(), /*object_streaming=*/true, &log);
  // JSON has no form for NaN: the second of three records cannot be written.
  const FlattenedEntries bad{Entry("one"), Entry("two", std::nan("")), Entry("three")};
  auto failed = wire.Send(Background(), PortRequest(bad));
  ASSERT_FALSE(failed);
  EXPECT_EQ((*pool)->Len(), 0) << "a connection that may hold half a record is not reused";
  // The pool is empty at this point, so this send succeeds only by opening a new connection. It
  // shows that the earlier failure harms neither the pool nor the Wire.
  auto sent = wire.Send(Background(), PortRequest(FlattenedEntries{Entry("four")}));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ((*pool)->Len(), 1) << "a good connection goes back to the pool";
  ASSERT_TRUE(
      sink.WaitFor([](const std::string& d) { return d.find("four") != std::string::npos; }));
}

// A request of Fluentd groups that partly failed is sent again: only the groups that did not
// reach the receiver go, so none is delivered twice.
TEST(PortWire, AFluentdRetrySendsOnlyTheGroupsThatFailed) {
  test::TcpReceiver sink;
  auto pool = net::CreateChannelPool(1, Sprintf("127.0.0.1:%d", sink.port()));
  ASSERT_TRUE(pool) << pool.error().message();
  FakePusher p;
  p.pool = *pool;
  // The encoder is swapped before the Wire below takes its pointer.
  p.encoder = encoder::MessagePack();
  test::CaptureLogger log;
  Wire wire(&p, &p, /*is_tcp=*/true, p.encoder.get(), false, &log);
  const auto group = [](std::string tag) {
    return FluentdLogs{.Tag = tag, .Logs = {{1, ValueMap{{"message", Value(tag + "-line")}}}}};
  };
  // The request is const and is sent twice. What was delivered is remembered in each group's
  // `sent` flag, which is reached through a pointer and can therefore change; the retry has to use
  // this same request to benefit from it.
  const PortRequest request(FluentdEntries{group("first"), group("second")});
  // One refusal hits the first group only. The second group still gets a connection, so a failed
  // group does not stop those after it, yet the send as a whole reports an error.
  p.refused = 1;
  auto failed = wire.Send(Background(), request);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to get conn, err: dial refused"));
  ASSERT_TRUE(sink.WaitFor(
      [](const std::string& d) { return d.find("second-line") != std::string::npos; }));
  auto retried = wire.Send(Background(), request);
  ASSERT_TRUE(retried) << retried.error().message();
  ASSERT_TRUE(
      sink.WaitFor([](const std::string& d) { return d.find("first-line") != std::string::npos; }));
  const std::string data = sink.Data();
  // The first and last occurrence are at the same position only if the text appears once.
  EXPECT_EQ(data.find("second-line"), data.rfind("second-line")) << "sent once: " << data;
  // The first send asks twice, once refused and once served, and the retry asks once: 2 + 1 = 3. A
  // retry of both groups would make it 4.
  EXPECT_EQ(p.conns, 3) << "the retry asks for one connection, for the group that failed";
}

// Wire holds pointers into the pusher, so it is declared after it and destroyed before it.
// Likewise rt is made from run and must follow it.
struct HttpFixture {
  model::testing::FakeRun run;
  output::StreamerView rt = output::testing::RuntimeFrom(run);
  test::HttpReceiver receiver;
  std::unique_ptr<Pusher> pusher;
  std::unique_ptr<Wire> wire;

  HttpFixture() {
    // Answers come at once: the client's pauses between attempts would run on the real clock.
    rt.clock = &SystemClock();
    auto p = test::Started(NewPusher(rt, *model::NewFeatures("log"),
                                     Settings{.Type = "fqport",
                                              .Name = "http",
                                              .Endpoint = receiver.URL("/v0/collect"),
                                              .Schema = "FlattenedObservation"}));
    EXPECT_TRUE(p) << p.error().message();
    pusher = std::move(*p);
    // The pusher's client, endpoint and headers under a wire the test calls itself.
    Pusher* raw = pusher.get();
    // The two false flags select HTTP and turn object streaming off, so the entries travel as one
    // JSON array.
    wire = std::make_unique<Wire>(&raw->tcp(), &raw->http(), false, raw->Encoder(), false,
                                  run.log.logger.get());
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
    // Cancelled before the send, so the outcome does not depend on timing. The check below allows
    // zero or one request, since only further attempts are ruled out.
    cancel();
    auto got = f.wire->Send(ctx, PortRequest(FlattenedEntries{Entry("given up")}));
    EXPECT_FALSE(got);
    EXPECT_LE(f.receiver.Requests().size(), 1u);
  }
  HttpFixture f;
  // Only one answer is scripted: the first attempt gets 503, and the next gets the receiver's
  // ordinary answer, which makes two requests in all.
  f.receiver.Script({503});
  auto got = f.wire->Send(Background(), PortRequest(FlattenedEntries{Entry("kept")}));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  ASSERT_EQ(f.receiver.Requests().size(), 2u);
  // The second request is the one inspected, to show that a retry carries the full body and
  // headers again. NumBytes equals this one body, so the failed attempt is not added to the
  // statistics.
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
  auto got = f.wire->Send(Background(), PortRequest(FlattenedEntries{Entry("x")}));
  ASSERT_FALSE(got);
  // The text names the path, then the answer from its status line on.
  EXPECT_THAT(got.error().message(), StartsWith(Sprintf("url: %s\nresponse: HTTP/1.1 404",
                                                        f.receiver.URL("/v0/collect"))));
  // The answer's body is part of the error too, so the receiver's own explanation reaches the log
  // or caller.
  EXPECT_THAT(got.error().message(), HasSubstr("no such path"));
}

TEST(PortStrategySubmitHTTP, ASendFailureAndAnEncodingFailureSayWhichStepFailed) {
  FakePusher p;
  test::CaptureLogger log;
  Wire wire(&p, &p, /*is_tcp=*/false, p.encoder.get(), false, &log);
  auto post = wire.Send(Background(), PortRequest(FlattenedEntries{Entry("x")}));
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().message(),
            "fq-port-pusher http post failed url: http://127.0.0.1:1/v0/collect, err: no receiver")
      << "the URL keeps scheme, host and path only";
  // Infinity, like NaN, has no JSON form. Encoding comes before the post, so this send fails
  // without touching the post count, which stays at 1 from the send above.
  auto encode =
      wire.Send(Background(),
                PortRequest(FlattenedEntries{Entry("x", std::numeric_limits<double>::infinity())}));
  ASSERT_FALSE(encode);
  EXPECT_THAT(encode.error().message(), StartsWith("failed to encode entries, err: "));
  EXPECT_EQ(p.posts, 1) << "what cannot be encoded is not posted";
  // An endpoint no request can be made for is refused before a send, for good.
  for (std::string endpoint : {"127.0.0.1:1/v0/collect", "ftp://127.0.0.1/x", "http:///x"}) {
    SCOPED_TRACE(endpoint);
    // The endpoint is changed under an existing Wire, which works because the Wire asks for it
    // again on each send. The three values lack a scheme, use one that is not HTTP, and lack a
    // host.
    p.endpoint = endpoint;
    auto made = wire.Send(Background(), PortRequest(FlattenedEntries{Entry("x")}));
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().message(),
                StartsWith("fq-port-pusher http request creation failed url: "));
    // The error is marked as not retryable, because the same endpoint would fail the same way on
    // each attempt.
    EXPECT_TRUE(FindNonRetryable(made.error()));
  }
  EXPECT_EQ(p.posts, 1);
}

TEST(PortStrategyHealth, EachEntryKeepsOnlyItsOwnPropertiesAndABadTextIsLogged) {
  FakePusher p;
  test::CaptureLogger log;
  auto flatten = NewStrategyFlattenObservation(&p, &p, &log);
  auto fluentd = schema::NewStrategyFluentdLog(&p, &p, &log);
  // The first two entries carry different properties and the third a text that does not parse. A
  // map reused between entries without clearing would show up as "first" in the second record or
  // as leftovers in the third.
  std::vector<model::HealthEntry> entries(3);
  entries[0].Name = "a";
  entries[0].Properties = R"({"first":1})";
  entries[0].Timestamp = 1'700'000'000'000;
  entries[1].Name = "b";
  entries[1].Properties = R"({"second":2})";
  entries[2].Name = "c";
  entries[2].Properties = "[not an object";

  auto flat = flatten->GetHealthEntries(entries);
  ASSERT_TRUE(flat);
  const auto* records = std::get_if<FlattenedEntries>(&flat->first);
  ASSERT_NE(records, nullptr);
  ASSERT_EQ(records->size(), 3u);
  // Entries come in with milliseconds: 1'700'000'000'000 / 1000 = 1'700'000'000.
  EXPECT_EQ((*records)[0].Timestamp, 1'700'000'000) << "health records count seconds";
  // Looks up "properties" with at(), so the key has to exist in each flattened record, also after
  // a parse failure, where the map is empty. The map is returned by value.
  const auto props = [&](size_t i) { return *(*records)[i].HealthData.at("properties").AsMap(); };
  EXPECT_TRUE(props(0).Contains("first"));
  EXPECT_FALSE(props(1).Contains("first"));
  EXPECT_TRUE(props(1).Contains("second"));
  EXPECT_TRUE(props(2).empty());
  EXPECT_EQ(log.Count("Failed to unmarshal properties [not an object, err: "), 1);

  auto groups = fluentd->GetHealthEntries(entries);
  ASSERT_TRUE(groups);
  const auto* logs = std::get_if<schema::FluentdEntries>(&groups->first);
  ASSERT_NE(logs, nullptr);
  // All three entries share one Fluentd group, unlike the flattened form, where each is a record
  // of its own.
  ASSERT_EQ(logs->size(), 1u);
  ASSERT_EQ((*logs)[0].Logs.size(), 3u);
  EXPECT_TRUE((*logs)[0].Logs[0].Data.Contains("properties"));
  EXPECT_FALSE((*logs)[0].Logs[2].Data.Contains("properties")) << "a bad text leaves the key out";
  // Both strategies write to the same logger, so the count is a running total: one line from the
  // flattening above and one from this conversion.
  EXPECT_EQ(log.Count("Failed to unmarshal properties [not an object, err: "), 2);
}

}  // namespace
}  // namespace fq::destinations::port
