// The Event Hubs input against a local AMQP 1.0 hub (claims-based security, partition links
// with the offset filter, the management node) and, for the processor host, azurite's Blob
// service: the four fields of an event, bodies that are not JSON, offsets kept in files and
// resumed, a refused partition, the token put before the links and again before it expires,
// and leases and checkpoints in blobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/azure/azurite.h"
#include "fakes/queue/eventhub_hub.h"
#include "fq/codec/json.h"
#include "fq/ingest/cloud/eventhub.h"
#include "fq/ingest/cloud/eventhub_amqp.h"
#include "fq/stores/azure/blob/client.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::ingest::cloud::eventhub_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs Event Hubs tailers built by NewEventHubTailer against an in-process hub and checks what
// reaches a recording ingester, what the hub saw and what was checkpointed. The first tests call
// the parsing, message and lease planning functions directly and need no hub. The fixture tests
// put events into LocalHub, start a tailer and poll with Eventually, since delivery happens in the
// background. Tailers given partition ids keep offsets in files, while the host fixtures pass no
// ids plus storage settings, so leases and checkpoints go to azurite blobs. A replacement clock
// has to be set on the view before its tailer is built.
class View final : public EventHubRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return log; }
  Clock& GetClock() const override { return *clock; }
  // Mutable because Logger() is const yet hands out a reference that can be written to.
  mutable test::CaptureLogger log;
  // Not owned: a test that points it at a FakeClock keeps that clock alive for as long as the
  // tailer runs.
  Clock* clock = &SystemClock();
};

// Records what the tailer delivers. The test body polls Got() while messages may still be
// arriving, so both sides take the mutex, and Got() returns a copy that can be indexed without
// holding it.
class Ingester final : public model::Ingester {
 public:
  void Ingest(const model::Message& m) override {
    std::lock_guard lock(mu);
    got.push_back(m);
  }
  std::string Name() const override { return "test"; }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  std::vector<model::Message> Got() const {
    std::lock_guard lock(mu);
    return got;
  }
  mutable std::mutex mu;
  std::vector<model::Message> got;
  // Lets tests tell whether stopping the tailer reached the ingester: once after a normal run, not
  // at all when Start had failed.
  std::atomic<int> stops = 0;
};

using ::fq::test::Eventually;

// A missing metric, or one that is not a boolean, counts as not running.
bool Running(EventHubTailer& t) {
  const Health h = t.Health();  // the value below lives in it
  const Value* v = h.Metrics.Find("running");
  return v != nullptr && v->AsBool().value_or(false);
}

TEST(EventHubParts, ConnectionStringsAndTokens) {
  auto p = eventhub::ParseConnectionString(
      "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=listen;"
      "SharedAccessKey=abc+/def=;EntityPath=logs");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->host, "ns.servicebus.windows.net");
  // The endpoint names no port, so the standard port for AMQP over TLS is filled in. An explicit
  // port, as in the emulator string below, wins.
  EXPECT_EQ(p->port, 5671);
  EXPECT_EQ(p->key, "abc+/def=") << "a key ending in '=' keeps it";
  EXPECT_FALSE(p->emulator);
  auto local = eventhub::ParseConnectionString(
      "Endpoint=sb://127.0.0.1:6000/;SharedAccessKeyName=k;SharedAccessKey=v;EntityPath=h;"
      "UseDevelopmentEmulator=true");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, 6000);
  EXPECT_TRUE(local->emulator);
  // The three rejected strings are an empty one, one without EntityPath and one without Endpoint.
  for (const char* bad : {"", "Endpoint=sb://h/;SharedAccessKeyName=k;SharedAccessKey=v",
                          "SharedAccessKeyName=k;SharedAccessKey=v;EntityPath=h"}) {
    auto r = eventhub::ParseConnectionString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), StartsWith("failed to parse event hub connection string"));
  }
  // The signature of "<encoded resource>\n<expiry>" under the key.
  EXPECT_EQ(
      eventhub::SASToken("sb://ns.servicebus.windows.net/logs", "listen", "secret", 1700000000),
      "SharedAccessSignature sr=sb%3A%2F%2Fns.servicebus.windows.net%2Flogs&sig="
      "MXJVKJwUn09xhL827dZmfDiXB32rft2upTv6mLne9VE%3D&se=1700000000&skn=listen");
  // The comparison is strictly greater, so passing the last handled offset skips that event, and
  // "-1" lies before the first offset, 0.
  EXPECT_EQ(eventhub::OffsetFilter("-1"), "amqp.annotation.x-opt-offset > '-1'");
}

