#include "fq/output/streamer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/send_binding.h"
#include "output/output_test_support.h"
#include "support/eventually.h"
#include "support/small_fs.h"
#include "support/tcp_receiver.h"
#include "support/temp_dir.h"

namespace fq::output {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RuntimeFrom;

using Stats = std::optional<model::StreamStats>;

// A send written as a result: its error is permanent when marked non-retryable.
SendFn Sends(std::function<Result<Stats>(const Context&, const Payload&)> fn) {
  return [fn = std::move(fn)](const Context& ctx, const Payload& p) {
    return SendOutcome::Of(fn(ctx, p));
  };
}

SendFn Succeed(std::atomic<int>& calls, int32_t bytes = 0) {
  return Sends([&calls, bytes](const Context&, const Payload&) -> Result<Stats> {
    ++calls;
    if (bytes == 0) return Stats{};
    model::StreamStats s;
    s.NumBytes = bytes;
    s.NumLines = 1;
    return Stats{s};
  });
}

SendFn Fail(std::atomic<int>& calls, std::string text = "receiver said no") {
  return Sends([&calls, text](const Context&, const Payload&) -> Result<Stats> {
    ++calls;
    return Errorf("%s", text);
  });
}

using ::fq::test::Eventually;

Context DeadlineIn(FakeClock& clock, Duration d) { return WithTimeout(Background(clock), d).first; }

TEST(Streamer, NamesAndConstructionErrors) {
  model::testing::FakeRun run;
  auto rt = RuntimeFrom(run);
  auto s = NewStreamer(rt, "DataDog", "dd", 10, 2, nullptr);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Name(), "DataDog-Streamer-dd");
  auto plain = NewStreamer(rt, "DataDog", "", 10, 2, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Name(), "DataDog-Streamer");

  struct Case {
    std::string name;
    Duration interval;
    bool config_test;
    std::string error;
  };
  const Case cases[] = {
      {"Bad#Name", 5s, false,
       "streamer name \"Bad#Name-Streamer\" cannot contain \"#\" which is used as special "
       "delimiter for output buffering"},
      {"Ok", 0s, false,
       "while not in config test mode, cannot create output buffer with zero "
       "failedItemsBufferCheckInterval value"},
      {"Ok", 0s, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt;
    r.running_config_test = c.config_test;
    auto got = NewStreamer(r, c.name, "", 10, 1, nullptr,
                           {WithOutputBuffer(r, "", 1min, 0, c.interval, {})});
    if (c.error.empty()) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // A buffer folder that cannot be made is named with the cause.
  test::TempDir dir("streamerpath");
  test::WriteFile(dir.Path("a-file"), "not a folder");
  auto blocked = NewStreamer(rt, "Blocked", "", 10, 1, nullptr,
                             {WithOutputBuffer(rt, dir.Path("a-file/buffer"), 1min, 0, 5s, {})});
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(),
              HasSubstr("error creating output buffer directory, err: mkdir " +
                        dir.Path("a-file/buffer/Blocked-Streamer") + ": "));
}

// A typed send gets the request it was queued with back as its own type; an item of another
// type, or queued without one, fails for good with the sender's own words and is not retried.
TEST(Streamer, TypedSendReadsItsOwnRequestBackAndWordsAnyOther) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1, nullptr);
  ASSERT_TRUE(s);
  std::vector<std::string> got;
  std::atomic<int> sends = 0;
  const SendFn send = TypedSend<std::vector<std::string>>(
      [&](const Context&, const std::vector<std::string>& lines) {
        ++sends;
        got = lines;
        return SendOutcome::Sent();
      },
      [](const std::type_info& found) {
        return Errorf("lines expected, found %s", found == typeid(void) ? "nothing" : "another");
      });
  model::PushOptions sync;
  sync.SyncMode = true;
  ASSERT_TRUE((*s)->Push(QueueItem(std::vector<std::string>{"a", "b"}, send, sync)));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  struct Case {
    const char* name;
    Item item;
    const char* error;
  };
  Case cases[] = {
      {"another type", QueueItem(7, send, sync), "lines expected, found another"},
      {"no request", Item{}, "lines expected, found nothing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.item.Send = send;
    c.item.PushOptions = sync;
    c.item.RetryInterval = 1s;  // a permanent failure is not tried again
    auto r = (*s)->Push(std::move(c.item));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(sends, 1);
}

TEST(Streamer, SyncItemRunsInlineBeforeStartAndReturnsItsError) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1, nullptr);
  ASSERT_TRUE(s);
  std::atomic<int> calls = 0;
  Item item;
  item.Send = Fail(calls);
  item.PushOptions.SyncMode = true;
  auto r = (*s)->Push(item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "receiver said no");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(run.log.Has("S-Streamer streaming failure: receiver said no"));
  auto h = (*s)->Health();
  EXPECT_EQ(h.Metrics["last_error"].AsText(), "receiver said no");
  EXPECT_EQ(h.Status, "nok");
}

TEST(Streamer, ASyncPushEndsWithTheContextItCarries) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  // A receiver that holds the send until its context ends, within a generous bound.
  std::atomic<bool> cut = false;
  auto held = [&](const Context& ctx, const Payload&) -> SendOutcome {
    if (!ctx.Done().WaitFor(60s)) return SendOutcome::Sent();
    cut = true;
    return SendOutcome::Retry(Errorf("send cut short"));
  };
  auto [stopping, cancel] = WithCancel(Background());
  cancel();
  Item item;
  item.Send = held;
  item.PushOptions.SyncMode = true;
  item.PushOptions.Until = std::make_shared<const Context>(stopping);
  auto r = (*s)->Push(item);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "send cut short");
  EXPECT_TRUE(cut);

  // One whose context runs is not cut: the streamer's own still runs.
  Item free;
  free.Send = [](const Context& ctx, const Payload&) {
    return ctx.IsDone() ? SendOutcome::Retry(Errorf("cut")) : SendOutcome::Sent();
  };
  free.PushOptions.SyncMode = true;
  free.PushOptions.Until = std::make_shared<const Context>(WithCancel(Background()).first);
  EXPECT_TRUE((*s)->Push(free));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
}

TEST(Streamer, AttemptsOnceWithoutRetryIntervalAndRetriesUntilSuccessWithOne) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1, nullptr);
  ASSERT_TRUE(s);
  std::atomic<int> once = 0;
  Item single;
  single.Send = Fail(once);
  single.RetryInterval = -1s;
  single.PushOptions.SyncMode = true;
  EXPECT_FALSE((*s)->Push(single));
  EXPECT_EQ(once, 1);

  std::atomic<int> calls = 0;
  Item retried;
  retried.RetryInterval = 1s;  // TimeoutLimit 0: no limit
  retried.PushOptions.SyncMode = true;
  retried.Send = Sends([&](const Context&, const Payload&) -> Result<Stats> {
    if (++calls < 4) return Errorf("not yet");
    return Stats{};
  });
  std::atomic<bool> done = false;
  std::thread driver([&] {
    while (!done) {
      if (run.clock.WaitForArmed(1, 100ms)) run.clock.AdvanceToNext();
    }
  });
  auto r = (*s)->Push(retried);
  done = true;
  driver.join();
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 4);
}

