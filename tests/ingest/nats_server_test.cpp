// The NATS input against nats-server with JetStream: the stream and its messages are made with
// nats.c, the input reads them by pull and by push, acknowledges each one (the server's consumer
// shows nothing pending), and a restarted input goes on after what it acknowledged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <chrono>
#include <thread>

#include "fakes/peer_process.h"
#include "fq/codec/json.h"
#include "fq/ingest/queue/nats.h"
#include "ingest/net_fakes.h"
#include "support/capture_logger.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::ingest::queue {
namespace nats_server_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the NATS tailer against one server process shared by the suite. Suite setup picks the port
// and starts the server, and each test then opens its own client connection and creates a stream
// named after itself. A test publishes through Request, starts a tailer on a definition from
// Source, waits on a MessageIngester for the text, and then polls the consumer's counters on the
// server. Delivery and acknowledgment are therefore checked from two independent sides. The view's
// captured log is printed when a test fails.
class View final : public NatsRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return log; }
  const runtime::Vars& GetVars() const override { return vars; }

  // Mutable because the const Logger() hands out a non-const reference; vars goes out as const and
  // needs no such thing.
  mutable test::CaptureLogger log;
  runtime::Vars vars;
};

// Messages() returns a temporary vector, which the range-for keeps alive for the whole loop.
std::vector<std::string> Texts(const testing::MessageIngester& ing) {
  std::vector<std::string> out;
  for (const auto& m : ing.Messages()) out.emplace_back(m.Data.begin(), m.Data.end());
  return out;
}

class NatsServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves start_error_ empty when the program is absent, so that case is decided per test by
    // FQ_REQUIRE_PEER in SetUp.
    if (test::FindProgram("nats-server").empty()) return;
    dir_ = new test::TempDir("nats-server");
    port_ = test::FreePort();
    auto process = test::PeerProcess::Start({"nats-server", "-js", "-a", "127.0.0.1", "-p",
                                             std::to_string(port_), "-sd", dir_->Path("js")});
    // A start failure is kept as text in a static, because SetUp asserts on it and so every test
    // that gets that far reports the cause.
    if (!process) {
      start_error_ = process.error().message();
      return;
    }
    // Ownership passes to the raw static pointer here; TearDownTestSuite deletes it, also when the
    // wait for the port below fails.
    process_ = process->release();
    if (!test::WaitForPort(port_, std::chrono::seconds(30))) {
      start_error_ = "nats-server did not listen: " + process_->Stderr();
    }
  }
  static void TearDownTestSuite() {
    // The server goes before the directory because its storage lies inside that directory. After
    // an early return in setup the pointers are null, and deleting null does nothing.
    delete process_;
    process_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    FQ_REQUIRE_PEER(test::FindProgram("nats-server"), "nats-server");
    // Comes before the connection attempt, so that a server that failed to start is reported by
    // its own error and not as a connection failure.
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, URL().c_str()), NATS_OK);
    // A stream of its own per test, so that tests do not see each other's consumers.
    stream_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // %q quotes the stream name for JSON. A test named T gets the stream T with the subjects
    // T-pull and T-push, the two that Source can build.
    auto made = Request("$JS.API.STREAM.CREATE." + stream_,
                        Sprintf(R"({"name":%q,"subjects":["%s-pull","%s-push"],"storage":"memory"})",
                                stream_, stream_, stream_));
    // Success is recognized by the config field. An error reply or a failed request lacks it, and
    // the whole value is then printed.
    ASSERT_TRUE(made.Find("config") != nullptr) << codec::ToJson(made).value_or("?");
  }
  void TearDown() override {
    // Still null when SetUp ended before connecting, since googletest runs TearDown in that case
    // too.
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (HasFailure()) {
      for (const auto& line : view->log.Lines()) std::cerr << line << "\n";
    }
  }
  static std::string URL() { return Sprintf("nats://127.0.0.1:%d", port_); }

  // One JetStream request (or a publish that waits for the stream's acknowledgment).
  Value Request(const std::string& subject, const std::string& body) {
    natsMsg* reply = nullptr;
    // Waits up to 10000 ms. A failure comes back as a text value, so callers look for the field
    // they expect instead of checking a status.
    const natsStatus s = natsConnection_RequestString(&reply, nc_, subject.c_str(), body.c_str(), 10000);
    if (s != NATS_OK) return Value::Text(natsStatus_GetText(s));
    // Copied with its explicit length before the reply is destroyed, as the data belongs to the
    // reply.
    std::string text(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    auto v = codec::ParseJson(text, {.keep_integers = true});
    return v ? *v : Value::Text(text);
  }
  // JetStream answers with a sequence number once it has stored the message, so consecutive calls
  // fix the order in the stream. A failed ASSERT leaves only this helper, not the calling test.
  void Publish(const std::string& subject, const std::string& body) {
    auto ack = Request(subject, body);
    ASSERT_TRUE(ack.Find("seq") != nullptr) << codec::ToJson(ack).value_or("?");
  }
  // The server's view of a consumer: how many messages wait for it, unacknowledged included.
  int64_t Waiting(const std::string& durable) {
    auto info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", stream_, durable), "");
    const Value* pending = info.Find("num_pending");
    const Value* unacked = info.Find("num_ack_pending");
    if (pending == nullptr || unacked == nullptr) return -1;
    // Undelivered and delivered-but-unacknowledged messages are counted apart, so both must be
    // zero: 1 undelivered and 2 unacknowledged give 3. A reply without the counters gives -1
    // above, which the polling does not take for done.
    return pending->WidenSigned().value_or(-1) + unacked->WidenSigned().value_or(-1);
  }
  // Polls every 20 ms for up to 30 s, because a message can be in the ingester before its
  // acknowledgment has reached the server.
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
    // Has to match a subject made in SetUp, so mode must be "pull" or "push". The tests also pass
    // this subject as the durable consumer's name.
    s.Subject = stream_ + "-" + mode;
    s.NATSInputMode = "normal";
    s.NATSConsumerMode = mode;
    s.NATSTimeout = std::chrono::seconds(1);
    return s;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline test::PeerProcess* process_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline std::string start_error_;
  natsConnection* nc_ = nullptr;
  std::string stream_;
  // Shared with the tailers and kept by the fixture, so its log can still be read in TearDown.
  std::shared_ptr<View> view = std::make_shared<View>();
};

