// The incoming statistics processor over real reporters and histograms, driven by the fake
// clock: what it measures and drops, the groups a new source gets, the replacement of its
// reporters when the report interval changes, and the onboarding and configuration-test
// intervals.
#include "fq/graph/processors/incoming_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/format.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/model/event.h"
#include "model/fake_run.h"
#include "support/eventually.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;

struct Published {
  std::string name;
  double value = 0;
  std::string short_source;
};

// Everything published as "incoming-stats-flushed".
class StatsSubscriber final : public model::Subscriber {
 public:
  std::string Name() const override { return "test"; }
  void ProcessEvent(const model::EventData& e) override {
    const auto* items = e.Payload.As<item::Items>();
    if (items == nullptr) return;
    std::lock_guard lock(mu_);
    ++events_;
    for (const auto& i : *items) {
      auto* m = dynamic_cast<item::MetricItem*>(i.get());
      if (m == nullptr) continue;
      published_.push_back({std::string(m->GetName().value_or("")), m->GetValue().value_or(-1),
                            std::string(m->GetShortSourceName())});
    }
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool(const std::vector<Published>&)>& pred,
               Duration timeout = 500ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(published_); });
  }
  std::vector<Published> Now() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> published_;
  int events_ = 0;
};

class SwitchableInterval final : public model::MetricReportIntervalConfigurator {
 public:
  explicit SwitchableInterval(Duration d) : initial_(d), current_(d.count()) {}
  Duration InitialReportInterval() const override { return initial_; }
  std::string Name() const override { return "switchable"; }
  Duration ReportInterval() const override { return Duration(current_.load()); }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
  void Set(Duration d) { current_.store(d.count()); }

 private:
  Duration initial_;
  std::atomic<Duration::rep> current_;
};

// The values a source published under a name add up to `total` (a histogram's first report may
// come early, splitting an interval's figures over two items).
std::function<bool(const std::vector<Published>&)> Has(std::string name, double total,
                                                       std::string source = "src") {
  return [=](const std::vector<Published>& all) {
    double sum = 0;
    bool any = false;
    for (const auto& p : all) {
      if (p.name == name && p.short_source == source) {
        sum += p.value;
        any = true;
      }
    }
    return any && sum == total;
  };
}

class IncomingStatsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Processor> Make(Duration recording = 60s) {
    interval_ = std::make_shared<SwitchableInterval>(recording);
    auto rt = std::make_shared<reporters::RunReporterRuntime>(
        item::GraphServices{run_.Services(), factory_}, nullptr);
    auto p = NewIncomingStatsProcessor({rt, interval_}, "in");
    EXPECT_TRUE(p);
    EXPECT_TRUE(run_.events->Subscribe(model::kIncomingStatsFlushedEvent, "*", subscriber_));
    (*p)->Start(Background());
    // Its interval ticker and both reporters' flush and eviction tickers.
    EXPECT_TRUE(run_.clock.WaitForArmed(5));
    return *p;
  }
  // A second processor of the same run, started: its batches open and close inside the first's.
  std::shared_ptr<Processor> MakeOther() {
    auto rt = std::make_shared<reporters::RunReporterRuntime>(
        item::GraphServices{run_.Services(), factory_}, nullptr);
    auto other = NewIncomingStatsProcessor({rt, interval_}, "other");
    if (!other) return nullptr;
    (*other)->Start(Background());
    return *other;
  }
  std::unique_ptr<item::Item> Line(std::string_view raw, std::string_view source = "src") {
    ValueMap fq;
    fq.Set("__short_src_name", Value::Text(source));
    fq.Set("__logical_source", Value::Text("ls"));
    fq.Set("tag", Value::Text("t"));
    return factory_->CreateLogItem(Value::Map(fq), raw, {});
  }
  static model::SourceDef FileSource(std::string path) {
    model::SourceDef def;
    def.Type = "file";
    def.Path = std::move(path);
    def.Tag = "t";
    return def;
  }
  // Moves the fake clock in steps until the subscriber saw what `pred` asks for.
  bool AdvanceUntil(const std::function<bool(const std::vector<Published>&)>& pred, Duration step,
                    Duration limit) {
    for (Duration passed{0}; passed < limit; passed += step) {
      run_.clock.Advance(step);
      if (subscriber_->WaitFor(pred, 200ms)) return true;
    }
    // The clock has passed the limit: what is due by then may still be on its way.
    if (subscriber_->WaitFor(pred, 30s)) return true;
    for (const auto& p : subscriber_->Now()) {
      ADD_FAILURE() << "published " << p.name << "=" << p.value << " of " << p.short_source;
    }
    return false;
  }

  model::testing::FakeRun run_;
  std::shared_ptr<item::Factory> factory_ =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<StatsSubscriber> subscriber_ = std::make_shared<StatsSubscriber>();
  std::shared_ptr<SwitchableInterval> interval_;
};