TEST(Streamer, FullQueueWarnsOnceAndCountsEachTime) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 1, 1, nullptr);
  ASSERT_TRUE(s);
  std::atomic<int> calls = 0;
  std::barrier sync(2);
  std::atomic<bool> block = true;
  Item slow;
  slow.Send = Sends([&](const Context&, const Payload&) -> Result<Stats> {
    ++calls;
    if (block.exchange(false)) {
      sync.arrive_and_wait();  // the worker holds this item
      sync.arrive_and_wait();  // until the test has filled the queue
    }
    return Stats{};
  });
  ASSERT_TRUE((*s)->Start(Background()));
  ASSERT_TRUE((*s)->Push(slow));
  sync.arrive_and_wait();
  ASSERT_TRUE((*s)->Push(slow));  // fills the queue of one
  std::thread pusher([&] {
    EXPECT_TRUE((*s)->Push(slow));  // waits for room
    EXPECT_TRUE((*s)->Push(slow));
  });
  ASSERT_TRUE(Eventually([&] { return run.log.Count("output queue of size") == 1; }));
  sync.arrive_and_wait();
  pusher.join();
  ASSERT_TRUE(Eventually([&] { return calls == 4; }));
  EXPECT_EQ(run.log.Count("\"S-Streamer\" streamer's output queue of size 1 is full; consider "
                          "increasing worker_count (current: 1) for the destination"),
            1u);
  auto h = (*s)->Health();
  EXPECT_GE(h.Metrics["filled_buffer.count"].AsFloat64().value_or(0), 1);
  EXPECT_GE(h.Metrics["filled_buffer.count.ten_minutes"].AsFloat64().value_or(0), 1);
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 10s)));
}

TEST(Streamer, HealthKeysAndStatusBoundary) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "integ", 10, 3, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  std::atomic<int> calls = 0;
  auto run_sync = [&](SendFn fn) {
    Item i;
    i.Send = std::move(fn);
    i.PushOptions.SyncMode = true;
    (void)(*s)->Push(i);
  };
  for (int i = 0; i < 9; ++i) run_sync(Succeed(calls, 10));
  run_sync(Fail(calls));
  auto h = (*s)->Health();
  EXPECT_EQ(h.Status, "ok") << "ratio exactly 0.1 is ok";
  for (const char* key :
       {"running", "component", "parallelization", "last_error", "last_message", "error.count",
        "success.count", "error.count.ten_minutes", "success.count.ten_minutes",
        "filled_buffer.count", "filled_buffer.count.ten_minutes",
        "outgoing_bytes_total.S-Streamer-integ", "outgoing_lines_total.S-Streamer-integ",
        "integration_name"}) {
    EXPECT_TRUE(h.Metrics.Contains(key)) << key;
  }
  EXPECT_EQ(h.Metrics["component"].AsText(), "streamer");
  EXPECT_EQ(h.Metrics["parallelization"].AsInt(), 3);
  EXPECT_EQ((*s)->TotalBytes(), 90);
  run_sync(Fail(calls));
  EXPECT_EQ((*s)->Health().Status, "nok");
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
}

// Items queued behind a batchable one go out with it in one send while they share its send
// function and take one attempt each; every item is still counted, completed and failed as its
// own, and the queue's order holds across batches and the items sent alone.
TEST(Streamer, BatchableItemsAreSentTogetherInOrderAndEachCountedAsItsOwn) {
  struct Case {
    std::string name;
    size_t batch_sends;  // how many payloads of a batch the batch function reports sent
    bool batch_fails;    // and whether the payload after them failed
    std::vector<std::string> sends;
    int successes;
    int errors;
  };
  const Case cases[] = {
      {"all sent", 100, false, {"batch:0,1,2", "one:3", "batch:4,5", "one:6", "one:7"}, 8, 0},
      // The failed payload is not tried again; those after it are sent on their own.
      {"second fails",
       1,
       true,
       {"batch:0,1,2", "one:2", "one:3", "batch:4,5", "one:6", "one:7"},
       6,
       2},
      // A batch that stops short without a failure leaves the rest to their own sends.
      {"none reached",
       0,
       false,
       {"batch:0,1,2", "one:0", "one:1", "one:2", "one:3", "batch:4,5", "one:4", "one:5", "one:6",
        "one:7"},
       8,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::testing::FakeRun run;
    auto s = NewStreamer(RuntimeFrom(run), "S", "", 100, 1, nullptr);
    ASSERT_TRUE(s);
    std::mutex mu;
    std::vector<std::string> sends;
    auto one = [&](const Context&, const Payload& p) -> Result<Stats> {
      std::lock_guard lock(mu);
      sends.push_back(Sprintf("one:%d", *p.Find<int>()));
      model::StreamStats st;
      st.NumBytes = 10;
      st.NumLines = 1;
      return Stats{st};
    };
    auto batch = std::make_shared<const BatchSendFn>(
        [&](const Context&, std::span<const Payload* const> payloads) {
          std::string text = "batch:";
          BatchSendOutcome out;
          for (size_t i = 0; i < payloads.size(); ++i) {
            text += Sprintf(i == 0 ? "%d" : ",%d", *payloads[i]->Find<int>());
            if (i < c.batch_sends) {
              model::StreamStats st;
              st.NumBytes = 10;
              st.NumLines = 1;
              out.Sent.push_back(st);
            }
          }
          if (c.batch_fails) out.Failed = SendOutcome::Failure(Errorf("receiver went away"));
          std::lock_guard lock(mu);
          sends.push_back(text);
          return out;
        });
    auto other = std::make_shared<const BatchSendFn>(*batch);
    std::atomic<int> completed = 0;
    // Queued before the worker runs, so it finds them all waiting.
    for (int i = 0; i < 8; ++i) {
      Item item;
      item.Data = MakePayload(i);
      item.Send = Sends(one);
      item.ProcessingCompleted = [&] { ++completed; };
      if (i != 3) item.BatchSend = batch;   // 3 has none: sent alone
      if (i == 6) item.RetryInterval = 1s;  // retried items are sent alone
      if (i == 7) item.BatchSend = other;   // another send function: a batch of its own
      ASSERT_TRUE((*s)->Push(std::move(item)));
    }
    ASSERT_TRUE((*s)->Start(Background()));
    // Each item's own counters: success and error counts, and its bytes (a send counts its
    // success before its bytes, so both are waited for).
    ASSERT_TRUE(Eventually([&] {
      auto h = (*s)->Health();
      return h.Metrics["success.count"] == Value(static_cast<double>(c.successes)) &&
             h.Metrics["error.count"] == Value(static_cast<double>(c.errors)) &&
             (*s)->TotalBytes() == 10 * c.successes;
    }));
    EXPECT_EQ((*s)->TotalBytes(), 10 * c.successes);
    ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
    EXPECT_EQ(completed.load(), 8);
    EXPECT_EQ(sends, c.sends);
    EXPECT_EQ(run.log.Has("S-Streamer streaming failure: receiver went away"), c.errors > 0);
  }
}

TEST(Streamer, LifecycleIsIdempotentAndPushAfterStopFails) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 2, nullptr);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Stop(Context())) << "stop before start does nothing";
  auto t = NewStreamer(RuntimeFrom(run), "T", "", 10, 2, nullptr);
  ASSERT_TRUE((*t)->Start(Background()));
  ASSERT_TRUE((*t)->Start(Background()));
  EXPECT_TRUE(run.health->Reporters().contains("T-Streamer"));
  ASSERT_TRUE((*t)->Stop(DeadlineIn(run.clock, 5s)));
  ASSERT_TRUE((*t)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_FALSE(run.health->Reporters().contains("T-Streamer"));
  std::atomic<int> calls = 0;
  Item i;
  i.Send = Succeed(calls);
  auto r = (*t)->Push(i);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("T-Streamer is stopped"));
}