TEST(EventHubMessage, FourFieldsFromTheBody) {
  FakeClock clock;
  auto m = EventMessage(
      R"({"@t":"2024-01-01T00:00:00Z","@mt":"hello","SourceContext":"Api","InvocationId":"inv-1"})",
      "group", clock);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, "group");
  EXPECT_EQ(m->Fields, (model::StringMap{{"timestamp", "2024-01-01T00:00:00Z"},
                                         {"message", "hello"},
                                         {"source_context", "Api"},
                                         {"invocation_id", "inv-1"}}));
  // Without InvocationId the id comes from MS_FunctionInvocationId, and with neither present a new
  // one is generated, as the next case shows.
  auto host = EventMessage(R"({"@mt":"m","MS_FunctionInvocationId":"ms-1"})", "g", clock);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Fields["invocation_id"], "ms-1");
  auto fresh = EventMessage(R"({"@mt":"m"})", "g", clock);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Fields["invocation_id"].size(), 27u) << "a KSUID";
  EXPECT_FALSE(EventMessage("plain text", "g", clock));
  // Valid JSON is not enough: a body whose top level is not an object is refused as well.
  EXPECT_FALSE(EventMessage("[1,2]", "g", clock));
}

TEST(EventHubLeasePlan, SharesOfTheHosts) {
  struct Case {
    const char* name;
    // In each row partitions equals mine plus free plus the sum over others; keep that true when
    // adding a case, or the plan is asked about a state that cannot occur.
    size_t partitions, mine, free;
    // Being a std::map, it is ordered by name whatever order a row lists the hosts in, which is
    // what lets the tie between "b" and "a" resolve to "a".
    std::map<std::string, size_t> others;
    // How many free leases to take in this round. No row expects both this and a theft: a host
    // steals when nothing is free, and then from one named host.
    size_t take_free;
    std::string steal_from;
  };
  // The share is partitions divided by hosts, this one included. With 6 partitions and two hosts
  // it is 3, so a host holding 1 takes 2 of the 4 free leases. When the division is uneven,
  // stealing stops at the rounded-down share: with 3 partitions and two hosts, a host holding 1
  // leaves the other its 2. Stealing there would just swap the roles and the odd lease would move
  // back and forth forever.
  const Case cases[] = {
      {"alone: every free lease", 4, 0, 4, {}, 4, ""},
      {"a newcomer sees the host with all", 4, 0, 0, {{"a", 4}}, 0, "a"},
      {"one short of an even share", 4, 1, 0, {{"a", 3}}, 0, "a"},
      {"an even share", 4, 2, 0, {{"a", 2}}, 0, ""},
      {"the odd one out keeps one more", 3, 1, 0, {{"a", 2}}, 0, ""},
      {"free ones first, up to the share", 6, 0, 3, {{"a", 3}}, 3, ""},
      {"free ones, no more than the share", 6, 1, 4, {{"a", 1}}, 2, ""},
      {"no stealing while some are free", 6, 0, 1, {{"a", 5}}, 1, ""},
      {"the busiest, the first by name among equals", 6, 0, 0, {{"b", 3}, {"a", 3}}, 0, "a"},
      {"three hosts: one of four each at most two", 4, 1, 0, {{"a", 2}, {"b", 1}}, 0, ""},
      {"three hosts: below the floor", 4, 0, 0, {{"a", 2}, {"b", 2}}, 0, "a"},
      {"hosts without leases do not count", 4, 2, 0, {{"a", 2}, {"ghost", 0}}, 0, ""},
      {"more hosts than partitions", 2, 0, 0, {{"a", 1}, {"b", 1}}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LeasePlan plan = PlanLeases(c.partitions, c.mine, c.free, c.others);
    EXPECT_EQ(plan.take_free, c.take_free);
    EXPECT_EQ(plan.steal_from, c.steal_from);
  }
}

struct EventHubTest : ::testing::Test {
  // Offsets count from 0 within a partition in the order of Add, which is where the offsets
  // expected below come from.
  fq::test::eventhub::LocalHub hub{"logs", {"0", "1", "2"}};
  test::TempDir dir{"eventhub"};
  std::shared_ptr<View> view = std::make_shared<View>();
  std::shared_ptr<Ingester> ingester = std::make_shared<Ingester>();
  void SetUp() override { ASSERT_TRUE(hub.Start()); }
  model::SourceDef Source(std::vector<std::string> partitions) {
    model::SourceDef s;
    s.Type = "eventhub";
    s.ConnectionString = hub.ConnectionString();
    s.PartitionIDs = std::move(partitions);
    // Neither folder level exists yet, so the tailer has to create both; the permission checks
    // depend on this.
    s.CheckpointDirectory = dir.Path("offsets/nested");
    return s;
  }
};

TEST_F(EventHubTest, PartitionReceiversKeepTheirOffsets) {
  hub.Add("0", R"({"@mt":"first","InvocationId":"a"})");
  // Takes offset 1 between two good events, to show that a refused event neither stops the
  // partition nor holds back its offset.
  hub.Add("0", "not json");
  hub.Add("0", R"({"@mt":"third","InvocationId":"c"})");
  hub.Add("1", R"({"@mt":"other","InvocationId":"d"})");
  auto [t, err] = NewEventHubTailer(view, ingester, Source({"0", "1"}));
  ASSERT_FALSE(err) << err->message();
  EXPECT_THAT(t->Name(), ::testing::EndsWith("-tailer"));
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 3; }));
  // Settlement is counted by the hub, apart from delivery to the ingester, so it gets its own
  // wait. Partition 0 should end with two accepted events and one rejected.
  ASSERT_TRUE(Eventually([&] { return hub.Accepted("0") == 2 && hub.Rejected("0") == 1; }));
  EXPECT_EQ(t->Refused(), 1);
  EXPECT_TRUE(view->log.Has("refused an event that is not JSON (offset 1)"));
  EXPECT_TRUE(Running(*t));

  // The token came first, for the hub, and each link asked for the events after no offset.
  auto tokens = hub.Tokens();
  ASSERT_GE(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].name, Sprintf("sb://127.0.0.1/logs"));
  EXPECT_THAT(tokens[0].token,
              StartsWith("SharedAccessSignature sr=sb%3A%2F%2F127.0.0.1%2Flogs&sig="));
  std::vector<std::string> partition_links;
  for (const auto& l : hub.Links()) {
    // The hub also lists links that do not read a partition, which would upset the exact
    // comparison below.
    if (l.address.find("/Partitions/") == std::string::npos) continue;
    partition_links.push_back(l.address + " " + l.filter);
  }
  EXPECT_EQ(partition_links,
            (std::vector<std::string>{
                "logs/ConsumerGroups/$Default/Partitions/0 amqp.annotation.x-opt-offset > '-1'",
                "logs/ConsumerGroups/$Default/Partitions/1 amqp.annotation.x-opt-offset > '-1'"}));
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_EQ(ingester->stops.load(), 1);
  ASSERT_TRUE(t->Stop(Background()));

  // Folder 0750, offsets 0640, nothing left aside.
  struct stat st {};
  // The outer folder is checked as well as the inner one, because the mode has to apply to every
  // level that was created.
  ASSERT_EQ(::stat(dir.Path("offsets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(dir.Path("offsets/nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path("offsets/nested"))) {
    ++files;
    EXPECT_FALSE(e.path().string().ends_with(".tmp"));
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << e.path();
  }
  // One offset file for each of the two partitions.
  EXPECT_EQ(files, 2u);

  // A second run resumes after the kept offsets and gets only what is new.
  hub.Add("0", R"({"@mt":"fourth","InvocationId":"e"})");
  auto more = std::make_shared<Ingester>();
  auto [again, err2] = NewEventHubTailer(view, more, Source({"0", "1"}));
  ASSERT_FALSE(err2);
  ASSERT_TRUE(again->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return more->Got().size() == 1; }));
  EXPECT_EQ(more->Got()[0].Fields.at("message"), "fourth");
  auto links = hub.Links();
  // The hub's list still contains the first run's links, so the new ones are read from the end:
  // partition 1 opened last and resumes after 0, partition 0 before it and resumes after 2.
  EXPECT_EQ(links[links.size() - 1].filter, "amqp.annotation.x-opt-offset > '0'");
  EXPECT_EQ(links[links.size() - 2].filter, "amqp.annotation.x-opt-offset > '2'");
  ASSERT_TRUE(again->Stop(Background()));
}

