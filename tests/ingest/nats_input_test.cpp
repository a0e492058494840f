// The NATS input: the distributed subject share, set-up failures on a scripted connection,
// nats.c against an in-test server speaking the NATS protocol and the JetStream API subjects
// the input uses (pull and push consumers, distributed ordinals, split lines, acknowledgments
// only after ingest, and acknowledgments disabled), and nats-server itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/peer_process.h"
#include "fq/codec/json.h"
#include "fq/ingest/queue/nats.h"
#include "ingest/nats_fake.h"
#include "ingest/net_fakes.h"
#include "support/capture_logger.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::ingest::queue {
namespace nats_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises the NATS input from its subject arithmetic up to a real server, each layer with less
// faked than the one before. A scripted connection stands in for set-up errors, the in-process
// fake then takes nats.c over a real socket, and a spawned nats-server checks storage,
// acknowledgment and redelivery. The tests share a pattern: build a source definition, start a
// tailer, publish, wait for the ingester, then look at what the server recorded. Waits have a
// bound, since delivery and acknowledgment happen on other threads. The runtime below gives a
// tailer its logger and variables.
class View final : public NatsRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return log; }
  const runtime::Vars& GetVars() const override { return vars; }

  mutable test::CaptureLogger log;
  runtime::Vars vars;
};

// A missing or non-boolean metric reads as false.
bool Running(NatsTailer& t) {
  const Health h = t.Health();  // the value below lives in it
  const Value* v = h.Metrics.Find("running");
  return v != nullptr && v->AsBool().value_or(false);
}

std::string Text(const model::Message& m) { return std::string(m.Data.begin(), m.Data.end()); }

std::vector<std::string> Texts(const testing::MessageIngester& ing) {
  std::vector<std::string> out;
  for (const auto& m : ing.Messages()) out.push_back(Text(m));
  return out;
}

