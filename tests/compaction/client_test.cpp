// The compaction client through a seam of connection operations: registration rules, request
// batching, the destination list, outage announcements; and, over loopback gRPC, the client
// streaming to the real server, storage manager and Avro files.
#include "fq/compaction/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "compaction/fixtures.h"
#include "fq/codec/json.h"
#include "fq/compaction/server/server.h"
#include "fq/compaction/server/storage.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::compaction::client {
namespace {

using ::testing::HasSubstr;
using compaction::testing::Eventually;

class FakeConn final : public Connection {};

class RecordingStream final : public ClientStream {
 public:
  Result<void> Send(const Request& r) override {
    if (hold_next_send.exchange(false)) {
      (void)holding.TrySend(true);
      (void)release.Receive(Context());
    }
    (void)sent.Send(Context(), r);
    return Ok();
  }
  Result<ServerMessage> Recv() override {
    auto got = syncs.Receive(Context());
    if (!got) {
      if (broken.load()) return Errorf("rpc error: code = 14 desc = Socket closed");
      return ErrStreamEnded();
    }
    return *got;
  }
  // A compactor that owes nothing ends the stream once the agent's end is seen.
  void CloseSend() override {
    if (end_on_close_send) syncs.Close();
  }
  bool end_on_close_send = true;
  void Cancel() override { syncs.Close(); }
  // The compactor goes away: the stream breaks.
  void Break() {
    broken = true;
    syncs.Close();
  }
  std::atomic<bool> broken = false;
  Channel<Request> sent{1000};
  // What the compactor sends: a sync request, or confirmations.
  Channel<ServerMessage> syncs{10};
  // The next Send waits for `release`, announcing on `holding` that it waits.
  std::atomic<bool> hold_next_send = false;
  Channel<bool> holding{1};
  Channel<bool> release{1};
};

// The raw lines of the records of every group sent so far.
std::vector<std::string> SentLines(RecordingStream& stream) {
  std::vector<std::string> lines;
  while (auto r = stream.sent.TryReceive()) {
    for (const DataGroup& g : r->groups) {
      auto decoded = DecodeRecords(DataKind::kArchiveLogPayload, g.data);
      EXPECT_TRUE(decoded) << g.data;
      if (!decoded) continue;
      for (const Record& rec : *decoded) lines.push_back(std::get<model::ArchiveLogPayload>(rec).Raw);
    }
  }
  return lines;
}

// How the acknowledgements a test made ended.
struct AckCount {
  std::atomic<int> finished{0}, abandoned{0};
  model::CompletionRef Make() {
    return std::make_shared<model::Completion>([this](bool gave_up) { ++(gave_up ? abandoned : finished); });
  }
  int Ended() const { return finished.load() + abandoned.load(); }
};

model::CompactDataItem Item(int i) {
  model::CompactDataItem it;
  it.DestinationPath = "logs/";
  it.Size = 1;
  it.Data = std::make_shared<const model::ArchiveLogPayload>(compaction::testing::Payload(i));
  return it;
}

class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& e) override {
    if (const bool* up = e.Payload.As<bool>()) (void)events.Send(Context(), *up);
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
  Channel<bool> events{1000};
};

// Connection states handed to the monitor one by one; without a new one the state stays.
class Fixture : public ::testing::Test {
 protected:
  void Make() {
    CompactClientConfig cfg;
    cfg.orgID = "org";
    cfg.apiKey = std::string(compaction::testing::kKey);
    cfg.tag = "prod";
    cfg.host = "h1";
    cfg.confVersion = 1700000000000;
    cfg.serverAddr = "compactor:9100";
    cfg.eventMgr = events;
    cfg.healthMgr = std::make_shared<model::NoOpHealthManagerImpl>();
    cfg.logger = log.logger;
    cfg.clock = &clock;
    cfg.groupJsonBytes = group_json_bytes;
    cfg.maxRequestQueueSize = max_requests;
    cfg.ops.open = [this](const std::string&) -> Result<std::shared_ptr<Connection>> {
      ++opened;
      return std::shared_ptr<Connection>(std::make_shared<FakeConn>());
    };
    cfg.ops.close = [this](const std::shared_ptr<Connection>&) { ++closed; };
    cfg.ops.create_stream =
        [this](const std::shared_ptr<Connection>&) -> Result<std::shared_ptr<ClientStream>> {
      std::lock_guard lock(stream_mu);
      ++streams;
      return stream;
    };
    cfg.ops.read_state = [this](const std::shared_ptr<Connection>&, ConnState last,
                                const Context& stop) {
      if (state_wait_on_clock) {
        // As a channel waits: up to 5 s for a change, here of the fake clock, or the stop.
        (void)clock.Sleep(stop, std::chrono::seconds(5));
        return std::pair<bool, ConnState>(false, last);
      }
      auto next = states.ReceiveFor(std::chrono::milliseconds(20), stop);
      return next ? std::pair<bool, ConnState>(*next != last, *next)
                  : std::pair<bool, ConnState>(false, last);
    };
    cfg.ops.connect = [](const std::shared_ptr<Connection>&) {};
    auto c = CompactClient::New(std::move(cfg));
    ASSERT_TRUE(c);
    client = *c;
  }
  void TearDown() override {
    if (client) (void)client->Stop(Context());
  }
  // The FQ destination "alpha" and a started client with one source feeding it, connected.
  std::shared_ptr<Channel<model::CompactDataItem>> StartWithSource(bool immediate) {
    Make();
    EXPECT_TRUE(client->RegisterFQDestination("alpha", "archive", "ArchiveLogPayload",
                                              std::chrono::seconds(60), 1000));
    auto items = std::make_shared<Channel<model::CompactDataItem>>(1000);
    EXPECT_TRUE(client->RegisterSource("src", "alpha", "ArchiveLogPayload", immediate, items));
    EXPECT_TRUE(client->Start(Background()));
    states.TrySend(ConnState::kReady);
    EXPECT_TRUE(Eventually([&] { return client->Health().Status == "ok"; }));
    return items;
  }
  // Advances one send cycle and waits until the run loop has sent or skipped.
  void Cycle() {
    const size_t before = log.Count("compact-client: skip sending") + log.Count("Sending up-to");
    clock.Advance(std::chrono::seconds(2));
    ASSERT_TRUE(Eventually([&] {
      return log.Count("compact-client: skip sending") + log.Count("Sending up-to") > before;
    }));
  }

