/*
 * Runs the Kafka destination against mock brokers and reads the topic back, so that a test judges
 * what arrived and not just what the pusher reports. Each fixture test takes the base settings,
 * changes the fields it is about, starts a pusher and pushes or sends lines. A read returns the
 * topic from its first record, so a later read in the same test asks for the total so far and not
 * for the new records.
 */
#include "fq/destinations/kafka/kafka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "destinations/destination_support.h"
#include "fakes/queue/kafka_cluster.h"
#include "fq/codec/json.h"
#include "support/peers.h"

namespace fq::destinations {
namespace {

using namespace destinations::testing;
using ::testing::HasSubstr;

// Generous: the in-process brokers answer at once, a loaded machine may still be slow.
constexpr Duration kRead = std::chrono::seconds(60);

struct KafkaTest : ::testing::Test {
  TestRun r;
  // The topic is created together with the cluster, because a pusher does not start when its topic
  // is missing.
  std::unique_ptr<fq::test::kafka::MockCluster> cluster = [] {
    auto c = fq::test::kafka::MockCluster::New(1);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    EXPECT_TRUE((*c)->CreateTopic("logs"));
    return std::move(*c);
  }();

  kafka::Settings Base() {
    kafka::Settings s;
    // The blanks and the last comma go through the same parsing as a user's setting: Brokers trims
    // the entries and skips the empty one.
    s.Endpoint = " " + cluster->Bootstraps() + " , ";
    s.Topic = "logs";
    // Short enough for records to leave without a flush; the tests that read the topic before
    // calling Stop depend on it.
    s.BatchTimeout = std::chrono::milliseconds(1);
    return s;
  }
  std::shared_ptr<kafka::Pusher> Make(const kafka::Settings& s, std::string_view features = "log") {
    auto p = test::Started(kafka::NewPusher(r.view, FeaturesOf(features), "k", s));
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : nullptr;
  }
};

TEST(KafkaBrokers, TrimmedAndNoneRefused) {
  auto b = kafka::Brokers(" a:1 ,, b:2,");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<std::string>{"a:1", "b:2"}));
  // With no entry left after trimming the list is an error, and the text quotes the setting as it
  // was given, blanks included.
  auto none = kafka::Brokers(" , ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "invalid kafka config, no valid broker found in Kafka endpoint: \" , \"");
}

TEST_F(KafkaTest, TopicMissingOnOneBrokerNamesIt) {
  auto other = fq::test::kafka::MockCluster::New(1);
  ASSERT_TRUE(other);
  auto s = Base();
  // The first broker has the topic and the second, from a separate cluster, does not. Start fails
  // all the same, so one good broker does not make up for another that lacks the topic.
  s.Endpoint = cluster->Bootstraps() + "," + (*other)->Bootstraps();
  auto p = test::Started(kafka::NewPusher(r.view, FeaturesOf("log"), "k", s));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "failed to create Kafka pusher since given topic \"logs\" is not found in broker \"" +
                (*other)->Bootstraps() + "\"");
}

TEST_F(KafkaTest, UnknownSaslMechanismIsRefusedBeforeDialling) {
  auto s = Base();
  // Brokers and topic are good here, so the mechanism is the one thing that can fail the start.
  s.SASL = kafka::SASL{.Username = "u", .Password = "p", .Mechanism = "gssapi"};
  auto p = test::Started(kafka::NewPusher(r.view, FeaturesOf("log"), "k", s));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "invalid sasl config invalid SASL mechanism: gssapi supported mechanisms: "
            "PLAIN/SCRAM-SHA-256/SCRAM-SHA-512");
}

TEST_F(KafkaTest, LinesAsIsOrAsDocuments) {
  auto s = Base();
  s.SendAsIs = true;
  auto p = Make(s);
  ASSERT_TRUE(
      p->BatchPush(Batch({Group("log", "n", {Line("raw line one"), Line("raw two")})}, Sync())));
  auto got = cluster->Read("logs", 2, kRead);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"raw line one", "raw two"}));
  ASSERT_TRUE(p->Stop(Background()));

  auto docs = Make(Base());
  ASSERT_TRUE(docs->BatchPush(Batch({Group("log", "n", {Line("as a document")})}, Sync())));
  // Three is the total: two raw lines from the first pusher and the new document, which is
  // therefore at index 2.
  got = cluster->Read("logs", 3, kRead);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  auto doc = codec::ParseJson((*got)[2]);
  ASSERT_TRUE(doc) << (*got)[2];
  ASSERT_TRUE(doc->IsMap()) << (*got)[2];
  EXPECT_THAT((*got)[2], HasSubstr("as a document"));
  EXPECT_TRUE(docs->Stop(Background()));
}

TEST_F(KafkaTest, RecordsOverTheBatchBytesDropped) {
  auto s = Base();
  s.SendAsIs = true;
  s.BatchBytes = 100;
  auto p = Make(s);
  const std::string fits(78, 'a');  // 78 + 22 = 100
  const std::string over(79, 'b');  // 101
  // The line that is too long comes first, to show that it does not take the next one with it. The
  // limit is inclusive, so 100 bytes pass and 101 do not, and the push succeeds although a record
  // was dropped.
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line(over), Line(fits)})}, Sync())));
  EXPECT_EQ(p->Dropped(), 1);
  auto got = cluster->Read("logs", 1, kRead);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{fits});
  auto h = p->HealthReport();
  EXPECT_EQ(h.Metrics["dropped_message_count"], Value(1.0));
  EXPECT_EQ(h.Metrics["dropped_message_10m"], Value(1.0));
  // The health figure counts the last ten minutes; the total stays.
  r.run.clock.Advance(std::chrono::minutes(11));
  EXPECT_EQ(p->HealthReport().Metrics["dropped_message_count"], Value(0.0));
  EXPECT_EQ(p->Dropped(), 1);
  EXPECT_TRUE(p->Stop(Background()));
}

