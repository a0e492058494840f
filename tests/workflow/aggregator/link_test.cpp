// The first-generation aggregator link over the real RPC client and server in process: the
// processor's client (synchronisation, the one repair after status 1, the stored definitions),
// the aggregator's server (pings against the start-up flag, stat keys, alert numbering and
// retention, synchronisation diffs, the test error interval) and its source map.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aggregator.pb.h"
#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/model/event/manager.h"
#include "fq/model/proto_convert.h"
#include "fq/net/base_client.h"
#include "fq/rpc/client.h"
#include "fq/workflow/aggregator/client.h"
#include "fq/workflow/aggregator/server.h"
#include "fq/workflow/aggregator/source_map.h"
#include "support/capture_logger.h"
#include "support/listener_probe.h"
#include "workflow/fixture.h"

namespace fq::workflow::aggregator {
namespace {

namespace v1 = rpc::v1;
using namespace std::chrono_literals;

// Collects events for later checks. Delivery and assertions can run on different threads, so the
// list is guarded by the mutex, and Events() returns a copy that a test can walk while more events
// arrive.
class Recorder final : public model::Subscriber {
 public:
  std::string Name() const override { return "recorder"; }
  void ProcessEvent(const model::EventData& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<model::EventData> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits until at least n events are in and returns false after 30 seconds of real time. The fake
  // clock has no influence here. The predicate also covers events that arrived before the call.
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return events_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::EventData> events_;
};

// Stands in for the aggregator watch master: maps every added definition's source group to a
// logical group, synchronously, as the real one does inside the server's emission.
class Mapper final : public model::Subscriber {
 public:
  explicit Mapper(std::shared_ptr<model::EventManager> events) : events_(std::move(events)) {}
  std::string Name() const override { return "mapper"; }
  void ProcessEvent(const model::EventData& event) override {
    const auto* add = event.Payload.As<v1::AddPipelineDefRequest>();
    // Payloads of another type yield null and are skipped.
    if (!add) return;
    std::map<std::string, std::string> m{
        {model::SrcDefFromProto(add->source()).GroupNameModeIndependent(), "LOGICAL"}};
    // SyncMode has the mapping delivered before Emit returns, so the source is known by the time
    // the server answers the call that added the definition.
    events_->Emit({.Type = std::string(model::kLogicalSourceGroupMappingEvent),
                   .Scope = "",
                   .Payload = std::move(m),
                   .SyncMode = true});
  }

 private:
  std::shared_ptr<model::EventManager> events_;
};

// Counts what reaches the aggregator and can fail the next data sends.
class Counting final : public v1::Aggregator {
 public:
  explicit Counting(std::shared_ptr<v1::Aggregator> inner) : inner_(std::move(inner)) {}
  // The counters are atomic so that a test can poll them while the client's own synchronisation
  // loop is calling in. The counter named data covers the four kinds of data request; pings, alert
  // queries and definition changes pass through uncounted.
  std::atomic<int> syncs{0}, data{0}, fail_next{0};

  Result<v1::AddClusterPatternsResponse> AddClusterPatterns(
      const Context& c, const v1::AddClusterPatternsRequest& r) override {
    ++data;
    return inner_->AddClusterPatterns(c, r);
  }
  Result<v1::AddPipelineDefResponse> AddPipelineDef(const Context& c,
                                                    const v1::AddPipelineDefRequest& r) override {
    return inner_->AddPipelineDef(c, r);
  }
  Result<v1::AddToDistinctCountResponse> AddToDistinctCount(
      const Context& c, const v1::AddToDistinctCountRequest& r) override {
    ++data;
    return inner_->AddToDistinctCount(c, r);
  }
  Result<v1::AddToHistogramResponse> AddToHistogram(const Context& c,
                                                    const v1::AddToHistogramRequest& r) override {
    ++data;
    return inner_->AddToHistogram(c, r);
  }
  Result<v1::AddToTopKResponse> AddToTopK(const Context& c,
                                          const v1::AddToTopKRequest& r) override {
    // Counted before the failure check, so a send that is made to fail still shows up as an
    // attempt.
    ++data;
    if (fail_next > 0) {
      --fail_next;
      return Errorf("connection refused");
    }
    return inner_->AddToTopK(c, r);
  }
  Result<v1::GetAlertsResponse> GetAlerts(const Context& c,
                                          const v1::GetAlertsRequest& r) override {
    return inner_->GetAlerts(c, r);
  }
  Result<v1::PingResponse> Ping(const Context& c, const v1::PingRequest& r) override {
    return inner_->Ping(c, r);
  }
  Result<v1::RemovePipelineDefResponse> RemovePipelineDef(
      const Context& c, const v1::RemovePipelineDefRequest& r) override {
    return inner_->RemovePipelineDef(c, r);
  }
  Result<v1::SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context& c, const v1::SynchronizePipelineDefsRequest& r) override {
    ++syncs;
    return inner_->SynchronizePipelineDefs(c, r);
  }

