/*
 * Buffers named statistics between the code that reports them and the code that peeks at them,
 * merging, filtering or fanning out on the way. The two draining collectors differ in how they
 * merge a name that is still waiting: one chooses by the name's suffix, the other always adds. The
 * selective one stores and forwards under one lock, while the dispatcher has no lock and relies on
 * those of the collectors it calls. A stored Stat is replaced through its pointer and not edited,
 * so maps already handed out keep their values.
 */
#include "fq/metrics/histogram/collectors.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace fq::metrics::histogram {

namespace {

// The part after the last dot: "svc.api.count" gives "count". A name without a dot gives an empty
// view, so even a bare "count" is not summed by Combine.
std::string_view StatOf(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// A value of `name` that finds one still waiting for the consumer: counts and sums add up,
// minima and maxima keep the extreme, every other statistic is the later value.
double Combine(std::string_view name, double pending, double later) {
  const std::string_view stat = StatOf(name);
  if (stat == "count" || stat == "sum") return pending + later;
  if (stat == "min") return std::min(pending, later);
  if (stat == "max") return std::max(pending, later);
  return later;
}

}  // namespace

// The caller must hold stats_mu_. With "a.max" waiting at 5, a later 3 leaves 5 but brings its own
// attributes.
void IntermediateCollector::Put(const std::string& name, double value,
                                const std::vector<KeyVal>& attrs) {
  auto& slot = stats_[name];
  if (slot) value = Combine(name, slot->Value, value);
  slot = std::make_shared<Stat>(Stat{value, attrs});
}

void IntermediateCollector::Enqueue(const Item& item, const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(stats_mu_);
  Put(item.Name, item.Value, attrs);
}

void IntermediateCollector::EnqueueAll(const std::map<std::string, double>& stats,
                                       const std::vector<KeyVal>& attrs) {
  // One lock spans the batch, so a Peek sees all of it or none.
  std::lock_guard lock(stats_mu_);
  for (const auto& [name, value] : stats) Put(name, value, attrs);
}

std::optional<StatMap> IntermediateCollector::Peek() {
  StatMap out;
  std::lock_guard lock(stats_mu_);
  // Swapping with an empty map drains the store without copying entries under the lock.
  out.swap(stats_);
  return out;
}

void AccumulatingCollector::Enqueue(const Item& item, const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(mu_);
  Add(item.Name, item.Value, attrs);
}

void AccumulatingCollector::EnqueueAll(const std::map<std::string, double>& stats,
                                       const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(mu_);
  for (const auto& [name, value] : stats) Add(name, value, attrs);
}

std::optional<StatMap> AccumulatingCollector::Peek() {
  StatMap out;
  std::lock_guard lock(mu_);
  out.swap(stats_);
  return out;
}

bool AccumulatingCollector::TellWhenReady(std::function<void()> ready) {
  std::lock_guard lock(mu_);
  ready_ = std::move(ready);
  // Covers values stored before the callback was set, for which Add had nothing to call.
  if (!stats_.empty() && ready_) ready_();
  return true;
}

void AccumulatingCollector::Add(const std::string& name, double value,
                                const std::vector<KeyVal>& attrs) {
  // Runs before the insert, but mu_ is held until the value is in, so a reader woken here waits in
  // Peek and then finds it. The callback must not call this collector itself: the mutex is not
  // recursive.
  if (stats_.empty() && ready_) ready_();
  auto& slot = stats_[name];
  const double before = slot ? slot->Value : 0;
  slot = std::make_shared<Stat>(Stat{before + value, attrs});
}

SelectiveCollector::SelectiveCollector(std::shared_ptr<StatCollector> next,
                                       std::set<std::string> allowlist)
    : next_(next ? std::move(next) : std::make_shared<NoOpStatCollector>()),
      allowlist_(std::move(allowlist)) {}

void SelectiveCollector::Enqueue(const Item& item, const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(stats_mu_);
  stats_[item.Name] = std::make_shared<Stat>(Stat{item.Value, attrs});
  // Forwarding under the lock gives the next collector values in the order they were stored here.
  if (allowlist_.contains(item.Name)) next_->Enqueue(item, attrs);
}

void SelectiveCollector::EnqueueAll(const std::map<std::string, double>& stats,
                                    const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(stats_mu_);
  for (const auto& [name, value] : stats) {
    stats_[name] = std::make_shared<Stat>(Stat{value, attrs});
    if (allowlist_.contains(name)) next_->Enqueue(Item{name, value, 0}, {});
  }
}

std::optional<StatMap> SelectiveCollector::Peek() {
  std::lock_guard lock(stats_mu_);
  // Copies the map but shares the Stats; a later Enqueue swaps the pointer in stats_ only.
  return stats_;
}

DispatchCollector::DispatchCollector(std::vector<std::shared_ptr<StatCollector>> targets,
                                     std::shared_ptr<StatCollector> internal)
    : targets_(std::move(targets)),
      internal_(internal ? std::move(internal) : std::make_shared<NoOpStatCollector>()) {}

void DispatchCollector::Enqueue(const Item& item, const std::vector<KeyVal>& attrs) {
  internal_->Enqueue(item, {});
  for (const auto& t : targets_) {
    // Null targets are skipped.
    if (t) t->Enqueue(item, attrs);
  }
}

void DispatchCollector::EnqueueAll(const std::map<std::string, double>& stats,
                                   const std::vector<KeyVal>& attrs) {
  internal_->EnqueueAll(stats, attrs);
  for (const auto& t : targets_) {
    if (t) t->EnqueueAll(stats, attrs);
  }
}

// Without an internal collector this is the no-op's absent result, not an empty map.
std::optional<StatMap> DispatchCollector::Peek() { return internal_->Peek(); }

}  // namespace fq::metrics::histogram
