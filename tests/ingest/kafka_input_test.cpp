// The Kafka input: the SASL table, its settings from the environment table, the topic check's
// health, throttled read-error lines and the end-of-stream rebuild (on a scripted reader and the
// fake clock), and against librdkafka's in-process mock cluster: a consumer group that starts
// at the newest offset, hands every record on and commits an offset only once its record was
// ingested; and records produced by kafkajs over several partitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/ingest/queue/kafka.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::ingest::queue {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// The table covers the outcomes of LoadSASLConfig: no mechanism gives success with no value, a
// known name in any case comes back in upper case, and an unknown one gives an error whose whole
// text is compared.
TEST(KafkaSASL, MechanismsInAnyCase) {
  struct Case {
    const char* mechanism;
    const char* name;  // "" none
    const char* error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain", "PLAIN", ""},
      {"scram-sha-512", "SCRAM-SHA-512", ""},
      {"SCRAM-SHA-256", "SCRAM-SHA-256", ""},
      {"GSSAPI", "",
       "invalid SASL mechanism: GSSAPI supported mechanisms: PLAIN/SCRAM-SHA-256/SCRAM-SHA-512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mechanism);
    auto got = LoadSASLConfig({"user", "pw", c.mechanism});
    if (*c.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      // A failed result holds no value, so the checks below must not be reached for it.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // The user and password are passed here too: an empty mechanism alone switches SASL off, as
    // success with an empty optional rather than an error.
    if (*c.name == '\0') {
      EXPECT_FALSE(got->has_value());
    } else {
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ((*got)->name, c.name);
      EXPECT_EQ((*got)->username, "user");
      EXPECT_EQ((*got)->password, "pw");
    }
  }
}

// The runtime handed to the tailers. Its members are public so that a test can set the variables
// or swap the clock before it builds a tailer, and read the log afterwards.
class View final : public KafkaRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  std::string GetTag() const override { return "test"; }
  runtime::Logger& Logger() const override { return log; }
  const runtime::Vars& GetVars() const override { return vars; }
  Clock& GetClock() const override { return *clock; }
  // Mutable because Logger() is const yet hands out a reference that is written to.
  mutable test::CaptureLogger log;
  runtime::Vars vars;
  // Not owned: a FakeClock put here must outlive the tailers that use this view.
  Clock* clock = &SystemClock();
};

// Stands in for the pipeline behind the tailer. It publishes a message before it may block on it,
// so a test can receive a record while that record's Ingest call is still running.
class Ingester final : public model::Ingester {
 public:
  void Ingest(const model::Message& m) override {
    (void)got.TrySend(m);
    std::unique_lock lock(mu_);
    // An empty hold_ means nothing is held, so a record with an empty value cannot be held. The
    // condition is checked again on each wake-up, and Release satisfies it by clearing hold_.
    cv_.wait(lock,
             [&] { return hold_.empty() || std::string(m.Data.begin(), m.Data.end()) != hold_; });
  }
  std::string Name() const override { return "test"; }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  // An Ingest of a record with this value waits until Release.
  void HoldOn(std::string value) {
    // To be called before the record is produced; a record already past the check in Ingest is no
    // longer stopped. There is no notify, since setting a value is not meant to wake a waiting
    // call.
    std::lock_guard lock(mu_);
    hold_ = std::move(value);
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_.clear();
    cv_.notify_all();
  }
  // Ingest ignores the result of TrySend, so the capacity has to stay above what a test may leave
  // unread. The largest burst here is 3000 records plus some probes.
  Channel<model::Message> got{10000};
  std::atomic<int> stops = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_;
};

std::string Text(const model::Message& m) { return std::string(m.Data.begin(), m.Data.end()); }

// Answers from a script: records, errors, the end of stream; then waits for the context.
class ScriptedReader final : public KafkaReader {
 public:
  // Tests fill this without taking mu_, so they may do so only while no tailer is reading: before
  // Start or after Stop.
  std::deque<Result<KafkaRecord>> script;
  std::atomic<int> closes = 0;
  Result<void> Close() override {
    ++closes;
    return Ok();
  }
  Result<KafkaRecord> ReadMessage(const Context& ctx) override {
    {
      // The lock is confined to this block, so that the wait on the context below does not hold
      // it.
      std::lock_guard lock(mu_);
      if (!script.empty()) {
        auto next = std::move(script.front());
        script.pop_front();
        return next;
      }
    }
    // An exhausted script blocks rather than failing, so the tailer's loop neither spins nor
    // counts further errors until Stop cancels the context.
    ctx.Done().Wait();
    return std::unexpected(ErrCanceled());
  }
  // Commits leave no trace on this reader; they are checked against the mock cluster instead.
  void Done(const KafkaRecord&) override {}
  KafkaStats Stats() override { return {}; }

 private:
  std::mutex mu_;
};

// The brokers are one comma-separated string, as in "b1:9092,b2:9092". The group name "agents" is
// what the mock cluster tests replace to get a group of their own.
model::SourceDef Source(std::string brokers = "b1:9092") {
  model::SourceDef s;
  s.Type = "kafka";
  s.Tag = "test";
  s.Host = "host";
  s.KafkaEndpoint = std::move(brokers);
  s.KafkaTopic = "logs";
  s.KafkaGroupID = "agents";
  return s;
}

// Takes the place of the real topic check, so that the made-up broker names are not dialled.
KafkaTopicExists AlwaysThere() {
  return [](const std::string&, const std::string&, const model::SourceDef&) -> Result<bool> {
    return true;
  };
}

// An empty variable gives the default silently, while an unreadable one gives the default and a
// warning. For example, "abc" yields 1048576 and one line, and "2048" with "5s" yields 2048 and
// five seconds with no line.
TEST(KafkaTailer, SettingsFromTheEnvironmentTable) {
  struct Case {
    const char* max_bytes;
    const char* commit;
    int64_t want_max;
    Duration want_commit;
    const char* warning;
  };
  const Case cases[] = {
      {"", "", 1048576, Duration(0), ""},
      {"abc", "", 1048576, Duration(0), "Invalid FQ_KAFKA_MAX_BYTES=abc, will default to 1048576"},
      {"2048", "5s", 2048, seconds(5), ""},
      {"", "soon", 1048576, Duration(0),
       "Invalid FQ_KAFKA_COMMIT_INTERVAL=soon, will default to 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.max_bytes) + "/" + c.commit);
    auto view = std::make_shared<View>();
    view->vars.Set("FQ_KAFKA_MAX_BYTES", c.max_bytes);
    view->vars.Set("FQ_KAFKA_COMMIT_INTERVAL", c.commit);
    // The variables must be set before this call: the configuration is checked without a Start, so
    // it is already settled when the tailer is built.
    auto t = NewKafkaTailer(view, std::make_shared<Ingester>(), nullptr, Source("b1:9092,b2:9092"),
                            {.topic_exists = AlwaysThere()});
    EXPECT_EQ(t->reader_config().max_bytes, c.want_max);
    EXPECT_EQ(t->reader_config().commit_interval, c.want_commit);
    EXPECT_EQ(t->reader_config().queue_capacity, 100);
    EXPECT_EQ(t->reader_config().brokers, (std::vector<std::string>{"b1:9092", "b2:9092"}));
    if (*c.warning != '\0') {
      EXPECT_EQ(view->log.Count(c.warning), 1u);
    } else {
      // This prefix is common to both warnings, so one count rules out a complaint about either
      // variable.
      EXPECT_EQ(view->log.Count("Invalid FQ_KAFKA"), 0u);
    }
    // Source() here has one broker while the tailer was given two, so the check also shows that
    // the name does not depend on the broker list.
    EXPECT_EQ(t->Name(), "kafka-" + Source().ShortGroupName() + "-tailer");
  }
}

TEST(KafkaTailer, TopicCheckDecidesTheHealthOnly) {
  std::vector<std::string> asked;
  KafkaTopicExists lacking_on_b2 = [&](const std::string& broker, const std::string&,
                                       const model::SourceDef&) -> Result<bool> {
    // Records the order of the questions, so that a test can see where the check stopped.
    asked.push_back(broker);
    return broker != "b2:9092";
  };
  auto view = std::make_shared<View>();
  auto reader = std::make_shared<ScriptedReader>();
  KafkaHooks hooks{
      .new_reader = [&](const KafkaReaderConfig&) -> Result<std::shared_ptr<KafkaReader>> {
        // Hands out the test's own reader, so nothing is dialled on Start either.
        return std::shared_ptr<KafkaReader>(reader);
      },
      .topic_exists = lacking_on_b2};
  auto t =
      NewKafkaTailer(view, std::make_shared<Ingester>(), nullptr, Source("b1:9092,b2:9092"), hooks);
  auto h = t->Health();
  // One lacking broker is enough: b1 has the topic, b2 does not, and the message names b2. The
  // error is there before Start, so the check runs while the tailer is built.
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(h.Metrics.Find("error")->AsText(),
            "given topic \"logs\" is not found in broker \"b2:9092\" for kafka tailer");
  ASSERT_TRUE(t->Start(Context()));  // reading is attempted anyway
  // Running does not clear the failed topic check, so the status stays "nok" although reading has
  // begun.
  EXPECT_EQ(t->Health().Status, "nok");
  EXPECT_TRUE(t->Health().Metrics.Contains("kafka_stats"));
  ASSERT_TRUE(t->Stop(Context()));

  // Both checks append to the same vector; without this the names from the first tailer would
  // spoil the comparison below.
  asked.clear();
  KafkaTopicExists unreachable = [&](const std::string& broker, const std::string&,
                                     const model::SourceDef&) -> Result<bool> {
    asked.push_back(broker);
    return Errorf("failed to dial kafka, err: dial tcp %s: connection refused", broker);
  };
  auto t2 = NewKafkaTailer(view, std::make_shared<Ingester>(), nullptr, Source("b1:9092,b2:9092"),
                           {.topic_exists = unreachable});
  // An error ends the check at the first broker, so b2 is not asked. It is reported with other
  // words than a topic that was looked for and not found.
  EXPECT_EQ(asked, std::vector<std::string>{"b1:9092"});
  EXPECT_THAT(t2->Health().Metrics.Find("error")->AsText().value_or(""),
              HasSubstr("failed to fetch topic existence, err: failed to dial kafka"));
}

TEST(KafkaTailer, StartFailsOnSettingsAndLeavesNothingRunning) {
  auto view = std::make_shared<View>();
  auto source = Source();
  // A mechanism that LoadSASLConfig refuses. The topic check passes, so the SASL setting is what
  // makes Start fail.
  source.KafkaSASLConfig = model::SASLConfig{"u", "p", "GSSAPI"};
  auto ingester = std::make_shared<Ingester>();
  auto t = NewKafkaTailer(view, ingester, nullptr, source, {.topic_exists = AlwaysThere()});
  auto started = t->Start(Context());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("invalid sasl config invalid SASL mechanism"));
  EXPECT_EQ(t->Health().Metrics.Find("running")->AsBool(), false);
  // Stop after a failed Start succeeds and does not pass on to the ingester, whose count stays 0.
  // After a real run it is 1.
  EXPECT_TRUE(t->Stop(Context()));
  EXPECT_EQ(ingester->stops, 0);
}

TEST(KafkaTailer, ReadErrorsAreCountedAndTheirLinesThrottled) {
  auto view = std::make_shared<View>();
  auto reader = std::make_shared<ScriptedReader>();
  // The errors differ in their number, so they are twelve distinct messages that share the prefix
  // counted below.
  for (int i = 0; i < 12; ++i) reader->script.push_back(Errorf("broker went away %d", i));
  reader->script.push_back(KafkaRecord{"logs", 0, 7, "k", {'o', 'k'}});
  auto ingester = std::make_shared<Ingester>();
  auto t = NewKafkaTailer(
      view, ingester, nullptr, Source(),
      {.new_reader = [&](const KafkaReaderConfig&) -> Result<std::shared_ptr<KafkaReader>> {
         return std::shared_ptr<KafkaReader>(reader);
       },
       .topic_exists = AlwaysThere()});
  ASSERT_TRUE(t->Start(Context()));
  // The record lies behind the twelve errors in the script, so its arrival proves that read errors
  // do not end the loop.
  auto m = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m), "ok");
  EXPECT_EQ(m->ID, Source().GroupName());
  auto h = t->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("error.count")->AsFloat64(), 12.0);
  EXPECT_EQ(h.Metrics.Find("error.count.ten_minutes")->AsFloat64(), 12.0);
  EXPECT_EQ(h.Metrics.Find("success.count")->AsFloat64(), 1.0);
  // Throttling affects the lines, not the counters: twelve errors are counted, nine are written.
  EXPECT_EQ(view->log.Count("Failed to read kafka message, err: broker went away"), 9u);
  ASSERT_TRUE(t->Stop(Context()));
  EXPECT_EQ(ingester->stops, 1);
  EXPECT_EQ(reader->closes, 1);
}