  test::CaptureLogger log{{.trace = true}};
  size_t group_json_bytes = kGroupJsonBytes;
  int max_requests = 0;
  bool state_wait_on_clock = false;
  FakeClock clock;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::mutex stream_mu;  // over `stream`, the one the next Upload call gets
  std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
  Channel<ConnState> states{100};
  std::atomic<int> opened{0}, closed{0}, streams{0};
  std::shared_ptr<CompactClient> client;
};

TEST_F(Fixture, RegistrationRefusesUnknownTypesAndDestinations) {
  Make();
  auto bad = client->RegisterFQDestination("fq-archive", "archive", "archive",
                                           std::chrono::seconds(60), 1000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unsupported data type archive, supported types are [ArchiveLogPayload,DataPoint]");
  auto items = std::make_shared<Channel<model::CompactDataItem>>(10);
  auto orphan = client->RegisterSource("src", "nowhere", "ArchiveLogPayload", false, items);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(),
            "can't register source src for compaction because its destination nowhere doesn't "
            "support compaction");
  EXPECT_EQ(client->Health().Metrics["error_rate"].WidenSigned(), 2);
}

TEST_F(Fixture, BatchesByDeclaredSizeAndSendsTheSortedDestinationListFirst) {
  Make();
  model::S3DestinationConf conf;
  conf.Bucket = "b";
  conf.AWSSecretKey = "secret";
  ASSERT_TRUE(client->RegisterDestination("zeta", "ArchiveLogPayload",
                                          std::chrono::milliseconds(1900), 5000, conf,
                                          std::nullopt, true, "http://s3.local"));
  ASSERT_TRUE(client->RegisterFQDestination("alpha", "archive", "ArchiveLogPayload",
                                            std::chrono::seconds(60), 1000));
  auto items = std::make_shared<Channel<model::CompactDataItem>>(1000);
  ASSERT_TRUE(client->RegisterSource("src", "zeta", "ArchiveLogPayload", true, items));
  EXPECT_TRUE(client->Start(Background()));
  states.TrySend(ConnState::kReady);
  ASSERT_TRUE(Eventually([&] { return client->Health().Status == "ok"; }));

  // One item declaring 40 MiB of 100 values: three requests of 34, 34 and 32 values.
  model::CompactDataItem big;
  big.DestinationPath = "logs/{YEAR}/";
  big.Size = 40 * 1024 * 1024;
  // Immediate mode hands on item by item, so the values go as one record per item: send the
  // hundred as one batch through a buffered source instead.
  auto batch = std::make_shared<Channel<model::CompactDataItem>>(1000);
  ASSERT_TRUE(client->RegisterSource("batch", "zeta", "ArchiveLogPayload", false, batch));
  for (int i = 0; i < 100; ++i) {
    model::CompactDataItem it;
    it.DestinationPath = "logs/";
    it.Size = i == 0 ? 40 * 1024 * 1024 : 0;
    it.Data = std::make_shared<const model::ArchiveLogPayload>(compaction::testing::Payload(i));
    ASSERT_TRUE(batch->Send(Context(), it));
  }
  // The first item alone passes the 2 MiB flush size; the rest go at the 5 s tick.
  ASSERT_TRUE(Eventually([&] { return log.Count("because pending data size reaches") == 1; }));
  // The sink's 5 s tick hands on the rest (the sink re-arms its ticker on its own task).
  for (int i = 0; i < 30 && log.Count("compact-client: Received data:") < 2; ++i) {
    clock.Advance(std::chrono::seconds(1));
    Eventually([&] { return log.Count("compact-client: Received data:") >= 2; },
               std::chrono::milliseconds(100));
  }
  ASSERT_GE(log.Count("compact-client: Received data:"), 2u);
  std::vector<Request> sent;
  for (int cycle = 0; cycle < 4 && sent.size() < 3; ++cycle) {
    Cycle();
    while (auto r = stream->sent.TryReceive()) sent.push_back(*r);
  }
  ASSERT_GE(sent.size(), 2u);
  // The oldest request carries every destination, sorted by name, the flush interval cut.
  ASSERT_EQ(sent[0].destinations.size(), 2u);
  EXPECT_EQ(sent[0].destinations[0].name, "alpha");
  EXPECT_EQ(sent[0].destinations[1].name, "zeta");
  EXPECT_EQ(sent[0].destinations[1].flush_interval_seconds, 1);
  EXPECT_EQ(sent[0].destinations[1].disable_ssl, std::optional<bool>(true));
  EXPECT_FALSE(sent[0].destinations[1].s3_force_path_style.has_value());
  EXPECT_EQ(sent[0].destinations[1].endpoint, "http://s3.local");
  EXPECT_EQ(sent[0].org_id, "org");
  EXPECT_EQ(sent[0].config_version, 1700000000000);
  int64_t records = 0;
  for (const Request& r : sent) {
    for (const DataGroup& g : r.groups) {
      auto decoded = DecodeRecords(DataKind::kArchiveLogPayload, g.data);
      ASSERT_TRUE(decoded);
      records += static_cast<int64_t>(decoded->size());
    }
  }
  EXPECT_EQ(records, client->RecordsSent());
  for (const auto& line : log.Messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
  items->Close();
  batch->Close();
}

TEST_F(Fixture, AGroupIsCutWhenItsJsonPassesTheLimitWhateverTheDeclaredSize) {
  group_json_bytes = 2048;
  auto batch = StartWithSource(false);
  // A hundred records declaring one byte each: one group by size, several by their text.
  for (int i = 0; i < 100; ++i) {
    model::CompactDataItem it;
    it.DestinationPath = "logs/";
    it.Size = 1;
    it.Data = std::make_shared<const model::ArchiveLogPayload>(compaction::testing::Payload(i));
    ASSERT_TRUE(batch->Send(Context(), it));
  }
  for (int i = 0; i < 30 && log.Count("compact-client: Received data:") < 1; ++i) {
    clock.Advance(std::chrono::seconds(1));
    Eventually([&] { return log.Count("compact-client: Received data:") >= 1; },
               std::chrono::milliseconds(100));
  }
  ASSERT_GE(log.Count("compact-client: Received data:"), 1u);
  std::vector<DataGroup> groups;
  int64_t records = 0;
  for (int cycle = 0; cycle < 20 && records < 100; ++cycle) {
    Cycle();
    while (auto r = stream->sent.TryReceive()) {
      for (DataGroup& g : r->groups) {
        auto decoded = DecodeRecords(DataKind::kArchiveLogPayload, g.data);
        ASSERT_TRUE(decoded) << g.data;
        records += static_cast<int64_t>(decoded->size());
        groups.push_back(std::move(g));
      }
    }
  }
  EXPECT_EQ(records, 100);
  EXPECT_GT(groups.size(), 1u);
  for (const DataGroup& g : groups) EXPECT_LE(g.data.size(), 2048u);
  batch->Close();
}

TEST_F(Fixture, AnOutageIsAnnouncedAfterAMinuteAndTheRecoveryOnce) {
  Make();
  EXPECT_TRUE(client->Start(Background()));
  states.TrySend(ConnState::kReady);  // the first Ready is silent
  ASSERT_TRUE(Eventually([&] { return client->Health().Status == "ok"; }));
  states.TrySend(ConnState::kTransientFailure);
  ASSERT_TRUE(Eventually([&] { return log.Has("state changed: READY -> TRANSIENT_FAILURE"); }));
  // The pass after the change has noted since when the connection is down.
  ASSERT_TRUE(Eventually([&] { return log.Has("state didn't change: TRANSIENT_FAILURE"); }));
  EXPECT_FALSE(events->events.TryReceive());
  clock.Advance(std::chrono::seconds(61));
  auto down = events->events.ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(down) << ::testing::PrintToString(log.Messages());
  EXPECT_FALSE(*down);
  states.TrySend(ConnState::kReady);
  // "true" follows once, 0 to 9 s after the recovery.
  std::optional<bool> up;
  for (int i = 0; i < 30 && !up; ++i) {
    clock.Advance(std::chrono::seconds(1));
    while (auto e = events->events.ReceiveFor(std::chrono::milliseconds(50))) {
      if (*e) up = *e;
    }
  }
  ASSERT_TRUE(up);
}

TEST_F(Fixture, TheConnectionIsReplacedEveryFiveMinutes) {
  Make();
  EXPECT_TRUE(client->Start(Background()));
  states.TrySend(ConnState::kReady);
  ASSERT_TRUE(Eventually([&] { return streams.load() == 1; }));
  clock.Advance(std::chrono::seconds(301));
  // The run loop drops its stream and opens one on the new connection; the old one is closed.
  ASSERT_TRUE(Eventually([&] { return streams.load() == 2 && closed.load() == 1; }));
  EXPECT_EQ(opened.load(), 2);
  ASSERT_TRUE(Eventually([&] { return log.Has("rotated, next rotation time"); }));
  EXPECT_TRUE(log.Has("compact-client: connection to compactor:9100 rotated, next rotation time: " +
                      codec::FormatTime(clock.Now() + std::chrono::seconds(300))));
}

// Only a broken stream is a failure: one the agent replaces with its connection, or one the
// compactor finishes after the agent's end, is not.
TEST_F(Fixture, AStreamEndedInOrderIsNoFailureAndABrokenOneIs) {
  auto items = StartWithSource(true);
  auto errors = [&] { return client->Health().Metrics["error_rate"].WidenSigned(); };
  auto replace_stream = [&] {
    auto next = std::make_shared<RecordingStream>();
    std::lock_guard lock(stream_mu);
    return std::exchange(stream, next);
  };
  ASSERT_TRUE(Eventually([&] { return streams.load() == 1; }));
  // Owing nothing, the stream is ended by the agent when its connection is replaced.
  auto first = replace_stream();
  clock.Advance(std::chrono::seconds(301));
  ASSERT_TRUE(Eventually([&] { return streams.load() == 2; }));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: upload stream ended") == 1; }));
  // Owing a confirmation, the stream is half closed and the compactor ends it in order.
  ASSERT_TRUE(items->Send(Context(), Item(1)));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data") == 1; }));
  Cycle();
  std::shared_ptr<RecordingStream> second;
  {
    std::lock_guard lock(stream_mu);
    second = stream;
  }
  ASSERT_TRUE(second->sent.ReceiveFor(std::chrono::seconds(60)));
  replace_stream();
  clock.Advance(std::chrono::seconds(301));
  ASSERT_TRUE(Eventually([&] { return streams.load() == 3; }));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: upload stream ended") == 2; }));
  EXPECT_EQ(errors(), 0);
  EXPECT_FALSE(log.Has("compact-client: Failed to receive from server"));
  // A stream that breaks is.
  std::shared_ptr<RecordingStream> third;
  {
    std::lock_guard lock(stream_mu);
    third = stream;
  }
  third->Break();
  ASSERT_TRUE(Eventually([&] { return log.Has("compact-client: Failed to receive from server"); }));
  EXPECT_EQ(errors(), 1);
  auto health = client->Health();
  ASSERT_TRUE(health.Metrics["last_error"].AsText());
  EXPECT_THAT(std::string(*health.Metrics["last_error"].AsText()), HasSubstr("Socket closed"));
  items->Close();
}

// Between its passes the monitor waits for the connection's state to change (up to 5 s); a stop
// ends that wait instead of waiting it out.
TEST_F(Fixture, AStopEndsTheMonitorsStateWait) {
  state_wait_on_clock = true;
  Make();
  EXPECT_TRUE(client->Start(Background()));
  // The run loop's ticker and the monitor's state wait are armed: the monitor is waiting.
  ASSERT_TRUE(clock.WaitForArmed(2));
  auto stopped = std::async(std::launch::async, [&] { return client->Stop(Context()); });
  const bool ended = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) clock.Advance(std::chrono::seconds(5));  // the wait runs out: the stop can end
  ASSERT_TRUE(ended) << "the stop waited for the state wait to run out";
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(log.Has("compact-client: monitorConnState() stopped"));
  EXPECT_EQ(closed.load(), 1);
}

