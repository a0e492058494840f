// The Event Hubs input against a local AMQP 1.0 hub (claims-based security, partition links
// with the offset filter, the management node) and, for the processor host, azurite's Blob
// service: the four fields of an event, bodies that are not JSON, offsets kept in files and
// resumed, a refused partition, the token put before the links and again before it expires,
// and leases and checkpoints in blobs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::ingest::cloud::eventhub_tests {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class View final : public EventHubRuntime {
 public:
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return model::NoOpHealthManager();
  }
  runtime::Logger& Logger() const override { return log; }
  Clock& GetClock() const override { return *clock; }
  mutable test::CaptureLogger log;
  Clock* clock = &SystemClock();
};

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
  std::atomic<int> stops = 0;
};

bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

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
  EXPECT_EQ(p->port, 5671);
  EXPECT_EQ(p->key, "abc+/def=") << "a key ending in '=' keeps it";
  EXPECT_FALSE(p->emulator);
  auto local = eventhub::ParseConnectionString(
      "Endpoint=sb://127.0.0.1:6000/;SharedAccessKeyName=k;SharedAccessKey=v;EntityPath=h;"
      "UseDevelopmentEmulator=true");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->port, 6000);
  EXPECT_TRUE(local->emulator);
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
  auto host = EventMessage(R"({"@mt":"m","MS_FunctionInvocationId":"ms-1"})", "g", clock);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Fields["invocation_id"], "ms-1");
  auto fresh = EventMessage(R"({"@mt":"m"})", "g", clock);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Fields["invocation_id"].size(), 27u) << "a KSUID";
  EXPECT_FALSE(EventMessage("plain text", "g", clock));
  EXPECT_FALSE(EventMessage("[1,2]", "g", clock));
}

struct EventHubTest : ::testing::Test {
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
    s.CheckpointDirectory = dir.Path("offsets/nested");
    return s;
  }
};

TEST_F(EventHubTest, PartitionReceiversKeepTheirOffsets) {
  hub.Add("0", R"({"@mt":"first","InvocationId":"a"})");
  hub.Add("0", "not json");
  hub.Add("0", R"({"@mt":"third","InvocationId":"c"})");
  hub.Add("1", R"({"@mt":"other","InvocationId":"d"})");
  auto [t, err] = NewEventHubTailer(view, ingester, Source({"0", "1"}));
  ASSERT_FALSE(err) << err->message();
  EXPECT_THAT(t->Name(), ::testing::EndsWith("-tailer"));
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 3; }));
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
  EXPECT_EQ(links[links.size() - 1].filter, "amqp.annotation.x-opt-offset > '0'");
  EXPECT_EQ(links[links.size() - 2].filter, "amqp.annotation.x-opt-offset > '2'");
  ASSERT_TRUE(again->Stop(Background()));
}

// A hub that goes away can leave its socket open behind it: the client finds out from the
// hub's silence (the idle timeout it asked for), and dials again.
TEST_F(EventHubTest, ADroppedConnectionResumesAfterTheLastEvent) {
  auto first =
      std::make_unique<fq::test::eventhub::LocalHub>("logs", std::vector<std::string>{"0"});
  ASSERT_TRUE(first->Start());
  const int port = first->Port();
  first->Add("0", R"({"@mt":"a"})");
  first->Add("0", R"({"@mt":"b"})");
  auto source = Source({"0"});
  source.ConnectionString = first->ConnectionString();
  auto [t, err] =
      NewEventHubTailer(view, ingester, source, {.idle_timeout = std::chrono::seconds(2)});
  ASSERT_FALSE(err);
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 2; }));
  first.reset();  // the hub goes away without closing anything

  fq::test::eventhub::LocalHub second("logs", {"0"});
  for (const char* body : {R"({"@mt":"a"})", R"({"@mt":"b"})", R"({"@mt":"c"})"}) {
    second.Add("0", body);
  }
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
  const int before = partition_links();
  second.ForceClose();
  ASSERT_TRUE(Eventually([&] { return partition_links() > before; }));
  second.Add("0", R"({"@mt":"d"})");
  ASSERT_TRUE(Eventually([&] { return ingester->Got().size() == 4; }));
  EXPECT_EQ(ingester->Got()[3].Fields.at("message"), "d");
  EXPECT_EQ(second.Links().back().filter, "amqp.annotation.x-opt-offset > '2'");
  ASSERT_TRUE(t->Stop(Background()));
  EXPECT_EQ(ingester->Got().size(), 4u);
}

