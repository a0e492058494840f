// The item buffer: batches per data type, flushed by size, by timer and on Stop, with its size
// bound holding for items that carry no raw payload.
#include "fq/graph/processors/item_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/clock.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/model/completion.h"
#include "support/capture_logger.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;

// One call of Flush as the buffer made it.
struct Batch {
  std::string type;
  size_t members = 0;
  int64_t accounted = 0;
  bool multi = false;
};

class RecordingFlusher final : public Flusher {
 public:
  void Flush(const Context&, item::Items items, bool multi) override {
    {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !stalled_; });
    }
    Batch b{items.empty() ? "" : items.front()->DataType().Name, items.size(), 0, multi};
    for (auto& i : items) {
      int64_t full = i->Size().Full().Bytes();
      b.accounted += full > 0 ? full : 1;
    }
    std::lock_guard lock(mu_);
    batches_.push_back(b);
    cv_.notify_all();
  }
  // Waits (in real time, for the buffer's own task) until `n` batches arrived.
  std::vector<Batch> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return batches_.size() >= n; });
    return batches_;
  }
  void Stall(bool on) {
    std::lock_guard lock(mu_);
    stalled_ = on;
    cv_.notify_all();
  }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ >= n; });
  }
  std::vector<Batch> Now() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> batches_;
  int entered_ = 0;
  bool stalled_ = false;
};

class ItemBufferTest : public ::testing::Test {
 protected:
  std::shared_ptr<BufferProcessor> Make(BufferProcessorDef def) {
    auto p = NewItemBufferProcessor({"tag", log_.logger, &clock_}, "out", def);
    p->SetFlusher(&flusher_);
    p->Start(Background());
    // The run task's ticker is armed once it runs.
    EXPECT_TRUE(clock_.WaitForArmed(1));
    return p;
  }
  std::unique_ptr<item::Item> Log() {
    return factory_.CreateLogItem(Value(), std::string_view("a line of forty bytes or so........"),
                                  {});
  }
  std::unique_ptr<item::Item> Metric() {
    return factory_.CreateMetricItem(Value(), "m", "count", {}, 1);
  }
  static double Counter(const fq::Health& h, const std::string& label) {
    const Value* v = h.Metrics.Find(label);
    return v && v->AsFloat64() ? *v->AsFloat64() : -1;
  }

  test::CaptureLogger log_;
  FakeClock clock_;
  item::Factory factory_{std::string(item::kSchemaFQ)};
  RecordingFlusher flusher_;
};

TEST_F(ItemBufferTest, FlushesBySizeByTimerAndOnStop) {
  auto probe = Log();
  const int64_t one = probe->Size().Full().Bytes();
  ASSERT_GT(one, 0);

  // Three items reach the limit: flushed at once, without a tick.
  auto p = Make({Size(3 * one), 5s});
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(p->Process(Background(), *Log()).StopProcessing);
  auto batches = flusher_.WaitFor(1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].members, 3u);
  EXPECT_TRUE(batches[0].multi);

  // A trickle leaves at the next tick.
  (void)p->Process(Background(), *Log());
  clock_.Advance(5s);
  batches = flusher_.WaitFor(2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].members, 1u);

  // Stop hands on what is still buffered before it returns.
  (void)p->Process(Background(), *Log());
  (void)p->Process(Background(), *Log());
  p->Stop(Background());
  batches = flusher_.Now();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[2].members, 2u);
  p->Stop(Background());  // a second Stop does nothing

  auto after = p->Process(Background(), *Log());
  ASSERT_TRUE(after.Error);
  EXPECT_EQ(after.Error->message(), "item buffer is not in running state");
  EXPECT_FALSE(after.StopProcessing);
}

TEST_F(ItemBufferTest, StopGivesUpAtItsDeadlineWhenTheOutputStalls) {
  auto p = Make({Size(1 << 20), 5s});
  (void)p->Process(Background(), *Log());
  flusher_.Stall(true);
  auto [ctx, cancel] = WithTimeout(Background(clock_), 2s);
  const size_t armed = clock_.Armed();
  std::atomic<bool> returned{false};
  std::thread stopper([&, ctx = ctx] {
    p->Stop(ctx);
    returned = true;
  });
  ASSERT_TRUE(flusher_.WaitEntered(1)) << "the last flush has begun";
  ASSERT_TRUE(clock_.WaitForArmed(armed));
  clock_.Advance(2s);  // the stop deadline passes while the output is stuck
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(log_.Has("out-item-buffer did not finish its last flush before the stop deadline"));
  flusher_.Stall(false);
  EXPECT_EQ(flusher_.WaitFor(1).size(), 1u) << "the flush completes once the output moves";
  cancel();
}