 private:
  std::shared_ptr<v1::Aggregator> inner_;
};

constexpr const char* kToken = "v1-token";

// Runs a real server on the loopback address and a client that reaches it over HTTP through the
// counter. Both ends share one logger, one fake clock and one set of variables, so advancing the
// clock moves them together. Tests can call the server directly to bypass the client and its
// stored definitions.
struct Link {
  explicit Link(std::function<void(runtime::Vars&)> tweak = nullptr,
                std::shared_ptr<model::AttributeProvider> attributes = nullptr) {
    // Settings are changed before the server and the client are built, so that both are
    // constructed with them.
    if (tweak) tweak(vars);
    // The flag is created as 1, which makes the server refuse pings; 0 stands for a finished
    // start-up. The server shares the object, so a test can flip it later.
    startup->store(0);
    ServerView view{.events = events,
                    .health = nullptr,
                    .logger = log.logger,
                    .startup_running = startup,
                    .clock = &clock,
                    .vars = &vars,
                    .host = "aggregator-host",
                    .tag = "t"};
    // Port "0" lets the system choose a free port, so tests do not collide. The real number is
    // read back from Port() for the client's URL.
    auto started = RunServer({.ctx = Background(),
                              .port = "0",
                              .view = view,
                              .bearer_token = kToken,
                              .address = "127.0.0.1"});
    // EXPECT is used because ASSERT needs to return from the function, which googletest does not
    // support in a constructor.
    EXPECT_TRUE(started.has_value()) << started.error().message();
    running = *started;
    auto wire = v1::NewAggregatorProtobufClient(
        Sprintf("http://127.0.0.1:%d", running->Port()),
        rpc::WrapClient(net::DefaultClient(std::chrono::seconds(10))), {.bearer_token = kToken});
    counting = std::make_shared<Counting>(wire);
    // The same counter is passed for both aggregator arguments, so calls made through either one
    // are counted in one place.
    auto made = NewClient({.logger = log.logger, .clock = &clock, .vars = &vars, .host = "p1"},
                          counting, counting, attributes);
    EXPECT_TRUE(made.has_value());
    client = *made;
  }
  // The client is stopped while the server can still answer; after that the listener is closed and
  // the server stopped.
  ~Link() {
    (void)client->Stop(Background());
    running->Close();
    (void)running->server()->Stop(Background());
  }
  Server& server() { return *running->server(); }
  // Subscribes a new recorder and keeps a reference to it in the fixture, so it lives as long as
  // the link.
  std::shared_ptr<Recorder> Subscribe(std::string_view type, std::string_view scope = "") {
    auto r = std::make_shared<Recorder>();
    EXPECT_TRUE(events->Subscribe(type, scope, r).has_value());
    keep.push_back(r);
    return r;
  }
  // Without this, added definitions get no logical group and data for their sources is answered
  // with status 1, unless a test fills the source map by hand.
  void MapDefinitions() {
    auto m = std::make_shared<Mapper>(events);
    EXPECT_TRUE(events->Subscribe(model::kRemotePipelineDefAddedEvent, "", m).has_value());
    keep.push_back(m);
  }