TEST_F(KafkaTest, ARecordTheClientRefusesIsDroppedAloneAndTheOthersProducedOnce) {
  auto s = Base();
  s.SendAsIs = true;
  s.BatchBytes = 3'000'000;  // lets through a record over the client's message limit
  auto p = Make(s);
  ASSERT_NE(p, nullptr);
  // This size lies under BatchBytes and over the client's own limit, so the pusher's size check
  // lets it pass and the refusal comes from the client.
  const std::string big(1'100'000, 'x');
  output::SendOutcome out = p->Send(Background(), {"first", big, "last"});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.permanent()) << "the same record would be refused again";
  ASSERT_TRUE(out.rest) << "the produced records are not left to be produced again";
  // The rest is what a caller may still deal with. It holds the refused record alone; with "first"
  // or "last" in it, a later attempt would produce them twice.
  const auto* rest = out.rest->Find<kafka::Records>();
  ASSERT_NE(rest, nullptr);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(rest->front().size(), big.size());
  // Lines of this destination are counted under an empty data set name, here and in the streamer's
  // totals below.
  EXPECT_EQ(out.rest_lines, (std::map<std::string, int64_t>{{"", 1}}));
  ASSERT_TRUE(out.stats);
  EXPECT_EQ(out.stats->NumLines, 2);
  EXPECT_EQ(p->Dropped(), 1);

  // Through the streamer: the batch's loss is the refused record alone.
  auto failed = p->BatchPush(Batch({Group("log", "n", {Line("again"), Line(big)})}, Sync()));
  EXPECT_FALSE(failed);
  EXPECT_EQ(p->streamer()->DroppedLines(), (std::map<std::string, int64_t>{{"", 1}}));
  // A repeated send of the first batch would show here as a second "first" or "last" ahead of
  // "again".
  auto got = cluster->Read("logs", 3, kRead);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"first", "last", "again"}));
  EXPECT_TRUE(p->Stop(Background()));
}

TEST_F(KafkaTest, StopDeliversWhatIsQueued) {
  auto s = Base();
  s.SendAsIs = true;
  s.BatchTimeout = std::chrono::hours(1);  // only the flush at Stop sends
  auto p = Make(s);
  ASSERT_NE(p, nullptr);
  // Success means that the record was taken on, not that a broker has it yet.
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", {Line("held")})}, Sync())));
  ASSERT_TRUE(p->Stop(Background()));
  EXPECT_EQ(p->Dropped(), 0);
  auto got = cluster->Read("logs", 1, kRead);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<std::string>{"held"});
  EXPECT_TRUE(p->Stop(Background()));  // a second Stop does nothing
}

// kafkajs, a client of its own, consumes what the destination produced over three partitions:
// every value once, as sent, without a key.
TEST_F(KafkaTest, KafkajsConsumesWhatWasProduced) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("kafkajs"), "node with kafkajs (tests/peers)");
  ASSERT_TRUE(cluster->CreateTopic("spread", 3));
  auto s = Base();
  s.Topic = "spread";
  s.SendAsIs = true;
  auto p = Make(s);
  constexpr int kCount = 30;
  std::vector<model::Observation> lines;
  // The letters outside ASCII show that the UTF-8 bytes pass through both clients unchanged.
  for (int i = 0; i < kCount; ++i) lines.push_back(Line(Sprintf("agent line %d ünï", i)));
  ASSERT_TRUE(p->BatchPush(Batch({Group("log", "n", lines)}, Sync())));
  ASSERT_TRUE(p->Stop(Background()));
  auto consumed =
      fq::test::RunShell(Sprintf("node %s/tests/peers/kafka_peer.js consume %s spread %d",
                                 FQ_SOURCE_DIR, cluster->Bootstraps(), kCount));
  ASSERT_EQ(consumed.exit_code, 0) << consumed.output;
  // Records from three partitions have no common order, so the values are compared without one. A
  // multiset, unlike a set, still reveals a value delivered twice.
  std::multiset<std::string> values;
  std::istringstream in(consumed.output);
  for (std::string line; std::getline(in, line);) {
    // Other output of the node process is passed over; a record is a line that begins with a
    // brace.
    if (!line.starts_with("{")) continue;
    auto doc = codec::ParseJson(line);
    ASSERT_TRUE(doc && doc->AsMap()) << line;
    values.insert(std::string(*doc->AsMap()->Find("value")->AsText()));
    EXPECT_TRUE(doc->AsMap()->Find("key")->IsNull()) << line;
    const double partition = *doc->AsMap()->Find("partition")->WidenFloat();
    EXPECT_TRUE(partition >= 0 && partition < 3) << line;
  }
  std::multiset<std::string> want;
  for (int i = 0; i < kCount; ++i) want.insert(Sprintf("agent line %d ünï", i));
  EXPECT_EQ(values, want);
}

}  // namespace
}  // namespace fq::destinations
