// The compaction server's stream handling through a scripted stream: the first sync request,
// pending groups placed once destinations come, unknown data types, undecodable and empty
// groups, the pending cap, and storage items per destination and path; and, through a stream
// fed by the test, the order of hand-overs while later requests are decoded, and the end of a
// stream whose sync request fails while its next request is awaited.
#include "fq/compaction/server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "compaction/fixtures.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/codec/json.h"
#include "support/capture_logger.h"

namespace fq::compaction::server {
namespace {

using ::testing::HasSubstr;

class ScriptedStream final : public ServerStream {
 public:
  Result<void> SendSync() override {
    ++syncs;
    return Ok();
  }
  Result<void> SendConfirmed(const std::vector<uint64_t>&) override { return Ok(); }
  Result<Request> Recv() override {
    if (requests.empty()) return Errorf("EOF");
    Request r = std::move(requests.front());
    requests.pop_front();
    return r;
  }
  std::deque<Request> requests;
  int syncs = 0;
};

class RecordingStorage final : public StorageManager {
 public:
  void AddCompactData(StorageItem item) override { items.push_back(std::move(item)); }
  std::vector<StorageItem> items;
};

std::string Json(int from, int n) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginArray();
    for (const Record& r : compaction::testing::Payloads(from, n)) WriteRecordJson(w, r);
    w.EndArray();
  }
  return out;
}

Destination Dest(std::string name, std::string type = "ArchiveLogPayload") {
  Destination d;
  d.name = std::move(name);
  d.data_type = std::move(type);
  d.aws_secret_key = "do-not-log";
  return d;
}

Request Req(std::vector<Destination> dests, std::vector<DataGroup> groups) {
  return Request{"org", std::string(compaction::testing::kKey), "agent-1", 5, std::move(dests),
                 std::move(groups)};
}

class Server : public ::testing::Test {
 protected:
  test::CaptureLogger log{{.trace = true}};
  std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
  FakeClock clock;
  std::shared_ptr<CompactServer> server =
      CompactServer::New(0, storage, log.logger, nullptr, ServerSecurity{.insecure = true}, &clock);
  ScriptedStream stream;
};

TEST_F(Server, GroupsBeforeTheirDestinationWaitAndArePlacedFirst) {
  stream.requests.push_back(Req({}, {{"d", "p", Json(0, 2)}}));
  stream.requests.push_back(Req({Dest("d")}, {{"d", "p", Json(2, 3)}, {"d", "q", Json(5, 1)}}));
  auto done = server->HandleStream(stream);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "EOF");
  EXPECT_EQ(stream.syncs, 2);  // the first, and one after the request that left a group waiting
  ASSERT_EQ(storage->items.size(), 1u);
  const StorageItem& item = storage->items[0];
  EXPECT_EQ(item.version, 5);
  ASSERT_EQ(item.storageData.size(), 2u);  // one data entry, one destination-only entry
  const auto& paths = *item.storageData[0].pathDataMap;
  ASSERT_EQ(paths.at("p").data.size(), 5u);
  EXPECT_EQ(std::get<model::ArchiveLogPayload>(paths.at("p").data[0]).Raw, "line 0");
  EXPECT_EQ(paths.at("p").rawDataLength,
            static_cast<int64_t>(Json(0, 2).size() + Json(2, 3).size()));
  EXPECT_EQ(paths.at("q").data.size(), 1u);
  EXPECT_FALSE(item.storageData[1].pathDataMap);
  EXPECT_EQ(server->RecordsReceived(), 6);
  // Each group counts once in the data rate.
  EXPECT_EQ(server->GetStats()["compactor_server_req_data_rate_per_minute"],
            static_cast<double>(Json(0, 2).size() + Json(2, 3).size() + Json(5, 1).size()));
  for (const auto& line : log.Messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr("do-not-log")));
}

TEST_F(Server, AnUnknownDataTypeEndsTheStreamWithItsText) {
  stream.requests.push_back(Req({Dest("ok"), Dest("bad", "archive")}, {{"ok", "p", Json(0, 1)}}));
  auto done = server->HandleStream(stream);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(),
              HasSubstr("compactor: Received unknown type archive: host: agent-1, dest: "
                        "name:\"bad\" data_type:\"archive\", known types are: "
                        "[ArchiveLogPayload,DataPoint]"));
  EXPECT_TRUE(storage->items.empty());
}

TEST_F(Server, BadAndEmptyGroupsAreDroppedAndTheStreamGoesOn) {
  stream.requests.push_back(Req({Dest("d")}, {{"d", "a", "[]"}, {"d", "b", "{not json"}}));
  stream.requests.push_back(Req({}, {{"d", "c", Json(0, 1)}}));
  EXPECT_FALSE(server->HandleStream(stream));
  EXPECT_TRUE(log.Has("compactor: no data is extracted from request"));
  EXPECT_TRUE(log.Has("compactor: Unmarshal failed"));
  ASSERT_EQ(storage->items.size(), 2u);
  EXPECT_EQ(storage->items[0].storageData.size(), 1u);  // the destination-only entry
  EXPECT_EQ(storage->items[1].storageData.size(), 1u);
  EXPECT_TRUE(storage->items[1].storageData[0].pathDataMap->contains("c"));
  // The unmarshal failure and the stream's end count; the empty group does not.
  EXPECT_EQ(server->Health().Metrics["error_rate"].WidenSigned(), 2);
}