  // Trace lines are captured too, which lets the secrets test search the most detailed output. The
  // logger, variables and clock are declared first because the server and client hold pointers to
  // them and must be destroyed before them.
  test::CaptureLogger log{{.trace = true}};
  runtime::Vars vars;
  FakeClock clock;
  std::shared_ptr<std::atomic<int32_t>> startup = std::make_shared<std::atomic<int32_t>>(1);
  std::shared_ptr<model::event::Manager> events =
      std::make_shared<model::event::Manager>(log.logger);
  std::shared_ptr<RunningServer> running;
  std::shared_ptr<Counting> counting;
  std::shared_ptr<Client> client;
  std::vector<std::shared_ptr<model::Subscriber>> keep;
};

::aggregator::SourceDef File(const std::string& path) {
  model::SourceDef s;
  s.Tag = "t";
  s.Host = "p1";
  s.Type = "File";
  s.Path = path;
  return model::ToProto(s);
}

// The defaults give definitions that differ by path alone, so two calls with the same path produce
// the same key.
v1::AddPipelineDefRequest Add(const std::string& path, const std::string& wf = "wf",
                              const std::string& host = "p1") {
  v1::AddPipelineDefRequest r;
  r.set_host(host);
  r.set_workflow(wf);
  *r.mutable_source() = File(path);
  return r;
}

// The event scope is the mapped group plus the rule name, so an accepted request for a source
// mapped to "LOGICAL" is published under "LOGICAL|rule".
v1::AddToTopKRequest TopK(const std::string& source_id) {
  v1::AddToTopKRequest r;
  r.set_source_id(source_id);
  r.set_rule_name("rule");
  (*r.mutable_topk_items())["a"] = 2;
  return r;
}

constexpr const char* kLogical5 = "t|agg|File|x|logical";

// Gives the name under which the source map files a path. Data requests have to carry this same
// name as their source id to be matched.
std::string GroupOf(const std::string& path) {
  return model::SrcDefFromProto(File(path)).GroupNameModeIndependent();
}

// ---------------------------------------------------------------------------------------------
// Client

TEST(AggregatorV1Client, StatusOneTwiceGivesOneSynchronisationAndOneResend) {
  Link link;
  auto r = link.client->AddToTopK(Background(), TopK("unknown|group"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 1);
  EXPECT_EQ(link.counting->syncs.load(), 1);
  EXPECT_EQ(link.counting->data.load(), 2);
}

TEST(AggregatorV1Client, SynchronisationMapsTheSourceSoTheResendIsAccepted) {
  Link link;
  link.MapDefinitions();
  auto topk = link.Subscribe(model::kTopKItemsReceivedEvent, "LOGICAL|rule");
  // The aggregator missed the definition (as after its restart): the server never saw it.
  auto stored = link.client->AddPipelineDef(Background(), Add("/var/log/a.log"));
  ASSERT_TRUE(stored.has_value());
  // An empty set sent straight to the server drops what it holds for "p1", while the client keeps
  // its stored copy. This step is essential: if the server still held the definition,
  // synchronising would report it as changed, and Mapper reacts to added definitions alone.
  v1::SynchronizePipelineDefsRequest forget;
  forget.set_host("p1");
  ASSERT_TRUE(link.server().SynchronizePipelineDefs(Background(), forget).has_value());
  // Mapper does not undo mappings when a definition is removed, so the entry is taken out by hand
  // to make the next send come back with status 1.
  link.server().source_map().RemoveSourceMapping(GroupOf("/var/log/a.log"));

  // Full path of the repair: status 1, one synchronisation, the added event, Mapper's mapping,
  // then a resend that returns 0. The earlier direct call to the server bypassed the counter,
  // which is why the count is 1 and not 2.
  auto r = link.client->AddToTopK(Background(), TopK(GroupOf("/var/log/a.log")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status(), 0);
  EXPECT_EQ(link.counting->syncs.load(), 1);
  ASSERT_TRUE(topk->Wait(1));
  EXPECT_EQ(topk->Events()[0].Scope, "LOGICAL|rule");
}

TEST(AggregatorV1Client, FailedSendsAreNotRepaired) {
  {
    Link link;
    // A send that fails outright differs from status 1: the error goes to the caller, and no
    // synchronisation is tried.
    link.counting->fail_next = 1;
    auto r = link.client->AddToTopK(Background(), TopK("g"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("connection refused"), std::string::npos);
    EXPECT_EQ(link.counting->syncs.load(), 0);
  }
  {
    // Synchronisations fail in the test error interval; top-K sends are still answered.
    Link link([](runtime::Vars& v) { v.Set("FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL", "1h"); });
    auto r = link.client->AddToTopK(Background(), TopK("g"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("failed to synchronize pipeline defs, err: "),
              std::string::npos)
        << r.error().message();
    // The single send was answered with status 1, the synchronisation then failed, and so there
    // was no resend. The caller sees the synchronisation's error.
    EXPECT_EQ(link.counting->data.load(), 1);
  }
}

// The key comes from the source and the workflow, not from the tags. Three additions therefore
// leave two definitions, and "/var/log/a.log" keeps the tags of its second addition.
TEST(AggregatorV1Client, TheLastDefinitionOfAKeyWinsAndRemovalForgetsIt) {
  Link link;
  auto first = Add("/var/log/a.log");
  (*first.mutable_logical_source_tags())["v"] = "1";
  auto second = Add("/var/log/a.log");
  (*second.mutable_logical_source_tags())["v"] = "2";
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), first).has_value());
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), second).has_value());
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), Add("/var/log/b.log")).has_value());
  EXPECT_EQ(link.client->StoredDefinitions(), 2u);

  auto changed = link.Subscribe(model::kRemotePipelineDefChangedEvent);
  auto synced = link.client->Synchronize();
  ASSERT_TRUE(synced.has_value());
  // Acquired counts the definitions sent, and observed counts those the server did not hold yet.
  // Both had already been added one by one, hence 2 and 0.
  EXPECT_EQ(synced->acquired_count(), 2);
  EXPECT_EQ(synced->observed_count(), 0);
  bool found = false;
  for (const auto& e : changed->Events()) {
    const auto* c = e.Payload.As<::aggregator::SyncPipelineDefAttributesRequest>();
    ASSERT_NE(c, nullptr);
    if (c->source().path() == "/var/log/a.log") {
      EXPECT_EQ(c->logical_source_tags().at("v"), "2");
      // Guards against the loop passing without having met the path at all.
      found = true;
    }
  }
  EXPECT_TRUE(found);

  v1::RemovePipelineDefRequest remove;
  remove.set_host("p1");
  remove.set_workflow("wf");
  *remove.mutable_source() = File("/var/log/a.log");
  ASSERT_TRUE(link.client->RemovePipelineDef(Background(), remove).has_value());
  EXPECT_EQ(link.client->StoredDefinitions(), 1u);
}