TEST_F(ItemBufferTest, ZeroSettingsFallBackToDefaults) {
  auto p = Make({Size(0), Duration(0)});
  (void)p->Process(Background(), *Log());
  clock_.Advance(59s);
  EXPECT_TRUE(flusher_.Now().empty()) << "no tick before 60s";
  clock_.Advance(1s);
  EXPECT_EQ(flusher_.WaitFor(1).size(), 1u);
  clock_.Advance(60s);  // a tick with nothing buffered hands nothing on
  p->Stop(Background());
  EXPECT_EQ(flusher_.Now().size(), 1u);
}

TEST_F(ItemBufferTest, DataTypesLeaveAsSeparateBatchesAndMultiItemsCountOnce) {
  auto p = Make({Size(1 << 20), 5s});
  item::Items members;
  for (int i = 0; i < 10; ++i) members.push_back(Metric());
  auto multi = factory_.CreateMultiItem(std::move(members));
  EXPECT_FALSE(p->Process(Background(), *multi).StopProcessing);
  EXPECT_FALSE(p->Process(Background(), *Log()).StopProcessing);
  auto pattern = factory_.CreateClusterPatternSamplesItem(Value(), "p *", {"p 1"}, 1, {}, 0);
  EXPECT_FALSE(p->Process(Background(), *pattern).StopProcessing);

  // An alert is not buffered: one miss, dropped without error.
  auto alert = factory_.CreateAlertItem(Value(), ValueMap(), 0, "", {});
  auto refused = p->Process(Background(), *alert);
  EXPECT_TRUE(refused.StopProcessing);
  EXPECT_FALSE(refused.Error);

  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(Counter(h, "out-item-buffer.hit_count.one_hour"), 3);
  EXPECT_EQ(Counter(h, "out-item-buffer.miss_count.one_hour"), 1);
  EXPECT_EQ(Counter(h, "num_logs_processed_count"), 4);

  clock_.Advance(5s);
  auto batches = flusher_.WaitFor(3);
  ASSERT_EQ(batches.size(), 3u);
  std::map<std::string, size_t> by_type;
  for (const auto& b : batches) by_type[b.type] = b.members;
  EXPECT_EQ(by_type["metric"], 10u);
  EXPECT_EQ(by_type["log"], 1u);
  EXPECT_EQ(by_type["cluster_pattern_and_sample"], 1u);
  p->Stop(Background());
  EXPECT_EQ(p->Health().Status, "nok");
}