TEST_F(IncomingStatsTest, MeasuresPassesOnAndDropsZeroByteItems) {
  auto p = Make();
  for (int i = 0; i < 3; ++i) {
    auto r = p->Process(Background(), *Line("0123456789"));
    EXPECT_FALSE(r.StopProcessing);
  }
  // A zero-byte item is measured (0 bytes, one value of the line count) and goes no further.
  auto empty = p->Process(Background(), *Line(""));
  EXPECT_TRUE(empty.StopProcessing);
  EXPECT_FALSE(empty.Error);

  // Unmeasured kinds and sourceless items pass on; each kind's error line is written once.
  auto metric = factory_->CreateMetricItem(Value(), "m", "count", {}, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(p->Process(Background(), *metric).StopProcessing);
  EXPECT_EQ(run_.log.Count("Given item type: metric is not an input type"), 1u);
  EXPECT_FALSE(p->Process(Background(), *Line("x", "")).StopProcessing);
  EXPECT_TRUE(run_.log.Has("Item lacks short source name"));
  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("unmeasured_items_count"), Value(5.0));

  EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 30), 5s, 120s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", 4), 5s, 60s));
  p->Stop(Background());
  p->Stop(Background());
  EXPECT_EQ(p->Health().Status, "nok");
}

// The lines of a batch, measured between BeginBatch and EndBatch (with another processor's
// batch opening and closing in the middle, as a node hands on runs during its batch), publish
// what the same lines measured one by one would: per source the bytes added up and every line
// counted, the zero-byte one among them, which goes no further either way.
TEST_F(IncomingStatsTest, ABatchPublishesWhatItsLinesWouldOneByOne) {
  auto p = Make();
  auto other = MakeOther();
  ASSERT_TRUE(other);
  struct Measured {
    std::string source;
    std::string raw;
  };
  const std::vector<Measured> lines = {{"a", "0123456789"}, {"a", "01234"}, {"b", "012"},
                                       {"a", "0123456789"}, {"a", ""},      {"b", "0123456789"}};
  p->BeginBatch();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 3) {
      other->BeginBatch();
      (void)other->Process(Background(), *Line("0123", "c"));
      other->EndBatch();
    }
    auto r = p->Process(Background(), *Line(lines[i].raw, lines[i].source));
    EXPECT_EQ(r.StopProcessing, lines[i].raw.empty()) << i;
  }
  p->EndBatch();
  EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 25, "a"), 5s, 120s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", 4, "a"), 5s, 60s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 13, "b"), 5s, 60s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", 2, "b"), 5s, 60s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 4, "c"), 5s, 60s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", 1, "c"), 5s, 60s));
  other->Stop(Background());
  p->Stop(Background());
}