// Two things are cleaned on the way out: the shared access name and key are cut from the
// connection string, and invalid UTF-8 in samples is replaced. The endpoint and the entity path
// stay.
TEST(AggregatorV1Client, SecretsAndBadSamplesNeverReachTheAggregator) {
  Link link;
  auto added = link.Subscribe(model::kRemotePipelineDefAddedEvent);
  model::SourceDef hub;
  hub.Tag = "t";
  hub.Type = "eventhub";
  hub.ConnectionString =
      "Endpoint=sb://ns.example/;SharedAccessKeyName=reader;SharedAccessKey=SECRETKEY;"
      "EntityPath=hub";
  v1::AddPipelineDefRequest add;
  add.set_host("p1");
  add.set_workflow("wf");
  *add.mutable_source() = model::ToProto(hub);
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), add).has_value());
  ASSERT_EQ(added->Events().size(), 1u);
  const auto* got = added->Events()[0].Payload.As<v1::AddPipelineDefRequest>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->source().connection_string(), "Endpoint=sb://ns.example/;EntityPath=hub");
  // The source keeps its name at both ends.
  EXPECT_EQ(PipelineKey(got->source(), "wf"), PipelineKey(add.source(), "wf"));
  ASSERT_TRUE(link.client->Synchronize().has_value());
  // Searched after the synchronisation, so the log lines of both the addition and the
  // synchronisation are covered.
  for (const auto& e : link.log.Lines()) EXPECT_EQ(e.find("SECRETKEY"), std::string::npos) << e;

  // No Mapper is installed in this test, so the source is mapped by hand for the patterns to be
  // accepted.
  link.server().source_map().AddSourceMapping(GroupOf("/a"), kLogical5);
  auto patterns = link.Subscribe(model::kAddClusterEvent, "wf");
  v1::AddClusterPatternsRequest req;
  req.set_host("p1");
  req.set_workflow("wf");
  *req.mutable_source() = File("/a");
  auto* pattern = req.add_bucket_clusters()->add_clusters();
  pattern->set_pattern("p");
  pattern->add_samples()->set_raw_data(
      "ok \xff"
      " end");
  auto r = link.client->AddClusterPatterns(Background(), req);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status(), 0);
  // The event may arrive after the reply, so the test waits before reading it.
  ASSERT_TRUE(patterns->Wait(1));
  const auto* payload = patterns->Events()[0].Payload.As<model::AggregatorClusterPayload>();
  ASSERT_NE(payload, nullptr);
  const auto& raw = payload->BucketClusters.at(0)->Clusters.at(0)->Samples.at(0)->RawData;
  // The lone byte 0xFF is not valid UTF-8 and becomes U+FFFD, encoded as EF BF BD. The text around
  // it is unchanged.
  EXPECT_EQ(std::string(raw.begin(), raw.end()),
            "ok \xEF\xBF\xBD"
            " end");
}

// The definition is stored with team "old", but each synchronisation asks the attribute provider
// again, so "blue" and then "green" arrive without the definition being added anew.
TEST(AggregatorV1Client, EachSynchronisationCarriesTheCurrentCustomTags) {
  auto attributes = std::make_shared<wftest::FakeAttributes>();
  Link link(nullptr, attributes);
  auto changed = link.Subscribe(model::kRemotePipelineDefChangedEvent);
  auto add = Add("/a");
  (*add.mutable_custom_tags()->mutable_tags())["team"] = "old";
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), add).has_value());
  // Attributes are looked up by GroupName(), not by the mode-independent name that the source map
  // uses.
  const std::string group = model::SrcDefFromProto(add.source()).GroupName();
  for (const char* team : {"blue", "green"}) {
    attributes->SetTags(group, {{"team", team}});
    ASSERT_TRUE(link.client->Synchronize().has_value());
    // The last event belongs to the synchronisation just made; earlier ones carry the previous
    // tags.
    const auto* c =
        changed->Events().back().Payload.As<::aggregator::SyncPipelineDefAttributesRequest>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->custom_tags().tags().at("team"), team);
  }
}

TEST(AggregatorV1Client, SynchronisesEveryIntervalAndStopsOnce) {
  Link link;
  EXPECT_TRUE(link.client->Stop(Background()).has_value());  // before Start: nothing
  ASSERT_TRUE(link.client->Start(Background()));
  // The second Start must not begin another loop, or one interval would produce two
  // synchronisations.
  ASSERT_TRUE(link.client->Start(Background()));
  // The loop has to arm its timer before the clock moves. An earlier Advance would pass unnoticed
  // and the tick would not come.
  ASSERT_TRUE(link.clock.WaitForArmed(1));
  // No interval is configured, so the default of 30 seconds applies.
  link.clock.Advance(30s);
  // An empty set is synchronised too.
  for (int i = 0; i < 3000 && link.counting->syncs.load() < 1; ++i)
    std::this_thread::yield(), std::this_thread::sleep_for(1ms);
  EXPECT_EQ(link.counting->syncs.load(), 1);
  EXPECT_TRUE(link.client->Stop(Background()).has_value());
  EXPECT_TRUE(link.client->Stop(Background()).has_value());
  // Three stops were made, but one message is logged: the stop before Start and the repeated one
  // stay silent.
  EXPECT_EQ(link.log.Count("aggregator-client is stopped"), 1u);
}