TEST(Streamer, QueuedItemsAtStopAreSentUnderAFreshContext) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 100, 1, nullptr);
  ASSERT_TRUE(s);
  std::atomic<int> sent = 0;
  std::barrier sync(2);
  std::atomic<bool> first = true;
  Item item;
  item.Send = Sends([&](const Context& ctx, const Payload&) -> Result<Stats> {
    if (first.exchange(false)) {
      sync.arrive_and_wait();
      sync.arrive_and_wait();
    }
    if (ctx.IsDone()) return Errorf("context ended before the send");
    ++sent;
    return Stats{};
  });
  ASSERT_TRUE((*s)->Start(Background()));
  ASSERT_TRUE((*s)->Push(item));
  sync.arrive_and_wait();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE((*s)->Push(item));
  std::thread release([&] { sync.arrive_and_wait(); });
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 30s)));
  release.join();
  EXPECT_GE(sent, 20) << "every queued item ran with a live context";
  EXPECT_EQ((*s)->DroppedCount(), 0);
}

// A payload of sequence-numbered lines, sent over a fresh TCP connection per item.
SendFn SendToSink(int port, std::atomic<int>& attempts) {
  return Sends([port, &attempts](const Context&, const Payload& data) -> Result<Stats> {
    ++attempts;
    const auto& lines = *data.Find<std::vector<std::string>>();
    std::string body;
    for (const auto& l : lines) body += l + "\n";
    if (!fq::test::SendTcp(port, body))
      return Errorf("dial tcp 127.0.0.1:%d: connection refused", port);
    model::StreamStats s;
    s.NumBytes = static_cast<int32_t>(body.size());
    s.NumLines = static_cast<int32_t>(lines.size());
    return Stats{s};
  });
}

std::multiset<std::string> LinesOf(const std::string& data) {
  std::multiset<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) break;
    out.insert(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Streamer, FailedItemsAreStoredAndDeliveredByTheRetryTaskOnceTheReceiverReturns) {
  model::testing::FakeRun run;
  test::TempDir dir("streamer");
  auto rt = RuntimeFrom(run);
  fq::test::TcpReceiver sink;
  const int port = sink.port();
  sink.Down();
  std::atomic<int> attempts = 0;
  auto submit = SendToSink(port, attempts);
  auto s = NewStreamer(
      rt, "Port", "", 100, 2, nullptr,
      {WithOutputBuffer(rt, dir.path().string(), 10min, 0, 1s, {BytesListSubmitter(submit)})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  Item item;
  item.Data = MakePayload(std::vector<std::string>{"a", "b"});
  item.Send = submit;
  ASSERT_TRUE((*s)->Push(item));
  ASSERT_TRUE(Eventually([&] {
    return (*s)->Health().Metrics["outputbuffer.success.count.five_minutes"].AsFloat64().value_or(
               0) >= 1;
  }));
  sink.Up();
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return sink.WaitFor([](const std::string& d) { return d == "a\nb\n"; }, 50ms);
  }));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_EQ(sink.Data(), "a\nb\n");
}

TEST(Streamer, AStoppedStreamersItemsAreDeliveredByTheNextOfTheSameName) {
  model::testing::FakeRun run;
  test::TempDir dir("restart");
  auto rt = RuntimeFrom(run);
  fq::test::TcpReceiver sink;
  const int port = sink.port();
  sink.Down();
  std::atomic<int> attempts = 0;
  auto submit = SendToSink(port, attempts);
  auto make = [&] {
    auto s = NewStreamer(
        rt, "Port", "x", 100, 1, nullptr,
        {WithOutputBuffer(rt, dir.path().string(), 10min, 0, 1s, {BytesListSubmitter(submit)})});
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  {
    auto first = make();
    ASSERT_TRUE(first->Start(Background()));
    Item item;
    item.Data = MakePayload(std::vector<std::string>{"kept"});
    item.Send = submit;
    item.PushOptions.SyncMode = true;
    EXPECT_FALSE(first->Push(item));
    ASSERT_TRUE(first->Stop(DeadlineIn(run.clock, 5s)));
  }
  sink.Up();
  auto second = make();
  ASSERT_TRUE(second->Start(Background()));
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return sink.WaitFor([](const std::string& d) { return d == "kept\n"; }, 50ms);
  }));
  ASSERT_TRUE(second->Stop(DeadlineIn(run.clock, 5s)));
}

