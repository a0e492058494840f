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
  };
  static void AddPair(const Meter& items, int64_t n, const Meter& bytes, int64_t b);
  struct OutCounters {
    std::string path;
    Meter items;
    Meter bytes;
  };
  // The first paths are published here once made, so metering reads them without a lock.
  static constexpr size_t kFastPaths = 8;
  Meter Build(std::vector<std::string> labels);
  OutCounters& Out(std::string_view path);

  std::string tag_;
  std::string name_;
  Clock* clock_;
  Meter in_items_;
  Meter in_bytes_;
  std::array<std::atomic<OutCounters*>, kFastPaths> fast_{};
  std::mutex mu_;
  std::map<std::string, OutCounters, std::less<>> out_;  // nodes never move: fast_ points in
};

// The full size of an item in bytes.
inline int64_t FullSize(item::Item& item) { return item.FullBytes(); }

}  // namespace fq::graph::diagnostic