// An empty value takes the 30 second default quietly. "0s" and "-2m" parse but are not positive,
// so they fall back to the default with a log line, which makes the two counted at the end. Text
// that does not parse is an error and not a fallback.
TEST(AggregatorV1Client, SynchronisationIntervalSetting) {
  test::CaptureLogger log;
  struct Case {
    std::string text;
    std::optional<Duration> want;  // nothing: an error
  } cases[] = {{"", 30s}, {"5s", 5s}, {"0s", 30s}, {"-2m", 30s}, {"soon", std::nullopt}};
  for (const auto& c : cases) {
    runtime::Vars vars;
    vars.Set("FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL", c.text);
    auto d = SynchronizationInterval(vars, *log.logger);
    if (!c.want) {
      ASSERT_FALSE(d.has_value()) << c.text;
      EXPECT_NE(d.error().message().find("Failed to parse FQ_AGGREGATOR_SYNCHRONIZATION_INTERVAL="),
                std::string::npos);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, *c.want) << c.text;
  }
  EXPECT_EQ(log.Count("is not positive"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Server

TEST(AggregatorV1Server, RunServerSaysWhereItListens) {
  for (const std::string address : {"127.0.0.1", ""}) {
    SCOPED_TRACE("on '" + address + "'");
    test::CaptureLogger log;
    ServerView view{.logger = log.logger};
    auto served = RunServer({.ctx = Background(), .port = "0", .view = view, .address = address});
    ASSERT_TRUE(served.has_value()) << served.error().message();
    test::ExpectSaysWhereItListens(log, "aggregator-server", address, (*served)->Port());
    (*served)->Close();
    (void)(*served)->server()->Stop(Background());
  }
}

TEST(AggregatorV1Server, PingsDuringStartUpAreRefusedAndNotListed) {
  Link link;
  link.startup->store(1);
  v1::PingRequest ping;
  ping.set_host("p1");
  auto refused = link.client->Ping(Background(), ping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("startup is not finished yet"), std::string::npos);
  auto h = link.server().Health();
  // A refused ping must leave no trace in the list of hosts.
  EXPECT_TRUE(h.Metrics.Find("acknowledged-hosts")->AsMap()->empty());

  link.startup->store(0);
  auto pong = link.client->Ping(Background(), ping);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->host(), "aggregator-host");
  h = link.server().Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "aggregator-server");
  EXPECT_TRUE(h.Metrics.Find("acknowledged-hosts")->AsMap()->Find("p1") != nullptr);
  // Reading Health empties the host list, so the second reading shows no hosts. That is why the
  // checks above work on a saved copy instead of calling Health again.
  EXPECT_TRUE(link.server().Health().Metrics.Find("acknowledged-hosts")->AsMap()->empty());
}

// The prefix is cut at its last '|': "t|h|File|app.count" gives the group "t|h|File", mapped to
// "L", and the name "app.count", so the scope is "L|app.count". A key in the request replaces that
// scope as a whole. An unmapped group answers status 1 with no event, and a prefix without a pipe
// is an error.
TEST(AggregatorV1Server, HistogramStatKeys) {
  Link link;
  link.server().source_map().AddSourceMapping("t|h|File", "L");
  struct Case {
    std::string prefix;
    std::optional<std::string> hist_key;
    int status;
    std::string scope;  // empty: nothing emitted
    std::string error;
  } cases[] = {
      {"t|h|File|app.count", std::nullopt, 0, "L|app.count", ""},
      {"t|h|File|app.count", "K|x", 0, "K|x", ""},
      {"t|other|File|app.count", std::nullopt, 1, "", ""},
      {"nobar", std::nullopt, 0, "", "invalid statNamePrefix: \"nobar\". It doesn't have pipe '|'"},
  };
  for (const auto& c : cases) {
    auto rec = std::make_shared<Recorder>();
    // Cases that expect no event listen on "*" because they have no scope of their own to name.
    const std::string scope = c.scope.empty() ? "*" : c.scope;
    ASSERT_TRUE(link.events->Subscribe(model::kHistogramStatsReceivedEvent, scope, rec));
    v1::AddToHistogramRequest r;
    r.set_stat_name_prefix(c.prefix);
    // The info message is set just for cases that have a key, so the others test a request where
    // it is absent.
    if (c.hist_key) r.mutable_stats_hist_info()->set_key(*c.hist_key);
    auto got = link.server().AddToHistogram(Background(), r);
    // Unsubscribed before the checks, because a case that expects an error leaves the iteration
    // early.
    link.events->Unsubscribe(model::kHistogramStatsReceivedEvent, scope, *rec);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.prefix;
    EXPECT_EQ(got->status(), c.status) << c.prefix;
    EXPECT_EQ(rec->Events().size(), c.scope.empty() ? 0u : 1u) << c.prefix;
  }
}

TEST(AggregatorV1Server, AlertsAreNumberedFromTheStartAndKeptTenMinutes) {
  Link link;
  // The fake clock stands still until a test advances it, so this equals the time at which the
  // server was built and with it the first alert number.
  const int64_t start =
      std::chrono::duration_cast<std::chrono::milliseconds>(link.clock.Now().time_since_epoch())
          .count();
  // Sends an alert whose timestamp lies age_ms before the current fake time, straight to the
  // server as an event.
  auto alert = [&](int64_t age_ms, std::string name) {
    model::AlertRecord a;
    a.MetricName = std::move(name);
    a.Timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(link.clock.Now().time_since_epoch())
            .count() -
        age_ms;
    link.server().ProcessEvent(
        {.Type = std::string(model::kAlertTriggeredEvent), .Scope = "", .Payload = std::move(a)});
  };
  alert(0, "a");
  alert(kAlertRetentionMillis, "too-old");  // arrives at the limit: not stored, no number
  alert(1, "b");
  v1::GetAlertsRequest req;
  auto all = link.client->GetAlerts(Background(), req);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->alerts_size(), 2);
  EXPECT_EQ(all->alerts(0).metric_name(), "a");
  // "a" gets start and "b" gets start + 1, so the next number is start + 2. The refused alert did
  // not use up a number.
  EXPECT_EQ(all->next_seq_no(), start + 2);

  req.set_from_seq_no(all->next_seq_no());
  // Asking from the returned number yields nothing until a new alert arrives, which is how a
  // caller polls without repeats.
  EXPECT_EQ(link.client->GetAlerts(Background(), req)->alerts_size(), 0);

  // "a" is exactly 10 minutes old now and stays; one more millisecond drops it.
  link.clock.Advance(std::chrono::milliseconds(kAlertRetentionMillis));
  alert(0, "c");
  req.set_from_seq_no(0);
  // "b" was stamped 1 ms before "a", so it is now 1 ms past the limit and gone. The limit is
  // treated differently in the two places: an alert arriving at exactly that age is refused, while
  // a stored one of that age stays.
  EXPECT_EQ(link.client->GetAlerts(Background(), req)->alerts_size(), 2);  // a and c
  link.clock.Advance(1ms);
  alert(0, "d");
  auto last = link.client->GetAlerts(Background(), req);
  ASSERT_EQ(last->alerts_size(), 2);  // c and d
  EXPECT_EQ(last->alerts(0).metric_name(), "c");
  // "c" and "d" took start + 2 and start + 3. Numbers keep rising even though older alerts have
  // been dropped.
  EXPECT_EQ(last->next_seq_no(), start + 4);

  link.server().ProcessEvent(
      {.Type = std::string(model::kAlertTriggeredEvent), .Scope = "", .Payload = 7});
  EXPECT_TRUE(link.log.Has("Invalid payload type for AlertTriggeredEvent"));
}

