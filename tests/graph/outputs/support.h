// Shared pieces of the graph output tests: a run of fakes as the destinations' view, items of
// each data type, and a strategy that records what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/item/factory.h"
#include "fq/item/source_map.h"
#include "fq/output/destination_view.h"
#include "fq/output/streaming_destination.h"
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

  output::DestinationView View() {
    output::DestinationView rt =
        output::DestinationView::From(item::GraphServices{fake.Services(), factory});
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

// Records every batch it is handed; its features are the test's. It runs without a streamer.
class RecordingStrategy final : public output::StreamingDestination {
 public:
  explicit RecordingStrategy(model::Features f)
      : StreamingDestination(output::DestinationView{}, f, "rec", "", ""),
        features_(std::move(f)) {}
  Result<void> Start(const Context&) override {
    ++starts;
    if (fail_start) return Errorf("cannot start");
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    ++stops;
    return Ok();
  }
  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions&) override {
    std::lock_guard lock(mu);
    calls.emplace_back();
    for (auto* it : items) calls.back().push_back(it);
    return Ok();
  }
  int64_t TotalBytes() const override { return 42; }

  model::Features features_;
  bool fail_start = false;
  int starts = 0;
  int stops = 0;
  std::mutex mu;
  std::vector<std::vector<item::Item*>> calls;
};

}  // namespace fq::graph::outputs::testing