// A hub that goes away can leave its socket open behind it: the client finds out from the
// hub's silence (the idle timeout it asked for), and dials again.
TEST_F(EventHubTest, ADroppedConnectionResumesAfterTheLastEvent) {
  // Held by pointer so that it can be destroyed in the middle of the test, while the tailer is
  // still connected.
  auto first =
      std::make_unique<fq::test::eventhub::LocalHub>("logs", std::vector<std::string>{"0"});
  ASSERT_TRUE(first->Start());
  const int port = first->Port();
  first->Add("0", R"({"@mt":"a"})");
  first->Add("0", R"({"@mt":"b"})");
  auto source = Source({"0"});
  source.ConnectionString = first->ConnectionString();
  // A short idle timeout keeps the wait for noticing the silent hub to about two seconds.
  auto [t, err] =
      NewEventHubTailer(view, ingester, source, {.idle_timeout = std::chrono::seconds(2)});
  ASSERT_FALSE(err);
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 2; }));
  first.reset();  // the hub goes away without closing anything

  // The replacement holds "a" and "b" again at offsets 0 and 1. If the client started over, the
  // third message would be another "a" instead of "c".
  fq::test::eventhub::LocalHub second("logs", {"0"});
  for (const char* body : {R"({"@mt":"a"})", R"({"@mt":"b"})", R"({"@mt":"c"})"}) {
    second.Add("0", body);
  }
  // The same port is needed because the tailer dials again with the connection string it was
  // given.
  ASSERT_TRUE(second.Start(port));
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 3; })) << [&] {
    std::string all;
    for (const auto& l : view->log.Lines()) all += l + "\n";
    all += "tokens " + std::to_string(second.Tokens().size()) + "\n";
    for (const auto& l : second.Links()) all += l.address + " " + l.filter + "\n";
    return all;
  }();
  EXPECT_EQ(ingester->Got()[2].Fields.at("message"), "c");
  ASSERT_FALSE(second.Tokens().empty()) << "a token before the links";
  // Any link with the right filter will do, since redialling may open more than one.
  bool resumed = false;
  for (const auto& l : second.Links()) {
    resumed |= l.filter == "amqp.annotation.x-opt-offset > '1'";
  }
  EXPECT_TRUE(resumed);

  // A connection the hub closes ("amqp:connection:forced") is dialled again as well.
  auto partition_links = [&] {
    int n = 0;
    for (const auto& l : second.Links()) n += l.address.ends_with("/Partitions/0");
    return n;
  };
  // Counted before the close; taken afterwards, a quick redial could already be included and the
  // wait would never end.
  const int before = partition_links();
  second.ForceClose();
  ASSERT_TRUE(Eventually([&] { return partition_links() > before; }));
  second.Add("0", R"({"@mt":"d"})");
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 4; }));
  EXPECT_EQ(ingester->Got()[3].Fields.at("message"), "d");
  EXPECT_EQ(second.Links().back().filter, "amqp.annotation.x-opt-offset > '2'");
  ASSERT_TRUE(t->Stop(Background()));
  // Exactly four after two reconnections: a, b, c and d, with nothing delivered twice.
  EXPECT_EQ(ingester->Got().size(), 4u);
}

