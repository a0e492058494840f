// Stat collectors that sit between producers and consumers of statistics:
//
//   IntermediateCollector   a buffer that each Peek drains: what each name reported since the
//                           previous Peek (several reports combined, see Enqueue)
//   SelectiveCollector      keeps the latest value of every name for good and passes the names
//                           of its allowlist on to the next collector
//   DispatchCollector       fans every value out to an internal collector (the one Peek reads)
//                           and to each target in order
//
// Every Stat handed out is made fresh per enqueued value and never changed, so a map returned by
// Peek can be read without any lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fq/metrics/histogram/contracts.h"

namespace fq::metrics::histogram {

using StatMap = std::map<std::string, std::shared_ptr<Stat>>;

class IntermediateCollector final : public StatCollector {
 public:
  // A consumer that falls behind (its flush blocked by a slow output) must not lose intervals: a
  // value of a name whose earlier value is still waiting combines with it. Counts and sums add
  // up, minima and maxima keep the extreme, any other statistic (averages, percentiles, scores)
  // takes the later value with its attributes. The timestamp is not kept.
  void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override;
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<KeyVal>& attrs) override;
  // Hands out what was enqueued since the previous Peek and starts empty again: each value is
  // seen by exactly one Peek. Never absent.
  std::optional<StatMap> Peek() override;

 private:
  void Put(const std::string& name, double value, const std::vector<KeyVal>& attrs);

  std::mutex stats_mu_;
  StatMap stats_;
};

// Every statistic adds up: two reports that reach the collector between two Peeks (a
// histogram's first report and its first roll-up, or a roll-up forced on a reset) add up instead
// of the later one replacing the earlier, and a statistic keeps the attributes of its latest
// report. Peek hands out what was enqueued since the previous one, never absent. It tells when
// it holds something (`ready` is called under its lock): made for one reader, which holds the
// only telling.
class AccumulatingCollector final : public StatCollector {
 public:
  void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override;
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<KeyVal>& attrs) override;
  std::optional<StatMap> Peek() override;
  bool TellWhenReady(std::function<void()> ready) override;

 private:
  void Add(const std::string& name, double value, const std::vector<KeyVal>& attrs);

  std::mutex mu_;
  StatMap stats_;
  std::function<void()> ready_;
};

class SelectiveCollector final : public StatCollector {
 public:
  // `next` must never call back into this collector: it is called under this one's lock.
  SelectiveCollector(std::shared_ptr<StatCollector> next, std::set<std::string> allowlist);

  // Stores the value; an allowlisted name goes on to the next collector with its attributes.
  void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override;
  // Stores every value; allowlisted names go on one by one, timestamp 0 and no attributes.
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<KeyVal>& attrs) override;
  // A copy of the latest value of every name ever enqueued; the store is kept.
  std::optional<StatMap> Peek() override;

 private:
  std::shared_ptr<StatCollector> next_;
  const std::set<std::string> allowlist_;
  std::mutex stats_mu_;
  StatMap stats_;
};

class DispatchCollector final : public StatCollector {
 public:
  DispatchCollector(std::vector<std::shared_ptr<StatCollector>> targets,
                    std::shared_ptr<StatCollector> internal);

  // The internal collector gets the item without attributes, then each target with them.
  void Enqueue(const Item& item, const std::vector<KeyVal>& attrs) override;
  // The internal collector, then each target, all with the attributes.
  void EnqueueAll(const std::map<std::string, double>& stats,
                  const std::vector<KeyVal>& attrs) override;
  // The internal collector's Peek; the targets are never peeked.
  std::optional<StatMap> Peek() override;

 private:
  const std::vector<std::shared_ptr<StatCollector>> targets_;
  const std::shared_ptr<StatCollector> internal_;
};

}  // namespace fq::metrics::histogram