// The server compares the set it is sent with the one it holds for that host. Definitions in both
// are reported changed, new ones added, and missing ones removed. The event totals in this test
// are cumulative.
TEST(AggregatorV1Server, SynchronisationDiffsAgainstTheHeldSet) {
  Link link;
  auto added = link.Subscribe(model::kRemotePipelineDefAddedEvent);
  auto removed = link.Subscribe(model::kRemotePipelineDefRemovedEvent);
  auto changed = link.Subscribe(model::kRemotePipelineDefChangedEvent);
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), Add("/a")).has_value());
  ASSERT_TRUE(link.client->AddPipelineDef(Background(), Add("/b")).has_value());
  EXPECT_EQ(added->Events().size(), 2u);

  // The same set: every definition reported changed, none observed.
  auto same = link.client->Synchronize();
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->acquired_count(), 2);
  EXPECT_EQ(same->observed_count(), 0);
  EXPECT_EQ(changed->Events().size(), 2u);

  // A new definition the aggregator never saw, and one that went away.
  v1::SynchronizePipelineDefsRequest sync;
  sync.set_host("p1");
  ::aggregator::PipelineDef def;
  *def.mutable_source() = File("/c");
  def.set_workflow("wf");
  (*sync.mutable_pipeline_defs())[PipelineKey(def.source(), "wf")] = def;
  // Held are "/a" and "/b", sent is "/c": one acquired, one observed. Added goes from 2 to 3 and
  // removed from 0 to 2.
  auto diff = link.server().SynchronizePipelineDefs(Background(), sync);
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(diff->acquired_count(), 1);
  EXPECT_EQ(diff->observed_count(), 1);
  EXPECT_EQ(added->Events().size(), 3u);
  EXPECT_EQ(removed->Events().size(), 2u);

  // Empty: everything of the host goes.
  v1::SynchronizePipelineDefsRequest empty;
  empty.set_host("p1");
  auto gone = link.server().SynchronizePipelineDefs(Background(), empty);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->acquired_count(), 0);
  // "/c" was the one definition left, so the removals go from 2 to 3.
  EXPECT_EQ(removed->Events().size(), 3u);

  // A host never seen still gets its removal event.
  v1::RemovePipelineDefRequest unknown;
  unknown.set_host("never");
  *unknown.mutable_source() = File("/x");
  ASSERT_TRUE(link.server().RemovePipelineDef(Background(), unknown).has_value());
  EXPECT_EQ(removed->Events().size(), 4u);
}