// Two messages are stored before the start and one is sent after it, which covers both the backlog
// and live delivery.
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
  ASSERT_TRUE(WaitAllAcknowledged(source.Subject));
  auto info = Request(Sprintf("$JS.API.CONSUMER.INFO.%s.%s", stream_, source.Subject), "");
  const Value* config = info.Find("config");
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Find("ack_policy")->AsText(), "explicit");
  EXPECT_EQ(config->Find("filter_subject")->AsText(), source.Subject);
  EXPECT_TRUE(tailer->Stop(Background()));

  // Restarted, it loads the durable consumer and reads only what came after.
  Publish(source.Subject, "fourth");
  // A fresh ingester, so that a redelivery of the first three messages would show up beside
  // "fourth".
  auto more = std::make_shared<testing::MessageIngester>();
  auto again = NewNatsTailer(view, more, source);
  ASSERT_TRUE(again->Start(Background()));
  ASSERT_TRUE(more->Wait(1));
  // Comes before the exact comparison: with the counters at zero the server has nothing left to
  // deliver that could still lengthen the list.
  ASSERT_TRUE(WaitAllAcknowledged(source.Subject));
  EXPECT_THAT(Texts(*more), ElementsAre("fourth"));
  EXPECT_TRUE(again->Stop(Background()));
}

TEST_F(NatsServer, PushDeliversToAnInboxAndAcknowledges) {
  auto source = Source("push");
  // With line splitting, "a\nb" becomes two messages; together with "c" that makes the three
  // waited for below.
  source.NATSShouldSplitLines = true;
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

// Durable consumers are named after their subject, and the server refuses a name with ".".
TEST_F(NatsServer, ASubjectWithADotCannotBeRead) {
  auto source = Source("pull");
  source.Subject = "app.one";
  auto tailer = NewNatsTailer(view, std::make_shared<testing::MessageIngester>(), source);
  auto started = tailer->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("error creating nats client and consumer, err: failed to initialize "
                        "consumer, err: failed to load or create consumer"));
  // Stop must succeed even though Start failed.
  EXPECT_TRUE(tailer->Stop(Background()));
}

}  // namespace
}  // namespace nats_server_test
}  // namespace fq::ingest::queue