TEST_F(EventHubTest, ASecondPartitionThatCannotOpenFailsStart) {
  hub.Refuse("1");
  auto source = Source({"0", "1"});
  source.ConsumerGroup = "readers";
  auto [t, err] = NewEventHubTailer(view, ingester, source);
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

  test::WriteFile(dir.Path("file"), "x");
  auto source = Source({"0"});
  source.CheckpointDirectory = dir.Path("file/sub");
  auto [bad_dir, dir_err] = NewEventHubTailer(view, ingester, source);
  ASSERT_TRUE(dir_err);
  EXPECT_THAT(dir_err->message(),
              StartsWith("failed to create eventhub file persister for directory"));
  EXPECT_TRUE(bad_dir) << "the tailer comes with its error";
  EXPECT_FALSE(bad_dir->Start(Background()));
}

TEST_F(EventHubTest, TheTokenIsPutAgainBeforeItExpires) {
  FakeClock clock;
  view->clock = &clock;
  EventHubSettings settings;
  settings.renew_check = std::chrono::milliseconds(20);
  auto [t, err] = NewEventHubTailer(view, ingester, Source({"0"}), settings);
  ASSERT_FALSE(err);
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_EQ(t->client()->TokensPut(), 1);
  clock.Advance(std::chrono::minutes(54));
  EXPECT_EQ(hub.Tokens().size(), 1u) << "not yet within 5 minutes of its expiry";
  clock.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(Eventually([&] { return hub.Tokens().size() >= 2; }));
  ASSERT_TRUE(Eventually([&] { return t->client()->TokensPut() >= 2; }));
  EXPECT_NE(hub.Tokens()[0].token, hub.Tokens()[1].token) << "a new expiry";
  ASSERT_TRUE(t->Stop(Background()));
}

class EventHubHostTest : public EventHubTest {
 protected:
  static void SetUpTestSuite() {
    if (!test::azure::Azurite::Installed()) return;
    server_ = new test::azure::Azurite();
    if (auto started = server_->Start(); !started) start_error_ = started.error().message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    FQ_REQUIRE_PEER(std::string(test::azure::Azurite::Installed() ? "azurite" : ""),
                    "the azurite package");
    ASSERT_TRUE(start_error_.empty()) << start_error_;
    EventHubTest::SetUp();
  }
  model::SourceDef HostSource() {
    model::SourceDef s = Source({});
    s.StorageAccountName = test::azure::kAccount;
    s.StorageAccountKey = test::azure::kAccountKey;
    s.StorageContainerName = "leases";
    return s;
  }
  EventHubSettings Settings() {
    EventHubSettings s;
    s.blob_endpoint = server_->Endpoint();
    s.lease_interval = std::chrono::milliseconds(50);
    return s;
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

  auto blobs = stores::azure::blob::Client::NewClient(
      test::azure::kAccount, test::azure::kAccountKey,
      {stores::azure::blob::WithEndpoint(server_->Endpoint())});
  ASSERT_TRUE(blobs);
  auto offset_of = [&](const std::string& partition) {
    auto text = (*blobs)->Download(Background(), "leases", "logs/$Default/" + partition);
    if (!text) return std::string("?");
    auto v = codec::ParseJson(*text);
    const Value* o = v ? v->Find("offset") : nullptr;
    return o != nullptr && o->AsText() ? std::string(*o->AsText()) : std::string("-");
  };
  ASSERT_TRUE(Eventually([&] { return offset_of("0") == "1" && offset_of("2") == "0"; }));

  // A lease this host lost (broken by someone else) stops its receiver; the partition is
  // leased again from its checkpoint, and nothing is read twice.
  ASSERT_TRUE((*blobs)->BreakLease(Background(), "leases", "logs/$Default/0"));
  ASSERT_TRUE(
      Eventually([&] { return view->log.Has("failed to renew the lease of partition 0"); }));
  ASSERT_TRUE(Eventually([&] {
    int links = 0;
    for (const auto& l : hub.Links()) links += l.address.ends_with("/Partitions/0");
    return links == 2 && t->Owned().size() == 3;
  }));
  EXPECT_EQ(hub.Links().back().filter, "amqp.annotation.x-opt-offset > '1'");
  EXPECT_EQ(ingester->Got().size(), 3u);

  // A second host finds every partition leased.
  auto other = std::make_shared<Ingester>();
  auto [second, err2] =
      NewEventHubTailer(std::make_shared<View>(), other, HostSource(), Settings());
  ASSERT_FALSE(err2);
  ASSERT_TRUE(second->Start(Background()));
  EXPECT_TRUE(second->Owned().empty());

  // Stopping the first releases its leases; the second takes them over from the checkpoints.
  ASSERT_TRUE(t->Stop(Background()));
  hub.Add("0", R"({"@mt":"d"})");
  ASSERT_TRUE(Eventually([&] { return second->Owned().size() == 3; }));
  ASSERT_TRUE(Eventually([&] { return other->Got().size() == 1; }));
  EXPECT_EQ(other->Got()[0].Fields.at("message"), "d");
  ASSERT_TRUE(second->Stop(Background()));
  EXPECT_EQ(offset_of("0"), "2");
}

}  // namespace
}  // namespace fq::ingest::cloud::eventhub_tests
