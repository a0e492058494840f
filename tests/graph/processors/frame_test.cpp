// The shared body of the streaming processors: names, counters over the one-hour window, the
// idempotent lifecycle, the last error and the log-line view.
#include "fq/graph/processors/frame/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "graph/processors/fixture.h"

namespace fq::graph::processors::frame {
namespace {

using ::testing::HasSubstr;

// The suffix is appended to the node name, so a node called "checkout" runs as "checkout-probe" in
// log messages and counter labels.
const FrameDef kProbeDef{.suffix = "-probe", .component = "probe"};

// Fails lines that read "bad", passes the others.
class Probe final : public StreamProcessor {
 public:
  using StreamProcessor::StreamProcessor;
  ProcessResult Process(const Context&, item::Item& item) override {
    auto line = ViewLogLine(item);
    // On failure the read hands back a finished result, which is returned as it is. The miss has
    // been counted by then, so counting it here would count the item twice.
    if (!line) return std::move(line.error());
    if (line->raw == "bad") {
      auto err = Error("bad line");
      // This is the only path that records a last error. The failed read above does not, and the
      // results test depends on that difference.
      KeepTrack(err);
      return Failure(err);
    }
    Hit();
    return Pass();
  }
};

std::shared_ptr<Probe> NewProbe(testing::ProcessorRun& run, const FrameDef& def = kProbeDef) {
  auto f = NewFrame(run.View(), "checkout", def);
  EXPECT_TRUE(f) << f.error().message();
  return std::make_shared<Probe>(std::move(*f));
}

// A missing key fails the test and gives -1, a figure neither a count nor a ratio can have, so the
// caller's comparison fails as well instead of matching a real zero.
double Num(const fq::Health& h, std::string_view key) {
  auto* v = h.Metrics.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->AsFloat64() ? *v->AsFloat64() : -1;
}

std::string Text(const fq::Health& h, std::string_view key) {
  auto* v = h.Metrics.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v && v->AsText() ? std::string(*v->AsText()) : "<none>";
}

TEST(Frame, NamesAndLabelsFollowTheNodeName) {
  testing::ProcessorRun run;
  auto f = NewFrame(run.View(), "checkout",
                    {.suffix = "-base64-decoder", .component = "base64_decoder"});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "checkout-base64-decoder");
  // Without counters of its own a definition gets two, hits first and then misses, both over one
  // hour. The window is part of the label.
  ASSERT_EQ(f->counters.size(), 2u);
  EXPECT_EQ(f->counters[0].second->Label(), "checkout-base64-decoder.hit_count.one_hour");
  EXPECT_EQ(f->counters[1].second->Label(), "checkout-base64-decoder.miss_count.one_hour");
  auto attr = f->counters[0].second->Attr();
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->SourceType, "agent");
  EXPECT_THAT(attr->Source, HasSubstr("tag|stat|"));

  auto ten = NewFrame(run.View(), "r",
                      {.suffix = "-router",
                       .component = "router",
                       .counters = {{"last_ten_min_err_count", metrics::kTenMinutes}}});
  // Naming a counter in the definition replaces the default pair: the first entry is now the named
  // one, with ten_minutes in its label.
  ASSERT_TRUE(ten);
  EXPECT_EQ(ten->counters[0].second->Label(), "r-router.last_ten_min_err_count.ten_minutes");
}

TEST(Frame, FreshProcessorReportsEmptyFigures) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  auto h = p->Health();
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(*h.Metrics.Find("running"), Value(false));
  EXPECT_EQ(Text(h, "component"), "probe");
  // Nothing has been processed, so the ratio must be reported as 0 and not as the result of
  // dividing zero by zero.
  EXPECT_EQ(Num(h, kRatioKey), 0);
  EXPECT_EQ(Num(h, kProcessedKey), 0);
  EXPECT_EQ(Text(h, kLastErrorKey), "<nil>");
}

TEST(Frame, CountsResultsAndKeepsTheLastError) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  p->Start(Background());
  struct Case {
    std::optional<std::string_view> raw;  // nullopt: no raw bytes
    bool metric;
    bool stop;
    std::string error;
  };
  // Runs through one processor in order, so the figures add up: two hits and three misses make 5
  // processed and a ratio of 0.4. The missing raw bytes come after "bad" and must not replace it
  // as the last error.
  const Case cases[] = {
      {"good", false, false, ""},
      {"bad", false, true, "bad line"},
      {std::nullopt, false, true, "failed to get raw data"},
      {"", true, true, ""},  // another data type: dropped silently
      {"good", false, false, ""},
  };
  for (const auto& c : cases) {
    // For a metric the raw text of the case is not used.
    auto item = c.metric ? run.Metric() : run.Log(c.raw);
    auto r = p->Process(Background(), *item);
    EXPECT_EQ(r.ShouldStop(), c.stop);
    EXPECT_EQ(r.Err() ? r.Err()->message() : "", c.error);
  }
  auto h = p->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(Num(h, kProcessedKey), 5);
  EXPECT_DOUBLE_EQ(Num(h, kRatioKey), 2.0 / 5.0);
  // Only the work's own failure is recorded; later successes leave it.
  EXPECT_EQ(Text(h, kLastErrorKey), "bad line");
  EXPECT_EQ(run.log.Count("WARN"), 0u);
}