// The records that waited in the source queue while the requests of a cycle went out join the
// cycle whose tick waited meanwhile: they go without another tick.
TEST_F(Fixture, RecordsWaitingWhenATickComesGoInItsCycle) {
  auto items = StartWithSource(true);
  ASSERT_TRUE(items->Send(Context(), Item(0)));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data:") == 1; }));
  stream->hold_next_send = true;
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(stream->holding.ReceiveFor(std::chrono::seconds(30)));
  // While the cycle's request is held: five more records reach the queue, and the next tick.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(items->Send(Context(), Item(i)));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: output data:") == 6; }));
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(stream->release.Send(Context(), true));
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : SentLines(*stream)) lines.push_back(l);
    return lines.size() >= 6;
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 5"}));
  items->Close();
}

// A record that cannot be encoded drops the group it falls into, with one error line; the
// other groups of the cycle go.
TEST_F(Fixture, ARecordThatCannotBeEncodedDropsItsGroupOnly) {
  group_json_bytes = 600;
  auto batch = StartWithSource(false);
  for (int i = 0; i < 30; ++i) {
    model::CompactDataItem it = Item(i);
    if (i == 12) it.Data = std::shared_ptr<const model::ArchiveLogPayload>();
    ASSERT_TRUE(batch->Send(Context(), it));
  }
  batch->Close();  // the sink hands the batch on as the queue closes
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data:") >= 1; }));
  // Two requests a cycle at least: enough cycles for every group.
  for (int cycle = 0; cycle < 10; ++cycle) Cycle();
  std::vector<std::string> lines;
  ASSERT_TRUE(Eventually([&] {
    for (auto& l : SentLines(*stream)) lines.push_back(l);
    return !lines.empty() && static_cast<int64_t>(lines.size()) == client->RecordsSent();
  }));
  EXPECT_EQ(log.Count("compact-client: Failed to marshal compact data"), 1u);
  // What is missing is one run of records around the one that failed.
  ASSERT_FALSE(lines.empty());
  ASSERT_LT(lines.size(), 29u);
  std::vector<int> got;
  for (const auto& l : lines) got.push_back(std::stoi(l.substr(5)));
  std::vector<int> missing;
  for (int i = 0, k = 0; i < 30; ++i) {
    if (k < static_cast<int>(got.size()) && got[static_cast<size_t>(k)] == i) {
      ++k;
    } else {
      missing.push_back(i);
    }
  }
  ASSERT_FALSE(missing.empty());
  EXPECT_LE(missing.front(), 12);
  EXPECT_GE(missing.back(), 12);
  EXPECT_EQ(missing.back() - missing.front() + 1, static_cast<int>(missing.size()));
}

