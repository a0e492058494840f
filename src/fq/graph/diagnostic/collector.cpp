/*
 * Counts items and bytes entering a node and leaving it on each output path, as one-minute rates.
 * The metering methods here end in AddPair, which increments two windows in one step where both
 * exist. A path's counters are made under `mu_` when it is first metered, then published through
 * atomics while a fast slot is free, so later calls find them without the lock. Report and Stop go
 * through the same counters, taking the lock for the output paths alone.
 */
#include "fq/graph/diagnostic/collector.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace fq::graph::diagnostic {
namespace {

// A counter that counts nothing, for the impossible case of a refused rate.
class NullCounter final : public metrics::Counter {
 public:
  metrics::Attributes Attr() const override { return nullptr; }
  std::shared_ptr<metrics::metricreg::Metric> InternalMetric() const override { return nullptr; }
  std::string Label() const override { return ""; }
  void Add(double) override {}
  double Get() const override { return 0; }
  void Stop() override {}
  std::string String() const override { return ""; }
};

}  // namespace

// The group has to exist before the two Build calls, which count in it. `clock` is kept by address
// and must outlive the collector.
IOMetricCollector::IOMetricCollector(std::string tag, std::string name, Clock& clock)
    : tag_(std::move(tag)),
      name_(std::move(name)),
      clock_(&clock),
      group_(std::make_unique<metrics::RateWindowGroup>(kGrouped)) {
  in_items_ = Build({name_, "in_items.count"});
  in_bytes_ = Build({name_, "in_bytes.sum"});
}

IOMetricCollector::Meter IOMetricCollector::Build(std::vector<std::string> labels) {
  metrics::FixedTagGauges runtime(tag_);
  auto built = metrics::BuildCounter(runtime, std::move(labels))
                   .WithRate(metrics::kOneMinute)
                   .WithClock(*clock_)
                   .InWindowGroup(*group_)
                   .Build();
  // A refused build still gives a usable meter: the null window sends AddPair to the counter's
  // Add, which here does nothing.
  if (!built) return Meter{std::make_shared<NullCounter>(), nullptr};
  Meter m{*built, nullptr};
  // The counter owns its internal metric, so the window lives as long as the meter.
  if (auto* rate = dynamic_cast<metrics::RateWindowCounter*>(m.counter->InternalMetric().get())) {
    // Left null, with column -1, when the counter is of another kind; metering then goes through
    // the counter itself.
    m.window = &rate->window();
    m.column = m.window->column();
  }
  return m;
}

// Takes the paired step only if both meters have a window; if either lacks one, both amounts go
// through their counters.
void IOMetricCollector::AddPair(const Meter& items, int64_t n, const Meter& bytes, int64_t b) {
  if (items.window != nullptr && bytes.window != nullptr) {
    metrics::RateWindow::IncrPair(*items.window, n, *bytes.window, b);
    return;
  }
  items.counter->Add(static_cast<double>(n));
  bytes.counter->Add(static_cast<double>(b));
}