TEST(Frame, WindowForgetsAfterAnHour) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  auto item = run.Log("good");
  p->Process(Background(), *item);
  EXPECT_EQ(Num(p->Health(), kProcessedKey), 1);
  // One minute past the window, so the single hit falls out of it and both the count and the ratio
  // return to zero.
  run.clock.Advance(std::chrono::minutes(61));
  auto h = p->Health();
  EXPECT_EQ(Num(h, kProcessedKey), 0);
  EXPECT_EQ(Num(h, kRatioKey), 0);
}

TEST(Frame, StartAndStopAreIdempotent) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  p->Stop(Background());  // never started: nothing happens
  EXPECT_EQ(run.log.Count("checkout-probe stopped"), 0u);
  p->Start(Background());
  p->Start(Background());
  // The capture logger keeps all messages, so the counts are totals: still one after two starts in
  // a row, and two at the end after the restart.
  EXPECT_EQ(run.log.Count("checkout-probe started"), 1u);
  EXPECT_TRUE(p->IsRunning());
  auto item = run.Log("good");
  p->Process(Background(), *item);
  p->Stop(Background());
  p->Stop(Background());
  EXPECT_EQ(run.log.Count("checkout-probe stopped"), 1u);
  EXPECT_EQ(Num(p->Health(), kProcessedKey), 0);  // stopping clears the counters
  // A stopped processor still handles items and can start again.
  p->Process(Background(), *item);
  // One and not two, because stopping had dropped the first hit. It also shows that counting works
  // while the processor is stopped.
  EXPECT_EQ(p->Count(kHitCount), 1);
  p->Start(Background());
  EXPECT_EQ(run.log.Count("checkout-probe started"), 2u);
}

// The health options change only the layout: switching last_error off removes the key altogether,
// and counts_by_word adds the counts under their short names.
TEST(Frame, HealthLayoutChoosesKeys) {
  testing::ProcessorRun run;
  auto p = NewProbe(
      run,
      {.suffix = "-f", .component = "f", .health = {.last_error = false, .counts_by_word = true}});
  auto item = run.Log("good");
  p->Process(Background(), *item);
  auto h = p->Health();
  EXPECT_EQ(Num(h, "hit_count"), 1);
  EXPECT_EQ(Num(h, "miss_count"), 0);
  EXPECT_EQ(h.Metrics.Find(kLastErrorKey), nullptr);
}

TEST(Frame, ConcurrentItemsAreAllCounted) {
  testing::ProcessorRun run;
  auto p = NewProbe(run);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Even rounds send "bad" and odd ones "good", 250 of each per thread. Four threads make
        // 2000 items with a ratio of exactly 0.5, so a single lost count would show.
        auto item = run.Log(i % 2 ? "good" : "bad");
        p->Process(Background(), *item);
        // Reads the figures while other threads are adding to them; the values are ignored and
        // only the concurrent access matters.
        p->Health();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Num(p->Health(), kProcessedKey), kThreads * kEach);
  EXPECT_DOUBLE_EQ(Num(p->Health(), kRatioKey), 0.5);
}

// Reads a line both ways a processor may: in place (ReadLogLine) and through a view.
class Reader final : public StreamProcessor {
 public:
  using StreamProcessor::ReadLogLine;
  using StreamProcessor::StreamProcessor;
  using StreamProcessor::ViewLogLine;
  // Not used by the tests, which call the two read methods directly.
  ProcessResult Process(const Context&, item::Item&) override { return Pass(); }
};

// What reading a line gave: the line or the result in its place, and the item's sizes after.
struct Reading {
  bool ok = false;
  std::string raw;
  bool stop = false;
  std::string error;
  double misses = 0;
  // The sizes start at -1, so a reading that was never filled in cannot pass for an item of size
  // zero.
  int64_t full = -1;
  int64_t raw_size = -1;

  // Compares every member, so a field added to this struct takes part in the comparison of the two
  // reads without further work.
  bool operator==(const Reading&) const = default;
};