TEST(Streamer, ExpiredAndUndecodableRecordsAreDroppedAndCounted) {
  model::testing::FakeRun run;
  auto rt = RuntimeFrom(run);
  std::atomic<int> calls = 0;
  auto s = NewStreamer(rt, "S", "", 10, 1, nullptr,
                       {WithOutputBuffer(rt, "", 1min, 0, 1s, {BytesListSubmitter(Fail(calls))})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  Item old;
  old.Data = MakePayload(std::vector<std::string>{"x"});
  old.Send = Fail(calls);
  old.ID = "restored";
  old.FirstAttempt = run.clock.Now() - 2min;
  old.PushOptions.SyncMode = true;
  EXPECT_FALSE((*s)->Push(old));
  EXPECT_TRUE(run.log.Has("expired so will not be put back in output buffer"));

  Item unknown;
  unknown.Data = MakePayload(42);  // no submitter for int
  unknown.Send = Fail(calls);
  unknown.PushOptions.SyncMode = true;
  EXPECT_FALSE((*s)->Push(unknown));
  auto h = (*s)->Health();
  EXPECT_EQ(h.Metrics["outputbuffer.error.count.five_minutes"].AsFloat64().value_or(0), 2);
  EXPECT_THAT(std::string(h.Metrics["output_buffer_last_error"].AsText().value_or("")),
              HasSubstr("no submitter"));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
}

// Records of the streamer's own prefix that cannot be read back (an identifier of other than four
// parts, a value that is no stored item) are dropped with their reasons and counted.
TEST(Streamer, KeptRecordsThatDoNotReadBackAreDroppedWithTheirReasons) {
  model::testing::FakeRun run;
  test::TempDir dir("unreadable");
  auto rt = RuntimeFrom(run);
  {
    outputbuffer::Config cfg{(dir.path() / "S-Streamer").string(), 10min, 0};
    std::filesystem::create_directories(cfg.Path);
    auto client = outputbuffer::New(run.log.logger, "S-Streamer", cfg, run.clock);
    ASSERT_TRUE(client);
    ASSERT_TRUE((*client)->Start());
    // The host name loses its "#" in identifiers; the time sorts before any storing time.
    const std::string prefix = "host1#S-Streamer#0000-01-01T00:00:00.00000000";
    ASSERT_TRUE((*client)->Save(prefix + "0Z#[]string", "not json", 10min));
    ASSERT_TRUE((*client)->Save(prefix + "1Z", "{}", 10min));
    ASSERT_TRUE((*client)->Stop());
  }
  std::atomic<int> calls = 0;
  auto s = NewStreamer(
      rt, "S", "", 10, 1, nullptr,
      {WithOutputBuffer(rt, dir.path().string(), 10min, 0, 1s, {BytesListSubmitter(Fail(calls))})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return (*s)->Health().Metrics["outputbuffer.error.count.five_minutes"].AsFloat64().value_or(
               0) >= 2;
  }));
  // The first failure is logged; the next, within the same report interval, is the last error.
  EXPECT_TRUE(run.log.Has("S-Streamer output buffer failure: failed to unmarshal item, err: "));
  EXPECT_EQ((*s)->Health().Metrics["output_buffer_last_error"].AsText().value_or(""),
            "failed to get item type from id host1#S-Streamer#0000-01-01T00:00:00.000000001Z, "
            "err: id host1#S-Streamer#0000-01-01T00:00:00.000000001Z does not have 4 parts "
            "separated by \"#\"");
  EXPECT_EQ(calls.load(), 0);
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
}

// A stored payload that does not decode is the decoder's error, not a payload holding it.
TEST(Streamer, AStoredPayloadThatDoesNotDecodeIsAnError) {
  std::atomic<int> calls = 0;
  auto submitter = BytesListSubmitter(Fail(calls));
  auto bad = submitter.Decode("\xc1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message().empty());
  auto encoded = submitter.Encode(*MakePayload(std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(encoded.has_value());
  auto good = submitter.Decode(*encoded);
  ASSERT_TRUE(good.has_value());
  const auto* lines = (*good)->Find<std::vector<std::string>>();
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", "b"}));
}

// 10k sequence-numbered records; the receiver is down for the middle part. Every record arrives
// exactly once, or is counted as dropped.
TEST(Streamer, OutageLosesNothing) {
  model::testing::FakeRun run;
  test::TempDir dir("outage");
  auto rt = RuntimeFrom(run);
  fq::test::TcpReceiver sink;
  const int port = sink.port();
  std::atomic<int> attempts = 0;
  auto submit = SendToSink(port, attempts);
  auto s = NewStreamer(
      rt, "Outage", "", 1000, 4, nullptr,
      {WithOutputBuffer(rt, dir.path().string(), 1h, 0, 1s, {BytesListSubmitter(submit)})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  constexpr int kRecords = 10000;
  constexpr int kPerItem = 10;
  int next = 0;
  auto push_until = [&](int end) {
    while (next < end) {
      Item item;
      std::vector<std::string> lines;
      for (int i = 0; i < kPerItem; ++i) lines.push_back(std::to_string(next++));
      item.Data = MakePayload(std::move(lines));
      item.Send = submit;
      ASSERT_TRUE((*s)->Push(std::move(item)));
    }
  };
  auto count_lines = [](const std::string& d) {
    return static_cast<int>(std::count(d.begin(), d.end(), '\n'));
  };
  push_until(3000);
  ASSERT_TRUE(sink.WaitFor([&](const std::string& d) { return count_lines(d) == 3000; }));
  sink.Down();
  push_until(7000);
  // Every item of the outage fails once and is stored.
  auto errors = [&] { return (*s)->Health().Metrics["error.count"].AsFloat64().value_or(0); };
  EXPECT_TRUE(Eventually([&] { return errors() >= 400; }, 60s)) << "send errors: " << errors();
  EXPECT_EQ(errors(), 400);
  sink.Up();
  push_until(kRecords);
  ASSERT_TRUE(Eventually(
      [&] {
        run.clock.Advance(1s);
        return sink.WaitFor([&](const std::string& d) { return count_lines(d) == kRecords; }, 50ms);
      },
      60s));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 10s)));
  auto lines = LinesOf(sink.Data());
  EXPECT_EQ(lines.size(), static_cast<size_t>(kRecords)) << "no record twice";
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(lines.count(std::to_string(i)), 1u) << "record " << i;
  }
  EXPECT_EQ((*s)->DroppedCount(), 0);
}

TEST(Streamer, ItemsQueuedAtStopGoToTheOutputBuffer) {
  model::testing::FakeRun run;
  test::TempDir dir("stopkeep");
  auto rt = RuntimeFrom(run);
  fq::test::TcpReceiver sink;
  const int port = sink.port();
  sink.Down();
  std::atomic<int> attempts = 0;
  auto submit = SendToSink(port, attempts);
  std::barrier sync(2);
  std::atomic<bool> first = true;
  const SendFn gated = [&](const Context& ctx, const Payload& d) {
    if (first.exchange(false)) {
      sync.arrive_and_wait();
      sync.arrive_and_wait();
    }
    return submit(ctx, d);
  };
  auto make = [&](SendFn fn) {
    auto s = NewStreamer(
        rt, "Keep", "", 100, 1, nullptr,
        {WithOutputBuffer(rt, dir.path().string(), 1h, 0, 1s, {BytesListSubmitter(fn)})});
    EXPECT_TRUE(s);
    return std::move(*s);
  };
  {
    auto s = make(gated);
    ASSERT_TRUE(s->Start(Background()));
    for (int i = 0; i < 5; ++i) {
      Item item;
      item.Data = MakePayload(std::vector<std::string>{"q" + std::to_string(i)});
      item.Send = gated;
      ASSERT_TRUE(s->Push(std::move(item)));
      if (i == 0) sync.arrive_and_wait();
    }
    std::thread release([&] { sync.arrive_and_wait(); });
    ASSERT_TRUE(s->Stop(DeadlineIn(run.clock, 5s)));
    release.join();
    EXPECT_EQ(s->DroppedCount(), 0);
  }
  sink.Up();
  auto next = make(submit);
  ASSERT_TRUE(next->Start(Background()));
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return sink.WaitFor(
        [](const std::string& d) { return std::count(d.begin(), d.end(), '\n') == 5; }, 50ms);
  }));
  ASSERT_TRUE(next->Stop(DeadlineIn(run.clock, 5s)));
  auto lines = LinesOf(sink.Data());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lines.count("q" + std::to_string(i)), 1u);
}

}  // namespace
}  // namespace fq::output

