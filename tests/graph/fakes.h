// Small fakes the graph tests share: processors with a chosen outcome, recording nodes, specs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/node/node.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/types.h"
#include "fq/item/factory.h"

namespace fq::graph::testing {

// Builds a spec that speaks only "log". A false flag leaves that side's type list empty, so
// MakeSpec("input", "file_input", false, true) takes nothing in and gives logs out. Tests that
// need other types pass false twice and fill the lists themselves.
inline nodespec::NodeSpec MakeSpec(std::string category, std::string type, bool in, bool out,
                                   std::vector<nodespec::Path> paths = {}) {
  nodespec::NodeSpec spec;
  spec.NodeCategory = std::move(category);
  spec.NodeType = std::move(type);
  if (in) spec.IncomingDataTypes = {{"log"}};
  if (out) spec.OutgoingDataTypes = {{"log"}};
  spec.PredefinedPaths = std::move(paths);
  return spec;
}
inline nodespec::NodeSpec InputSpec() { return MakeSpec("input", "file_input", false, true); }
inline nodespec::NodeSpec ProcessorSpec(std::vector<nodespec::Path> paths = {}) {
  return MakeSpec("processor", "mask", true, true, std::move(paths));
}
inline nodespec::NodeSpec OutputSpec() { return MakeSpec("output", "http_output", true, false); }

// A processor whose outcome a function decides; counts what it sees.
class FuncProcessor final : public processors::BufferProcessor {
 public:
  using Fn = std::function<processors::ProcessResult(item::Item&)>;
  // With no fn, Process still counts the item and returns a default-constructed ProcessResult.
  explicit FuncProcessor(std::string name, Fn fn = nullptr)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return name_; }
  processors::ProcessResult Process(const Context&, item::Item& item) override {
    // Relaxed order is enough because the counter guards no other data; the item list has its own
    // lock.
    seen.fetch_add(1, std::memory_order_relaxed);
    {
      // The lock covers the list alone and is released before fn_ runs, so a slow fn_ does not
      // hold up other callers, and one that locks mu itself does not deadlock.
      std::lock_guard lock(mu);
      // Stores the address and not a copy, so the item must outlive any later read through items.
      // Nothing is stored until a test sets keep.
      if (keep) items.push_back(&item);
    }
    if (fn_) return fn_(item);
    return {};
  }
  Result<void> Start(const Context&) override {
    ++starts;
    return {};
  }
  Result<void> Stop(const Context&) override {
    ++stops;
    return {};
  }
  void SetFlusher(Flusher* f) override { flusher = f; }

  std::atomic<int64_t> seen{0};
  int starts = 0;
  int stops = 0;
  Flusher* flusher = nullptr;
  bool keep = false;
  std::mutex mu;
  std::vector<item::Item*> items;

 private:
  std::string name_;
  Fn fn_;
};

// A node that records when it starts and stops, and the items it receives.
class RecordingNode final : public Node {
 public:
  // The caller owns the events vector, which must outlive the node. Handing one vector to several
  // nodes puts their starts and stops into one sequence, which shows the order between them.
  // Pushes to it take no lock.
  RecordingNode(std::string name, nodespec::NodeSpec spec, std::vector<std::string>* events,
                bool fail_start = false)
      : name_(std::move(name)), spec_(std::move(spec)), events_(events), fail_start_(fail_start) {}
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  void Process(const Context& ctx, item::Item& item) override {
    received.push_back(&item);
    // Without a handler the item ends here, though it has already been recorded. With one it goes
    // out under the empty path.
    if (handler) handler->Add(ctx, item, "");
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler> h) override {
    handler = std::move(h);
  }
  nodespec::NodeSpec Spec() const override { return spec_; }
  Result<void> Start(const Context&) override {
    // The event is written before the refusal, so a node told to fail still leaves its "start"
    // entry.
    events_->push_back("start " + name_);
    if (fail_start_) return Errorf("refused");
    return {};
  }
  Result<void> Stop(const Context&) override {
    events_->push_back("stop " + name_);
    return {};
  }

  std::shared_ptr<OutgoingDataHandler> handler;
  std::vector<item::Item*> received;

 private:
  std::string name_;
  nodespec::NodeSpec spec_;
  std::vector<std::string>* events_;
  bool fail_start_;
};

// Records registrations.
class RecordingDiagnostics final : public diagnostic::Manager {
 public:
  void Deregister(std::string_view name) override {
    std::lock_guard lock(mu);
    // Erasing a name that was not registered does nothing.
    registered.erase(std::string(name));
  }
  std::string Name() const override { return "RecordingDiagnostics"; }
  void Register(std::string_view name, std::shared_ptr<diagnostic::Reporter> r) override {
    std::lock_guard lock(mu);
    // A second registration under the same name replaces the first reporter, so the map's size
    // counts names and not calls.
    registered[std::string(name)] = std::move(r);
  }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  fq::Health Health() override { return LifecycleHealth("recording_diagnostics", true); }

  std::mutex mu;
  std::map<std::string, std::shared_ptr<diagnostic::Reporter>> registered;
};

}  // namespace fq::graph::testing