TEST_F(EventHubTest, ASecondPartitionThatCannotOpenFailsStart) {
  hub.Refuse("1");
  auto source = Source({"0", "1"});
  source.ConsumerGroup = "readers";
  auto [t, err] = NewEventHubTailer(view, ingester, source);
  // Building the tailer succeeds even though the partition is refused; the failure appears in
  // Start, which opens the links.
  ASSERT_FALSE(err);
  auto started = t->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(
      started.error().message(),
      StartsWith("failed to start receiving from partition 1, hub: {Endpoint:sb://127.0.0.1:"));
  EXPECT_THAT(started.error().message(), HasSubstr("could not be found"));
  auto links = hub.Links();
  int partitions = 0;
  for (const auto& l : links) partitions += l.address.find("/Partitions/") != std::string::npos;
  // The refused link is in the hub's list too, so the two are partition 0, which opened, and
  // partition 1, which did not.
  EXPECT_EQ(partitions, 2) << "the first receiver started before the second failed";
  EXPECT_TRUE(view->log.Has("Started eventhub receive handler for partition 0"));
  EXPECT_FALSE(Running(*t));
  // A start that failed left nothing to stop.
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_EQ(ingester->stops.load(), 0);
}

TEST_F(EventHubTest, RefusedTokenAndBadSettings) {
  hub.TokenStatus(401);
  auto [t, err] = NewEventHubTailer(view, ingester, Source({"0"}));
  ASSERT_FALSE(err);
  auto started = t->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("the hub refused the token: status 401"));

  // A regular file stands where a parent folder would be needed, so creating "file/sub" has to
  // fail.
  test::WriteFile(dir.Path("file"), "x");
  auto source = Source({"0"});
  source.CheckpointDirectory = dir.Path("file/sub");
  auto [bad_dir, dir_err] = NewEventHubTailer(view, ingester, source);
  ASSERT_TRUE(dir_err);
  EXPECT_THAT(dir_err->message(),
              StartsWith("failed to create eventhub file persister for directory"));
  EXPECT_TRUE(bad_dir) << "the tailer comes with its error";
  // A tailer returned along with an error still exists, but refuses to start.
  EXPECT_FALSE(bad_dir->Start(Background()));
}

