// Shared pieces of the graph output tests: a run of fakes as the destinations' view, items of
// each data type, and a strategy that records what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/graph/outputs/runtime.h"
#include "fq/graph/outputs/strategy.h"
#include "fq/item/factory.h"
#include "fq/item/source_map.h"
#include "model/fake_run.h"

namespace fq::graph::outputs::testing {

// A graph destination's features (configuration version "v3"); aborts on a bad text.
inline model::Features F3(std::string_view text) {
  const model::FeaturesOption options[] = {model::WithConfigVersion("v3")};
  auto f = model::NewFeaturesV3(text, options);
  if (!f) std::abort();
  return *f;
}

struct Run {
  model::testing::FakeRun fake;
  std::shared_ptr<item::Factory> factory =
      item::NewFactory(std::string(item::kSchemaFQ), {item::WithClock(fake.clock)});

  Runtime View() {
    Runtime rt = Runtime::From(item::GraphServices{fake.Services(), factory});
    rt.tag = "tag-1";
    rt.config_id = "cfg-1";
    rt.host_name = "host-1";
    return rt;
  }

  Value Source(std::string type = "File", std::string path = "/var/log/app.log") {
    item::SourceIdentity id;
    id.Type = std::move(type);
    id.Tag = "tag-1";
    id.Host = "src-host";
    id.Path = path;
    id.Name = path;
    id.ShortName = "app.log";
    return Value(item::CreateFqMap(id, "10.0.0.1", "cfg-1", nullptr));
  }

  std::unique_ptr<item::Item> Log(std::optional<std::string_view> line, int64_t ts = 1700) {
    auto it = factory->CreateLogItem(Source(), line, {});
    it->SetTimestamp(ts);
    return it;
  }
  std::unique_ptr<item::Item> Metric(std::string_view name, std::optional<double> value) {
    auto it = factory->CreateMetricItem(Source(), name, "sum", {}, value.value_or(0));
    if (!value) it->Remove(item::key::kValue);
    return it;
  }
};

// Records every Submit; its features are the test's.
class RecordingStrategy final : public Strategy {
 public:
  explicit RecordingStrategy(model::Features f) : features_(std::move(f)) {}
  const model::Features& GetFeatures() const override { return features_; }
  std::string GetName() const override { return "rec"; }
  std::string GetTag() const override { return "tag-1"; }
  std::string HostName(const model::PushOptions*, const item::DefaultItem&) const override {
    return "host-1";
  }
  Result<void> Start(BatchPushFn, int w) override {
    workers = w;
    ++starts;
    if (fail_start) return Errorf("cannot start");
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  Result<void> Submit(const std::vector<item::Item*>& items, const model::PushOptions&) override {
    std::lock_guard lock(mu);
    calls.emplace_back();
    for (auto* it : items) calls.back().push_back(it);
    return Ok();
  }
  int64_t TotalBytesWritten() const override { return 42; }

  model::Features features_;
  bool fail_start = false;
  int workers = 0;
  int starts = 0;
  int stops = 0;
  std::mutex mu;
  std::vector<std::vector<item::Item*>> calls;
};

}  // namespace fq::graph::outputs::testing