TEST_F(Fixture, ALineFinishesOnceTheCompactorConfirmsItsRequestAndIsGivenUpAtAStopBefore) {
  auto items = StartWithSource(true);
  AckCount confirmed, unconfirmed;
  auto send = [&](int i, AckCount& acks) {
    const size_t before = log.Count("compact-client: Received data");
    model::CompactDataItem it = Item(i);
    it.Ack = acks.Make();
    ASSERT_TRUE(items->Send(Context(), std::move(it)));
    ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data") > before; }));
    Cycle();
  };
  send(1, confirmed);
  auto first = stream->sent.ReceiveFor(std::chrono::seconds(60));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  EXPECT_EQ(confirmed.Ended(), 0);  // sent is not confirmed
  // A sync request confirms nothing; the confirmation finishes the line, and once only.
  ASSERT_TRUE(stream->syncs.Send(Context(), ServerMessage{}));
  ASSERT_TRUE(stream->syncs.Send(Context(), ServerMessage{{1, 7}}));
  ASSERT_TRUE(stream->syncs.Send(Context(), ServerMessage{{1}}));
  ASSERT_TRUE(Eventually([&] { return client->RecordsConfirmed() == 1; }));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: server confirmed") == 2; }));
  EXPECT_EQ(confirmed.finished.load(), 1);

  send(2, unconfirmed);
  auto second = stream->sent.ReceiveFor(std::chrono::seconds(60));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
  items->Close();
  ASSERT_TRUE(client->Stop(Context()));
  EXPECT_EQ(unconfirmed.abandoned.load(), 1);
  EXPECT_EQ(unconfirmed.finished.load(), 0);
  EXPECT_EQ(confirmed.finished.load(), 1);
  EXPECT_EQ(confirmed.abandoned.load(), 0);
  EXPECT_EQ(client->RecordsConfirmed(), 1);
}

