// Counts what enters a node and, per output path, what leaves it, over a sliding minute.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/item/item.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/rate_window.h"

namespace fq::graph::diagnostic {

class IOMetricCollector {
 public:
  // Counters labelled "<name>.in_items.count.one_minute", "<name>.<path>.out_items.count..."
  // (no path part for the default path), attributed to the agent `tag`.
  IOMetricCollector(std::string tag, std::string name, Clock& clock = SystemClock());

  void MeterInput(item::Item& item);
  void MeterInputCollection(const std::vector<item::Item*>& items);
  void MeterRawInput(int64_t items, int64_t bytes);
  void MeterOutputByPath(item::Item& item, std::string_view path);
  void MeterOutputCollectionByPath(const std::vector<item::Item*>& items, std::string_view path);
  void MeterRawOutputByPath(int64_t items, int64_t bytes, std::string_view path);
  // What one call took in and sent on `path`, in one step: as MeterRawInput and
  // MeterRawOutputByPath, for a node that counts its call once it has handed the item on.
  [[gnu::always_inline]] void MeterThrough(int64_t in_items, int64_t in_bytes,
                                           std::string_view path, int64_t out_items,
                                           int64_t out_bytes) {
    if (path.empty() && default_first_.load(std::memory_order_acquire)) [[likely]] {
      // The usual layout: the input counters and the default path's count in the group's first
      // four columns, whose places need no look-up.
      group_->AddFirstFour(in_items, in_bytes, out_items, out_bytes);
      return;
    }
    const OutCounters* out = path.empty() ? default_out_.load(std::memory_order_acquire) : nullptr;
    if (out == nullptr) out = &Out(path);
    if (out->grouped) {
      group_->Add(out->columns, in_items, in_bytes, out_items, out_bytes, out->want);
      return;
    }
    MeterApart(in_items, in_bytes, *out, out_items, out_bytes);
  }

  // Where MeterThrough on the default path takes its usual way, the group's columns 0 to 3
  // (true for good once it does): a caller that meters several nodes in one step may then add
  // there itself, as RateWindowGroup::BumpFirstFourAt says.
  bool DefaultFirst() const { return default_first_.load(std::memory_order_acquire); }
  metrics::RateWindowGroup& Group() { return *group_; }

  // Counter label to current value: the input counters, then both counters of every path.
  std::map<std::string, double> Report();
  // Ends every counter's ticking task.
  void Stop();

 private:
  // A counter and, when it is the usual windowed one, its window, which metering increments
  // directly: a pair of items and bytes then costs one slot look-up and one barrier.
  struct Meter {
    std::shared_ptr<metrics::Counter> counter;
    metrics::RateWindow* window = nullptr;
    int column = -1;  // the window's in group_; -1 for one on its own
  };
  static void AddPair(const Meter& items, int64_t n, const Meter& bytes, int64_t b);
  struct OutCounters {
    std::string path;
    Meter items;
    Meter bytes;
    // When the input counters and these all count in group_: their columns (in items, in
    // bytes, out items, out bytes) and the bits of those.
    bool grouped = false;
    int columns[4] = {};
    uint64_t want = 0;
  };
  void MeterApart(int64_t in_items, int64_t in_bytes, const OutCounters& out, int64_t out_items,
                  int64_t out_bytes);
  // The first paths are published here once made, so metering reads them without a lock.
  static constexpr size_t kFastPaths = 8;
  // The input counters and those of the first paths count side by side (see RateWindowGroup):
  // a call's metering finds its thread's counts once.
  static constexpr int kGrouped = 2 + 2 * static_cast<int>(kFastPaths);
  Meter Build(std::vector<std::string> labels);
  OutCounters& Out(std::string_view path);

  std::string tag_;
  std::string name_;
  Clock* clock_;
  std::unique_ptr<metrics::RateWindowGroup> group_;  // before the counters that count in it
  Meter in_items_;
  Meter in_bytes_;
  std::atomic<OutCounters*> default_out_{nullptr};  // the default path's, once made
  // Set once the default path's counters are made, where they and the input counters count in
  // the group's columns 0 to 3 (kFirstBits) in that order.
  static constexpr uint64_t kFirstBits = 0xF;
  std::atomic<bool> default_first_{false};
  std::array<std::atomic<OutCounters*>, kFastPaths> fast_{};
  std::mutex mu_;
  std::map<std::string, OutCounters, std::less<>> out_;  // nodes never move: fast_ points in
};

// The full size of an item in bytes.
inline int64_t FullSize(item::Item& item) { return item.FullBytes(); }

}  // namespace fq::graph::diagnostic