TEST_F(ItemBufferTest, BurstOfMetricItemsStaysWithinTheSizeBound) {
  // No limit set: the default 1 MiB holds.
  constexpr int64_t kLimit = 1 << 20;
  auto p = Make({Size(0), 5s});
  auto probe = Metric();
  const int64_t one = probe->Size().Full().Bytes();
  ASSERT_GT(one, 0) << "a metric item has an accounted size";
  for (int i = 0; i < 100'000; ++i)
    ASSERT_FALSE(p->Process(Background(), *Metric()).StopProcessing);
  p->Stop(Background());
  auto batches = flusher_.Now();
  size_t total = 0;
  for (const auto& b : batches) {
    total += b.members;
    EXPECT_LE(b.accounted, kLimit + one);
  }
  EXPECT_EQ(total, 100'000u);
  EXPECT_GE(batches.size(), static_cast<size_t>(100'000 * one / (kLimit + one)));
}

// A batch handed over in one call is kept, flushed and counted exactly as the same items handed
// over one by one: the size limit reached twice inside it, a multi-item, a refused type and a
// gap in the batch.
TEST_F(ItemBufferTest, ABatchInOneCallKeepsFlushesAndCountsAsItemByItem) {
  const int64_t one = Log()->Size().Full().Bytes();
  item::Items owned;
  for (int i = 0; i < 4; ++i) owned.push_back(Log());
  item::Items members;
  for (int i = 0; i < 3; ++i) members.push_back(Metric());
  owned.push_back(factory_.CreateMultiItem(std::move(members)));
  owned.push_back(factory_.CreateAlertItem(Value(), ValueMap(), 0, "", {}));
  for (int i = 0; i < 3; ++i) owned.push_back(Log());
  owned.push_back(factory_.CreateClusterPatternSamplesItem(Value(), "p *", {"p 1"}, 1, {}, 0));
  std::vector<item::Item*> lent;
  for (auto& i : owned) lent.push_back(i.get());
  lent.insert(lent.begin() + 2, nullptr);

  struct Outcome {
    std::vector<Batch> batches;
    double hits, misses;
  };
  auto run = [&](bool at_once) {
    RecordingFlusher flusher;
    auto p = NewItemBufferProcessor({"tag", log_.logger, &clock_}, "out", {Size(3 * one), 5s});
    p->SetFlusher(&flusher);
    p->Start(Background());
    if (at_once) {
      std::vector<Error> failed;
      EXPECT_TRUE(p->ProcessBatch(Background(), lent, failed));
      EXPECT_TRUE(failed.empty());
    } else {
      for (item::Item* i : lent) {
        if (i != nullptr) (void)p->Process(Background(), *i);
      }
    }
    auto h = p->Health();
    p->Stop(Background());
    return Outcome{flusher.Now(), Counter(h, "out-item-buffer.hit_count.one_hour"),
                   Counter(h, "out-item-buffer.miss_count.one_hour")};
  };
  const Outcome by_item = run(false);
  const Outcome at_once = run(true);
  EXPECT_EQ(by_item.hits, 9);
  EXPECT_EQ(by_item.misses, 1);
  EXPECT_EQ(at_once.hits, by_item.hits);
  EXPECT_EQ(at_once.misses, by_item.misses);
  ASSERT_EQ(at_once.batches.size(), by_item.batches.size());
  ASSERT_GE(by_item.batches.size(), 3u);
  for (size_t i = 0; i < by_item.batches.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at_once.batches[i].type, by_item.batches[i].type);
    EXPECT_EQ(at_once.batches[i].members, by_item.batches[i].members);
    EXPECT_EQ(at_once.batches[i].accounted, by_item.batches[i].accounted);
  }

  // A stopped buffer counts every item of a batch as a miss.
  auto p = Make({Size(3 * one), 5s});
  p->Stop(Background());
  std::vector<Error> failed;
  EXPECT_TRUE(p->ProcessBatch(Background(), lent, failed));
  EXPECT_EQ(Counter(p->Health(), "out-item-buffer.miss_count.one_hour"), 10);
}

// A flush hands on what the buffer gathered of its lines while it kept them: every line given
// up, their sizes added up as the multi-item would add them, and whether one is shared or holds
// an acknowledgement.
class KeptFlusher final : public Flusher {
 public:
  void Flush(const Context&, item::Items, bool) override { ADD_FAILURE() << "Flush called"; }
  void FlushKept(const Context&, KeptBatch batch) override { kept.push_back(std::move(batch)); }
  std::vector<KeptBatch> kept;
};

TEST_F(ItemBufferTest, AFlushCarriesTheSizesAndMarksGatheredAsTheLinesWereKept) {
  struct Case {
    const char* name;
    bool shared;
    bool ack;
  };
  for (const Case c : {Case{"plain lines", false, false}, Case{"one shared line", true, false},
                       Case{"one line with an acknowledgement", false, true}}) {
    SCOPED_TRACE(c.name);
    KeptFlusher out;
    auto p = NewItemBufferProcessor({"tag", log_.logger, &clock_}, "out", {Size(1 << 20), 1h});
    p->SetFlusher(&out);
    ASSERT_TRUE(p->Start(Background()));
    item::DataSize expected;
    for (int i = 0; i < 3; ++i) {
      auto line = factory_.CreateLogItem(Value(), std::string_view(std::string(10 + i, 'x')), {});
      if (i == 1 && c.shared) line->SetFlag(item::kFlagIsShared, Value(true));
      if (i == 2 && c.ack) line->SetAck(std::make_shared<model::Completion>([](bool) {}));
      expected.Add(line->Size());
      (void)p->Process(Background(), *line);
    }
    ASSERT_TRUE(p->Stop(Background()));
    ASSERT_EQ(out.kept.size(), 1u);
    const KeptBatch& b = out.kept[0];
    ASSERT_EQ(b.items.size(), 3u);
    for (const auto& it : b.items) EXPECT_TRUE(it->GivenUp());
    ASSERT_TRUE(b.total);
    EXPECT_EQ(b.total->FullBytes(), expected.FullBytes());
    EXPECT_EQ(b.total->Raw().Bytes(), expected.Raw().Bytes());
    EXPECT_EQ(b.any_shared, c.shared);
    EXPECT_EQ(b.any_ack, c.ack);
    // The multi-item made of it reads as one made of the lines themselves.
    item::Items again;
    for (const auto& it : b.items) again.push_back(it->DeepCopy());
    auto made = factory_.CreateMultiItem(std::move(again));
    EXPECT_EQ(made->FullBytes(), b.total->FullBytes());
    EXPECT_EQ(made->GetBoolFlagVal(item::kFlagIsShared), c.shared);
  }
}

// What a flush carries, against the readings of each kept line the buffer once made as it added
// the line to its list (the line's own Size(), its shared flag and acknowledgement, one at a
// time), over many generated batches of lines, metrics, patterns and multi-items, owned and
// lent, some shared, some with another flag, some with an acknowledgement, some sized before
// they come: the lists in the order kept, and of an owned batch exactly the given-up, unshared
// single items taken out and counted. A third of the owned batches are what a file's read
// hands over (one kind, every item given up and not shared, a gap here and there; some marked
// shared and unmarked again, as a fan-out leaves what its last link takes, some with another
// flag), which the buffer keeps on a path of its own, filling up inside the batch or not.
TEST_F(ItemBufferTest, AFlushCarriesWhatReadingEachKeptLineGaveOverGeneratedBatches) {
  // How one item is made: the same spec makes the same item twice.
  struct Spec {
    // 0 fresh line, 1 line with fields, 2 line with its map made, 3 metric, 4 pattern, 5 a
    // multi-item of two fresh lines
    int kind;
    size_t length;
    bool shared, ack, sized, given_up, flagged;
    bool gap = false;       // a null entry of the batch
    bool unmarked = false;  // marked shared, then not: a fan-out's last link takes it
  };
  // A multi-item's members, read one by one.
  auto members = [&](const Spec& s) {
    item::Items m;
    for (size_t k = 0; k < 2; ++k) {
      m.push_back(factory_.CreateLogItem(Value(), std::string(s.length + k, 'x'), {}));
    }
    return m;
  };
  auto make = [&](const Spec& s) -> std::unique_ptr<item::Item> {
    const std::string text(s.length, 'x');
    std::unique_ptr<item::Item> it;
    switch (s.kind) {
      case 0:
      case 2:
        it = factory_.CreateLogItem(Value(), std::string_view(text), {});
        if (s.kind == 2) (void)it->GetData();
        break;
      case 1:
        it = factory_.CreateLogItem(Value(), std::string_view(text), TextMap({{"f", "v"}}));
        break;
      case 3:
        it = factory_.CreateMetricItem(Value(), text, "count", {}, 1);
        break;
      case 4:
        it = factory_.CreateClusterPatternSamplesItem(Value(), text, {"s"}, 1, {}, 0);
        break;
      default:
        it = factory_.CreateMultiItem(members(s));
        return it;
    }
    if (s.shared) it->SetFlag(item::kFlagIsShared, Value(true));
    if (s.unmarked) {
      it->MarkShared(true);
      it->MarkShared(false);
    }
    if (s.flagged) it->SetFlag("OTHER", Value(true));
    if (s.ack) it->SetAck(std::make_shared<model::Completion>([](bool) {}));
    if (s.sized) (void)it->Size();
    return it;
  };
  // What the buffer once read of a kept item, and what it counted against its limit.
  struct Reading {
    std::string type;
    item::DataSize size;
    bool shared = false, ack = false;
    int64_t accounted = 0;
  };
  auto read = [](item::Item& it, Reading& r) {
    r.type = it.DataType().Name;
    const int64_t full = it.FullBytes();
    const int64_t raw = it.Size().Raw().Bytes();
    r.accounted = full > 0 ? full : raw > 0 ? raw : 1;
    r.size.Add(it.Size());
    r.shared = it.GetBoolFlagVal(item::kFlagIsShared);
    r.ack = it.Ack() != nullptr;
  };
  struct Expected {
    std::string type;
    size_t items = 0;
    item::DataSize total;
    bool shared = false, ack = false;
    std::vector<int64_t> fulls;  // each item's full size, in the order kept
  };

  std::mt19937 rng(20261220);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int64_t limit = 200 + static_cast<int64_t>(rng() % 2000);
    KeptFlusher out;
    auto p = NewItemBufferProcessor({"tag", log_.logger, &clock_}, "out", {Size(limit), 1h});
    p->SetFlusher(&out);
    ASSERT_TRUE(p->Start(Background()));
    // The buffer as it added line by line: lists per type, flushed together at the limit.
    std::vector<std::unique_ptr<Expected>> expected;
    std::map<std::string, std::unique_ptr<Expected>> lists;
    int64_t current = 0;
    auto flush = [&] {
      for (auto& [type, e] : lists) expected.push_back(std::move(e));
      lists.clear();
      current = 0;
    };
    for (int b = 0; b < 12; ++b) {
      const bool owned = rng() % 2 == 0;
      const bool a_read = owned && rng() % 3 == 0;
      std::vector<Spec> specs(1 + rng() % 40);
      for (Spec& s : specs) {
        s = Spec{static_cast<int>(rng() % 6),
                 1 + rng() % 120,
                 rng() % 8 == 0,
                 rng() % 5 == 0,
                 rng() % 3 == 0,
                 owned && rng() % 4 != 0,
                 rng() % 6 == 0};
      }
      if (a_read) {
        const int kind = std::array{0, 2, 3}[rng() % 3];
        for (Spec& s : specs) {
          s.kind = kind;
          s.shared = false;
          s.flagged = rng() % 5 == 0;
          s.unmarked = rng() % 3 == 0;
          s.given_up = true;
          s.gap = rng() % 10 == 0;
        }
      }
      item::Items batch;
      // Of an owned batch, what is to be taken out: the given-up, unshared single items.
      std::vector<bool> to_take;
      Taken want_taken;
      for (const Spec& s : specs) {
        if (s.gap) {
          batch.push_back(nullptr);
          to_take.push_back(true);
          continue;
        }
        batch.push_back(make(s));
        item::Items twins;
        if (s.kind == 5) {
          twins = members(s);
        } else {
          twins.push_back(make(s));
        }
        const bool takes = owned && s.kind != 5 && s.given_up && !s.shared;
        to_take.push_back(takes);
        if (takes) {
          ++want_taken.items;
          want_taken.bytes += twins.front()->FullBytes();
        }
        for (auto& twin : twins) {
          Reading r;
          read(*twin, r);
          auto& slot = lists[r.type];
          if (!slot) slot = std::make_unique<Expected>();
          Expected& e = *slot;
          e.type = r.type;
          ++e.items;
          e.total.Add(r.size);
          e.shared = e.shared || r.shared;
          e.ack = e.ack || r.ack;
          e.fulls.push_back(twin->FullBytes());
          current += r.accounted;
        }
        if (current >= limit) flush();
      }
      std::vector<Error> failed;
      if (owned) {
        for (size_t i = 0; i < batch.size(); ++i) {
          if (specs[i].given_up && !specs[i].gap) batch[i]->GiveUp();
        }
        Taken taken;
        ASSERT_TRUE(p->ProcessOwned(Background(), batch, taken, failed));
        EXPECT_EQ(taken.items, want_taken.items);
        EXPECT_EQ(taken.bytes, want_taken.bytes);
        for (size_t i = 0; i < batch.size(); ++i) {
          EXPECT_EQ(batch[i] == nullptr, static_cast<bool>(to_take[i])) << i;
        }
      } else {
        std::vector<item::Item*> lent;
        for (auto& it : batch) lent.push_back(it.get());
        ASSERT_TRUE(p->ProcessBatch(Background(), lent, failed));
      }
      EXPECT_TRUE(failed.empty());
    }
    flush();  // the stop's
    ASSERT_TRUE(p->Stop(Background()));
    ASSERT_EQ(out.kept.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      const KeptBatch& got = out.kept[i];
      const Expected& want = *expected[i];
      ASSERT_EQ(got.items.size(), want.items);
      EXPECT_EQ(got.items.front()->DataType().Name, want.type);
      std::vector<int64_t> fulls;
      for (const auto& it : got.items) {
        EXPECT_TRUE(it->GivenUp());
        fulls.push_back(it->FullBytes());
      }
      EXPECT_EQ(fulls, want.fulls);
      ASSERT_TRUE(got.total);
      EXPECT_EQ(got.total->IsRawSet(), want.total.IsRawSet());
      EXPECT_EQ(got.total->IsFullSet(), want.total.IsFullSet());
      EXPECT_EQ(got.total->RawBytes(), want.total.RawBytes());
      EXPECT_EQ(got.total->FullBytes(), want.total.FullBytes());
      EXPECT_EQ(got.any_shared, want.shared);
      EXPECT_EQ(got.any_ack, want.ack);
      // A kept line reads its size in place as its Size() gives it.
      for (const auto& it : got.items) {
        const item::DataSize& settled = it->SettledSize();
        const item::DataSize& size = it->Size();
        EXPECT_EQ(settled.RawBytes(), size.RawBytes());
        EXPECT_EQ(settled.FullBytes(), size.FullBytes());
      }
    }
  }
}

}  // namespace
}  // namespace fq::graph::processors
