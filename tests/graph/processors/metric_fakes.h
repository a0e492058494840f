// Fakes for the metric reporter and log-to-metric tests: a flusher a test can wait on, a
// histogram that remembers what it was given, and a builder handing out such histograms.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/graph/processors/reporters/metric_reporter.h"
#include "fq/graph/processors/reporters/run_runtime.h"
#include "fq/graph/types.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/metrics/histogram/collectors.h"
#include "model/fake_run.h"

namespace fq::graph::testing {

// Keeps every flushed item; tests wait (bounded, in real time) for a number of them.
class RecordingFlusher final : public Flusher {
 public:
  void Flush(const Context&, item::Items items, bool multi) override {
    std::lock_guard lock(mu_);
    ++calls_;
    multi_ = multi_ || multi;
    for (auto& i : items) items_.push_back(std::move(i));
    cv_.notify_all();
  }
  bool WaitFor(size_t n, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return items_.size() >= n; });
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool AnyMulti() const {
    std::lock_guard lock(mu_);
    return multi_;
  }
  // The text of a source-map field of every item so far ("" where absent).
  std::vector<std::string> FqTexts(std::string_view key) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& i : items_) {
      auto* b = dynamic_cast<item::BaseItem*>(i.get());
      const ValueMap* fq = b ? b->GetFqMap() : nullptr;
      const Value* v = fq ? fq->Find(key) : nullptr;
      out.push_back(v && v->AsText() ? std::string(*v->AsText()) : "");
    }
    return out;
  }
  // name -> metric item view; the last one of a name wins.
  struct Metric {
    std::string name, stat_type;
    double value = 0;
    ValueMap data;
  };
  std::vector<Metric> Metrics() const {
    std::lock_guard lock(mu_);
    std::vector<Metric> out;
    for (const auto& i : items_) {
      auto* m = dynamic_cast<item::MetricItem*>(i.get());
      if (m == nullptr) continue;
      out.push_back({std::string(m->GetName().value_or("")),
                     std::string(m->GetStatType().value_or("")), m->GetValue().value_or(0),
                     *m->GetData()});
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  item::Items items_;
  int calls_ = 0;
  bool multi_ = false;
};

class FakeHistogram final : public metrics::histogram::Histogram {
 public:
  std::string Name() const override { return "fake"; }
  Result<void> Start(const Context&) override {
    ++starts;
    return {};
  }
  Result<void> Stop(const Context&) override {
    ++stops;
    return {};
  }
  fq::Health Health() override { return {}; }
  void AddBatch(const std::map<std::string, float>& stats,
                std::shared_ptr<const DDSketch>) override {
    std::lock_guard lock(mu);
    batches.push_back(stats);
  }
  void RecordValue(double v) override {
    std::lock_guard lock(mu);
    values.push_back(v);
  }
  void Rollup(bool force) override { forced += force; }

  std::mutex mu;
  std::vector<double> values;
  std::vector<std::map<std::string, float>> batches;
  int starts = 0, stops = 0, forced = 0;
};

// One fake histogram and one intermediate collector per group; or a failure.
class FakeBuilder final : public processors::reporters::HistogramBuilder {
 public:
  Result<processors::reporters::BuiltHistogram> Build(item::Item&,
                                                      const processors::reporters::MetricInfo& info,
                                                      const std::string& group) override {
    if (!fail.empty()) return Errorf("%s", fail);
    auto h = std::make_shared<FakeHistogram>();
    auto sc = std::make_shared<metrics::histogram::IntermediateCollector>();
    hists[group] = h;
    collectors[group] = sc;
    names[group] = info.MetricName;
    return processors::reporters::BuiltHistogram{h, sc};
  }
  std::string fail;
  std::map<std::string, std::shared_ptr<FakeHistogram>> hists;
  std::map<std::string, std::shared_ptr<metrics::histogram::IntermediateCollector>> collectors;
  std::map<std::string, std::string> names;
};

// A run of fakes with its item factory, as the graph's node types see it.
struct MetricRun {
  model::testing::FakeRun run;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));

  std::shared_ptr<processors::reporters::RunReporterRuntime> Runtime() {
    return std::make_shared<processors::reporters::RunReporterRuntime>(
        item::GraphServices{run.Services(), factory}, nullptr);
  }
  // A log item of source `group` with text user attributes.
  std::unique_ptr<item::LogItem> Log(std::string_view raw, std::string_view group = "g1",
                                     std::map<std::string, std::string> attrs = {}) {
    ValueMap fq;
    fq.Set("__group_name", Value::Text(group));
    fq.Set("__logical_source", Value::Text(std::string(group) + "-ls"));
    fq.Set("tag", Value::Text("tag1"));
    auto log = factory->CreateLogItem(Value::Map(fq), raw, {});
    for (const auto& [k, v] : attrs) log->Set(k, Value::Text(v));
    return log;
  }
};

}  // namespace fq::graph::testing
