/*
 * Drives a port listener end to end over real loopback sockets: bytes go in through a client
 * socket, are split into lines, records or observations, queued, and come out as messages in an
 * in-memory ingester. Ingestion runs on the listener's own threads, so a test waits for a message
 * count, a log line or a polled condition before it compares results. Listeners bind port 0 unless
 * a test needs a fixed one, and the real port is known only after a successful start. Logs,
 * settings, hooks and the clock come from a per-test run object that the listener is built on and
 * that must outlive it.
 */
#include "fq/ingest/net/port_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fq/base/task.h"
#include "fq/ingest/attributes/provider.h"
#include "fq/ingest/factory.h"
#include "fq/net/listener.h"
#include "ingest/net_fakes.h"
#include "support/eventually.h"
#include "support/listener_probe.h"

namespace fq::ingest::net {
namespace port_test {

using namespace std::chrono_literals;
using testing::Dial;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpStatus;
using testing::MessageIngester;
using testing::SendAll;
using testing::SendAndClose;

// Port 0 lets the kernel pick a free port, so tests do not collide. The listener's name and logged
// address keep the configured 0, which is why later checks expect "fq-tcp-port-tailer-0". A read
// size of 0 leaves the choice to the listener.
model::SourceDef Source(std::string protocol, std::string schema = "", int64_t read_size = 0) {
  model::SourceDef s;
  s.Type = "tcp";
  s.Tag = "t1";
  s.Protocol = std::move(protocol);
  s.Schema = std::move(schema);
  s.Listen = "127.0.0.1";
  s.Port = 0;
  s.ReadSize = read_size;
  return s;
}

// The run is declared first and so destroyed last, after the ingester and the listener built on
// it. Settings and hooks that a test changes on the run have to be set before Make.
struct Fixture {
  testing::Run run;
  std::shared_ptr<MessageIngester> ingester = std::make_shared<MessageIngester>();
  std::shared_ptr<PortListener> listener;