TEST(AggregatorV1Server, MappingEventsFillTheSourceMap) {
  Link link;
  // The events are emitted in SyncMode, so the source map can be checked right after each one.
  auto emit = [&](std::string_view type, model::Payload p) {
    link.events->Emit(
        {.Type = std::string(type), .Scope = "", .Payload = std::move(p), .SyncMode = true});
  };
  emit(model::kLogicalSourceGroupMappingEvent,
       std::map<std::string, std::string>{{"g1", "L1"}, {"g2", "L2"}});
  EXPECT_EQ(link.server().source_map().GetSourceMapping("g1"), "L1");
  emit(model::kLogicalSourceGroupUnmappingEvent, std::map<std::string, std::string>{{"g1", "L1"}});
  EXPECT_FALSE(link.server().source_map().GetSourceMapping("g1").has_value());
  // Unmapping takes out just the groups it names; "g2" is left as it was.
  EXPECT_EQ(link.server().source_map().GetSourceMapping("g2"), "L2");
  // A payload that is not a map is logged and skipped.
  emit(model::kLogicalSourceGroupMappingEvent, std::string("g3"));
  EXPECT_TRUE(link.log.Has("Invalid payload type for LogicalSourceGroupMappingEvent"));
}

// Covers persistence switched on without a path, a path whose folder does not exist, and an
// interval that does not parse. Each is returned as an error by NewServer.
TEST(AggregatorV1Server, ConstructionErrors) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string error;
  } cases[] = {
      {{{"FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE", "1"}},
       "FQ_AGGREGATOR_SRC_MAP_PATH must be set when agent is running in 'aggregator' mode"},
      {{{"FQ_AGGREGATOR_ENABLE_SOURCE_MAPPING_PERSISTENCE", "1"},
        {"FQ_AGGREGATOR_SRC_MAP_PATH", "/no/such/folder/map.json"}},
       "failed to create aggregator sourcemap provider: given aggregator sourcemap path "
       "directory \"/no/such/folder\" does not exist or not accessible"},
      {{{"FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL", "later"}},
       "failed to parse FQ_AGGREGATOR_TEST_SEND_ERROR_INTERVAL: \"later\""},
  };
  for (const auto& c : cases) {
    runtime::Vars vars;
    for (const auto& [k, v] : c.vars) vars.Set(k, v);
    auto s = NewServer(Background(), {.vars = &vars}, 0);
    ASSERT_FALSE(s.has_value()) << c.error;
    // Compares the beginning of the message, since a cause may follow it.
    EXPECT_EQ(s.error().message().substr(0, c.error.size()), c.error);
  }
  // A taken port is an error of the run, not the end of the process.
  Link link;
  // The link's server still holds this port, so the second bind has to fail.
  auto again = RunServer({.ctx = Background(),
                          .port = std::to_string(link.running->Port()),
                          .view = {.vars = &link.vars},
                          .address = "127.0.0.1"});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("Failed to start aggregator server, err: "),
            std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Source map

TEST(AggregatorSourceMap, LookupsAreCountedAndReported) {
  auto map = NewSourceMapProvider({});
  ASSERT_TRUE(map.has_value());
  auto& m = **map;
  // With no lookups yet the ratio is 0, not the result of dividing zero by zero.
  EXPECT_EQ(m.Health().Metrics.Find("hit_ratio_last_ten_minute")->WidenFloat(), 0.0);
  ASSERT_TRUE(m.Start(Background()));
  m.AddSourceMapping("g", "L");
  EXPECT_EQ(m.GetSourceMapping("g"), "L");
  // Removing a group that was not added is harmless and does not count as a lookup, as the totals
  // below show.
  m.RemoveSourceMapping("never-added");
  m.RemoveSourceMapping("g");
  EXPECT_FALSE(m.GetSourceMapping("g").has_value());
  EXPECT_FALSE(m.GetSourceMapping("h").has_value());
  auto h = m.Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "aggregator_sourcemap_provider");
  EXPECT_EQ(h.Metrics.Find("running")->AsBool(), true);
  // This text means that no error has been recorded.
  EXPECT_EQ(h.Metrics.Find("last_error")->AsText(), "<nil>");
  EXPECT_EQ(h.Metrics.Find("sourcemap_hit.count")->WidenFloat(), 1.0);
  EXPECT_EQ(h.Metrics.Find("sourcemap_miss.count")->WidenFloat(), 2.0);
  // One hit for "g" and two misses, for the removed "g" and the unknown "h", give 1 / 3.
  EXPECT_NEAR(*h.Metrics.Find("hit_ratio_last_ten_minute")->WidenFloat(), 1.0 / 3, 1e-9);
  for (const char* key :
       {"error.count", "success.count", "error_1m.count.one_minute", "success_1m.count.one_minute"})
    EXPECT_NE(h.Metrics.Find(key), nullptr) << key;
  EXPECT_TRUE(m.Stop(Background()).has_value());
  EXPECT_EQ(m.Health().Metrics.Find("running")->AsBool(), false);
}