// A compactor of an earlier version never confirms and says so by leaving `confirms` unset:
// what waited is delivered then, and later requests as they are sent, so nothing holds back.
TEST_F(Fixture, ACompactorThatDoesNotConfirmHasTheLinesDeliveredOnceSent) {
  max_requests = 2;
  auto items = StartWithSource(true);
  AckCount acks;
  auto send = [&](int i) {
    const size_t before = log.Count("compact-client: Received data");
    model::CompactDataItem it = Item(i);
    it.Ack = acks.Make();
    ASSERT_TRUE(items->Send(Context(), std::move(it)));
    ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data") > before; }));
    Cycle();
  };
  send(1);
  ASSERT_TRUE(stream->sent.ReceiveFor(std::chrono::seconds(60)));
  EXPECT_EQ(acks.Ended(), 0);
  ASSERT_TRUE(stream->syncs.Send(Context(), ServerMessage{.confirmed = {}, .confirms = false}));
  ASSERT_TRUE(Eventually([&] { return acks.finished.load() == 1; }));
  for (int i = 2; i <= 4; ++i) send(i);
  ASSERT_TRUE(Eventually([&] { return acks.finished.load() == 4; }));
  EXPECT_EQ(SentLines(*stream), (std::vector<std::string>{"line 2", "line 3", "line 4"}));
  EXPECT_FALSE(log.Has("wait for their confirmation"));
  EXPECT_EQ(log.Count("the compactor does not confirm requests"), 1u);
  items->Close();
  ASSERT_TRUE(client->Stop(Context()));
  EXPECT_EQ(acks.abandoned.load(), 0);
  EXPECT_EQ(client->RecordsConfirmed(), 0);
}