TEST_F(EventHubTest, TheTokenIsPutAgainBeforeItExpires) {
  FakeClock clock;
  // Set before the tailer is built, so that the first token's expiry is computed from the fake
  // time.
  view->clock = &clock;
  EventHubSettings settings;
  settings.renew_check = std::chrono::milliseconds(20);
  auto [t, err] = NewEventHubTailer(view, ingester, Source({"0"}), settings);
  ASSERT_FALSE(err);
  ASSERT_TRUE(t->Start(Background()));
  // No wait here: by the time Start returns, the first token has been put.
  ASSERT_EQ(t->client()->TokensPut(), 1);
  // At 54 minutes the token is kept and at 56 it is renewed. With a margin of 5 minutes, that
  // places its lifetime between 59 and 61 minutes; a change of lifetime or margin means changing
  // both steps.
  clock.Advance(std::chrono::minutes(54));
  EXPECT_EQ(hub.Tokens().size(), 1u) << "not yet within 5 minutes of its expiry";
  clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(Eventually([&] { return hub.Tokens().size() >= 2; }));
  // The hub's record and the client's own count are separate, so each is waited for.
  ASSERT_TRUE(Eventually([&] { return t->client()->TokensPut() >= 2; }));
  EXPECT_NE(hub.Tokens()[0].token, hub.Tokens()[1].token) << "a new expiry";
  ASSERT_TRUE(t->Stop(Background()));
}