namespace fq::output {
namespace {

// A send that takes no bytes until its context ends, as to a receiver that never reads.
SendFn BlockUntilGivenUp(std::atomic<int>& entered) {
  return Sends([&entered](const Context& ctx, const Payload&) -> Result<Stats> {
    ++entered;
    ctx.Done().Wait();
    return Errorf("write tcp: given up");
  });
}

TEST(Streamer, StopGivesUpABlockedSendAtItsDeadlineAndKeepsOrCountsWhatItHeld) {
  for (const bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "with an output buffer" : "without an output buffer");
    model::testing::FakeRun run;
    test::TempDir dir("stuck");
    auto rt = RuntimeFrom(run);
    std::atomic<int> entered = 0;
    auto submit = BlockUntilGivenUp(entered);
    std::vector<Option> options;
    if (buffered) {
      options.push_back(
          WithOutputBuffer(rt, dir.path().string(), 1000h, 0, 1h, {BytesListSubmitter(submit)}));
    }
    auto s = NewStreamer(rt, "S", "", 100, 1, nullptr, std::move(options));
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Start(Background()));
    Item item;
    item.Data = MakePayload(std::vector<std::string>{"a", "b", "c"});
    item.Send = submit;
    item.Lines = {{"log", 3}};
    ASSERT_TRUE((*s)->Push(item));
    ASSERT_TRUE(Eventually([&] { return entered.load() == 1; }));
    item.Lines = {{"log", 2}, {"metric", 1}};
    ASSERT_TRUE((*s)->Push(item));  // queued behind the blocked one

    std::atomic<bool> stopped = false;
    std::thread stop([&] {
      EXPECT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
      stopped = true;
    });
    // One fake second at a time, each given real time to act on: a clock spun freely would
    // age the kept records past their time to live on a slow machine.
    bool ended = false;
    for (int i = 0; i < 60 && !ended; ++i) {
      run.clock.Advance(1s);
      ended = Eventually([&] { return stopped.load(); }, 1s);
    }
    ASSERT_TRUE(ended) << "the stop ends at its deadline";
    stop.join();
    auto h = (*s)->Health();
    if (buffered) {
      EXPECT_TRUE((*s)->DroppedLines().empty());
      EXPECT_EQ(h.Metrics["dropped_lines"].AsInt(), 0);
      // The given-up send and the queued item were kept: the next run delivers both.
      std::atomic<int> delivered = 0;
      auto next = NewStreamer(rt, "S", "", 100, 1, nullptr,
                              {WithOutputBuffer(rt, dir.path().string(), 1000h, 0, 1s,
                                                {BytesListSubmitter(Succeed(delivered))})});
      ASSERT_TRUE(next);
      ASSERT_TRUE((*next)->Start(Background()));
      bool both = false;
      for (int i = 0; i < 60 && !both; ++i) {
        run.clock.Advance(1s);
        both = Eventually([&] { return delivered.load() == 2; }, 1s);
      }
      ASSERT_TRUE(both) << delivered.load();
      ASSERT_TRUE((*next)->Stop(DeadlineIn(run.clock, 5s)));
    } else {
      EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 5}, {"metric", 1}}));
      EXPECT_EQ(h.Metrics["dropped_lines"].AsInt(), 6);
      EXPECT_EQ(h.Metrics["dropped_lines.log"].AsInt(), 5);
      EXPECT_TRUE(
          run.log.Has("S-Streamer dropped 3 lines since the last report (log: 2, metric: 1)"))
          << "the given-up send at once, the queued item at stop";
      EXPECT_EQ(run.log.Count("S-Streamer dropped "), 2u)
          << "the first loss at once, the rest together at stop";
    }
  }
}

// A send that the receiver accepts only some of: it accepts the first line of every payload and
// fails on the others the first `refusals` times, leaving them as the rest.
struct PartlyAccepting {
  std::mutex mu;
  std::vector<std::vector<std::string>> seen;
  int refusals = 1;

  SendFn Fn() {
    return [this](const Context&, const Payload& p) -> SendOutcome {
      const auto& lines = *p.Find<std::vector<std::string>>();
      std::lock_guard lock(mu);
      seen.push_back(lines);
      if (refusals == 0 || lines.size() < 2) {
        model::StreamStats all;
        all.NumBytes = static_cast<int32_t>(lines.size());
        return SendOutcome::Sent(all);
      }
      --refusals;
      model::StreamStats first;
      first.NumBytes = 1;
      return SendOutcome::Rest(SendOutcome::Retry(Errorf("the rest was refused")),
                               std::vector<std::string>(lines.begin() + 1, lines.end()),
                               {{"log", static_cast<int64_t>(lines.size() - 1)}}, first);
    };
  }
  std::vector<std::vector<std::string>> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

using LinesList = std::vector<std::vector<std::string>>;

TEST(Streamer, APartlyAcceptedSendLeavesOnlyItsRestToRetryKeepOrDrop) {
  const std::vector<std::string> abc{"a", "b", "c"};
  {
    SCOPED_TRACE("retried in the streamer: the next attempt sends the rest");
    model::testing::FakeRun run;
    auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1, nullptr);
    ASSERT_TRUE(s);
    PartlyAccepting receiver;
    Item item;
    item.Data = MakePayload(abc);
    item.Send = receiver.Fn();
    item.Lines = {{"log", 3}};
    item.RetryInterval = 1s;
    item.PushOptions.SyncMode = true;
    std::atomic<bool> done = false;
    std::thread driver([&] {
      while (!done) {
        if (run.clock.WaitForArmed(1, 100ms)) run.clock.AdvanceToNext();
      }
    });
    auto r = (*s)->Push(item);
    done = true;
    driver.join();
    EXPECT_TRUE(r);
    EXPECT_EQ(receiver.Seen(), (LinesList{abc, {"b", "c"}}));
    EXPECT_EQ((*s)->TotalBytes(), 3) << "what was accepted counts once, the rest once";
    EXPECT_TRUE((*s)->DroppedLines().empty());
  }
  {
    SCOPED_TRACE("one attempt, no output buffer: only the rest is lost");
    model::testing::FakeRun run;
    auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1, nullptr);
    ASSERT_TRUE(s);
    PartlyAccepting receiver;
    Item item;
    item.Data = MakePayload(abc);
    item.Send = receiver.Fn();
    item.Lines = {{"log", 3}};
    item.PushOptions.SyncMode = true;
    EXPECT_FALSE((*s)->Push(item));
    EXPECT_EQ(receiver.Seen(), (LinesList{abc}));
    EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 2}}));
    EXPECT_EQ((*s)->TotalBytes(), 1);
  }
  {
    SCOPED_TRACE("kept in the output buffer: the record holds the rest, sent once more");
    model::testing::FakeRun run;
    test::TempDir dir("rest");
    auto rt = RuntimeFrom(run);
    PartlyAccepting receiver;
    Submitter sub = BytesListSubmitter(nullptr);
    sub.Send = receiver.Fn();
    auto s = NewStreamer(rt, "S", "", 10, 1, nullptr,
                         {WithOutputBuffer(rt, dir.path().string(), 1000h, 0, 1s, {sub})});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Start(Background()));
    Item item;
    item.Data = MakePayload(abc);
    item.Send = receiver.Fn();
    item.Lines = {{"log", 3}};
    ASSERT_TRUE((*s)->Push(item));
    bool resent = false;
    for (int i = 0; i < 60 && !resent; ++i) {
      run.clock.Advance(1s);
      resent = Eventually([&] { return receiver.Seen().size() == 2; }, 1s);
    }
    ASSERT_TRUE(resent);
    ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
    EXPECT_EQ(receiver.Seen(), (LinesList{abc, {"b", "c"}}));
    EXPECT_TRUE((*s)->DroppedLines().empty());
  }
}