TEST_F(Server, NothingToStoreHandsNothingOver) {
  stream.requests.push_back(Req({}, {}));
  EXPECT_FALSE(server->HandleStream(stream));
  EXPECT_TRUE(storage->items.empty());
  EXPECT_EQ(stream.syncs, 1);
}

TEST_F(Server, PendingGroupsAreCapped) {
  for (size_t i = 0; i <= kMaxPendingGroups; ++i) {
    stream.requests.push_back(Req({}, {{"never", "p", "[]"}}));
  }
  auto done = server->HandleStream(stream);
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("the limit is 1000 groups or"));
}

// Requests the test hands in one by one; Recv waits for the next.
class FedStream final : public ServerStream {
 public:
  Result<void> SendSync() override {
    ++syncs;
    if (fail_syncs_after >= 0 && syncs > fail_syncs_after) return Errorf("transport is closing");
    return Ok();
  }
  Result<void> SendConfirmed(const std::vector<uint64_t>& sequences) override {
    for (uint64_t seq : sequences) (void)confirmed.Send(Context(), seq);
    return Ok();
  }
  Result<Request> Recv() override {
    auto r = requests.Receive(Context());
    if (!r) return Errorf("EOF");
    return std::move(*r);
  }
  void Cancel() override { requests.Close(); }
  Channel<Request> requests{100};
  Channel<uint64_t> confirmed{100};
  std::atomic<int> syncs = 0;
  int fail_syncs_after = -1;
};

class LockedStorage final : public StorageManager {
 public:
  void AddCompactData(StorageItem item) override {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return items.size();
  }
  // Settles (or loses) the receipts item `i` carries, as the storage manager would.
  void Settle(size_t i, bool durable) {
    std::lock_guard lock(mu);
    for (Receipt& r : items[i].receipts) {
      if (durable) {
        r.Durable();
      } else {
        r.Lost();
      }
    }
    items[i].receipts.clear();
  }
  size_t Receipts(size_t i) {
    std::lock_guard lock(mu);
    return items[i].receipts.size();
  }
  std::mutex mu;
  std::vector<StorageItem> items;
};

class ServerPipeline : public ::testing::Test {
 protected:
  test::CaptureLogger log;
  std::shared_ptr<LockedStorage> storage = std::make_shared<LockedStorage>();
  FakeClock clock;
  std::shared_ptr<CompactServer> server =
      CompactServer::New(0, storage, log.logger, nullptr, ServerSecurity{.insecure = true}, &clock);
  FedStream stream;
};

TEST_F(ServerPipeline, RequestsAreHandedOverInTheirOrderAsSoonAsDecoded) {
  Result<void> done = Ok();
  Task handler = StartNamedTask("handler", [&] { done = server->HandleStream(stream); });
  // The first request is handed over while the next one is still awaited.
  ASSERT_TRUE(stream.requests.Send(Context(), Req({Dest("d")}, {{"d", "p", Json(0, 10)}})));
  ASSERT_TRUE(compaction::testing::Eventually([&] { return storage->Count() == 1; }));
  // Many more at once, some with a second path and one whose destination comes a request later.
  int next = 10;
  for (int r = 1; r < 40; ++r) {
    std::vector<DataGroup> groups = {{r == 20 ? "late" : "d", "p", Json(next, 10)}};
    next += 10;
    if (r % 7 == 0) {
      groups.push_back({"d", "q", Json(next, 3)});
      next += 3;
    }
    std::vector<Destination> dests = {Dest("d")};
    if (r == 21) dests.push_back(Dest("late"));
    ASSERT_TRUE(stream.requests.Send(Context(), Req(dests, std::move(groups))));
  }
  ASSERT_TRUE(compaction::testing::Eventually([&] { return storage->Count() == 40; }));
  stream.requests.Close();
  handler.Join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "EOF");
  EXPECT_EQ(stream.syncs.load(), 2);  // the first, and after the request that left one waiting
  // Every record once, in the order sent, the late group with the request that placed it.
  std::vector<std::string> raws;
  for (const StorageItem& item : storage->items) {
    for (const DestinationData& e : item.storageData) {
      if (!e.pathDataMap) continue;
      for (const auto& [path, data] : *e.pathDataMap) {
        for (const Record& rec : data.data) raws.push_back(std::get<model::ArchiveLogPayload>(rec).Raw);
      }
    }
  }
  ASSERT_EQ(static_cast<int>(raws.size()), next);
  EXPECT_EQ(server->RecordsReceived(), next);
  std::vector<std::string> sorted = raws;
  std::sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
  });
  std::vector<std::string> want;
  for (int i = 0; i < next; ++i) want.push_back(Sprintf("line %d", i));
  EXPECT_EQ(sorted, want);
  // Within each request's storage item the paths keep their records in order; across items the
  // requests keep theirs: item k holds request k's first record of path "p".
  EXPECT_EQ(std::get<model::ArchiveLogPayload>(
                storage->items[5].storageData[0].pathDataMap->at("p").data[0]).Raw,
            Sprintf("line %d", 50));
  // Request 20's group waited for its destination and went with request 21, first.
  const DestinationData& late = storage->items[21].storageData[0];
  EXPECT_EQ(late.destination.name, "late");
  EXPECT_EQ(late.pathDataMap->at("p").data.size(), 10u);
}

