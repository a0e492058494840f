#include "fq/graph/diagnostic/collector.h"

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

int64_t FullSize(item::Item& item) { return item.Size().Full().Bytes(); }

IOMetricCollector::IOMetricCollector(std::string tag, std::string name, Clock& clock)
    : tag_(std::move(tag)), name_(std::move(name)), clock_(&clock) {
  in_items_ = Build({name_, "in_items.count"});
  in_bytes_ = Build({name_, "in_bytes.sum"});
}

std::shared_ptr<metrics::Counter> IOMetricCollector::Build(std::vector<std::string> labels) {
  metrics::FixedTagGauges runtime(tag_);
  auto built = metrics::BuildCounter(runtime, std::move(labels))
                   .WithRate(metrics::kOneMinute)
                   .WithClock(*clock_)
                   .Build();
  if (!built) return std::make_shared<NullCounter>();
  return *built;
}

IOMetricCollector::OutCounters& IOMetricCollector::Out(std::string_view path) {
  for (auto& slot : fast_) {
    OutCounters* c = slot.load(std::memory_order_acquire);
    if (c == nullptr) break;
    if (c->path == path) return *c;
  }
  std::lock_guard lock(mu_);
  if (auto it = out_.find(path); it != out_.end()) return it->second;
  std::vector<std::string> items{name_}, bytes{name_};
  if (!path.empty()) {
    items.emplace_back(path);
    bytes.emplace_back(path);
  }
  items.emplace_back("out_items.count");
  bytes.emplace_back("out_bytes.sum");
  OutCounters counters{std::string(path), Build(std::move(items)), Build(std::move(bytes))};
  OutCounters& made = out_.emplace(std::string(path), std::move(counters)).first->second;
  for (auto& slot : fast_) {
    if (slot.load(std::memory_order_relaxed) == nullptr) {
      slot.store(&made, std::memory_order_release);
      break;
    }
  }
  return made;
}

void IOMetricCollector::MeterInput(item::Item& item) {
  in_items_->Add(1);
  in_bytes_->Add(static_cast<double>(FullSize(item)));
}

void IOMetricCollector::MeterInputCollection(const std::vector<item::Item*>& items) {
  int64_t bytes = 0;
  for (auto* i : items) bytes += FullSize(*i);
  MeterRawInput(static_cast<int64_t>(items.size()), bytes);
}

void IOMetricCollector::MeterRawInput(int64_t items, int64_t bytes) {
  in_items_->Add(static_cast<double>(items));
  in_bytes_->Add(static_cast<double>(bytes));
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
  out.items->Add(static_cast<double>(items));
  out.bytes->Add(static_cast<double>(bytes));
}

std::map<std::string, double> IOMetricCollector::Report() {
  std::map<std::string, double> report;
  report[in_items_->Label()] = in_items_->Get();
  report[in_bytes_->Label()] = in_bytes_->Get();
  std::lock_guard lock(mu_);
  for (auto& [path, counters] : out_) {
    report[counters.items->Label()] = counters.items->Get();
    report[counters.bytes->Label()] = counters.bytes->Get();
  }
  return report;
}

void IOMetricCollector::Stop() {
  in_items_->Stop();
  in_bytes_->Stop();
  std::lock_guard lock(mu_);
  for (auto& [path, counters] : out_) {
    counters.items->Stop();
    counters.bytes->Stop();
  }
}

}  // namespace fq::graph::diagnostic