TEST(Streamer, FailuresAndLossesAreLoggedOncePerIntervalWithTheirCount) {
  model::testing::FakeRun run;
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 100, 1, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  std::atomic<int> calls = 0;
  Item item;
  item.Send = Fail(calls, "status 500 from POST /v1/logs");
  item.Lines = {{"log", 10}};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*s)->Push(item));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 5; }));
  ASSERT_TRUE(Eventually([&] { return (*s)->DroppedLines()["log"] == 50; }));
  ASSERT_TRUE(Eventually([&] { return run.log.Has("S-Streamer dropped 10 lines"); }));
  EXPECT_EQ(run.log.Count("S-Streamer streaming failure"), 1u);
  EXPECT_EQ(run.log.Count("S-Streamer dropped "), 1u);
  run.clock.Advance(kLossLogInterval);
  ASSERT_TRUE((*s)->Push(item));
  // The count is taken before the line is written.
  ASSERT_TRUE(Eventually([&] {
    return run.log.Has(
        "S-Streamer dropped 50 lines since the last report (log: 50): they could be neither "
        "sent nor kept in an output buffer, last error: status 500 from POST /v1/logs");
  }));
  EXPECT_TRUE(run.log.Has(
      "S-Streamer streaming failure: status 500 from POST /v1/logs (5 failed sends since the last "
      "report)"));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_EQ((*s)->Push(item).has_value(), false);
  EXPECT_EQ((*s)->DroppedLines()["log"], 70) << "a push refused after stop is a loss too";
}

// Health() may run while Start settles the output buffer (here: one that cannot start).
TEST(Streamer, HealthDuringStartReadsTheOutputBufferSafely) {
  model::testing::FakeRun run;
  test::TempDir dir("race");
  auto rt = RuntimeFrom(run);
  std::atomic<int> calls = 0;
  auto s = NewStreamer(rt, "S", "", 10, 1, nullptr,
                       {WithOutputBuffer(rt, dir.path().string(), 10min, 0, 1h,
                                         {BytesListSubmitter(Succeed(calls))})});
  ASSERT_TRUE(s);
  // A second client on the same directory cannot take its lock.
  auto holder = NewStreamer(rt, "S", "", 10, 1, nullptr,
                            {WithOutputBuffer(rt, dir.path().string(), 10min, 0, 1h,
                                              {BytesListSubmitter(Succeed(calls))})});
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Start(Background()));
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done.load()) (void)(*s)->Health();
  });
  ASSERT_TRUE((*s)->Start(Background()));
  done = true;
  reader.join();
  EXPECT_EQ((*s)->output_buffer(), nullptr) << "the buffer that failed to start is not used";
  EXPECT_FALSE((*s)->Health().Metrics.Contains("output_buffer_last_error"));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  ASSERT_TRUE((*holder)->Stop(DeadlineIn(run.clock, 5s)));
}

TEST(Streamer, ConfigTestModeReportsOutgoingStatisticsEveryTwoSeconds) {
  model::testing::FakeRun run;
  auto rt = RuntimeFrom(run);
  rt.running_config_test = true;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<model::Observations>> reported;
  auto s = NewStreamer(rt, "S", "", 10, 1,
                       [&](const std::shared_ptr<model::Observations>& b) -> Result<void> {
                         std::lock_guard lock(mu);
                         reported.push_back(b);
                         cv.notify_all();
                         return Ok();
                       });
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  std::atomic<int> calls = 0;
  Item item;
  item.Send = Succeed(calls, 42);
  item.PushOptions.SyncMode = true;
  ASSERT_TRUE((*s)->Push(item));
  bool got = false;
  for (int i = 0; i < 200 && !got; ++i) {
    run.clock.Advance(std::chrono::seconds(2));
    std::unique_lock lock(mu);
    got = cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !reported.empty(); });
  }
  ASSERT_TRUE(got) << "the destination side reported within a few 2s ticks";
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  std::lock_guard lock(mu);
  const auto& g = reported.front()->Groups.front();
  EXPECT_EQ(g->Attributes->Name, "outgoing_bytes.sum");
  EXPECT_EQ(*g->Observations.front()->FloatValue, 42);
}

TEST(Streamer, TheLastOutgoingStatisticsAtStopAreNotCountedAsLostLines) {
  model::testing::FakeRun run;
  std::atomic<int> calls = 0;
  std::atomic<int> reports = 0;
  Streamer* self = nullptr;
  // Like a destination, the streamer's own statistics go back into it.
  auto s = NewStreamer(RuntimeFrom(run), "S", "", 10, 1,
                       [&](const std::shared_ptr<model::Observations>&) -> Result<void> {
                         Item report;
                         report.Send = Succeed(reports);
                         return self->Push(std::move(report));
                       });
  ASSERT_TRUE(s);
  self = s->get();
  ASSERT_TRUE((*s)->Start(Background()));
  Item item;
  item.Send = Succeed(calls, 42);
  ASSERT_TRUE((*s)->Push(std::move(item)));
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_EQ((*s)->DroppedCount(), 0);
  EXPECT_FALSE(run.log.Has("is stopped")) << ::testing::PrintToString(run.log.Lines());
}

}  // namespace
}  // namespace fq::output

namespace fq::output {
namespace {

// A bounded buffer that is full refuses new failed items, each counted as its lines by data
// type and logged once per interval with the count; what it holds keeps its place while the
// receiver stays away (its own record is not counted against it when it is kept again), and
// when it expires it is counted as the lines it held, not as one line of no data type.
TEST(Streamer, AFullBoundedBufferCountsWhatItRefusesAndKeepsWhatItHolds) {
  model::testing::FakeRun run;
  auto rt = RuntimeFrom(run);
  std::atomic<int> calls = 0;
  // One item fits: the limit is reached by the first one kept.
  auto s = NewStreamer(rt, "S", "", 10, 1, nullptr,
                       {WithOutputBuffer(rt, "", 1h, 1, 1s, {BytesListSubmitter(Fail(calls))})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  for (int i = 0; i < 5; ++i) {
    Item item;
    item.Data = MakePayload(std::vector<std::string>(10, "line"));
    item.Send = Fail(calls);
    item.Lines = {{"log", 10}};
    item.PushOptions.SyncMode = true;
    EXPECT_FALSE((*s)->Push(std::move(item)));
  }
  EXPECT_EQ((*s)->output_buffer()->Count(), 1);
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 40}}));
  EXPECT_EQ(run.log.Count("S-Streamer output buffer failure: maximum size 1 reached"), 1u)
      << "logged once per interval";
  // The retry task sends the kept item again (it fails) at each tick and keeps it.
  const int before = calls.load();
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return calls.load() >= before + 3;
  }));
  ASSERT_TRUE(Eventually([&] { return (*s)->output_buffer()->Count() == 1; }));
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 40}}));
  run.clock.Advance(kLossLogInterval);
  Item more;
  more.Data = MakePayload(std::vector<std::string>(10, "line"));
  more.Send = Fail(calls);
  more.Lines = {{"log", 10}};
  more.PushOptions.SyncMode = true;
  EXPECT_FALSE((*s)->Push(std::move(more)));
  // Each refusal is in the log, in one line per interval at most. The retry task may have
  // reported the earlier refusals just before this push, so this one can wait for the
  // reporter's next tick.
  int64_t logged = 0, lines = 0;
  auto tally = [&] {
    run.clock.Advance(1s);
    logged = 0;
    lines = 0;
    for (const auto& m : run.log.Messages()) {
      if (m.find("S-Streamer output buffer failure: maximum size 1 reached") == std::string::npos) {
        continue;
      }
      ++lines;
      const auto open = m.find(" (");
      logged += open == std::string::npos ? 1 : std::stoll(m.substr(open + 2));
    }
    return logged >= 5;
  };
  EXPECT_TRUE(Eventually(tally)) << ::testing::PrintToString(run.log.Lines());
  EXPECT_EQ(logged, 5);
  EXPECT_LT(lines, logged);
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 50}}));
  // An hour later it has expired: its ten lines are dropped as logs.
  run.clock.Advance(1h);
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return (*s)->DroppedLines()["log"] == 60;
  }));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 60}}))
      << "no data type unknown";
  EXPECT_EQ((*s)->output_buffer()->Count(), 0);
}