IOMetricCollector::OutCounters& IOMetricCollector::Out(std::string_view path) {
  for (auto& slot : fast_) {
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // finished counters behind it.
    OutCounters* c = slot.load(std::memory_order_acquire);
    // Slots fill from the front and are not cleared, so the first empty one ends the search.
    if (c == nullptr) break;
    if (c->path == path) return *c;
  }
  std::lock_guard lock(mu_);
  // Looked up again under the lock: another thread may have made the path since the scan, and
  // paths that found no free slot are met only here.
  if (auto it = out_.find(path); it != out_.end()) return it->second;
  std::vector<std::string> items{name_}, bytes{name_};
  if (!path.empty()) {
    items.emplace_back(path);
    bytes.emplace_back(path);
  }
  items.emplace_back("out_items.count");
  bytes.emplace_back("out_bytes.sum");
  OutCounters counters{std::string(path), Build(std::move(items)), Build(std::move(bytes))};
  const int columns[4] = {in_items_.column, in_bytes_.column, counters.items.column,
                          counters.bytes.column};
  counters.grouped =
      std::all_of(std::begin(columns), std::end(columns), [](int c) { return c >= 0; });
  // A column of -1 cannot be shifted into a mask, so the bits are set only when all four meters
  // have one. Columns 0, 1, 4 and 5 give 1 + 2 + 16 + 32 = 51.
  if (counters.grouped) {
    for (int i = 0; i < 4; ++i) {
      counters.columns[i] = columns[i];
      counters.want |= uint64_t{1} << columns[i];
    }
  }
  OutCounters& made = out_.emplace(std::string(path), std::move(counters)).first->second;
  if (path.empty()) {
    default_out_.store(&made, std::memory_order_release);
    // The mask alone does not tell the order: columns 1, 0, 2, 3 have the same bits but would put
    // items where bytes belong, so each place is checked too.
    if (made.grouped && made.want == kFirstBits && made.columns[0] == 0 && made.columns[1] == 1 &&
        made.columns[2] == 2 && made.columns[3] == 3) {
      default_first_.store(true, std::memory_order_release);
    }
  }
  for (auto& slot : fast_) {
    // A relaxed load is enough here, since slots are written only under `mu_`, which this thread
    // holds.
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      slot.store(&made, std::memory_order_release);
      break;
    }
  }
  return made;
}

void IOMetricCollector::MeterInput(item::Item& item) { MeterRawInput(1, FullSize(item)); }

// The sizes are summed first, so a whole collection costs one metering step. The pointers must not
// be null.
void IOMetricCollector::MeterInputCollection(const std::vector<item::Item*>& items) {
  int64_t bytes = 0;
  for (auto* i : items) bytes += FullSize(*i);
  MeterRawInput(static_cast<int64_t>(items.size()), bytes);
}

void IOMetricCollector::MeterRawInput(int64_t items, int64_t bytes) {
  AddPair(in_items_, items, in_bytes_, bytes);
}

void IOMetricCollector::MeterOutputByPath(item::Item& item, std::string_view path) {
  MeterRawOutputByPath(1, FullSize(item), path);
}

void IOMetricCollector::MeterOutputCollectionByPath(const std::vector<item::Item*>& items,
                                                    std::string_view path) {
  int64_t bytes = 0;
  for (auto* i : items) bytes += FullSize(*i);
  MeterRawOutputByPath(static_cast<int64_t>(items.size()), bytes, path);
}

void IOMetricCollector::MeterRawOutputByPath(int64_t items, int64_t bytes, std::string_view path) {
  auto& out = Out(path);
  AddPair(out.items, items, out.bytes, bytes);
}

// Serves MeterThrough when some of the four counters have no column: input and output are then
// counted in two separate steps, and a reader may see the first without the second.
void IOMetricCollector::MeterApart(int64_t in_items, int64_t in_bytes, const OutCounters& out,
                                   int64_t out_items, int64_t out_bytes) {
  AddPair(in_items_, in_items, in_bytes_, in_bytes);
  AddPair(out.items, out_items, out.bytes, out_bytes);
}

std::map<std::string, double> IOMetricCollector::Report() {
  std::map<std::string, double> report;
  report[in_items_.counter->Label()] = in_items_.counter->Get();
  report[in_bytes_.counter->Label()] = in_bytes_.counter->Get();
  // The lock covers `out_`, which a first call on a new path may be extending. The input meters
  // are set in the constructor and not replaced, so they are read before it.
  std::lock_guard lock(mu_);
  for (auto& [path, counters] : out_) {
    report[counters.items.counter->Label()] = counters.items.counter->Get();
    report[counters.bytes.counter->Label()] = counters.bytes.counter->Get();
  }
  return report;
}

void IOMetricCollector::Stop() {
  in_items_.counter->Stop();
  in_bytes_.counter->Stop();
  std::lock_guard lock(mu_);
  for (auto& [path, counters] : out_) {
    counters.items.counter->Stop();
    counters.bytes.counter->Stop();
  }
}

}  // namespace fq::graph::diagnostic