// Requests waiting for their confirmation count against the cap of unsent ones: a compactor
// that confirms nothing holds new requests back rather than gathering them in flight.
TEST_F(Fixture, UnconfirmedRequestsHoldBackNewOnes) {
  max_requests = 2;
  auto items = StartWithSource(true);
  auto send = [&](int i) {
    const size_t before = log.Count("compact-client: Received data");
    ASSERT_TRUE(items->Send(Context(), Item(i)));
    ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data") > before; }));
    Cycle();
  };
  send(1);
  send(2);
  send(3);
  EXPECT_EQ(SentLines(*stream), (std::vector<std::string>{"line 1", "line 2"}));
  EXPECT_TRUE(log.Has("compact-client: 2 requests (2 B) wait for their confirmation"));
  ASSERT_TRUE(stream->syncs.Send(Context(), ServerMessage{{1}}));
  ASSERT_TRUE(Eventually([&] { return client->RecordsConfirmed() == 1; }));
  Cycle();
  EXPECT_EQ(SentLines(*stream), (std::vector<std::string>{"line 3"}));
  items->Close();
}

// A stream replaced with its connection still takes the confirmations the compactor owes it, so
// what it carried is neither sent again nor given up.
TEST_F(Fixture, AStreamReplacedWithItsConnectionStillTakesItsConfirmations) {
  auto items = StartWithSource(true);
  auto first = stream;
  first->end_on_close_send = false;
  AckCount acks;
  model::CompactDataItem it = Item(1);
  it.Ack = acks.Make();
  ASSERT_TRUE(items->Send(Context(), std::move(it)));
  ASSERT_TRUE(Eventually([&] { return log.Count("compact-client: Received data") == 1; }));
  Cycle();
  auto sent = first->sent.ReceiveFor(std::chrono::seconds(60));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->groups.size(), 1u);
  auto next = std::make_shared<RecordingStream>();
  {
    std::lock_guard lock(stream_mu);
    stream = next;
  }
  clock.Advance(std::chrono::seconds(301));
  ASSERT_TRUE(Eventually([&] { return streams.load() == 2; }));
  EXPECT_EQ(acks.Ended(), 0);
  ASSERT_TRUE(first->syncs.Send(Context(), ServerMessage{{sent->sequence}}));
  ASSERT_TRUE(Eventually([&] { return acks.finished.load() == 1; }));
  Cycle();
  Cycle();
  while (auto r = next->sent.TryReceive()) EXPECT_TRUE(r->groups.empty()) << "sent again";
  EXPECT_TRUE(first->syncs.closed());  // ended once it owed nothing
  EXPECT_EQ(acks.abandoned.load(), 0);
  EXPECT_EQ(client->RecordsConfirmed(), 1);
  items->Close();
}

class NoStorage final : public server::StorageManager {
 public:
  void AddCompactData(server::StorageItem) override {}
};

// A compactor on loopback and a connection to it through the default operations.
struct Loopback {
  Loopback() {
    EXPECT_TRUE(srv->Start(Background()));
    auto opened = ops.open("127.0.0.1:" + std::to_string(srv->port()));
    EXPECT_TRUE(opened);
    if (opened) conn = *opened;
  }
  ~Loopback() {
    if (conn) ops.close(conn);
    (void)srv->Stop(Context());
  }
  test::CaptureLogger log;
  std::shared_ptr<server::CompactServer> srv = server::CompactServer::New(
      0, std::make_shared<NoStorage>(), log.logger, nullptr, server::ServerSecurity{.insecure = true});
  ConnectionOps ops = DefaultConnectionOps(ClientSecurity{"", "", true}, log.logger);
  std::shared_ptr<Connection> conn;
};

// A connection opened by the default operations starts connecting at once, without a call.
TEST(CompactConnection, OpeningDialsInTheBackground) {
  Loopback loop;
  ASSERT_TRUE(loop.conn);
  ConnState state = ConnState::kIdle;
  // Each look waits at most 5 s for a change; an idle connection would stay idle.
  for (int i = 0; i < 6 && state != ConnState::kReady; ++i) {
    state = loop.ops.read_state(loop.conn, state, Context()).second;
  }
  EXPECT_EQ(state, ConnState::kReady);
}

// The agent's end of a stream tells an end in order from a break: the compactor finishes in
// order a stream whose requests the agent ended, and a compactor that goes away breaks it.
TEST(CompactConnection, AStreamTheAgentEndsEndsInOrderAndOneTheCompactorDropsBreaks) {
  Loopback loop;
  ASSERT_TRUE(loop.conn);
  const Request request{"org", std::string(compaction::testing::kKey), "h1", 1, {}, {}, 0};

  auto in_order = loop.ops.create_stream(loop.conn);
  ASSERT_TRUE(in_order);
  auto asked = (*in_order)->Recv();  // the compactor asks for the destinations at the start
  ASSERT_TRUE(asked) << asked.error().message();
  EXPECT_TRUE(asked->confirmed.empty());
  ASSERT_TRUE((*in_order)->Send(request));
  (*in_order)->CloseSend();
  auto ended = (*in_order)->Recv();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().Is(ErrStreamEnded())) << ended.error().message();

  auto broken = loop.ops.create_stream(loop.conn);
  ASSERT_TRUE(broken);
  ASSERT_TRUE((*broken)->Recv());
  ASSERT_TRUE((*broken)->Send(request));
  ASSERT_TRUE(loop.srv->Stop(Context()));
  auto lost = (*broken)->Recv();
  ASSERT_FALSE(lost);
  EXPECT_FALSE(lost.error().Is(ErrStreamEnded())) << lost.error().message();
}