// A record stays on disk while the retry task sends it again, and goes only once it was
// delivered: an agent killed during that send finds it again after the restart.
TEST(Streamer, ARecordLeavesTheBufferOnlyOnceItIsDelivered) {
  model::testing::FakeRun run;
  test::TempDir dir("inflight");
  auto rt = RuntimeFrom(run);
  std::atomic<int> calls = 0;
  std::atomic<bool> up = false;
  std::barrier sync(2);
  const SendFn submit = Sends([&](const Context&, const Payload&) -> Result<Stats> {
    ++calls;
    if (!up.load()) return Errorf("connection refused");
    sync.arrive_and_wait();  // the send is in flight
    sync.arrive_and_wait();
    return Stats{};
  });
  auto s = NewStreamer(
      rt, "InFlight", "", 10, 1, nullptr,
      {WithOutputBuffer(rt, dir.path().string(), 1h, 0, 1s, {BytesListSubmitter(submit)})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  Item item;
  item.Data = MakePayload(std::vector<std::string>{"kept"});
  item.Send = submit;
  item.PushOptions.SyncMode = true;
  EXPECT_FALSE((*s)->Push(std::move(item)));
  const auto* buffer = (*s)->output_buffer();
  ASSERT_EQ(buffer->Count(), 1);
  const int64_t on_disk = buffer->DiskSize();
  EXPECT_GT(on_disk, 0);
  up = true;
  std::thread ticker([&] {
    // Ticks until the retry task is in the send.
    while (calls.load() < 2) {
      run.clock.Advance(1s);
      std::this_thread::yield();
    }
  });
  sync.arrive_and_wait();
  ticker.join();
  EXPECT_EQ(buffer->Count(), 1) << "the record is still kept while it is being sent";
  sync.arrive_and_wait();
  EXPECT_TRUE(Eventually([&] { return buffer->Count() == 0 && buffer->DiskSize() == 0; }))
      << "a delivered record leaves the disk: " << buffer->DiskSize() << " bytes left";
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_TRUE((*s)->DroppedLines().empty());
}

// A destination that answered "come back after N" does not get a kept record again before N
// (at most the buffer's time-to-live, so that records kept meanwhile are still delivered).
TEST(Streamer, AKeptRecordIsNotSentAgainBeforeTheRetryAfterItsAnswerNamed) {
  struct Case {
    const char* name;
    Duration retry_after;
    Duration ttl;
    Duration second_kept_at;  // a second record kept while waiting; 0: none
    Duration earliest;        // the first resend's earliest time
    std::map<std::string, int64_t> dropped;
  };
  const Case cases[] = {
      {"within the time-to-live", 30s, 10min, 0s, 30s, {}},
      {"beyond it: the first expires, the next is sent once the time-to-live passed",
       1h,
       2min,
       60s,
       2min,
       {{"log", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::testing::FakeRun run;
    auto rt = RuntimeFrom(run);
    const WallTime t0 = run.clock.Now();
    std::mutex mu;
    std::condition_variable changed;
    int calls = 0;
    std::vector<std::pair<std::string, WallTime>> delivered;
    const SendFn submit = Sends([&](const Context&, const Payload& p) -> Result<Stats> {
      std::lock_guard lock(mu);
      ++calls;
      if (calls == 1) {
        return WithRetryAfter(Errorf("url: http://collector/v0, status code: 429"), c.retry_after);
      }
      if (calls == 2 && c.second_kept_at > 0s) return Errorf("connection refused");
      delivered.emplace_back((*p.As<std::vector<std::string>>())->front(), run.clock.Now());
      changed.notify_all();
      return Stats{};
    });
    auto s = NewStreamer(rt, "Throttled", "", 10, 1, nullptr,
                         {WithOutputBuffer(rt, "", c.ttl, 0, 5s, {BytesListSubmitter(submit)})});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Start(Background()));
    auto keep = [&](std::string line) {
      Item item;
      item.Data = MakePayload(std::vector<std::string>{std::move(line)});
      item.Send = submit;
      item.Lines = {{"log", 1}};
      item.PushOptions.SyncMode = true;
      EXPECT_FALSE((*s)->Push(std::move(item)));
    };
    keep("first");
    bool second_kept = c.second_kept_at == 0s;
    // Ticks of the retry task, each given a moment to send; an early resend would be seen at
    // the fake time it happened.
    while (run.clock.Now() - t0 < 10min) {
      run.clock.Advance(5s);
      if (!second_kept && run.clock.Now() - t0 >= c.second_kept_at) {
        keep("second");
        second_kept = true;
      }
      std::unique_lock lock(mu);
      if (changed.wait_for(lock, 20ms, [&] { return !delivered.empty(); })) break;
    }
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(delivered.size(), 1u) << "the kept record is sent once the pause is over";
      EXPECT_EQ(delivered[0].first, c.second_kept_at > 0s ? "second" : "first");
      EXPECT_GE(delivered[0].second - t0, c.earliest)
          << "sent again "
          << std::chrono::duration_cast<std::chrono::seconds>(delivered[0].second - t0).count()
          << " s after the answer";
    }
    ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
    EXPECT_EQ((*s)->DroppedLines(), c.dropped);
  }
}

// A kept record that fails again while the disk is full stays where it is (its new record cannot
// be written): it is neither dropped nor counted, and is delivered once the receiver is back,
// when the disk has room again or not. A send that cannot be kept meanwhile is counted.
TEST(Streamer, AKeptRecordOutlastsAFullDiskAndIsDeliveredAfterIt) {
  test::SmallFs fs("streamerfull", 1 << 20);
  if (!fs.ok()) GTEST_SKIP() << fs.error();
  model::testing::FakeRun run;
  auto rt = RuntimeFrom(run);
  std::atomic<int> calls = 0;
  std::atomic<bool> up = false;
  std::mutex mu;
  std::vector<std::string> delivered;
  const SendFn submit = Sends([&](const Context&, const Payload& p) -> Result<Stats> {
    ++calls;
    if (!up.load()) return Errorf("connection refused");
    std::lock_guard lock(mu);
    delivered.push_back((*p.As<std::vector<std::string>>())->front());
    return Stats{};
  });
  auto s = NewStreamer(
      rt, "Full", "", 10, 1, nullptr,
      {WithOutputBuffer(rt, fs.Path("buffer"), 1h, 0, 1s, {BytesListSubmitter(submit)})});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  auto keep = [&](std::string name) {
    Item item;
    item.Data = MakePayload(std::vector<std::string>{name, std::string(50'000, 'x')});
    item.Send = submit;
    item.Lines = {{"log", 10}};
    item.PushOptions.SyncMode = true;
    EXPECT_FALSE((*s)->Push(std::move(item)));
  };
  for (const char* name : {"first", "second", "third"}) keep(name);
  ASSERT_EQ((*s)->output_buffer()->Count(), 3);
  fs.Fill(1 << 10);
  const int before = calls.load();
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return calls.load() >= before + 3;
  }));
  EXPECT_EQ((*s)->output_buffer()->Count(), 3) << "what the disk held stays there";
  EXPECT_TRUE((*s)->DroppedLines().empty());
  EXPECT_TRUE(run.log.Has("No space left on device"));
  keep("refused");
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 10}}))
      << "a send that finds the disk full is counted";
  up = true;
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return (*s)->output_buffer()->Count() == 0;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second", "third"}));
  }
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 10}}));
}

