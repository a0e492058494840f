// Fakes for the input-side tests: an input node that keeps the lines it receives, an input whose
// start and stop fail on demand, and a discovery strategy whose listings a test sets.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fq/graph/inputs/runtime.h"
#include "fq/graph/types.h"
#include "fq/ingest/discovery/strategy.h"
#include "fq/ingest/tailer.h"
#include "graph/fakes.h"
#include "model/fake_run.h"

namespace fq::graph::testing {

// Process may run on a tailer's thread while the test reads, so mu_ guards both vectors and the
// accessors hand out copies. lines_ gains one entry per item, source_maps_ only one per item that
// carries kFq, so the same index in the two need not mean the same item.
class CollectingInputNode final : public InputNode {
 public:
  explicit CollectingInputNode(std::string name) : name_(std::move(name)) {}
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  void Process(const Context&, item::Item& item) override {
    std::lock_guard lock(mu_);
    const ValueMap* data = item.GetData();
    const Value* raw = data ? data->Find(item::key::kRaw) : nullptr;
    // Stays empty when the item has no data, no kRaw, or a kRaw that is neither bytes nor text.
    // The empty line is still pushed, so Wait counts items and not just readable ones.
    std::string line;
    if (raw && raw->AsBytesView()) line = std::string(*raw->AsBytesView());
    if (raw && raw->AsText()) line = std::string(*raw->AsText());
    lines_.push_back(line);
    const Value* fq = data ? data->Find(item::key::kFq) : nullptr;
    if (fq) source_maps_.push_back(*fq);
    cv_.notify_all();
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override { return InputSpec(); }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }

  // Returns false when the deadline passes first. The predicate is checked under the lock before
  // sleeping, so lines that arrived earlier count, and more than n lines also satisfy it.
  bool Wait(size_t n, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<Value> SourceMaps() const {
    std::lock_guard lock(mu_);
    return source_maps_;
  }

 private:
  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Value> source_maps_;
};

class FakeTailer final : public ingest::Tailer {
 public:
  explicit FakeTailer(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  Result<void> Start(const Context&) override {
    // Counted before the failure check: a refused start leaves starts at 1 and stops at 0, which
    // by the counts alone looks like a running tailer.
    ++starts;
    if (fail_start) return Errorf("no start");
    return {};
  }
  Result<void> Stop(const Context&) override {
    // Failed stops count too, so one failure followed by a success gives 2.
    ++stops;
    if (fail_stop) return Errorf("no stop");
    return {};
  }
  fq::Health Health() override { return LifecycleHealth("fake", true); }

  bool fail_start = false;
  bool fail_stop = false;
  int starts = 0;
  int stops = 0;

 private:
  std::string name_;
};

struct NamedItem final : ingest::discovery::WatchItem {
  explicit NamedItem(std::string id) : id(std::move(id)) {}
  std::string ID() const override { return id; }
  std::string id;
};

// Lists what the test set; fills Path with the item's ID.
class FakeStrategy final : public ingest::discovery::Strategy {
 public:
  ingest::discovery::ItemAttributes GetCustomAttributes(
      const ingest::discovery::WatchItem& item) override {
    // The middle group stays empty. The "hidden" entry lets a test check that the last group also
    // reaches the attributes of the source-added event.
    return {{{"id", item.ID()}}, {}, {{"hidden", "h"}}};
  }
  Result<ingest::discovery::WatchItems> List() override {
    std::lock_guard lock(mu);
    // Failed listings are counted as well; a failure returns before last and last_ids change, so
    // the next good listing still compares with the last good one.
    ++lists;
    if (fail) return Errorf("listing broke");
    // The same items again for the same IDs, as the file strategy hands them when nothing
    // changed.
    if (reuse && !last.empty() && ids == last_ids) return last;
    ingest::discovery::WatchItems out;
    for (const auto& id : ids) out.push_back(std::make_shared<NamedItem>(id));
    last = out;
    last_ids = ids;
    return out;
  }
  std::string Name() const override { return "FakeWatcher:x"; }
  void PopulateSrcDef(model::SourceDef& def, const ingest::discovery::WatchItem& item) override {
    def.Path = item.ID();
  }
  // Takes no lock, which is why stops is atomic while lists is read under mu.
  void Stop() override { ++stops; }
  void Set(std::vector<std::string> next) {
    std::lock_guard lock(mu);
    ids = std::move(next);
  }

  // Public so that a test can hold it while reading lists beside a running watcher.
  std::mutex mu;
  std::vector<std::string> ids;
  // Tests set this and reuse without the lock, in cases where they call Refresh themselves on a
  // watcher they never started.
  bool fail = false;
  bool reuse = false;
  ingest::discovery::WatchItems last;
  std::vector<std::string> last_ids;
  int lists = 0;
  std::atomic<int> stops{0};
};

// Keeps every event emitted, in order, as "<type>|<scope>|<source name>".
class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& e) override {
    std::lock_guard lock(mu);
    // Stays empty for a payload of any other type, giving "<type>|<scope>|". An addition carries a
    // SourceAddedPayload, a removal the bare SourceDef.
    std::string source;
    if (auto* added = e.Payload.As<model::SourceAddedPayload>()) source = added->SourceDef.Path;
    if (auto* removed = e.Payload.As<model::SourceDef>()) source = removed->Path;
    events.push_back(e.Type + "|" + e.Scope + "|" + source);
    if (auto* added = e.Payload.As<model::SourceAddedPayload>()) attributes = added->Attributes;
    cv.notify_all();
    return true;
  }
  // Blocks (at most 20 s of real time) until `n` events have been emitted.
  bool Wait(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return {};
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu);
    return events;
  }
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::map<std::string, std::string> attributes;  // of the last "source-added"
};

// A fake run and the input side's view of it.
struct InputsRun {
  model::testing::FakeRun run;
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  // Each call gives a new view over the same recorder and factory, so a test can change
  // run.settings and then take another view without losing the events recorded so far.
  inputs::InputsView View() {
    auto services = run.Services();
    services.event_manager = events;
    return inputs::InputsView::From(item::GraphServices{services, factory});
  }
};

}  // namespace fq::graph::testing