TEST(KafkaTailer, EndOfStreamRebuildsTheReaderAndStopEndsTheWait) {
  FakeClock clock;
  auto view = std::make_shared<View>();
  view->clock = &clock;
  // Counts the calls of the factory, which tell the first reader from a rebuild. It is atomic, as
  // are the flag below and the reader's close count, because the tailer's reading and the test may
  // touch them at the same time.
  std::atomic<int> made = 0;
  std::atomic<bool> fail_rebuild = true;
  auto first = std::make_shared<ScriptedReader>();
  first->script.push_back(std::unexpected(ErrKafkaEndOfStream()));
  auto second = std::make_shared<ScriptedReader>();
  second->script.push_back(KafkaRecord{"logs", 0, 1, "", {'a', 'g', 'a', 'i', 'n'}});
  auto ingester = std::make_shared<Ingester>();
  Channel<bool> attempts(100);
  KafkaHooks hooks{
      .new_reader = [&](const KafkaReaderConfig&) -> Result<std::shared_ptr<KafkaReader>> {
        // The old count decides: call one sees 0 and gets the reader that ends at once, and later
        // calls are rebuilds that fail or succeed by the flag.
        if (made++ == 0) return std::shared_ptr<KafkaReader>(first);
        // Read before the attempt is reported: the test flips it as soon as it hears of one.
        const bool fail = fail_rebuild;
        (void)attempts.TrySend(true);
        if (fail) return Errorf("no broker");
        return std::shared_ptr<KafkaReader>(second);
      },
      .topic_exists = AlwaysThere()};
  auto t = NewKafkaTailer(view, ingester, nullptr, Source(), hooks);
  ASSERT_TRUE(t->Start(Context()));
  // Waits until the tailer is really waiting on the fake clock. Advancing earlier would move time
  // before the ticker exists, and the rebuild would then wait for a tick that does not come.
  ASSERT_TRUE(clock.WaitForArmed(1));  // the rebuild ticker
  EXPECT_EQ(first->closes, 1);
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.WaitForArmed(1));
  // The failed attempt is logged; the next tick tries again and reading goes on.
  ASSERT_TRUE(attempts.ReceiveFor(seconds(30)));
  // Changed only after the first attempt was reported; otherwise that attempt might succeed and
  // the failure line expected below would be missing.
  fail_rebuild = false;
  // The second tick, ten fake seconds after the start, brings the attempt that gets the second
  // reader.
  clock.Advance(seconds(5));
  auto m = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(m);
  EXPECT_EQ(Text(*m), "again");
  EXPECT_EQ(
      view->log.Count(t->Name() + " failed to initialize new kafka reader. will attempt in 5s"),
      1u);
  EXPECT_EQ(view->log.Count("was able to reinitialize kafka reader"), 1u);
  ASSERT_TRUE(t->Stop(Context()));

  // A stop while the rebuild waits for its tick returns at once.
  made = 0;
  fail_rebuild = true;
  // The first run used up this script. The reader is reused, so it needs a new end of stream, and
  // the earlier tailer has stopped, so nothing reads the script meanwhile.
  first->script.push_back(std::unexpected(ErrKafkaEndOfStream()));
  auto t2 = NewKafkaTailer(view, ingester, nullptr, Source(), hooks);
  ASSERT_TRUE(t2->Start(Context()));
  // Makes sure that Stop meets the tailer inside the wait. The clock is not advanced after this,
  // so cancellation is what ends it.
  ASSERT_TRUE(clock.WaitForArmed(1));
  ASSERT_TRUE(t2->Stop(Context()));
  EXPECT_EQ(view->log.Count("handleEOF is returning because it got context cancelled"), 1u);
}