Request Numbered(uint64_t sequence, std::vector<Destination> dests, std::vector<DataGroup> groups) {
  Request r = Req(std::move(dests), std::move(groups));
  r.sequence = sequence;
  return r;
}

TEST_F(ServerPipeline, ARequestIsConfirmedOnceItsRecordsAreDurableAndALossEndsTheStream) {
  Result<void> done = Ok();
  Task handler = StartNamedTask("handler", [&] { done = server->HandleStream(stream); });
  // Request 1's group waits for its destination, which request 2 brings with a group of its own.
  ASSERT_TRUE(stream.requests.Send(Context(), Numbered(1, {}, {{"late", "p", Json(0, 2)}})));
  ASSERT_TRUE(compaction::testing::Eventually([&] { return stream.syncs.load() == 2; }));
  ASSERT_TRUE(
      stream.requests.Send(Context(), Numbered(2, {Dest("late")}, {{"late", "p", Json(2, 3)}})));
  ASSERT_TRUE(compaction::testing::Eventually([&] { return storage->Count() == 1; }));
  EXPECT_EQ(storage->Receipts(0), 2u);
  // Handed over is not durable: nothing is confirmed until the storage settles the receipts.
  EXPECT_FALSE(stream.confirmed.TryReceive());
  storage->Settle(0, true);
  std::vector<uint64_t> got;
  for (int i = 0; i < 2; ++i) {
    auto seq = stream.confirmed.ReceiveFor(std::chrono::seconds(60));
    ASSERT_TRUE(seq);
    got.push_back(*seq);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 2}));
  // Destinations alone have nothing to keep: confirmed as soon as handed over. A request without
  // a number (an agent that asks for no confirmation) is not.
  ASSERT_TRUE(stream.requests.Send(Context(), Numbered(0, {Dest("late")}, {})));
  ASSERT_TRUE(stream.requests.Send(Context(), Numbered(3, {Dest("late")}, {})));
  auto third = stream.confirmed.ReceiveFor(std::chrono::seconds(60));
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3u);
  // Records the storage loses end the stream, so that the agent sends them again.
  ASSERT_TRUE(
      stream.requests.Send(Context(), Numbered(4, {Dest("late")}, {{"late", "p", Json(5, 1)}})));
  ASSERT_TRUE(compaction::testing::Eventually([&] { return storage->Count() == 4; }));
  storage->Settle(3, false);
  handler.Join();
  ASSERT_FALSE(done);
  EXPECT_THAT(done.error().message(), HasSubstr("could not be stored durably (the first: request 4)"));
  EXPECT_FALSE(stream.confirmed.TryReceive());
}

TEST_F(ServerPipeline, AFailedSyncRequestEndsTheStreamWhileTheNextRequestIsAwaited) {
  stream.fail_syncs_after = 1;
  ASSERT_TRUE(stream.requests.Send(Context(), Req({}, {{"d", "p", Json(0, 1)}})));
  // The group waits, the sync request fails, and the stream ends although no request follows.
  auto done = server->HandleStream(stream);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "transport is closing");
  EXPECT_EQ(storage->Count(), 0u);
}

TEST(ServerSecurityTest, RefusesToStartWithoutTlsAndTokenUnlessInsecure) {
  test::CaptureLogger log;
  auto storage = std::make_shared<RecordingStorage>();
  auto strict = CompactServer::New(0, storage, log.logger, nullptr, ServerSecurity{});
  auto started = strict->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("FQ_COMPACTOR_INSECURE=1"));
  auto open = CompactServer::New(0, storage, log.logger, nullptr, ServerSecurity{.insecure = true});
  ASSERT_TRUE(open->Start(Background()));
  EXPECT_GT(open->port(), 0);
  EXPECT_TRUE(log.Has("running insecure"));
  auto taken = CompactServer::New(open->port(), storage, log.logger, nullptr,
                                  ServerSecurity{.insecure = true});
  auto clash = taken->Start(Background());
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), HasSubstr("compactor: server failed to listen on port"));
  EXPECT_TRUE(open->Stop(Context()));
}

}  // namespace
}  // namespace fq::compaction::server