  // Returns the construction error or else the result of Start. The listener is stored before it
  // is started, so the destructor also stops one whose start failed.
  Result<void> Make(const model::SourceDef& source, ListenerLimits limits = {}) {
    auto made = NewPortTailer(RuntimeFrom(run.View()), ingester, nullptr, source, limits);
    if (!made) return made.error();
    listener = *made;
    return listener->Start(Context());
  }
  // Some tests stop the listener themselves, so this can be a second Stop; its result is
  // deliberately dropped.
  ~Fixture() {
    if (listener) (void)listener->Stop(Context());
  }
  // Needs a Make that got as far as a listener; the pointer is not checked here.
  uint16_t port() const { return listener->BoundPort(); }
};

using ::fq::test::Eventually;

// Nothing is started here, so every error must come from construction, including the one for
// unreadable TLS files. Protocol names are case-sensitive ("TCP" is refused), while a schema is
// accepted in lower case.
TEST(PortListener, ConstructionChecksProtocolSchemaAndTls) {
  struct Case {
    std::string protocol, schema;
    bool tls;
    std::string error;
  };
  const Case cases[] = {
      {"TCP", "", false, "protocol \"TCP\" is not supported by fqport tailer"},
      {"sctp", "", false, "protocol \"sctp\" is not supported by fqport tailer"},
      {"tcp", "Avro", false, "schema Avro is unsupported by fqport tailer"},
      {"https", "", false, "protocol https requires a tls block"},
      {"http", "", true, "protocol http has a tls block, use https"},
      {"tcp", "flattenedobservation", false, ""},
      {"udp", "FluentdForward", false, ""},
      {"tcp", "", true, "failed to load tls config, err: "},
  };
  testing::Run run;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + "/" + c.schema);
    auto source = Source(c.protocol, c.schema);
    if (c.tls)
      source.TLS = model::TLS{.CRTFile = "/nonexistent.crt", .KeyFile = "/nonexistent.key"};
    auto made = NewPortTailer(RuntimeFrom(run.View()), std::make_shared<MessageIngester>(), nullptr,
                              source);
    // An empty expected error stands for a case that must succeed.
    if (c.error.empty()) {
      ASSERT_TRUE(made) << made.error().message();
    } else {
      ASSERT_FALSE(made);
      EXPECT_THAT(made.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(PortListener, NamesReadSizesAndQueueCapacity) {
  testing::Run run;
  auto source = Source("tcp");
  // An empty listen address leaves just ":4545", with no host part.
  source.Listen = "";
  source.Port = 4545;
  auto raw = NewPortTailer(RuntimeFrom(run.View()), nullptr, nullptr, source);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)->Name(), "fq-tcp-port-tailer-4545");
  EXPECT_EQ((*raw)->settings().Address, ":4545");
  EXPECT_EQ((*raw)->settings().ReadSize, 1) << "the raw schema reads at least one line";
  auto flat = NewPortTailer(RuntimeFrom(run.View()), nullptr, nullptr,
                            Source("tcp", "FlattenedObservation"));
  ASSERT_TRUE(flat);
  // The same unset read size stays 0 for this schema; only the raw one is raised to 1.
  EXPECT_EQ((*flat)->settings().ReadSize, 0);

  const std::pair<std::string, size_t> sizes[] = {
      {"", 2000}, {"abc", 2000}, {"-3", 2000}, {"0", 0}, {"500", 500}};
  // Empty, non-numeric and negative texts fall back to 2000, but "0" is a valid capacity and is
  // kept as 0.
  for (const auto& [text, want] : sizes) {
    runtime::Vars vars;
    vars.Set("FQ_FQPORT_BUFFER_SIZE", text);
    EXPECT_EQ(PortBufferSize(vars), want) << text;
  }
}

// With read size 3, five lines make one full batch of three, and the remaining two are delivered
// because the stream ends. With read size 100 no batch ever fills, so all three lines depend on
// that last delivery, as does a final line without a newline.
TEST(PortListener, RawTcpBatchesByReadSizeAndDeliversTheTailAtEndOfStream) {
  struct Case {
    int64_t read_size;
    std::string sent;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {1, "one\ntwo\n", {"one", "two"}},
      {1, "one\ntwo", {"one", "two"}},
      {3, "a\nb\nc\nd\ne\n", {"a", "b", "c", "d", "e"}},
      {2, "a\n\nb\nc\n", {"a", "b", "c"}},  // an empty line is no message
      {100, "a\nb\nc", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    Fixture f;
    ASSERT_TRUE(f.Make(Source("tcp", "", c.read_size)));
    EXPECT_EQ(SendAndClose(f.port(), c.sent), "");
    ASSERT_TRUE(f.ingester->Wait(c.lines.size()));
    EXPECT_EQ(f.ingester->Data(), c.lines);
    for (const auto& m : f.ingester->Messages()) {
      // Every message carries the listener's group name as its ID and the line's own length
      // without the newline as its size, so "one" counts 3.
      EXPECT_EQ(m.ID, f.listener->settings().GroupName);
      EXPECT_EQ(m.CustomSize, static_cast<int64_t>(m.Data.size()));
    }
  }
}

// Lines of changing length over one connection after another, many items' worth: each
// message has exactly its own line, in order.
TEST(PortListener, ManyRawLinesOfChangingLengthArriveWholeAndInOrder) {
  Fixture f;
  // 1500 lines in batches of 7 make 214 full batches and 2 lines over, so each connection also
  // ends on a partial batch.
  ASSERT_TRUE(f.Make(Source("tcp", "", 7)));
  std::vector<std::string> want;
  for (int conn = 0; conn < 2; ++conn) {
    std::string sent;
    for (int i = 0; i < 1500; ++i) {
      std::string line = "c" + std::to_string(conn) + "-" + std::to_string(i) + "-" +
                         std::string(static_cast<size_t>(i * 37 % 300), 'x');
      sent += line + "\n";
      want.push_back(std::move(line));
    }
    EXPECT_EQ(SendAndClose(f.port(), sent), "");
  }
  // The expected list has all of connection 0 before connection 1, so order must hold across
  // consecutive connections too.
  ASSERT_TRUE(f.ingester->Wait(want.size()));
  EXPECT_EQ(f.ingester->Data(), want);
  for (const auto& m : f.ingester->Messages()) {
    ASSERT_EQ(m.CustomSize, static_cast<int64_t>(m.Data.size()));
  }
}

// Open connections are read on the listener's few threads, not on one each, and once their
// peers have closed them none is left being read.
TEST(PortListener, ManyOpenConnectionsShareTheListenersThreadsAndNoneOutlivesItsPeer) {
  constexpr size_t kConnections = 50;
  Fixture f;
  ASSERT_TRUE(f.Make(Source("tcp")));
  // Counts running tasks whose name starts with the listener's name plus "-conn"; each match adds
  // 1.
  auto connection_tasks = [&] {
    size_t n = 0;
    for (const auto& t : RunningTasks()) n += t.name.starts_with(f.listener->Name() + "-conn");
    return n;
  };
  std::vector<int> fds;
  std::vector<std::string> want;
  for (size_t i = 0; i < kConnections; ++i) {
    fds.push_back(Dial(f.port()));
    ASSERT_GE(fds.back(), 0);
    want.push_back("hello from " + std::to_string(i));
    SendAll(fds.back(), want.back() + "\n");
  }
  ASSERT_TRUE(f.ingester->Wait(kConnections));
  // Different threads may serve different connections, so no order is promised between them.
  EXPECT_THAT(f.ingester->Data(), ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(f.listener->Connections(), kConnections);
  // All 50 sockets are still open at this point, yet the task count equals the fixed number of
  // serving threads.
  EXPECT_EQ(connection_tasks(), kServingThreads) << DescribeRunningTasks();
  for (int fd : fds) ::close(fd);
  // The listener notices a peer's close on its own threads, hence the polling. The serving threads
  // themselves stay, as the next check shows.
  EXPECT_TRUE(Eventually([&] { return f.listener->Connections() == 0; }))
      << f.listener->Connections() << " connections still read";
  EXPECT_EQ(connection_tasks(), kServingThreads);
}

TEST(PortListener, RawLineBeyondTheLimitPassesOnInPieces) {
  Fixture f;
  // Set before Make so that the listener is built with it. The 18-byte line then splits into 8, 8
  // and 2 bytes, and its neighbours "ab" and "short" are untouched.
  f.run.run.settings.MaxIncompleteLineBufferSize = 8;
  ASSERT_TRUE(f.Make(Source("tcp")));
  SendAndClose(f.port(), "ab\n0123456789abcdefXY\nshort\n");
  ASSERT_TRUE(f.ingester->Wait(5, 2s)) << ::testing::PrintToString(f.ingester->Data());
  EXPECT_THAT(f.ingester->Data(), ElementsAre("ab", "01234567", "89abcdef", "XY", "short"));
  EXPECT_TRUE(f.run.run.log.Has("reached its line length limit"));
}

TEST(PortListener, LinesEnrichTheirSourceAndADroppedSourceIngestsNothing) {
  for (std::string behaviour : {"skip_failing_fields", "drop_source"}) {
    SCOPED_TRACE(behaviour);
    Fixture f;
    auto provider = attributes::NewProvider(f.run.run.log, f.run.run.clock, {});
    // The provider must be hooked in before Make; it receives the tags that the pattern's capture
    // group extracts from each line.
    f.run.hooks.attributes = provider;
    auto logs = std::make_shared<model::FromLogs>();
    model::LogsFieldMappings user;
    user.FieldName = "user";
    user.Pattern = "user=(\\w+)";
    logs->FieldMappings = {user};
    auto e = std::make_shared<model::Enrichments>();
    e->FromLogs = logs;
    e->FailureBehavior = behaviour;
    auto source = Source("tcp");
    source.Enrichments = e;
    ASSERT_TRUE(f.Make(source));
    const bool drop = behaviour == "drop_source";
    EXPECT_EQ(SendAndClose(f.port(), "no user here\nuser=ann\n"), "");
    // A line that fails the source's enrichment is dropped only under "drop_source".
    const std::vector<std::string> want =
        drop ? std::vector<std::string>{"user=ann"}
             : std::vector<std::string>{"no user here", "user=ann"};
    // The stop that follows lets lines still under way arrive before the exact comparison, so a
    // line that should have been dropped could not slip in afterwards.
    ASSERT_TRUE(f.ingester->Wait(want.size()));
    (void)f.listener->Stop(Context());
    EXPECT_EQ(f.ingester->Data(), want);
    // The tag is "ann" in both modes: the line without a user does not prevent the later one from
    // setting it.
    EXPECT_EQ(provider->GetCustomTags(f.listener->settings().GroupName).Tags.at("user"), "ann");
    (void)provider->Stop(Context());
  }
}

// The path must match exactly, so a trailing slash gives 404, and a method other than POST gives
// 405. An empty body is accepted but makes no message, which is why only "one" and "two" are
// expected at the end.
TEST(PortListener, HttpRoutesAndCarriesTheSenderHost) {
  Fixture f;
  ASSERT_TRUE(f.Make(Source("http", "", 1)));
  EXPECT_EQ(HttpStatus(f.port(), "GET", "/v0/collect", ""), 405);
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect/", "x\n"), 404);
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", ""), 200);
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", "one\ntwo\n", "X-FQ-Host: web-1\r\n"), 200);
  ASSERT_TRUE(f.ingester->Wait(2));
  EXPECT_THAT(f.ingester->Data(), ElementsAre("one", "two"));
}

TEST(PortListener, HttpBodyBeyondTheLimitIsRefused) {
  Fixture f;
  // The first body is 65 bytes with its newline and is refused; the second is 5 and passes, which
  // also shows that a refusal leaves the listener serving.
  ASSERT_TRUE(f.Make(Source("http"), ListenerLimits{.max_body_bytes = 16}));
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", std::string(64, 'x') + "\n"), 413);
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", "fits\n"), 200);
  ASSERT_TRUE(f.ingester->Wait(1));
  EXPECT_THAT(f.ingester->Data(), ElementsAre("fits"));
}

TEST(PortListener, FlattenedObservationsOverHttpAndTcp) {
  Fixture f;
  ASSERT_TRUE(f.Make(Source("http", "FlattenedObservation")));
  // A bare object and a timestamp given as text are both refused with 400, while an empty array is
  // valid and yields no messages.
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", R"({"name":"x"})"), 400);
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", R"([{"timestamp":"soon"}])"), 400);
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", "[]"), 200);
  std::string body =
      R"([{"name":"a","timestamp":7,"log_type":"log","message":"m1"},{"name":"b","metric_value":1.5},{"name":"c","custom_tags":{"k":"v"}}])";
  body += "\n";
  EXPECT_EQ(HttpStatus(f.port(), "POST", "/v0/collect", body), 200)
      << ::testing::PrintToString(f.run.run.log.Lines());
  ASSERT_TRUE(f.ingester->Wait(3));
  auto messages = f.ingester->Messages();
  ASSERT_EQ(messages.size(), 3u);
  // The body's size is shared evenly among its messages by integer division: 130 bytes over 3
  // observations gives 43 each, and the remainder is dropped.
  for (const auto& m : messages) EXPECT_EQ(m.CustomSize, static_cast<int64_t>(body.size() / 3));
  EXPECT_EQ(messages[0].Timestamp, 7);
  EXPECT_EQ(messages[0].Fields.at("_name"), "a");
  // A log's message and a metric's number both land in "_value", the number as text. Custom tags
  // become fields under their own keys.
  EXPECT_EQ(messages[0].Fields.at("_value"), "m1");
  EXPECT_EQ(messages[1].Fields.at("_value"), "1.5");
  EXPECT_EQ(messages[2].Fields.at("k"), "v");
  EXPECT_TRUE(f.run.run.log.Has("Failed to unmarshal body into FlattenedObservation array"));

  // Over TCP a malformed line is logged once and skipped; the lines around it are kept.
  Fixture t;
  ASSERT_TRUE(t.Make(Source("tcp", "FlattenedObservation")));
  SendAndClose(t.port(), "[{\"name\":\"one\"}]\n{not json\n[{\"name\":\"three\"}]\n");
  // Waiting here before the next connection is opened fixes "four" as the last message.
  ASSERT_TRUE(t.ingester->Wait(2));
  EXPECT_EQ(SendAndClose(t.port(), "[{\"name\":\"four\"}]\n"), "");
  ASSERT_TRUE(t.ingester->Wait(3));
  auto got = t.ingester->Messages();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Fields.at("_name"), "one");
  EXPECT_EQ(got[1].Fields.at("_name"), "three");
  EXPECT_EQ(got[2].Fields.at("_name"), "four");
  EXPECT_EQ(t.run.run.log.Count("Failed to unmarshal body into FlattenedObservation array"), 1u);
  EXPECT_TRUE(t.run.run.log.Has("remote \"127.0.0.1:"));
}

TEST(PortListener, UdpDatagramsBecomeLines) {
  Fixture f;
  // Three lines in the first datagram do not divide into batches of 2, and the client socket stays
  // open until after the check, so no line may depend on an end of stream.
  ASSERT_TRUE(f.Make(Source("udp", "", 2)));
  int fd = Dial(f.port(), SOCK_DGRAM);
  ASSERT_GE(fd, 0);
  SendAll(fd, "a\nb\nc\n");
  SendAll(fd, "d\n");
  ASSERT_TRUE(f.ingester->Wait(4));
  EXPECT_THAT(f.ingester->Data(), ElementsAre("a", "b", "c", "d"));
  ::close(fd);
}

TEST(PortListener, PortInUseFailsStartWhichCanBeRetried) {
  // Occupies a port picked by the kernel so that the listeners below are sure to find it taken.
  // Construction still succeeds, because binding happens in Start.
  auto holder = fq::net::TcpListener::Listen({.address = "127.0.0.1:0"});
  ASSERT_TRUE(holder);
  for (const char* protocol : {"tcp", "http"}) {
    SCOPED_TRACE(protocol);
    testing::Run run;
    auto source = Source(protocol);
    source.Port = (*holder)->Port();
    auto made = NewPortTailer(RuntimeFrom(run.View()), std::make_shared<MessageIngester>(), nullptr,
                              source);
    ASSERT_TRUE(made);
    auto started = (*made)->Start(Context());
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(),
                HasSubstr(Sprintf("failed to listen on address \"127.0.0.1:%d\", err: ",
                                  (*holder)->Port())));
    EXPECT_EQ((*made)->Health().Metrics["running"], Value(false));
    // Stop must succeed even on a listener that never got running.
    EXPECT_TRUE((*made)->Stop(Context()));
  }
  // Copied first, because the holder can no longer be asked once the reset has released it and its
  // port.
  const uint16_t port = (*holder)->Port();
  holder->reset();
  Fixture f;
  auto source = Source("tcp");
  source.Port = port;
  ASSERT_TRUE(f.Make(source));
  EXPECT_EQ(f.listener->Health().Metrics["running"], Value(true));
  ASSERT_TRUE(f.listener->Start(Context())) << "a second start does nothing";
}

TEST(PortListener, ASocketThatCannotAcceptAnyMoreMakesItUnhealthy) {
  Fixture f;
  ASSERT_TRUE(f.Make(Source("tcp")));
  EXPECT_EQ(f.listener->Health().Status, "ok");
  // The descriptor belongs to the listener, so it is shut down rather than closed; closing it
  // would free the number for reuse while the listener still holds it. On Linux, accept on such a
  // socket fails with "Invalid argument".
  const int fd = fq::test::ListeningSocketOf(f.port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  ASSERT_TRUE(f.run.run.log.WaitFor(
      "Failed accepting connection on \"127.0.0.1:0\", err: Invalid argument"));
  auto health = f.listener->Health();
  EXPECT_EQ(health.Status, "nok");
  // Unhealthy is not the same as stopped: the listener still reports itself as running until Stop
  // is called.
  EXPECT_EQ(health.Metrics["running"], Value(true));
  EXPECT_EQ(health.Metrics["last_error"], Value("Invalid argument"));
}

// A record begun shortly before a stop is still being put together when the stop comes: the
// last flush comes one flush interval later, on the run's clock, and the record goes on whole.
TEST(PortListener, ARecordBegunShortlyBeforeAStopIsFlushedWhole) {
  Fixture f;
  auto source = Source("tcp");
  // A line matching this date begins a record, and the lines after it that do not match are joined
  // to it.
  source.LinePattern = R"(\d{4}-\d{2}-\d{2})";
  auto& clock = f.run.run.clock;
  // Baseline taken before the listener exists, for the wait on the stop's own timer below.
  const size_t armed = clock.Armed();
  ASSERT_TRUE(f.Make(source));
  EXPECT_EQ(SendAndClose(f.port(), "2024-01-01 first\n  at one\n  at two\n"), "");
  // Its connection has ended: the framer holds the record.
  ASSERT_TRUE(Eventually([&] { return f.listener->Connections() == 0; }));
  clock.Advance(100ms);
  // Stop blocks until the run's clock moves, and this thread is the one that moves it, so the stop
  // needs a thread of its own.
  auto stopping = std::async(std::launch::async, [&] { return f.listener->Stop(Context()); });
  ASSERT_TRUE(f.run.run.log.WaitFor("waits 500ms for the record its framer holds"));
  ASSERT_TRUE(clock.WaitForArmed(armed + 1)) << "the stop waits on the run's clock";
  EXPECT_EQ(f.ingester->size(), 0u);
  // Advancing only once the stop is seen waiting matters: time added earlier would not count
  // towards its 500ms, and the stop would then wait for an advance that never comes.
  clock.Advance(500ms);
  ASSERT_TRUE(stopping.get());
  EXPECT_THAT(f.ingester->Data(), ElementsAre("2024-01-01 first\n  at one\n  at two"));
  EXPECT_TRUE(f.run.run.log.Has("Tailer fq-tcp-port-tailer-0 stopped"));
}

// Holds the first message until released.
class GatedIngester final : public model::Ingester {
 public:
  // Records the message and signals before it blocks, so a test can see the message while the
  // listener's delivering thread is still held here. Waiting releases the mutex, which keeps
  // WaitFor and Got usable meanwhile.
  void Ingest(const model::Message& m) override {
    std::unique_lock lock(mu_);
    got_.emplace_back(m.Data.begin(), m.Data.end());
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  std::string Name() const override { return "gated"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  // The gate stays open for good, so later messages pass straight through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if fewer than n messages have arrived after 20 seconds.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
  }
  // Copies under the lock, so the result stays stable while messages keep coming.
  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  // Guards both the gate flag and the recorded messages.
  std::mutex mu_;
  // Serves two conditions, gate opened and message arrived, so notifiers wake all waiters.
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> got_;
};

TEST(PortListener, StopClosesConnectionsAndHandsQueuedItemsOn) {
  testing::Run run;
  auto ingester = std::make_shared<GatedIngester>();
  auto made = NewPortTailer(RuntimeFrom(run.View()), ingester, nullptr, Source("tcp"));
  ASSERT_TRUE(made);
  auto listener = *made;
  ASSERT_TRUE(listener->Start(Context()));
  EXPECT_EQ(SendAndClose(listener->BoundPort(), "one\ntwo\nthree\n"), "");
  ASSERT_TRUE(ingester->WaitFor(1));
  // With read size 1 each line is its own queue item: "one" is held in the ingester, leaving "two"
  // and "three" queued.
  ASSERT_TRUE(Eventually([&] { return listener->Queued() == 2; }));
  int idle = Dial(listener->BoundPort());
  ASSERT_GE(idle, 0);
  // Runs apart because the stop has to hand on the queued lines, which cannot move until the gate
  // opens. Whether Open comes before or after the stop begins, all three must arrive.
  auto stopping = std::async(std::launch::async, [&] { return listener->Stop(Context()); });
  ingester->Open();
  ASSERT_TRUE(stopping.get());
  EXPECT_THAT(ingester->Got(), ElementsAre("one", "two", "three"));
  // Reading to the end returns only when the listener has closed its side; the empty result shows
  // that it sent nothing first.
  EXPECT_EQ(testing::ReadToEnd(idle), "") << "the idle connection was closed";
  ::close(idle);
  EXPECT_TRUE(run.run.log.Has("Tailer fq-tcp-port-tailer-0 stopped"));
  EXPECT_EQ(listener->Health().Metrics["running"], Value(false));
}

// The source type only selects the factory entry. The protocol stays "tcp" throughout, so all five
// types produce the same name.
TEST(PortListener, TheInputFactoryMakesEveryPortType) {
  testing::Run run;
  for (const char* type : {"tcp", "udp", "http", "fluentd", "fqportcollector"}) {
    auto source = Source("tcp");
    source.Type = type;
    auto made = ingest::NewTailer(
        run.View(), TailerDeps{.ingester = std::make_shared<MessageIngester>()}, source, {},
        *run.tailers);
    EXPECT_FALSE(made.error) << type;
    ASSERT_NE(made.tailer, nullptr) << type;
    EXPECT_EQ(made.tailer->Name(), "fq-tcp-port-tailer-0");
  }
}

}  // namespace port_test
}  // namespace fq::ingest::net