class EventHubHostTest : public EventHubTest {
 protected:
  // One azurite serves the whole suite, so blobs outlive the test that wrote them. Tests that must
  // not see each other's leases use different containers.
  static void SetUpTestSuite() {
    if (!test::azure::Azurite::Installed()) return;
    server_ = new test::azure::Azurite();
    // The message is kept so that SetUp can report it in each test.
    if (auto started = server_->Start(); !started) start_error_ = started.error().message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Checked first, because without azurite server_ stays null and Settings() would dereference
    // it.
    FQ_REQUIRE_PEER(std::string(test::azure::Azurite::Installed() ? "azurite" : ""),
                    "the azurite package");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    EventHubTest::SetUp();
  }
  model::SourceDef HostSource() {
    // An empty partition list together with the storage settings below is what makes the tailer a
    // lease-holding host.
    model::SourceDef s = Source({});
    s.StorageAccountName = test::azure::kAccount;
    s.StorageAccountKey = test::azure::kAccountKey;
    s.StorageContainerName = "leases";
    return s;
  }
  EventHubSettings Settings() {
    EventHubSettings s;
    s.blob_endpoint = server_->Endpoint();
    // Real time here, so lease rounds follow quickly; the balance tests replace it with ten
    // seconds of a fake clock.
    s.lease_interval = std::chrono::milliseconds(50);
    return s;
  }
  std::shared_ptr<stores::azure::blob::Client> Blobs() {
    auto blobs = stores::azure::blob::Client::NewClient(
        test::azure::kAccount, test::azure::kAccountKey,
        {stores::azure::blob::WithEndpoint(server_->Endpoint())});
    EXPECT_TRUE(blobs);
    return blobs ? *blobs : nullptr;
  }
  // The checkpointed offset in a lease blob, "?" when there is no blob.
  std::string OffsetOf(const std::string& container, const std::string& partition) {
    // The blob name is the hub name, the consumer group and the partition id. Any failed download
    // gives "?", not just a missing blob.
    auto text = Blobs()->Download(Background(), container, "logs/$Default/" + partition);
    if (!text) return "?";
    auto v = codec::ParseJson(*text);
    const Value* o = v ? v->Find("offset") : nullptr;
    // "-" marks a lease blob that exists but carries no text offset, so a wait can tell it from a
    // missing one.
    return o != nullptr && o->AsText() ? std::string(*o->AsText()) : std::string("-");
  }
  // The checkpointed sequence number, -1 when there is none.
  int64_t SequenceOf(const std::string& container, const std::string& partition) {
    auto text = Blobs()->Download(Background(), container, "logs/$Default/" + partition);
    // Integers are kept as such so that WidenSigned can read the number; a failed download, bad
    // JSON or an absent field gives -1.
    auto v = text ? codec::ParseJson(*text, {.keep_integers = true}) : Result<Value>(Value());
    const Value* n = v ? v->Find("sequenceNumber") : nullptr;
    return n != nullptr ? n->WidenSigned().value_or(-1) : -1;
  }
  static inline test::azure::Azurite* server_ = nullptr;
  static inline std::string start_error_;
};

TEST_F(EventHubHostTest, LeasesAndCheckpointsInBlobs) {
  hub.Add("0", R"({"@mt":"a"})");
  hub.Add("0", R"({"@mt":"b"})");
  hub.Add("2", R"({"@mt":"c"})");
  auto [t, err] = NewEventHubTailer(view, ingester, HostSource(), Settings());
  ASSERT_FALSE(err) << err->message();
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return t->Owned().size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 3; }));

  auto blobs = Blobs();
  ASSERT_TRUE(blobs);
  auto offset_of = [&](const std::string& partition) { return OffsetOf("leases", partition); };
  // The last offsets read: partition 0 had two events and partition 2 one. Partition 1 had none
  // and is left out. The waits below rely on these checkpoints being written.
  ASSERT_TRUE(Eventually([&] { return offset_of("0") == "1" && offset_of("2") == "0"; }));

  // A lease this host lost (broken by someone else) stops its receiver; the partition is
  // leased again from its checkpoint, and nothing is read twice.
  ASSERT_TRUE(blobs->BreakLease(Background(), "leases", "logs/$Default/0"));
  ASSERT_TRUE(
      Eventually([&] { return view->log.Has("failed to renew the lease of partition 0"); }));
  // Owned() alone could still show the state before the loss, so the second link to partition 0 is
  // required as well.
  ASSERT_TRUE(Eventually([&] {
    int links = 0;
    for (const auto& l : hub.Links()) links += l.address.ends_with("/Partitions/0");
    return links == 2 && t->Owned().size() == 3;
  }));
  EXPECT_EQ(hub.Links().back().filter, "amqp.annotation.x-opt-offset > '1'");
  EXPECT_EQ(ingester->Got().size(), 3u);

  // A second host finds every partition leased and takes over its share, one of three, from
  // the checkpoint: nothing is read again.
  auto other = std::make_shared<Ingester>();
  // It uses the same hub and container but its own view and ingester, so what each host logs and
  // reads can be told apart.
  auto [second, err2] =
      NewEventHubTailer(std::make_shared<View>(), other, HostSource(), Settings());
  ASSERT_FALSE(err2);
  ASSERT_TRUE(second->Start(Background()));
  // With 3 partitions and two hosts the rounded-down share is 1, so the newcomer stops after one
  // and the first keeps two.
  ASSERT_TRUE(Eventually([&] { return second->Owned().size() == 1 && t->Owned().size() == 2; }));
  EXPECT_TRUE(other->Got().empty());

  // Stopping the first releases its leases; the second takes them over from the checkpoints.
  ASSERT_TRUE(t->Stop(Background()));
  // Added while the first host is stopped, so it can reach only the second, whichever of them held
  // partition 0 before.
  hub.Add("0", R"({"@mt":"d"})");
  ASSERT_TRUE(Eventually([&] { return second->Owned().size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return other->Got().size() == 1; }));
  EXPECT_EQ(other->Got()[0].Fields.at("message"), "d");
  ASSERT_TRUE(second->Stop(Background()));
  // Read without waiting: Stop has to have written the last checkpoint before it returns.
  EXPECT_EQ(offset_of("0"), "2");
}