template <class Read>
Reading ReadWith(testing::ProcessorRun& run, item::Item& item, bool count_misses, Read read) {
  // A new frame for each reading, so the miss count starts at zero and reflects this one read.
  auto f = NewFrame(run.View(), "reader", kProbeDef);
  EXPECT_TRUE(f) << f.error().message();
  Reader reader(std::move(*f));
  Reading out;
  auto line = read(reader, item, count_misses);
  out.ok = line.has_value();
  if (line) {
    out.raw = std::string(line->raw);
  } else {
    out.stop = line.error().StopProcessing;
    // A dropped item has a result without an error, as with a metric; the empty string stands for
    // that, and stop tells it apart from a default reading.
    out.error = line.error().Error ? line.error().Error->message() : "";
  }
  out.misses = reader.Count(kMissCount);
  // Taken after the read on purpose: a read that left the item's size figures different from what
  // the other read leaves would show up here.
  out.full = item.Size().Full().Bytes();
  out.raw_size = item.Size().Raw().Bytes();
  return out;
}

// The in-place read takes the item itself for a plain log item of the factory's schema and a
// view for anything else: either way it answers as the view does, and leaves the same sizes.
TEST(Frame, ReadingInPlaceAnswersAsTheView) {
  testing::ProcessorRun run;
  // A second factory with another schema. Its items are log lines too, but the run's factory
  // cannot take them in place.
  item::Factory otel{std::string(item::kSchemaOtel)};
  struct Case {
    std::string name;
    std::function<std::unique_ptr<item::Item>()> make;
    bool in_place;  // the line read is the item itself
  };
  // Each case holds a maker and not an item, because a fresh item is needed for each read and for
  // the final check. The flag tells whether the read should give back the same object or a view of
  // it.
  const std::vector<Case> cases = {
      {"fresh line", [&] { return run.Log("a line of text"); }, true},
      {"line whose data map is made",
       [&] {
         auto item = run.Log("a line of text");
         // Called only for its effect: the data map now exists before the line is read.
         item->GetData();
         return item;
       },
       true},
      {"line with more fields",
       [&] {
         auto item = run.Log("x");
         static_cast<item::BaseItem&>(*item).Set("level", Value("INFO"));
         return item;
       },
       true},
      {"empty line", [&] { return run.Log(""); }, true},
      {"no line", [&] { return run.Log(std::nullopt); }, true},
      {"line as text, not bytes",
       [&] {
         auto item = run.Log("x");
         // The raw field now holds text where the factory puts bytes. The item still counts as a
         // plain log item, so both reads have to agree on a value of the unexpected kind.
         static_cast<item::BaseItem&>(*item).Set(item::key::kRaw, Value("as text"));
         return item;
       },
       true},
      {"metric", [&] { return run.Metric(); }, false},
      {"line of the other schema",
       [&] { return otel.CreateLogItem(Value(ValueMap{}), "other schema", TextMap{}); }, false},
      {"line typed fqac",
       [&] {
         auto item = run.Log("fqac line");
         // Only the data type changes; the contents are those of an ordinary line, so it is the
         // type alone that rules out the in-place read.
         item->SetDataType(item::DataType{std::string(item::type::kFqac)});
         return item;
       },
       false},
      {"wrapped line",
       [&] {
         return std::make_unique<item::Decorator>(item::Decorator::Kind::kMessage,
                                                  run.Log("wrapped"));
       },
       false},
  };
  for (const auto& c : cases) {
    for (bool count_misses : {true, false}) {
      SCOPED_TRACE(c.name + (count_misses ? ", misses counted" : ""));
      // Two separate items from the same maker, so that whatever one read does to its item cannot
      // influence the sizes measured for the other.
      auto in_place = c.make();
      auto viewed = c.make();
      item::Item* seen = nullptr;
      const Reading got = ReadWith(run, *in_place, count_misses, [&](Reader& r, item::Item& i,
                                                                     bool count) {
        auto line = r.ReadLogLine(i, count);
        // Keeps the address only. The line does not outlive ReadWith, so the pointer is later
        // compared with the item's address and never followed.
        if (line) seen = &*line->log;
        return line;
      });
      const Reading want =
          ReadWith(run, *viewed, count_misses,
                   [](Reader& r, item::Item& i, bool count) { return r.ViewLogLine(i, count); });
      EXPECT_EQ(got, want);
      // Which object was read can be told only when a line came back, so for "no line" and
      // "metric" the in_place flag is not tested.
      if (got.ok) {
        EXPECT_EQ(seen == in_place.get(), c.in_place);
      }
      auto ref = LogRef::Of(*run.factory, *c.make());
      // A log item without raw bytes still gives a reference: its read fails with an error, while
      // an item that is no log line is dropped without one. The item behind ref was a temporary
      // that is already gone, so ref may only be asked whether it has a value.
      EXPECT_EQ(ref.has_value(), want.ok || !want.error.empty());
    }
  }
}

}  // namespace
}  // namespace fq::graph::processors::frame