// A record the next start finds damaged on disk is counted as dropped by the lines it held; the
// others are delivered.
TEST(Streamer, ADamagedRecordFoundAtStartIsCountedByItsLines) {
  model::testing::FakeRun run;
  test::TempDir dir("streamerdamage");
  auto rt = RuntimeFrom(run);
  std::atomic<bool> up = false;
  std::atomic<int> delivered = 0;
  const SendFn submit = Sends([&](const Context&, const Payload&) -> Result<Stats> {
    if (!up.load()) return Errorf("connection refused");
    ++delivered;
    return Stats{};
  });
  auto make = [&] {
    return NewStreamer(
        rt, "Damaged", "", 10, 1, nullptr,
        {WithOutputBuffer(rt, dir.path().string(), 1h, 0, 1s, {BytesListSubmitter(submit)})});
  };
  {
    auto s = make();
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Start(Background()));
    for (int64_t lines : {7, 5}) {
      Item item;
      item.Data = MakePayload(std::vector<std::string>(static_cast<size_t>(lines), "line"));
      item.Send = submit;
      item.Lines = {{"log", lines}};
      item.PushOptions.SyncMode = true;
      EXPECT_FALSE((*s)->Push(std::move(item)));
    }
    ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  }
  std::filesystem::path segment;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (f.path().extension() == ".seg") segment = f.path();
  }
  ASSERT_FALSE(segment.empty());
  // Into the last record's value (its end holds a copy of its head, some 120 bytes).
  std::filesystem::resize_file(segment, std::filesystem::file_size(segment) - 200);
  up = true;
  auto s = make();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 5}}));
  EXPECT_TRUE(run.log.Has("damaged records")) << ::testing::PrintToString(run.log.Lines());
  ASSERT_TRUE(Eventually([&] {
    run.clock.Advance(1s);
    return delivered.load() == 1;
  }));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
}

// A send refused with a pause holds the next queued batches too: their first attempt waits on
// the clock until the pause is over, with or without an output buffer; a stop during the wait
// ends it, and what was held is counted as given up.
TEST(Streamer, ThePauseARefusedSendAskedForHoldsTheNextBatchesFirstAttempt) {
  model::testing::FakeRun run;
  auto rt = RuntimeFrom(run);
  std::mutex mu;
  std::vector<std::pair<std::string, WallTime>> attempts;
  const SendFn submit = Sends([&](const Context&, const Payload& p) -> Result<Stats> {
    std::lock_guard lock(mu);
    attempts.emplace_back((*p.As<std::vector<std::string>>())->front(), run.clock.Now());
    if (attempts.size() == 1) {
      return WithRetryAfter(Errorf("url: http://collector/v0, status code: 429"), 30s);
    }
    return Stats{};
  });
  auto s = NewStreamer(rt, "Paused", "", 10, 2, nullptr);
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Start(Background()));
  const WallTime t0 = run.clock.Now();
  auto push = [&](std::string line) {
    Item item;
    item.Data = MakePayload(std::vector<std::string>{std::move(line)});
    item.Send = submit;
    item.Lines = {{"log", 1}};
    ASSERT_TRUE((*s)->Push(std::move(item)));
  };
  push("refused");
  // Counted once its refusal (and the pause it asked for) was noted.
  ASSERT_TRUE(Eventually([&] { return (*s)->DroppedLines()["log"] == 1; }));
  const size_t armed = run.clock.Armed();  // the streamer's own timers
  push("next");
  push("after");
  ASSERT_TRUE(run.clock.WaitForArmed(armed + 2)) << "both workers wait out the pause";
  run.clock.Advance(30s - 1ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts.size(), 1u) << "no send before the time asked for";
  }
  run.clock.Advance(1ms);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return attempts.size() == 3;
  }));
  {
    std::lock_guard lock(mu);
    for (size_t i = 1; i < attempts.size(); ++i) EXPECT_GE(attempts[i].second - t0, 30s);
  }
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 1}}))
      << "only the refused send, without a buffer";

  // Refused again: a stop during the pause ends the wait at once.
  {
    std::lock_guard lock(mu);
    attempts.clear();
  }
  push("refused again");
  ASSERT_TRUE(Eventually([&] { return (*s)->DroppedLines()["log"] == 2; }));
  push("held at the stop");
  ASSERT_TRUE(run.clock.WaitForArmed(1));
  ASSERT_TRUE((*s)->Stop(DeadlineIn(run.clock, 5s)));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(attempts.size(), 1u) << "the held send is not made at the stop";
  }
  EXPECT_EQ((*s)->DroppedLines(), (std::map<std::string, int64_t>{{"log", 3}}));
}

}  // namespace
}  // namespace fq::output

namespace fq::output {
namespace {

// A request that carries no lines (a schema) gives nothing up: it counts under no data set and
// is never reported.
TEST(LossLog, TypesCountedZeroCountNothing) {
  model::testing::FakeRun run;
  LossLog losses(run.clock, kLossLogInterval, "S", "s");
  losses.Add({{"log", 0}}, Errorf("refused"));
  EXPECT_EQ(losses.Take(/*force=*/true), std::nullopt);
  EXPECT_TRUE(losses.Total().empty());
  losses.Add({{"log", 2}, {"metric", 0}}, Errorf("refused"));
  auto due = losses.Take(/*force=*/true);
  ASSERT_TRUE(due);
  EXPECT_EQ(due->lines, 2);
  EXPECT_EQ(due->by_type, "log: 2");
  EXPECT_EQ(losses.Total(), (std::map<std::string, int64_t>{{"log", 2}}));
}

}  // namespace
}  // namespace fq::output