// Hosts of one consumer group on the run's clock: each lease round is one step of the clock.
struct EventHubBalanceTest : EventHubHostTest {
  // Shared by all hosts of a test, so one step lets each of them run a round.
  FakeClock clock;
  struct Host {
    std::shared_ptr<View> view = std::make_shared<View>();
    std::shared_ptr<Ingester> got = std::make_shared<Ingester>();
    std::shared_ptr<EventHubTailer> tailer;
  };
  std::unique_ptr<Host> StartHost(fq::test::eventhub::LocalHub& on, const std::string& container) {
    auto h = std::make_unique<Host>();
    // Has to precede NewEventHubTailer, or the host could start on the system clock and ignore the
    // steps.
    h->view->clock = &clock;
    auto source = HostSource();
    source.ConnectionString = on.ConnectionString();
    source.StorageContainerName = container;
    auto settings = Settings();
    // Must match the step in RoundsUntil, or one step would no longer be one round.
    settings.lease_interval = std::chrono::seconds(10);
    auto [t, err] = NewEventHubTailer(h->view, h->got, source, settings);
    EXPECT_FALSE(err) << err->message();
    h->tailer = t;
    EXPECT_TRUE(t->Start(Background()));
    return h;
  }
  // Runs lease rounds, one clock step at a time, until `done` holds.
  bool RoundsUntil(const std::function<bool()>& done) {
    return Eventually(
        [&] {
          // Tested before the clock moves, so a state already reached costs no round and none is
          // triggered once it holds.
          if (done()) return true;
          clock.Advance(std::chrono::seconds(10));
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(5));  // 10 s of the clock per 5 ms
  }
  static std::vector<size_t> Shares(const std::vector<Host*>& hosts) {
    std::vector<size_t> out;
    for (auto* h : hosts) out.push_back(h->tailer->Owned().size());
    return out;
  }
  // Every partition is read by exactly one of the hosts.
  static std::vector<std::string> AllOwned(const std::vector<Host*>& hosts) {
    // Duplicates are kept on purpose: a partition held by two hosts appears twice and fails the
    // comparison with the list of ids.
    std::vector<std::string> all;
    for (auto* h : hosts) {
      for (const auto& p : h->tailer->Owned()) all.push_back(p);
    }
    std::sort(all.begin(), all.end());
    return all;
  }
  static std::vector<std::string> Messages(const std::vector<Host*>& hosts) {
    std::vector<std::string> all;
    for (auto* h : hosts) {
      for (const auto& m : h->got->Got()) all.push_back(m.Fields.at("message"));
    }
    // Events of different partitions arrive in no fixed order, so they are sorted; one read twice
    // would still show up twice.
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_F(EventHubBalanceTest, TwoHostsShareThePartitionsAndReadEachEventOnce) {
  fq::test::eventhub::LocalHub four("logs", {"0", "1", "2", "3"});
  ASSERT_TRUE(four.Start());
  for (const char* p : {"0", "1", "2", "3"}) {
    four.Add(p, Sprintf(R"({"@mt":"early-%s-a"})", p));
    four.Add(p, Sprintf(R"({"@mt":"early-%s-b"})", p));
  }
  auto first = StartHost(four, "balance2");
  // Eight events arrive without the clock being moved, so the first lease round does not wait for
  // an interval.
  ASSERT_TRUE(Eventually([&] { return first->got->Got().size() == 8; }));
  EXPECT_EQ(first->tailer->Owned().size(), 4u) << "alone, a host takes every partition";
  // Its next round checkpoints what it read.
  ASSERT_TRUE(RoundsUntil([&] {
    for (const char* p : {"0", "1", "2", "3"}) {
      if (OffsetOf("balance2", p) != "1") return false;
    }
    return true;
  }));

  // A second host takes leases over, one a round, until each holds two.
  auto second = StartHost(four, "balance2");
  const std::vector<Host*> hosts{first.get(), second.get()};
  ASSERT_TRUE(RoundsUntil([&] { return Shares(hosts) == std::vector<size_t>{2, 2}; }))
      << Shares(hosts)[0] << "/" << Shares(hosts)[1];
  EXPECT_EQ(AllOwned(hosts), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(second->view->log.Has("took over partition"));
  // Three more rounds of each host change nothing.
  const int64_t r1 = first->tailer->LeaseRounds(), r2 = second->tailer->LeaseRounds();
  ASSERT_TRUE(RoundsUntil([&] {
    return first->tailer->LeaseRounds() >= r1 + 3 && second->tailer->LeaseRounds() >= r2 + 3;
  }));
  EXPECT_EQ(Shares(hosts), (std::vector<size_t>{2, 2}));
  for (const auto& p : second->tailer->Owned()) {
    // Sequence numbers count from 0 here, so 1 belongs to the second early event. The new owner
    // has read nothing yet and must carry the value over rather than reset it.
    EXPECT_EQ(SequenceOf("balance2", p), 1) << "a taken-over lease keeps its sequence number";
  }

  // Each new event is read by the one host that holds its partition, and the taken-over
  // partitions resume after their checkpoints.
  for (const char* p : {"0", "1", "2", "3"}) four.Add(p, Sprintf(R"({"@mt":"late-%s"})", p));
  ASSERT_TRUE(Eventually([&] { return Messages(hosts).size() == 12; }));
  // One late event for each of its two partitions and none of the early ones, which the first host
  // had checkpointed.
  EXPECT_EQ(second->got->Got().size(), 2u);
  EXPECT_EQ(Messages(hosts), (std::vector<std::string>{
                                 "early-0-a", "early-0-b", "early-1-a", "early-1-b", "early-2-a",
                                 "early-2-b", "early-3-a", "early-3-b", "late-0", "late-1",
                                 "late-2", "late-3"}));
  ASSERT_TRUE(first->tailer->Stop(Background()));
  ASSERT_TRUE(second->tailer->Stop(Background()));
}

TEST_F(EventHubBalanceTest, ThreeHostsShareThePartitionsAndTakeOverAStoppedOnesShare) {
  const std::vector<std::string> ids{"0", "1", "2", "3", "4", "5"};
  fq::test::eventhub::LocalHub six("logs", ids);
  ASSERT_TRUE(six.Start());
  // The hosts start one after another, so an early one may take more than its share; rounds go on
  // until six partitions over three hosts settle at two each.
  auto a = StartHost(six, "balance3");
  auto b = StartHost(six, "balance3");
  auto c = StartHost(six, "balance3");
  std::vector<Host*> hosts{a.get(), b.get(), c.get()};
  ASSERT_TRUE(RoundsUntil([&] { return Shares(hosts) == std::vector<size_t>{2, 2, 2}; }))
      << Shares(hosts)[0] << "/" << Shares(hosts)[1] << "/" << Shares(hosts)[2];
  EXPECT_EQ(AllOwned(hosts), ids);

  // A host that stops releases its leases; the two left take them as free ones.
  ASSERT_TRUE(c->tailer->Stop(Background()));
  // The stopped host has to be the last element, as pop_back is what takes it out of the sums.
  hosts.pop_back();
  ASSERT_TRUE(RoundsUntil([&] { return Shares(hosts) == std::vector<size_t>{3, 3}; }));
  EXPECT_EQ(AllOwned(hosts), ids);
  // Added once the shares have settled at three each, so the stopped host should have read nothing
  // and each remaining one three events.
  for (const auto& p : ids) six.Add(p, Sprintf(R"({"@mt":"e-%s"})", p));
  ASSERT_TRUE(Eventually([&] { return Messages(hosts).size() == 6; }));
  EXPECT_EQ(a->got->Got().size(), 3u);
  EXPECT_TRUE(c->got->Got().empty());
  ASSERT_TRUE(a->tailer->Stop(Background()));
  ASSERT_TRUE(b->tailer->Stop(Background()));
}

}  // namespace
}  // namespace fq::ingest::cloud::eventhub_tests