// An agent starts at the number after its last dash and steps by the agent count while below the
// subject count: agent-3 of 2 with 8 subjects reads 3, 5, 7. The start is not reduced modulo the
// agent count, so p-1 is not among them. A number past the end, such as 9 of 8, gives an empty
// share and no error.
TEST(NatsSubjects, DistributedShare) {
  struct Case {
    const char* agent;
    int64_t agents, subjects;
    std::vector<std::string> want;
    const char* error;
  };
  const Case cases[] = {
      {"agent-3", 2, 8, {"p-3", "p-5", "p-7"}, ""},
      {"agent-0", 3, 7, {"p-0", "p-3", "p-6"}, ""},
      {"7", 1, 8, {"p-7"}, ""},
      {"pool-a-1", 4, 8, {"p-1", "p-5"}, ""},
      {"agent-9", 2, 8, {}, ""},
      {"agent", 2, 8, {},
       R"(cannot parse the value "agent" as integer, err: strconv.Atoi: parsing "agent": invalid syntax)"},
      {"agent-", 2, 8, {}, R"(cannot parse the value "agent-" as integer, err: strconv.Atoi: parsing "": invalid syntax)"},
      {"", 2, 8, {}, "value obtained from environment variable 'FQ_NATS_AGENT_NAME' is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    auto got = NatsDistributedSubjects(c.agent, "p", c.agents, c.subjects);
    // An empty error in the table means success. Failures are compared in full, because the
    // message is part of what this test fixes.
    if (*c.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// A connection whose consumers fail for the listed subjects.
class ScriptedConnection final : public NatsConnection {
 public:
  explicit ScriptedConnection(std::set<std::string> failing) : failing_(std::move(failing)) {}
  void Close() override { ++closed; }
  // Fails for the scripted subjects alone, so one connection can serve some consumers and refuse
  // others in the same set-up.
  Result<std::shared_ptr<NatsConsumer>> CreateConsumer(const NatsConsumerOptions& o,
                                                       NatsMessageHandler) override {
    asked.push_back(o.subject);
    if (failing_.contains(o.subject)) return Errorf("failed to load or create consumer, err: no");
    class Idle final : public NatsConsumer {
     public:
      Result<void> Close() override { return Ok(); }
      Result<std::unique_ptr<NatsMessage>> NextMsg(const Context& ctx) override {
        // Blocks until the caller's context ends, then reports a timeout as a quiet server would.
        // The tailer's readers rest here instead of spinning.
        ctx.Done().Wait();
        return Errorf("nats: timeout");
      }
    };
    return std::shared_ptr<NatsConsumer>(std::make_shared<Idle>());
  }
  std::vector<std::string> asked;
  int closed = 0;

 private:
  std::set<std::string> failing_;
};

// Two agents share p-0 to p-7, so agent-3 has three subjects and agent-1 four. No cluster URL is
// set, as the test passes its own connect function.
model::SourceDef Distributed() {
  model::SourceDef s;
  s.Type = "nats";
  s.Tag = "src";
  s.NATSInputMode = "distributed";
  s.NATSConsumerMode = "pull";
  s.StreamName = "logs";
  s.SubjectPrefix = "p";
  s.NATSTotalAgentCount = 2;
  s.NATSTotalSubjectCount = 8;
  return s;
}

// Set-up succeeds if at least one consumer could be made, or if there was none to make. With p-5
// refused, agent-3 runs on p-3 and p-7 and logs a warning; with all four of agent-1's refused,
// Start fails and lists 4 errors.
TEST(NatsTailer, DistributedSetUpOnScriptedConnection) {
  struct Case {
    const char* name;
    const char* agent;
    std::set<std::string> failing;
    std::vector<std::string> subjects;
    const char* error;  // "" Start succeeds
    bool warned;
  };
  const Case cases[] = {
      {"all", "agent-3", {}, {"p-3", "p-5", "p-7"}, "", false},
      {"some fail", "agent-3", {"p-5"}, {"p-3", "p-7"}, "", true},
      {"all fail", "agent-1", {"p-1", "p-3", "p-5", "p-7"}, {},
       "error creating nats client and consumer, err: 4 errors occurred:", false},
      {"no share", "agent-9", {}, {}, "", false},
      {"bad name", "agent", {}, {}, "error creating nats client and consumer, err: cannot parse", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = std::make_shared<View>();
    view->vars.Set("FQ_NATS_AGENT_NAME", c.agent);
    auto conn = std::make_shared<ScriptedConnection>(c.failing);
    int connects = 0;
    // The connect function captures conn and connects by reference. The tailer is declared after
    // both, so it is destroyed first.
    auto tailer = NewNatsTailer(
        view, std::make_shared<testing::MessageIngester>(), Distributed(),
        [&](const std::string&, Duration, runtime::Logger&) -> Result<std::shared_ptr<NatsConnection>> {
          ++connects;
          return std::shared_ptr<NatsConnection>(conn);
        });
    auto started = tailer->Start(Background());
    if (*c.error != '\0') {
      ASSERT_FALSE(started);
      EXPECT_THAT(started.error().message(), HasSubstr(c.error));
      // Checked before the second Start below, which opens and closes once more. The bad name
      // expects 1 too, so the connection is opened before the agent's name is parsed.
      EXPECT_EQ(conn->closed, 1) << "a failed set-up closes what it opened";
      EXPECT_EQ(Running(*tailer), false);
      // The flag was reset: a second Start tries again.
      EXPECT_FALSE(tailer->Start(Background()));
      EXPECT_EQ(connects, 2);
      continue;
    }
    ASSERT_TRUE(started) << started.error().message();
    // The refused subjects are gone from the list; it holds those with a consumer behind them.
    EXPECT_EQ(tailer->Subjects(), c.subjects);
    EXPECT_EQ(tailer->Health().Status, "ok");
    EXPECT_EQ(view->log.Has("Failed to initialize some consumers"), c.warned);
    EXPECT_TRUE(tailer->Stop(Background()));
  }
}

// An ingester that holds each Ingest until released.
class GateIngester final : public model::Ingester {
 public:
  void Ingest(const model::Message& m) override {
    std::unique_lock lock(mu_);
    // Counted before the wait, so WaitEntered can return while the call is still held.
    ++entered_;
    cv_.notify_all();
    // The wait releases mu_ while it sleeps; otherwise Open and WaitEntered could not get in.
    cv_.wait(lock, [&] { return open_; });
    got_.push_back(Text(m));
  }
  std::string Name() const override { return "gate"; }
  Result<void> Stop(const Context&) override { return Ok(); }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
  std::vector<std::string> got_;
};

// A fresh fake server per test, reached by nats.c through a socket. Tailers are locals of the test
// bodies, so they are gone before the server member is destroyed.
class NatsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    // The subjects use dashes, not dots, because a durable consumer takes its subject's name and
    // that name has to be a single token of an API subject.
    server.AddStream("logs", {"app-one", "app-two", "app-pull", "app-push", "p-0", "p-1", "p-2", "p-3"});
  }
  // Leaves the acknowledgment wait and the timeout unset, so tests that use it see the input's
  // defaults.
  model::SourceDef Normal(const std::string& mode) {
    model::SourceDef s;
    s.Type = "nats";
    s.Tag = "src";
    s.ClusterURL = server.URL();
    s.StreamName = "logs";
    s.Subject = "app-one";
    s.NATSInputMode = "normal";
    s.NATSConsumerMode = mode;
    return s;
  }
  // No connect function is passed, unlike in the scripted test, so the tailer makes its own
  // connection to ClusterURL.
  std::shared_ptr<NatsTailer> Tailer(const model::SourceDef& s,
                                     std::shared_ptr<model::Ingester> ingester) {
    return NewNatsTailer(view, std::move(ingester), s);
  }

  // The input's log is printed only for a failed test, where it often tells what the assertion
  // cannot.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : view->log.Lines()) std::cerr << line << "\n";
    }
  }

  test::NatsFake server;
  std::shared_ptr<View> view = std::make_shared<View>();
  std::shared_ptr<testing::MessageIngester> ingester = std::make_shared<testing::MessageIngester>();
};

// Two messages are stored before the consumer exists and one after, so both the backlog and a live
// message are read.
TEST_F(NatsServerTest, PullReadsAndAcknowledges) {
  server.Publish("app-one", "first");
  server.Publish("app-two", "other subject");
  server.Publish("app-one", "second");
  auto tailer = Tailer(Normal("pull"), ingester);
  { auto started = tailer->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  server.Publish("app-one", "third");
  ASSERT_TRUE(ingester->Wait(3));
  EXPECT_THAT(Texts(*ingester), ElementsAre("first", "second", "third"));
  for (const auto& m : ingester->Messages()) EXPECT_EQ(m.ID, Normal("pull").GroupName());
  ASSERT_TRUE(server.WaitAcks(3));
  // Stream sequences, not counts: "other subject" took number 2, which the filter passes over.
  EXPECT_THAT(server.Acks("app-one"), ElementsAre(1, 3, 4));
  auto consumer = server.Consumer("logs", "app-one");
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->filter, "app-one");
  EXPECT_EQ(consumer->ack_policy, "explicit");
  // The source sets no wait, so this is the default: 5 seconds, in nanoseconds.
  EXPECT_EQ(consumer->ack_wait, int64_t{5'000'000'000});
  EXPECT_EQ(consumer->deliver_policy, "all");
  EXPECT_EQ(consumer->deliver_subject, "");
  EXPECT_EQ(Running(*tailer), true);
  EXPECT_TRUE(tailer->Stop(Background()));
  EXPECT_TRUE(view->log.Has("Tailer " + tailer->Name() + " stopped"));

  // A second run loads the durable consumer and goes on after the last message.
  auto again = Tailer(Normal("pull"), ingester);
  { auto started = again->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  server.Publish("app-one", "fourth");
  // The ingester is the one from the first run and already holds three messages, hence four.
  ASSERT_TRUE(ingester->Wait(4));
  EXPECT_EQ(Texts(*ingester).back(), "fourth");
  EXPECT_TRUE(again->Stop(Background()));
}

TEST_F(NatsServerTest, PushDeliversToAnInbox) {
  auto tailer = Tailer(Normal("push"), ingester);
  { auto started = tailer->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  server.Publish("app-one", "pushed");
  ASSERT_TRUE(ingester->Wait(1));
  EXPECT_EQ(Text(ingester->Messages()[0]), "pushed");
  ASSERT_TRUE(server.WaitAcks(1));
  auto consumer = server.Consumer("logs", "app-one");
  ASSERT_TRUE(consumer);
  // The client chose the deliver subject itself, an inbox of its own, and sent it along when it
  // created the consumer.
  EXPECT_THAT(consumer->deliver_subject, HasSubstr("_INBOX."));
  EXPECT_EQ(consumer->sample_freq, "100%");
  EXPECT_TRUE(tailer->Stop(Background()));
  // Stop must take the subscription away. The consumer stays on the server, and while nobody
  // listens its messages wait in the stream.
  EXPECT_EQ(server.Subscriptions().count(consumer->deliver_subject), 0u);

  // Restarted, the input listens on the existing consumer's deliver subject.
  auto again = Tailer(Normal("push"), ingester);
  { auto started = again->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  // The fake kept the first run's deliver subject, so this message arrives only if the new tailer
  // subscribes to that one and not to a fresh inbox.
  server.Publish("app-one", "after restart");
  ASSERT_TRUE(ingester->Wait(2));
  EXPECT_EQ(Text(ingester->Messages()[1]), "after restart");
  EXPECT_TRUE(again->Stop(Background()));
}

// With two agents and four subjects, agent-1 takes ordinals 1 and 3; the other two messages are
// published to show that they are not read.
TEST_F(NatsServerTest, DistributedReadsItsShare) {
  view->vars.Set("FQ_NATS_AGENT_NAME", "agent-1");
  auto s = Normal("pull");
  s.NATSInputMode = "distributed";
  s.SubjectPrefix = "p";
  s.NATSTotalAgentCount = 2;
  s.NATSTotalSubjectCount = 4;
  auto tailer = Tailer(s, ingester);
  { auto started = tailer->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  // Checked without a wait: the consumers must exist by the time Start returns.
  EXPECT_THAT(server.ConsumerNames(), ElementsAre("p-1", "p-3"));
  for (int i = 0; i < 4; ++i) server.Publish(Sprintf("p-%d", i), Sprintf("to %d", i));
  ASSERT_TRUE(ingester->Wait(2));
  ASSERT_TRUE(server.WaitAcks(2));
  auto texts = Texts(*ingester);
  // The two subjects have a consumer each and nothing orders one against the other, so the texts
  // are sorted before comparing.
  std::sort(texts.begin(), texts.end());
  EXPECT_THAT(texts, ElementsAre("to 1", "to 3"));
  EXPECT_TRUE(tailer->Stop(Background()));
}

// Splitting "a\nb\n" at each newline leaves an empty piece after the last one, and it is ingested
// as a message too, which makes three.
TEST_F(NatsServerTest, SplitLinesKeepsTheEmptyLast) {
  auto s = Normal("pull");
  s.NATSShouldSplitLines = true;
  auto tailer = Tailer(s, ingester);
  { auto started = tailer->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  server.Publish("app-one", "a\nb\n");
  ASSERT_TRUE(ingester->Wait(3));
  EXPECT_THAT(Texts(*ingester), ElementsAre("a", "b", ""));
  ASSERT_TRUE(server.WaitAcks(1));
  EXPECT_EQ(server.AckCount(), 1u) << "one acknowledgment per message, not per line";
  EXPECT_TRUE(tailer->Stop(Background()));
}

TEST_F(NatsServerTest, AcksDisabled) {
  auto s = Normal("pull");
  s.NATSDisableAcks = true;
  auto tailer = Tailer(s, ingester);
  { auto started = tailer->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
  server.Publish("app-one", "one");
  server.Publish("app-one", "two");
  ASSERT_TRUE(ingester->Wait(2));
  // The next pull shows that both messages were handled in full.
  ASSERT_TRUE(server.WaitPulls("app-one", 1));
  // The fake gives each delivery an acknowledgment subject whatever the policy, so an input that
  // still acknowledged would be counted here.
  EXPECT_EQ(server.AckCount(), 0u);
  auto consumer = server.Consumer("logs", "app-one");
  ASSERT_TRUE(consumer);
  EXPECT_EQ(consumer->ack_policy, "none");
  // No wait is sent at all when acknowledgments are off, so the five-second default must not show
  // up.
  EXPECT_EQ(consumer->ack_wait, 0);
  EXPECT_TRUE(tailer->Stop(Background()));
}

// Both modes run against one server. Each has its own subject and so its own consumer name, which
// keeps their acknowledgments in separate lists.
TEST_F(NatsServerTest, AcknowledgesOnlyAfterIngest) {
  for (const char* mode : {"pull", "push"}) {
    SCOPED_TRACE(mode);
    auto gate = std::make_shared<GateIngester>();
    auto s = Normal(mode);
    s.Subject = Sprintf("app-%s", mode);
    auto tailer = Tailer(s, gate);
    { auto started = tailer->Start(Background()); ASSERT_TRUE(started) << started.error().message(); }
    server.Publish(s.Subject, "held");
    // Once this returns the message is inside Ingest and held there, so an acknowledgment sent on
    // receipt would have had its chance to show.
    ASSERT_TRUE(gate->WaitEntered(1));
    EXPECT_TRUE(server.Acks(s.Subject).empty()) << "acknowledged before its Ingest returned";
    gate->Open();
    // WaitAcks counts over all consumers, and the pull round has left one behind, so the push
    // round waits for the second.
    ASSERT_TRUE(server.WaitAcks(std::string(mode) == "pull" ? 1 : 2));
    EXPECT_EQ(server.Acks(s.Subject).size(), 1u);
    EXPECT_TRUE(tailer->Stop(Background()));
  }
}

// One case fails at the connection and the other after it, at the consumer; the nested error text
// shows how far set-up came.
TEST_F(NatsServerTest, StartFailures) {
  struct Case {
    const char* name;
    std::function<void(model::SourceDef&)> edit;
    const char* error;
  };
  const Case cases[] = {
      {"refused", [](model::SourceDef& s) { s.ClusterURL = "nats://127.0.0.1:1"; },
       "error creating nats client and consumer, err: failed to connect nats, err: "},
      {"no stream", [](model::SourceDef& s) { s.StreamName = "missing"; },
       "error creating nats client and consumer, err: failed to initialize consumer, err: failed "
       "to load or create consumer, err: nats: stream not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one edit does not carry over to the next.
    auto s = Normal("pull");
    c.edit(s);
    auto tailer = Tailer(s, ingester);
    auto started = tailer->Start(Background());
    ASSERT_FALSE(started);
    EXPECT_THAT(started.error().message(), HasSubstr(c.error));
    EXPECT_EQ(Running(*tailer), false);
    // Stop after a failed Start has nothing to end and must still succeed.
    EXPECT_TRUE(tailer->Stop(Background()));
  }
  // The failed set-up closed its connection.
  EXPECT_TRUE(server.WaitConnections(0));
}

// The input against nats-server with JetStream: the stream and its messages are made with
// nats.c, the input reads them by pull and by push, acknowledges each one (the server's consumer
// shows nothing pending), a restarted input goes on after what it acknowledged, and what it never
// acknowledged comes again.
class NatsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the program nothing is started; SetUp then decides for each test what a missing
    // server means.
    if (test::FindProgram("nats-server").empty()) return;
    dir_ = new test::TempDir("nats-server");
    port_ = test::FreePort();
    // "-js" turns JetStream on and "-sd" puts its store in the temporary directory.
    auto process = test::PeerProcess::Start({"nats-server", "-js", "-a", "127.0.0.1", "-p",
                                             std::to_string(port_), "-sd", dir_->Path("js")});
    if (!process) {
      // Kept in a string rather than asserted here, so that SetUp reports it in each test that
      // needed the server.
      start_error_ = process.error().message();
      return;
    }
    // Ownership passes to a plain static pointer, which TearDownTestSuite deletes.
    process_ = process->release();
    if (!test::WaitForPort(port_, std::chrono::seconds(30))) {
      start_error_ = "nats-server did not listen: " + process_->Stderr();
    }
  }
  static void TearDownTestSuite() {
    // The process goes before the directory, as the server may still be writing its store there.
    delete process_;
    process_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    FQ_REQUIRE_PEER(test::FindProgram("nats-server"), "nats-server");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    // The test's own connection, apart from the tailer's, so requests and publishes work before
    // the input starts and after it stops.
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, URL().c_str()), NATS_OK);
    // A stream of its own per test, so that tests do not see each other's consumers.
    stream_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The subjects carry the test's name as well, because a server refuses two streams whose
    // subjects overlap.
    auto made = Request("$JS.API.STREAM.CREATE." + stream_,
                        Sprintf(R"({"name":%q,"subjects":["%s-pull","%s-push"],"storage":"memory"})",
                                stream_, stream_, stream_));
    ASSERT_TRUE(made.Find("config") != nullptr) << codec::ToJson(made).value_or("?");
  }
  void TearDown() override {
    // TearDown runs even when SetUp skipped or failed, and the connection may not have been made
    // by then.
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (HasFailure()) {
      for (const auto& line : view->log.Lines()) std::cerr << line << "\n";
    }
  }
  static std::string URL() { return Sprintf("nats://127.0.0.1:%d", port_); }

  // One JetStream request (or a publish that waits for the stream's acknowledgment).
  Value Request(const std::string& subject, const std::string& body) {
    natsMsg* reply = nullptr;
    const natsStatus s = natsConnection_RequestString(&reply, nc_, subject.c_str(), body.c_str(), 10000);
    // A failed request comes back as the status text. It has no keys, so callers that look for one
    // fail and print the reason.
    if (s != NATS_OK) return Value::Text(natsStatus_GetText(s));
    // Copied out first, since the data belongs to the reply destroyed on the next line.
    std::string text(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    auto v = codec::ParseJson(text, {.keep_integers = true});
    return v ? *v : Value::Text(text);
  }
  void Publish(const std::string& subject, const std::string& body) {
    auto ack = Request(subject, body);
    // The stream answers with a sequence once it has stored the message, so after this call the
    // message is there for any reader.
    ASSERT_TRUE(ack.Find("seq") != nullptr) << codec::ToJson(ack).value_or("?");
  }
  // The server's view of a consumer: how many messages wait for it, unacknowledged included.
  int64_t Waiting(const std::string& durable) {
    auto info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", stream_, durable), "");
    const Value* pending = info.Find("num_pending");
    const Value* unacked = info.Find("num_ack_pending");
    if (pending == nullptr || unacked == nullptr) return -1;
    // Messages not yet delivered plus those delivered and not acknowledged. With three stored and
    // one held by a reader this is 2 + 1 = 3, and 0 means all are done.
    return pending->WidenSigned().value_or(-1) + unacked->WidenSigned().value_or(-1);
  }
  // Polls, because an acknowledgment travels apart from the Ingest call that tests wait for. A
  // failed query gives -1 and is tried again until the time is up.
  bool WaitAllAcknowledged(const std::string& durable) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (Waiting(durable) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  model::SourceDef Source(const std::string& mode) {
    model::SourceDef s;
    s.Type = "nats";
    s.Tag = "src";
    s.ClusterURL = URL();
    s.StreamName = stream_;
    // Doubles as the durable consumer's name, which is why tests pass source.Subject where a
    // consumer is asked for.
    s.Subject = stream_ + "-" + mode;
    s.NATSInputMode = "normal";
    s.NATSConsumerMode = mode;
    s.NATSTimeout = std::chrono::seconds(1);
    return s;
  }

  // Shared by the tests of the suite, so the server starts once; the connection, stream name and
  // view below belong to one test.
  static inline test::TempDir* dir_ = nullptr;
  static inline test::PeerProcess* process_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline std::string start_error_;
  natsConnection* nc_ = nullptr;
  std::string stream_;
  std::shared_ptr<View> view = std::make_shared<View>();
};

TEST_F(NatsServer, PullReadsAcknowledgesAndResumes) {
  const auto source = Source("pull");
  Publish(source.Subject, "first");
  Publish(source.Subject, "second");
  auto ingester = std::make_shared<testing::MessageIngester>();
  auto tailer = NewNatsTailer(view, ingester, source);
  auto started = tailer->Start(Background());
  ASSERT_TRUE(started) << started.error().message();
  Publish(source.Subject, "third");
  ASSERT_TRUE(ingester->Wait(3));
  EXPECT_THAT(Texts(*ingester), ElementsAre("first", "second", "third"));
  // Needed before Stop: a message left unacknowledged would be delivered again, and the second run
  // below would read more than "fourth".
  ASSERT_TRUE(WaitAllAcknowledged(source.Subject));
  auto info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", stream_, source.Subject), "");
  const Value* config = info.Find("config");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Find("ack_policy")->AsText(), "explicit");
  EXPECT_EQ(config->Find("filter_subject")->AsText(), source.Subject);
  EXPECT_TRUE(tailer->Stop(Background()));

  // Restarted, it loads the durable consumer and reads only what came after.
  Publish(source.Subject, "fourth");
  // A new ingester, so that what it holds comes from the second run alone.
  auto more = std::make_shared<testing::MessageIngester>();
  auto again = NewNatsTailer(view, more, source);
  ASSERT_TRUE(again->Start(Background()));
  ASSERT_TRUE(more->Wait(1));
  ASSERT_TRUE(WaitAllAcknowledged(source.Subject));
  EXPECT_THAT(Texts(*more), ElementsAre("fourth"));
  EXPECT_TRUE(again->Stop(Background()));
}

TEST_F(NatsServer, PushDeliversToAnInboxAndAcknowledges) {
  auto source = Source("push");
  source.NATSShouldSplitLines = true;
  // Stored before the push consumer exists, and one message of two lines. With "c" that makes
  // three ingested texts from two messages.
  Publish(source.Subject, "a\nb");
  auto ingester = std::make_shared<testing::MessageIngester>();
  auto tailer = NewNatsTailer(view, ingester, source);
  auto started = tailer->Start(Background());
  ASSERT_TRUE(started) << started.error().message();
  Publish(source.Subject, "c");
  ASSERT_TRUE(ingester->Wait(3));
  EXPECT_THAT(Texts(*ingester), ElementsAre("a", "b", "c"));
  ASSERT_TRUE(WaitAllAcknowledged(source.Subject));
  EXPECT_TRUE(tailer->Stop(Background()));
}

// A message whose Ingest never returned was never acknowledged: once the consumer's ack wait
// passes, the server hands it again to the next reader of the durable consumer (another agent
// taking over from one that is stuck or gone), which ingests and acknowledges it.
TEST_F(NatsServer, AnUnacknowledgedMessageIsRedeliveredToTheNextReader) {
  auto source = Source("pull");
  // Short, because the test has to sit through it: the server hands the message out again only
  // after this time.
  source.NATSAckWaitDuration = std::chrono::seconds(1);
  Publish(source.Subject, "unacked");
  auto stuck = std::make_shared<GateIngester>();
  auto first = NewNatsTailer(view, stuck, source);
  ASSERT_TRUE(first->Start(Background()));
  // From here the first reader holds the message inside Ingest, delivered and not acknowledged,
  // which the pending count of 1 confirms on the server's side.
  ASSERT_TRUE(stuck->WaitEntered(1));
  auto info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", stream_, source.Subject), "");
  ASSERT_NE(info.Find("num_ack_pending"), nullptr) << codec::ToJson(info).value_or("?");
  EXPECT_EQ(info.Find("num_ack_pending")->WidenSigned(), 1);

  auto next = std::make_shared<testing::MessageIngester>();
  auto second = NewNatsTailer(view, next, source);
  ASSERT_TRUE(second->Start(Background()));
  // Takes at least as long as what is left of the ack wait, since the second reader has no other
  // message to get.
  ASSERT_TRUE(next->Wait(1));
  EXPECT_THAT(Texts(*next), ElementsAre("unacked"));
  // One message of the stream, delivered to each reader: the consumer's sequence counts both
  // deliveries and keeps them once the second reader has acknowledged (the redelivered count
  // holds only messages still pending, and the second reader may have acknowledged already).
  info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", stream_, source.Subject), "");
  const Value* delivered = info.Find("delivered");
  ASSERT_NE(delivered, nullptr) << codec::ToJson(info).value_or("?");
  ASSERT_NE(delivered->Find("stream_seq"), nullptr) << codec::ToJson(info).value_or("?");
  ASSERT_NE(delivered->Find("consumer_seq"), nullptr) << codec::ToJson(info).value_or("?");
  EXPECT_EQ(delivered->Find("stream_seq")->WidenSigned(), 1);
  // At least 2 and not exactly 2: if the second reader is slower than the one-second wait, the
  // server delivers once more.
  EXPECT_GE(delivered->Find("consumer_seq")->WidenSigned().value_or(0), 2);
  ASSERT_TRUE(WaitAllAcknowledged(source.Subject));
  // Opened before Stop, so the first reader's Ingest can return while it is being ended.
  stuck->Open();
  EXPECT_TRUE(first->Stop(Background()));
  EXPECT_TRUE(second->Stop(Background()));
  // Checked last, after the first reader was released, to show that its late finish brought the
  // second one no further copy.
  EXPECT_EQ(next->size(), 1u);
}

// Durable consumers are named after their subject, and the server refuses a name with ".".
TEST_F(NatsServer, ASubjectWithADotCannotBeRead) {
  auto source = Source("pull");
  source.Subject = "app.one";
  auto tailer = NewNatsTailer(view, std::make_shared<testing::MessageIngester>(), source);
  auto started = tailer->Start(Background());
  ASSERT_FALSE(started);
  // The text names the consumer step and not the connection, so the server was reached and it was
  // the consumer that could not be made.
  EXPECT_THAT(started.error().message(),
              HasSubstr("error creating nats client and consumer, err: failed to initialize "
                        "consumer, err: failed to load or create consumer"));
  EXPECT_TRUE(tailer->Stop(Background()));
}

}  // namespace
}  // namespace nats_test
}  // namespace fq::ingest::queue