// Generated batches of lines whose sources share one source map each (as a file's lines do),
// mixed with lines of a source map of their own, zero-byte lines, lines of a source without a
// short name, unmeasured items, calls outside any batch and another processor's batch opening
// and closing in the middle: per source the bytes add up and every measured line counts once,
// and each item stops or goes on, as the lines measured one by one would. Some of the batches
// come in one call (PassOrDrop), lent or owned and with gaps, and drop the same items.
TEST_F(IncomingStatsTest, LinesOfSharedSourceMapsCountAsOneByOneOverGeneratedBatches) {
  auto p = Make();
  auto other = MakeOther();
  ASSERT_TRUE(other);
  auto source_map = [](std::string_view name) {
    ValueMap fq;
    if (!name.empty()) fq.Set("__short_src_name", Value::Text(name));
    fq.Set("__logical_source", Value::Text("ls"));
    fq.Set("tag", Value::Text("t"));
    return Value::Map(std::move(fq));
  };
  const std::vector<std::string> names = {"a", "b", "c", ""};
  std::vector<Value> shared;
  for (const auto& n : names) shared.push_back(source_map(n));
  struct Total {
    double bytes = 0;
    double lines = 0;
  };
  std::map<std::string, Total> want;
  int64_t unmeasured = 0;
  std::mt19937 rng(20261220);
  for (int b = 0; b < 30; ++b) {
    const bool bracket = rng() % 4 != 0;
    const size_t n = 1 + rng() % 40;
    // 0 item by item, 1 in one call lent, 2 in one call owned
    const int call = bracket ? static_cast<int>(rng() % 3) : 0;
    const size_t nested_at = call == 0 && rng() % 3 == 0 ? rng() % n : n;
    item::Items batch;
    std::vector<bool> stops;
    for (size_t i = 0; i < n; ++i) {
      if (call != 0 && rng() % 10 == 0) {
        batch.push_back(nullptr);
        stops.push_back(false);
        continue;
      }
      const size_t which = rng() % names.size();
      const std::string raw(rng() % 5 == 0 ? 0 : 1 + rng() % 30, 'x');
      std::unique_ptr<item::Item> it;
      switch (rng() % 8) {
        case 0:  // a source map of its own
          it = factory_->CreateLogItem(source_map(names[which]), raw, {});
          break;
        case 1:
          it = factory_->CreateMetricItem(Value(), "m", "count", {}, 1);
          break;
        default:
          it = factory_->CreateLogItem(shared[which], raw, {});
          break;
      }
      const bool measured = it->DataType().Name == item::type::kLog;
      const bool named = !names[which].empty();
      stops.push_back(measured && named && raw.empty());
      if (!measured) {
        ++unmeasured;
      } else if (named) {
        want[names[which]].bytes += static_cast<double>(raw.size());
        want[names[which]].lines += 1;
      }
      batch.push_back(std::move(it));
    }
    if (bracket) p->BeginBatch();
    if (call == 0) {
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(Sprintf("batch %d item %d", b, i));
        if (i == nested_at) {
          other->BeginBatch();
          for (int k = 0; k < 3; ++k) (void)other->Process(Background(), *Line("0123", "d"));
          other->EndBatch();
          want["d"].bytes += 12;
          want["d"].lines += 3;
        }
        auto r = p->Process(Background(), *batch[i]);
        EXPECT_FALSE(r.Error);
        EXPECT_EQ(r.StopProcessing, stops[i]);
      }
    } else {
      SCOPED_TRACE(Sprintf("batch %d in one call", b));
      std::vector<size_t> dropped;
      size_t done = 0;
      if (call == 1) {
        ASSERT_TRUE(p->PassOrDrop(Background(), Lend(batch), dropped, done));
      } else {
        ASSERT_TRUE(p->PassOrDrop(Background(), batch, dropped, done));
      }
      EXPECT_EQ(done, n);
      std::vector<size_t> want_dropped;
      for (size_t i = 0; i < n; ++i) {
        if (stops[i]) want_dropped.push_back(i);
      }
      EXPECT_EQ(dropped, want_dropped);
    }
    if (bracket) p->EndBatch();
  }
  EXPECT_EQ(*p->Health().Metrics.Find("unmeasured_items_count"),
            Value(static_cast<double>(unmeasured)));
  for (const auto& [source, total] : want) {
    SCOPED_TRACE(source);
    EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", total.bytes, source), 5s, 120s));
    EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", total.lines, source), 5s, 60s));
  }
  other->Stop(Background());
  p->Stop(Background());
}

TEST_F(IncomingStatsTest, NewSourceGetsBothGroupsAtOnce) {
  auto p = Make();
  const model::SourceDef def = FileSource("/var/log/app.log");
  model::SourceAddedPayload added{def, {}};
  model::EventData e{std::string(model::kSourceAddedEvent), "in", model::Payload(added), true,
                     false};
  run_.events->Emit(e);
  const std::string source = def.ShortName();
  ASSERT_FALSE(source.empty());
  // Without any line, the source reports from its first interval.
  EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 0, source), 5s, 120s));
  EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", 1, source), 5s, 60s));
  p->Stop(Background());
}

// A source that never sends a line: its histograms' health entries from its announcement, its
// announcement's zero counted once (one line, no bytes) over every interval of its life, its
// groups evicted no sooner than five minutes after the announcement, and the same again when it
// is announced once more; its removal drops both entries at once.
TEST_F(IncomingStatsTest, AnIdleSourceCountsItsAnnouncementOnceUntilEvictedAndAgainWhenBack) {
  auto p = Make();
  const model::SourceDef def = FileSource("/var/log/idle.log");
  const std::string source = def.ShortName();
  const std::vector<std::string> entries = {source + "|incoming_bytes", source + "|incoming_lines"};
  auto emit = [&](std::string_view type) {
    model::EventData e{std::string(type), "in",
                       type == model::kSourceAddedEvent
                           ? model::Payload(model::SourceAddedPayload{def, {}})
                           : model::Payload(def),
                       true, false};
    run_.events->Emit(e);
  };
  auto registered = [&] {
    const auto all = run_.health->Reporters();
    return std::ranges::count_if(entries, [&](const auto& name) { return all.contains(name); });
  };
  auto healthy = [&] {
    const auto all = run_.health->Reporters();
    for (const auto& name : entries) {
      SCOPED_TRACE(name);
      auto it = all.find(name);
      ASSERT_NE(it, all.end());
      const auto h = it->second->Health();
      EXPECT_EQ(h.Status, "ok");
      EXPECT_EQ(*h.Metrics.Find("component"), Value("histogram"));
      EXPECT_EQ(*h.Metrics.Find("running"), Value(true));
      EXPECT_EQ(*h.Metrics.Find("dropped_values"), Value::Int64(0));
    }
  };
  for (int life = 1; life <= 2; ++life) {
    SCOPED_TRACE(Sprintf("life %d", life));
    const WallTime announced = run_.clock.Now();
    emit(model::kSourceAddedEvent);
    ASSERT_TRUE(test::Eventually([&] { return registered() == 2; }, 30s));
    healthy();
    // Each life's first interval reports the announcement; nothing else is ever counted.
    EXPECT_TRUE(AdvanceUntil(Has("incoming_lines.count", life, source), 5s, 120s));
    EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 0, source), 5s, 60s));
    // The clock runs on until both groups are gone: the reporters' eviction passes run on their
    // own task, which may see a later time than the one it was due at, never an earlier one.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (registered() != 0 && std::chrono::steady_clock::now() < until) {
      run_.clock.Advance(5s);
      std::this_thread::yield();
    }
    EXPECT_EQ(registered(), 0) << "evicted";
    EXPECT_GE(run_.clock.Now() - announced, 5min);
    EXPECT_TRUE(subscriber_->WaitFor(Has("incoming_lines.count", life, source), 1s));
  }
  emit(model::kSourceAddedEvent);
  ASSERT_TRUE(test::Eventually([&] { return registered() == 2; }, 30s));
  emit(model::kSourceRemovedEvent);
  EXPECT_TRUE(test::Eventually([&] { return registered() == 0; }, 30s)) << "removed";
  p->Stop(Background());
}