TEST(CompactOverGrpc, AClientStreamsToTheServerIntoAvroFiles) {
  test::CaptureLogger log;
  test::TempDir dir("compact-e2e");
  auto checkpoint = std::make_shared<compaction::testing::RecordingCheckpoint>();
  auto uploads = std::make_shared<compaction::testing::RecordingUploads>();
  auto storage = server::DefaultStorageManager::New(dir.path().string(), checkpoint, uploads,
                                                    log.logger, nullptr, {});
  EXPECT_TRUE(storage->Start(Background()));
  auto srv = server::CompactServer::New(0, storage, log.logger, nullptr,
                                        server::ServerSecurity{.token = "t0k", .insecure = true});
  ASSERT_TRUE(srv->Start(Background()));

  auto make = [&](std::string token) {
    CompactClientConfig cfg;
    cfg.orgID = "org";
    cfg.apiKey = std::string(compaction::testing::kKey);
    cfg.tag = "prod";
    cfg.host = "h1";
    cfg.serverAddr = "127.0.0.1:" + std::to_string(srv->port());
    cfg.logger = log.logger;
    cfg.requestIntervalSeconds = 1;
    cfg.ops = DefaultConnectionOps(ClientSecurity{"", std::move(token), true}, log.logger);
    return CompactClient::New(std::move(cfg));
  };
  auto client = make("t0k");
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->RegisterFQDestination("fq-archive", "archive", "ArchiveLogPayload",
                                               std::chrono::seconds(3600), 1 << 30));
  auto items = std::make_shared<Channel<model::CompactDataItem>>(1000);
  ASSERT_TRUE((*client)->RegisterSource("src", "fq-archive", "ArchiveLogPayload", true, items));
  EXPECT_TRUE((*client)->Start(Background()));
  for (int i = 0; i < 250; ++i) {
    model::CompactDataItem it;
    it.DestinationPath = "a/b";
    it.Size = 10;
    it.Data = std::make_shared<const model::ArchiveLogPayload>(compaction::testing::Payload(i));
    ASSERT_TRUE(items->Send(Context(), it));
  }
  ASSERT_TRUE(Eventually([&] { return srv->RecordsReceived() == 250; }))
      << ::testing::PrintToString(log.Messages());
  items->Close();
  ASSERT_TRUE((*client)->Stop(Context()));
  EXPECT_EQ((*client)->RecordsSent(), 250);

  // A client without the token is refused.
  auto intruder = make("wrong");
  ASSERT_TRUE(intruder);
  EXPECT_TRUE((*intruder)->Start(Background()));
  ASSERT_TRUE(Eventually([&] { return log.Has("without a valid token"); }));
  ASSERT_TRUE((*intruder)->Stop(Context()));

  ASSERT_TRUE(srv->Stop(Context()));
  ASSERT_TRUE(storage->Stop(Context()));
  // Listed once the requests waited for their confirmation, and again, closed, at the stop.
  ASSERT_FALSE(checkpoint->Adds().empty());
  const auto files = checkpoint->Adds().back();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].DestPath, "a/b");
  EXPECT_EQ(compaction::testing::BlockCounts(test::ReadFile(files[0].FilePath)),
            (std::vector<int64_t>{100, 100, 50}));
}

// A compactor's storage that keeps what it is handed and never makes it durable.
class HoldingStorage final : public server::StorageManager {
 public:
  void AddCompactData(server::StorageItem item) override {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
  }
  std::mutex mu;
  std::vector<server::StorageItem> items;
};