// ---- against the mock cluster ---------------------------------------------------------------

class MockCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    // This setting makes librdkafka start a mock cluster inside the producer handle. The cluster
    // lives as long as the handle, so producer_ must stay until the test's consumers are done.
    ASSERT_EQ(rd_kafka_conf_set(conf, "test.mock.num.brokers", "1", err, sizeof(err)),
              RD_KAFKA_CONF_OK);
    // On success the new handle owns conf, so it is not freed here.
    producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof(err));
    ASSERT_NE(producer_, nullptr) << err;
    auto* mc = rd_kafka_handle_mock_cluster(producer_);
    // One partition gives one sequence of offsets, which the tests below rely on when they add
    // record counts to an offset.
    ASSERT_EQ(rd_kafka_mock_topic_create(mc, "logs", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
    bootstraps_ = rd_kafka_mock_cluster_bootstraps(mc);
  }
  void TearDown() override {
    // This ends the mock cluster too. The check for null covers a SetUp that failed before the
    // handle existed, as TearDown still runs then.
    if (producer_ != nullptr) rd_kafka_destroy(producer_);
  }

  // The copy flag lets the caller's string go as soon as the call returns; the cast is needed
  // because the C interface takes a non-const pointer. The flush waits for the queue to drain, so
  // a later step does not overtake the record.
  void Produce(const std::string& value) {
    ASSERT_EQ(rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC("logs"),
                                RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
    ASSERT_EQ(rd_kafka_flush(producer_, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

  // The offset the group has committed for partition 0, or -1001 when none.
  int64_t Committed(const std::string& group) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps_.c_str(), err, sizeof(err));
    rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof(err));
    // This consumer carries the group's id but does not subscribe, so it can ask for the group's
    // offsets without joining it and causing a rebalance.
    rd_kafka_t* c = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
    auto* list = rd_kafka_topic_partition_list_new(1);
    rd_kafka_topic_partition_list_add(list, "logs", 0);
    // Marks a failed query, as distinct from -1001. Both are negative, so a loop that waits for an
    // offset of at least 0 treats them alike.
    int64_t out = -2;
    if (rd_kafka_committed(c, list, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // A committed offset names the next record to read: once the record at offset 7 is
      // committed, this is 8.
      out = list->elems[0].offset;
    }
    rd_kafka_topic_partition_list_destroy(list);
    rd_kafka_destroy(c);
    return out;
  }

  // Produces numbered probes until one reaches the ingester: the consumer has joined and
  // reads. The partition keeps its order, so once the last probe produced has arrived no
  // earlier probe is still on its way.
  void WaitUntilReading(Ingester& ingester) {
    // A probe produced before the group has its starting position is not read, so new ones are
    // sent, waiting up to a second for each.
    for (int i = 0; i < 60; ++i) {
      const std::string last = "probe-" + std::to_string(i);
      Produce(last);
      if (auto m = ingester.got.ReceiveFor(seconds(1)); m) {
        std::string text = Text(*m);
        // If probe-1 arrives late, just after probe-2 was produced, this loop takes probe-1 and
        // then probe-2. The channel is then empty, and a test's next receive gets its own record.
        while (text != last) {
          ASSERT_EQ(text.rfind("probe-", 0), 0u) << text;
          auto more = ingester.got.ReceiveFor(seconds(30));
          ASSERT_TRUE(more) << "probe " << last << " never arrived";
          text = Text(*more);
        }
        return;
      }
    }
    FAIL() << "the consumer never read a probe";
  }

  // No hooks are passed, so the tailer uses its real reader and topic check against the mock
  // cluster. Variables must be set on view_ before this call.
  std::shared_ptr<KafkaTailer> Tailer(std::shared_ptr<Ingester> ingester, std::string group) {
    auto source = Source(bootstraps_);
    source.KafkaGroupID = std::move(group);
    return NewKafkaTailer(view_, std::move(ingester), nullptr, source);
  }

  rd_kafka_t* producer_ = nullptr;
  std::string bootstraps_;
  std::shared_ptr<View> view_ = std::make_shared<View>();
};

TEST_F(MockCluster, GroupStartsAtTheNewestOffsetAndCommitsAfterIngest) {
  // These exist before the group has any committed offset; a group starting at the oldest record
  // would deliver them.
  Produce("before-1");
  Produce("before-2");
  auto ingester = std::make_shared<Ingester>();
  auto t = Tailer(ingester, "agents");
  EXPECT_EQ(t->Health().Status, "nok");  // not started yet; the topic check passed
  EXPECT_FALSE(t->Health().Metrics.Contains("error"));
  ASSERT_TRUE(t->Start(Context()));
  WaitUntilReading(*ingester);

  // A record whose Ingest has not returned is not committed: a crash now reads it again.
  ingester->HoldOn("held");
  Produce("held");
  // Ingest publishes before it waits, so receiving the record means its call has begun and is now
  // blocked.
  auto held = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(held);
  EXPECT_EQ(Text(*held), "held");
  // With the held record at offset 7, this is 7 once the probes are committed. Its own commit then
  // makes it 8 and the next record's 9, which is the before + 2 expected below.
  const int64_t before = Committed("agents");
  ingester->Release();
  Produce("after");
  auto after = ingester->got.ReceiveFor(seconds(30));
  ASSERT_TRUE(after);
  EXPECT_EQ(Text(*after), "after");
  int64_t committed = -1;
  // A record reaches the test before its Ingest returns, and the commit follows later still, so it
  // has to be polled for. Each query opens a consumer of its own, which also paces the loop.
  for (int i = 0; i < 300; ++i) {
    committed = Committed("agents");
    if (committed > before + 1) break;
  }
  // The held record and the one after it are committed now, each right after its Ingest.
  EXPECT_EQ(committed, before + 2);
  auto h = t->Health();
  EXPECT_EQ(h.Status, "ok");
  const Value* stats = h.Metrics.Find("kafka_stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->Find("Topic")->AsText(), "logs");
  ASSERT_TRUE(t->Stop(Context()));
  EXPECT_EQ(ingester->stops, 1);
  // The records produced before the group joined were never read.
  while (auto m = ingester->got.TryReceive()) EXPECT_NE(Text(*m).rfind("before", 0), 0u);
}

TEST_F(MockCluster, CommitIntervalCommitsInTheBackground) {
  // Set before the tailer is built, because that is when the interval is read.
  view_->vars.Set("FQ_KAFKA_COMMIT_INTERVAL", "100ms");
  auto ingester = std::make_shared<Ingester>();
  auto t = Tailer(ingester, "interval");
  ASSERT_TRUE(t->Start(Context()));
  WaitUntilReading(*ingester);
  Produce("one");
  ASSERT_TRUE(ingester->got.ReceiveFor(seconds(30)));
  // The stored offset reaches the group at the next interval, not per record.
  int64_t committed = -1;
  for (int i = 0; i < 300 && committed < 0; ++i) committed = Committed("interval");
  // At least one probe and "one" lie in the partition, so a commit that covers any record is above
  // 0.
  EXPECT_GT(committed, 0);
  ASSERT_TRUE(t->Stop(Context()));
}

TEST_F(MockCluster, ABurstOfRecordsArrivesWhole) {
  auto ingester = std::make_shared<Ingester>();
  auto t = Tailer(ingester, "burst");
  ASSERT_TRUE(t->Start(Context()));
  WaitUntilReading(*ingester);
  const std::string value(200, 'v');
  // The records are queued without a flush in between, so they can reach the consumer in large
  // batches. 3000 is thirty times the reader's queue capacity of 100, so the reader has to cope
  // with a full queue.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC("logs"),
                                RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  ASSERT_EQ(rd_kafka_flush(producer_, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  int got = 0;
  while (got < 3000) {
    auto m = ingester->got.ReceiveFor(seconds(30));
    ASSERT_TRUE(m) << "only " << got << " of 3000 arrived";
    EXPECT_EQ(m->Data.size(), 200u);
    ++got;
  }
  ASSERT_TRUE(t->Stop(Context()));
}

// The records of one read are committed together: nothing past a record whose Ingest has not
// returned, and the last ingested one without waiting for another record, so the group's next
// member would read on after the last record ingested.
TEST_F(MockCluster, ABurstIsCommittedUpToItsLastIngestedRecord) {
  auto ingester = std::make_shared<Ingester>();
  auto t = Tailer(ingester, "rounds");
  ASSERT_TRUE(t->Start(Context()));
  WaitUntilReading(*ingester);
  int64_t low = 0, base = 0;
  // The high watermark is the offset the next record will get, so record r-i lies at base + i. The
  // probes have all arrived, and nothing else produces meanwhile.
  ASSERT_EQ(rd_kafka_query_watermark_offsets(producer_, "logs", 0, &low, &base, 10000),
            RD_KAFKA_RESP_ERR_NO_ERROR);
  constexpr int kRecords = 1000;
  // With r-500 held, the last record that may be committed is r-499 at base + 499, which makes
  // base + 500 the highest offset allowed.
  constexpr int kHeld = 500;
  ingester->HoldOn("r-" + std::to_string(kHeld));
  for (int i = 0; i < kRecords; ++i) {
    const std::string value = "r-" + std::to_string(i);
    ASSERT_EQ(rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC("logs"),
                                RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                                RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
              RD_KAFKA_RESP_ERR_NO_ERROR);
  }
  ASSERT_EQ(rd_kafka_flush(producer_, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
  // Runs up to and including the held record, 501 in all, since Ingest publishes r-500 before it
  // blocks on it.
  for (int got = 0; got <= kHeld; ++got) {
    auto m = ingester->got.ReceiveFor(seconds(30));
    ASSERT_TRUE(m) << "only " << got << " records arrived";
    EXPECT_EQ(Text(*m), "r-" + std::to_string(got));
  }
  // The held record's Ingest has not returned: neither it nor any record after it counts as
  // read by the group.
  EXPECT_LE(Committed("rounds"), base + kHeld);
  ingester->Release();
  for (int got = kHeld + 1; got < kRecords; ++got) {
    auto m = ingester->got.ReceiveFor(seconds(30));
    ASSERT_TRUE(m) << "only " << got << " records arrived";
    EXPECT_EQ(Text(*m), "r-" + std::to_string(got));
  }
  int64_t committed = -1;
  // Nothing is produced after r-999, so its commit must come by itself; the offset then is base +
  // 1000.
  for (int i = 0; i < 300 && committed < base + kRecords; ++i) committed = Committed("rounds");
  EXPECT_EQ(committed, base + kRecords);
  ASSERT_TRUE(t->Stop(Context()));
}

TEST_F(MockCluster, MissingTopicMakesTheHealthNok) {
  auto source = Source(bootstraps_);
  source.KafkaTopic = "absent";
  auto t = NewKafkaTailer(view_, std::make_shared<Ingester>(), nullptr, source);
  // The tailer is not started: the real topic check has already asked the mock cluster when the
  // tailer was built.
  EXPECT_EQ(
      t->Health().Metrics.Find("error")->AsText(),
      "given topic \"absent\" is not found in broker \"" + bootstraps_ + "\" for kafka tailer");
}

// kafkajs, a client of its own, produces with keys and headers over three partitions: the
// group reads every partition and hands each value on once, as it was sent.
TEST_F(MockCluster, RecordsProducedByKafkajsArriveFromEveryPartition) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("kafkajs"), "node with kafkajs (tests/peers)");
  constexpr int kPartitions = 3;
  ASSERT_EQ(
      rd_kafka_mock_topic_create(rd_kafka_handle_mock_cluster(producer_), "spread", kPartitions, 1),
      RD_KAFKA_RESP_ERR_NO_ERROR);
  auto ingester = std::make_shared<Ingester>();
  auto source = Source(bootstraps_);
  source.KafkaTopic = "spread";
  source.KafkaGroupID = "spread";
  auto t = NewKafkaTailer(view_, ingester, nullptr, source);
  ASSERT_TRUE(t->Start(Context()));
  // The group starts at the newest offsets: a probe read back from each partition shows that
  // partition is being read.
  std::set<int> reading;
  // A round sends probes only to the partitions not yet proven, since partitions may begin to be
  // read at different times.
  for (int round = 0; round < 60 && reading.size() < kPartitions; ++round) {
    for (int p = 0; p < kPartitions; ++p) {
      if (reading.contains(p)) continue;
      const std::string probe = Sprintf("probe-%d-%d", p, round);
      // The partition is named outright; left to the partitioner, a probe would prove nothing
      // about p.
      ASSERT_EQ(rd_kafka_producev(producer_, RD_KAFKA_V_TOPIC("spread"), RD_KAFKA_V_PARTITION(p),
                                  RD_KAFKA_V_VALUE(const_cast<char*>(probe.data()), probe.size()),
                                  RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY), RD_KAFKA_V_END),
                RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    ASSERT_EQ(rd_kafka_flush(producer_, 30000), RD_KAFKA_RESP_ERR_NO_ERROR);
    auto note = [&](const model::Message& m) {
      const std::string text = Text(m);
      ASSERT_TRUE(text.starts_with("probe-")) << text;
      // The character after "probe-" is the partition: "probe-2-5" gives 2. This works for
      // single-digit partitions.
      reading.insert(text[6] - '0');
    };
    // Waits up to a second for a first probe, then takes whatever else has already arrived without
    // waiting.
    if (auto m = ingester->got.ReceiveFor(seconds(1))) note(*m);
    while (auto m = ingester->got.TryReceive()) note(*m);
  }
  ASSERT_EQ(reading.size(), static_cast<size_t>(kPartitions)) << "the group never read them all";

  constexpr int kCount = 30;
  auto sent =
      fq::test::RunShell(Sprintf("node %s/tests/peers/kafka_peer.js produce %s spread %d %d",
                                 FQ_SOURCE_DIR, bootstraps_, kCount, kPartitions));
  ASSERT_EQ(sent.exit_code, 0) << sent.output;
  // Order holds only within a partition, so the values are compared without it. Repeats are kept:
  // a value delivered twice would take the place of another among the thirty and fail the
  // comparison.
  std::multiset<std::string> got;
  while (got.size() < static_cast<size_t>(kCount)) {
    auto m = ingester->got.ReceiveFor(seconds(30));
    ASSERT_TRUE(m) << "only " << got.size() << " of " << kCount << " arrived";
    const std::string text = Text(*m);
    // Several probes may have been sent to a partition before the first was seen, so late ones can
    // still turn up here and must not count.
    if (!text.starts_with("probe-")) got.insert(text);
  }
  std::multiset<std::string> want;
  // The letters outside ASCII show that the value's bytes come through unchanged.
  for (int i = 0; i < kCount; ++i) want.insert(Sprintf("kafkajs %d ünï", i));
  EXPECT_EQ(got, want);
  ASSERT_TRUE(t->Stop(Context()));
}

}  // namespace
}  // namespace fq::ingest::queue