TEST_F(IncomingStatsTest, IntervalChangeReplacesTheReportersOnceAfterTheOldOnesPublish) {
  auto p = Make(60s);
  (void)p->Process(Background(), *Line("0123456789"));
  // The source's two histograms schedule their interval ends from tasks of their own (and
  // register their health entries after): the clock must not move before they have, or their
  // intervals would start late.
  ASSERT_TRUE(test::Eventually(
      [&] {
        return std::ranges::count_if(run_.health->Reporters(), [](const auto& entry) {
                 return entry.first.ends_with("|incoming_bytes") ||
                        entry.first.ends_with("|incoming_lines");
               }) == 2;
      },
      30s));
  // The regular roll-up publishes the first interval.
  ASSERT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 10), 5s, 120s));
  const std::string name = "in-incoming-stats-processor-incoming-bytes-reporter";
  auto before = run_.health->Reporters();
  ASSERT_TRUE(before.contains(name));

  // The adjuster's next tick finds the new interval: new reporters take over, the old ones
  // roll up, make their last flush and stop.
  interval_->Set(30s);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (run_.health->Reporters()[name] == before[name] &&
         std::chrono::steady_clock::now() < until) {
    run_.clock.Advance(5s);
    std::this_thread::yield();
  }
  auto after = run_.health->Reporters();
  ASSERT_NE(after[name], before[name]) << "the health entry follows the new reporter";
  const auto running = [](const std::shared_ptr<model::Reporter>& r) {
    return *r->Health().Metrics.Find("running");
  };
  test::Eventually([&] { return running(before[name]) != Value(true); }, 30s);
  EXPECT_EQ(running(before[name]), Value(false));
  EXPECT_EQ(running(after[name]), Value(true));

  // Later ticks find the interval unchanged; nothing was published twice.
  for (int i = 0; i < 6; ++i) run_.clock.Advance(30s);
  EXPECT_EQ(run_.log.Count("in-incoming-stats-processor is resetting histograms due to interval "
                           "adjustment"),
            1u);
  EXPECT_TRUE(subscriber_->WaitFor(Has("incoming_bytes.sum", 10), 30s));
  p->Stop(Background());
  EXPECT_TRUE(run_.health->Reporters().empty());
}

TEST_F(IncomingStatsTest, OnboardingAndConfigurationTestIntervals) {
  struct Case {
    const char* name;
    bool onboarding;
    bool config_test;
  };
  for (const Case& c : {Case{"onboarding", true, false}, Case{"config test", true, true}}) {
    SCOPED_TRACE(c.name);
    run_.settings.IsOnboarding = c.onboarding;
    run_.settings.RunningConfigTest = c.config_test;
    subscriber_ = std::make_shared<StatsSubscriber>();
    auto p = Make(60s);
    (void)p->Process(Background(), *Line("0123456789"));
    if (!c.config_test) {
      // Recorded over 5 s instead of the configured 60 s.
      EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 10), 1s, 20s));
    } else {
      // The 5 s roll-up is flushed at 6 s: the reporters flush every 2 s.
      EXPECT_TRUE(AdvanceUntil(Has("incoming_bytes.sum", 10), 1s, 6s));
    }
    p->Stop(Background());
    run_.events->Unsubscribe(model::kIncomingStatsFlushedEvent, "*", *subscriber_);
  }
}

}  // namespace
}  // namespace fq::graph::processors