// A loopback compactor and a client streaming to it. The storage manager runs on a fake clock,
// which the waits move on a second at every look, so requests become durable as time passes.
class OverGrpc : public ::testing::Test {
 protected:
  void TearDown() override {
    if (client) (void)client->Stop(Context());
    for (auto& s : servers) (void)s->Stop(Context());
    if (storage) (void)storage->Stop(Context());
  }
  std::shared_ptr<server::CompactServer> Serve(std::shared_ptr<server::StorageManager> store,
                                               int port = 0) {
    auto srv = server::CompactServer::New(port, std::move(store), log.logger, nullptr,
                                          server::ServerSecurity{.insecure = true});
    EXPECT_TRUE(srv->Start(Background()));
    servers.push_back(srv);
    return srv;
  }
  std::shared_ptr<server::StorageManager> RealStorage() {
    storage = server::DefaultStorageManager::New(dir.path().string(), checkpoint, uploads,
                                                 log.logger, nullptr, {.clock = &clock});
    EXPECT_TRUE(storage->Start(Background()));
    return storage;
  }
  std::shared_ptr<Channel<model::CompactDataItem>> Connect(int port) {
    CompactClientConfig cfg;
    cfg.orgID = "org";
    cfg.apiKey = std::string(compaction::testing::kKey);
    cfg.tag = "prod";
    cfg.host = "h1";
    cfg.serverAddr = "127.0.0.1:" + std::to_string(port);
    cfg.logger = log.logger;
    cfg.requestIntervalSeconds = 1;
    cfg.stopConfirmWait = std::chrono::milliseconds(200);
    cfg.ops = DefaultConnectionOps(ClientSecurity{"", "", true}, log.logger);
    auto made = CompactClient::New(std::move(cfg));
    EXPECT_TRUE(made);
    client = *made;
    EXPECT_TRUE(client->RegisterFQDestination("fq-archive", "archive", "ArchiveLogPayload",
                                              std::chrono::seconds(3600), 1 << 30));
    auto items = std::make_shared<Channel<model::CompactDataItem>>(1000);
    EXPECT_TRUE(client->RegisterSource("src", "fq-archive", "ArchiveLogPayload", true, items));
    EXPECT_TRUE(client->Start(Background()));
    return items;
  }
  // `shares` input shares of `lines` lines each, every line holding its share's acknowledgement.
  void Feed(Channel<model::CompactDataItem>& items, AckCount& acks, int shares, int lines) {
    for (int s = 0; s < shares; ++s) {
      model::CompletionRef ack = acks.Make();
      for (int l = 0; l < lines; ++l) {
        model::CompactDataItem it;
        it.DestinationPath = "a/b";
        it.Size = 10;
        it.Data = std::make_shared<const model::ArchiveLogPayload>(
            compaction::testing::Payload(s * lines + l));
        it.Ack = ack;
        ASSERT_TRUE(items.Send(Context(), std::move(it)));
      }
    }
  }
  bool Eventually(const std::function<bool()>& done) {
    return compaction::testing::Eventually(
        [&] {
          clock.Advance(std::chrono::seconds(1));
          return done();
        },
        std::chrono::seconds(90), std::chrono::milliseconds(10));
  }

  test::CaptureLogger log;
  FakeClock clock;
  test::TempDir dir{"compact-acks"};
  std::shared_ptr<compaction::testing::RecordingCheckpoint> checkpoint =
      std::make_shared<compaction::testing::RecordingCheckpoint>();
  std::shared_ptr<compaction::testing::RecordingUploads> uploads =
      std::make_shared<compaction::testing::RecordingUploads>();
  std::shared_ptr<server::DefaultStorageManager> storage;
  std::vector<std::shared_ptr<server::CompactServer>> servers;
  std::shared_ptr<CompactClient> client;
};

TEST_F(OverGrpc, LinesFinishOnceTheCompactorHasThemDurable) {
  auto srv = Serve(RealStorage());
  auto items = Connect(srv->port());
  AckCount acks;
  Feed(*items, acks, 5, 40);
  ASSERT_TRUE(Eventually([&] { return acks.finished.load() == 5; }))
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(acks.abandoned.load(), 0);
  EXPECT_EQ(client->RecordsConfirmed(), 200);
  EXPECT_EQ(srv->RecordsReceived(), 200);
  // What was confirmed is synced and listed.
  EXPECT_EQ(storage->CheckpointedRecords(), 200);
  items->Close();
  ASSERT_TRUE(client->Stop(Context()));
  EXPECT_EQ(acks.Ended(), 5);
  // The stop ended the stream in order: no failure.
  EXPECT_EQ(client->Health().Metrics["error_rate"].WidenSigned(), 0)
      << ::testing::PrintToString(log.Messages());
}

TEST_F(OverGrpc, ACompactorThatGoesAwayBeforeConfirmingHasTheLinesSentAgain) {
  auto holding = std::make_shared<HoldingStorage>();
  auto first = Serve(holding);
  const int port = first->port();
  auto items = Connect(port);
  AckCount acks;
  Feed(*items, acks, 2, 10);
  ASSERT_TRUE(Eventually([&] { return first->RecordsReceived() == 20; }))
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(acks.Ended(), 0);
  ASSERT_TRUE(first->Stop(Context()));
  EXPECT_EQ(acks.Ended(), 0);  // the stream broke: neither finished nor given up yet
  // A compactor back on the address gets the unconfirmed requests and confirms them.
  auto second = Serve(RealStorage(), port);
  ASSERT_TRUE(Eventually([&] { return acks.finished.load() == 2; }))
      << ::testing::PrintToString(log.Messages());
  EXPECT_EQ(acks.abandoned.load(), 0);
  EXPECT_EQ(second->RecordsReceived(), 20);
  EXPECT_EQ(client->RecordsConfirmed(), 20);
}

TEST_F(OverGrpc, AStopBeforeTheConfirmationGivesTheLinesUp) {
  auto holding = std::make_shared<HoldingStorage>();
  auto srv = Serve(holding);
  auto items = Connect(srv->port());
  AckCount acks;
  Feed(*items, acks, 3, 10);
  ASSERT_TRUE(Eventually([&] { return srv->RecordsReceived() == 30; }))
      << ::testing::PrintToString(log.Messages());
  items->Close();
  ASSERT_TRUE(client->Stop(Context()));
  EXPECT_EQ(acks.abandoned.load(), 3);
  EXPECT_EQ(acks.finished.load(), 0);
  EXPECT_EQ(client->RecordsConfirmed(), 0);
}

}  // namespace
}  // namespace fq::compaction::client