// Gives a test its own folder and deletes it with its contents at the end, even when an ASSERT
// leaves the test early.
struct TempDir {
  TempDir() {
    // mkdtemp overwrites the X characters in place, so it needs a writable array. The result
    // points into that array and is copied into path before the array goes away.
    char tmpl[] = "/tmp/fq-srcmap-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string File(std::string_view name) const { return path + "/" + std::string(name); }
  std::string path;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails instead of crashing.
std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AggregatorSourceMap, PersistsTheTableAcrossRuns) {
  TempDir dir;
  const std::string path = dir.File("map.json");
  test::CaptureLogger log;
  FakeClock clock;
  {
    // The path is deliberately untidy, with a double slash and "./", and must lead to the same
    // file as the plain one. A missing file is logged and does not stop the construction.
    auto map = NewSourceMapProvider({.logger = log.logger, .clock = &clock},
                                    {WithPersistence(dir.path + "//./map.json", 5s)});
    ASSERT_TRUE(map.has_value());
    EXPECT_TRUE(log.Has("failed to find previous aggregator sourcemap file"));
    EXPECT_TRUE((*map)->Start(Background()));
    EXPECT_TRUE((*map)->Start(Background()));
    (*map)->AddSourceMapping("g", "L");
    // The clock is not advanced in this test, so no tick can have written the file. Stopping has
    // to save the table.
    EXPECT_TRUE((*map)->Stop(Background()).has_value());
    EXPECT_TRUE((*map)->Stop(Background()).has_value());
  }
  EXPECT_EQ(Read(path), R"({"g":"L"})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto again =
      NewSourceMapProvider({.logger = log.logger, .clock = &clock}, {WithPersistence(path, 5s)});
  ASSERT_TRUE(again.has_value());
  // The table is loaded during construction, so the lookup works without Start.
  EXPECT_EQ((*again)->GetSourceMapping("g"), "L");
}

// Bad contents must not block a start; the table just begins empty. "null" is valid JSON and
// counts as an empty table without a message, so four inputs give three log lines: an array,
// broken JSON and a value that is not a string.
TEST(AggregatorSourceMap, UnreadableFilesStartEmpty) {
  TempDir dir;
  test::CaptureLogger log;
  for (const char* content : {"null", "[1,2]", "{not json", R"({"g": 3})"}) {
    const std::string path = dir.File("map.json");
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the provider reads it.
    std::ofstream(path) << content;
    auto map = NewSourceMapProvider({.logger = log.logger}, {WithPersistence(path, 5s)});
    ASSERT_TRUE(map.has_value()) << content;
    EXPECT_FALSE((*map)->GetSourceMapping("g").has_value()) << content;
  }
  EXPECT_EQ(log.Count("failed to unmarshal contents from aggregator sourcemap file"), 3u);
}

TEST(AggregatorSourceMap, AFailedSaveIsRememberedAfterALaterSuccess) {
  TempDir dir;
  const std::string path = dir.File("map.json");
  // A folder in the file's place: the replacement cannot land.
  std::filesystem::create_directory(path);
  // An entry inside keeps the folder from being empty, so it cannot simply be replaced.
  std::filesystem::create_directory(path + "/keep");
  test::CaptureLogger log;
  auto map = NewSourceMapProvider({.logger = log.logger}, {WithPersistence(path, 5s)});
  ASSERT_TRUE(map.has_value());
  (*map)->Save();
  // With the folder gone the second save can succeed.
  std::filesystem::remove_all(path);
  (*map)->Save();
  auto h = (*map)->Health();
  EXPECT_EQ(h.Metrics.Find("error.count")->WidenFloat(), 1.0);
  EXPECT_EQ(h.Metrics.Find("success.count")->WidenFloat(), 1.0);
  // A later success raises its own counter but does not clear the last error, so Health still
  // tells that a save once failed.
  EXPECT_NE(h.Metrics.Find("last_error")->AsText(), "<nil>");
  EXPECT_TRUE(log.Has("failed to write sourcemap file"));
}

TEST(AggregatorSourceMap, TicksWriteTheFile) {
  TempDir dir;
  const std::string path = dir.File("map.json");
  FakeClock clock;
  auto map = NewSourceMapProvider({.clock = &clock}, {WithPersistence(path, 5s)});
  ASSERT_TRUE(map.has_value());
  (*map)->AddSourceMapping("a", "A");
  ASSERT_TRUE((*map)->Start(Background()));
  // The timer must be armed before the clock moves, or the tick would be missed.
  ASSERT_TRUE(clock.WaitForArmed(1));
  clock.Advance(5s);
  bool written = false;
  for (int i = 0; i < 30000 && !written; ++i) {
    // The success count is polled because the save runs on the provider's own thread. The wait is
    // in real time, about 30 seconds at the least before it gives up.
    written = (*map)->Health().Metrics.Find("success.count")->WidenFloat() >= 1.0;
    if (!written) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(written);
  // Read before Stop, so the contents come from the tick and not from the save made when stopping.
  EXPECT_EQ(Read(path), R"({"a":"A"})");
  EXPECT_TRUE((*map)->Stop(Background()).has_value());
}

}  // namespace
}  // namespace fq::workflow::aggregator
